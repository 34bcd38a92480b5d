/*
 * Tests that build_ev_geojson turns a hand-filled EV route plan over a tiny mapped graph into a
 * GeoJSON FeatureCollection. Trip totals go into the collection's properties, each leg becomes a
 * LineString feature, and a leg's charge stop adds a Point feature after it. Each test writes a
 * graph description to a temporary file, opens it as a MappedGraph and fills an EvRouteFastResult
 * by hand. It then compares either the writer's whole text with expected JSON sent through the
 * same writer, or single fields.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane_routing/core/numtext.hpp"
#include "graph_writer.hpp"
#include "report_ev.hpp"

namespace trevix {
namespace {

namespace kr = korvane_routing;
using fixtures::GraphDescription;
using fixtures::GraphEdge;
using fixtures::kFlagElevation;
using fixtures::TempGraphFile;
using kr::ev_routing::ChargeStop;
using kr::ev_routing::EvChargeParams;
using kr::ev_routing::RouteLeg;
using kr::ev_routing_fast::EvRouteFastResult;
using kr::graph::MappedGraph;
using kr::graph::NodeIdx;

// Three nodes eastwards at exactly representable coordinates. 0 -> 1 has
// two parallel edges with elevations (the first must win); 1 -> 2 has none.
GraphDescription three_nodes() {
  GraphDescription d;
  // The longitudes are 2^-7 apart (0.0078125), which a float holds exactly, so the written
  // coordinates read 8.5, 8.5078125 and 8.515625 with no float noise.
  d.nodes = {{47.5f, 8.5f, 1001}, {47.5f, 8.5078125f, 1002}, {47.5f, 8.515625f, 1003}};
  // Elevations are in decimetres: the first 0 -> 1 edge rises from 410.1 m to 412.3 m, which gives
  // the 2.2 m ascent the tests expect.
  d.edges = {
      {.source = 0, .target = 1, .length_dm = 5900, .flags = kFlagElevation, .from_elevation_dm = 4101,
       .to_elevation_dm = 4123},
      {.source = 0, .target = 1, .length_dm = 5900, .flags = kFlagElevation, .from_elevation_dm = 4000,
       .to_elevation_dm = 4500},
      {.source = 1, .target = 0, .length_dm = 5900},
      {.source = 1, .target = 2, .length_dm = 5900},
      {.source = 2, .target = 1, .length_dm = 5900},
  };
  return d;
}

// The file is declared before the graph, so it exists when open reads its path and is destroyed
// only after the mapping is released.
struct Opened {
  TempGraphFile file;
  MappedGraph graph;
  explicit Opened(const GraphDescription& d) : file(d), graph(std::move(*MappedGraph::open(file.path()))) {}
};

// Capacity defaults to the 75 kWh initial charge, so a full start is 100 %, and a 75 kWh capacity
// turns 30 kWh into 40 %.
EvChargeParams charge_params(double capacity = 75.0) {
  EvChargeParams p;
  p.battery_capacity_kwh = capacity;
  p.initial_charge_kwh = 75.0;
  p.min_charge_kwh = 7.5;
  p.charge_target_kwh = 60.0;
  p.max_charge_stops = 20;
  return p;
}

const kr::profile::RoutingProfile& ev_profile() {
  // Built once and held in a function-local static, so every test shares one profile and the
  // returned reference stays valid.
  static const auto p = kr::profile::RoutingProfile::by_name_with_config("ev-default", kr::records::EvConfig{});
  return p;
}

// The writer's text of a document, and of the expected one given as JSON
// text (whose "1" and "1.0" stay an integer and a float).
std::string text(const Json& doc) { return *dump_json(doc); }
// Both sides are compared as writer output, so the spacing and layout of the literal don't matter,
// only the values and their integer or float kind.
std::string expected(const char* json) { return *dump_json(Json::parse(json)); }

TEST(EvGeoJson, WritesLegsStopsAndTripTotals) {
  Opened g(three_nodes());
  EvRouteFastResult planned;
  planned.result.legs = {
      RouteLeg{{1001, 1002}, ChargeStop{"Ionity", 42, 30.04, 25.75, 60.0, 50.0f}, 1234.0, 234.0, 75.0, 30.0},
      RouteLeg{{1002, 1003}, std::nullopt, 600.0, 100.0, 60.0, 59.9},
  };
  planned.result.total_distance_m = 1834.0;
  planned.result.total_energy_wh = 334.0;
  planned.result.total_charge_time_min = 25.75;
  planned.result.charge_stops = 1;
  planned.result.final_charge_kwh = 59.9;
  planned.leg_paths = {{0, 1}, {1, 2}};

  // Worked numbers: 1834 m gives 1.83 km, 334 Wh gives 0.33 kWh, 25.75 min gives 25.8 and 12.36 ms
  // gives 12.4. Start and end are given as latitude, longitude and written as [longitude,
  // latitude].
  const Json doc = build_ev_geojson(g.graph, planned, ev_profile(), charge_params(), {47.501, 8.499}, {47.499, 8.516},
                                    12.36);
  // The climb is the 32-bit difference of 412.3f and 410.1f; the elevation
  // keeps the digits of the 32-bit 412.3.
  const std::string elevation = korvane_routing::numtext::json(static_cast<double>(412.3f));
  // Only a coordinate reached over an edge with elevations gets a third number, so leg 0's first
  // point and all of leg 1 stay two-dimensional. The stop Point sits at the leg's last coordinate,
  // and its battery_before is the leg's 30 kWh end charge.
  const std::string want = R"j({
    "type": "FeatureCollection",
    "properties": {
      "profile": "ev-default", "cost_unit": "energy (Wh)",
      "total_distance_km": 1.83, "total_energy_kwh": 0.33, "charge_stops": 1,
      "total_charge_time_min": 25.8, "final_charge_kwh": 59.9,
      "battery_capacity_kwh": 75.0, "initial_charge_kwh": 75.0, "min_charge_kwh": 7.5,
      "legs": 2, "total_ascent_m": 2.2, "total_descent_m": 0.0, "route_time_ms": 12.4,
      "start": [8.499, 47.501], "end": [8.516, 47.499]
    },
    "features": [
      {"type": "Feature",
       "geometry": {"type": "LineString", "coordinates": [[8.5, 47.5], [8.5078125, 47.5, )j" +
                           elevation + R"j(]]},
       "properties": {
         "type": "route_leg", "leg_index": 0, "leg_total": 2, "distance_km": 1.23, "energy_kwh": 0.23,
         "battery_start_kwh": 75.0, "battery_end_kwh": 30.0, "battery_start_pct": 100.0, "battery_end_pct": 40.0,
         "route_nodes": 2, "ascent_m": 2.2, "descent_m": 0.0,
         "charge_stop": {"station_id": 42, "station_name": "Ionity", "power_kw": 50.0, "energy_added_kwh": 30.0,
                         "charge_time_min": 25.8, "battery_after_kwh": 60.0},
         "battery_samples_kwh": [75.0, 30.0]}},
      {"type": "Feature",
       "geometry": {"type": "Point", "coordinates": [8.5078125, 47.5]},
       "properties": {
         "type": "charge_stop", "marker-symbol": "fuel", "marker-color": "#00aa00", "station_id": 42,
         "station_name": "Ionity", "power_kw": 50.0, "energy_added_kwh": 30.0, "charge_time_min": 25.8,
         "battery_before_kwh": 30.0, "battery_after_kwh": 60.0, "leg_index": 0}},
      {"type": "Feature",
       "geometry": {"type": "LineString", "coordinates": [[8.5078125, 47.5], [8.515625, 47.5]]},
       "properties": {
         "type": "route_leg", "leg_index": 1, "leg_total": 2, "distance_km": 0.6, "energy_kwh": 0.1,
         "battery_start_kwh": 60.0, "battery_end_kwh": 59.9, "battery_start_pct": 80.0, "battery_end_pct": 79.9,
         "route_nodes": 2, "ascent_m": 0.0, "descent_m": 0.0, "battery_samples_kwh": [60.0, 59.9]}}
    ]
  })j";
  // Leg 1's end of 59.9 kWh over 75 kWh is 79.87 %, which is written as 79.9.
  EXPECT_EQ(text(doc), expected(want.c_str()));
}

TEST(EvGeoJson, PlanWithoutLegsKeepsTheNegativeZeroTotals) {
  Opened g(three_nodes());
  EvRouteFastResult planned;
  // Negative zeros keep their sign through the metre-to-kilometre and watt-hour-to-kilowatt-hour
  // conversions. The untouched final charge stays a plain 0.0, and 0.04 ms rounds to 0.0.
  planned.result.total_distance_m = -0.0;
  planned.result.total_energy_wh = -0.0;
  planned.result.total_charge_time_min = -0.0;
  const Json doc = build_ev_geojson(g.graph, planned, ev_profile(), charge_params(), {47.0, 8.0}, {46.5, 9.0}, 0.04);
  EXPECT_EQ(text(doc), expected(R"j({
    "type": "FeatureCollection", "features": [],
    "properties": {
      "profile": "ev-default", "cost_unit": "energy (Wh)",
      "total_distance_km": -0.0, "total_energy_kwh": -0.0, "charge_stops": 0,
      "total_charge_time_min": -0.0, "final_charge_kwh": 0.0,
      "battery_capacity_kwh": 75.0, "initial_charge_kwh": 75.0, "min_charge_kwh": 7.5,
      "legs": 0, "total_ascent_m": 0.0, "total_descent_m": 0.0, "route_time_ms": 0.0,
      "start": [8.0, 47.0], "end": [9.0, 46.5]
    }
  })j"));
}

// Legs whose paths are empty, a single node, or missing altogether; a zero
// capacity.
TEST(EvGeoJson, DegenerateLegsAndAZeroCapacity) {
  Opened g(three_nodes());
  const ChargeStop stop{"?", 9, 10.0, 12.0, 50.0, 22.0f};
  EvRouteFastResult planned;
  planned.result.legs = {RouteLeg{{}, stop, 0.0, 0.0, 40.0, 40.0}, RouteLeg{{1003}, stop, 0.0, 0.0, 50.0, 50.0},
                         RouteLeg{{1003, 1002}, std::nullopt, 500.0, 80.0, 50.0, 49.0}};
  // The third leg has no entry in leg_paths, and the first has an empty one.
  planned.leg_paths = {{}, {2}};
  const Json doc = build_ev_geojson(g.graph, planned, ev_profile(), charge_params(0.0), {}, {}, 0);

  // The legs count follows result.legs, not leg_paths.
  EXPECT_EQ(doc["properties"]["legs"], 3);
  const Json& features = doc["features"];
  ASSERT_EQ(features.size(), 3u);  // two lines and the stop of the one-node leg

  const Json& empty = features[0]["properties"];
  // The empty path yields an empty coordinate list and no stop Point, even though the leg carries
  // a stop.
  EXPECT_EQ(features[0]["geometry"]["coordinates"], Json::array());
  EXPECT_EQ(empty["route_nodes"], 0);
  EXPECT_FALSE(empty.contains("battery_samples_kwh"));
  EXPECT_EQ(empty["charge_stop"]["station_name"], "?");
  EXPECT_EQ(empty["leg_total"], 3);
  // With zero capacity, 40 / 0 is not finite, and the number writer turns it into null.
  EXPECT_EQ(korvane_routing::numtext::json(empty["battery_start_pct"].get<double>()), "null");

  EXPECT_EQ(text(features[1]["geometry"]["coordinates"]), expected("[[8.515625, 47.5]]"));
  // A single node gives no battery samples, just as an empty path gives none.
  EXPECT_FALSE(features[1]["properties"].contains("battery_samples_kwh"));
  // The stop's battery_before is the one-node leg's 50 kWh end charge, equal to its battery_after
  // here.
  EXPECT_EQ(text(features[2]), expected(R"j({"type": "Feature",
    "geometry": {"type": "Point", "coordinates": [8.515625, 47.5]},
    "properties": {"type": "charge_stop", "marker-symbol": "fuel", "marker-color": "#00aa00", "station_id": 9,
                   "station_name": "?", "power_kw": 22.0, "energy_added_kwh": 10.0, "charge_time_min": 12.0,
                   "battery_before_kwh": 50.0, "battery_after_kwh": 50.0, "leg_index": 1}})j"));
}

TEST(EvGeoJson, BatterySamplesStepDownwardsInWholeNodes) {
  Opened g(three_nodes());
  struct Case {
    std::size_t nodes;
    double start, end;
    std::vector<double> samples;
  };
  // In these cases samples are interpolated linearly by node position and rounded to 0.1, with at
  // most ten per leg. For example, with 5 nodes node 1 is 60 - 20 * 1 / 4 = 55.
  const Case cases[] = {
      {2, 75.04, 30.06, {75.0, 30.1}},
      {5, 60.0, 40.0, {60.0, 55.0, 50.0, 45.0, 40.0}},
      // 11 steps of 1 kWh; the step of one node stops the samples at node 9.
      {12, 51.0, 40.0, {51.0, 50.0, 49.0, 48.0, 47.0, 46.0, 45.0, 44.0, 43.0, 42.0}},
      // Every second node, ending at node 18 of 24.
      {25, 64.0, 40.0, {64.0, 62.0, 60.0, 58.0, 56.0, 54.0, 52.0, 50.0, 48.0, 46.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes);
    EvRouteFastResult planned;
    // The leg's own node list is empty; the sample count follows the length of leg_paths.
    planned.result.legs = {RouteLeg{{}, std::nullopt, 0.0, 0.0, c.start, c.end}};
    std::vector<NodeIdx> path;
    // Cycling through 0, 1, 2 gives a path of any length that uses only valid node indexes.
    for (std::size_t k = 0; k < c.nodes; ++k) path.push_back(static_cast<NodeIdx>(k % 3));
    planned.leg_paths = {path};
    const Json doc = build_ev_geojson(g.graph, planned, ev_profile(), charge_params(), {}, {}, 0);
    EXPECT_EQ(doc["features"][0]["properties"]["battery_samples_kwh"].get<std::vector<double>>(), c.samples);
  }
}

// Descents count as positive metres; a step without a joining edge, or over
// an edge without elevations, has two numbers and adds nothing.
TEST(EvGeoJson, ClimbsAreSummedPerLegAndOverTheTrip) {
  GraphDescription d = three_nodes();
  // The reverse edge now falls from 412.3 m to 400.0 m, a 12.3 m drop.
  d.edges[2] = {.source = 1, .target = 0, .length_dm = 5900, .flags = kFlagElevation, .from_elevation_dm = 4123,
                .to_elevation_dm = 4000};
  Opened g(d);
  EvRouteFastResult planned;
  // Default legs carry no energy or distance, so only leg_paths drive the climbs.
  planned.result.legs = {RouteLeg{}, RouteLeg{}};
  // Leg 0 climbs 2.2 on 0 -> 1, drops 12.3 on 1 -> 0 and has no edge for 0 -> 2. Leg 1 crosses 1
  // -> 2 and 2 -> 1 without elevations, then drops 12.3 on 1 -> 0.
  planned.leg_paths = {{0, 1, 0, 2}, {1, 2, 1, 0}};
  const Json doc = build_ev_geojson(g.graph, planned, ev_profile(), charge_params(), {}, {}, 0);
  const Json& first = doc["features"][0];
  EXPECT_EQ(first["properties"]["ascent_m"], 2.2);
  EXPECT_EQ(first["properties"]["descent_m"], 12.3);
  EXPECT_EQ(first["geometry"]["coordinates"][3].size(), 2u);  // 0 -> 2: no edge
  const Json& second = doc["features"][1]["properties"];
  EXPECT_EQ(second["ascent_m"], 0.0);
  EXPECT_EQ(second["descent_m"], 12.3);
  // The trip totals are checked against the rounded sum of the raw float differences, not against
  // the sum of the rounded leg values.
  const double climb = static_cast<double>(412.3f - 410.1f);
  const double drop = static_cast<double>(412.3f - 400.0f);
  EXPECT_EQ(doc["properties"]["total_ascent_m"], round1(climb));
  EXPECT_EQ(doc["properties"]["total_descent_m"], round1(drop + drop));
}

}  // namespace
}  // namespace trevix
