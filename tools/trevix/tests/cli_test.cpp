/*
 * Checks the command-line parser by passing argument lists to Cli::try_parse and inspecting either
 * the command record it builds or the exit it asks for. The three helpers put a program path in
 * front of the arguments, then unwrap whichever variant alternative the test expects. If the other
 * alternative comes back, they record a failure and return a default value so the test can
 * continue. The tests cover each subcommand's defaults, every way of spelling an option and its
 * value, help text and its exit status, usage errors with status 2 on stderr, and values the
 * parser passes through without judging them.
 */
#include "cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace trevix {
namespace {

std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  // try_parse takes the first element as the program path, as argv does, so the tests list only
  // the arguments after it.
  args.insert(args.begin(), "/usr/local/bin/trevix");
  return Cli::try_parse(args);
}

Commands parsed(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "exited with " << exit->status << ": " << exit->text;
    // A default Calculate keeps the test running after the recorded failure; a caller that then
    // does std::get of another alternative throws bad_variant_access.
    return Calculate{};
  }
  return std::get<Cli>(r).command;
}

CliExit exited(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* exit = std::get_if<CliExit>(&r)) return *exit;
  ADD_FAILURE() << "parsed, expected an exit";
  // The default CliExit only lets the caller's checks run after the failure is recorded; its
  // contents mean nothing.
  return {};
}

TEST(CommandLine, EachSubcommandAloneTakesItsDefaults) {
  EXPECT_EQ(parsed({"calculate"}), Commands(Calculate{}));
  const auto c = std::get<Calculate>(parsed({"calculate"}));
  EXPECT_EQ(c.config_dir, "config");
  EXPECT_EQ(c.target, "master");
  // This is an exact comparison, so the default must be the very double 0.1, not merely close to
  // it.
  EXPECT_EQ(c.bbox_margin, 0.1);
  EXPECT_FALSE(c.allow_all_tolls);
  // Each optional converts to bool, so any engaged one fails this check.
  EXPECT_FALSE(c.profile || c.start_lat || c.avoid_tolls || c.allow_tolls || c.output);

  const auto f = std::get<CalculateFast>(parsed({"calculate-fast"}));
  EXPECT_EQ(f.graph_file, "routing_graph.bin");
  EXPECT_EQ(f.profile, "car-fast");
  EXPECT_EQ(f.max_steps, 50000000u);

  const auto a = std::get<Analyse>(parsed({"analyse"}));
  // Unlike Calculate's 0.1, Analyse's margin has no default; its help text says that an absent
  // margin analyses the whole database.
  EXPECT_FALSE(a.bbox_margin.has_value());
  EXPECT_EQ(a.target, "master");
}

TEST(CommandLine, EveryOptionLandsInItsField) {
  Calculate want;
  want.config_dir = "cfg";
  want.target = "production";
  want.start_lat = 48.5;
  want.start_lon = -3.25;
  want.end_lat = 1e-3;
  want.end_lon = 7;
  want.start_address = "Hauptstraße 1, Köln";
  want.end_address = "";
  want.bbox_margin = 0.5;
  want.profile = "ev-default";
  want.avoid_tolls = std::vector<std::string>{"de", "at", "ch"};
  want.allow_tolls = std::vector<std::string>{"FR"};
  want.allow_all_tolls = true;
  want.initial_charge = 60;
  want.min_charge = 7.5;
  want.output = "out.geojson";
  // This mixes every value form: a separate value, "=value", and a short option with the value
  // attached ("-oout.geojson"). A sign ("+7") and an exponent ("1e-3") are accepted.
  // "--end-address=" gives an empty string, while "--start-lat=" is refused below. Repeated
  // --avoid-tolls values are split on commas and appended, so "de,at" then "ch" gives de, at, ch.
  EXPECT_EQ(parsed({"calculate", "--config-dir", "cfg", "-t", "production", "--start-lat=48.5", "--start-lon=-3.25",
                    "--end-lat", "1e-3", "--end-lon", "+7", "--start-address", "Hauptstraße 1, Köln",
                    "--end-address=", "--bbox-margin", "0.5", "--profile", "ev-default", "--avoid-tolls", "de,at",
                    "--allow-tolls=FR", "--avoid-tolls", "ch", "--allow-all-tolls", "--initial-charge", "60",
                    "--min-charge", "7.5", "-oout.geojson"}),
            Commands(want));

  CalculateFast fast;
  fast.graph_file = "g.bin";
  fast.target = "local";
  fast.output = "o.json";
  // This is the largest 64-bit unsigned value, 2^64-1, given with a leading plus; one more,
  // 18446744073709551616, is refused in the usage-error cases.
  fast.max_steps = 18446744073709551615u;
  EXPECT_EQ(parsed({"calculate-fast", "-g", "g.bin", "-tlocal", "-o=o.json", "--max-steps", "+18446744073709551615"}),
            Commands(fast));

  Analyse an;
  an.bbox_margin = 0.25;
  an.output = "a.json";
  EXPECT_EQ(parsed({"analyse", "--bbox-margin=0.25", "--output", "a.json"}), Commands(an));
}

