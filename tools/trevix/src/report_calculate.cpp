/*
 * Measures a route of database node ids for the calculate command and turns it into the console
 * report and GeoJSON properties. EdgeByPair indexes the loaded edges by node pair.
 * measure_database_route walks the route over the road graph for coordinates and step lengths, and
 * looks each step up in that index for elevations and, under car profiles, a timed cost. The
 * RouteMetrics it fills feed route_report_text and calculate_route_properties. The index must be
 * built first, and its edge list kept alive while it is used.
 */
#include "report_calculate.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvane_routing/core/console.hpp"
#include "korvane_routing/core/numtext.hpp"

namespace trevix {

namespace kr = korvane_routing;
using kr::database::EdgeData;

namespace {

constexpr std::size_t MAX_LISTED_NODE_IDS = 10;

// Clamps to the uint32 range before casting, since the cast is undefined outside it; NaN fails v >
// 0.0 and gives 0.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

std::string id_list(std::span<const std::int64_t> ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

}  // namespace

EdgeByPair EdgeByPair::build(std::span<const EdgeData> edges) {
  EdgeByPair m;
  m.edges_ = edges;
  m.index_.reserve(edges.size());
  // Assignment rather than emplace, so a later edge with the same pair overwrites the index and
  // the earlier one is no longer reachable through find.
  for (std::size_t i = 0; i < edges.size(); ++i) m.index_[{edges[i].from_node, edges[i].to_node}] = i;
  return m;
}

const EdgeData* EdgeByPair::find(std::int64_t from, std::int64_t to) const {
  auto it = index_.find({from, to});
  return it == index_.end() ? nullptr : &edges_[it->second];
}

const EdgeData* EdgeByPair::first_leaving(std::int64_t from) const {
  for (const EdgeData& e : edges_) {
    // Looks the pair up again, so the result is the edge that won that pair in build, not
    // necessarily e itself.
    if (e.from_node == from) return find(e.from_node, e.to_node);
  }
  return nullptr;
}

RouteMetrics measure_database_route(std::span<const std::int64_t> route, const road_graph::RoadGraph& graph,
                                    const EdgeByPair& edge_by_pair, const kr::profile::RoutingProfile& profile) {
  RouteMetrics m;
  std::optional<kr::profile::CarProfile> timing;
  if (const auto* car = profile.car()) {
    if (car->shortest) {
      timing = kr::profile::CarProfile::car_fast();
      timing->toll_avoid_countries = car->toll_avoid_countries;
    } else {
      timing = *car;
    }
    // Set before the empty check, so a car route with no nodes still reports zero seconds.
    m.estimated_time_s = 0.0;
  }
  if (route.empty()) return m;
  m.positions.reserve(route.size());

  // Route ids come from the graph's own search, so every node is held.
  auto node_of = [&](std::int64_t id) { return graph.node(id).value_or(road_graph::Node{}); };

  const road_graph::Node first = node_of(route[0]);
  const EdgeData* first_edge = route.size() > 1 ? edge_by_pair.find(route[0], route[1]) : nullptr;
  // A one-node route, or a first step with no loaded edge, falls back to any edge leaving the
  // start for the head's elevation.
  if (!first_edge) first_edge = edge_by_pair.first_leaving(route[0]);
  Position head{first.lon, first.lat, std::nullopt};
  if (first_edge && first_edge->from_elevation_m) {
    head.elevation_m = round1(*first_edge->from_elevation_m);
    m.note_elevation(*first_edge->from_elevation_m);
  }
  m.positions.push_back(head);

  for (std::size_t i = 0; i + 1 < route.size(); ++i) {
    const road_graph::Node u = node_of(route[i]);
    const road_graph::Node v = node_of(route[i + 1]);
    // Every step adds its length, even when no loaded edge matches it; elevation and time need the
    // edge.
    m.distance_m += road_graph::RoadGraph::distance_km(u, v) * 1000.0f;
    Position pos{v.lon, v.lat, std::nullopt};
    if (const EdgeData* edge = edge_by_pair.find(u.id, v.id)) {
      // Both ends must be known; a half-known edge leaves the position without elevation and the
      // climb untouched.
      if (edge->from_elevation_m && edge->to_elevation_m) {
        m.add_climb(*edge->from_elevation_m, *edge->to_elevation_m);
        pos.elevation_m = round1(*edge->to_elevation_m);
      }
      if (timing) {
        const float c = timing->compute_cost(*edge);
        // Impassable costs are skipped rather than summed, so the estimate counts only passable
        // edges.
        if (c < kr::profile::IMPASSABLE) *m.estimated_time_s += c;
      }
    }
    m.positions.push_back(pos);
  }
  return m;
}

HoursMinutes split_estimated_time(double seconds) {
  if (!(seconds > 0.0)) return {};
  // Example: 7170 s gives floor(1.99) = 1 hour and round(3570 / 60) = round(59.5) = 60 minutes,
  // which the carry below turns into 2 h 0 min.
  HoursMinutes t{saturate_u32(std::floor(seconds / 3600.0)),
                 saturate_u32(std::round(std::fmod(seconds, 3600.0) / 60.0))};
  if (t.minutes >= 60) {
    t.minutes = 0;
    // The guard keeps saturated hours from wrapping to zero.
    if (t.hours < 0xFFFFFFFFu) ++t.hours;
  }
  return t;
}

std::string route_report_text(const RouteSummary& summary, std::span<const std::int64_t> route,
                              const RouteMetrics& metrics) {
  std::string out = "\n=== Route Calculation Results ===\n";
  append_route_summary(out, summary, metrics);
  auto it = std::back_inserter(out);
  if (metrics.estimated_time_s) {
    const HoursMinutes t = split_estimated_time(*metrics.estimated_time_s);
    // With hours, minutes are padded to two digits, as in "1h 05min"; under an hour only minutes
    // print, as in "45 min".
    if (t.hours > 0)
      fmt::format_to(it, "Estimated time: {}h {:02}min\n", t.hours, t.minutes);
    else
      fmt::format_to(it, "Estimated time: {} min\n", t.minutes);
  }
  append_elevation_block(out, metrics);
  if (route.size() <= MAX_LISTED_NODE_IDS)
    fmt::format_to(it, "\nRoute node IDs: {}\n", id_list(route));
  else
    fmt::format_to(it, "\nRoute node IDs (first {}): {}\n", MAX_LISTED_NODE_IDS,
                   id_list(route.first(MAX_LISTED_NODE_IDS)));
  return out;
}

void print_route_report(const kr::profile::RoutingProfile& profile, LatLon start, LatLon end,
                        std::span<const std::int64_t> route, const RouteMetrics& metrics) {
  const RouteSummary summary{profile.name(), profile.cost_unit(), start, end, route.size()};
  kr::console::print(route_report_text(summary, route, metrics));
}

Json calculate_route_properties(const RouteSummary& summary, const RouteMetrics& metrics) {
  Json p = common_route_properties(summary, metrics);
  if (metrics.estimated_time_s) p["estimated_time_s"] = std::round(*metrics.estimated_time_s);
  return p;
}

}  // namespace trevix
