#pragma once
// The in-memory road graph of the `calculate` command: database nodes and
// the passable edges of one box, costed by a profile, with a cheapest-path
// search that never turns straight back.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "korvane_routing/core/error.hpp"

namespace trevix::road_graph {

struct Node {
  std::int64_t id = 0;
  std::int64_t osm_id = 0;
  float lat = 0.0f;
  float lon = 0.0f;
};

struct OutEdge {
  std::int64_t to = 0;
  float cost = 0.0f;
};

// Great-circle distance in kilometres on the 12742.0176 km-diameter sphere,
// computed in 64 bits from the 32-bit coordinates and narrowed.
float great_circle_km(float lat1, float lon1, float lat2, float lon2);

class RoadGraph;

// The nodes that a search from one start node reached when it ran out of
// states: all that any path from that start reaches, so that a goal outside
// them has no path from there either.
class Reachable {
 public:
  // False as well before a search has filled it.
  bool contains(std::int64_t id) const;
  bool filled() const { return graph_ != nullptr; }

 private:
  friend class RoadGraph;
  const RoadGraph* graph_ = nullptr;
  std::vector<bool> nodes_;  // by node index
};

class RoadGraph {
 public:
  // False (and nothing held) for id 0 and for an id already held: the first
  // node of an id wins, so the coordinates the edges were measured on stay.
  bool add_node(std::int64_t id, std::int64_t osm_id, float lat, float lon);

  // A directed edge; adding it again between the same two nodes replaces its
  // cost. False (and nothing changed) when either node is absent, or the
  // cost is NaN or negative, which a cheapest-path search cannot order.
  bool add_edge(std::int64_t from, std::int64_t to, float cost);

  // In the order they were first added; empty for an unknown id.
  std::vector<OutEdge> out_edges(std::int64_t id) const;
  bool has_out_edges(std::int64_t id) const;
  std::optional<Node> node(std::int64_t id) const;

  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edge_to_.size(); }

  static float distance_km(const Node& a, const Node& b) { return great_circle_km(a.lat, a.lon, b.lat, b.lon); }

  // Node ids of a cheapest path from `start` to `goal`, both included, that
  // never steps from v straight back to the node it entered v from; empty
  // when there is none. Fails for an id not held, or when `step_limit`
  // states have been expanded without reaching the goal. With `exhausted`,
  // a search that finds no path within half its step limit fills it with
  // the nodes it reached.
  korvane_routing::Result<std::vector<std::int64_t>> route(std::int64_t start, std::int64_t goal,
                                                           std::uint64_t step_limit,
                                                           Reachable* exhausted = nullptr) const;

 private:
  friend class Reachable;

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::optional<std::uint32_t> index_of(std::int64_t id) const;

  std::unordered_map<std::int64_t, std::uint32_t> index_;
  std::vector<Node> nodes_;
  // Per node, a singly linked list of its out-edges through flat arrays; an
  // edge's index is its search state "arrived at edge_to_ via this edge".
  std::vector<std::uint32_t> first_out_;
  std::vector<std::uint32_t> last_out_;
  std::vector<std::uint32_t> edge_from_;
  std::vector<std::uint32_t> edge_to_;
  std::vector<float> edge_cost_;
  std::vector<std::uint32_t> next_out_;
  // Smallest cost per kilometre of great-circle chord over all edges ever
  // added. A replaced cost only ever lowers it, which keeps it a lower bound.
  double min_cost_per_km_ = -1.0;  // negative: no edge with a chord yet
};

}  // namespace trevix::road_graph