TEST(CommandLine, FloatsAcceptInfinityAndNotANumberWords) {
  const auto c = std::get<Calculate>(parsed({"calculate", "--start-lat", "inf", "--end-lat=-Infinity", "--min-charge",
                                             "NaN"}));
  // Word spellings parse to the floating-point infinities and NaN, and are not refused as invalid
  // values.
  EXPECT_EQ(*c.start_lat, INFINITY);
  EXPECT_EQ(*c.end_lat, -INFINITY);
  EXPECT_TRUE(std::isnan(*c.min_charge));
}

TEST(CommandLine, HelpGoesToStdoutWithStatusZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"help", "--help"}, {"help", "analyse"}, {"calculate", "--help"}, {"analyse", "-t", "x", "-h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    CliExit e = exited(args);
    EXPECT_EQ(e.status, 0);
    EXPECT_FALSE(e.to_stderr);
    EXPECT_THAT(e.text, testing::HasSubstr("Usage: trevix"));
  }
  // The two spellings must produce identical exits, covering status, stream and text.
  EXPECT_EQ(exited({"help"}), exited({"--help"}));
  EXPECT_EQ(exited({"help", "calculate-fast"}), exited({"calculate-fast", "--help"}));
}

// Help columns are padded to the widest entry; compare with blanks squeezed.
std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

TEST(CommandLine, HelpShowsAboutLinesOptionsValueNamesAndDefaults) {
  std::string root = squeezed(exited({"--help"}).text);
  // starts_with requires the about line to come first in the root help, ahead of the usage line.
  EXPECT_TRUE(root.starts_with("Calculate routes using Postgres Master DB and road_graph\n"));
  EXPECT_THAT(root, testing::HasSubstr(
                        " calculate Calculate route from config file\n"
                        " calculate-fast Calculate route using the binary graph file (fast, no database needed)\n"
                        " analyse Analyze the routing graph to diagnose connectivity issues\n"));

  std::string fast = squeezed(exited({"help", "calculate-fast"}).text);
  EXPECT_THAT(fast, testing::HasSubstr(" -g, --graph-file <GRAPH_FILE> Path to the binary graph file "
                                       "[default: routing_graph.bin]\n"));
  EXPECT_THAT(fast, testing::HasSubstr(" --max-steps <MAX_STEPS> Maximum search steps (default: 50 million) "
                                       "[default: 50000000]\n"));
  EXPECT_THAT(fast, testing::HasSubstr(" --allow-all-tolls Allow tolls everywhere\n"));
  EXPECT_THAT(fast, testing::HasSubstr(" -t, --target <TARGET> Target database (only used for address "
                                       "resolution) [default: master]\n"));
  // Options are listed in their record order.
  EXPECT_LT(fast.find("--graph-file"), fast.find("--config-dir"));
  EXPECT_LT(fast.find("--output"), fast.find("--max-steps"));

  std::string calc = squeezed(exited({"calculate", "-h"}).text);
  EXPECT_THAT(calc, testing::HasSubstr(" --bbox-margin <BBOX_MARGIN> Use bounding box around route (degrees) to "
                                       "limit data loading [default: 0.1]\n"));
  EXPECT_THAT(calc, testing::HasSubstr(" --profile <PROFILE> Routing profile: car-fast, car-short\n"));
  EXPECT_THAT(calc, testing::HasSubstr(" --min-charge <MIN_CHARGE> Minimum battery reserve in kWh -- never route "
                                       "below this (EV profiles only, default: 10% capacity)\n"));
  EXPECT_THAT(squeezed(exited({"analyse", "-h"}).text),
              testing::HasSubstr(" --bbox-margin <BBOX_MARGIN> Use bounding box around route (degrees) to limit data "
                                 "loading. If not specified, analyzes entire database\n"));
}

