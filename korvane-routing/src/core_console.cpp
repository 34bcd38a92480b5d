#include "korvane_routing/core/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace korvane_routing::console {
namespace {

std::atomic<int> g_first_error{0};

void note(int err) {
  int none = 0;
  g_first_error.compare_exchange_strong(none, err);
}

// The stdio stream's lock is held by the caller.
void flush_locked() {
  if (fflush_unlocked(stdout) != 0) note(errno);
}

}  // namespace

void print(std::string_view text) {
  // Holding stdio's stream lock while flushing what it buffered and then
  // writing keeps every writer's text in order and each text in one piece.
  flockfile(stdout);
  flush_locked();
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The rest is lost; the run goes on and fails at its end.
      note(errno);
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  funlockfile(stdout);
}

int flush() {
  flockfile(stdout);
  flush_locked();
  funlockfile(stdout);
  return g_first_error.load();
}

}  // namespace korvane_routing::console
