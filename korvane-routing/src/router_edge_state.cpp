// The edge-state search: turn-restricted forward A* over (node, arriving
// edge) states, for graphs with forbidden edge pairs. It honours the pairs
// and the forbidden OSM node triples, and charges sharp turns at junctions.

#include <algorithm>
#include <cmath>
#include <optional>

#include "router_restricted.hpp"

namespace korvane_routing::router {

namespace {

using detail::kImprove;
using detail::kStale;
using detail::kUnreached;
using graph::EdgeIdx;
using graph::kNoEdge;
using graph::kNoNode;
using graph::NodeIdx;

struct EdgeEntry {
  double f;
  double g;
  StateIdx state;
  NodeIdx node;  // the state's node, so that a pop reads no edge record
};
struct EdgeLater {
  bool operator()(const EdgeEntry& x, const EdgeEntry& y) const { return x.f > y.f; }
};

// An edge-state label also keeps the bearing of its edge, taken from the
// node it leaves: a node is expanded once per arriving state, and the sharp-
// turn rule reads the bearings of all its out-edges each time.
// It names the parent's node too, the source p of the turn rules, so that
// an expansion reads no edge record of its parent.
struct EdgeLabel {
  double dist;
  double bearing;
  StateIdx parent;
  std::uint32_t mark;
  NodeIdx bearing_from;
  NodeIdx parent_node;
  static EdgeLabel fresh() { return {kUnreached, 0.0, kNoState, 0, kNoNode, kNoNode}; }
};

using EdgeLabels = detail::StampedLabels<EdgeLabel>;

// One per thread; the generations come from the counter shared with the
// predecessor search (detail::t_restricted).
struct Workspace {
  EdgeLabels labels;
  detail::SearchHeap<EdgeEntry> heap;
};
thread_local Workspace t_work;

// Source node of edge a: the largest node whose first edge is at most a.
NodeIdx edge_source(const graph::MappedGraph& g, EdgeIdx a) {
  const std::uint32_t n = g.node_count();
  if (n < 2) return 0;
  NodeIdx lo = 0, hi = n;  // answer in [lo, hi)
  while (hi - lo > 1) {
    const NodeIdx mid = lo + (hi - lo) / 2;
    if (g.first_edge(mid) <= a) lo = mid;
    else hi = mid;
  }
  return lo;
}

// fmod(v, 360) for v >= 0, without the division where it is plain: below
// 360 v is its own remainder, and below 720 v - 360 is exact (the operands
// are within a factor of two).
double mod360(double v) {
  if (v >= 0.0 && v < 360.0) return v;
  if (v >= 360.0 && v < 720.0) return v - 360.0;
  return std::fmod(v, 360.0);
}

// Bearings from one point A, with A's sine and cosine computed once (the
// same bits as computing them per call).
class BearingFrom {
 public:
  BearingFrom(double lat_a, double lon_a)
      : lon_a_(lon_a), sin_a_(std::sin(lat_a * kRad)), cos_a_(std::cos(lat_a * kRad)) {}
  double operator()(double lat_b, double lon_b) const {
    const double pb = lat_b * kRad;
    const double d = (lon_b - lon_a_) * kRad;
    const double y = std::cos(pb) * std::sin(d);
    const double x = cos_a_ * std::sin(pb) - (sin_a_ * std::cos(pb)) * std::cos(d);
    return mod360(std::atan2(y, x) * 57.29577951308232 + 360.0);
  }

 private:
  static constexpr double kRad = spatial::kDegToRad;
  double lon_a_, sin_a_, cos_a_;
};

// What the out-edges of one expansion share: the forbidden continuations,
// and whether the sharp-turn rule applies.
struct Arrival {
  bool has_edge = false;
  detail::PairSlice banned_pairs;
  detail::TripleSlice banned_triples;
  bool sharp_rule = false;
  double b1 = 0.0;  // bearing of the arriving edge, when the rule applies

