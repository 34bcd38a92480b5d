/*
 * Tests the database-backed calculate command. Unit tests check measure_database_route on small
 * road graphs, the report text and GeoJSON properties built from RouteMetrics, and the order in
 * which PairOrder yields start and end candidate pairs. The Calculate fixture then runs the binary
 * against a scratch database through run_local. Several tests insert extra nodes and one-way edges
 * first, so that the nearest candidates lead nowhere and the logged sequence of attempts can be
 * checked line by line. Other tests rewrite the config directory to cover tolls, configured
 * addresses and an unreachable database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "candidate_pairs.hpp"
#include "korvane_routing/database.hpp"
#include "korvane_routing/profile.hpp"
#include "report_calculate.hpp"
#include "log_capture.hpp"
#include "road_graph.hpp"
#include "run_trevix.hpp"
#include "test_db_gtest.hpp"

namespace trevix {
namespace {

namespace fs = std::filesystem;
using korvane_routing::database::EdgeData;
using korvane_routing::profile::CarProfile;
using korvane_routing::profile::RoutingProfile;
using testing::HasSubstr;
using testing::Not;
using trevix_test::Outcome;
using trevix_test::slurp;

// ---- measuring and the report -------------------------------------------

struct Network {
  // measure_database_route reads positions from the graph and elevations and road types from the
  // EdgeData, through an EdgeByPair built from the list.
  road_graph::RoadGraph graph;
  std::vector<EdgeData> edges;
};

// Every edge is 111.2 m of residential road. Either height may be missing.
EdgeData edge(std::int64_t from, std::int64_t to, std::optional<float> from_elev, std::optional<float> to_elev) {
  EdgeData e;
  e.from_node = from;
  e.to_node = to;
  e.distance_m = 111.2f;
  e.highway_type = "residential";
  e.from_elevation_m = from_elev;
  e.to_elevation_m = to_elev;
  return e;
}

// Four nodes northwards; elevations 10 -> 15 -> (none) -> 12.
Network climbing_network() {
  Network n;
  // The nodes lie 0.001 degrees of latitude apart, from 47.000 to 47.003, at longitude 8. Each
  // graph edge gets a cost of 1.0.
  for (int i = 1; i <= 4; ++i) n.graph.add_node(i, i, 47.0f + 0.001f * static_cast<float>(i - 1), 8.0f);
  // The middle edge lacks its starting height, so its 16.0 is never counted.
  n.edges = {edge(1, 2, 10.0f, 15.0f), edge(2, 3, std::nullopt, 16.0f), edge(3, 4, 15.0f, 12.0f)};
  for (const auto& e : n.edges) n.graph.add_edge(e.from_node, e.to_node, 1.0f);
  return n;
}

// Ascent is 5, from 10 to 15 on the first edge. Descent is 3, from 15 to 12 on the last edge. The
// middle edge adds nothing, and max stays 15.
TEST(MeasureDatabaseRoute, ElevationsDistanceAndTime) {
  const Network n = climbing_network();
  const EdgeByPair by_pair = EdgeByPair::build(n.edges);
  const std::vector<std::int64_t> route{1, 2, 3, 4};
  const RouteMetrics m = measure_database_route(route, n.graph, by_pair, RoutingProfile(CarProfile::car_fast()));

  EXPECT_EQ(m.total_ascent_m, 5.0);
  EXPECT_EQ(m.total_descent_m, 3.0);
  EXPECT_EQ(m.min_elevation_m, 10.0f);  // the first node's own elevation counts
  EXPECT_EQ(m.max_elevation_m, 15.0f);
  ASSERT_EQ(m.positions.size(), 4u);
  EXPECT_EQ(m.positions[0].elevation_m, 10.0f);
  EXPECT_EQ(m.positions[1].elevation_m, 15.0f);
  EXPECT_FALSE(m.positions[2].elevation_m.has_value());  // its edge lacks one end
  EXPECT_EQ(m.positions[3].elevation_m, 12.0f);
  // 0.001 degrees of latitude is about 111.19 m. The tolerance allows for the float coordinates.
  EXPECT_NEAR(m.distance_m, 3 * 111.19, 1.5);  // 32-bit coordinates near 47 degrees
  // Residential at 30 km/h: 111.2 m takes 13.344 s per step.
  ASSERT_TRUE(m.estimated_time_s.has_value());
  // Three steps at 13.344 s each come to 40.032 s.
  EXPECT_NEAR(*m.estimated_time_s, 3 * 13.344, 1e-3);
}

// One step at residential speed is 13.344 s even for car-short, whose costs are metres. An
// energy-costed EV profile gives no time at all.
TEST(MeasureDatabaseRoute, ProfileDecidesTheEstimatedTime) {
  const Network n = climbing_network();
  const EdgeByPair by_pair = EdgeByPair::build(n.edges);
  const std::vector<std::int64_t> route{1, 2};
  const auto short_m = measure_database_route(route, n.graph, by_pair, RoutingProfile(CarProfile::car_short()));
  ASSERT_TRUE(short_m.estimated_time_s.has_value());
  EXPECT_NEAR(*short_m.estimated_time_s, 13.344, 1e-3) << "seconds at car speeds, not the metres of its costs";

  const auto ev = RoutingProfile::by_name_with_config("ev-default", korvane_routing::config::EvConfig{});
  EXPECT_FALSE(measure_database_route(route, n.graph, by_pair, ev).estimated_time_s.has_value());
}

// Node 3 has no arriving edge in the route, so its height, 15.0, comes from the edge 3->4 leaving
// it. Distance, ascent and time are all zero.
TEST(MeasureDatabaseRoute, SingleNodeTakesTheElevationOfAnEdgeLeavingIt) {
  const Network n = climbing_network();
  const EdgeByPair by_pair = EdgeByPair::build(n.edges);
  const std::vector<std::int64_t> route{3};
  const RouteMetrics m = measure_database_route(route, n.graph, by_pair, RoutingProfile(CarProfile::car_fast()));
  EXPECT_EQ(m.distance_m, 0.0);
  EXPECT_TRUE(m.elevation_seen);
  EXPECT_EQ(m.min_elevation_m, 15.0f);
  EXPECT_EQ(m.max_elevation_m, 15.0f);
  EXPECT_EQ(m.total_ascent_m, 0.0);
  EXPECT_EQ(*m.estimated_time_s, 0.0);
}

// A second 1->2 edge is appended after the first. Its heights of 20 and 21 are the ones measured,
// so build keeps the later edge of a pair.
TEST(MeasureDatabaseRoute, LaterLoadedEdgeOfAPairWins) {
  Network n = climbing_network();
  n.edges.push_back(edge(1, 2, 20.0f, 21.0f));
  const EdgeByPair by_pair = EdgeByPair::build(n.edges);
  const std::vector<std::int64_t> route{1, 2};
  const RouteMetrics m = measure_database_route(route, n.graph, by_pair, RoutingProfile(CarProfile::car_fast()));
  EXPECT_EQ(m.min_elevation_m, 20.0f);
  EXPECT_EQ(m.max_elevation_m, 21.0f);
}

TEST(RouteReport, EstimatedTimeSplit) {
  struct Case {
    double seconds;
    std::uint32_t hours, minutes;
  };
  // Minutes round to the nearest whole. 3630 s is 60.5 min, giving 1h 1min, and 90 s is 1.5 min,
  // giving 2. A round-up to 60 carries into the hours: 3570 s gives 1h 0min. Negative and NaN
  // times give zero, and infinity saturates the hours at the largest 32-bit value.
  for (const Case& c : {Case{3600, 1, 0}, Case{3630, 1, 1}, Case{29, 0, 0}, Case{90, 0, 2}, Case{3570, 1, 0},
                        Case{7199, 2, 0}, Case{-5, 0, 0}, Case{std::nan(""), 0, 0}, Case{HUGE_VAL, 0xFFFFFFFFu, 0}}) {
    const HoursMinutes t = split_estimated_time(c.seconds);
    EXPECT_EQ(t.hours, c.hours) << c.seconds;
    EXPECT_EQ(t.minutes, c.minutes) << c.seconds;
  }
}

// Fixed profile, cost unit and end points, so only the node count varies between reports.
RouteSummary summary(std::size_t nodes) { return {"car-fast", "time (seconds)", {47.35, 7.9}, {47.353, 7.906}, nodes}; }

TEST(RouteReport, TimeLinesAndNodeIdList) {
  RouteMetrics m;
  m.distance_m = 1234.5;
  m.estimated_time_s = 3570.0;
  std::vector<std::int64_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // 1234.5 m prints as "1.23 km", and an estimate of one hour or more pads the minutes to two
  // digits.
  EXPECT_EQ(route_report_text(summary(10), ten, m),
            "\n=== Route Calculation Results ===\n"
            "Profile: car-fast (time (seconds))\n"
            "Start: (47.35, 7.9)\n"
            "End: (47.353, 7.906)\n"
            "Route nodes: 10\n"
            "Total distance: 1.23 km\n"
            "Estimated time: 1h 00min\n"
            "\nRoute node IDs: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n");

  std::vector<std::int64_t> eleven = ten;
  eleven.push_back(-11);
  m.estimated_time_s = 90.0;
  // Under an hour, the estimate prints as minutes only. With more than ten node ids, only the
  // first ten are listed under a different heading.
  const std::string text = route_report_text(summary(11), eleven, m);
  EXPECT_THAT(text, HasSubstr("Estimated time: 2 min\n"));
  EXPECT_THAT(text, HasSubstr("\nRoute node IDs (first 10): [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n"));

  m.estimated_time_s.reset();
  EXPECT_THAT(route_report_text(summary(11), eleven, m), Not(HasSubstr("Estimated time")));
}

// 90.5 s is stored as the float 91.0. Without an estimate, the key is absent, not null.
TEST(RouteReport, EstimatedTimeProperty) {
  RouteMetrics m;
  m.estimated_time_s = 90.5;
  const Json with_time = calculate_route_properties(summary(1), m);
  ASSERT_TRUE(with_time.contains("estimated_time_s"));
  EXPECT_TRUE(with_time["estimated_time_s"].is_number_float());
  EXPECT_EQ(with_time["estimated_time_s"].get<double>(), 91.0);
  m.estimated_time_s.reset();
  EXPECT_FALSE(calculate_route_properties(summary(1), m).contains("estimated_time_s"));
}

// ---- the order of the candidate pairs -------------------------------------

std::vector<CandidatePair> all_pairs(std::size_t starts, std::size_t ends) {
  // next() yields pairs until it returns an empty optional, and the test collects all of them.
  PairOrder order(starts, ends, 100);
  std::vector<CandidatePair> pairs;
  while (const auto p = order.next()) pairs.push_back(*p);
  return pairs;
}

TEST(CandidatePairs, NearestStartWithTheNearestEndsFirstThenEveryOtherPairOnce) {
  struct Case {
    std::size_t starts, ends;
    std::size_t first;
  };
  // In these cases, the first round's length is the smallest of the start count, the end count and
  // 100. With no starts there are no pairs at all.
  for (const Case c : {Case{1, 30, 1}, Case{3, 5, 3}, Case{150, 150, 100}, Case{1, 1, 1}, Case{0, 4, 0}}) {
    SCOPED_TRACE(testing::Message() << c.starts << " x " << c.ends);
    EXPECT_EQ(PairOrder(c.starts, c.ends, 100).first_count(), c.first);
    const std::vector<CandidatePair> pairs = all_pairs(c.starts, c.ends);
    // Every pair appears exactly once, and no index goes out of range.
    ASSERT_EQ(pairs.size(), c.starts * c.ends);
    for (std::size_t j = 0; j < c.first; ++j) EXPECT_EQ(pairs[j], (CandidatePair{0, j}));
    std::set<std::pair<std::size_t, std::size_t>> seen;
    for (const CandidatePair& p : pairs) {
      EXPECT_LT(p.start, c.starts);
      EXPECT_LT(p.end, c.ends);
      EXPECT_TRUE(seen.insert({p.start, p.end}).second) << p.start << ", " << p.end;
    }
  }
}

TEST(CandidatePairs, FurtherPairsByTheSumOfTheRanksNearerEndFirst) {
  // After the three pairs from start 0, the rest follow by start rank plus end rank. Sum 1 gives
  // (1,0). Sum 2 gives (2,0) then (1,1), nearer end first. Pairs already yielded are skipped, and
  // the order runs up to (2,4) with sum 6.
  const std::vector<CandidatePair> few = all_pairs(3, 5);
  EXPECT_EQ(std::vector<CandidatePair>(few.begin() + 3, few.end()),
            (std::vector<CandidatePair>{{1, 0}, {2, 0}, {1, 1}, {2, 1}, {1, 2}, {0, 3}, {2, 2}, {1, 3}, {0, 4}, {2, 3},
                                        {1, 4}, {2, 4}}));
  // Three start candidates in one dead end are passed by within six pairs.
  const std::vector<CandidatePair> many = all_pairs(150, 150);
  // After the first hundred pairs, start 3 appears as the fourth further pair, by sum 3.
  EXPECT_EQ(std::vector<CandidatePair>(many.begin() + 100, many.begin() + 106),
            (std::vector<CandidatePair>{{1, 0}, {2, 0}, {1, 1}, {3, 0}, {2, 1}, {1, 2}}));
}

// ---- the command against the test database ------------------------------

class Calculate : public trevix_test::ScratchDatabaseTest {
 protected:
  Calculate() : ScratchDatabaseTest("trevix-calc") {}

  // Runs "trevix calculate --config-dir <config> --target local <args>";
  // with `logged`, the tool's INFO lines go to standard output as well.
  Outcome run(std::vector<std::string> args, bool logged = false) const {
    // Colour is always off, so the text can be compared exactly. INFO logging is added only on
    // request.
    std::vector<std::string> env = {"NO_COLOR=1"};
    if (logged) env.push_back("TREVIX_LOG=trevix=info");
    return run_local("calculate", args, env);
  }
};

// The start comes from the configured route and the end from the options. The expected route is
// the two nodes 1000 and 1001, 0.11 km apart. The JSON carries the estimate as 8.0 s, while the
// text rounds it to 0 min. The heights 400.5 and 401.5 give an ascent of 1.0.
TEST_F(Calculate, CarRouteReportAndGeoJsonFile) {
  const std::string output = file("route.geojson").string();
  const Outcome r = run({"--end-lat", "47.35", "--end-lon", "7.9015", "--output", output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\n=== Route Calculation Results ===\n"
            "Profile: car-fast (time (seconds))\n"
            "Start: (47.35, 7.9)\n"
            "End: (47.35, 7.9015)\n"
            "Route nodes: 2\n"
            "Total distance: 0.11 km\n"
            "Estimated time: 0 min\n"
            "\n--- Elevation Profile ---\n"
            "Total ascent:    1 m\n"
            "Total descent:   0 m\n"
            "Min elevation:   400 m\n"
            "Max elevation:   402 m\n"
            "\nRoute node IDs: [1000, 1001]\n"
            "\nRoute saved to " +
                output + "\n");
  EXPECT_EQ(slurp(output), R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            7.900000095367432,
            47.349998474121094,
            400.5
          ],
          [
            7.901500225067139,
            47.349998474121094,
            401.5
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "cost_unit": "time (seconds)",
        "distance_km": 0.11,
        "end": [
          7.9015,
          47.35
        ],
        "estimated_time_s": 8.0,
        "max_elevation_m": 401.5,
        "min_elevation_m": 400.5,
        "profile": "car-fast",
        "route_nodes": 2,
        "start": [
          7.9,
          47.35
        ],
        "total_ascent_m": 1.0,
        "total_descent_m": 0.0
      },
      "type": "Feature"
    }
  ],
  "type": "FeatureCollection"
})json");
}

TEST_F(Calculate, LogsTheWholeFlow) {
  const Outcome r = run({}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  // Each line only needs to appear somewhere in stdout. The configured route yields 18 start and
  // 18 end candidates and an eight-node route. The last check shows no toll line when no tolls are
  // configured.
  for (const char* line : {
           "Loading configuration from ",
           "Connecting to local database...",
           "Route: (47.35, 7.9) -> (47.353, 7.906)",
           "Using routing profile: car-fast (cost unit: time (seconds))",
           "Graph built with 26 nodes (0 edges skipped due to profile restrictions)",
           "Building spatial grid index...",
           "Spatial grid built. 26 of 26 nodes are routable",
           "Found 18 routable nodes near start, 18 near end (within 500m)",
           "Trying to find route (testing up to 18 node pairs)...",
           "  Attempt 1: Node 1000 -> Node 1034",
           "  Route found on attempt 1: start node 1000 (0.0m away), end node 1034 (0.0m away)",
           "Using start node: 1000 at (47.35, 7.9)",
           "Using end node: 1034 at (47.353, 7.906)",
           "Route found with 8 nodes",
           "Route node IDs: [1000, 1001, 1002, 1003, 1004, 1014, 1024, 1034]",
       }) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("Avoiding tolls")));
}

TEST_F(Calculate, TriesTheNextEndCandidateWhenTheNearestHasNoRoute) {
  // Node 5000 sits on the end point but can only be left, never reached.
  ASSERT_EQ(db.exec("INSERT INTO nodes VALUES (5000, 47.3535, 7.906, ST_SetSRID(ST_MakePoint(7.906, 47.3535), 4326));"
                    "INSERT INTO routing_edges (from_node, to_node, distance_m, highway_type) "
                    "VALUES (5000, 1034, 55.6, 'residential');"),
            "");
  // Only the end latitude changes. The configured end longitude stays, so node 5000 is the nearest
  // end candidate. The search to it fails, and the second candidate, 55.6 m away, succeeds.
  const Outcome r = run({"--end-lat", "47.3535"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Attempt 1: Node 1000 -> Node 5000\n"));
  EXPECT_THAT(r.out, HasSubstr("    No route found (empty result)\n"));
  EXPECT_THAT(r.out, HasSubstr("  Attempt 2: Node 1000 -> Node 1034\n"));
  EXPECT_THAT(r.out, HasSubstr("  Route found on attempt 2: start node 1000 (0.0m away), end node 1034 (55.6m away)"));
}

// The expected log shows five failed attempts from 6001, then the switch past the first 18 pairs,
// then success on attempt 20 from node 1000.
TEST_F(Calculate, PassesByAStartNodeWhoseRoadsLeadNowhere) {
  // A one-way stub south of node 1000: 6001 lies on the start point and
  // leads only to 6002 and the dead end 6003, so the two nearest start
  // candidates have no way out; 1000, the third, has.
  ASSERT_EQ(db.exec("INSERT INTO nodes VALUES (6001, 47.3495, 7.9, ST_SetSRID(ST_MakePoint(7.9, 47.3495), 4326)),"
                    " (6002, 47.3492, 7.9, ST_SetSRID(ST_MakePoint(7.9, 47.3492), 4326)),"
                    " (6003, 47.3489, 7.9, ST_SetSRID(ST_MakePoint(7.9, 47.3489), 4326));"
                    "INSERT INTO routing_edges (from_node, to_node, distance_m, highway_type) VALUES"
                    " (1000, 6001, 55.6, 'residential'), (6001, 6002, 33.4, 'residential'),"
                    " (6002, 6003, 33.4, 'residential');"),
            "");
  const Outcome r = run({"--start-lat", "47.3495"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = trevix::fixtures::log_lines(r.out, "trevix");
  std::vector<std::string> expected = {"INFO Found 19 routable nodes near start, 18 near end (within 500m)",
                                       "INFO Trying to find route (testing up to 18 node pairs)..."};
  for (const char* end : {"1034", "1024", "1033", "1023", "1014"}) {
    // The attempt number is taken from the vector's size: two header lines give attempt 1, and
    // each failed attempt adds two lines.
    expected.push_back(fmt::format("INFO   Attempt {}: Node 6001 -> Node {}", expected.size() / 2, end));
    expected.push_back("INFO     No route found (empty result)");
  }
  expected.insert(expected.end(),
                  {"INFO No route from the first 18 node pairs; trying other start and end nodes (up to 100 more searches)...",
                   "INFO   Route found on attempt 20: start node 1000 (55.6m away), end node 1034 (0.0m away)",
                   "INFO Using start node: 1000 at (47.35, 7.9)"});
  const auto found = std::find(lines.begin(), lines.end(), expected.front());
  ASSERT_NE(found, lines.end()) << r.out;
  // The window is cut at the log's end, so a short log fails the comparison instead of reading
  // past it.
  EXPECT_EQ(std::vector<std::string>(found, found + std::min(lines.end() - found, std::ssize(expected))), expected);
  EXPECT_THAT(r.out, HasSubstr("Route node IDs: [1000, 1001, 1002, 1003, 1004, 1014, 1024, 1034]\n"));
}

TEST_F(Calculate, PassesByAnIslandThatHoldsTheHundredAndTenNearestStartNodes) {
  // Nodes 6100 to 6209, 0.4 m apart southwards from the start point, joined
  // both ways but to nothing else; node 1000, 55.6 m away, is the 111th
  // start candidate. The search from 6100 runs out of roads, and every
  // other island node's roads join it at once, so the island costs one
  // search, not one per node: more than a hundred.
  constexpr int kIsland = 110;
  std::string sql = "INSERT INTO nodes VALUES ";
  for (int k = 0; k < kIsland; ++k) {
    // 0.0000036 degrees of latitude is about 0.4 m, matching the edge lengths.
    const double lat = 47.3495 - 0.0000036 * k;
    // The separator is left off before the first tuple so the VALUES list is well formed.
    sql += fmt::format("{}({}, {}, 7.9, ST_SetSRID(ST_MakePoint(7.9, {}), 4326))", k ? ", " : "", 6100 + k, lat, lat);
  }
  sql += "; INSERT INTO routing_edges (from_node, to_node, distance_m, highway_type) VALUES ";
  // 110 nodes give 109 links, each inserted in both directions.
  for (int k = 0; k + 1 < kIsland; ++k)
    sql += fmt::format("{}({}, {}, 0.4, 'residential'), ({}, {}, 0.4, 'residential')", k ? ", " : "", 6100 + k,
                       6101 + k, 6101 + k, 6100 + k);
  ASSERT_EQ(db.exec(sql + ";"), "");
  const Outcome r = run({"--start-lat", "47.3495"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  // The island adds its nodes to the start candidates. The expected attempt number shows the
  // search reaching node 1000 after many pairs.
  EXPECT_THAT(r.out, HasSubstr("Found 127 routable nodes near start, 18 near end (within 500m)\n"));
  EXPECT_THAT(r.out,
              HasSubstr("  Route found on attempt 1828: start node 1000 (55.6m away), end node 1034 (0.0m away)\n"));
  EXPECT_THAT(r.out, HasSubstr("Route node IDs: [1000, 1001, 1002, 1003, 1004, 1014, 1024, 1034]\n"));
}

TEST_F(Calculate, PassesByAPairOfOneNodeThatIsNotTheNearestToBothPoints) {
  // A one-way stub south of node 1000: 6001 lies on the start point and
  // leads only to the dead end 6002. The end point lies 33 m north of 1000,
  // so 6001 is the third end candidate too: a route of that one node would
  // end the trip where it starts.
  ASSERT_EQ(db.exec("INSERT INTO nodes VALUES (6001, 47.3495, 7.9, ST_SetSRID(ST_MakePoint(7.9, 47.3495), 4326)),"
                    " (6002, 47.3492, 7.9, ST_SetSRID(ST_MakePoint(7.9, 47.3492), 4326));"
                    "INSERT INTO routing_edges (from_node, to_node, distance_m, highway_type) VALUES"
                    " (1000, 6001, 55.6, 'residential'), (6001, 6002, 33.4, 'residential');"),
            "");
  // The end point lies 0.0003 degrees, about 33.4 m, north of node 1000, so 6001 is also an end
  // candidate.
  const Outcome r = run({"--start-lat", "47.3495", "--end-lat", "47.3503", "--end-lon", "7.9"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = trevix::fixtures::log_lines(r.out, "trevix");
  const std::vector<std::string> expected = {
      "INFO Trying to find route (testing up to 18 node pairs)...",
      "INFO   Attempt 1: Node 6001 -> Node 1000",
      "INFO     No route found (empty result)",
      "INFO   Attempt 2: Node 6001 -> Node 1010",
      "INFO     No route found (empty result)",
      "INFO   Attempt 3: Node 6001 -> Node 6001",
      "INFO     Passed by: start and end are the same node, not the nearest to both points",
      "INFO   Attempt 4: Node 6001 -> Node 1001",
      "INFO     No route found (empty result)",
  };
  const auto found = std::find(lines.begin(), lines.end(), expected.front());
  ASSERT_NE(found, lines.end()) << r.out;
  EXPECT_EQ(std::vector<std::string>(found, found + std::min(lines.end() - found, std::ssize(expected))), expected);
  // Past the first pairs, 1000 with itself is passed by as well.
  EXPECT_THAT(r.out, HasSubstr("  Route found on attempt 20: start node 1001 (125.9m away), end node 1000 (33.4m away)\n"));
  EXPECT_THAT(r.out, HasSubstr("Route node IDs: [1001, 1000]\n"));
}

TEST_F(Calculate, SameNearestNodeGivesASingleNodeRoute) {
  // Both points snap to node 1000, so the route is that one node with zero distance and time.
  const Outcome r = run({"--end-lat", "47.35", "--end-lon", "7.9"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Route nodes: 1\nTotal distance: 0.00 km\nEstimated time: 0 min\n"));
  EXPECT_THAT(r.out, HasSubstr("Min elevation:   400 m\nMax elevation:   400 m\n"));
  EXPECT_THAT(r.out, HasSubstr("Route node IDs: [1000]\n"));
}

TEST_F(Calculate, TollPreferences) {
  fs::create_directories(config());
  // The rewritten route runs east into an area where edges are tolled in "at". The log prints the
  // country code uppercased.
  db.write_config_dir(config(),
                      "route:\n  start:\n    latitude: 47.35\n    longitude: 7.906\n"
                      "  end:\n    latitude: 47.35\n    longitude: 7.945\n  avoid_tolls:\n    at: true\n");
  const Outcome avoided = run({}, true);
  // Dropping the six tolled edges leaves no routable node near the end point, so the run fails.
  EXPECT_EQ(avoided.status, 1);
  EXPECT_THAT(avoided.out, HasSubstr("Avoiding tolls in: [\"AT\"]"));
  EXPECT_THAT(avoided.out, HasSubstr("(6 edges skipped due to profile restrictions)"));
  EXPECT_THAT(avoided.err, HasSubstr("No routable nodes found within 500m of end point (47.35, 7.945)"));

  // --allow-tolls overrides the configured preference, and the route runs through nodes 2001 to
  // 2003.
  const Outcome allowed = run({"--allow-tolls", "at"}, true);
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_THAT(allowed.out, Not(HasSubstr("Avoiding tolls")));
  EXPECT_THAT(allowed.out, HasSubstr("Route node IDs: [1004, 2001, 2002, 2003]"));
}

TEST_F(Calculate, ElectricVehicleProfileReportsThenPlansCharging) {
  const std::string output = file("ev.geojson").string();
  // The plain report comes first, without an estimated time, followed by the charging result. The
  // file is written and stderr stays empty.
  const Outcome r = run({"--profile", "ev-default", "--output", output});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Profile: ev-default (energy (Wh))\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Estimated time")));
  EXPECT_TRUE(fs::exists(output));
  EXPECT_THAT(r.out, HasSubstr("\n=== EV Route Result ===\n"));
  EXPECT_EQ(r.err, "");
}

TEST_F(Calculate, UnwritableOutputFailsAfterTheReport) {
  // The report is printed before the write fails, and the error follows it.
  const Outcome r = run({"--output", file("missing/route.geojson").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("=== Route Calculation Results ==="));
  EXPECT_THAT(r.out, Not(HasSubstr("Route saved to")));
  EXPECT_THAT(r.err, HasSubstr("Error: "));
}

TEST_F(Calculate, ResolvesATypedAddressOverCoordinateOptions) {
  // The typed end address replaces the --end-lat option, and the resolved point becomes the
  // route's end.
  const Outcome r = run({"--end-lat", "1", "--end-address", "Kirchgasse 5 Olten"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Resolved end: \"Kirchgasse 5 Olten\" -> (47.352, 7.903) '"));
  EXPECT_THAT(r.out, HasSubstr("Route: (47.35, 7.9) -> (47.352, 7.903)"));
}

TEST_F(Calculate, ConfiguredAddressIsResolvedOnlyAtZeroZero) {
  db.write_config_dir(config(),
                      "route:\n  start:\n    address: Lindenstrasse 12 Olten\n"
                      "  end:\n    latitude: 47.353\n    longitude: 7.906\n");
  // The configured start has only an address, so its coordinates are (0, 0) and the address is
  // resolved.
  const Outcome resolved = run({}, true);
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  EXPECT_THAT(resolved.out, HasSubstr("Resolved start: \"Lindenstrasse 12 Olten\" -> (47.35, 7.9) '"));

  // A start latitude given on the command line makes the start (47.35, 0). The address is then not
  // resolved, and no node lies near that point.
  const Outcome kept = run({"--start-lat", "47.35"}, true);
  EXPECT_EQ(kept.status, 1);
  EXPECT_THAT(kept.out, Not(HasSubstr("Resolved start")));
  EXPECT_THAT(kept.err, HasSubstr("within 500m of start point (47.35, 0)."));
}

TEST_F(Calculate, AnAddressHoldingANulIsRefusedBeforeAnyQuery) {
  // Cut at the NUL, the search text would be empty and match every address.
  db.write_config_dir(config(),
                      "route:\n  start:\n    address: \"Lindenstrasse\\0Kirchgasse\"\n"
                      "  end:\n    latitude: 47.353\n    longitude: 7.906\n");
  const Outcome r = run({}, true);
  EXPECT_EQ(r.status, 1);
  // The YAML escape \0 inside double quotes yields a NUL. The value is rejected at parse time, and
  // the error chain names the field, line and column.
  EXPECT_EQ(r.err, "Error: Failed to parse " + (config() / "navigation.yaml").string() +
                       "\n\nCaused by:\n    route.start.address: invalid value: string \"Lindenstrasse\\0Kirchgasse\" "
                       "holding a NUL character, expected a string without one at line 3 column 14\n");
  EXPECT_THAT(r.out, Not(HasSubstr("Connecting to")));
  EXPECT_THAT(r.out, Not(HasSubstr("Resolved start")));
}

TEST_F(Calculate, BadInputFailsWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first cases reach each failure stage in turn: no nodes in the box, nodes but no edges, and
  // no routable node near the start or the end. Two areas that are disconnected from each other
  // fail after every pair has been tried. A single NaN coordinate still fails at snapping, but two
  // NaN coordinates already fail the node query.
  const std::vector<Case> cases = {
      {{"--start-lat", "10", "--start-lon", "10", "--end-lat", "10", "--end-lon", "10.001"},
       "Error: No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.\n"},
      {{"--start-lat", "47.35", "--start-lon", "7.945", "--end-lat", "47.35", "--end-lon", "7.945", "--bbox-margin",
        "0.001"},
       "Error: No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges is "
       "populated"},
      {{"--start-lat", "47.4", "--start-lon", "7.98", "--end-lat", "47.4", "--end-lon", "8"},
       "Error: No routable nodes found within 500m of start point (47.4, 7.98). Try increasing the search area.\n"},
      {{"--start-lat", "47.4", "--start-lon", "8", "--end-lat", "47.4", "--end-lon", "7.98"},
       "Error: No routable nodes found within 500m of end point (47.4, 7.98). Try increasing the search area.\n"},
      {{"--end-lat", "47.4", "--end-lon", "8"},
       "Error: No route found after trying up to 500m radius. The start and end areas may be in disconnected "
       "components of the graph.\n"},
      {{"--start-lat", "47.4", "--start-lon", "8"},
       "Error: No route found after trying up to 500m radius. The start and end areas may be in disconnected "
       "components of the graph.\n"},
      {{"--start-lat", "nan"},
       "Error: No routable nodes found within 500m of start point (NaN, 7.9). Try increasing the search area.\n"},
      {{"--start-lat", "nan", "--end-lat", "nan"}, "Error: Failed to query nodes\n"},
      {{"--start-lat", "95"},
       "Error: No routable nodes found within 500m of start point (95, 7.9). Try increasing the search area.\n"},
      {{"--start-address", "Nowhere 999"}, "Error: No match found for address: 'Nowhere 999'\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith(c.error));
  }
}

TEST_F(Calculate, UnreachableDatabaseFails) {
  // The temporary stream truncates database.yaml and points "local" at a closed port, so the run
  // fails before printing anything to stdout.
  std::ofstream(config() / "database.yaml")
      << "local:\n  host: 127.0.0.1\n  port: 9\n  user: nobody\n  password: unused\n  database: none\n";
  const Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to connect to database at 127.0.0.1:9"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace trevix
