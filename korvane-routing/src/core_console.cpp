#include "korvane_routing/core/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "korvane_routing/core/files.hpp"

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
  // The rest is lost; the run goes on and fails at its end.
  if (const int err = files::write_all(STDOUT_FILENO, text); err != 0) note(err);
  funlockfile(stdout);
}

int flush() {
  flockfile(stdout);
  flush_locked();
  funlockfile(stdout);
  return g_first_error.load();
}

}  // namespace korvane_routing::console