  // The turn rule for an arrival without an edge: with an approach, the first
  // move out of the start honours the triples through it.
  static Arrival without_edge(const graph::MappedGraph& g, NodeIdx n, NodeIdx start,
                              std::optional<std::int64_t> approach) {
    Arrival ar;
    if (approach && n == start) ar.banned_triples = detail::triples_after(g, *approach, g.osm_id(n));
    return ar;
  }
  // The turn rule for an arrival at n by edge a from node p; the rule needs
  // three out-edges at n.
  static Arrival by_edge(const graph::MappedGraph& g, NodeIdx n, EdgeIdx a, NodeIdx p) {
    Arrival ar;
    ar.has_edge = true;
    if (g.may_restrict_after(a)) ar.banned_pairs = detail::PairSlice::of(g.restriction_pairs(), a);
    if (!g.osm_triples().empty()) ar.banned_triples = detail::triples_after(g, g.osm_id(p), g.osm_id(n));
    ar.sharp_rule = g.out_edges(n).size() >= 3;
    return ar;
  }
  // Leaving by edge i to t: false when a restriction forbids it.
  bool allowed(const graph::MappedGraph& g, EdgeIdx i, NodeIdx t) const {
    if (banned_triples.b != banned_triples.e && banned_triples.has(g.osm_id(t))) return false;
    return !(has_edge && banned_pairs.b != banned_pairs.e && banned_pairs.has(i));
  }
};

// The edge-state search. A state (node, arriving edge) is labelled at its
// arriving edge, whose target is the node; the one state that has no such
// edge, the start, takes the extra label past the edges.
class EdgeStateSearch {
 public:
  EdgeStateSearch(const graph::MappedGraph& g, NodeIdx start, NodeIdx end,
                  const profile::RoutingProfile& profile, std::size_t max_steps, std::optional<std::int64_t> approach)
      : g_(g),
        start_(start),
        end_(end),
        max_steps_(max_steps),
        approach_(approach),
        costs_(profile::CostTable::prepare(profile)),
        h_(g, end, profile),
        side_(g.edge_count()),
        labels_(t_work.labels),
        heap_(t_work.heap) {}

  RouteResult run() {
    seed(start_edge());
    while (!heap_.empty()) {
      const EdgeEntry top = pop();
      if (steps_ == max_steps_) return std::unexpected(RouteFindError::step_budget_exceeded(max_steps_));
      ++steps_;
      if (top.g > labels_.at(top.state).dist + kStale) continue;
      if (top.node == end_) return build_path(top);
      expand(top, top.node);
      // The next pop's expansion reads these; they load while it sifts.
      if (!heap_.empty()) {
        const EdgeEntry& next = heap_.front();
        g_.prefetch_out_edges(next.node);
        g_.prefetch_restrictions_after(next.state);
        g_.prefetch_osm_id(next.node);
      }
    }
    return std::unexpected(RouteFindError::no_route());
  }

 private:
  // The edge by which the approach enters the start, else none.
  EdgeIdx start_edge() const {
    if (!approach_) return kNoEdge;
    return g_.incoming_edge_idx_from_source_osm(start_, *approach_).value_or(kNoEdge);
  }

  // The start state at cost 0.
  void seed(EdgeIdx e0) {
    e0_ = e0;
    const StateIdx s0 = e0 != kNoEdge && g_.edge_target(e0) == start_ ? e0 : side_;
    const std::uint32_t gen = detail::next_generation(detail::t_restricted.gen);
    labels_.begin(std::size_t(side_) + 1, gen);
    h_.begin(gen);
    heap_.clear();
    labels_.at(s0).dist = 0.0;
    push(detail::heap_key(0.0, h_(start_)), 0.0, s0, start_);
  }

  // Also asks the memory for the label and the node record of the entry now
  // on top, which is most often the next one popped.
  EdgeEntry pop() {
    std::pop_heap(heap_.begin(), heap_.end(), EdgeLater{});
    const EdgeEntry top = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      labels_.prefetch(heap_.front().state);
      g_.prefetch_node(heap_.front().node);
    }
    return top;
  }
  void push(double f, double g, StateIdx state, NodeIdx node) {
    heap_.push_back({f, g, state, node});
    std::push_heap(heap_.begin(), heap_.end(), EdgeLater{});
  }

  NodeIdx node_of(StateIdx s) const { return s == side_ ? start_ : g_.edge_target(s); }
  EdgeIdx arriving_edge(StateIdx s) const { return s == side_ ? e0_ : s; }

  // The route: parents back to the first state on the start node.
  RouteResult build_path(const EdgeEntry& top) {
    return detail::rebuild(
        top.state, std::size_t(side_) + 1, start_, top.g, steps_, [&](StateIdx s) { return node_of(s); },
        [&](StateIdx s) { return labels_.at(s).parent; }, [&](StateIdx s) { return node_of(s) == start_; });
  }

