// The two turn-restricted forward A* searches: over (node, arriving edge)
// states when the graph has forbidden edge pairs, over (previous OSM id,
// node) states when it has only forbidden OSM node triples.

#include <algorithm>
#include <cmath>
#include <vector>

#include "router_detail.hpp"

namespace korvane_routing::router {

namespace {

using detail::kNone;
using detail::kUnreached;

// A popped entry whose g is above its state's best by more than this is
// stale; a new cost must beat a known one by more than kImprove.
constexpr double kStale = 1e-9;
constexpr double kImprove = -1e-12;

// Side-table states of one predecessor search at most. A well-formed file
// needs one (the start); only an in-edge index that misses in-neighbours
// (a corrupt file) needs more, and its surplus states are dropped.
constexpr std::uint32_t kMaxSideStates = 1u << 20;

struct EdgeEntry {
  double f;
  double g;
  std::uint32_t state;
  std::uint32_t node;  // the state's node, so that a pop reads no edge record
};
struct EdgeLater {
  bool operator()(const EdgeEntry& x, const EdgeEntry& y) const { return x.f > y.f; }
};

struct PredEntry {
  double f;
  double g;
  std::int64_t prev;
  std::uint32_t node;
  std::uint32_t state;
};
// Smallest f first; on equal f the larger node, then the larger previous id.
struct PredLater {
  bool operator()(const PredEntry& x, const PredEntry& y) const {
    if (x.f != y.f) return x.f > y.f;
    if (x.node != y.node) return x.node < y.node;
    return x.prev < y.prev;
  }
};

// An edge-state label also keeps the bearing of its edge, taken from the
// node it leaves: a node is expanded once per arriving state, and the sharp-
// turn rule reads the bearings of all its out-edges each time.
// It names the parent's node too, the source p of the turn rules, so that
// an expansion reads no edge record of its parent.
struct EdgeLabel {
  double dist;
  double bearing;
  std::uint32_t parent;
  std::uint32_t mark;
  std::uint32_t bearing_from;
  std::uint32_t parent_node;
  static EdgeLabel fresh() { return {kUnreached, 0.0, kNone, 0, kNone, kNone}; }
};

// The heuristic of a node, kept once computed: a node is reached by as many
// states as it has in-edges.
struct Estimate {
  double h;
  std::uint32_t mark;
  static Estimate fresh() { return {0.0, 0}; }
};

// A predecessor-search state's label is a cost and a parent. Its node is
// the target of the in-edge at its position: a state takes a position only
// when that edge leads to the state's node, so that the in-edge ranges of a
// corrupt index, which may overlap, never give one label to two nodes.
using PredLabel = detail::CostLabel;

using EdgeLabels = detail::StampedLabels<EdgeLabel>;
using PredLabels = detail::StampedLabels<PredLabel>;
using Estimates = detail::StampedLabels<Estimate>;

// One per thread; both searches draw their generations from one counter,
// so that they can share the estimates.
struct Workspace {
  std::uint32_t gen = 0;
  Estimates estimates;
  EdgeLabels edge_labels;
  detail::SearchHeap<EdgeEntry> edge_heap;
  PredLabels pred_labels;
  detail::StateTable pred_side;
  detail::SearchHeap<PredEntry> pred_heap;
};
thread_local Workspace t_work;

// The heuristic towards the end, computed once per node and search.
class CachedHeuristic {
 public:
  CachedHeuristic(const graph::MappedGraph& g, std::uint32_t end, const profile::RoutingProfile& p)
      : g_(g), h_(g, end, p), cache_(t_work.estimates) {}
  void begin(std::uint32_t gen) { cache_.begin(g_.node_count(), gen); }
  void prefetch(std::uint32_t v) const { cache_.prefetch(v); }
  double operator()(std::uint32_t v) {
    Estimate& e = cache_.at(v);
    if (!Estimates::has(e, Estimates::kCached)) {
      e.h = h_(g_, v);
      Estimates::set(e, Estimates::kCached);
    }
    return e.h;
  }

