// The predecessor search: turn-restricted forward A* over (previous OSM id,
// node) states, for graphs whose only restrictions are forbidden OSM node
// triples.

#include <algorithm>
#include <limits>
#include <optional>

#include "router_restricted.hpp"

namespace korvane_routing::router {

namespace {

using detail::kImprove;
using detail::kMaxSideStates;
using detail::kStale;
using detail::kUnreached;
using graph::EdgeIdx;
using graph::kNoEdge;
using graph::kNoNode;
using graph::NodeIdx;

struct PredEntry {
  double f;
  double g;
  std::int64_t prev;
  NodeIdx node;
  StateIdx state;
};
// Smallest f first; on equal f the larger node, then the larger previous id.
struct PredLater {
  bool operator()(const PredEntry& x, const PredEntry& y) const {
    if (x.f != y.f) return x.f > y.f;
    if (x.node != y.node) return x.node < y.node;
    return x.prev < y.prev;
  }
};

// A predecessor-search state's label is a cost and a parent. Its node is
// the target of the in-edge at its position: a state takes a position only
// when that edge leads to the state's node, so that the in-edge ranges of a
// corrupt index, which may overlap, never give one label to two nodes.
using PredLabel = detail::CostLabel;
using PredLabels = detail::StampedLabels<PredLabel>;

// No entry in the side table.
constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

// Open-addressing map (linear probing, load at most 1/2) from a search state
// (k0, k1) to its entry in a dense list holding the best cost and the parent
// entry. For the few states that no dense index covers; reset costs a
// table of a few slots.
class StateTable {
 public:
  struct State {
    std::uint64_t k0;
    std::uint32_t k1;
    StateIdx parent;
    double g;
  };
  struct Slot {
    std::uint64_t k0;
    std::uint32_t k1;
    std::uint32_t idx;  // kNoEntry: empty
  };

  void reset() {
    states_.clear();
    slots_.assign(kInitialSlots, Slot{0, 0, kNoEntry});
    mask_ = kInitialSlots - 1;
  }
  // The index of (k0, k1), or kNoEntry.
  std::uint32_t find(std::uint64_t k0, std::uint32_t k1) const {
    for (std::size_t i = hash(k0, k1) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.idx == kNoEntry || (s.k0 == k0 && s.k1 == k1)) return s.idx;
    }
  }
  // Adds (k0, k1), which must not be present; returns its index.
  std::uint32_t add(std::uint64_t k0, std::uint32_t k1, double g, StateIdx parent) {
    if ((states_.size() + 1) * 2 > slots_.size()) grow();
    const auto idx = static_cast<std::uint32_t>(states_.size());
    states_.push_back({k0, k1, parent, g});
    place(k0, k1, idx);
    return idx;
  }
  State& operator[](std::uint32_t i) { return states_[i]; }
  const State& operator[](std::uint32_t i) const { return states_[i]; }
  std::size_t size() const { return states_.size(); }

 private:
  static constexpr std::size_t kInitialSlots = 16;

  static std::size_t hash(std::uint64_t k0, std::uint32_t k1) {
    std::uint64_t x = k0 * 0x9E3779B97F4A7C15ull ^ (k1 + 0x632BE59BD9B4E019ull + (k0 << 6) + (k0 >> 2));
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }
  void place(std::uint64_t k0, std::uint32_t k1, std::uint32_t idx) {
    std::size_t i = hash(k0, k1) & mask_;
    while (slots_[i].idx != kNoEntry) i = (i + 1) & mask_;
    slots_[i] = Slot{k0, k1, idx};
  }
  void grow() {
    slots_.assign(slots_.size() * 2, Slot{0, 0, kNoEntry});
    mask_ = slots_.size() - 1;
    for (std::uint32_t k = 0; k < states_.size(); ++k) place(states_[k].k0, states_[k].k1, k);
  }

