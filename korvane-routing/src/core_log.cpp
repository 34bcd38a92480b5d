/*
 * Decides which log events pass and writes them as timestamped lines. A Filter holds a default
 * level and per-target levels parsed from comma-separated directives; install reads them once from
 * TREVIX_LOG, and a ScopedFilter or ScopedSink stands in front of the installed filter or of
 * standard output while it lives. enabled first compares against g_max_any, the most verbose level
 * any directive allows, so every change of filter is followed by refresh_max_any.
 */
#include "korvane_routing/core/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "korvane_routing/core/console.hpp"
#include "korvane_routing/core/unicode.hpp"

namespace korvane_routing::log {
namespace {

// Installed once and never freed: events may come from any thread until
// the process ends, so the filter must outlive every caller.
const Filter kDefaultFilter{};
std::atomic<const Filter*> g_filter{&kDefaultFilter};
// A ScopedFilter's, ahead of the installed one while it lives.
std::atomic<const Filter*> g_scoped_filter{nullptr};
// Cheapest possible rejection for the common case of logging switched off:
// the most verbose level of the filter in place.
std::atomic<int> g_max_any{static_cast<int>(Level::Error)};
std::atomic<bool> g_colour{true};
std::atomic<bool> g_installed{false};
// A ScopedSink's; none means standard output.
std::atomic<Sink*> g_sink{nullptr};

// Indexed by level number, 1 for errors through 5 for trace, the order parse_level uses; the
// padded names keep the columns aligned.
constexpr std::string_view kLevelText[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColour[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// -1 when `s` names no level.
int parse_level(std::string_view s) {
  // The index found is the level: off is 0, trace 5. Letters match without regard to ASCII case,
  // so "WARN" and "Warn" both give 2.
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    std::string_view n = names[i];
    if (s.size() != n.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < s.size() && same; ++k) {
      char c = s[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == n[k];
    }
    if (same) return i;
  }
  return -1;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c == ' ' || c == '\t' || c == '=' || c == ',') return false;
  return true;
}

const Filter& filter_in_place() {
  const Filter* scoped = g_scoped_filter.load(std::memory_order_acquire);
  return scoped != nullptr ? *scoped : *g_filter.load(std::memory_order_acquire);
}

// Takes the highest of the default and every target level, so enabled's quick check rejects only
// levels no directive could let through.
void refresh_max_any() {
  const Filter& filter = filter_in_place();
  int max_any = filter.default_max;
  for (const auto& entry : filter.targets)
    if (entry.second > max_any) max_any = entry.second;
  g_max_any.store(max_any, std::memory_order_release);
}

}  // namespace

// The longest target equal to `target` or naming a parent of it by a whole "::" segment wins; with
// none, default_max. Example: with db=2 and db::pool=4, "db::pool::x" gets 4, "db::x" gets 2, and
// "dbx" gets the default.
int Filter::max_for(std::string_view target) const {
  int best = default_max;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& [t, max] : targets) {
    bool covers = target == t || (target.size() > t.size() + 1 && target.starts_with(t) &&
                                  target.substr(t.size(), 2) == "::");
    // ">=" so that a later directive for the same target overrides.
    if (covers && (!found || t.size() >= best_len)) {
      best = max;
      best_len = t.size();
      found = true;
    }
  }
  return best;
}

// Each comma-separated piece is trimmed; a bare level sets the default, target=level adds a
// target, anything else goes to invalid. Example: "info, db=debug, x=" gives default 3, db at 4,
// and "x=" as invalid.
ParsedFilter parse_filter(std::string_view directives) {
  ParsedFilter out;
  while (true) {
    std::size_t comma = directives.find(',');
    std::string_view piece = trim(directives.substr(0, comma));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        int level = parse_level(piece);
        if (level >= 0)
          out.filter.default_max = level;
        else
          out.invalid.emplace_back(piece);
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        int level = parse_level(trim(piece.substr(eq + 1)));
        if (level >= 0 && valid_target(target))
          out.filter.targets.emplace_back(std::string(target), level);
        else
          out.invalid.emplace_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time, bool colour) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  // Time before the epoch leaves a negative remainder; -1 us becomes second -1 plus 999999 us, so
  // the stamp never shows a negative fraction.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));

  int l = static_cast<int>(level);
  // An out-of-range level is shown as TRACE rather than indexing past the tables.
  if (l < 1 || l > 5) l = 5;
  std::string line;
  line.reserve(64 + target.size() + message.size());
  // With colour, escape sequences dim the stamp and target and colour the level name, each closed
  // by kReset.
  if (colour) {
    line.append(kDim).append(stamp).append(kReset).append(" ");
    line.append(kLevelColour[l]).append(kLevelText[l]).append(kReset).append(" ");
    line.append(kDim).append(target).append(":").append(kReset).append(" ");
  } else {
    line.append(stamp).append(" ").append(kLevelText[l]).append(" ").append(target).append(": ");
  }
  line.append(message).append("\n");
  return line;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_any.load(std::memory_order_relaxed)) return false;
  return filter_in_place().passes(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->write(level, target, message);
    return;
  }
  std::string line =
      format_line(level, target, message, std::chrono::system_clock::now(), g_colour.load(std::memory_order_relaxed));
  console::print(line);
}

Status install() {
  // exchange lets only the first call through, even when several threads call at once.
  if (g_installed.exchange(true)) {
    return std::unexpected(Error("a log filter is already installed").context("Unable to install global subscriber"));
  }
  const char* no_color = std::getenv("NO_COLOR");
  g_colour.store(no_color == nullptr || *no_color == '\0', std::memory_order_relaxed);

  const char* env = std::getenv("TREVIX_LOG");
  ParsedFilter parsed = parse_filter(env ? std::string_view(env) : std::string_view());
  // Invalid directives are reported, cut and escaped, on standard error and otherwise skipped; the
  // valid ones still take effect.
  for (const auto& bad : parsed.invalid)
    std::fprintf(stderr, "Ignoring invalid directive '%s' in TREVIX_LOG\n", unicode::echoed(bad).c_str());

  g_filter.store(new Filter(std::move(parsed.filter)), std::memory_order_release);
  refresh_max_any();
  return {};
}

// Pushes its own filter in front and keeps the one it displaced; the destructor restores exactly
// that one, so scopes must end in the reverse order of their start.
ScopedFilter::ScopedFilter(Filter filter)
    : filter_(std::move(filter)), outer_(g_scoped_filter.exchange(&filter_, std::memory_order_acq_rel)) {
  refresh_max_any();
}

ScopedFilter::~ScopedFilter() {
  g_scoped_filter.store(outer_, std::memory_order_release);
  refresh_max_any();
}

ScopedSink::ScopedSink(Sink& sink) : outer_(g_sink.exchange(&sink, std::memory_order_acq_rel)) {}

ScopedSink::~ScopedSink() { g_sink.store(outer_, std::memory_order_release); }

}  // namespace korvane_routing::log
