#pragma once
// Charge planning on a route over database edges: the edge maps built from
// the loaded edges, the nearest station of a node, and the planner that
// splits the route at stations. No graph and no route search.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvane_routing/ev_routing.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/records.hpp"

namespace korvane_routing::ev_routing {

// The road to a station is taken as this many times the straight line.
inline constexpr double DETOUR_FACTOR = 1.5;
// Assumed when the route has no length to average over.
inline constexpr double DEFAULT_CONSUMPTION_KWH_PER_KM = 0.16;

// (from_node, to_node) of a database edge.
using NodePair = std::pair<std::int64_t, std::int64_t>;
struct NodePairHash {
  std::size_t operator()(const NodePair& p) const noexcept {
    const auto a = static_cast<std::uint64_t>(p.first);
    const auto b = static_cast<std::uint64_t>(p.second);
    return std::hash<std::uint64_t>{}(a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2)));
  }
};
using EdgeValueMap = std::unordered_map<NodePair, float, NodePairHash>;

struct EdgeMaps {
  EdgeValueMap edge_costs;      // profile cost: chooses the route
  EdgeValueMap edge_lengths;    // m
  EdgeValueMap edge_energy_wh;  // what the battery spends (electric-vehicle profiles only)
};

struct NodeCoord {
  double lat = 0.0;
  double lon = 0.0;
};
using NodeCoords = std::unordered_map<std::int64_t, NodeCoord>;

// Costs every edge with the profile; impassable (and NaN) costs are left
// out, and a later edge with the same node pair replaces an earlier one.
// The energy is the electric-vehicle profile's edge energy, as on the mapped
// graph; a car profile spends none.
EdgeMaps build_edge_maps(std::span<const records::EdgeData> edges, const profile::RoutingProfile& profile);

struct NearestStation {
  const records::ChargingStation* station = nullptr;  // into the caller's list
  double distance_m = 0.0;
};
// Great-circle nearest station; ties go to the earlier one. None for an
// empty list.
std::optional<NearestStation> nearest_station(double lat, double lon,
                                              std::span<const records::ChargingStation> stations);

// Splits the route at stations near the points where the battery would drop
// below the reserve, draining it by `edge_energy_wh`. The way to a station
// and back is estimated (1.5 times the straight line at the route's average
// consumption) and spent, not routed: the way there on the leg that ends at
// the stop, the way back on the leg that starts there, so that every leg's
// start less its energy is its end and each leg starts with the level the
// car left the last stop with. A station is used only when the car comes
// back to the route with more than it had when it left it. Never fails and
// returns at least one leg; when no stop can be placed the last leg may
// arrive below the reserve.
EvRouteResult plan_charge_stops(std::span<const std::int64_t> path, const EdgeValueMap& edge_energy_wh,
                                const EdgeValueMap& edge_lengths, const NodeCoords& node_coords,
                                std::span<const records::ChargingStation> stations, const EvChargeParams& params);

// The legs of a plan by their database node ids, for check_plan_reaches. A
// leg without nodes goes nowhere and is left out.
std::vector<LegEnd> leg_ends(const EvRouteResult& result);

}  // namespace korvane_routing::ev_routing
