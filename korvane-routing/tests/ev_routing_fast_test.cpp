/*
 * Drives the fast EV charge planner on small synthetic graphs that GraphDescription writes to a
 * file and MappedGraph opens. open_road builds a straight road of 1 km edges in both directions
 * with optional spurs, and test_vehicle makes each kilometre cost 1 kWh, so the expected battery
 * levels are plain sums of kilometres. The tests follow the planner's layers from the bottom up:
 * simulate_battery, collect_candidates, find_best_charge_point, build_charge_plan, and finally
 * plan_ev_route, which chains them, then repairs or replaces short legs. The last tests pin every
 * log line each step writes, and the access check for mainline nodes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "graph_writer.hpp"
#include "log_capture.hpp"
#include "korvane_routing/ev_routing_fast.hpp"

namespace korvane_routing::ev_routing_fast {
namespace {

namespace fx = trevix::fixtures;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Path = std::vector<NodeIdx>;

// Log target given to LogCapture; it selects the planner's lines.
constexpr const char* kTarget = "korvane_routing::ev_routing_fast";

// A straight road of 1 km edges (both ways) eastwards along the equator,
// nodes about 990 m apart so that the straight line never exceeds the road,
// and optionally a 2 km spur north of node 10 (node index `line_nodes`).
// With the test vehicle every kilometre costs exactly 1 kWh.
constexpr float kStepDeg = 0.0089f;
constexpr std::uint32_t kSpurAt = 10;

// Options are filled by position in brace initialisation: {21, true} adds the spur, {3, false,
// true} the isolated node and {21, false, false, true} the far spur.
struct Road {
  // Nodes on the road, with indices 0 to line_nodes - 1 and OSM ids 1000 upwards.
  std::uint32_t line_nodes;
  bool spur = false;
  bool isolated_node = false;  // one more node without any edge
  // Two 5.25 km edges north from node 2, ending about 10.4 km from it.
  bool far_spur = false;
};

// Indices depend on the options: the line comes first, then the spur node, then the isolated node,
// then the two far-spur nodes, so for example the far spur starts at index 21 on a 21-node road
// without the other options.
graph::MappedGraph open_road(const Road& r) {
  fx::GraphDescription d;
  // Each line node has latitude 0 and longitude k * kStepDeg; the third value is the OSM id the
  // legs report.
  for (std::uint32_t k = 0; k < r.line_nodes; ++k)
    d.nodes.push_back({0.0f, static_cast<float>(k) * kStepDeg, 1000 + static_cast<std::int64_t>(k)});
  auto both_ways = [&d](std::uint32_t a, std::uint32_t b, std::uint16_t dm) {
    // Every road edge is added as two directed edges with the same length in decimetres.
    d.edges.push_back({.source = a, .target = b, .length_dm = dm});
    d.edges.push_back({.source = b, .target = a, .length_dm = dm});
  };
  // 10000 dm is the 1 km edge between neighbours.
  for (std::uint32_t k = 0; k + 1 < r.line_nodes; ++k) both_ways(k, k + 1, 10000);
  if (r.spur) {
    // The spur node sits two steps north of node kSpurAt, with OSM id 9000.
    d.nodes.push_back({2.0f * kStepDeg, static_cast<float>(kSpurAt) * kStepDeg, 9000});
    // 20000 dm, the 2 km spur.
    both_ways(kSpurAt, r.line_nodes, 20000);
  }
  // This node gets no edge, so no route can reach it.
  if (r.isolated_node) d.nodes.push_back({0.5f, 0.5f, 9999});
  if (r.far_spur) {
    // First far-spur index, read after any spur or isolated node has been added.
    const auto mid = static_cast<std::uint32_t>(d.nodes.size());
    d.nodes.push_back({0.0468f, 2.0f * kStepDeg, 8001});
    d.nodes.push_back({0.0935f, 2.0f * kStepDeg, 8002});
    // 52500 dm, 5.25 km per edge, joined at node 2.
    both_ways(2, mid, 52500);
    both_ways(mid, mid + 1, 52500);
  }
  fx::TempGraphFile f(d);
  auto g = graph::MappedGraph::open(f.path());
  if (!g) {
    ADD_FAILURE() << g.error().message();
    // A helper that returns a value cannot use ASSERT, so the failure is recorded and the run
    // stops.
    std::abort();
  }
  return std::move(*g);
}

// Starts from the default configuration and sets a flat 1000 Wh per km with no aerodynamic term,
// so each 1 km edge costs exactly 1 kWh.
profile::EvProfile test_vehicle() {
  profile::EvProfile ev = profile::EvProfile::from_config(records::EvConfig{});
  ev.base_consumption_wh_per_km = 1000.0f;
  ev.aero_factor = 0.0f;
  return ev;
}

// One shared car profile; the log test expects its cost to equal the metres driven, 20000 for 20
// km.
const profile::RoutingProfile& by_distance() {
  static const profile::RoutingProfile p(profile::CarProfile::car_short());
  return p;
}

// Places a station exactly on a node, which is why the logs show a snap of 0m; power defaults to
// 50 kW and the operator to none.
ChargingStation station_at(const graph::MappedGraph& g, NodeIdx n, std::int64_t id, std::optional<float> power = 50.0f,
                           std::optional<std::string> op = std::nullopt) {
  ChargingStation s;
  s.id = id;
  s.lat = g.lat(n);
  s.lon = g.lon(n);
  s.power_kw = power;
  s.operator_ = std::move(op);
  return s;
}

// Consecutive node indices from `from` to `to`, both included.
Path line_path(NodeIdx from, NodeIdx to) {
  Path p;
  for (NodeIdx k = from; k <= to; ++k) p.push_back(k);
  return p;
}

// OSM ids of line nodes from `from` to `to`, both included, matching the 1000 + k ids that
// open_road assigns.
std::vector<std::int64_t> osm_line(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> ids;
  for (std::int64_t k = from; k <= to; ++k) ids.push_back(1000 + k);
  return ids;
}

// Step limit handed to every search the planner runs.
constexpr std::size_t kSteps = 1000000;

// ---- battery simulation ----

TEST(SimulateBattery, ShortPathsAreFeasibleAtTheStartLevel) {
  auto g = open_road({3});
  const auto ev = test_vehicle();
  // An empty path and a one-node path have no edge, so the level stays at the start value and the
  // path counts as feasible.
  for (const Path& p : {Path{}, Path{1}}) {
    BatterySim sim = simulate_battery(g, p, ev, 5.0, 1.0);
    EXPECT_TRUE(sim.feasible);
    EXPECT_THAT(sim.battery_kwh, ElementsAre(5.0));
    EXPECT_TRUE(sim.edge_energy_wh.empty());
    EXPECT_EQ(sim.total_energy_wh, 0.0);
    EXPECT_EQ(sim.total_distance_m, 0.0);
  }
}

TEST(SimulateBattery, ReachingTheReserveExactlyIsFineFallingBelowIsNot) {
  auto g = open_road({5});
  BatterySim sim = simulate_battery(g, line_path(0, 4), test_vehicle(), 3.0, 1.0);
  EXPECT_THAT(sim.battery_kwh, ElementsAre(3.0, 2.0, 1.0, 0.0, -1.0));  // never clamped
  EXPECT_THAT(sim.edge_energy_wh, ElementsAre(1000.0, 1000.0, 1000.0, 1000.0));
  EXPECT_THAT(sim.edge_length_m, ElementsAre(1000.0, 1000.0, 1000.0, 1000.0));
  // first_below_min is the index of the first node under the 1 kWh reserve: node 3 with 0 kWh,
  // since node 2 holds exactly 1 kWh.
  EXPECT_EQ(sim.first_below_min, 3u);
  EXPECT_FALSE(sim.feasible);
  EXPECT_EQ(sim.total_energy_wh, 4000.0);
  EXPECT_EQ(sim.total_distance_m, 4000.0);

  // Ending at node 2, which holds exactly the reserve, is feasible.
  EXPECT_TRUE(simulate_battery(g, line_path(0, 2), test_vehicle(), 3.0, 1.0).feasible);
}

TEST(SimulateBattery, StartBelowTheReserveFailsAtTheFirstStep) {
  auto g = open_road({3});
  // Starting at 0.5 kWh under a 1 kWh reserve is reported at index 1, the first step, and not at
  // node 0.
  BatterySim sim = simulate_battery(g, line_path(0, 2), test_vehicle(), 0.5, 1.0);
  EXPECT_EQ(sim.first_below_min, 1u);
}

TEST(SimulateBattery, MissingEdgeCostsNothing) {
  auto g = open_road({3});
  // The graph has no edge from 0 to 2, so that step costs nothing and has length 0; the step from
  // 2 to 1 then costs 1 kWh.
  BatterySim sim = simulate_battery(g, Path{0, 2, 1}, test_vehicle(), 5.0, 1.0);
  EXPECT_THAT(sim.battery_kwh, ElementsAre(5.0, 5.0, 4.0));
  EXPECT_THAT(sim.edge_length_m, ElementsAre(0.0, 1000.0));
}

// ---- candidate ranking ----

// A station `m` metres north of the equator at longitude 0.
ChargingStation north_of_origin(std::int64_t id, double m, std::optional<float> power) {
  ChargingStation s;
  s.id = id;
  // Metres become degrees of latitude on a sphere of kEarthRadiusM, so the haversine distance from
  // the origin comes back as `m`.
  s.lat = m / (spatial::kEarthRadiusM * spatial::kDegToRad);
  s.power_kw = power;
  return s;
}

std::vector<std::int64_t> candidate_ids(const std::vector<StationCandidate>& cs) {
  std::vector<std::int64_t> ids;
  for (const auto& c : cs) ids.push_back(c.station->id);
  return ids;
}

TEST(CollectCandidates, RanksByPowerPerDistanceWithTiesInListOrder) {
  // The comment figures divide power by the distance plus 250 m; a missing power counts as 7 kW
  // and a zero power as 0.5 kW.
  const std::vector<ChargingStation> stations = {
      north_of_origin(1, 3750.0, 50.0f),     // 50 / 4000 = 0.0125
      north_of_origin(2, 250.0, std::nullopt),  // 7 / 500 = 0.014
      north_of_origin(3, 3750.0, 50.0f),     // tie with 1
      north_of_origin(4, 250.0, 0.0f),       // raised to 0.5 kW
      north_of_origin(5, 10100.0, 500.0f),   // outside 10 km
  };
  EvChargeParams params;
  // Descending score gives 2 first, then the tie 1 and 3 in list order, then 4 with 0.5 / 500 =
  // 0.001; station 5 lies beyond the near radius.
  auto cs = collect_candidates(stations, {}, params, 0.0, 0.0, NEAR_SEARCH_RADIUS_M);
  EXPECT_THAT(candidate_ids(cs), ElementsAre(2, 1, 3, 4));
  EXPECT_NEAR(cs[0].distance_m, 250.0, 1e-6);

  // With 2 and 3 excluded and the far radius, station 5 enters at 500 / 10350, about 0.048, above
  // 1 at 0.0125.
  const std::int64_t excluded[] = {2, 3};
  EXPECT_THAT(candidate_ids(collect_candidates(stations, excluded, params, 0.0, 0.0, FAR_SEARCH_RADIUS_M)),
              ElementsAre(5, 1, 4));
}

TEST(CollectCandidates, VehiclePowerCapChangesTheOrder) {
  const std::vector<ChargingStation> stations = {
      north_of_origin(1, 1000.0, 150.0f),  // 0.12, capped to 50: 0.04
      north_of_origin(2, 250.0, 50.0f),    // 0.1
  };
  EvChargeParams params;
  // Without a vehicle limit station 1 leads, as its note shows.
  EXPECT_THAT(candidate_ids(collect_candidates(stations, {}, params, 0.0, 0.0, 5000.0)), ElementsAre(1, 2));
  params.max_charge_power_kw = 50.0;
  EXPECT_THAT(candidate_ids(collect_candidates(stations, {}, params, 0.0, 0.0, 5000.0)), ElementsAre(2, 1));
}

TEST(CollectCandidates, KeepsOnlyTheBest48) {
  std::vector<ChargingStation> stations;
  // Station k lies 100 * (60 - k) metres away with the same power, so higher ids are nearer and
  // rank higher.
  for (int k = 0; k < 60; ++k) stations.push_back(north_of_origin(k, 100.0 * (60 - k), 50.0f));
  auto cs = collect_candidates(stations, {}, EvChargeParams{}, 0.0, 0.0, NEAR_SEARCH_RADIUS_M);
  // Of 60 stations only MAX_CANDIDATES are kept, here ids 59 down to 12, that is 48.
  ASSERT_EQ(cs.size(), MAX_CANDIDATES);
  EXPECT_EQ(cs.front().station->id, 59);
  EXPECT_EQ(cs.back().station->id, 12);
}

// ---- charge-point search ----

TEST(FindBestChargePoint, NodeNeedsMoreThanHalfAKilowattHourAboveTheReserve) {
  auto g = open_road({21});
  const std::vector<ChargingStation> stations = {station_at(g, 10, 1)};
  const Path path = line_path(0, 20);
  struct Case {
    double reserve;
    std::optional<std::size_t> index;
  };
  // Node 10 holds 2 kWh: 0.75 above a 1.25 reserve, which qualifies, but exactly 0.5 above a 1.5
  // reserve, which does not.
  for (const Case& c : {Case{1.25, 10}, Case{1.5, std::nullopt}}) {
    // By position: vehicle power cap, capacity, start level, reserve, charge target and stop
    // limit, as the logs and named fields below show.
    EvChargeParams params{std::nullopt, 20.0, 12.0, c.reserve, 15.0, 20};
    BatterySim sim = simulate_battery(g, path, test_vehicle(), 12.0, c.reserve);
    ASSERT_EQ(sim.first_below_min, 11u);  // node 10 holds exactly 2 kWh
    auto point = find_best_charge_point(g, path, sim, params, test_vehicle(), by_distance(), stations, {}, kSteps);
    ASSERT_EQ(point.has_value(), c.index.has_value()) << c.reserve;
    if (point) {
      EXPECT_EQ(point->path_index, *c.index);
      EXPECT_EQ(point->station, &stations[0]);
    }
  }
  // Excluding the only station's id removes the candidate even in the case that found it.
  const std::int64_t excluded[] = {1};
  BatterySim sim = simulate_battery(g, path, test_vehicle(), 12.0, 1.25);
  EXPECT_FALSE(find_best_charge_point(g, path, sim, EvChargeParams{std::nullopt, 20.0, 12.0, 1.25, 15.0, 20},
                                      test_vehicle(), by_distance(), stations, excluded, kSteps));
}

TEST(FindBestChargePoint, StationBeyondTenKilometresIsFoundInTheWiderPass) {
  auto g = open_road({21, false, false, true});
  const NodeIdx far = 22;
  const std::vector<ChargingStation> stations = {station_at(g, far, 1)};
  const Path path = line_path(0, 20);
  // The far node lies about 10.4 km from node 2, between the near and the far search radius.
  const double d = spatial::haversine_m(g.lat(2), g.lon(2), g.lat(far), g.lon(far));
  ASSERT_GT(d, NEAR_SEARCH_RADIUS_M);
  ASSERT_LT(d, FAR_SEARCH_RADIUS_M);
  // Starting at 14 kWh puts the first level under the reserve at node 13, so the walk back starts
  // at node 12.
  EvChargeParams params{std::nullopt, 20.0, 14.0, 1.25, 15.0, 20};
  BatterySim sim = simulate_battery(g, path, test_vehicle(), 14.0, 1.25);
  ASSERT_EQ(sim.first_below_min, 13u);  // the walk tries nodes 12 and 2
  auto point = find_best_charge_point(g, path, sim, params, test_vehicle(), by_distance(), stations, {}, kSteps);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->path_index, 2u);  // no refinement after the wider pass
}

// ---- forward placement ----

std::vector<NodeIdx> waypoint_nodes(const std::vector<Waypoint>& w) {
  std::vector<NodeIdx> out;
  for (const auto& p : w) out.push_back(p.node);
  return out;
}

TEST(BuildChargePlan, StopsAtTheStopLimitWithEnergyToTheNextStop) {
  auto g = open_road({31});
  std::vector<ChargingStation> stations;
  for (NodeIdx n = 0; n < 31; ++n) stations.push_back(station_at(g, n, 100 + n));
  EvChargeParams params{std::nullopt, 5.0, 5.0, 1.25, 5.0, 2};
  const Path path = line_path(0, 30);

  // The first level under the reserve falls at node 4, so node 3, 0.75 kWh above it, is chosen;
  // charged back to 5 kWh the same happens at node 6, the stop limit of two then ends placement,
  // and the destination closes the list.
  auto w = build_charge_plan(g, path, params, test_vehicle(), by_distance(), stations, 30, kSteps);
  EXPECT_THAT(waypoint_nodes(w), ElementsAre(3, 6, 30));
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].station->id, 103);
  // energy_to_next_kwh is the path energy to the following waypoint: nodes 3 to 6, 3 kWh.
  EXPECT_EQ(w[0].energy_to_next_kwh, 3.0);
  EXPECT_EQ(w[1].energy_to_next_kwh, 24.0);  // to the end of the planned path
  EXPECT_FALSE(w[2].station);
  EXPECT_EQ(w[2].energy_to_next_kwh, 0.0);

  params.max_charge_stops = 0;  // tested after placing, so one stop still goes in
  w = build_charge_plan(g, path, params, test_vehicle(), by_distance(), stations, 30, kSteps);
  EXPECT_THAT(waypoint_nodes(w), ElementsAre(3, 30));
}

TEST(BuildChargePlan, WithoutAReachableStationOnlyTheDestinationRemains) {
  auto g = open_road({21});
  EvChargeParams params{std::nullopt, 20.0, 12.0, 1.25, 15.0, 20};
  const Path path = line_path(0, 20);
  const std::vector<ChargingStation> behind = {station_at(g, 0, 1)};  // 10 km back: never reachable

  // Node 10 is the last node more than 0.5 kWh above the reserve, and the only station lies 10 km
  // behind it.
  auto w = build_charge_plan(g, path, params, test_vehicle(), by_distance(), behind, 20, kSteps);
  EXPECT_THAT(waypoint_nodes(w), ElementsAre(20));

  params.initial_charge_kwh = 30.0;  // never below the reserve
  w = build_charge_plan(g, path, params, test_vehicle(), by_distance(), behind, 20, kSteps);
  EXPECT_THAT(waypoint_nodes(w), ElementsAre(20));
}

// ---- trip planning ----

using Trip = std::expected<EvRouteFastResult, router::RouteFindError>;

// Every trip uses the distance profile, the test vehicle and the shared step limit.
Trip plan_trip(const graph::MappedGraph& g, NodeIdx start, NodeIdx end, const EvChargeParams& params,
               const std::vector<ChargingStation>& stations) {
  return plan_ev_route(g, start, end, by_distance(), test_vehicle(), params, stations, kSteps);
}

TEST(PlanEvRoute, TripWithinRangeIsOneLegWithoutStops) {
  auto g = open_road({11});
  // 30 kWh at the start, 10 km cost 10 kWh and leave 20, above the 7.5 reserve, so no stop is
  // planned.
  const auto t = plan_trip(g, 0, 10, EvChargeParams{std::nullopt, 75.0, 30.0, 7.5, 60.0, 20}, {});
  ASSERT_TRUE(t);
  const EvRouteResult& r = t->result;
  ASSERT_EQ(r.legs.size(), 1u);
  EXPECT_EQ(r.legs[0].nodes, osm_line(0, 10));
  EXPECT_FALSE(r.legs[0].charge_stop);
  EXPECT_EQ(r.legs[0].battery_start_kwh, 30.0);
  EXPECT_EQ(r.legs[0].battery_end_kwh, 20.0);
  EXPECT_EQ(r.total_distance_m, 10000.0);
  EXPECT_EQ(r.total_energy_wh, 10000.0);
  EXPECT_EQ(r.total_charge_time_min, 0.0);
  // The zero charge time must be +0.0, since -0.0 would print as -0.
  EXPECT_FALSE(std::signbit(r.total_charge_time_min));
  EXPECT_EQ(r.charge_stops, 0u);
  EXPECT_EQ(r.final_charge_kwh, 20.0);
  // leg_paths hold graph indices, while the legs hold OSM ids.
  EXPECT_THAT(t->leg_paths, ElementsAre(line_path(0, 10)));
}

TEST(PlanEvRoute, PlannedStopChargesForTheNextLegPlusBuffer) {
  auto g = open_road({21});
  // 150 kW capped to the vehicle's 40 kW.
  const std::vector<ChargingStation> stations = {station_at(g, 10, 7, 150.0f, "Op A")};
  const auto t = plan_trip(g, 0, 20, EvChargeParams{40.0, 20.0, 12.0, 1.25, 15.0, 20}, stations);
  ASSERT_TRUE(t);
  const EvRouteResult& r = t->result;
  ASSERT_EQ(r.legs.size(), 2u);
  EXPECT_EQ(r.legs[0].nodes, osm_line(0, 10));
  EXPECT_EQ(r.legs[1].nodes, osm_line(10, 20));
  ASSERT_TRUE(r.legs[0].charge_stop);
  const auto& stop = *r.legs[0].charge_stop;
  EXPECT_EQ(stop.station_name, "Op A");
  EXPECT_EQ(stop.station_id, 7);
  EXPECT_EQ(stop.battery_after_kwh, 12.25);  // reserve + 10 kWh to go + 1 kWh buffer
  EXPECT_EQ(stop.energy_added_kwh, 10.25);
  EXPECT_EQ(stop.power_kw, 40.0f);
  // Minutes are energy over power times 60: 10.25 / 40 * 60 = 15.375, logged as 15 min.
  EXPECT_DOUBLE_EQ(stop.charge_time_min, 10.25 / 40.0 * 60.0);
  // The car reaches node 10 with 12 - 10 = 2 kWh before charging.
  EXPECT_EQ(r.legs[0].battery_end_kwh, 2.0);
  EXPECT_EQ(r.legs[1].battery_start_kwh, 12.25);
  EXPECT_EQ(r.legs[1].battery_end_kwh, 2.25);
  EXPECT_EQ(r.charge_stops, 1u);
  EXPECT_EQ(r.total_distance_m, 20000.0);
  EXPECT_DOUBLE_EQ(r.total_charge_time_min, stop.charge_time_min);
  EXPECT_EQ(r.final_charge_kwh, 2.25);
  EXPECT_THAT(t->leg_paths, ElementsAre(line_path(0, 10), line_path(10, 20)));
}

// The stop lies 2 km up a spur, which the energy to the next stop (measured
// along the road) does not include, so the leg after it falls about 1 kWh
// short; the stop is raised by the shortfall and 1 Wh. With a reserve of 1.2
// the raise by the shortfall alone would arrive one rounding step below it.
TEST(PlanEvRoute, ShortLegAfterAStopIsFixedByChargingMoreThere) {
  // The spur node has index 21, the first after the 21 line nodes.
  auto g = open_road({21, true});
  const NodeIdx spur = 21;
  const std::vector<ChargingStation> stations = {station_at(g, spur, 5)};
  for (const double reserve : {1.25, 1.2}) {
    SCOPED_TRACE(reserve);
    const auto t = plan_trip(g, 0, 20, EvChargeParams{std::nullopt, 20.0, 14.0, reserve, 15.0, 20}, stations);
    ASSERT_TRUE(t);
    const EvRouteResult& r = t->result;
    ASSERT_EQ(r.legs.size(), 2u);
    ASSERT_TRUE(r.legs[0].charge_stop);
    const auto& stop = *r.legs[0].charge_stop;
    const double planned = reserve + 10.0 + 1.0;  // reserve + 10 kWh to go + buffer
    // The leg after the stop costs 12 kWh, 2 km down the spur plus 10 km, so the car would arrive
    // at planned - 12; the gap to the reserve is 1.0 kWh for both reserves.
    const double shortfall = reserve - (planned - 12.0);
    EXPECT_EQ(stop.station_name, "Station #5");
    // The raise is the shortfall plus TOP_UP_MARGIN_KWH, the margin the charge time below counts
    // as 0.001 kWh.
    EXPECT_EQ(stop.battery_after_kwh, planned + (shortfall + TOP_UP_MARGIN_KWH));
    // Energy added counts from the 2 kWh the car has on reaching the spur after 12 km.
    EXPECT_DOUBLE_EQ(stop.energy_added_kwh, planned - 2.0 + shortfall + TOP_UP_MARGIN_KWH);
    EXPECT_DOUBLE_EQ(stop.charge_time_min, (planned - 2.0) / 50.0 * 60.0 + (shortfall + 0.001) / 50.0 * 60.0);
    EXPECT_EQ(r.legs[1].battery_start_kwh, stop.battery_after_kwh);
    EXPECT_GE(r.legs[1].battery_end_kwh, reserve);
    EXPECT_NEAR(r.legs[1].battery_end_kwh, reserve + TOP_UP_MARGIN_KWH, 1e-9);
    EXPECT_EQ(r.final_charge_kwh, r.legs[1].battery_end_kwh);
    // 24 km: 12 to the spur and 12 from it to the end.
    EXPECT_EQ(r.total_distance_m, 24000.0);
  }
}

// Charging at the spur cannot cover the rest of the road (capacity 17), so
// a station further on replaces it and the trip rejoins the first route.
graph::MappedGraph spur_road() { return open_road({31, true}); }

std::vector<ChargingStation> spur_and_road_stations(const graph::MappedGraph& g) {
  // The spur station has 50 kW and an operator; station 6 at node 15 has 22 kW and none.
  return {station_at(g, 31, 5, 50.0f, "Spur"), station_at(g, 15, 6, 22.0f)};
}

// A target above the capacity charges the replacement only to the capacity.
TEST(PlanEvRoute, UnrepairableLegIsReplacedByAnotherStationAndRejoinsTheRoute) {
  auto g = spur_road();
  for (const double target : {17.0, 20.0}) {
    SCOPED_TRACE(target);
    // Capacity 17, start 14, stop limit 1: the spur stop charges to 17, but the 22 km to the end
    // would leave -5 kWh, so a replacement is searched.
    const auto t =
        plan_trip(g, 0, 30, EvChargeParams{std::nullopt, 17.0, 14.0, 1.25, target, 1}, spur_and_road_stations(g));
    ASSERT_TRUE(t);
    const EvRouteResult& r = t->result;
    // Three legs: to the spur, back from the spur through node 10 to station 6 at node 15, then to
    // the end.
    ASSERT_EQ(r.legs.size(), 3u);
    std::vector<std::int64_t> second = {9000};
    for (std::int64_t id : osm_line(10, 15)) second.push_back(id);
    EXPECT_EQ(r.legs[1].nodes, second);
    EXPECT_EQ(r.legs[2].nodes, osm_line(15, 30));

    ASSERT_TRUE(r.legs[0].charge_stop && r.legs[1].charge_stop);
    EXPECT_EQ(r.legs[0].charge_stop->battery_after_kwh, 17.0);  // capped by the capacity
    EXPECT_EQ(r.legs[0].charge_stop->energy_added_kwh, 15.0);
    const auto& replaced = *r.legs[1].charge_stop;
    EXPECT_EQ(replaced.station_name, "?");
    EXPECT_EQ(replaced.station_id, 6);
    EXPECT_EQ(replaced.battery_after_kwh, 17.0);
    // After 7 km the car has 10 kWh and takes 7 to get back to 17.
    EXPECT_EQ(replaced.energy_added_kwh, 7.0);
    EXPECT_EQ(replaced.power_kw, 22.0f);
    EXPECT_DOUBLE_EQ(replaced.charge_time_min, 7.0 / 22.0 * 60.0);
    EXPECT_EQ(r.legs[1].battery_start_kwh, 17.0);
    EXPECT_EQ(r.legs[1].battery_end_kwh, 10.0);
    EXPECT_EQ(r.legs[2].battery_start_kwh, 17.0);
    EXPECT_EQ(r.final_charge_kwh, 2.0);
    EXPECT_EQ(r.charge_stops, 2u);
    // 34 km: 12 to the spur, 7 to node 15 and 15 to the end.
    EXPECT_EQ(r.total_distance_m, 34000.0);
    EXPECT_EQ(r.total_energy_wh, 34000.0);
    // The spur stop adds 15 kWh at 50 kW, 18 minutes, then the replacement adds 7 kWh at 22 kW.
    EXPECT_DOUBLE_EQ(r.total_charge_time_min, 18.0 + 7.0 / 22.0 * 60.0);
    ASSERT_EQ(t->leg_paths.size(), 3u);
    EXPECT_EQ(t->leg_paths[2], line_path(15, 30));
  }
}

// With capacity 16 the rest of the road after the replacement is still too
// long, so its stops are planned again from the level the replacement left.
TEST(PlanEvRoute, RemainderTooLongAfterAReplacementIsPlannedAgain) {
  auto g = spur_road();
  // Capacity and target 16: after the replacement charges to 16, the 15 km to the end would leave
  // 1 kWh, under the 1.25 reserve.
  const auto t =
      plan_trip(g, 0, 30, EvChargeParams{std::nullopt, 16.0, 14.0, 1.25, 16.0, 1}, spur_and_road_stations(g));
  ASSERT_TRUE(t);
  const EvRouteResult& r = t->result;
  ASSERT_EQ(r.legs.size(), 4u);
  // The new plan stops at the station just reached: a leg of one node that
  // adds nothing.
  EXPECT_THAT(r.legs[2].nodes, ElementsAre(1015));
  ASSERT_TRUE(r.legs[2].charge_stop);
  EXPECT_EQ(r.legs[2].charge_stop->station_name, "Station #6");
  EXPECT_EQ(r.legs[2].charge_stop->energy_added_kwh, 0.0);
  EXPECT_EQ(r.legs[2].charge_stop->charge_time_min, 0.0);
  EXPECT_FALSE(r.legs[3].charge_stop);
  EXPECT_EQ(r.charge_stops, 3u);
  // The replanned remainder still arrives with 1 kWh; the leg is emitted although no repair saves
  // it.
  EXPECT_EQ(r.final_charge_kwh, 1.0);
}

// A 59 km road: the stop at node 8 cannot cover the rest, node 29 replaces
// it and charges to 19.2 kWh, and the remaining 30 km are planned from
// there. Planned from the trip's 10 kWh no station would be in reach and the
// car would arrive with -10.8 kWh.
TEST(PlanEvRoute, RemainderIsPlannedFromTheLevelAfterTheReplacement) {
  auto g = open_road({60});
  const std::vector<ChargingStation> stations = {station_at(g, 8, 1), station_at(g, 29, 2), station_at(g, 46, 3)};
  // Capacity 24, start 10, target 19.2 and a stop limit of 1.
  const auto t = plan_trip(g, 0, 59, EvChargeParams{std::nullopt, 24.0, 10.0, 1.25, 19.2, 1}, stations);
  ASSERT_TRUE(t);
  const EvRouteResult& r = t->result;
  ASSERT_EQ(r.legs.size(), 4u);
  EXPECT_EQ(r.legs[1].nodes, osm_line(8, 29));
  ASSERT_TRUE(r.legs[1].charge_stop);
  EXPECT_EQ(r.legs[1].charge_stop->battery_after_kwh, 19.2);
  EXPECT_EQ(r.legs[2].nodes, osm_line(29, 46));
  EXPECT_EQ(r.legs[2].battery_start_kwh, 19.2);
  ASSERT_TRUE(r.legs[2].charge_stop);
  EXPECT_EQ(r.legs[2].charge_stop->station_id, 3);
  EXPECT_DOUBLE_EQ(r.final_charge_kwh, 2.25);
}

TEST(PlanEvRoute, ReplacementAttemptsAreBoundedByTheStopLimit) {
  auto g = spur_road();
  // With a stop limit of 0 the spur stop is still placed, but no replacement follows, so the last
  // leg runs from 17 kWh over 22 km.
  const auto t =
      plan_trip(g, 0, 30, EvChargeParams{std::nullopt, 17.0, 14.0, 1.25, 17.0, 0}, spur_and_road_stations(g));
  ASSERT_TRUE(t);
  const EvRouteResult& r = t->result;
  ASSERT_EQ(r.legs.size(), 2u);
  EXPECT_TRUE(r.legs[0].charge_stop);
  EXPECT_FALSE(r.legs[1].charge_stop);
  EXPECT_EQ(r.legs[1].battery_end_kwh, -5.0);  // emitted below the reserve
  EXPECT_EQ(r.charge_stops, 1u);
  EXPECT_EQ(r.final_charge_kwh, -5.0);
}

TEST(PlanEvRoute, NoStationInReachGivesOneLegArrivingBelowTheReserve) {
  auto g = open_road({21});
  const auto t = plan_trip(g, 0, 20, EvChargeParams{std::nullopt, 20.0, 12.0, 1.25, 15.0, 20}, {});
  ASSERT_TRUE(t);
  const EvRouteResult& r = t->result;
  ASSERT_EQ(r.legs.size(), 1u);
  EXPECT_FALSE(r.legs[0].charge_stop);
  EXPECT_EQ(r.legs[0].nodes, osm_line(0, 20));
  // 12 kWh at the start minus 20 km.
  EXPECT_EQ(r.final_charge_kwh, -8.0);
  EXPECT_EQ(r.charge_stops, 0u);
  EXPECT_EQ(r.legs[0].battery_end_kwh, -8.0);
}

// Stations 8 to 10 km back are in both search radii of node 10, and none is
// reachable from its 2 kWh: each of the three is searched once, although the
// wider pass and the repair of the leg test them again.
TEST(PlanEvRoute, EachSearchOfAPlanRunsOnce) {
  auto g = open_road({21});
  const std::vector<ChargingStation> behind = {station_at(g, 0, 1), station_at(g, 1, 2), station_at(g, 2, 3)};
  const auto t = plan_trip(g, 0, 20, EvChargeParams{std::nullopt, 20.0, 12.0, 1.25, 15.0, 20}, behind);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->result.charge_stops, 0u);
  // The trip, then node 10 to each station.
  EXPECT_EQ(t->searches.run, 4u);
  // The leg to the destination is the trip's route; the wider pass, and both
  // passes again for the repair, retest the three stations.
  EXPECT_EQ(t->searches.served_from_cache, 1u + 3u * 3u);
}

TEST(PlanEvRoute, TripWithoutRouteFailsWithTheSearchError) {
  // Node 3 is the isolated node, which has no edge, so no route reaches it.
  auto g = open_road({3, false, true});
  const auto t = plan_trip(g, 0, 3, EvChargeParams{std::nullopt, 20.0, 12.0, 1.25, 15.0, 20}, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), router::RouteFindError::no_route());
}

// ---- log lines ----

// Every line the planner writes, checked here once; the tests above assert
// what the plans are.
TEST(PlannerLog, EveryStepWritesItsLines) {
  using Lines = std::vector<testing::Matcher<std::string>>;
  // Builds the matcher for the full-route line: the cost prints with one decimal, and the explored
  // count varies, so only its digits are matched.
  auto full_route = [](int nodes, int explored_cost) {
    return MatchesRegex("INFO   Full route: " + std::to_string(nodes) + " nodes, cost=" + std::to_string(explored_cost) +
                        "\\.0, explored=[0-9]+");
  };
  // The graphs are opened once before the cases, so the lambdas can capture them by reference.
  const auto line21 = open_road({21});
  const auto spur21 = open_road({21, true});
  const auto spur31 = spur_road();
  const auto line31 = open_road({31});
  std::vector<ChargingStation> every_node;
  for (NodeIdx n = 0; n < 31; ++n) every_node.push_back(station_at(line31, n, 100 + n));
  const std::vector<ChargingStation> behind = {station_at(line21, 0, 1)};
  // 20 kWh capacity, 12 start and 1.25 reserve: a 20 km road runs 8 kWh under zero.
  const EvChargeParams short_of_20km{std::nullopt, 20.0, 12.0, 1.25, 15.0, 20};
  struct Case {
    const char* name;
    std::function<void()> run;
    Lines lines;
  };
  // Levels print with one decimal of the exact value, ties to even, so 1.25 shows as 1.2, 12.25 as
  // 12.2 and 2.25 as 2.2.
  const Case cases[] = {
      {"an edge missing from the graph",
       [&] { (void)simulate_battery(line21, Path{0, 2, 1}, test_vehicle(), 5.0, 1.0); },
       {"WARN Edge not found in graph: node 0 -> node 2"}},
      {"forward placement up to the stop limit",
       [&] {
         (void)build_charge_plan(line31, line_path(0, 30), EvChargeParams{std::nullopt, 5.0, 5.0, 1.25, 5.0, 2},
                                 test_vehicle(), by_distance(), every_node, 30, kSteps);
       },
       {"INFO   Place stop #1: ? (#103) near path[3], snap 0m", "INFO   Place stop #2: ? (#106) near path[6], snap 0m",
        "WARN Reached max charge stops (2) during planning"}},
      {"forward placement on a path the battery covers",
       [&] {
         // A copy starting at 30 kWh never drops below the reserve, yet placement still writes its
         // warning.
         EvChargeParams full = short_of_20km;
         full.initial_charge_kwh = 30.0;
         (void)build_charge_plan(line21, line_path(0, 20), full, test_vehicle(), by_distance(), behind, 20, kSteps);
       },
       {"WARN No reachable station found during forward placement"}},
      {"a trip within range",
       [&] { (void)plan_trip(open_road({11}), 0, 10, EvChargeParams{std::nullopt, 75.0, 30.0, 7.5, 60.0, 20}, {}); },
       {"INFO EV routing: start=0, end=10, battery=30.0/75.0 kWh, min=7.5 kWh", full_route(11, 10000),
        "INFO   Battery: 10.0 km, 10.0 kWh used, final=20.0 kWh, feasible=true"}},
      {"a planned stop",
       [&] {
         (void)plan_trip(line21, 0, 20, EvChargeParams{40.0, 20.0, 12.0, 1.25, 15.0, 20},
                         {station_at(line21, 10, 7, 150.0f, "Op A")});
       },
       {"INFO EV routing: start=0, end=20, battery=12.0/20.0 kWh, min=1.2 kWh", full_route(21, 20000),
        "INFO   Battery: 20.0 km, 20.0 kWh used, final=-8.0 kWh, feasible=false",
        "INFO   Place stop #1: Op A (#7) near path[10], snap 0m", "INFO   Plan: 2 waypoints (including destination)",
        "INFO   Leg: 10.0 km, 10.0 kWh, battery 12.0 -> 2.0, charge to 12.2 (+10.2, 15 min) at Op A",
        "INFO   Leg (final): 10.0 km, 10.0 kWh, battery 12.2 -> 2.2"}},
      {"a top-up at the previous stop",
       [&] {
         (void)plan_trip(spur21, 0, 20, EvChargeParams{std::nullopt, 20.0, 14.0, 1.25, 15.0, 20},
                         {station_at(spur21, 21, 5)});
       },
       {"INFO EV routing: start=0, end=20, battery=14.0/20.0 kWh, min=1.2 kWh", full_route(21, 20000),
        "INFO   Battery: 20.0 km, 20.0 kWh used, final=-6.0 kWh, feasible=false",
        "INFO   Place stop #1: ? (#5) near path[10], snap 0m", "INFO   Plan: 2 waypoints (including destination)",
        "INFO   Leg: 12.0 km, 12.0 kWh, battery 14.0 -> 2.0, charge to 12.2 (+10.2, 12 min) at Station #5",
        "WARN   Leg 21 -> 20: infeasible (battery 12.2 -> 0.2 kWh, short 1.0 kWh)",
        "INFO     Fix: charge 1.0 kWh more at Station #5 (was 12.2, now 13.3, +1 min)",
        "INFO   Leg (fixed, final): 12.0 km, battery 13.3 -> 1.3"}},
      {"a replacement whose remainder is feasible",
       [&] {
         (void)plan_trip(spur31, 0, 30, EvChargeParams{std::nullopt, 17.0, 14.0, 1.25, 17.0, 1},
                         spur_and_road_stations(spur31));
       },
       {"INFO EV routing: start=0, end=30, battery=14.0/17.0 kWh, min=1.2 kWh", full_route(31, 30000),
        "INFO   Battery: 30.0 km, 30.0 kWh used, final=-16.0 kWh, feasible=false",
        "INFO   Place stop #1: Spur (#5) near path[10], snap 0m", "WARN Reached max charge stops (1) during planning",
        "INFO   Plan: 2 waypoints (including destination)",
        "INFO   Leg: 12.0 km, 12.0 kWh, battery 14.0 -> 2.0, charge to 17.0 (+15.0, 18 min) at Spur",
        "WARN   Leg 31 -> 30: infeasible (battery 17.0 -> -5.0 kWh, short 6.2 kWh)",
        "INFO     Replaced with ? (#6, snap 0m), 7.0 km, battery 17.0 -> 10.0, charge to 17.0 (+7.0, 19 min)",
        "INFO     Remainder on original path feasible (15.0 km), no more stops",
        "INFO   Leg (final): 15.0 km, 15.0 kWh, battery 17.0 -> 2.0"}},
      {"a replacement whose remainder is planned again, and a leg no fix saves",
       [&] {
         (void)plan_trip(spur31, 0, 30, EvChargeParams{std::nullopt, 16.0, 14.0, 1.25, 16.0, 1},
                         spur_and_road_stations(spur31));
       },
       {"INFO EV routing: start=0, end=30, battery=14.0/16.0 kWh, min=1.2 kWh", full_route(31, 30000),
        "INFO   Battery: 30.0 km, 30.0 kWh used, final=-16.0 kWh, feasible=false",
        "INFO   Place stop #1: Spur (#5) near path[10], snap 0m", "WARN Reached max charge stops (1) during planning",
        "INFO   Plan: 2 waypoints (including destination)",
        "INFO   Leg: 12.0 km, 12.0 kWh, battery 14.0 -> 2.0, charge to 16.0 (+14.0, 17 min) at Spur",
        "WARN   Leg 31 -> 30: infeasible (battery 16.0 -> -6.0 kWh, short 7.2 kWh)",
        "INFO     Replaced with ? (#6, snap 0m), 7.0 km, battery 16.0 -> 9.0, charge to 16.0 (+7.0, 19 min)",
        "INFO   Place stop #1: ? (#6) near path[7], snap 0m", "WARN Reached max charge stops (1) during planning",
        "INFO     Replanned remainder: 2 waypoints from original path tail",
        "INFO   Leg: 0.0 km, 0.0 kWh, battery 16.0 -> 16.0, charge to 16.0 (+0.0, 0 min) at Station #6",
        "WARN   Leg 15 -> 30: infeasible (battery 16.0 -> 1.0 kWh, short 0.2 kWh)",
        "WARN     All fixes failed; emitting infeasible leg",
        "INFO   Leg (final): 15.0 km, 15.0 kWh, battery 16.0 -> 1.0"}},
      {"no station in reach",
       [&] { (void)plan_trip(line21, 0, 20, short_of_20km, {}); },
       {"INFO EV routing: start=0, end=20, battery=12.0/20.0 kWh, min=1.2 kWh", full_route(21, 20000),
        "INFO   Battery: 20.0 km, 20.0 kWh used, final=-8.0 kWh, feasible=false",
        "WARN No reachable station found near path[0..11]; aborting",
        "WARN No reachable station found during forward placement",
        "INFO   Plan: 1 waypoints (including destination)",
        "WARN   Leg 0 -> 20: infeasible (battery 12.0 -> -8.0 kWh, short 9.2 kWh)",
        "WARN     All fixes failed; emitting infeasible leg",
        "INFO   Leg (final): 20.0 km, 20.0 kWh, battery 12.0 -> -8.0"}},
  };
  // Each case captures only its own lines, and they must match in count and order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::LogCapture log(kTarget);
    c.run();
    EXPECT_THAT(log.take(), testing::ElementsAreArray(c.lines));
  }
}

TEST(NonMainlineAccess, SomeEdgeLeavesTheMotorwayAndTrunkNetwork) {
  EXPECT_TRUE(node_has_non_mainline_access(open_road({3}), 1));  // a residential road

  // Node 0: out-edges to 1 and 2; in-edges from 1 and 2; node 3 has no edges.
  auto make = [](std::uint8_t out_a, std::uint8_t out_b, std::uint8_t in_a, std::uint8_t in_b) {
    // All four nodes lie at (0, 0); only the classes of the four edges at node 0 change between
    // cases.
    fx::GraphDescription d;
    d.version = 6;
    // Node ids 1 to 4 take indices 0 to 3.
    d.nodes = {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}};
    d.edges = {{.source = 0, .target = 1, .highway_class = out_a},
               {.source = 0, .target = 2, .highway_class = out_b},
               {.source = 1, .target = 0, .highway_class = in_a},
               {.source = 2, .target = 0, .highway_class = in_b}};
    return d;
  };
  struct Case {
    const char* name;
    fx::GraphDescription d;
    bool expected;
  };
  // The expected results treat the values 0 to 3 as mainline and 4, 11 and 14 as not, whether the
  // edge leaves or enters node 0.
  const std::vector<Case> cases = {
      {"motorway out, residential in", make(0, 0, 0, 11), true},
      {"all mainline", make(0, 1, 2, 3), false},
      {"no class counts as non-mainline", make(0, 0, 14, 0), true},
      {"primary out", make(4, 0, 0, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::TempGraphFile file(c.d);
    auto g = graph::MappedGraph::open(file.path());
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(node_has_non_mainline_access(*g, 0), c.expected);
    // Node 3 has no edges at all, so no edge of it leaves the mainline.
    EXPECT_FALSE(node_has_non_mainline_access(*g, 3));
    EXPECT_FALSE(node_has_non_mainline_access(*g, 4));  // beyond the node count
  }
}

}  // namespace
}  // namespace korvane_routing::ev_routing_fast
