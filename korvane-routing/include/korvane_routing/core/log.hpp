#pragma once
// Levelled log events with a module target, written one line per write to
// standard output. Filter directives come from the TREVIX_LOG variable.

#include <fmt/format.h>

#include <string_view>

namespace korvane_routing::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether an event of `level` under `target` passes the installed filter.
// Before install() only ERROR passes.
bool enabled(Level level, std::string_view target);
// Writes one formatted line (time, level, target, message) to stdout.
void write(Level level, std::string_view target, std::string_view message);

// Reads TREVIX_LOG (directives) and NO_COLOR; invalid directives are skipped
// with a notice on standard error. Called once at start-up by the tool.
void install();

}  // namespace korvane_routing::log

// KR_LOG_INFO("korvane_routing::graph", "Loaded {} nodes", n);
#define KR_LOG(level, target, ...)                                                    \
  do {                                                                                \
    if (::korvane_routing::log::enabled(level, target))                               \
      ::korvane_routing::log::write(level, target, ::fmt::format(__VA_ARGS__));       \
  } while (0)
#define KR_LOG_WARN(target, ...) KR_LOG(::korvane_routing::log::Level::Warn, target, __VA_ARGS__)
#define KR_LOG_INFO(target, ...) KR_LOG(::korvane_routing::log::Level::Info, target, __VA_ARGS__)
#define KR_LOG_DEBUG(target, ...) KR_LOG(::korvane_routing::log::Level::Debug, target, __VA_ARGS__)
