// Battery simulation along graph paths, the charge-point search and the
// forward placement of charge stops.

#include "korvane_routing/ev_routing_fast.hpp"

#include <algorithm>
#include <cmath>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "ev_routing_fast_detail.hpp"

namespace korvane_routing::ev_routing_fast {
namespace {

constexpr const char* kTarget = "korvane_routing::ev_routing_fast";
using numtext::Fixed;

// The first stored out-edge of `from` that arrives at `to`.
std::optional<graph::EdgeView> edge_between(const MappedGraph& g, NodeIdx from, NodeIdx to) {
  // Only the first matching edge counts, so any later parallel edge from `from` to `to` is never
  // used for energy or length.
  for (graph::EdgeIdx i : g.out_edges(from))
    if (g.edge_target(i) == to) return g.edge(i);
  return std::nullopt;
}

double edge_energy_wh(const MappedGraph& g, const profile::EnergyTable& energy, NodeIdx from, NodeIdx to) {
  auto e = edge_between(g, from, to);
  // A pair with no stored edge costs 0 Wh here, so it drains nothing from the battery.
  return e ? static_cast<double>(energy.energy(*e)) : 0.0;
}

// The search of one path index: the first candidate, in score order, that is
// reachable from there.
class PointSearch {
 public:
  // Holds a reference to `sim.battery_kwh`, so the simulation must outlive this search.
  PointSearch(const detail::TripContext& trip, std::span<const NodeIdx> path, const BatterySim& sim,
              std::span<const std::int64_t> excluded)
      : trip_(trip), path_(path), b_(sim.battery_kwh), excluded_(excluded) {}

  const ChargingStation* first_reachable(std::size_t i, double radius_m) const {
    // Every candidate of a node below the margin is unreachable, so its
    // stations need not be collected at all.
    if (!(b_[i] > trip_.params.min_charge_kwh + RESERVE_MARGIN_KWH)) return nullptr;
    const NodeIdx n = path_[i];
    const MappedGraph& g = trip_.graph;
    // Candidates come in descending score, and the first one whose route is driveable is taken
    // even if a lower-scored one is closer.
    for (const StationCandidate& c :
         collect_candidates(trip_.stations, excluded_, trip_.params, g.lat(n), g.lon(n), radius_m))
      if (reachable(i, *c.station)) return c.station;
    return nullptr;
  }

 private:
  // A station counts as reachable only if it snaps to the graph, a route to it exists, and driving
  // that route from the level at path index i never drops below the reserve.
  bool reachable(std::size_t i, const ChargingStation& station) const {
    auto snapped = snap_station(trip_.graph, station);
    if (!snapped) return false;
    const auto& route = trip_.searches.find(path_[i], snapped->node);
    if (!route) return false;
    return simulate_battery(trip_.graph, route->path, trip_.ev, b_[i], trip_.params.min_charge_kwh).feasible;
  }

