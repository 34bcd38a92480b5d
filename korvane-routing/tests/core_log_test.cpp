/*
 * Tests the log module. parse_filter turns comma-separated directives, each a bare level or
 * target=level, into a filter plus a list of rejected pieces. format_line lays out plain and
 * coloured lines. ScopedFilter and ScopedSink replace the active filter or sink for a scope and
 * give back the previous one on exit. install() reads TREVIX_LOG and NO_COLOR and may succeed only
 * once per process.
 */
#include "korvane_routing/core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "output_capture.hpp"

namespace korvane_routing::log {
namespace {

using namespace std::chrono;

// expected_max is the highest enabled level as the filter reports it: 0 off, 1 error, 2 warn, 3
// info, 4 debug, 5 trace. invalid counts the pieces that parsing rejects.
struct FilterCase {
  std::string directives;
  std::string target;
  int expected_max;
  std::size_t invalid;
};

// Targets match on whole :: segments. korvane_routing::ev_routing=trace therefore does not reach
// ev_routing_fast, which falls back to korvane_routing=warn, giving 2. With no directives only
// errors pass, and a piece without = that names no level counts as invalid.
TEST(LogFilter, DirectivesPickTheLevelOfATarget) {
  const FilterCase cases[] = {
      {"", "trevix", 1, 0},
      {"info", "korvane_routing::graph", 3, 0},
      {"INFO", "trevix", 3, 0},
      {"Debug", "trevix", 4, 0},
      {"off", "trevix", 0, 0},
      {"trevix=info", "trevix", 3, 0},
      {"trevix=info", "korvane_routing::graph", 1, 0},
      // A target covers its sub-targets, but not a mere name prefix.
      {"trevix=info", "trevix::analysis", 3, 0},
      {"trevix=info", "trevixx", 1, 0},
      {"korvane_routing=warn,korvane_routing::ev_routing=trace", "korvane_routing::ev_routing", 5, 0},
      {"korvane_routing=warn,korvane_routing::ev_routing=trace", "korvane_routing::ev_routing_fast", 2, 0},
      {"korvane_routing::ev_routing=trace,korvane_routing=warn", "korvane_routing::ev_routing", 5, 0},
      // The longest target wins over a bare level, in either order.
      {"trevix=off,trace", "trevix", 0, 0},
      {"trace,trevix=off", "trevix::analysis", 0, 0},
      {"trevix=info,trevix=debug", "trevix", 4, 0},
      {" info , trevix = debug ,", "trevix", 4, 0},
      // Invalid pieces are skipped, the valid ones still apply.
      {"verbose", "trevix", 1, 1},
      {"trevix=loud,info", "trevix", 3, 1},
      {"=info,trevix=,a b=info", "trevix", 1, 3},
      {"trevix", "trevix", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives + " / " + c.target);
    ParsedFilter parsed = parse_filter(c.directives);
    EXPECT_EQ(parsed.filter.max_for(c.target), c.expected_max);
    EXPECT_EQ(parsed.invalid.size(), c.invalid);
  }
}

// Rejected pieces are kept as written, empty pieces between commas are dropped silently, and the
// remaining info still sets the level for every target.
TEST(LogFilter, InvalidDirectivesAreReportedAsWritten) {
  ParsedFilter parsed = parse_filter("info,trevix=loud,,chatty");
  EXPECT_THAT(parsed.invalid, testing::ElementsAre("trevix=loud", "chatty"));
  EXPECT_TRUE(parsed.filter.passes(Level::Info, "anything"));
  EXPECT_FALSE(parsed.filter.passes(Level::Debug, "anything"));
}

// Builds a time point from microseconds since the epoch, cast to the clock's own duration.
system_clock::time_point at(int64_t micros_since_epoch) {
  return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros_since_epoch)));
}

// Time is printed in UTC with six fractional digits and a Z, followed by the level right-aligned
// to five characters (" INFO", "ERROR"), then the target, a colon and the message.
TEST(LogLine, PlainLayoutHasUtcMicrosecondsAlignedLevelAndTarget) {
  // 2025-03-01T08:15:02.123456Z
  auto t = at(1740816902123456);
  EXPECT_EQ(format_line(Level::Info, "trevix", "Loaded 3 nodes", t, false),
            "2025-03-01T08:15:02.123456Z  INFO trevix: Loaded 3 nodes\n");
  EXPECT_EQ(format_line(Level::Warn, "korvane_routing::graph", "w", t, false),
            "2025-03-01T08:15:02.123456Z  WARN korvane_routing::graph: w\n");
  EXPECT_EQ(format_line(Level::Error, "x", "e", t, false), "2025-03-01T08:15:02.123456Z ERROR x: e\n");
  EXPECT_EQ(format_line(Level::Debug, "x", "", t, false), "2025-03-01T08:15:02.123456Z DEBUG x: \n");
  EXPECT_EQ(format_line(Level::Trace, "x", "t", at(0), false), "1970-01-01T00:00:00.000000Z TRACE x: t\n");
  // Sub-microsecond parts are cut, never rounded up into the next second.
  auto almost = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1999999999)));
  // 1999999999 ns prints as 01.999999, not 02.000000.
  EXPECT_EQ(format_line(Level::Info, "x", "m", almost, false), "1970-01-01T00:00:01.999999Z  INFO x: m\n");
}

