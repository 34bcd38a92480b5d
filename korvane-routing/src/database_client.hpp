#pragma once
// The PostgreSQL client library, opened on the first connection rather than
// linked: a command that never talks to the database then never loads it, nor
// the Kerberos, LDAP and TLS libraries it pulls in. Only the database module
// sees this table; everything else goes through DatabaseClient and Rows.

#include <libpq-fe.h>

#include "korvane_routing/core/error.hpp"

namespace korvane_routing::database::detail {

inline constexpr const char* kClientLibrary = "libpq.so.5";

// Every client call the module makes, under the client's own names.
#define KR_CLIENT_FUNCTIONS(X)                                                                        \
  X(PQconnectdb) X(PQstatus) X(PQerrorMessage) X(PQfinish) X(PQsetNoticeProcessor) X(PQexecParams) \
  X(PQresultStatus) X(PQresultErrorMessage) X(PQclear) X(PQntuples) X(PQnfields) X(PQfname)        \
  X(PQftype) X(PQgetisnull) X(PQgetvalue) X(PQgetlength)

struct ClientApi {
#define KR_CLIENT_SLOT(name) decltype(&::name) name = nullptr;
  KR_CLIENT_FUNCTIONS(KR_CLIENT_SLOT)
#undef KR_CLIENT_SLOT
};

// Opens `library` and looks up every function of the table. On failure the
// error is "Failed to load database client library {library}" with the
// loader's own text as cause.
Result<ClientApi> load_client_library(const char* library);

// kClientLibrary, loaded once per process on first use; later calls return
// the same table or the same error.
const Result<ClientApi>& client_library();

// The loaded table. Only reachable through an open connection or its
// results, which exist only once client_library() has succeeded.
inline const ClientApi& pq() { return *client_library(); }

}  // namespace korvane_routing::database::detail
