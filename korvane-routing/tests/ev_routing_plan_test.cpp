#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "korvane_routing/ev_routing_plan.hpp"
#include "korvane_routing/spatial.hpp"
#include "log_capture.hpp"

namespace korvane_routing::ev_routing {
namespace {

namespace fx = trevix::fixtures;
using records::ChargingStation;
using ::testing::ElementsAre;

constexpr double kStepDeg = 0.009;  // about 1 km along the equator
constexpr std::int64_t kFirstId = 100;

double north_deg(double m) { return m / (spatial::kEarthRadiusM * spatial::kDegToRad); }

// A road of `nodes` nodes (ids 100, 101, ...) eastwards along the equator.
// Every edge costs 1 kWh and is 10 km long on paper, so the route averages
// 0.1 kWh/km, while the nodes lie only about 1 km apart.
struct Road {
  std::vector<std::int64_t> path;
  EdgeValueMap costs;
  EdgeValueMap lengths;
  NodeCoords coords;

  explicit Road(std::size_t nodes, bool with_lengths = true) {
    for (std::size_t k = 0; k < nodes; ++k) {
      const std::int64_t id = kFirstId + static_cast<std::int64_t>(k);
      path.push_back(id);
      coords[id] = {0.0, static_cast<double>(k) * kStepDeg};
      if (k > 0) {
        costs[{id - 1, id}] = 1000.0f;
        if (with_lengths) lengths[{id - 1, id}] = 100000.0f;
      }
    }
  }
  EvRouteResult plan(std::span<const ChargingStation> stations, const EvChargeParams& params) const {
    return plan_charge_stops(path, costs, lengths, coords, stations, params);
  }
};

// A station `m` metres north of road node k.
ChargingStation station_north_of(std::size_t k, double m, std::int64_t id = 7) {
  ChargingStation s;
  s.id = id;
  s.lat = north_deg(m);
  s.lon = static_cast<double>(k) * kStepDeg;
  return s;
}

EvChargeParams params(double initial, double min, double target, std::size_t max_stops = 20) {
  EvChargeParams p;
  p.battery_capacity_kwh = 100.0;
  p.initial_charge_kwh = initial;
  p.min_charge_kwh = min;
  p.charge_target_kwh = target;
  p.max_charge_stops = max_stops;
  return p;
}

std::vector<std::int64_t> ids(std::size_t from, std::size_t to) {
  std::vector<std::int64_t> v;
  for (std::size_t k = from; k <= to; ++k) v.push_back(kFirstId + static_cast<std::int64_t>(k));
  return v;
}

// ---- edge maps ----

TEST(BuildEdgeMaps, KeepsPassableEdgesAndTheLastOfEachNodePair) {
  auto car = profile::CarProfile::car_short();
  car.toll_avoid_countries["CH"] = true;
  const profile::RoutingProfile profile(car);
  auto edge = [](std::int64_t from, std::int64_t to, float m, bool toll = false) {
    records::EdgeData e;
    e.from_node = from;
    e.to_node = to;
    e.distance_m = m;
    e.is_toll = toll;
    e.country_code = "CH";
    return e;
  };
  const std::vector<records::EdgeData> edges{
      edge(1, 2, 100.0f),
      edge(2, 1, 100.0f, true),                                  // toll in an avoided country
      edge(2, 3, std::numeric_limits<float>::quiet_NaN()),       // a cost that is not a number
      edge(3, 4, std::numeric_limits<float>::max()),             // impassable by value
      edge(1, 2, 250.0f),                                        // replaces the first
  };
  const EdgeMaps maps = build_edge_maps(edges, profile);
  EXPECT_EQ(maps.edge_costs, (EdgeValueMap{{{1, 2}, 250.0f}}));
  EXPECT_EQ(maps.edge_lengths, (EdgeValueMap{{{1, 2}, 250.0f}}));
}

// The battery spends the energy of the edge, not its routing cost (which
// adds the time term): a residential kilometre posted 50 km/h.
TEST(BuildEdgeMaps, AnElectricProfileStoresCostLengthAndEnergy) {
  const auto profile = profile::RoutingProfile::by_name_with_config("ev-default", records::EvConfig{});
  records::EdgeData e;
  e.from_node = 5;
  e.to_node = 6;
  e.distance_m = 1000.0f;
  e.highway_type = "residential";
  e.speed_limit_kmh = 50;
  records::EdgeData climb = e;  // 100 m up, used only with both elevations
  climb.from_node = 6;
  climb.to_node = 7;
  climb.from_elevation_m = 400.0f;
  climb.to_elevation_m = 500.0f;
  records::EdgeData half_known = climb;
  half_known.from_node = 7;
  half_known.to_node = 8;
  half_known.from_elevation_m.reset();
  const EdgeMaps maps = build_edge_maps(std::vector{e, climb, half_known}, profile);
  EXPECT_EQ(maps.edge_costs.at({5, 6}), profile.compute_cost(e));
  EXPECT_NEAR(maps.edge_costs.at({5, 6}), 777.418, 5e-4);
  EXPECT_EQ(maps.edge_lengths.at({5, 6}), 1000.0f);
  const profile::EvProfile& ev = *profile.ev();
  EXPECT_NEAR(maps.edge_energy_wh.at({5, 6}), 191.574, 5e-4);
  EXPECT_EQ(maps.edge_energy_wh.at({5, 6}), ev.compute_energy_inline("residential", 50, 1000.0f, 0.0f, 0.0f, false, false));
  EXPECT_EQ(maps.edge_energy_wh.at({6, 7}), ev.compute_energy_inline("residential", 50, 1000.0f, 400.0f, 500.0f, true, true));
  EXPECT_EQ(maps.edge_energy_wh.at({7, 8}), maps.edge_energy_wh.at({5, 6}));

  const auto car = profile::RoutingProfile::by_name_with_config("car-fast", records::EvConfig{});
  EXPECT_TRUE(build_edge_maps(std::vector{e}, car).edge_energy_wh.empty());
}

// ---- nearest station ----

TEST(NearestStation, TakesTheNearestAndOnATieTheEarlierOne) {
  std::vector<ChargingStation> stations{station_north_of(0, 3000.0, 1), station_north_of(0, 2000.0, 2),
                                        station_north_of(0, -2000.0, 3)};
  const auto near = nearest_station(0.0, 0.0, stations);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->station->id, 2);
  EXPECT_EQ(near->distance_m, spatial::haversine_m(0.0, 0.0, stations[1].lat, stations[1].lon));
  EXPECT_FALSE(nearest_station(0.0, 0.0, {}));
}

// ---- planning ----

TEST(PlanChargeStops, EmptyAndOneNodeRoutesGiveOneLegAtTheStartLevel) {
  for (std::size_t nodes : {0u, 1u}) {
    const Road road(nodes);
    const EvRouteResult r = road.plan({}, params(30.0, 5.0, 60.0));
    ASSERT_EQ(r.legs.size(), 1u);
    EXPECT_EQ(r.legs[0], (RouteLeg{road.path, std::nullopt, 0.0, 0.0, 30.0, 30.0}));
    EXPECT_EQ(r.total_distance_m, 0.0);
    EXPECT_FALSE(std::signbit(r.total_distance_m));
    EXPECT_EQ(r.final_charge_kwh, 30.0);
    EXPECT_EQ(r.charge_stops, 0u);
  }
}

TEST(PlanChargeStops, FeasibleRouteIsOneLegWithoutAStop) {
  const Road road(6);
  const std::vector stations{station_north_of(2, 500.0)};
  const EvRouteResult r = road.plan(stations, params(10.0, 5.0, 8.0));
  ASSERT_EQ(r.legs.size(), 1u);
  EXPECT_EQ(r.legs[0], (RouteLeg{road.path, std::nullopt, 500000.0, 5000.0, 10.0, 5.0}));
  EXPECT_EQ(r.total_energy_wh, 5000.0);
  EXPECT_EQ(r.total_charge_time_min, 0.0);
  EXPECT_EQ(r.final_charge_kwh, 5.0);
}

// The planner's own estimate of the way from route node k to the station at
// 0.01 kWh/km, the rate of every Road.
double detour_kwh(std::size_t k, const ChargingStation& s) {
  const double d = spatial::haversine_m(0.0, static_cast<double>(k) * kStepDeg, s.lat, s.lon);
  return -(0.01 * ((d * -DETOUR_FACTOR) / 1000.0));
}

// 40 nodes, one station 1 km north of node 12, 20 kWh at the start, 5 kWh
// reserve, charging to 18 kWh. The stops exercise these rules:
//  1. the walk back passes at node 5, the refinement moves the stop to the
//     last passing node of the window, 14, stepping over node 13, which has
//     no coordinates;
//  2. past node 21 the station is beyond 10 km, so the last passing node of
//     the window (17..26 in the whole route) is 21;
//  3. to 5. nothing is within 10 km any more, so the 20 km pass takes the
//     walk-back node itself; the way to the station and back, spent at every
//     stop, brings the next shortfall a node earlier than charging on the
//     road would.
// Each leg spends the way back from the stop before it, its edges and the
// way to its own stop's station, so that its start less its energy is its
// end, and it starts with what the car left the stop before with.
TEST(PlanChargeStops, PlacesStopsLegByLegWithRefinementAndTheFarPass) {
  Road road(40);
  road.coords.erase(kFirstId + 13);
  const std::vector stations{station_north_of(12, 1000.0)};
  const ChargingStation& s = stations[0];
  const EvRouteResult r = road.plan(stations, params(20.0, 5.0, 18.0));

  const std::vector<std::pair<std::size_t, std::size_t>> spans{{0, 14},  {14, 21}, {21, 23},
                                                               {23, 25}, {25, 27}, {27, 39}};
  ASSERT_EQ(r.legs.size(), spans.size());
  double start = 20.0, way_back = 0.0, detours = 0.0, charge_time = 0.0;
  for (std::size_t i = 0; i < r.legs.size(); ++i) {
    SCOPED_TRACE(i);
    const RouteLeg& leg = r.legs[i];
    const auto [from, to] = spans[i];
    const double edges = static_cast<double>(to - from);
    const bool last = i + 1 == r.legs.size();
    const double detour = last ? 0.0 : detour_kwh(to, s);
    EXPECT_EQ(leg.nodes, ids(from, to));
    EXPECT_EQ(leg.distance_m, edges * 100000.0);
    EXPECT_DOUBLE_EQ(leg.energy_wh, (way_back + edges + detour) * 1000.0);
    EXPECT_DOUBLE_EQ(leg.battery_start_kwh, start);
    EXPECT_DOUBLE_EQ(leg.battery_end_kwh, start - way_back - edges - detour);
    detours += 2.0 * detour;
    if (last) {
      EXPECT_FALSE(leg.charge_stop);
      continue;
    }
    ASSERT_TRUE(leg.charge_stop);
    const double added = 18.0 - leg.battery_end_kwh;
    EXPECT_EQ(*leg.charge_stop, (ChargeStop{"Station #7", 7, added, (added / 50.0) * 60.0, 18.0, 50.0f}));
    charge_time += leg.charge_stop->charge_time_min;
    start = 18.0;
    way_back = detour;
  }
  EXPECT_EQ(r.charge_stops, 5u);
  EXPECT_EQ(r.total_distance_m, 3900000.0);
  EXPECT_DOUBLE_EQ(r.total_energy_wh, (39.0 + detours) * 1000.0);
  EXPECT_DOUBLE_EQ(r.total_charge_time_min, charge_time);
  EXPECT_GE(r.final_charge_kwh, 5.0);
}

TEST(PlanChargeStops, AtTheStopLimitTheLastLegArrivesBelowTheReserve) {
  const Road road(40);
  ChargingStation fast = station_north_of(12, 1000.0);
  fast.power_kw = 150.0f;
  fast.network = "Ionity";
  EvChargeParams p = params(20.0, 5.0, 18.0, 1);
  p.max_charge_power_kw = 40.0;
  const EvRouteResult r = road.plan(std::vector{fast}, p);
  ASSERT_EQ(r.legs.size(), 2u);
  const double detour = detour_kwh(14, fast);
  const double added = 18.0 - (6.0 - detour);
  EXPECT_EQ(r.legs[0].charge_stop, (ChargeStop{"Ionity", 7, added, (added / 40.0) * 60.0, 18.0, 40.0f}));
  EXPECT_EQ(r.legs[1].nodes, ids(14, 39));
  EXPECT_DOUBLE_EQ(r.legs[1].battery_end_kwh, 18.0 - detour - 25.0);
  EXPECT_EQ(r.final_charge_kwh, r.legs[1].battery_end_kwh);
  EXPECT_EQ(r.charge_stops, 1u);
}

TEST(PlanChargeStops, WithoutAUsableStationTheRouteStaysOneLeg) {
  struct Case {
    const char* name;
    bool stations;
    bool coords;
    double initial;  // 5.5: below the reserve right after the first edge
    double target = 18.0;
  };
  const Case cases[] = {
      {"no stations", false, true, 20.0},
      {"no coordinates", true, false, 20.0},
      {"shortfall at the first edge", true, true, 5.5},
      {"station beyond 20 km", true, true, 20.0},
      // The walk back tests node 5 alone (15 kWh): a car charged to the
      // target there would come back to the route with less.
      {"charging would leave the car with less", true, true, 20.0, 5.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(30);
    if (!c.coords) road.coords.clear();
    const double far = std::string_view(c.name) == "station beyond 20 km" ? 40000.0 : 1000.0;
    std::vector<ChargingStation> stations;
    if (c.stations) stations.push_back(station_north_of(3, far));
    const EvRouteResult r = road.plan(stations, params(c.initial, 5.0, c.target));
    ASSERT_EQ(r.legs.size(), 1u);
    EXPECT_EQ(r.legs[0].nodes, road.path);
    EXPECT_FALSE(r.legs[0].charge_stop);
    EXPECT_EQ(r.final_charge_kwh, c.initial - 29.0);
    EXPECT_EQ(r.charge_stops, 0u);
  }
}

// Without lengths the detour is priced at 0.16 kWh/km: 2.1 km from node 14
// (6 kWh) costs 0.504 kWh and breaks the 5.5 kWh floor, so node 13 wins.
TEST(PlanChargeStops, RouteWithoutLengthsUsesTheDefaultConsumption) {
  const Road road(30, /*with_lengths=*/false);
  const std::vector stations{station_north_of(14, 2100.0)};
  const EvRouteResult r = road.plan(stations, params(20.0, 5.0, 18.0));
  ASSERT_GE(r.legs.size(), 2u);
  EXPECT_EQ(r.legs[0].nodes, ids(0, 13));
  EXPECT_EQ(r.legs[0].distance_m, 0.0);
}

// ---- log lines ----

// Every line the planner writes, checked here once; the tests above assert
// what the plans are. A stop's route index counts within the rest of the
// route.
TEST(StopPlannerLog, EveryStepWritesItsLines) {
  Road gap(40);
  gap.coords.erase(kFirstId + 13);
  ChargingStation fast = station_north_of(12, 1000.0);
  fast.power_kw = 150.0f;
  const std::vector one{station_north_of(12, 1000.0)};
  const std::string no_station = "WARN No reachable charging station found; outputting route as single leg";
  struct Case {
    const char* name;
    std::function<EvRouteResult()> plan;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a feasible route", [] { return Road(6).plan(std::vector{station_north_of(2, 500.0)},
                                                            params(10.0, 5.0, 8.0)); },
       {}},
      {"stops leg by leg", [&] { return gap.plan(one, params(20.0, 5.0, 18.0)); },
       {"INFO   Charge stop 1: near node 114 (route index 14), station #7 (2237m from route), battery at split: "
        "6.0 kWh",
        "INFO   Charge stop 2: near node 121 (route index 7), station #7 (9062m from route), battery at split: "
        "11.0 kWh",
        "INFO   Charge stop 3: near node 123 (route index 2), station #7 (11054m from route), battery at split: "
        "15.9 kWh",
        "INFO   Charge stop 4: near node 125 (route index 2), station #7 (13048m from route), battery at split: "
        "15.8 kWh",
        "INFO   Charge stop 5: near node 127 (route index 2), station #7 (15045m from route), battery at split: "
        "15.8 kWh"}},
      {"the stop limit", [&] { return Road(40).plan(std::vector{fast}, params(20.0, 5.0, 18.0, 1)); },
       {"INFO   Charge stop 1: near node 114 (route index 14), station #7 (2237m from route), battery at split: "
        "6.0 kWh",
        "WARN Route requires more than 1 charge stops; last leg may arrive below reserve (-7.0 kWh)"}},
      {"no station", [] { return Road(30).plan({}, params(20.0, 5.0, 18.0)); }, {no_station}},
      {"a shortfall at the first edge",
       [] { return Road(30).plan(std::vector{station_north_of(3, 1000.0)}, params(5.5, 5.0, 18.0)); },
       {no_station}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::LogCapture log("korvane_routing::ev_routing");
    (void)c.plan();
    EXPECT_EQ(log.take(), c.lines);
  }
}

}  // namespace
}  // namespace korvane_routing::ev_routing