// Uses the ANSI codes 2 for dim and 0 for reset around the time and "target:", and green (32) for
// INFO.
TEST(LogLine, ColouredLayoutColoursLevelAndDimsTimeAndTarget) {
  EXPECT_EQ(format_line(Level::Info, "trevix", "hello", at(1740816902123456), true),
            "\x1b[2m2025-03-01T08:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mtrevix:\x1b[0m hello\n");
}

// Keeps each event as "LEVEL target message".
struct Recorder final : Sink {
  std::vector<std::string> events;
  void write(Level level, std::string_view target, std::string_view message) override {
    // Indexed by the level's integer value; index 0 is off, which is never written.
    static constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    events.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(target) + " " +
                     std::string(message));
  }
};

// By default, info for trevix is off. A nested ScopedFilter replaces the outer filter rather than
// merging with it. A scope with no sink of its own writes to the enclosing sink. After all scopes
// end, the default filter applies again.
TEST(LogScope, FilterAndSinkHoldWhileTheScopeLivesThenTheOuterOnesReturn) {
  EXPECT_FALSE(enabled(Level::Info, "trevix"));
  Recorder outer_sink;
  Recorder inner_sink;
  {
    ScopedFilter outer(parse_filter("trevix=info").filter);
    ScopedSink to_outer(outer_sink);
    KR_LOG_INFO("trevix", "one {}", 1);
    KR_LOG_INFO("korvane_routing::graph", "hidden");
    {
      // More verbose than the outer filter: the quick rejection must follow.
      ScopedFilter inner(parse_filter("korvane_routing::graph=debug").filter);
      ScopedSink to_inner(inner_sink);
      // The inner filter names only the graph target, so trevix is back at errors only even though
      // the outer filter allowed info.
      EXPECT_FALSE(enabled(Level::Info, "trevix"));
      KR_LOG_INFO("trevix", "hidden");
      KR_LOG_DEBUG("korvane_routing::graph", "two");
    }
    {
      ScopedFilter quieter(parse_filter("trevix=warn").filter);  // no sink of its own
      KR_LOG_INFO("trevix", "hidden");
      // No sink was set in this scope, so this warning lands in outer_sink.
      KR_LOG_WARN("trevix", "three");
    }
    KR_LOG_INFO("trevix", "four");
    KR_LOG_DEBUG("korvane_routing::graph", "hidden");
  }
  EXPECT_THAT(outer_sink.events, testing::ElementsAre("INFO trevix one 1", "WARN trevix three", "INFO trevix four"));
  EXPECT_THAT(inner_sink.events, testing::ElementsAre("DEBUG korvane_routing::graph two"));
  // The default filter is back after the scopes end: errors pass, info does not.
  EXPECT_FALSE(enabled(Level::Info, "trevix"));
  EXPECT_TRUE(enabled(Level::Error, "trevix"));
}

// install() is once per process, so the whole environment path is one test.
TEST(LogInstall, ReadsEnvironmentOnceAndWritesWholeLinesToStdout) {
  // Before install(), the default passes errors only.
  EXPECT_TRUE(enabled(Level::Error, "trevix"));
  EXPECT_FALSE(enabled(Level::Info, "trevix"));

  // bogus is rejected and reported once on stderr, while trevix=info still applies. NO_COLOR
  // selects the plain layout checked at the end.
  setenv("TREVIX_LOG", "bogus,trevix=info", 1);
  setenv("NO_COLOR", "1", 1);
  trevix::fixtures::OutputCapture err(stderr);
  ASSERT_TRUE(install().has_value());
  std::string notice = err.take();
  EXPECT_EQ(notice, "Ignoring invalid directive 'bogus' in TREVIX_LOG\n");

  EXPECT_TRUE(enabled(Level::Info, "trevix"));
  EXPECT_TRUE(enabled(Level::Info, "trevix::analysis"));
  EXPECT_FALSE(enabled(Level::Debug, "trevix"));
  EXPECT_FALSE(enabled(Level::Info, "korvane_routing::graph"));

  // A second install fails and leaves the first filter in force.
  auto again = install();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Unable to install global subscriber");
  EXPECT_TRUE(enabled(Level::Info, "trevix"));

  {
    // A scoped filter overrides even the installed one until its scope ends.
    ScopedFilter off(parse_filter("off").filter);
    EXPECT_FALSE(enabled(Level::Error, "trevix"));
  }
  EXPECT_TRUE(enabled(Level::Info, "trevix"));

  trevix::fixtures::OutputCapture captured;
  std::printf("report line\n");  // buffered by stdio, must come out first
  KR_LOG_INFO("trevix", "Loaded {} nodes", 3);
  KR_LOG_DEBUG("trevix", "hidden");
  std::string out = captured.take();
  // The timestamp comes from the real clock, so it is matched by pattern. The debug line must not
  // appear.
  EXPECT_THAT(out, testing::MatchesRegex("report line\n"
                                         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"
                                         "  INFO trevix: Loaded 3 nodes\n"));
}

}  // namespace
}  // namespace korvane_routing::log