  const detail::TripContext& trip_;
  std::span<const NodeIdx> path_;
  const std::vector<double>& b_;
  std::span<const std::int64_t> excluded_;
};

}  // namespace

bool node_has_non_mainline_access(const MappedGraph& graph, NodeIdx n) {
  if (!graph.has_node(n)) return false;
  // Codes 0..3 are motorway, motorway_link, trunk, trunk_link; anything
  // else, including no class, is non-mainline.
  for (graph::EdgeIdx j : graph.out_edges(n))
    if (graph.has_node(graph.edge_target(j)) && graph.edge_highway_class(j) > 3) return true;
  // In-edges are checked by class only, without testing whether their source node is present.
  for (graph::InEdge in : graph.in_edges(n))
    if (graph.edge_highway_class(in.edge_index) > 3) return true;
  return false;
}

std::optional<spatial::NodeHit> snap_station(const MappedGraph& graph, const ChargingStation& station) {
  // Prefers a node with side-road access within STATION_SNAP_RADIUS_M, and falls back to any
  // routable node within the same radius. It gives nothing only when neither kind of node is
  // found.
  auto off_mainline = [&graph](NodeIdx n) { return graph.is_routable(n) && node_has_non_mainline_access(graph, n); };
  if (auto hit = spatial::find_nearest(graph, off_mainline, station.lat, station.lon, STATION_SNAP_RADIUS_M))
    return hit;
  auto usable = [&graph](NodeIdx n) { return graph.is_routable(n); };
  return spatial::find_nearest(graph, usable, station.lat, station.lon, STATION_SNAP_RADIUS_M);
}

// Fills `battery_kwh` with one level per path node, the start level included, and the edge arrays
// with one entry per edge. For example, a start of 10 kWh, edges of 3000 and 8000 Wh and a 2 kWh
// reserve give levels 10, 7 and -1, with first_below_min = 2. Index 0 is never flagged, even when
// `start_kwh` is already below the reserve.
BatterySim simulate_battery(const MappedGraph& graph, std::span<const NodeIdx> path, const profile::EvProfile& ev,
                            double start_kwh, double reserve_kwh) {
  const auto energy = profile::EnergyTable::prepare(ev);
  BatterySim sim;
  sim.battery_kwh.reserve(std::max<std::size_t>(path.size(), 1));
  sim.battery_kwh.push_back(start_kwh);
  if (path.size() > 1) {
    sim.edge_energy_wh.reserve(path.size() - 1);
    sim.edge_length_m.reserve(path.size() - 1);
  }
  for (std::size_t i = 1; i < path.size(); ++i) {
    double e = 0.0, l = 0.0;
    if (auto edge = edge_between(graph, path[i - 1], path[i])) {
      e = static_cast<double>(energy.energy(*edge));
      l = static_cast<double>(edge->distance_m);
    } else {
      // The missing edge adds 0 Wh and 0 m, so the totals undercount the path.
      KR_LOG_WARN(kTarget, "Edge not found in graph: node {} -> node {}", path[i - 1], path[i]);
    }
    sim.edge_energy_wh.push_back(e);
    sim.edge_length_m.push_back(l);
    const double level = sim.battery_kwh.back() - e / 1000.0;
    sim.battery_kwh.push_back(level);
    if (!sim.first_below_min && level < reserve_kwh) sim.first_below_min = i;
    sim.total_energy_wh += e;
    sim.total_distance_m += l;
  }
  sim.feasible = !sim.first_below_min;
  return sim;
}

std::vector<StationCandidate> collect_candidates(std::span<const ChargingStation> stations,
                                                 std::span<const std::int64_t> excluded_ids,
                                                 const EvChargeParams& params, double lat, double lon,
                                                 double radius_m) {
  struct Scored {
    StationCandidate c;
    double score;
  };
  std::vector<Scored> scored;
  for (const ChargingStation& s : stations) {
    if (std::find(excluded_ids.begin(), excluded_ids.end(), s.id) != excluded_ids.end()) continue;
    const double d = spatial::haversine_m(lat, lon, s.lat, s.lon);
    // Written as a negated `<=` so that a NaN distance is also rejected.
    if (!(d <= radius_m)) continue;
    // A missing power scores as MISSING_POWER_SCORE_KW, and any power is raised to at least
    // MIN_SCORE_POWER_KW before the vehicle cap is applied.
    float p32 = std::fmaxf(s.power_kw ? *s.power_kw : MISSING_POWER_SCORE_KW, MIN_SCORE_POWER_KW);
    double p = static_cast<double>(p32);
    if (params.max_charge_power_kw) p = std::fmin(p, *params.max_charge_power_kw);
    // The score favours high power and short distance. For example, 50 kW with distance plus
    // offset equal to 2000 m scores 0.025.
    scored.push_back({{&s, d}, p / (d + CANDIDATE_DISTANCE_OFFSET_M)});
  }
  // The stable sort keeps stations with equal scores in their input order. Only the top
  // MAX_CANDIDATES are returned.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<StationCandidate> out;
  out.reserve(std::min(scored.size(), MAX_CANDIDATES));
  for (std::size_t k = 0; k < scored.size() && k < MAX_CANDIDATES; ++k) out.push_back(scored[k].c);
  return out;
}

namespace detail {

const router::RouteResult& RouteSearches::find(NodeIdx from, NodeIdx to) {
  // try_emplace inserts an empty result on first sight of the pair, which is then filled in place.
  // A repeat of the pair, including one whose search failed, is served without searching again.
  auto [it, fresh] = done_.try_emplace(key(from, to));
  if (fresh) {
    ++counts_.run;
    it->second = router::find_route_with_approach(graph_, from, to, routing_, max_steps_, std::nullopt);
  } else {
    ++counts_.served_from_cache;
  }
  return it->second;
}

std::optional<ChargePoint> find_best_charge_point(const TripContext& trip, std::span<const NodeIdx> path,
                                                  const BatterySim& sim, std::span<const std::int64_t> excluded_ids) {
  // A first index below 2 leaves no node at index 1 or later before it to charge from, because the
  // walk never tries index 0.
  if (!sim.first_below_min || *sim.first_below_min < 2) return std::nullopt;
  const std::size_t n = *sim.first_below_min;
  // A simulation of another path cannot index this one.
  if (n >= path.size() || n >= sim.battery_kwh.size()) return std::nullopt;
  const std::vector<double>& b = sim.battery_kwh;
  const double min = trip.params.min_charge_kwh;
  const PointSearch search(trip, path, sim, excluded_ids);

  // Backward walk n-1, n-11, ... down to the last index not below 1.
  auto walk = [&](double radius_m) -> std::optional<ChargePoint> {
    // The subtraction never goes below 1: with a step of 10, n = 25 tries 24, 14 and 4, then stops
    // because 4 would fall below 1 after another step.
    for (std::size_t i = n - 1;; i -= SEARCH_STEP_NODES) {
      if (b[i] > min)
        if (const ChargingStation* s = search.first_reachable(i, radius_m)) return ChargePoint{i, s};
      if (i < SEARCH_STEP_NODES + 1) return std::nullopt;
    }
  };

  // The far radius is searched only when no node of the whole walk has a reachable station within
  // the near radius. A far hit is not moved forward.
  if (auto hit = walk(NEAR_SEARCH_RADIUS_M)) {
    // Move the stop as far forward as the window allows.
    const std::size_t end = std::min(hit->path_index + SEARCH_STEP_NODES, n);
    // Tries the nodes after the hit, up to one step further and before n, and keeps the latest one
    // that has a reachable station. It stops at the first node at or below the reserve. For
    // example, a hit at 14 with n = 25 tries 15 to 23.
    for (std::size_t j = hit->path_index + 1; j < end; ++j) {
      if (b[j] <= min) break;
      if (const ChargingStation* s = search.first_reachable(j, NEAR_SEARCH_RADIUS_M)) *hit = {j, s};
    }
    return hit;
  }
  return walk(FAR_SEARCH_RADIUS_M);
}

std::vector<Waypoint> build_charge_plan(const TripContext& trip, std::span<const NodeIdx> path, NodeIdx end_node,
                                        double start_kwh) {
  const MappedGraph& graph = trip.graph;
  const EvChargeParams& params = trip.params;
  struct PlacedStop {
    const ChargingStation* station;
    std::size_t path_index;
    double energy_to_next_kwh;
    NodeIdx node;
  };
  const auto energy = profile::EnergyTable::prepare(trip.ev);
  const std::size_t n = path.size();
  const double min = params.min_charge_kwh;
  std::vector<PlacedStop> placed;

  // Forward placement: drain along the path from the last stop, and where
  // the battery would fall below the reserve, stop at the best station of
  // that stretch and go on from there with a charged battery.
  std::size_t s = 0, i = 0;
  // `s` is where the current stretch starts and `b0` the level the car has there: the start charge
  // at first, the charge target after each stop.
  double b0 = start_kwh;
  double b = b0;
  while (i + 1 < n) {
    b = b - edge_energy_wh(graph, energy, path[i], path[i + 1]) / 1000.0;
    if (!(b < min)) {
      ++i;
      continue;
    }
    // The stretch runs from `s` through `i + 1`, the first node where the level falls below the
    // reserve. For example, s = 0 and i = 7 give nodes 0 to 8.
    const auto segment = path.subspan(s, i + 2 - s);
    const BatterySim sim = simulate_battery(graph, segment, trip.ev, b0, min);
    std::vector<std::int64_t> excluded;
    excluded.reserve(placed.size());
    // Stations already used are excluded, so the same station is never placed twice.
    for (const PlacedStop& p : placed) excluded.push_back(p.station->id);
    auto point = find_best_charge_point(trip, segment, sim, excluded);
    if (!point) {
      KR_LOG_WARN(kTarget, "No reachable station found near path[{}..{}]; aborting", s, i + 1);
      break;
    }
    // The point's index is relative to the stretch. Since it is at least 1, the new `s` is always
    // past the old one, and the loop always moves forward.
    const std::size_t p = s + point->path_index;
    const ChargingStation& station = *point->station;
    auto snapped = snap_station(graph, station);
    if (!snapped) {
      KR_LOG_WARN(kTarget, "Could not snap station #{} to graph; aborting placement", station.id);
      break;
    }
    KR_LOG_INFO(kTarget, "  Place stop #{}: {} (#{}) near path[{}], snap {}m", placed.size() + 1,
                ev_routing::station_display_name(station, "?"), station.id, p, Fixed(snapped->distance_m, 0));
    placed.push_back({&station, p, 0.0, snapped->node});
    // Planning stops once max_charge_stops stops are placed, even if the rest of the path stays
    // below the reserve.
    if (placed.size() >= params.max_charge_stops) {
      KR_LOG_WARN(kTarget, "Reached max charge stops ({}) during planning", params.max_charge_stops);
      break;
    }
    // Draining restarts at the stop with the charge target. The edges between the stop and `i` are
    // counted again from that level.
    s = p;
    i = p;
    b0 = params.charge_target_kwh;
    b = b0;
  }

  const Waypoint destination{std::nullopt, 0.0, end_node};
  if (placed.empty()) {
    KR_LOG_WARN(kTarget, "No reachable station found during forward placement");
    // With no stop placed, the plan is only the destination, and the caller drives the whole path
    // in one leg.
    return {destination};
  }
  // Each stop's energy runs to the next stop's path index, or to the last node for the final stop.
  // For example, stops at 14 and 30 on a 50-node path sum edges 14–29 and 30–48.
  for (std::size_t k = 0; k < placed.size(); ++k) {
    const std::size_t z = k + 1 < placed.size() ? placed[k + 1].path_index : n - 1;
    double sum = 0.0;
    for (std::size_t j = placed[k].path_index; j < z; ++j) sum += edge_energy_wh(graph, energy, path[j], path[j + 1]);
    placed[k].energy_to_next_kwh = sum / 1000.0;
  }
  std::vector<Waypoint> plan;
  plan.reserve(placed.size() + 1);
  for (const PlacedStop& p : placed) plan.push_back({*p.station, p.energy_to_next_kwh, p.node});
  plan.push_back(destination);
  return plan;
}

}  // namespace detail

// A fresh search cache is built for each call, so nothing is shared between calls.
std::optional<ChargePoint> find_best_charge_point(const MappedGraph& graph, std::span<const NodeIdx> path,
                                                  const BatterySim& sim, const EvChargeParams& params,
                                                  const profile::EvProfile& ev,
                                                  const profile::RoutingProfile& routing,
                                                  std::span<const ChargingStation> stations,
                                                  std::span<const std::int64_t> excluded_ids,
                                                  std::size_t max_steps) {
  detail::RouteSearches searches(graph, routing, max_steps);
  return detail::find_best_charge_point({graph, params, ev, stations, searches}, path, sim, excluded_ids);
}

std::vector<Waypoint> build_charge_plan(const MappedGraph& graph, std::span<const NodeIdx> path,
                                        const EvChargeParams& params, const profile::EvProfile& ev,
                                        const profile::RoutingProfile& routing,
                                        std::span<const ChargingStation> stations, NodeIdx end_node,
                                        std::size_t max_steps) {
  detail::RouteSearches searches(graph, routing, max_steps);
  // The walk starts from the trip's initial charge over the whole given path.
  return detail::build_charge_plan({graph, params, ev, stations, searches}, path, end_node, params.initial_charge_kwh);
}

}  // namespace korvane_routing::ev_routing_fast
