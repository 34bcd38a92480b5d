/*
 * Runs the trevix binary's calculate-fast command end to end on small graph files written by
 * TempGraphFile, and checks its report, GeoJSON file, log lines, exit status and error text. The
 * Trevix helper owns a temporary root with a working directory and a config directory, and every
 * call prepends the command, the graph file and the config directory to the test's options. The
 * configured database sits on a closed port, so any run that connects fails, and a run that
 * succeeds has therefore not needed it. chain() and fork_at() describe the graphs. number_after
 * and mask_times cut out or blank the numbers that change from run to run. The snapping tests also
 * call pick_snap_candidate directly on an opened MappedGraph.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "graph_writer.hpp"
#include "run_trevix.hpp"
#include "test_db_gtest.hpp"
#include "snap.hpp"

namespace trevix {
namespace {

namespace fs = std::filesystem;
using fixtures::GraphDescription;
using fixtures::kFlagElevation;
using fixtures::TempGraphFile;
using korvane_routing::graph::MappedGraph;
using testing::HasSubstr;
using trevix_test::make_temp_dir;
using trevix_test::Outcome;
using trevix_test::slurp;
using trevix_test::spit;

// A working directory for the binary, a configuration whose only database
// sits on a closed port (so any connection attempt fails loudly), and a
// place for the captured streams outside the working directory.
class Trevix {
 public:
  // The work directory is made here because later tests check that it stays empty or count its
  // entries. The configured route runs from the first to the last node of chain(), so a run
  // without coordinate options routes the whole chain. Its end also names an address, but the log
  // test shows the configured coordinates are used without resolving it.
  Trevix() : root_(make_temp_dir("trevix-fast")) {
    fs::create_directories(work());
    spit(config() / "database.yaml",
         "master:\n  host: 127.0.0.1\n  port: 9\n  user: nobody\n  password: unused\n  database: none\n");
    spit(config() / "navigation.yaml",
         "route:\n  start:\n    latitude: 47.0\n    longitude: 9.5\n"
         "  end:\n    latitude: 47.003\n    longitude: 9.5\n    address: Never Resolved 1\n");
    spit(config() / "vehicles" / "korv_ane.yaml", "{}\n");
  }
  // Removes the whole tree: the working directory, the config and anything the run left under the
  // root.
  ~Trevix() { fs::remove_all(root_); }

  fs::path work() const { return root_ / "work"; }
  fs::path config() const { return root_ / "config"; }

  // env is taken by value because NO_COLOR=1 is appended after the caller's variables, which keeps
  // colour codes out of the text the tests compare exactly. The root and work directories go to
  // run_trevix separately, so the captured streams need not land in the directory the tests
  // inspect.
  Outcome operator()(const std::string& graph, std::vector<std::string> args,
                     std::vector<std::string> env = {}) const {
    // The test's own options come after these, so a test cannot drop the graph file or the config
    // directory.
    std::vector<std::string> full = {"calculate-fast", "--graph-file", graph, "--config-dir", config().string()};
    full.insert(full.end(), args.begin(), args.end());
    env.push_back("NO_COLOR=1");
    return trevix_test::run_trevix(full, env, root_, work());
  }

 private:
  fs::path root_;
};

// Four nodes going north, 111 m apart, edges both ways; elevations on the
// first and the last step.
GraphDescription chain() {
  GraphDescription d;
  // The third field is the node's OSM id, which the log prints as "OSM 100" and so on.
  d.nodes = {{47.000f, 9.5f, 100}, {47.001f, 9.5f, 101}, {47.002f, 9.5f, 102}, {47.003f, 9.5f, 103}};
  // Lengths and heights are in decimetres. 1112 dm is 111.2 m, so three steps cost 333.6, the
  // total cost car-short reports. The climb goes from 100.0 m to 412.3 m and the last step falls
  // to 398.7 m, which gives the expected ascent of 312.3 and descent of 13.6.
  d.edges = {
      {.source = 0, .target = 1, .length_dm = 1112, .flags = kFlagElevation, .from_elevation_dm = 1000,
       .to_elevation_dm = 4123},
      {.source = 1, .target = 0, .length_dm = 1112},
      {.source = 1, .target = 2, .length_dm = 1112},
      {.source = 2, .target = 1, .length_dm = 1112},
      {.source = 2, .target = 3, .length_dm = 1112, .flags = kFlagElevation, .from_elevation_dm = 4123,
       .to_elevation_dm = 3987},
      {.source = 3, .target = 2, .length_dm = 1112},
  };
  return d;
}

// The digits after `key` (up to the first character that is neither a digit
// nor a point), or "?".
std::string number_after(const std::string& s, std::string_view key, std::size_t from = 0) {
  // Search starts at `from`. For "Start node: idx=1 (OSM 100" and key "Start node: idx=", the
  // result is "1". The result is empty if no digit follows the key.
  const auto at = s.find(key, from);
  if (at == std::string::npos) return "?";
  const auto begin = at + key.size();
  // If the digits run to the end of the string, end is npos, and substr clamps the oversized count
  // to the rest of the string.
  const auto end = s.find_first_not_of("0123456789.", begin);
  return s.substr(begin, end - begin);
}

// The timings differ from run to run; everything else must match exactly.
std::string mask_times(std::string s) {
  // Only the first occurrence of each key is blanked. "Route time: 12.4 ms" becomes "Route time: T
  // ms". The JSON key lets the same function mask the file's properties.
  for (std::string_view key : {"Route time: ", "Total time: ", "\"route_time_ms\": "}) {
    const auto at = s.find(key);
    if (at == std::string::npos) continue;
    const auto begin = at + key.size();
    s.replace(begin, s.find_first_not_of("0123456789.", begin) - begin, "T");
  }
  return s;
}

// The explored count depends on the search, so the tests read it from the output and splice it
// into the expected text instead of fixing it.
std::string nodes_explored(const std::string& report) { return number_after(report, "Nodes explored: "); }

// Both ends are given as coordinates with car-short. The run must succeed while the only database
// is unreachable.
TEST(CalculateFast, CarRouteReportAndGeoJsonFileWithoutTouchingTheDatabase) {
  Trevix run;
  TempGraphFile graph(chain());
  const std::string output = (run.work() / "route.geojson").string();
  const Outcome r = run(graph.path(), {"--start-lat", "47.0", "--start-lon", "9.5", "--end-lat", "47.003",
                                       "--end-lon", "9.5", "--profile", "car-short", "--output", output});
  ASSERT_EQ(r.status, 0) << r.err;
  // An empty stderr shows that no warning or connection error was printed on the way.
  EXPECT_EQ(r.err, "");
  const std::string explored = nodes_explored(r.out);
  // Coordinates print in shortest form, so 47.0 shows as "47". The elevation lines show 399 and
  // 412, the rounded heights of the route's nodes, not the 100 m the first edge starts from.
  EXPECT_EQ(mask_times(r.out),
            "\n=== Route Calculation Results (Fast) ===\n"
            "Profile: car-short (distance (meters))\n"
            "Start: (47, 9.5)\n"
            "End: (47.003, 9.5)\n"
            "Route nodes: 4\n"
            "Total distance: 0.33 km\n"
            "Total cost: 333.6 distance (meters)\n"
            "Nodes explored: " + explored + "\n"
            "Route time: T ms\n"
            "Total time: T ms\n"
            "\n--- Elevation Profile ---\n"
            "Total ascent:    312 m\n"
            "Total descent:   14 m\n"
            "Min elevation:   399 m\n"
            "Max elevation:   412 m\n"
            "\nRoute saved to " + output + "\n");

  // Positions are longitude first. The float node coordinates widened to double show as
  // 47.000999450683594. Only the nodes reached by an edge with elevation carry a third value. The
  // keys appear in alphabetical order, and the exact comparison depends on that.
  EXPECT_EQ(mask_times(slurp(output)), R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            9.5,
            47.0
          ],
          [
            9.5,
            47.000999450683594,
            412.29998779296875
          ],
          [
            9.5,
            47.00199890136719
          ],
          [
            9.5,
            47.00299835205078,
            398.70001220703125
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "cost_unit": "distance (meters)",
        "distance_km": 0.33,
        "end": [
          9.5,
          47.003
        ],
        "max_elevation_m": 412.29998779296875,
        "min_elevation_m": 398.70001220703125,
        "nodes_explored": )json" + explored + R"json(,
        "profile": "car-short",
        "route_nodes": 4,
        "route_time_ms": T,
        "start": [
          9.5,
          47.0
        ],
        "total_ascent_m": 312.3,
        "total_cost": 333.6,
        "total_descent_m": 13.6
      },
      "type": "Feature"
    }
  ],
  "type": "FeatureCollection"
})json");
}

// An unknown profile routes as car-fast; its name, typed by the user, is
// echoed cut after 200 characters.
TEST(CalculateFast, AnUnknownProfileFallsBackToCarFastAndEchoesItsNameCut) {
  Trevix run;
  TempGraphFile graph(chain());
  // TREVIX_LOG=warn lets the library's warning reach stdout. The 300-character name is expected
  // back as its first 200 characters followed by U+2026.
  const Outcome r = run(graph.path(), {"--profile", std::string(300, 'p')}, {"TREVIX_LOG=warn"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" WARN korvane_routing::profile: Unknown profile '" + std::string(200, 'p') +
                               "\u2026', falling back to car-fast\n"));
  // The fallback profile reports its cost in seconds.
  EXPECT_THAT(r.out, HasSubstr("Profile: car-fast (time (seconds))\n"));
}

TEST(CalculateFast, LogLinesFollowTheFlowAndNoOutputMeansNoFile) {
  Trevix run;
  TempGraphFile graph(chain());
  // With no options, both ends come from the configured route and the default profile is used.
  const Outcome r = run(graph.path(), {}, {"TREVIX_LOG=trevix=info"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> messages;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" INFO trevix: ");
    // The prefix " INFO trevix: " is 14 characters long, so each message starts right after it.
    if (at != std::string::npos) messages.push_back(mask_times(line.substr(at + 14)));
  }
  // Exactly nine messages are expected. An extra or missing log line fails here, before the lines
  // are compared.
  ASSERT_EQ(messages.size(), 9u) << r.out;
  EXPECT_EQ(messages[0], "Opening graph file: " + graph.path());
  EXPECT_EQ(messages[1], "Route: (47, 9.5) -> (47.003, 9.5)");  // the configured route
  EXPECT_EQ(messages[2], "Using profile: car-fast (time (seconds))");
  EXPECT_EQ(messages[3], "Finding nearest nodes...");
  // Node 0 has one out-edge, hence degree=1. The end lies 0.2 m from node 3 because 47.003f is
  // stored as 47.00299835, about 0.17 m south of 47.003.
  EXPECT_EQ(messages[4], "  Start node: idx=0 (OSM 100), 0.0m away, degree=1");
  EXPECT_EQ(messages[5], "  End node: idx=3 (OSM 103), 0.2m away, degree=1");
  EXPECT_THAT(messages[6], testing::MatchesRegex(R"(  Nearest-node lookup: [0-9]+\.[0-9]ms)"));
  // 50000000 is the step budget the command uses when --max-steps is not given.
  EXPECT_EQ(messages[7], "Computing route (bidirectional A*, max 50000000 steps)...");
  EXPECT_THAT(messages[8], testing::MatchesRegex(R"(Route found in [0-9]+\.[0-9]ms \([0-9]+ nodes explored\))"));
  // Without --output, no file is written into the working directory.
  EXPECT_TRUE(fs::is_empty(run.work()));
}

TEST(CalculateFast, EndsComeFromOptionsElseFromTheConfiguredRoute) {
  Trevix run;
  TempGraphFile graph(chain());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expect;  // a line of the report, or the error
  };
  // Successful cases are checked on stdout and failing cases on stderr. In both failing cases the
  // coordinate not given becomes 0 instead of the configured value, which puts the point far from
  // every node.
  const std::vector<Case> cases = {
      // An explicit (0, 0) pair counts as not given.
      {{"--start-lat", "0", "--start-lon", "0"}, 0, "Start: (47, 9.5)\n"},
      {{"--end-lat", "47.002", "--end-lon", "9.5"}, 0, "End: (47.002, 9.5)\n"},
      // A lone coordinate stays, the other one being 0.
      {{"--start-lat", "47.1"}, 1, "Error: No routable node near start (47.1, 0)\n"},
      {{"--end-lon", "9.5"}, 1, "Error: No routable node near end (0, 9.5)\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(graph.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.expect << r.err;
    EXPECT_THAT(c.status == 0 ? r.out : r.err, HasSubstr(c.expect));
  }
}

// The end coordinates are complete, yet the address option alone makes the command connect. It
// fails at the closed port and prints nothing to stdout.
TEST(CalculateFast, OnlyAnAddressOptionOpensTheDatabase) {
  Trevix run;
  TempGraphFile graph(chain());
  const Outcome r = run(graph.path(), {"--end-address", "Somewhere 1", "--end-lat", "47.003", "--end-lon", "9.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Error: Failed to connect to database at 127.0.0.1:9\n"));
  EXPECT_EQ(r.out, "");

  // The config's database file defines only "master", so naming "local" as the target fails with
  // that message.
  const Outcome bad_target = run(graph.path(), {"--start-address", "Somewhere 1", "--target", "local"});
  EXPECT_EQ(bad_target.err, "Error: 'local' database not configured\n");
}

// The dynamic loader's trace shows which libraries a run maps: the database
// client only once a connection is attempted, never for help or a car route.
TEST(CalculateFast, TheDatabaseClientLibraryLoadsOnlyToConnect) {
  // LD_DEBUG=libs makes the glibc dynamic loader print its library search to stderr. Finding
  // libc.so.6 in that output shows the trace is active, and the presence of libpq then marks a
  // connection attempt. Help and a coordinate-only car route exit 0. The address case exits 1 at
  // the closed port.
  Trevix run;
  TempGraphFile graph(chain());
  const struct {
    std::vector<std::string> args;
    bool connects;
  } cases[] = {
      {{"--help"}, false},
      {{"--start-lat", "47.0", "--start-lon", "9.5", "--end-lat", "47.003", "--end-lon", "9.5"}, false},
      {{"--end-address", "Somewhere 1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = run(graph.path(), c.args, {"LD_DEBUG=libs"});
    EXPECT_EQ(r.status, c.connects ? 1 : 0);
    ASSERT_THAT(r.err, HasSubstr("find library=libc.so.6"));  // the trace is on
    EXPECT_EQ(r.err.find("libpq") != std::string::npos, c.connects);
  }
}

// Typed addresses replace the coordinates, each resolution is logged, and
// the route runs on the resolved points.
class CalculateFastAddresses : public trevix_test::DatabaseTest {};

// write_config_dir points the config at the fixture's database. The three nodes sit at the
// coordinates the two addresses resolve to, so the route spans all three.
TEST_F(CalculateFastAddresses, ResolveThroughTheTargetDatabase) {
  Trevix run;
  db.write_config_dir(run.config());
  GraphDescription d;
  d.nodes = {{47.351f, 7.903f, 1}, {47.352f, 7.903f, 2}, {47.353f, 7.903f, 3}};
  d.edges = {{.source = 0, .target = 1, .length_dm = 1112}, {.source = 1, .target = 0, .length_dm = 1112},
             {.source = 1, .target = 2, .length_dm = 1112}, {.source = 2, .target = 1, .length_dm = 1112}};
  TempGraphFile graph(d);
  const std::vector<std::string> log = {"TREVIX_LOG=trevix=info"};

  // The start coordinates of (10, 10) are given as well, and the address replaces them. Each
  // resolution is logged with the typed text, the point found and the matched label.
  const Outcome r = run(graph.path(),
                        {"--target", "local", "--start-address", "Bahnhofstrasse 3", "--start-lat", "10",
                         "--start-lon", "10", "--end-address", "Feldweg 2"},
                        log);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Resolved start: \"Bahnhofstrasse 3\" -> (47.351, 7.903) "
                               "'Bahnhofstrasse 3, 4600 Olten'\n"));
  EXPECT_THAT(r.out, HasSubstr("Resolved end: \"Feldweg 2\" -> (47.353, 7.903) '100% Bio, Feldweg 2, 4600 Olten'\n"));
  EXPECT_THAT(r.out, HasSubstr("\nStart: (47.351, 7.903)\nEnd: (47.353, 7.903)\nRoute nodes: 3\n"));

  // An address with no match ends the run with status 1 and this single line.
  const Outcome unknown = run(graph.path(), {"--target", "local", "--end-address", "Xyzzy"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: No match found for address: 'Xyzzy'\n");
}

// The stations come from the database even when both ends are coordinates,
// so an unreachable database fails the run once the ends are snapped.
TEST(CalculateFast, ElectricVehicleProfileNeedsTheDatabaseAfterSnapping) {
  // The log lines on stdout show that the profile was chosen and the ends were snapped before the
  // failed connection ended the run.
  Trevix run;
  TempGraphFile graph(chain());
  const Outcome r = run(graph.path(), {"--profile", "ev-default"}, {"TREVIX_LOG=trevix=info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to connect to database at 127.0.0.1:9"));
  EXPECT_THAT(r.out, HasSubstr("Using profile: ev-default (energy (Wh))"));
  EXPECT_THAT(r.out, HasSubstr("Nearest-node lookup: "));
}

TEST(CalculateFast, BadInputEndsWithAClearErrorAndNoFile) {
  Trevix run;
  TempGraphFile graph(chain());
  // The 64-byte file of 'x' is reported through its first four bytes, each 120, the character code
  // of 'x'.
  const fs::path empty = run.work() / "empty.bin", corrupt = run.work() / "corrupt.bin";
  spit(empty, "");
  spit(corrupt, std::string(64, 'x'));
  // The parent directory does not exist, so writing the GeoJSON file fails.
  const std::string missing_dir_out = (run.work() / "no-such-dir" / "r.geojson").string();
  struct Case {
    std::string graph;
    std::vector<std::string> args;
    std::string error;
  };
  // In order: a missing file, an empty file, bad magic bytes, an end about 111 km north of the
  // chain, a latitude past 90, a NaN latitude printed as "NaN", the unwritable output, and a step
  // budget of 1. The last case names the OSM ids 100 and 103, not the node indexes.
  const std::vector<Case> cases = {
      {(run.work() / "missing.bin").string(), {}, "Error: Failed to open graph file: "},
      {empty.string(), {}, "Error: Graph file too small for header (0 bytes)"},
      {corrupt.string(), {}, "Error: Invalid magic bytes: [120, 120, 120, 120]"},
      {graph.path(), {"--end-lat", "48.0", "--end-lon", "9.5"}, "Error: No routable node near end (48, 9.5)"},
      {graph.path(), {"--start-lat=95", "--start-lon=9.5"}, "Error: No routable node near start (95, 9.5)"},
      {graph.path(), {"--start-lat=nan", "--start-lon=9.5"}, "Error: No routable node near start (NaN, 9.5)"},
      {graph.path(), {"--output", missing_dir_out}, "Error: No such file or directory\n"},
      {graph.path(),
       {"--max-steps", "1"},
       "Error: No route between nodes 100 and 103: Route search hit the step budget (1)."},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.graph, c.args);
    EXPECT_EQ(r.status, 1) << c.error << "\n" << r.err;
    EXPECT_THAT(r.err, testing::StartsWith(c.error));
  }
  // The report was printed before the write failed; nothing else was made.
  const Outcome unwritable = run(graph.path(), {"--output", missing_dir_out});
  EXPECT_EQ(unwritable.out.find("Route saved"), std::string::npos);
  EXPECT_THAT(unwritable.out, testing::StartsWith("\n=== Route Calculation Results (Fast) ===\n"));
  // The system's message is the whole report: no context, no causes.
  EXPECT_EQ(unwritable.err, "Error: No such file or directory\n");
  // Only empty.bin and corrupt.bin remain. Neither the GeoJSON file nor its missing parent
  // directory was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(run.work()), fs::directory_iterator()), 2);
}

// Q is the query point. A lies north of Q with one out-edge, B south of it
// with two; C, far south, keeps the graph strongly connected.
GraphDescription fork_at(double b_south_m, double c_south_m) {
  // 111195 m per degree of latitude. A lies 10 m north of Q, B lies b_south_m south and C lies
  // c_south_m south. A and B are 100 m apart and B and C are 900 m apart, in both directions.
  constexpr double kDegPerM = 1.0 / 111195.0;
  GraphDescription d;
  // A grid well beyond the nodes, so far queries still fall inside it.
  d.auto_grid = false;
  d.grid_origin_lat = 46.9f;
  d.grid_origin_lon = 9.4f;
  d.grid_rows = 20;
  d.grid_cols = 20;
  const float q_lat = 47.0f;
  d.nodes = {{q_lat + static_cast<float>(10 * kDegPerM), 9.5f, 1},
             {q_lat - static_cast<float>(b_south_m * kDegPerM), 9.5f, 2},
             {q_lat - static_cast<float>(c_south_m * kDegPerM), 9.5f, 3}};
  d.edges = {{.source = 0, .target = 1, .length_dm = 1000},
             {.source = 1, .target = 0, .length_dm = 1000},
             {.source = 1, .target = 2, .length_dm = 9000},
             {.source = 2, .target = 1, .length_dm = 9000}};
  return d;
}

// Returns the snapped node's index, or "none: " followed by stderr when no start node line was
// printed.
std::string start_node_line(const Outcome& r) {
  return r.out.find("Start node: idx=") == std::string::npos ? "none: " + r.err
                                                              : number_after(r.out, "Start node: idx=");
}

// The first two runs differ only in how far south B lies, which flips the choice between A (index
// 0) and B (index 1).
TEST(Snapping, TheLowDegreePenaltyAndTheFallbackRadius) {
  Trevix run;
  const std::vector<std::string> from_q = {"--start-lat", "47.0", "--start-lon", "9.5"};
  const std::vector<std::string> log = {"TREVIX_LOG=trevix=info"};
  // A scores 10 + 100, B 105: B wins.
  TempGraphFile penalised(fork_at(105, 900));
  EXPECT_EQ(start_node_line(run(penalised.path(), from_q, log)), "1");
  // B at 130 m loses to the penalised A.
  TempGraphFile near_a(fork_at(130, 900));
  EXPECT_EQ(start_node_line(run(near_a.path(), from_q, log)), "0");

  // Nothing within 500 m of a point 1500 m north of A: the fallback takes A
  // whatever its degree; 2500 m north finds nothing.
  const double north_1500 = 47.0 + 1510.0 / 111195.0;
  const Outcome fallback =
      run(penalised.path(), {"--start-lat", std::to_string(north_1500), "--start-lon", "9.5"}, log);
  EXPECT_EQ(start_node_line(fallback), "0");
  const Outcome none = run(penalised.path(), {"--start-lat", "47.0225", "--start-lon", "9.5"}, log);
  EXPECT_EQ(none.err, "Error: No routable node near start (47.0225, 9.5)\n");
  EXPECT_THAT(none.out, testing::Not(HasSubstr("Computing route")));
}

// Each hit pairs a node index with its distance in metres. Adding 100 to a one-out-edge node's
// distance gives the scores: in the third case 110 against 105 picks node 1, and in the fourth 110
// against 110 keeps node 0. In the fifth case 50 beats 160 and 170.
TEST(Snapping, EqualScoresKeepTheNearerCandidate) {
  TempGraphFile file(fork_at(105, 900));
  auto g = MappedGraph::open(file.path());
  ASSERT_TRUE(g.has_value());
  using Hit = korvane_routing::spatial::NodeHit;
  struct Case {
    std::vector<Hit> hits;
    std::optional<std::uint32_t> pick;
  };
  // Node 0 has one out-edge, node 1 two, node 2 one.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{0, 10.0}}, 0},
      {{{0, 10.0}, {1, 105.0}}, 1},
      {{{0, 10.0}, {1, 110.0}}, 0},
      {{{1, 50.0}, {0, 60.0}, {2, 70.0}}, 1},
      // 105 against 105: the earlier one stays.
      {{{2, 5.0}, {0, 6.0}, {1, 105.0}}, 2},
  };
  // The hit count is streamed so that a failure shows which case it came from.
  for (const auto& c : cases) EXPECT_EQ(pick_snap_candidate(*g, c.hits), c.pick) << c.hits.size();
}

}  // namespace
}  // namespace trevix
