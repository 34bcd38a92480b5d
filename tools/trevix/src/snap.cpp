/*
 * Chooses the graph node a requested coordinate attaches to. snap_to_best_node first gathers
 * routable nodes within the snap radius and passes them to pick_snap_candidate, which scores each
 * by its distance plus a penalty when its out-degree is below two. Only when that first search
 * finds nothing does it ask for the single nearest routable node in the wider fallback radius.
 */
#include "snap.hpp"

namespace trevix {

using korvane_routing::graph::MappedGraph;
using korvane_routing::graph::NodeIdx;

std::uint32_t out_degree(const MappedGraph& graph, NodeIdx n) { return graph.out_edges(n).size(); }

std::optional<NodeIdx> pick_snap_candidate(const MappedGraph& graph,
                                           std::span<const korvane_routing::spatial::NodeHit> candidates) {
  if (candidates.empty()) return std::nullopt;
  auto score = [&](const korvane_routing::spatial::NodeHit& c) {
    return c.distance_m + (out_degree(graph, c.node) < 2 ? LOW_DEGREE_PENALTY_M : 0.0);
  };
  std::size_t best = 0;
  double best_score = score(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    // For example, a node 50 m away with one out-edge scores 150 and loses to a node 120 m away
    // with three out-edges, which scores 120.
    const double s = score(candidates[i]);
    if (best_score > s) {
      best = i;
      best_score = s;
    }
  }
  return candidates[best].node;
}

std::optional<NodeIdx> snap_to_best_node(const MappedGraph& graph, double lat, double lon) {
  namespace spatial = korvane_routing::spatial;
  const auto routable = [&graph](NodeIdx n) { return graph.is_routable(n); };
  const auto candidates = spatial::find_within(graph, routable, lat, lon, SNAP_RADIUS_M);
  // An empty span cannot reach pick_snap_candidate from here, so its nullopt branch only serves
  // other callers.
  if (!candidates.empty()) return pick_snap_candidate(graph, candidates);
  const auto nearest = spatial::find_nearest(graph, routable, lat, lon, SNAP_FALLBACK_RADIUS_M);
  if (!nearest) return std::nullopt;
  return nearest->node;
}

}  // namespace trevix