  std::vector<Slot> slots_;
  std::vector<State> states_;
  std::size_t mask_ = 0;
};

// One per thread; the generations come from the counter shared with the
// edge-state search (detail::t_restricted).
struct Workspace {
  PredLabels labels;
  StateTable side;
  detail::SearchHeap<PredEntry> heap;
};
thread_local Workspace t_work;

std::uint64_t as_key(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// The predecessor search. A state (previous OSM id q, node t) is labelled at
// the first in-edge of t, in the in-edge index, whose source has the id q;
// the states that no in-edge stands for (the start without a previous node,
// or with an approach id that no in-neighbour has) live in a side table and
// are numbered past the in-edges.
class PredecessorSearch {
 public:
  PredecessorSearch(const graph::MappedGraph& g, NodeIdx start, NodeIdx end,
                    const profile::RoutingProfile& profile, std::size_t max_steps,
                    std::optional<std::int64_t> approach)
      : g_(g),
        rcsr_(g.reverse_csr()),
        start_(start),
        end_(end),
        max_steps_(max_steps),
        prev0_(approach.value_or(std::numeric_limits<std::int64_t>::min())),
        costs_(profile::CostTable::prepare(profile)),
        h_(g, end, profile),
        dense_(g.edge_count()),
        labels_(t_work.labels),
        side_(t_work.side),
        heap_(t_work.heap) {}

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
    const std::uint32_t gen = detail::next_generation(detail::t_restricted.gen);
    labels_.begin(dense_, gen);
    h_.begin(gen);
    side_.reset();
    heap_.clear();
    s0_ = relax(prev0_, start_, kNoNode, kNoEdge, 0.0, kNoState);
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

  // The in-edge position that labels (q, t), or kNoState. `from`, when
  // known, is a node with the id q, tested first to spare reading ids; `by`
  // is the edge from it to t, whose target needs no reading.
  StateIdx dense_index(std::int64_t q, NodeIdx t, NodeIdx from, EdgeIdx by) const {
    for (StateIdx k : rcsr_.in_range(t)) {
      const graph::InEdge in = rcsr_.entry(k);
      if (!g_.has_node(in.source) || !g_.has_edge(in.edge_index)) continue;
      if (in.source == from || g_.osm_id(in.source) == q)
        return in.edge_index == by || g_.edge_target(in.edge_index) == t ? k : kNoState;
    }
    return kNoState;
  }

  // Offers cost nd to the state (q, t) reached from state `parent` by edge
  // `by` (none for the start); returns the state when it took the cost,
  // else kNoState.
  StateIdx relax(std::int64_t q, NodeIdx t, NodeIdx from, EdgeIdx by, double nd, StateIdx parent) {
    if (const StateIdx k = dense_index(q, t, from, by); k != kNoState) {
      PredLabel& l = labels_.at(k);
      // An unreached label holds the largest finite cost, which the
      // tolerance leaves as it is: the test is then the one for a new state.
      if (!(nd < l.dist + kImprove)) return kNoState;
      l.dist = nd;
      l.parent = parent;
      return k;
    }
    if (const std::uint32_t j = side_.find(as_key(q), t); j != kNoEntry) {
      if (!(nd < side_[j].g + kImprove)) return kNoState;
      side_[j].g = nd;
      side_[j].parent = parent;
      return dense_ + j;
    }
    if (!(nd < kUnreached) || side_.size() >= kMaxSideStates) return kNoState;
    return dense_ + side_.add(as_key(q), t, nd, parent);
  }

  double cost(StateIdx s) { return s < dense_ ? labels_.at(s).dist : side_[s - dense_].g; }
  StateIdx parent_of(StateIdx s) { return s < dense_ ? labels_.at(s).parent : side_[s - dense_].parent; }
  NodeIdx node_of(StateIdx s) {
    return s < dense_ ? g_.edge_target(rcsr_.entry(s).edge_index) : side_[s - dense_].k1;
  }

  // The route: parents back to the start state, which is included.
  RouteResult build_path(const PredEntry& top) {
    return detail::rebuild(
        top.state, std::size_t(dense_) + side_.size(), start_, top.g, steps_,
        [&](StateIdx s) { return node_of(s); }, [&](StateIdx s) { return parent_of(s); },
        [&](StateIdx s) { return s == s0_; });
  }

  // Expansion: every out-edge of n that no triple forbids after q.
  void expand(const PredEntry& top) {
    const NodeIdx n = top.node;
    const std::int64_t osm_n = g_.osm_id(n);
    const graph::IndexRange outs = g_.out_edges(n);
    detail::prefetch_targets(g_, outs, h_, [&](EdgeIdx, NodeIdx t) { detail::start_load(rcsr_.in_start(t)); });
    // The targets' in-edge entries and the labels at them, once the starts
    // asked for above are in: a relaxation reads both.
    for (EdgeIdx i : outs) {
      const NodeIdx t = g_.edge_target(i);
      if (!g_.has_node(t)) continue;
      const StateIdx k = rcsr_.in_start(t);
      rcsr_.prefetch_entry(k);
      if (k < dense_) labels_.prefetch(k);
    }
    const detail::TripleSlice banned = detail::triples_after(g_, top.prev, osm_n);
    for (EdgeIdx i : outs) {
      const graph::EdgeCostView e = g_.edge_for_cost(i);
      const NodeIdx t = e.target;
      if (!g_.has_node(t)) continue;
      const float c = costs_.cost(e);
      if (!detail::usable(c)) continue;
      if (banned.b != banned.e && banned.has(g_.osm_id(t))) continue;
      const double nd = top.g + static_cast<double>(c);
      const StateIdx s = relax(osm_n, t, n, i, nd, top.state);
      if (s == kNoState) continue;
      heap_.push_back({detail::heap_key(nd, h_(t)), nd, osm_n, t, s});
      std::push_heap(heap_.begin(), heap_.end(), PredLater{});
    }
  }

  const graph::MappedGraph& g_;
  const graph::ReverseCsr& rcsr_;
  const NodeIdx start_, end_;
  const std::size_t max_steps_;
  const std::int64_t prev0_;
  const profile::CostTable costs_;
  detail::CachedHeuristic h_;
  const StateIdx dense_;  // states below this are in-edge positions
  PredLabels& labels_;
  StateTable& side_;
  detail::SearchHeap<PredEntry>& heap_;
  StateIdx s0_ = kNoState;
  std::uint64_t steps_ = 0;
};

}  // namespace

RouteResult find_route_predecessor(const graph::MappedGraph& g, NodeIdx start, NodeIdx end,
                                   const profile::RoutingProfile& profile, std::size_t max_steps,
                                   std::optional<std::int64_t> approach) {
  return detail::run_restricted<PredecessorSearch>(g, start, end, profile, max_steps, approach);
}

}  // namespace korvane_routing::router