 private:
  const graph::MappedGraph& g_;
  const detail::Heuristic h_;
  Estimates& cache_;
};

// Source node of edge a: the largest node whose first edge is at most a.
std::uint32_t edge_source(const graph::MappedGraph& g, std::uint32_t a) {
  const std::uint32_t n = g.node_count();
  if (n < 2) return 0;
  std::uint32_t lo = 0, hi = n;  // answer in [lo, hi)
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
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
  static constexpr double kRad = 0.017453292519943295;
  double lon_a_, sin_a_, cos_a_;
};

// State numbers past the edges (the side labels) must stay below kNone; a
// graph file cannot hold that many edges in practice, but its header can
// claim them.
bool numbers_states(const graph::MappedGraph& g) { return g.edge_count() < kNone - kMaxSideStates; }

std::uint64_t as_key(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Follows parents from `idx` back to the first state, collecting nodes. The
// walk is bounded by the number of states, so a cycle (possible only with
// negative costs from a corrupt file) ends as no route.
template <class NodeOf, class ParentOf, class IsFirst>
RouteResult rebuild(std::uint32_t idx, std::size_t state_count, std::uint32_t start, double g, std::uint64_t steps,
                    NodeOf node_of, ParentOf parent_of, IsFirst is_first) {
  std::vector<std::uint32_t> path;
  for (;;) {
    if (path.size() > state_count) return std::unexpected(RouteFindError::no_route());
    if (is_first(idx)) break;
    path.push_back(node_of(idx));
    idx = parent_of(idx);
    if (idx == kNone) return std::unexpected(RouteFindError::no_route());
  }
  path.push_back(start);
  std::reverse(path.begin(), path.end());
  return RouteSearchResult{std::move(path), g, steps};
}

// Starts the loads an expansion will wait for, all at once instead of one
// after another: the targets' estimates and coordinates, and what `also`
// names for a target.
template <class Also>
void prefetch_targets(const graph::MappedGraph& g, graph::IndexRange outs, const CachedHeuristic& h, Also also) {
  for (graph::EdgeIdx i : outs) {
    const std::uint32_t t = g.edge_target(i);
    if (!g.has_node(t)) continue;
    h.prefetch(t);
    detail::start_load(g.lat(t));
    also(i, t);
  }
}

// The triples that start (from, via); the graph's filter spares the
// binary search for most pairs of nodes, which start none.
detail::TripleSlice triples_after(const graph::MappedGraph& g, std::int64_t from, std::int64_t via) {
  if (!g.may_restrict_after(from, via)) return {};
  return detail::TripleSlice::of(g.osm_triples(), from, via);
}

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
  static Arrival without_edge(const graph::MappedGraph& g, std::uint32_t n, std::uint32_t start,
                              std::optional<std::int64_t> approach) {
    Arrival ar;
    if (approach && n == start) ar.banned_triples = triples_after(g, *approach, g.osm_id(n));
    return ar;
  }
  // The turn rule for an arrival at n by edge a from node p; the rule needs
  // three out-edges at n.
  static Arrival by_edge(const graph::MappedGraph& g, std::uint32_t n, std::uint32_t a, std::uint32_t p) {
    Arrival ar;
    ar.has_edge = true;
    if (g.may_restrict_after(a)) ar.banned_pairs = detail::PairSlice::of(g.restriction_pairs(), a);
    if (!g.osm_triples().empty()) ar.banned_triples = triples_after(g, g.osm_id(p), g.osm_id(n));
    ar.sharp_rule = g.out_edges(n).size() >= 3;
    return ar;
  }
  // Leaving by edge i to t: false when a restriction forbids it.
  bool allowed(const graph::MappedGraph& g, std::uint32_t i, std::uint32_t t) const {
    if (banned_triples.b != banned_triples.e && banned_triples.has(g.osm_id(t))) return false;
    return !(has_edge && banned_pairs.b != banned_pairs.e && banned_pairs.has(i));
  }
};

// The edge-state search. A state (node, arriving edge) is labelled at its
// arriving edge, whose target is the node; the one state that has no such
// edge, the start, takes the extra label past the edges.
class EdgeStateSearch {
 public:
  EdgeStateSearch(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                  const profile::RoutingProfile& profile, std::size_t max_steps, std::optional<std::int64_t> approach)
      : g_(g),
        start_(start),
        end_(end),
        max_steps_(max_steps),
        approach_(approach),
        coster_(profile),
        h_(g, end, profile),
        side_(g.edge_count()),
        labels_(t_work.edge_labels),
        heap_(t_work.edge_heap) {}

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
  std::uint32_t start_edge() const {
    if (!approach_) return kNone;
    return g_.incoming_edge_idx_from_source_osm(start_, *approach_).value_or(kNone);
  }