  // Expansion: every allowed out-edge of n, costed with the turn penalty.
  void expand(const EdgeEntry& top, NodeIdx n) {
    const graph::IndexRange outs = g_.out_edges(n);
    detail::prefetch_targets(g_, outs, h_, [&](EdgeIdx i, NodeIdx) { labels_.prefetch(i); });
    const Arrival ar = arrival(top.state, n);
    for (EdgeIdx i : outs) {
      const graph::EdgeCostView e = g_.edge_for_cost(i);
      const NodeIdx t = e.target;
      if (!g_.has_node(t)) continue;
      const float c = costs_.cost(e);
      if (!detail::usable(c)) continue;
      if (!ar.allowed(g_, i, t)) continue;
      double penalty = 0.0;
      if (ar.sharp_rule && turn_angle_deg(ar.b1, bearing(n, i, t)) > 150.0) penalty = SHARP_TURN_PENALTY;
      accept(i, t, (top.g + static_cast<double>(c)) + penalty, top.state, n);
    }
  }

  Arrival arrival(StateIdx s, NodeIdx n) {
    const EdgeIdx a = arriving_edge(s);
    if (a == kNoEdge) return Arrival::without_edge(g_, n, start_, approach_);
    // For states reached in this search the arriving edge is an out-edge of
    // the parent's node, which is the edge's source in any well-formed
    // file; only the approach edge needs the lookup.
    const EdgeLabel& l = *labels_.find(s);
    const NodeIdx p = l.parent == kNoState ? edge_source(g_, a) : l.parent_node;
    Arrival ar = Arrival::by_edge(g_, n, a, p);
    // The cache of edge a holds the bearing to a's target; the start's
    // side label may pair a with another node (a corrupt in-edge index).
    if (ar.sharp_rule)
      ar.b1 = s == side_ ? bearing_deg(g_.lat(p), g_.lon(p), g_.lat(n), g_.lon(n)) : bearing(p, a, n);
    return ar;
  }

  // Bearing from `from` along edge i to its target `to`, kept in the edge's
  // label; an edge in the out-edge ranges of two nodes (a corrupt file)
  // keeps the latest.
  double bearing(NodeIdx from, EdgeIdx i, NodeIdx to) {
    EdgeLabel& l = labels_.at(i);
    if (!EdgeLabels::has(l, EdgeLabels::kCached) || l.bearing_from != from) {
      l.bearing = bearing_deg(g_.lat(from), g_.lon(from), g_.lat(to), g_.lon(to));
      l.bearing_from = from;
      EdgeLabels::set(l, EdgeLabels::kCached);
    }
    return l.bearing;
  }

  // The state (t, i) takes the new cost by the tolerances.
  void accept(EdgeIdx i, NodeIdx t, double nd, StateIdx parent, NodeIdx n) {
    EdgeLabel& l = labels_.at(i);
    // An unreached label holds the largest finite cost, which the tolerance
    // leaves as it is: the test is then the one for a state not yet known.
    if (!(nd < l.dist + kImprove)) return;
    l.dist = nd;
    l.parent = parent;
    l.parent_node = n;
    push(detail::heap_key(nd, h_(t)), nd, i, t);
  }

  const graph::MappedGraph& g_;
  const NodeIdx start_, end_;
  const std::size_t max_steps_;
  const std::optional<std::int64_t> approach_;
  const profile::CostTable costs_;
  detail::CachedHeuristic h_;
  const StateIdx side_;  // the start's label when no edge indexes it
  EdgeIdx e0_ = kNoEdge;
  EdgeLabels& labels_;
  detail::SearchHeap<EdgeEntry>& heap_;
  std::uint64_t steps_ = 0;
};

}  // namespace

double bearing_deg(double lat_a, double lon_a, double lat_b, double lon_b) {
  return BearingFrom(lat_a, lon_a)(lat_b, lon_b);
}

double turn_angle_deg(double b1, double b2) {
  double diff = mod360(std::fabs(b1 - b2));
  if (diff > 180.0) diff = 360.0 - diff;
  return diff;
}

RouteResult find_route_edge_state(const graph::MappedGraph& g, NodeIdx start, NodeIdx end,
                                  const profile::RoutingProfile& profile, std::size_t max_steps,
                                  std::optional<std::int64_t> approach) {
  return detail::run_restricted<EdgeStateSearch>(g, start, end, profile, max_steps, approach);
}

}  // namespace korvane_routing::router
