#include "database_client.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace korvane_routing::database::detail {
namespace {

template <class F>
bool bind(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

Error load_error(const char* library) {
  const char* why = ::dlerror();
  return Error(why ? why : "unknown loader error")
      .context(fmt::format("Failed to load database client library {}", library));
}

}  // namespace

Result<ClientApi> load_client_library(const char* library) {
  // RTLD_NOW: a library without one of the functions fails here, not in the
  // middle of a query.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(load_error(library));
  ClientApi api;
  bool complete = true;
#define KR_CLIENT_BIND(name) complete = complete && bind(handle, #name, api.name);
  KR_CLIENT_FUNCTIONS(KR_CLIENT_BIND)
#undef KR_CLIENT_BIND
  if (!complete) {
    Error error = load_error(library);
    ::dlclose(handle);
    return std::unexpected(std::move(error));
  }
  // The handle stays open for the life of the process.
  return api;
}

const Result<ClientApi>& client_library() {
  static const Result<ClientApi> loaded = load_client_library(kClientLibrary);
  return loaded;
}

}  // namespace korvane_routing::database::detail
