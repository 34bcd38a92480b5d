#pragma once
// What the steps of one trip plan share: the trip's inputs and the route
// searches made for it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "korvane_routing/ev_routing_fast.hpp"

namespace korvane_routing::ev_routing_fast::detail {

// The route searches of one plan. A search between the same two nodes, on
// the same graph with the same profile and step budget, always gives the
// same answer, so each pair is searched once and its repeats are served
// from memory: the second pass of the charge-point search retests the
// stations of the first, and the repair of a leg repeats the searches of
// the forward placement along the same path.
class RouteSearches {
 public:
  RouteSearches(const MappedGraph& graph, const profile::RoutingProfile& routing, std::size_t max_steps)
      : graph_(graph), routing_(routing), max_steps_(max_steps) {}

  // The reference stays valid for the lifetime of this object.
  const router::RouteResult& find(NodeIdx from, NodeIdx to);
  RouteSearchCounts counts() const { return counts_; }

 private:
  static std::uint64_t key(NodeIdx from, NodeIdx to) { return (std::uint64_t{from} << 32) | to; }

  const MappedGraph& graph_;
  const profile::RoutingProfile& routing_;
  std::size_t max_steps_;
  // Node-based: references to entries survive later insertions.
  std::unordered_map<std::uint64_t, router::RouteResult> done_;
  RouteSearchCounts counts_;
};

// The inputs of one plan, lent by the caller, and its searches.
struct TripContext {
  const MappedGraph& graph;
  const EvChargeParams& params;
  const profile::EvProfile& ev;
  std::span<const ChargingStation> stations;
  RouteSearches& searches;
};

std::optional<ChargePoint> find_best_charge_point(const TripContext& trip, std::span<const NodeIdx> path,
                                                  const BatterySim& sim, std::span<const std::int64_t> excluded_ids);

// The walk starts at `start_kwh`: the trip's initial charge for the whole
// route, the level after a replacement stop for the rest of it.
std::vector<Waypoint> build_charge_plan(const TripContext& trip, std::span<const NodeIdx> path, NodeIdx end_node,
                                        double start_kwh);

}  // namespace korvane_routing::ev_routing_fast::detail