TEST(CommandLine, NoArgumentPrintsRootHelpOnStderrWithStatusTwo) {
  // The vector holds only the program path and no subcommand, so the exit differs from the
  // explicit --help case only in stream and status.
  auto r = Cli::try_parse(std::vector<std::string>{"trevix"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  CliExit e = std::get<CliExit>(r);
  EXPECT_EQ(e.status, 2);
  EXPECT_TRUE(e.to_stderr);
  EXPECT_EQ(e.text, exited({"--help"}).text);
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(CommandLine, UsageErrorsGoToStderrWithStatusTwoAndNameTheCulprit) {
  // A prefix of a subcommand ("calc") is not accepted, and options placed before the subcommand
  // are refused. A value that begins with '-' ("-5.5", "--help") counts as a missing value.
  // Repeating any option is an error, and flags take no "=value". Floats refuse a comma, a leading
  // blank, hex and empty text. --max-steps refuses an exponent, a fraction, a sign-only value, a
  // negative value and overflow. Bytes that are not valid UTF-8 are refused.
  const UsageCase cases[] = {
      {{"route"}, "unrecognized subcommand 'route'"},
      {{"calc"}, "unrecognized subcommand 'calc'"},
      {{"--version"}, "unexpected argument '--version'"},
      {{"-V"}, "unexpected argument '-V'"},
      {{"--target", "local", "calculate"}, "unexpected argument '--target'"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
      {{"calculate", "stray"}, "unexpected argument 'stray'"},
      {{"calculate", "--unknown"}, "unexpected argument '--unknown'"},
      {{"calculate", "--config"}, "unexpected argument '--config'"},
      {{"calculate", "--graph-file", "g.bin"}, "unexpected argument '--graph-file'"},
      {{"calculate-fast", "--allow-tolls", "de"}, "unexpected argument '--allow-tolls'"},
      {{"calculate-fast", "--bbox-margin", "0.1"}, "unexpected argument '--bbox-margin'"},
      {{"analyse", "--profile", "car-fast"}, "unexpected argument '--profile'"},
      {{"calculate", "--start-lon", "-5.5"}, "a value is required for '--start-lon <START_LON>'"},
      {{"calculate", "--target"}, "a value is required for '--target <TARGET>'"},
      {{"calculate", "-t", "--help"}, "a value is required for '--target <TARGET>'"},
      {{"calculate", "--start-lat", "1", "--start-lat", "2"}, "'--start-lat <START_LAT>' cannot be used multiple"},
      {{"calculate", "--allow-all-tolls", "--allow-all-tolls"}, "'--allow-all-tolls' cannot be used multiple"},
      {{"calculate", "-t", "a", "--target=b"}, "'--target <TARGET>' cannot be used multiple"},
      {{"calculate", "--allow-all-tolls=true"}, "unexpected value 'true' for '--allow-all-tolls'"},
      {{"calculate", "--start-lat", "1,5"}, "invalid value '1,5' for '--start-lat <START_LAT>'"},
      {{"calculate", "--start-lat", " 1"}, "invalid value ' 1'"},
      {{"calculate", "--start-lat", "0x10"}, "invalid value '0x10'"},
      {{"calculate", "--start-lat="}, "invalid value ''"},
      {{"calculate", "--bbox-margin", "wide"}, "invalid value 'wide' for '--bbox-margin <BBOX_MARGIN>'"},
      {{"calculate-fast", "--max-steps", "1e6"}, "invalid value '1e6' for '--max-steps <MAX_STEPS>'"},
      {{"calculate-fast", "--max-steps", "1.5"}, "invalid value '1.5'"},
      {{"calculate-fast", "--max-steps=-1"}, "invalid value '-1'"},
      {{"calculate-fast", "--max-steps", "18446744073709551616"}, "invalid value '18446744073709551616'"},
      {{"calculate-fast", "--max-steps", "+"}, "invalid value '+'"},
      {{"calculate", "--start-address", "\xff\xfe"}, "invalid UTF-8"},
      {{"calculate", "--start-address", "\xc0\xaf"}, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliExit e = exited(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.to_stderr);
    EXPECT_THAT(e.text, testing::StartsWith("error: "));
    // The message is matched as a substring, so the cases only pin the part that names the
    // offending argument.
    EXPECT_THAT(e.text, testing::HasSubstr(c.message));
  }
}

TEST(CommandLine, ParserLeavesValueChecksToTheFlows) {
  // None of these values is checked here: the case of the target, an unknown profile name, a
  // negative margin, and an empty entry in the toll list ("de,,AT" keeps its empty middle element
  // and the letter case).
  const auto c = std::get<Calculate>(parsed({"calculate", "-t", "Master", "--profile", "no-such-profile",
                                             "--bbox-margin=-4", "--avoid-tolls", "de,,AT"}));
  EXPECT_EQ(c.target, "Master");
  EXPECT_EQ(c.profile, "no-such-profile");
  EXPECT_EQ(c.bbox_margin, -4);
  EXPECT_EQ(c.avoid_tolls, (std::vector<std::string>{"de", "", "AT"}));
}

}  // namespace
}  // namespace trevix
