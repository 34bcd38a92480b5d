#pragma once
// Snapping a requested point to a usable node of the mapped graph.

#include <cstdint>
#include <optional>
#include <span>

#include "korvane_routing/graph.hpp"
#include "korvane_routing/spatial.hpp"

namespace trevix {

inline constexpr double SNAP_RADIUS_M = 500.0;
inline constexpr double SNAP_FALLBACK_RADIUS_M = 2000.0;
// A node with fewer than two out-edges is often a dead end or the tip of a
// one-way; counting it farther prefers a node the route can leave freely.
inline constexpr double LOW_DEGREE_PENALTY_M = 100.0;

// Out-edges of a node (the clamped out-edge range, so a corrupt file cannot
// make it wrap).
std::uint32_t out_degree(const korvane_routing::graph::MappedGraph& graph, korvane_routing::graph::NodeIdx n);

// Among candidates sorted nearest first: the lowest distance plus the
// low-degree penalty; on equal scores the earlier (nearer) one.
std::optional<korvane_routing::graph::NodeIdx> pick_snap_candidate(
    const korvane_routing::graph::MappedGraph& graph, std::span<const korvane_routing::spatial::NodeHit> candidates);

// The best usable node within SNAP_RADIUS_M of (lat, lon), else the nearest
// usable node within SNAP_FALLBACK_RADIUS_M (no penalty), else none.
std::optional<korvane_routing::graph::NodeIdx> snap_to_best_node(const korvane_routing::graph::MappedGraph& graph,
                                                                 double lat, double lon);

}  // namespace trevix
