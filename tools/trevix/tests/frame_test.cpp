/*
 * Runs the built trevix binary as a child process and checks its exit status, which stream each
 * kind of output goes to, and how log lines are filtered and coloured by TREVIX_LOG and NO_COLOR.
 * It also calls format_error_report and get_database_connection directly, to check how a chain of
 * error causes is laid out and how a database target name picks a connection. Each process test
 * goes through the local run_trevix helper, which creates a fresh empty directory for the run and
 * deletes it afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app.hpp"
#include "run_trevix.hpp"

namespace trevix {
namespace {

namespace fs = std::filesystem;
using korvane_routing::Error;
using trevix_test::Outcome;

// Runs the built binary in an empty directory (so no configuration is found)
// with only the given environment.
Outcome run_trevix(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The process id in the name keeps test binaries running at the same time out of each other's
  // directory, and the child gets it as both its root and working directory.
  fs::path dir = fs::temp_directory_path() / ("trevix-frame-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Outcome r = trevix_test::run_trevix(args, env, dir, dir);
  // The Outcome already holds the captured streams, so the directory can be removed before
  // returning.
  fs::remove_all(dir);
  return r;
}

TEST(Process, HelpAndUsageErrorsUseTheirStreamsAndStatuses) {
  Outcome help = run_trevix({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Calculate routes using Postgres Master DB and road_graph\n")) << help.out;
  EXPECT_THAT(help.out, testing::HasSubstr("Usage: " + fs::path(TREVIX_BINARY).filename().string() + " <COMMAND>"));
  EXPECT_EQ(help.err, "");

  Outcome bare = run_trevix({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  // With no command, the same help text goes to standard error instead, with usage status 2.
  EXPECT_EQ(bare.err, help.out);

  Outcome sub = run_trevix({"help", "analyse"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_TRUE(sub.out.starts_with("Analyze the routing graph to diagnose connectivity issues\n")) << sub.out;

  // The parser rejects each of these, including a negative number given as a separate word. Parser
  // errors start with a lowercase "error: " and exit with 2, while failures inside a flow use
  // "Error: " and exit with 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"},
                                                                {"calculate", "--start-lon", "-13.4"},
                                                                {"calculate-fast", "--max-steps", "2.5"},
                                                                {"analyse", "-o", "a", "-o", "b"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome r = run_trevix(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::StartsWith("error: "));
  }
}

TEST(Process, AFailingFlowReportsOnStderrWithStatusOne) {
  // A negative number attached with "=" passes the parser and reaches the flow.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"calculate", "--start-lon=-13.4"}, {"calculate-fast", "--start-lon=-13.4"}, {"analyse"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome r = run_trevix(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith("Error: "));
    EXPECT_TRUE(r.err.ends_with("\n"));
  }
}

TEST(Process, LoggingIsInstalledBeforeParsing) {
  // The notice comes even when the parser then only prints help.
  Outcome r = run_trevix({"--help"}, {"TREVIX_LOG=trevix=info,loud"});
  EXPECT_EQ(r.status, 0);
  // The bad directive gives only this notice; the valid "trevix=info" part is still applied.
  EXPECT_EQ(r.err, "Ignoring invalid directive 'loud' in TREVIX_LOG\n");
  // Without the variable not a single log line appears, only the report.
  Outcome quiet = run_trevix({"analyse"});
  EXPECT_EQ(quiet.out, "");
}

// calculate-fast logs before it opens the graph file, so a missing file gives
// one log line and then the error.
std::vector<std::string> missing_graph_args() {
  return {"calculate-fast", "--config-dir", std::string(TREVIX_SOURCE_DIR) + "/examples/config", "-g",
          "/nonexistent/graph.bin"};
}

TEST(Process, LogLinesFollowTheFilterAndColourSettings) {
  // Matches a UTC timestamp with six fractional digits and a trailing Z, which starts every plain
  // log line.
  const std::string line = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
  Outcome plain = run_trevix(missing_graph_args(), {"TREVIX_LOG=trevix=info", "NO_COLOR=1"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.out,
              testing::ContainsRegex("^" + line + "  INFO trevix: Opening graph file: /nonexistent/graph.bin\n"));
  // With NO_COLOR set to a non-empty value, no escape byte appears anywhere in the output.
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(plain.err, testing::StartsWith("Error: "));

  // Colours do not depend on a terminal, and an empty NO_COLOR keeps them.
  for (const char* no_color : {"NO_COLOR=", "UNRELATED=1"}) {
    Outcome coloured = run_trevix(missing_graph_args(), {"TREVIX_LOG=info", no_color});
    EXPECT_THAT(coloured.out, testing::HasSubstr("\x1b[32m INFO\x1b[0m \x1b[2mtrevix:\x1b[0m Opening graph file"))
        << no_color;
  }

  Outcome quiet = run_trevix(missing_graph_args());
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  // A filter that names only another target leaves out trevix's own info line.
  Outcome other_target = run_trevix(missing_graph_args(), {"TREVIX_LOG=korvane_routing=trace"});
  EXPECT_EQ(other_target.out, "");
}

TEST(ErrorReport, LaysOutCausesByCount) {
  EXPECT_EQ(format_error_report(Error("boom")), "Error: boom\n");
  // A single cause is printed without an index; two or more causes are numbered from 0, outermost
  // first.
  EXPECT_EQ(format_error_report(Error("inner").context("outer")), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(format_error_report(Error("root").context("middle").context("outer")),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
  Error many("c10");
  for (int i = 9; i >= 0; --i) many.context("c" + std::to_string(i));
  EXPECT_THAT(format_error_report(many), testing::HasSubstr("\n    9: c10\n"));
  Error eleven("c11");
  for (int i = 10; i >= 0; --i) eleven.context("c" + std::to_string(i));
  // Indices are right-aligned, so with eleven causes " 9:" and "10:" end in the same column.
  EXPECT_THAT(format_error_report(eleven), testing::HasSubstr("\n    9: c10\n   10: c11\n"));
}

TEST(ErrorReport, ContinuationLinesAreIndentedUnderTheirCause) {
  // Continuation lines of the top message are printed as they are. Those of a cause are indented
  // to line up under its text: four spaces when the cause has no number, seven after "1: ".
  EXPECT_EQ(format_error_report(Error("line one\nline two").context("outer\nsecond")),
            "Error: outer\nsecond\n\nCaused by:\n    line one\n    line two\n");
  EXPECT_EQ(format_error_report(Error("a\nb").context("m").context("outer")),
            "Error: outer\n\nCaused by:\n    0: m\n    1: a\n       b\n");
}

TEST(DatabaseTarget, PicksTheNamedConnectionOrNamesTheProblem) {
  korvane_routing::config::DatabaseConfig dbs;
  dbs.master = korvane_routing::config::DatabaseConnection{"m", 5432, "u", "secret", "osm"};
  dbs.local = korvane_routing::config::DatabaseConnection{"l", 5433, "u", "secret", "osm"};

  auto master = get_database_connection(dbs, "master");
  ASSERT_TRUE(master.has_value());
  // The result points into dbs itself, so the test compares addresses.
  EXPECT_EQ(*master, &*dbs.master);
  auto local = get_database_connection(dbs, "local");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, &*dbs.local);

  // Target names must match exactly, including case and trailing spaces. "production" is an
  // accepted name, but here it has no connection configured.
  const std::pair<std::string, std::string> failures[] = {
      {"production", "'production' database not configured"},
      {"Master", "Invalid target 'Master'. Use 'master', 'production', or 'local'"},
      {"", "Invalid target ''. Use 'master', 'production', or 'local'"},
      {"local ", "Invalid target 'local '. Use 'master', 'production', or 'local'"},
  };
  for (const auto& [target, message] : failures) {
    auto r = get_database_connection(dbs, target);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error(), Error(message));
  }
  // A default DatabaseConfig has no master connection, so the known name gets the "not configured"
  // error.
  EXPECT_EQ(get_database_connection({}, "master").error(), Error("'master' database not configured"));
}

}  // namespace
}  // namespace trevix
