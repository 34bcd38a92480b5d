// Bidirectional A* for graphs without turn restrictions.

#include <algorithm>
#include <vector>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "router_detail.hpp"

namespace korvane_routing::router {

namespace {

using detail::kNone;
using detail::kUnreached;

constexpr const char* kTarget = "korvane_routing::router";

struct Entry {
  double f;
  std::uint32_t node;
};
// std heap functions build a max-heap; this makes the smallest f the top.
struct Later {
  bool operator()(const Entry& x, const Entry& y) const { return x.f > y.f; }
};

struct Workspace {
  detail::NodeLabels lf, lb;
  std::uint32_t gen = 0;
  std::vector<Entry> fwd, bwd;
};
// One per thread: concurrent searches never share it, and a thread's later
// searches reuse its memory.
thread_local Workspace t_work;

void push(std::vector<Entry>& h, double f, std::uint32_t v) {
  h.push_back({f, v});
  std::push_heap(h.begin(), h.end(), Later{});
}

}  // namespace

RouteResult find_route_bidirectional(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                     const profile::RoutingProfile& profile, std::size_t max_steps) {
  const std::uint32_t n_nodes = g.node_count();
  if (start >= n_nodes || end >= n_nodes) return std::unexpected(RouteFindError::no_route());

  const detail::EdgeCoster coster(profile);
  const detail::Heuristic h_f(g, end, profile);
  const detail::Heuristic h_b(g, start, profile);

  Workspace& w = t_work;
  const std::uint32_t gen = detail::next_generation(w.gen);
  w.lf.begin(n_nodes, gen);
  w.lb.begin(n_nodes, gen);
  w.fwd.clear();
  w.bwd.clear();
  auto& LF = w.lf;
  auto& LB = w.lb;
  using detail::NodeLabels;

  LF.at(start).dist = 0.0;
  push(w.fwd, detail::heap_key(0.0, h_f(g, start)), start);
  LB.at(end).dist = 0.0;
  push(w.bwd, detail::heap_key(0.0, h_b(g, end)), end);

  double best = kUnreached;
  std::uint32_t meet = kNone;
  bool met = false;
  std::uint64_t first_meet_pops = 0;
  std::uint64_t pops = 0;
  bool step_hit = false;

  for (;;) {
    if (w.fwd.empty() && w.bwd.empty()) break;
    if (pops >= max_steps) {
      KR_LOG_INFO(kTarget, "Route search hit step limit ({} steps)", max_steps);
      step_hit = true;
      break;
    }
    const double ff = w.fwd.empty() ? kUnreached : w.fwd.front().f;
    const double bf = w.bwd.empty() ? kUnreached : w.bwd.front().f;
    if (best < kUnreached && ff >= best && bf >= best) break;
    if (met && pops > first_meet_pops + POST_MEETING_EXPANSIONS) {
      KR_LOG_INFO(kTarget, "Bidirectional A*: stopping after {} post-meeting expansions (best cost {})",
                  POST_MEETING_EXPANSIONS, numtext::Fixed(best, 1));
      break;
    }
    const bool forward = !w.fwd.empty() && (w.bwd.empty() || !(ff > bf));
    auto& heap = forward ? w.fwd : w.bwd;
    std::pop_heap(heap.begin(), heap.end(), Later{});
    const std::uint32_t u = heap.back().node;
    heap.pop_back();
    ++pops;

    detail::NodeLabel& lu = forward ? LF.at(u) : LB.at(u);
    if (NodeLabels::closed(lu)) continue;
    NodeLabels::close(lu);

    const double du = lu.dist;
    const double other = forward ? LB.dist(u) : LF.dist(u);
    if (other < kUnreached) {
      const bool first = best == kUnreached;
      const double total = forward ? du + other : other + du;
      if (total < best) {
        best = total;
        meet = u;
      }
      if (first) {
        first_meet_pops = pops;
        met = true;
      }
    }

    if (forward) {
      for (graph::EdgeIdx i : g.out_edges(u)) {
        const graph::EdgeView e = g.edge(i);
        if (!g.has_node(e.target)) continue;
        const float c = coster.cost(e);
        if (!detail::EdgeCoster::usable(c)) continue;
        const double nd = du + static_cast<double>(c);
        detail::NodeLabel& lv = LF.at(e.target);
        if (nd < lv.dist) {
          lv.dist = nd;
          lv.parent = u;
          push(w.fwd, detail::heap_key(nd, h_f(g, e.target)), e.target);
        }
      }
    } else {
      for (graph::InEdge in : g.in_edges(u)) {
        const float c = coster.cost(g.edge(in.edge_index));
        if (!detail::EdgeCoster::usable(c)) continue;
        const double nd = du + static_cast<double>(c);
        detail::NodeLabel& lv = LB.at(in.source);
        if (nd < lv.dist) {
          lv.dist = nd;
          lv.parent = u;
          push(w.bwd, detail::heap_key(nd, h_b(g, in.source)), in.source);
        }
      }
    }
  }

  // A parent chain longer than the node count is a cycle, which only a
  // corrupt file (negative lengths) can produce: no route rather than a hang.
  const std::size_t max_len = n_nodes;
  // start .. from along the forward parents; false on a broken chain.
  auto forward_path = [&](std::uint32_t from, std::vector<std::uint32_t>& path) {
    std::uint32_t v = from;
    path.push_back(v);
    while (v != start) {
      v = LF.at(v).parent;
      if (v == kNone || path.size() >= max_len) return false;
      path.push_back(v);
    }
    std::reverse(path.begin(), path.end());
    return true;
  };
  if (meet != kNone && best < kUnreached) {
    std::vector<std::uint32_t> path;
    if (!forward_path(meet, path)) return std::unexpected(RouteFindError::no_route());
    for (std::uint32_t b = LB.at(meet).parent; b != kNone; b = LB.at(b).parent) {
      if (path.size() >= 2 * max_len) return std::unexpected(RouteFindError::no_route());
      path.push_back(b);
    }
    if (path.front() != start || path.back() != end) return std::unexpected(RouteFindError::no_route());
    return RouteSearchResult{std::move(path), best, pops};
  }
  if (const double de = LF.dist(end); de < kUnreached) {
    KR_LOG_INFO(kTarget, "Forward search DID reach end node with cost={}, using forward-only path",
                numtext::Fixed(de, 1));
    std::vector<std::uint32_t> path;
    if (!forward_path(end, path)) return std::unexpected(RouteFindError::no_route());
    return RouteSearchResult{std::move(path), de, pops};
  }
  if (step_hit) return std::unexpected(RouteFindError::step_budget_exceeded(max_steps));
  return std::unexpected(RouteFindError::no_route());
}

}  // namespace korvane_routing::router
