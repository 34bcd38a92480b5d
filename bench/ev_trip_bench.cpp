// Electric-vehicle trip planning over the mapped graph: a 300 km trip on a
// synthetic road network of about 205,000 nodes with 500 charging stations,
// once where the stations can be reached (the plan stops three times) and
// once where every station sits on a hill the battery cannot climb, so that
// every candidate is searched and none is taken. Each prints the route
// searches run, the searches served from the plan's cache, and the wall time
// per plan.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVIX_BENCH=ON
//   cmake --build build-bench --target ev_trip_bench && build-bench/bench/ev_trip_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph_writer.hpp"
#include "korvane_routing/charging.hpp"
#include "korvane_routing/config.hpp"
#include "korvane_routing/ev_routing_fast.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/spatial.hpp"
#include "lattice.hpp"

namespace {

namespace fx = trevix::fixtures;
namespace kr = korvane_routing;
using kr::charging::ChargingStation;
using kr::graph::MappedGraph;
using kr::graph::NodeIdx;

// 320 x 640 streets 500 m apart: 160 km by 315 km.
constexpr trevix::bench::LatticeShape kShape{320, 640, 0.0045f, 0.0065f, 5000};
constexpr std::uint32_t kTripRow = 160;
constexpr std::uint32_t kStartCol = 8, kEndCol = 414;  // 200 km apart, 300 km by road
constexpr int kStations = 500;
// A climb of 6000 m costs more than the whole battery.
constexpr std::uint16_t kHillTopDm = 60000;
constexpr std::size_t kMaxSteps = 50000000;

// An electric van: about 0.43 kWh per km on these streets.
kr::config::EvConfig van() {
  kr::config::EvConfig v;
  v.vehicle_mass_kg = 3500.0f;
  v.base_consumption_wh_per_km = 400.0f;
  v.battery_capacity_kwh = 57.0f;
  return v;
}

// Full at the start, 10 % reserve, 80 % target, at most 20 stops.
kr::ev_routing::EvChargeParams charge_params(const kr::config::EvConfig& v) {
  kr::ev_routing::EvChargeParams p;
  p.battery_capacity_kwh = v.battery_capacity_kwh;
  p.initial_charge_kwh = p.battery_capacity_kwh;
  p.min_charge_kwh = 0.1 * p.battery_capacity_kwh;
  p.charge_target_kwh = p.battery_capacity_kwh * static_cast<double>(v.charge_target_pct);
  p.max_charge_stops = 20;
  return p;
}

struct Trip {
  std::unique_ptr<fx::TempGraphFile> file;
  std::unique_ptr<MappedGraph> graph;
  std::vector<ChargingStation> stations;
  NodeIdx start = kr::graph::kNoNode, end = kr::graph::kNoNode;
};

// The stations stand at random lattice crossings; with `on_hills` each one
// is moved onto a node of its own, 50 m north, joined to the crossing by a
// two-way street that climbs 6000 m.
Trip make_trip(bool on_hills) {
  fx::GraphDescription d = trevix::bench::road_lattice(kShape);
  std::mt19937 rng(2024);
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(d.nodes.size()) - 1);
  Trip t;
  for (int k = 0; k < kStations; ++k) {
    const std::uint32_t at = pick(rng);
    fx::GraphNode where = d.nodes[at];
    if (on_hills) {
      const auto top = static_cast<std::uint32_t>(d.nodes.size());
      where = {where.lat + 0.00045f, where.lon, 100000000 + k};
      d.nodes.push_back(where);
      d.edges.push_back({.source = at, .target = top, .length_dm = 500, .flags = fx::kFlagElevation,
                         .from_elevation_dm = 0, .to_elevation_dm = kHillTopDm});
      d.edges.push_back({.source = top, .target = at, .length_dm = 500, .flags = fx::kFlagElevation,
                         .from_elevation_dm = kHillTopDm, .to_elevation_dm = 0});
    }
    ChargingStation s;
    s.id = k + 1;
    s.source = "bench";
    s.lat = where.lat;
    s.lon = where.lon;
    s.power_kw = 50.0f;
    t.stations.push_back(std::move(s));
  }
  t.file = std::make_unique<fx::TempGraphFile>(d);
  auto g = MappedGraph::open(t.file->path());
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().message().c_str());
    std::abort();
  }
  t.graph = std::make_unique<MappedGraph>(std::move(*g));
  const auto usable = [&g = *t.graph](NodeIdx n) { return g.is_routable(n); };
  const auto node_at = [&](std::uint32_t col) {
    const fx::GraphNode& p = d.nodes[kTripRow * kShape.cols + col];
    auto hit = kr::spatial::find_nearest(*t.graph, usable, p.lat, p.lon, 2000.0);
    if (!hit) std::abort();
    return hit->node;
  };
  t.start = node_at(kStartCol);
  t.end = node_at(kEndCol);
  return t;
}

void BM_PlanEvTrip(benchmark::State& state, bool on_hills) {
  static Trip trips[2];
  Trip& t = trips[on_hills];
  if (!t.graph) t = make_trip(on_hills);
  const kr::config::EvConfig vehicle = van();
  const kr::profile::RoutingProfile routing = kr::profile::EvProfile::from_config(vehicle);
  const kr::profile::EvProfile& ev = *routing.ev();
  const kr::ev_routing::EvChargeParams params = charge_params(vehicle);
  kr::ev_routing_fast::EvRouteFastResult last;
  for (auto _ : state) {
    auto r = kr::ev_routing_fast::plan_ev_route(*t.graph, t.start, t.end, routing, ev, params, t.stations, kMaxSteps);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    last = std::move(*r);
  }
  state.counters["searches_run"] = double(last.searches.run);
  state.counters["searches_cached"] = double(last.searches.served_from_cache);
  state.counters["charge_stops"] = double(last.result.charge_stops);
  state.counters["trip_km"] = last.result.total_distance_m / 1000.0;
  state.counters["arrival_kwh"] = last.result.final_charge_kwh;
}

}  // namespace

BENCHMARK_CAPTURE(BM_PlanEvTrip, stations_in_reach, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlanEvTrip, no_station_in_reach, true)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
