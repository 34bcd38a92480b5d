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

struct EdgeEntry {
  double f;
  double g;
  std::uint32_t state;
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

using EdgeStates = detail::StateTable<true>;
using PredStates = detail::StateTable<false>;

struct Workspace {
  EdgeStates edge_states;
  PredStates pred_states;
  std::vector<EdgeEntry> edge_heap;
  std::vector<PredEntry> pred_heap;
};
thread_local Workspace t_work;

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
    return std::fmod(std::atan2(y, x) * 57.29577951308232 + 360.0, 360.0);
  }

 private:
  static constexpr double kRad = 0.017453292519943295;
  double lon_a_, sin_a_, cos_a_;
};

std::uint64_t as_key(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Follows parent slots from `idx` back to the start, collecting nodes. The
// walk is bounded by the number of states, so a cycle (possible only with
// negative costs from a corrupt file) ends as no route.
template <class Table, class NodeOf, class IsFirst>
RouteResult rebuild(const Table& st, std::uint32_t idx, std::uint32_t start, double g,
                    std::uint64_t steps, NodeOf node_of, IsFirst is_first) {
  std::vector<std::uint32_t> path;
  for (;;) {
    if (path.size() > st.size()) return std::unexpected(RouteFindError::no_route());
    if (is_first(idx)) break;
    path.push_back(node_of(idx));
    idx = st[idx].parent;
    if (idx == kNone) return std::unexpected(RouteFindError::no_route());
  }
  path.push_back(start);
  std::reverse(path.begin(), path.end());
  return RouteSearchResult{std::move(path), g, steps};
}

}  // namespace

double bearing_deg(double lat_a, double lon_a, double lat_b, double lon_b) {
  return BearingFrom(lat_a, lon_a)(lat_b, lon_b);
}

double turn_angle_deg(double b1, double b2) {
  double diff = std::fmod(std::fabs(b1 - b2), 360.0);
  if (diff > 180.0) diff = 360.0 - diff;
  return diff;
}

RouteResult find_route_edge_state(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                  const profile::RoutingProfile& profile, std::size_t max_steps,
                                  std::optional<std::int64_t> approach) {
  const std::uint32_t n_nodes = g.node_count();
  if (start >= n_nodes || end >= n_nodes) return std::unexpected(RouteFindError::no_route());

  const detail::EdgeCoster coster(profile);
  const detail::Heuristic h(g, end, profile);
  const bool have_triples = !g.osm_triples().empty();

  std::uint32_t e0 = kNone;
  if (approach) e0 = g.incoming_edge_idx_from_source_osm(start, *approach).value_or(kNone);

  Workspace& w = t_work;
  auto& st = w.edge_states;
  auto& heap = w.edge_heap;
  st.reset();
  heap.clear();

  const std::uint32_t s0 = st.add(st.probe(start, e0), start, e0, 0.0, kNone);
  heap.push_back({detail::heap_key(0.0, h(g, start)), 0.0, s0});
  const auto& pairs = g.restriction_pairs();
  const auto& triples = g.osm_triples();
  std::uint64_t steps = 0;

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), EdgeLater{});
    const EdgeEntry top = heap.back();
    heap.pop_back();
    if (steps == max_steps) return std::unexpected(RouteFindError::step_budget_exceeded(max_steps));
    ++steps;
    const auto n = static_cast<std::uint32_t>(st[top.state].k0);
    const auto a = st[top.state].k1;
    if (top.g > st[top.state].g + kStale) continue;

    if (n == end) {
      return rebuild(
          st, top.state, start, top.g, steps, [&](std::uint32_t i) { return static_cast<std::uint32_t>(st[i].k0); },
          [&](std::uint32_t i) { return st[i].k0 == start; });
    }

    // Everything about the arrival that the out-edges share.
    const graph::IndexRange outs = g.out_edges(n);
    std::uint32_t p = 0;
    std::int64_t osm_p = 0;
    const std::int64_t osm_n = g.osm_id(n);
    bool sharp_rule = false;
    double b1 = 0.0;
    std::optional<BearingFrom> from_n;
    detail::PairSlice banned_pairs;
    detail::TripleSlice banned_triples;
    if (a == kNone) {
      if (approach && n == start && have_triples) banned_triples = detail::TripleSlice::of(triples, *approach, osm_n);
    } else {
      // For states reached in this search the arriving edge is an out-edge
      // of the parent's node, which is the edge's source in any well-formed
      // file; only the approach edge needs the lookup.
      const std::uint32_t parent = st[top.state].parent;
      p = parent == kNone ? edge_source(g, a) : static_cast<std::uint32_t>(st[parent].k0);
      osm_p = g.osm_id(p);
      banned_pairs = detail::PairSlice::of(pairs, a);
      if (have_triples) banned_triples = detail::TripleSlice::of(triples, osm_p, osm_n);
      if (outs.size() >= 3) {
        sharp_rule = true;
        from_n.emplace(g.lat(n), g.lon(n));
        b1 = bearing_deg(g.lat(p), g.lon(p), g.lat(n), g.lon(n));
      }
    }

    for (graph::EdgeIdx i : outs) {
      const graph::EdgeView e = g.edge(i);
      const std::uint32_t t = e.target;
      if (!g.has_node(t)) continue;
      const float c = coster.cost(e);
      if (!detail::EdgeCoster::usable(c)) continue;
      double penalty = 0.0;
      if (banned_triples.b != banned_triples.e && banned_triples.has(g.osm_id(t))) continue;
      if (a != kNone) {
        if (banned_pairs.b != banned_pairs.e && banned_pairs.has(i)) continue;
        if (sharp_rule) {
          const double b2 = (*from_n)(g.lat(t), g.lon(t));
          if (turn_angle_deg(b1, b2) > 150.0) penalty = SHARP_TURN_PENALTY;
        }
      }
      const double nd = (top.g + static_cast<double>(c)) + penalty;
      EdgeStates::Slot& slot = st.probe(t, i);
      std::uint32_t idx = slot.idx;
      if (idx == kNone) {
        if (!(nd < kUnreached)) continue;
        idx = st.add(slot, t, i, nd, top.state);
      } else {
        if (!(nd < slot.g + kImprove)) continue;
        st.improve(slot, nd, top.state);
      }
      heap.push_back({detail::heap_key(nd, h(g, t)), nd, idx});
      std::push_heap(heap.begin(), heap.end(), EdgeLater{});
    }
  }
  return std::unexpected(RouteFindError::no_route());
}

