/*
 * Talks to a PostgreSQL server through libpq, reached by way of pq(). connect opens a
 * DatabaseClient and cleans the client's error text; query_all, query_one, query_opt and execute
 * all go through run, which sends the statement with text parameters, asks for binary results and
 * hands back a Rows that owns the PGresult. Rows::get and get_numeric check column, row, type and
 * NULL before decoding, so a caller gets an Error naming the column instead of a misread value.
 * sql_number, envelope and fill_query build SQL text from values.
 */
#include "korvane_routing/database.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "database_client.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/unicode.hpp"

namespace korvane_routing::database {
namespace {

using detail::pq;

// Type OIDs of the built-in types that typed reading knows.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700, kFloat8 = 701,
              kBpchar = 1042, kVarchar = 1043, kNumeric = 1700;

// Only for error texts: unknown types are named by their number.
std::string type_name(Oid oid) {
  switch (oid) {
    case kBool: return "boolean";
    case kInt8: return "bigint";
    case kInt2: return "smallint";
    case kInt4: return "integer";
    case kText: return "text";
    case kFloat4: return "real";
    case kFloat8: return "double precision";
    case kBpchar: return "character";
    case kVarchar: return "character varying";
    case kNumeric: return "numeric";
    default: return fmt::format("type oid {}", oid);
  }
}

// A message of the client or the server as an error shows it: without the
// newline that ends it (the error report adds its own), and with its control
// characters escaped, since it may repeat text from outside.
std::string client_text(const char* text) {
  // Trailing newlines, carriage returns and spaces go; a null or all-blank text becomes a fixed
  // message.
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s.empty() ? std::string("unknown database error") : unicode::echoed_lines(s);
}

// Every `from` in `text` becomes `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again and the loop ends.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Server notices (NOTICE, WARNING) would otherwise go to standard error.
void ignore_notice(void*, const char*) {}

// Each specialisation lists the type OIDs it accepts and a name for errors, and decodes one binary
// value after checking its length; a type without a specialisation does not compile in Rows::get.
template <class T>
struct Decode;

template <>
struct Decode<bool> {
  static constexpr Oid oids[] = {kBool};
  static constexpr const char* name = "boolean";
  static Result<bool> from(const char* p, int len) {
    if (len != 1) return fail("bad boolean value");
    // Any non-zero byte reads as true.
    return p[0] != 0;
  }
};

template <class U>
U big_endian(const char* p) {
  // Binary values arrive most significant byte first; memcpy avoids unaligned reads.
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

template <>
struct Decode<std::int16_t> {
  static constexpr Oid oids[] = {kInt2};
  static constexpr const char* name = "smallint";
  static Result<std::int16_t> from(const char* p, int len) {
    if (len != 2) return fail("bad smallint value");
    return static_cast<std::int16_t>(big_endian<std::uint16_t>(p));
  }
};
template <>
struct Decode<std::int64_t> {
  static constexpr Oid oids[] = {kInt8};
  static constexpr const char* name = "bigint";
  static Result<std::int64_t> from(const char* p, int len) {
    if (len != 8) return fail("bad bigint value");
    return static_cast<std::int64_t>(big_endian<std::uint64_t>(p));
  }
};
template <>
struct Decode<float> {
  static constexpr Oid oids[] = {kFloat4};
  static constexpr const char* name = "real";
  static Result<float> from(const char* p, int len) {
    if (len != 4) return fail("bad real value");
    return std::bit_cast<float>(big_endian<std::uint32_t>(p));
  }
};
template <>
struct Decode<double> {
  static constexpr Oid oids[] = {kFloat8};
  static constexpr const char* name = "double precision";
  static Result<double> from(const char* p, int len) {
    if (len != 8) return fail("bad double precision value");
    return std::bit_cast<double>(big_endian<std::uint64_t>(p));
  }
};
template <>
struct Decode<std::string> {
  // Accepts text and varchar but not bpchar columns; the bytes are taken as they are, without
  // UTF-8 checks.
  static constexpr Oid oids[] = {kText, kVarchar};
  static constexpr const char* name = "text";
  static Result<std::string> from(const char* p, int len) { return std::string(p, static_cast<std::size_t>(len)); }
};

// Lets get<std::optional<T>> decode as T and return an empty optional for NULL, where get<T> fails
// on NULL.
template <class T>
struct Unwrap {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

template <class T>
Result<std::string> sql_number_impl(T v) {
  // NaN and infinities are refused with an error naming the value; finite ones are written with
  // shortest round-trip digits, so 0.1 stays 0.1.
  if (!std::isfinite(v))
    return fail(fmt::format("the number {} cannot be written into a query", numtext::shortest(v)));
  return numtext::shortest(v);
}

void report_if_broken(DatabaseClient& client, const std::string& message) {
  // Only a connection that libpq reports as broken is told of on standard error, and only when
  // first_break_report returns true.
  if (pq().PQstatus(client.native()) == CONNECTION_BAD && client.first_break_report())
    std::fprintf(stderr, "Database connection error: %s\n", message.c_str());
}

Result<Rows> run(DatabaseClient& client, std::string_view sql, std::span<const std::string> params) {
  // A client that tests false is refused before any call into libpq.
  if (!client) return fail("no connection to the server");
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  // The statement needs a terminated copy; parameters go as text, with their types left for the
  // server to infer.
  const std::string text(sql);
  // Binary results: exact floats and fixed-width integers, no text parsing.
  PGresult* res = pq().PQexecParams(client.native(), text.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 1);
  // Rows takes ownership at once, so the result is cleared on the error path too.
  Rows rows(res);
  const auto status = res ? pq().PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const char* msg = res ? pq().PQresultErrorMessage(res) : nullptr;
    // The result's own message is preferred; with no result or an empty message the connection's
    // message is used.
    std::string message = client_text(msg && *msg ? msg : pq().PQerrorMessage(client.native()));
    report_if_broken(client, message);
    return fail(std::move(message));
  }
  return rows;
}

}  // namespace

DatabaseClient& DatabaseClient::operator=(DatabaseClient&& other) noexcept {
  if (this != &other) {
    if (conn_) pq().PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    broken_reported_ = other.broken_reported_;
  }
  return *this;
}

DatabaseClient::~DatabaseClient() {
  if (conn_) pq().PQfinish(conn_);
}

Result<DatabaseClient> connect(const config::DatabaseConnection& connection) {
  const auto context = [&] {
    return fmt::format("Failed to connect to database at {}:{}", unicode::echoed(connection.host), connection.port);
  };
  // If the client library is unavailable, its error is returned under the same context line as a
  // failed connection.
  if (const auto& library = detail::client_library(); !library)
    return std::unexpected(Error(library.error()).context(context()));
  // No sslmode is written: libpq's default (prefer) uses TLS when the server
  // offers it and plain text otherwise.
  const std::string conninfo = connection.connection_string();
  PGconn* conn = pq().PQconnectdb(conninfo.c_str());
  // A null connection from PQconnectdb means libpq could not allocate one.
  if (!conn) return std::unexpected(out_of_memory().context(context()));
  if (pq().PQstatus(conn) != CONNECTION_OK) {
    std::string cause = pq().PQerrorMessage(conn);
    pq().PQfinish(conn);
    // The client's texts never hold the password when the string is quoted
    // right; this is a second line of defence.
    if (connection.password.size() >= 4) replace_all(cause, connection.password, "********");
    // The client repeats the host, the user and the database as configured:
    // each is shown as the context line shows the host.
    for (const std::string* value : {&connection.host, &connection.user, &connection.database})
      if (const std::string shown = unicode::echoed(*value); shown != *value) replace_all(cause, *value, shown);
    return std::unexpected(Error(client_text(cause.c_str())).context(context()));
  }
  pq().PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  return DatabaseClient(conn);
}

Result<std::string> sql_number(double v) { return sql_number_impl(v); }
Result<std::string> sql_number(float v) { return sql_number_impl(v); }

Result<BoxTexts> box_texts(const BoundingBox& box) {
  BoxTexts t;
  // Any non-finite coordinate stops here with sql_number's error.
  KR_TRY(t.min_lon, sql_number(box.min_lon));
  KR_TRY(t.min_lat, sql_number(box.min_lat));
  KR_TRY(t.max_lon, sql_number(box.max_lon));
  KR_TRY(t.max_lat, sql_number(box.max_lat));
  return t;
}

Result<std::string> envelope(const BoundingBox& box) {
  KR_TRY(BoxTexts t, box_texts(box));
  return fmt::format("ST_MakeEnvelope({}, {}, {}, {}, 4326)", t.min_lon, t.min_lat, t.max_lon, t.max_lat);
}

// Replaces each "{name}" whose name is in `values` with its value, inserted as is with no quoting;
// other braces are copied. Example: "a {x} {y}" with x=1 gives "a 1 {y}". The first matching name
// in the list wins.
std::string fill_query(std::string_view text,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [name, value] : values) {
        if (text.compare(i + 1, name.size(), name) == 0 && i + 1 + name.size() < text.size() &&
            text[i + 1 + name.size()] == '}') {
          out += value;
          i += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    if (res_) pq().PQclear(res_);
    res_ = std::exchange(other.res_, nullptr);
  }
  return *this;
}

Rows::~Rows() {
  if (res_) pq().PQclear(res_);
}

// An empty Rows has no rows and no columns.
int Rows::size() const { return res_ ? pq().PQntuples(res_) : 0; }
int Rows::columns() const { return res_ ? pq().PQnfields(res_) : 0; }

template <class T>
Result<T> Rows::get(int row, int col) const {
  using D = Decode<typename Unwrap<T>::type>;
  const auto where = [&] {
    const char* name = res_ ? pq().PQfname(res_, col) : nullptr;
    return name ? fmt::format("column {} ({})", col, name) : fmt::format("column {}", col);
  };
  // Checks run in the order column, row, type, NULL, so the first problem found is the one
  // reported.
  if (!res_ || col < 0 || col >= pq().PQnfields(res_))
    return fail(fmt::format("column {} is missing: the query returned {} columns", col, columns()));
  if (row < 0 || row >= pq().PQntuples(res_)) return fail(fmt::format("row {} is missing", row));
  const Oid oid = pq().PQftype(res_, col);
  bool type_ok = false;
  // A column of a type outside D::oids is refused even if its bytes would decode, such as an
  // integer column read as bigint.
  for (Oid o : D::oids) type_ok = type_ok || o == oid;
  if (!type_ok) return fail(fmt::format("{}: expected {}, found {}", where(), D::name, type_name(oid)));
  if (pq().PQgetisnull(res_, row, col)) {
    if constexpr (Unwrap<T>::optional) {
      return T{};
    } else {
      return fail(fmt::format("{}: unexpected NULL in row {}", where(), row));
    }
  }
  auto v = D::from(pq().PQgetvalue(res_, row, col), pq().PQgetlength(res_, row, col));
  // The decoder's message is prefixed with the column number and name.
  if (!v) return std::unexpected(Error(fmt::format("{}: {}", where(), v.error().message())));
  return T(std::move(*v));
}

// Reads a numeric column, which arrives in the server's binary form, as a double; precision beyond
// a double's is lost.
Result<double> Rows::get_numeric(int row, int col) const {
  if (!res_ || col < 0 || col >= pq().PQnfields(res_) || row < 0 || row >= pq().PQntuples(res_))
    return fail(fmt::format("column {} of row {} is missing", col, row));
  if (pq().PQftype(res_, col) != kNumeric)
    return fail(fmt::format("column {}: expected numeric, found {}", col, type_name(pq().PQftype(res_, col))));
  if (pq().PQgetisnull(res_, row, col)) return fail(fmt::format("column {}: unexpected NULL in row {}", col, row));
  // Binary numeric: digit count, weight, sign, display scale, then base-10000
  // digits, most significant first.
  const char* p = pq().PQgetvalue(res_, row, col);
  const int len = pq().PQgetlength(res_, row, col);
  if (len < 8) return fail(fmt::format("column {}: bad numeric value", col));
  // The header is four 16-bit fields; the display scale, the fourth, is not needed for the value.
  const int ndigits = big_endian<std::int16_t>(p);
  const int weight = big_endian<std::int16_t>(p + 2);
  const std::uint16_t sign = big_endian<std::uint16_t>(p + 4);
  // The length must match the digit count exactly, and only the plus and minus sign words are
  // accepted; any other is refused.
  if (ndigits < 0 || len != 8 + 2 * ndigits || (sign != 0 && sign != 0x4000))
    return fail(fmt::format("column {}: bad numeric value", col));
  double v = 0.0;
  for (int i = 0; i < ndigits; ++i) {
    // Each base-10000 digit i counts 10000^(weight - i); 12.5 comes as digits 12 and 5000 with
    // weight 0, giving 12 + 5000 / 10000.
    const double d = big_endian<std::int16_t>(p + 8 + 2 * i);
    // Dividing by an exact power keeps fractions like 0.5 exact.
    v += weight - i >= 0 ? d * std::pow(10000.0, weight - i) : d / std::pow(10000.0, i - weight);
  }
  return sign == 0x4000 ? -v : v;
}

// Only these types can be read with get, since the template body is in this file.
template Result<bool> Rows::get<bool>(int, int) const;
template Result<std::int16_t> Rows::get<std::int16_t>(int, int) const;
template Result<std::int64_t> Rows::get<std::int64_t>(int, int) const;
template Result<float> Rows::get<float>(int, int) const;
template Result<double> Rows::get<double>(int, int) const;
template Result<std::string> Rows::get<std::string>(int, int) const;
template Result<std::optional<bool>> Rows::get<std::optional<bool>>(int, int) const;
template Result<std::optional<std::int16_t>> Rows::get<std::optional<std::int16_t>>(int, int) const;
template Result<std::optional<std::int64_t>> Rows::get<std::optional<std::int64_t>>(int, int) const;
template Result<std::optional<float>> Rows::get<std::optional<float>>(int, int) const;
template Result<std::optional<double>> Rows::get<std::optional<double>>(int, int) const;
template Result<std::optional<std::string>> Rows::get<std::optional<std::string>>(int, int) const;

Result<Rows> query_all(DatabaseClient& client, std::string_view sql) { return run(client, sql, {}); }

Result<Rows> query_one(DatabaseClient& client, std::string_view sql) {
  KR_TRY(Rows rows, run(client, sql, {}));
  // A query that returns no rows or several is an error here, though the statement has already
  // run.
  if (rows.size() != 1) return fail(fmt::format("query returned {} rows where exactly one was expected", rows.size()));
  return rows;
}

Result<Rows> query_opt(DatabaseClient& client, std::string_view sql) { return query_opt(client, sql, {}); }

Result<Rows> query_opt(DatabaseClient& client, std::string_view sql, std::span<const std::string> params) {
  KR_TRY(Rows rows, run(client, sql, params));
  // Zero rows passes; the caller checks size() to tell absence from a single row.
  if (rows.size() > 1) return fail(fmt::format("query returned {} rows where at most one was expected", rows.size()));
  return rows;
}

Status execute(DatabaseClient& client, std::string_view sql) {
  // Any rows returned are discarded.
  KR_TRY_VOID(run(client, sql, {}));
  return {};
}

}  // namespace korvane_routing::database
