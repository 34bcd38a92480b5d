#pragma once
// What the two turn-restricted forward A* searches share (the edge-state
// search, router_edge_state.cpp, and the predecessor search,
// router_predecessor.cpp): their tolerances, the entry check, the heuristic
// cached per node, the path rebuild, the prefetch of an expansion's targets
// and the lookups of forbidden continuations.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "router_detail.hpp"

namespace korvane_routing::router::detail {

// A popped entry whose g is above its state's best by more than this is
// stale; a new cost must beat a known one by more than kImprove.
inline constexpr double kStale = 1e-9;
inline constexpr double kImprove = -1e-12;

// Side-table states of one predecessor search at most. A well-formed file
// needs one (the start); only an in-edge index that misses in-neighbours
// (a corrupt file) needs more, and its surplus states are dropped.
inline constexpr std::uint32_t kMaxSideStates = 1u << 20;

// Runs one search of type `Search`, or gives NoRoute for a start or end
// outside the graph, and for a graph with too many edges: state numbers past
// the edges (the start's own label, the side labels) must stay below
// kNoState, and a graph file cannot hold that many edges in practice, but
// its header can claim them.
template <class Search>
RouteResult run_restricted(const graph::MappedGraph& g, graph::NodeIdx start, graph::NodeIdx end,
                           const profile::RoutingProfile& profile, std::size_t max_steps,
                           std::optional<std::int64_t> approach) {
  if (start >= g.node_count() || end >= g.node_count() || g.edge_count() >= kNoState - kMaxSideStates)
    return std::unexpected(RouteFindError::no_route());
  return Search(g, start, end, profile, max_steps, approach).run();
}

// The heuristic of a node, kept once computed: a node is reached by as many
// states as it has in-edges.
struct Estimate {
  double h;
  std::uint32_t mark;
  static Estimate fresh() { return {0.0, 0}; }
};
using Estimates = StampedLabels<Estimate>;

// One per thread. Both searches draw their generations from one counter, so
// that they can share the estimates.
struct RestrictedWork {
  std::uint32_t gen = 0;
  Estimates estimates;
};
inline thread_local RestrictedWork t_restricted;

// The heuristic towards the end, computed once per node and search.
class CachedHeuristic {
 public:
  CachedHeuristic(const graph::MappedGraph& g, graph::NodeIdx end, const profile::RoutingProfile& p)
      : g_(g), h_(g, end, p), cache_(t_restricted.estimates) {}
  void begin(std::uint32_t gen) { cache_.begin(g_.node_count(), gen); }
  void prefetch(graph::NodeIdx v) const { cache_.prefetch(v); }
  double operator()(graph::NodeIdx v) {
    Estimate& e = cache_.at(v);
    if (!Estimates::has(e, Estimates::kCached)) {
      e.h = h_(g_, v);
      Estimates::set(e, Estimates::kCached);
    }
    return e.h;
  }

 private:
  const graph::MappedGraph& g_;
  const Heuristic h_;
  Estimates& cache_;
};

// Follows parents from `idx` back to the first state, collecting nodes. The
// walk is bounded by the number of states, so a cycle (possible only with
// negative costs from a corrupt file) ends as no route.
template <class NodeOf, class ParentOf, class IsFirst>
RouteResult rebuild(StateIdx idx, std::size_t state_count, graph::NodeIdx start, double g, std::uint64_t steps,
                    NodeOf node_of, ParentOf parent_of, IsFirst is_first) {
  std::vector<graph::NodeIdx> path;
  for (;;) {
    if (path.size() > state_count) return std::unexpected(RouteFindError::no_route());
    if (is_first(idx)) break;
    path.push_back(node_of(idx));
    idx = parent_of(idx);
    if (idx == kNoState) return std::unexpected(RouteFindError::no_route());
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
    const graph::NodeIdx t = g.edge_target(i);
    if (!g.has_node(t)) continue;
    h.prefetch(t);
    start_load(g.lat(t));
    also(i, t);
  }
}

// First element of the sorted [b, b + n) for which `below` is false. The
// halving step is a conditional move rather than a branch, and the two
// possible next probes are requested ahead: a search of the long
// restriction lists is mostly memory latency.
template <class T, class Below>
const T* lower_bound(const T* b, std::size_t n, Below below) {
  if (n == 0) return b;
  while (n > 1) {
    const std::size_t half = n / 2;
    __builtin_prefetch(b + half / 2);
    __builtin_prefetch(b + half + half / 2);
    b = below(b[half]) ? b + half : b;
    n -= half;
  }
  return b + below(*b);
}

// The forbidden continuations of one arrival, found once per expansion: the
// slice of the sorted pair list with a given from-edge, or of the sorted
// triple list with a given (from, via). Membership is then a search in a
// slice of a few entries.
struct PairSlice {
  const graph::RestrictionPair* b = nullptr;
  const graph::RestrictionPair* e = nullptr;
  static PairSlice of(const std::vector<graph::RestrictionPair>& v, graph::EdgeIdx from) {
    const auto* end = v.data() + v.size();
    const auto* lo = lower_bound(v.data(), v.size(), [from](const graph::RestrictionPair& p) { return p.from_edge < from; });
    const auto* hi = lo;
    while (hi != end && hi->from_edge == from) ++hi;
    return {lo, hi};
  }
  bool has(graph::EdgeIdx to) const {
    const auto* p = std::partition_point(b, e, [to](const graph::RestrictionPair& q) { return q.to_edge < to; });
    return p != e && p->to_edge == to;
  }
};

struct TripleSlice {
  const graph::OsmTriple* b = nullptr;
  const graph::OsmTriple* e = nullptr;
  static TripleSlice of(const std::vector<graph::OsmTriple>& v, std::int64_t from, std::int64_t via) {
    if (v.empty()) return {};
    const auto* end = v.data() + v.size();
    const auto key = std::pair(from, via);
    const auto* lo =
        lower_bound(v.data(), v.size(), [key](const graph::OsmTriple& t) { return std::pair(t.from, t.via) < key; });
    const auto* hi = lo;
    while (hi != end && hi->from == from && hi->via == via) ++hi;
    return {lo, hi};
  }
  bool has(std::int64_t to) const {
    const auto* t = std::partition_point(b, e, [to](const graph::OsmTriple& q) { return q.to < to; });
    return t != e && t->to == to;
  }
};

// The triples that start (from, via); the graph's filter spares the
// binary search for most pairs of nodes, which start none.
inline TripleSlice triples_after(const graph::MappedGraph& g, std::int64_t from, std::int64_t via) {
  if (!g.may_restrict_after(from, via)) return {};
  return TripleSlice::of(g.osm_triples(), from, via);
}

}  // namespace korvane_routing::router::detail
