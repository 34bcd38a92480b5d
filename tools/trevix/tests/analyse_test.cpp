/*
 * End-to-end tests of the "analyse" subcommand against a scratch database holding the fixture
 * network. Each test optionally rewrites the navigation config with route, runs the tool locally,
 * and checks the exit status, the console report on standard output, the error text on standard
 * error, INFO log lines and the JSON file it writes. Tests that skip route run against the
 * configuration the fixture starts with. The expected numbers come from the fixture network, so
 * any change to that network changes them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_trevix.hpp"
#include "test_db_gtest.hpp"

namespace trevix {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using trevix_test::Outcome;
using trevix_test::slurp;

// Seventeen significant digits let any double round-trip through text, so the tool reads exactly
// the coordinates a test chose.
std::string navigation(double start_lat, double start_lon, double end_lat, double end_lon) {
  std::ostringstream s;
  s.precision(17);
  s << "vehicle: korv_ane\nroute:\n  start:\n    latitude: " << start_lat << "\n    longitude: " << start_lon
    << "\n  end:\n    latitude: " << end_lat << "\n    longitude: " << end_lon << "\n";
  return s.str();
}

// The fixture network: a 4 x 5 street grid with one one-way street, a
// motorway leaving it eastwards, and a three-node island far off.
class Analyse : public trevix_test::ScratchDatabaseTest {
 protected:
  Analyse() : ScratchDatabaseTest("trevix-analyse") {}

  // Overwrites the config directory, so the next run sees these start and end points; each case in
  // a loop calls it again before running.
  void route(double start_lat, double start_lon, double end_lat, double end_lon) const {
    db.write_config_dir(config(), navigation(start_lat, start_lon, end_lat, end_lon));
  }

  // Runs "trevix analyse --config-dir <config> --target local <args>"; with
  // `logged`, INFO lines go to standard output as well.
  Outcome run(std::vector<std::string> args, bool logged = false) const {
    // NO_COLOR=1 follows the common convention for turning off coloured output, keeping escape
    // codes out of the exact text comparisons.
    std::vector<std::string> env = {"NO_COLOR=1"};
    // Log output is added only on request, because most tests compare the whole of standard output
    // and would break with log lines mixed in.
    if (logged) env.push_back("TREVIX_LOG=info");
    return run_local("analyse", args, env);
  }
};

TEST_F(Analyse, WholeDatabaseReportAndJsonFile) {
  const fs::path output = file("analysis.json");
  // No --bbox-margin is given, so the whole database is analysed, the island included.
  const Outcome r = run({"--output", output.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Average degree counts each edge at both ends: 2 × 69 / 26 = 5.31. Likewise 17 / 26 = 65.4%, 23
  // / 26 = 88.5% and 3 / 69 = 4.3%.
  EXPECT_EQ(r.out,
            "\n=== Graph Analysis Results ===\n\n"
            "Graph Statistics:\n"
            "  Total nodes: 26\n"
            "  Total edges: 69\n"
            "  Average node degree: 5.31\n"
            "  Isolated nodes (degree 0): 0 (0.0%)\n"
            "  Dead ends (degree 1): 0 (0.0%)\n"
            "  Highly connected nodes (degree > 4): 17 (65.4%)\n"
            "\nConnected Components:\n"
            "  Total components: 2\n"
            "  Largest component: 23 nodes (88.5%)\n"
            "  Isolated components (< 10 nodes): 1\n"
            "\n  Top 5 largest components:\n"
            "    Component 1: 23 nodes (88.5%)\n"
            "    Component 2: 3 nodes (11.5%)\n"
            "\nWay Connectivity:\n"
            "  Total ways/road segments: 13\n"
            "  Average nodes per way: 3.8\n"
            "  Ways with no connections: 2 (15.4%)\n"
            "\nOne-way Roads:\n"
            "  One-way edges: 3 (4.3%)\n"
            "  Bidirectional edges: 66 (95.7%)\n"
            "\nIntersections:\n"
            "  Nodes shared by multiple ways: 20\n"
            "\nIssues Found:\n"
            "  Graph has 2 disconnected components\n"
            "  2 ways are not connected to other ways (15.4%)\n"
            "\nRecommendations:\n"
            "  - Check for missing road segments that should connect components\n"
            "  - Verify OSM data completeness in the area\n"
            "  - Review ways with no connections - they may be isolated or need additional segments\n");

  const std::string text = slurp(output);
  // ordered_json keeps keys in file order, so re-dumping reproduces the text only if both layout
  // and key order match.
  const auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc.dump(2), text) << "two-space pretty print, no final line break";
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("graph_stats", "components", "way_stats", "oneway_stats",
                                         "intersection_count", "coordinate_analysis"));
  // In this run, without a margin, the coordinate block is null in the file and absent from the
  // console report.
  EXPECT_TRUE(text.ends_with("\"coordinate_analysis\": null\n}"));
  // The counts sum to the 26 nodes, and the degrees sum to 2×3 + 4×6 + 5×2 + 6×11 + 8×4 = 138,
  // which is twice the 69 edges.
  EXPECT_EQ(doc["graph_stats"]["degree_distribution"],
            nlohmann::ordered_json::parse(R"({"2": 3, "4": 6, "5": 2, "6": 11, "8": 4})"));
  ASSERT_EQ(doc["components"].size(), 2u);
  // Components are listed largest first, so the three-node island comes second while keeping its
  // own id of 1.
  EXPECT_EQ(doc["components"][1],
            nlohmann::ordered_json::parse(R"({"id": 1, "size": 3, "node_ids": [3001, 3002, 3003]})"));
  // Breadth first from the lowest id, neighbours in edge order.
  EXPECT_EQ(doc["components"][0]["node_ids"][0], 1000);
  EXPECT_EQ(doc["components"][0]["node_ids"][1], 1001);
  EXPECT_EQ(doc["components"][0]["node_ids"][2], 1010);
  // The compact dump shows the full double: 50 way-node entries over 13 ways gives 3.846…, which
  // the console rounds to 3.8.
  EXPECT_EQ(doc["way_stats"].dump(), R"({"total_ways":13,"total_road_segments":13,"avg_nodes_per_way":3.8461538461538463,"ways_with_no_connections":2})");
  EXPECT_EQ(doc["oneway_stats"].dump(), R"({"oneway_edges":3,"bidirectional_edges":66,"total_edges":69})");
}

TEST_F(Analyse, MarginZeroSpansTheConfiguredRouteAndLocatesItsEnds) {
  // The default route runs corner to corner across the grid: the box holds
  // the grid alone, and the grid's edge to the motorway is left out.
  const fs::path output = file("analysis.json");
  // Logging is on, so report lines and log lines share standard output and the report is matched
  // as a substring.
  const Outcome r = run({"--bbox-margin", "0", "--output", output.string()}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  // Without the motorway, 2 × 59 / 20 = 5.90, 16 / 20 = 80.0% and 3 / 59 = 5.1%.
  EXPECT_THAT(r.out, HasSubstr("\nGraph Statistics:\n"
                               "  Total nodes: 20\n"
                               "  Total edges: 59\n"
                               "  Average node degree: 5.90\n"
                               "  Isolated nodes (degree 0): 0 (0.0%)\n"
                               "  Dead ends (degree 1): 0 (0.0%)\n"
                               "  Highly connected nodes (degree > 4): 16 (80.0%)\n"
                               "\nConnected Components:\n"
                               "  Total components: 1\n"
                               "  Largest component: 20 nodes (100.0%)\n"
                               "  Isolated components (< 10 nodes): 0\n"
                               "\nWay Connectivity:\n"
                               "  Total ways/road segments: 11\n"
                               "  Average nodes per way: 4.3\n"
                               "  Ways with no connections: 0 (0.0%)\n"
                               "\nOne-way Roads:\n"
                               "  One-way edges: 3 (5.1%)\n"
                               "  Bidirectional edges: 56 (94.9%)\n"
                               "\nIntersections:\n"
                               "  Nodes shared by multiple ways: 20\n"
                               "\nCoordinate Analysis:\n"
                               "  Start point nodes found: 1\n"
                               "  End point nodes found: 1\n"
                               "  Start point component: Component 0 (20 nodes)\n"
                               "  End point component: Component 0 (20 nodes)\n"
                               "  Start and end points are in the same component (route should be possible)\n"
                               "\nIssues Found:\n"
                               "  No major issues detected\n"
                               "\nRecommendations:\n"));

  // Log lines in program order, the report between the last two.
  std::vector<std::string> logged;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the message after " INFO " (six characters), dropping whatever timestamp or level
    // prefix comes before it.
    if (const auto at = line.find(" INFO "); at != std::string::npos) logged.push_back(line.substr(at + 6));
  }
  // A superset check, because other INFO lines may appear and this check does not assert their
  // order.
  EXPECT_THAT(logged, testing::IsSupersetOf({
                          "trevix: Loading configuration from " + config().string(),
                          std::string("trevix: Connecting to local database..."),
                          std::string("trevix::analysis: Loaded 20 nodes and 59 edges"),
                          std::string("trevix::analysis: Analyzing coordinates..."),
                          "trevix: Detailed results saved to " + output.string(),
                      }));
  const std::vector<std::string> analysis_lines = {
      "Starting graph analysis...",      "Loading nodes and edges from database...",
      "Loaded 20 nodes and 59 edges",    "Building analysis graph...",
      "Calculating graph statistics...", "Finding connected components...",
      "Loading way statistics...",       "Loading one-way road statistics...",
      "Loading intersection nodes...",   "Analyzing coordinates..."};
  std::vector<std::string> seen;
  // Strips the 18-character "trevix::analysis: " prefix, so the analysis module's messages are
  // compared in exact sequence.
  for (const auto& l : logged)
    if (l.starts_with("trevix::analysis: ")) seen.push_back(l.substr(18));
  EXPECT_EQ(seen, analysis_lines);
  // Orders the log, the report and the save message: the coordinates are analysed before the
  // report prints, and the file is saved after it.
  EXPECT_LT(r.out.find("Analyzing coordinates..."), r.out.find("=== Graph Analysis Results ==="));
  EXPECT_LT(r.out.find("\nRecommendations:\n"), r.out.find("Detailed results saved to"));

  const auto doc = nlohmann::ordered_json::parse(slurp(output));
  // Both ends fall in component 0, the only one inside the zero-margin box, so same_component is
  // true.
  EXPECT_EQ(doc["coordinate_analysis"].dump(),
            R"({"start_component_id":0,"end_component_id":0,"same_component":true,"start_node_count":1,"end_node_count":1})");
}

TEST_F(Analyse, CoordinateBlockForDisconnectedAndUnmatchedEnds) {
  struct Case {
    const char* name;
    double start_lat, start_lon, end_lat, end_lon;
    const char* block;
  };
  // The island start at 47.4, 8.0 lies in the three-node component, while the grid end lies in the
  // 23-node main component of the whole network.
  const Case cases[] = {
      {"island start, grid end", 47.4, 8.0, 47.353, 7.906,
       "  Start point nodes found: 1\n"
       "  End point nodes found: 1\n"
       "  Start point component: Component 1 (3 nodes)\n"
       "  End point component: Component 0 (23 nodes)\n"
       "  Start and end points are in DIFFERENT components (route NOT possible)\n"},
      // 55 m south of the corner node: nothing within 30 m.
      {"no node near the start", 47.3495, 7.9, 47.353, 7.906,
       "  Start point nodes found: 0\n"
       "  End point nodes found: 1\n"
       "  Start point component: Not found in any component\n"
       "  End point component: Component 0 (23 nodes)\n"
       "  Start and end points are in DIFFERENT components (route NOT possible)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route(c.start_lat, c.start_lon, c.end_lat, c.end_lon);
    const Outcome r = run({"--bbox-margin", "0.1"});  // the whole network
    ASSERT_EQ(r.status, 0) << r.err;
    // The block sits directly between the Coordinate Analysis and Issues Found headings, so no
    // extra line may appear around it.
    EXPECT_THAT(r.out, HasSubstr(std::string("\nCoordinate Analysis:\n") + c.block + "\nIssues Found:\n"));
    EXPECT_THAT(r.out, HasSubstr("  Start and end points are in different components - route calculation will fail\n"
                                 "\nRecommendations:\n"));
    // The disconnection recommendation is the last line of the output.
    EXPECT_TRUE(r.out.ends_with(
        "  - Start and end points are disconnected - try different coordinates or check data coverage\n"));
  }
}

// Each case must fail with status 1 before anything reaches standard output and before the output
// file is created.
TEST_F(Analyse, EmptyAreasFailBeforeAnyReport) {
  struct Case {
    const char* name;
    double lat, lon;
    const char* error;
  };
  const Case cases[] = {
      // The configured numbers are used as they stand: 0.0 is no address.
      {"nothing at all", 0.0, 0.0,
       "Error: No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.\n"},
      // A motorway node whose edges all leave the small box.
      {"nodes without edges", 47.35, 7.93,
       "Error: No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges table is "
       "populated ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start and end are the same point, so the tiny box around the route is just this spot plus
    // the margin.
    route(c.lat, c.lon, c.lat, c.lon);
    const fs::path output = file("never.json");
    // A margin of 0.001 keeps the box small enough to leave out the neighbours of the motorway
    // node.
    const Outcome r = run({"--bbox-margin", "0.001", "--output", output.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.error));
    // The edge error ends in a parenthesised detail that the test does not spell out, so only its
    // closing is checked; the node error must match exactly.
    EXPECT_TRUE(r.err.ends_with(").\n") || r.err == c.error) << r.err;
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(Analyse, UnwritableOutputFailsAfterTheReport) {
  // The parent directory does not exist, so creating the file fails only after the report has been
  // printed.
  const std::string output = file("missing/analysis.json").string();
  const Outcome r = run({"--output", output}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\nRecommendations:\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Detailed results saved to")));
  // The error chain prints the top message, a blank line, "Caused by:" and each cause indented by
  // four spaces.
  EXPECT_EQ(r.err, "Error: Failed to create output file: " + output +
                       "\n\nCaused by:\n    No such file or directory\n");
}

TEST_F(Analyse, DatabaseErrorsCarryTheLoaderContext) {
  // With way_nodes gone, nodes and edges still load, and the failure surfaces at the
  // way-statistics step before any report is printed.
  ASSERT_EQ(db.exec("DROP TABLE way_nodes"), "");
  const Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: Failed to query way statistics\n\nCaused by:\n"));
}

}  // namespace
}  // namespace trevix