  // The start state at cost 0.
  void seed(std::uint32_t e0) {
    e0_ = e0;
    const std::uint32_t s0 = e0 != kNone && g_.edge_target(e0) == start_ ? e0 : side_;
    const std::uint32_t gen = detail::next_generation(t_work.gen);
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
  void push(double f, double g, std::uint32_t state, std::uint32_t node) {
    heap_.push_back({f, g, state, node});
    std::push_heap(heap_.begin(), heap_.end(), EdgeLater{});
  }

  std::uint32_t node_of(std::uint32_t s) const { return s == side_ ? start_ : g_.edge_target(s); }
  std::uint32_t arriving_edge(std::uint32_t s) const { return s == side_ ? e0_ : s; }

  // The route: parents back to the first state on the start node.
  RouteResult build_path(const EdgeEntry& top) {
    return rebuild(
        top.state, std::size_t(side_) + 1, start_, top.g, steps_, [&](std::uint32_t s) { return node_of(s); },
        [&](std::uint32_t s) { return labels_.at(s).parent; }, [&](std::uint32_t s) { return node_of(s) == start_; });
  }

  // Expansion: every allowed out-edge of n, costed with the turn penalty.
  void expand(const EdgeEntry& top, std::uint32_t n) {
    const graph::IndexRange outs = g_.out_edges(n);
    prefetch_targets(g_, outs, h_, [&](std::uint32_t i, std::uint32_t) { labels_.prefetch(i); });
    const Arrival ar = arrival(top.state, n);
    for (graph::EdgeIdx i : outs) {
      const graph::EdgeCostView e = g_.edge_for_cost(i);
      const std::uint32_t t = e.target;
      if (!g_.has_node(t)) continue;
      const float c = coster_.cost(e);
      if (!detail::EdgeCoster::usable(c)) continue;
      if (!ar.allowed(g_, i, t)) continue;
      double penalty = 0.0;
      if (ar.sharp_rule && turn_angle_deg(ar.b1, bearing(n, i, t)) > 150.0) penalty = SHARP_TURN_PENALTY;
      accept(i, t, (top.g + static_cast<double>(c)) + penalty, top.state, n);
    }
  }

  Arrival arrival(std::uint32_t s, std::uint32_t n) {
    const std::uint32_t a = arriving_edge(s);
    if (a == kNone) return Arrival::without_edge(g_, n, start_, approach_);
    // For states reached in this search the arriving edge is an out-edge of
    // the parent's node, which is the edge's source in any well-formed
    // file; only the approach edge needs the lookup.
    const EdgeLabel& l = *labels_.find(s);
    const std::uint32_t p = l.parent == kNone ? edge_source(g_, a) : l.parent_node;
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
  double bearing(std::uint32_t from, std::uint32_t i, std::uint32_t to) {
    EdgeLabel& l = labels_.at(i);
    if (!EdgeLabels::has(l, EdgeLabels::kCached) || l.bearing_from != from) {
      l.bearing = bearing_deg(g_.lat(from), g_.lon(from), g_.lat(to), g_.lon(to));
      l.bearing_from = from;
      EdgeLabels::set(l, EdgeLabels::kCached);
    }
    return l.bearing;
  }

  // The state (t, i) takes the new cost by the tolerances.
  void accept(std::uint32_t i, std::uint32_t t, double nd, std::uint32_t parent, std::uint32_t n) {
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
  const std::uint32_t start_, end_;
  const std::size_t max_steps_;
  const std::optional<std::int64_t> approach_;
  const detail::EdgeCoster coster_;
  CachedHeuristic h_;
  const std::uint32_t side_;  // the start's label when no edge indexes it
  std::uint32_t e0_ = kNone;
  EdgeLabels& labels_;
  detail::SearchHeap<EdgeEntry>& heap_;
  std::uint64_t steps_ = 0;
};

// The predecessor search. A state (previous OSM id q, node t) is labelled at
// the first in-edge of t, in the in-edge index, whose source has the id q;
// the states that no in-edge stands for (the start without a previous node,
// or with an approach id that no in-neighbour has) live in a side table and
// are numbered past the in-edges.
class PredecessorSearch {
 public:
  PredecessorSearch(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                    const profile::RoutingProfile& profile, std::size_t max_steps,
                    std::optional<std::int64_t> approach)
      : g_(g),
        rcsr_(g.reverse_csr()),
        start_(start),
        end_(end),
        max_steps_(max_steps),
        prev0_(approach.value_or(std::numeric_limits<std::int64_t>::min())),
        coster_(profile),
        h_(g, end, profile),
        dense_(g.edge_count()),
        labels_(t_work.pred_labels),
        side_(t_work.pred_side),
        heap_(t_work.pred_heap) {}

  RouteResult run() {
    seed();
    while (!heap_.empty()) {
      const PredEntry top = pop();
      if (steps_ == max_steps_) return std::unexpected(RouteFindError::step_budget_exceeded(max_steps_));
      ++steps_;
      if (top.g > cost(top.state) + kStale) continue;
      if (top.node == end_) return build_path(top);
      expand(top);
      // As in the edge-state search.
      if (!heap_.empty()) {
        g_.prefetch_out_edges(heap_.front().node);
        g_.prefetch_osm_id(heap_.front().node);
      }
    }
    return std::unexpected(RouteFindError::no_route());
  }

 private:
  // The start state (prev0, start) at cost 0.
  void seed() {
    const std::uint32_t gen = detail::next_generation(t_work.gen);
    labels_.begin(dense_, gen);
    h_.begin(gen);
    side_.reset();
    heap_.clear();
    s0_ = relax(prev0_, start_, kNone, kNone, 0.0, kNone);
    heap_.push_back({detail::heap_key(0.0, h_(start_)), 0.0, prev0_, start_, s0_});
  }

  // Also asks the memory for the label and the node record of the entry now
  // on top, as the edge-state search does.
  PredEntry pop() {
    std::pop_heap(heap_.begin(), heap_.end(), PredLater{});
    const PredEntry top = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      if (heap_.front().state < dense_) labels_.prefetch(heap_.front().state);
      g_.prefetch_node(heap_.front().node);
    }
    return top;
  }

  // The in-edge position that labels (q, t), or kNone. `from`, when known,
  // is a node with the id q, tested first to spare reading ids; `by` is the
  // edge from it to t, whose target needs no reading.
  std::uint32_t dense_index(std::int64_t q, std::uint32_t t, std::uint32_t from, std::uint32_t by) const {
    for (std::uint32_t k : rcsr_.in_range(t)) {
      const graph::InEdge in = rcsr_.entry(k);
      if (!g_.has_node(in.source) || !g_.has_edge(in.edge_index)) continue;
      if (in.source == from || g_.osm_id(in.source) == q)
        return in.edge_index == by || g_.edge_target(in.edge_index) == t ? k : kNone;
    }
    return kNone;
  }

  // Offers cost nd to the state (q, t) reached from state `parent` by edge
  // `by` (kNone for the start); returns the state when it took the cost,
  // else kNone.
  std::uint32_t relax(std::int64_t q, std::uint32_t t, std::uint32_t from, std::uint32_t by, double nd,
                      std::uint32_t parent) {
    if (const std::uint32_t k = dense_index(q, t, from, by); k != kNone) {
      PredLabel& l = labels_.at(k);
      // An unreached label holds the largest finite cost, which the
      // tolerance leaves as it is: the test is then the one for a new state.
      if (!(nd < l.dist + kImprove)) return kNone;
      l.dist = nd;
      l.parent = parent;
      return k;
    }
    if (const std::uint32_t j = side_.find(as_key(q), t); j != kNone) {
      if (!(nd < side_[j].g + kImprove)) return kNone;
      side_[j].g = nd;
      side_[j].parent = parent;
      return dense_ + j;
    }
    if (!(nd < kUnreached) || side_.size() >= kMaxSideStates) return kNone;
    return dense_ + side_.add(as_key(q), t, nd, parent);
  }

  double cost(std::uint32_t s) { return s < dense_ ? labels_.at(s).dist : side_[s - dense_].g; }
  std::uint32_t parent_of(std::uint32_t s) { return s < dense_ ? labels_.at(s).parent : side_[s - dense_].parent; }
  std::uint32_t node_of(std::uint32_t s) {
    return s < dense_ ? g_.edge_target(rcsr_.entry(s).edge_index) : side_[s - dense_].k1;
  }

  // The route: parents back to the start state, which is included.
  RouteResult build_path(const PredEntry& top) {
    return rebuild(
        top.state, std::size_t(dense_) + side_.size(), start_, top.g, steps_,
        [&](std::uint32_t s) { return node_of(s); }, [&](std::uint32_t s) { return parent_of(s); },
        [&](std::uint32_t s) { return s == s0_; });
  }

  // Expansion: every out-edge of n that no triple forbids after q.
  void expand(const PredEntry& top) {
    const std::uint32_t n = top.node;
    const std::int64_t osm_n = g_.osm_id(n);
    const graph::IndexRange outs = g_.out_edges(n);
    prefetch_targets(g_, outs, h_, [&](std::uint32_t, std::uint32_t t) { detail::start_load(rcsr_.in_start(t)); });
    // The targets' in-edge entries and the labels at them, once the starts
    // asked for above are in: a relaxation reads both.
    for (graph::EdgeIdx i : outs) {
      const std::uint32_t t = g_.edge_target(i);
      if (!g_.has_node(t)) continue;
      const std::uint32_t k = rcsr_.in_start(t);
      rcsr_.prefetch_entry(k);
      if (k < dense_) labels_.prefetch(k);
    }
    const detail::TripleSlice banned = triples_after(g_, top.prev, osm_n);
    for (graph::EdgeIdx i : outs) {
      const graph::EdgeCostView e = g_.edge_for_cost(i);
      const std::uint32_t t = e.target;
      if (!g_.has_node(t)) continue;
      const float c = coster_.cost(e);
      if (!detail::EdgeCoster::usable(c)) continue;
      if (banned.b != banned.e && banned.has(g_.osm_id(t))) continue;
      const double nd = top.g + static_cast<double>(c);
      const std::uint32_t s = relax(osm_n, t, n, i, nd, top.state);
      if (s == kNone) continue;
      heap_.push_back({detail::heap_key(nd, h_(t)), nd, osm_n, t, s});
      std::push_heap(heap_.begin(), heap_.end(), PredLater{});
    }
  }

  const graph::MappedGraph& g_;
  const graph::ReverseCsr& rcsr_;
  const std::uint32_t start_, end_;
  const std::size_t max_steps_;
  const std::int64_t prev0_;
  const detail::EdgeCoster coster_;
  CachedHeuristic h_;
  const std::uint32_t dense_;  // states below this are in-edge positions
  PredLabels& labels_;
  detail::StateTable& side_;
  detail::SearchHeap<PredEntry>& heap_;
  std::uint32_t s0_ = kNone;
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


RouteResult find_route_edge_state(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                  const profile::RoutingProfile& profile, std::size_t max_steps,
                                  std::optional<std::int64_t> approach) {
  if (start >= g.node_count() || end >= g.node_count() || !numbers_states(g))
    return std::unexpected(RouteFindError::no_route());
  return EdgeStateSearch(g, start, end, profile, max_steps, approach).run();
}

RouteResult find_route_predecessor(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                   const profile::RoutingProfile& profile, std::size_t max_steps,
                                   std::optional<std::int64_t> approach) {
  if (start >= g.node_count() || end >= g.node_count() || !numbers_states(g))
    return std::unexpected(RouteFindError::no_route());
  return PredecessorSearch(g, start, end, profile, max_steps, approach).run();
}

}  // namespace korvane_routing::router
