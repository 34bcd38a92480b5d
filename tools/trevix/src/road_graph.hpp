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

// What a search from one start node reached when it ran out of states: all
// that any path from that start reaches, so that a goal outside it has no
// path from there either.
class Reachable {
 public:
  // False as well before a search has filled it.
  bool contains(std::int64_t id) const;
  bool filled() const { return graph_ != nullptr; }
  // How many states (directed edges) the search reached.
  std::size_t states() const { return state_count_; }

 private:
  friend class RoadGraph;
  const RoadGraph* graph_ = nullptr;
  std::vector<bool> nodes_;   // by node index
  std::vector<bool> states_;  // by edge index
  std::size_t state_count_ = 0;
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
  // what it reached.
  korvane_routing::Result<std::vector<std::int64_t>> route(std::int64_t start, std::int64_t goal,
                                                           std::uint64_t step_limit,
                                                           Reachable* exhausted = nullptr) const;

  // The nodes that paths from `start` reach before they take a state that
  // `known` reached, `start` included and in no order. Those and the nodes
  // of `known` are all that paths from `start` reach, since every state
  // after one of `known` is one of `known`. Nothing when more than
  // `max_states` states lie outside `known`, or for an id not held.
  std::optional<std::vector<std::int64_t>> reach_outside(std::int64_t start, const Reachable& known,
                                                         std::size_t max_states) const;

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
