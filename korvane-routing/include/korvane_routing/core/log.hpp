#pragma once
// Levelled log events with a module target, written one line per write to
// standard output. The tool installs the filter from the TREVIX_LOG variable;
// a scope may put another filter or sink in place for a while (tests do).

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_routing/core/error.hpp"

namespace korvane_routing::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether an event of `level` under `target` passes the filter in place.
// Before install(), and outside any ScopedFilter, only ERROR passes.
bool enabled(Level level, std::string_view target);
// Hands an event to the sink in place; without a ScopedSink, one formatted
// line (time, level, target, message) goes to stdout.
void write(Level level, std::string_view target, std::string_view message);

// Reads TREVIX_LOG (directives) and NO_COLOR; invalid directives are skipped
// with a notice on standard error. Called once at start-up by the tool; a
// second call fails and leaves the first filter in place.
Status install();

// The most verbose level let through, as the number of Level; 0 is "off".
struct Filter {
  int default_max = static_cast<int>(Level::Error);
  // target -> max; a target also covers its sub-targets "target::...", and
  // the longest matching target wins.
  std::vector<std::pair<std::string, int>> targets;

  int max_for(std::string_view target) const;
  bool passes(Level level, std::string_view target) const { return static_cast<int>(level) <= max_for(target); }
};

struct ParsedFilter {
  Filter filter;
  std::vector<std::string> invalid;  // directives skipped, as written
};

// Comma-separated directives: "level" for every target, "target=level" for
// one target and its sub-targets; levels error, warn, info, debug, trace and
// off in any case. Later directives override earlier ones for the same
// target. Empty pieces are ignored; an unset or fully invalid text leaves
// the default ERROR.
ParsedFilter parse_filter(std::string_view directives);

// Receives the events that pass the filter while a ScopedSink holds it.
class Sink {
 public:
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;

 protected:
  ~Sink() = default;
};

// While one lives, its filter replaces the one in place (installed, or an
// outer scope's); the previous one comes back when it ends. Scopes end in
// the reverse order of their start, and while no other thread logs.
class ScopedFilter {
 public:
  explicit ScopedFilter(Filter filter);
  ~ScopedFilter();
  ScopedFilter(const ScopedFilter&) = delete;
  ScopedFilter& operator=(const ScopedFilter&) = delete;

 private:
  Filter filter_;
  const Filter* outer_;
};

// Likewise for the sink: events go to `sink`, which must outlive the scope,
// instead of standard output or an outer scope's sink.
class ScopedSink {
 public:
  explicit ScopedSink(Sink& sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink* outer_;
};

// One log line including its final line break. With colour, the level is
// coloured and the time stamp and target are dimmed.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time, bool colour);

}  // namespace korvane_routing::log

// KR_LOG_INFO("korvane_routing::graph", "Loaded {} nodes", n);
#define KR_LOG(level, target, ...)                                                    \
  do {                                                                                \
    if (::korvane_routing::log::enabled(level, target))                               \
      ::korvane_routing::log::write(level, target, ::fmt::format(__VA_ARGS__));       \
  } while (0)
#define KR_LOG_ERROR(target, ...) KR_LOG(::korvane_routing::log::Level::Error, target, __VA_ARGS__)
#define KR_LOG_WARN(target, ...) KR_LOG(::korvane_routing::log::Level::Warn, target, __VA_ARGS__)
#define KR_LOG_INFO(target, ...) KR_LOG(::korvane_routing::log::Level::Info, target, __VA_ARGS__)
#define KR_LOG_DEBUG(target, ...) KR_LOG(::korvane_routing::log::Level::Debug, target, __VA_ARGS__)
#define KR_LOG_TRACE(target, ...) KR_LOG(::korvane_routing::log::Level::Trace, target, __VA_ARGS__)