RouteResult find_route_predecessor(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                   const profile::RoutingProfile& profile, std::size_t max_steps,
                                   std::optional<std::int64_t> approach) {
  const std::uint32_t n_nodes = g.node_count();
  if (start >= n_nodes || end >= n_nodes) return std::unexpected(RouteFindError::no_route());

  const detail::EdgeCoster coster(profile);
  const detail::Heuristic h(g, end, profile);
  const std::int64_t prev0 = approach.value_or(std::numeric_limits<std::int64_t>::min());

  Workspace& w = t_work;
  auto& st = w.pred_states;
  auto& heap = w.pred_heap;
  st.reset();
  heap.clear();

  const std::uint32_t s0 = st.add(st.probe(as_key(prev0), start), as_key(prev0), start, 0.0, kNone);
  const auto& triples = g.osm_triples();
  heap.push_back({detail::heap_key(0.0, h(g, start)), 0.0, prev0, start, s0});
  std::uint64_t steps = 0;

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), PredLater{});
    const PredEntry top = heap.back();
    heap.pop_back();
    if (steps == max_steps) return std::unexpected(RouteFindError::step_budget_exceeded(max_steps));
    ++steps;
    if (top.g > st[top.state].g + kStale) continue;

    const std::uint32_t n = top.node;
    if (n == end) {
      return rebuild(
          st, top.state, start, top.g, steps, [&](std::uint32_t i) { return st[i].k1; },
          [&](std::uint32_t i) { return i == s0; });
    }

    const std::int64_t osm_n = g.osm_id(n);
    const detail::TripleSlice banned = detail::TripleSlice::of(triples, top.prev, osm_n);
    for (graph::EdgeIdx i : g.out_edges(n)) {
      const graph::EdgeView e = g.edge(i);
      const std::uint32_t t = e.target;
      if (!g.has_node(t)) continue;
      const float c = coster.cost(e);
      if (!detail::EdgeCoster::usable(c)) continue;
      if (banned.b != banned.e && banned.has(g.osm_id(t))) continue;
      const double nd = top.g + static_cast<double>(c);
      PredStates::Slot& slot = st.probe(as_key(osm_n), t);
      std::uint32_t idx = slot.idx;
      if (idx == kNone) {
        if (!(nd < kUnreached)) continue;
        idx = st.add(slot, as_key(osm_n), t, nd, top.state);
      } else {
        if (!(nd < slot.g + kImprove)) continue;
        st.improve(slot, nd, top.state);
      }
      heap.push_back({detail::heap_key(nd, h(g, t)), nd, osm_n, t, idx});
      std::push_heap(heap.begin(), heap.end(), PredLater{});
    }
  }
  return std::unexpected(RouteFindError::no_route());
}

}  // namespace korvane_routing::router
