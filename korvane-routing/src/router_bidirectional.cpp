// Bidirectional A* for graphs without turn restrictions.

#include <algorithm>
#include <vector>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "router_detail.hpp"

namespace korvane_routing::router {

namespace {

using graph::kNoNode;
using graph::NodeIdx;
using detail::kUnreached;

constexpr const char* kTarget = "korvane_routing::router";

struct Entry {
  double f;
  NodeIdx node;
};
// std heap functions build a max-heap; this makes the smallest f the top.
struct Later {
  bool operator()(const Entry& x, const Entry& y) const { return x.f > y.f; }
};

using NodeLabel = detail::CostLabel;
using Labels = detail::StampedLabels<NodeLabel>;

// One direction's labels and heap; they stand for a `SearchState`.
struct Side {
  Labels labels;
  detail::SearchHeap<Entry> heap;

  void push(double f, NodeIdx v) {
    heap.push_back({f, v});
    std::push_heap(heap.begin(), heap.end(), Later{});
  }
  // Also asks the memory for the label of the entry now on top, which is
  // most often the next one popped on this side.
  NodeIdx pop() {
    const NodeIdx u = detail::heap_pop(heap, Later{}).node;
    if (!heap.empty()) labels.prefetch(heap.front().node);
    return u;
  }
  double top_f() const { return heap.empty() ? kUnreached : heap.front().f; }
  // A new cost nd for v from u: taken and pushed only when below the known
  // one, so the first equal-cost label keeps its parent.
  void lower(NodeIdx v, double nd, NodeIdx u, const graph::MappedGraph& g, const detail::Heuristic& h) {
    NodeLabel& lv = labels.at(v);
    if (!(nd < lv.dist)) return;
    lv.dist = nd;
    lv.parent = u;
    push(detail::heap_key(nd, h(g, v)), v);
  }
};

struct Workspace {
  Side fwd, bwd;
  std::uint32_t gen = 0;
};
// One per thread: concurrent searches never share it, and a thread's later
// searches reuse its memory.
thread_local Workspace t_work;

class BidirectionalSearch {
 public:
  BidirectionalSearch(const graph::MappedGraph& g, NodeIdx start, NodeIdx end,
                      const profile::RoutingProfile& profile, std::size_t max_steps)
      : g_(g),
        rcsr_(g.reverse_csr()),
        start_(start),
        end_(end),
        max_steps_(max_steps),
        costs_(profile::CostTable::prepare(profile)),
        h_f_(g, end, profile),
        h_b_(g, start, profile),
        fwd_(t_work.fwd),
        bwd_(t_work.bwd) {}

  RouteResult run() {
    set_up();
    while (!should_stop()) {
      // Pop on the chosen side; a node already closed there is skipped (its
      // pop still counts).
      const bool forward = forward_turn();
      Side& side = forward ? fwd_ : bwd_;
      const NodeIdx u = side.pop();
      // The next pop on this side will test its node for a meeting and
      // read its record (forward) or its in-edge start (backward).
      if (!side.heap.empty()) {
        const NodeIdx next = side.heap.front().node;
        (forward ? bwd_ : fwd_).labels.prefetch(next);
        if (forward) g_.prefetch_node(next);
        else rcsr_.prefetch_start(next);
      }
      ++pops_;
      NodeLabel& lu = side.labels.at(u);
      if (Labels::has(lu, Labels::kClosed)) continue;
      Labels::set(lu, Labels::kClosed);
      meeting_test(u, lu.dist, forward);
      if (forward) relax_forward(u, lu.dist);
      else relax_backward(u, lu.dist);
      // That record or start has had the relaxation's time to come in (or
      // the new top is a node just relaxed, whose record is in): ask for the
      // edges it leads to. Heap nodes are valid nodes on both sides.
      if (!side.heap.empty()) {
        const NodeIdx next = side.heap.front().node;
        if (forward) g_.prefetch_out_edges(next);
        else rcsr_.prefetch_entry(rcsr_.in_start(next));
      }
    }
    return result();
  }

 private:
  // Both directions start from their own end at cost 0.
  void set_up() {
    const std::uint32_t gen = detail::next_generation(t_work.gen);
    for (Side* s : {&fwd_, &bwd_}) {
      s->labels.begin(g_.node_count(), gen);
      s->heap.clear();
    }
    fwd_.labels.at(start_).dist = 0.0;
    fwd_.push(detail::heap_key(0.0, h_f_(g_, start_)), start_);
    bwd_.labels.at(end_).dist = 0.0;
    bwd_.push(detail::heap_key(0.0, h_b_(g_, end_)), end_);
  }

  // The loop ends on: both heaps empty, the budget, both tops at or above
  // the best meeting, and the work allowed after the first meeting.
  bool should_stop() {
    if (fwd_.heap.empty() && bwd_.heap.empty()) return true;
    if (pops_ >= max_steps_) {
      KR_LOG_INFO(kTarget, "Route search hit step limit ({} steps)", max_steps_);
      step_hit_ = true;
      return true;
    }
    ff_ = fwd_.top_f();
    bf_ = bwd_.top_f();
    if (best_ < kUnreached && ff_ >= best_ && bf_ >= best_) return true;
    if (met_ && pops_ > first_meet_pops_ + POST_MEETING_EXPANSIONS) {
      KR_LOG_INFO(kTarget, "Bidirectional A*: stopping after {} post-meeting expansions (best cost {})",
                  POST_MEETING_EXPANSIONS, numtext::Fixed(best_, 1));
      return true;
    }
    return false;
  }

  // The side to pop: forward unless its heap is empty or the backward top
  // is lower; equal tops go forward.
  bool forward_turn() const { return !fwd_.heap.empty() && (bwd_.heap.empty() || !(ff_ > bf_)); }

  // A node closed on one side and labelled on the other joins two
  // half-routes.
  void meeting_test(NodeIdx u, double du, bool forward) {
    const NodeLabel* other = (forward ? bwd_ : fwd_).labels.find(u);
    if (!other || !(other->dist < kUnreached)) return;
    const bool first = best_ == kUnreached;
    const double total = forward ? du + other->dist : other->dist + du;
    if (total < best_) {
      best_ = total;
      meet_ = u;
    }
    if (first) {
      first_meet_pops_ = pops_;
      met_ = true;
    }
  }

  // Forward relaxation: out-edges of u in edge order. The loads of the
  // targets' labels and coordinates are started together first.
  void relax_forward(NodeIdx u, double du) {
    const graph::IndexRange outs = g_.out_edges(u);
    for (graph::EdgeIdx i : outs) {
      const NodeIdx t = g_.edge_target(i);
      if (!g_.has_node(t)) continue;
      fwd_.labels.prefetch(t);
      detail::start_load(g_.lat(t));
    }
    for (graph::EdgeIdx i : outs) {
      const graph::EdgeCostView e = g_.edge_for_cost(i);
      if (!g_.has_node(e.target)) continue;
      const float c = costs_.cost(e);
      if (!detail::usable(c)) continue;
      fwd_.lower(e.target, du + static_cast<double>(c), u, g_, h_f_);
    }
  }

  // Backward relaxation: in-entries of u in stored order, each costed as a
  // forward edge. The in-edges lie anywhere in the edge records: their
  // loads, and those of the sources' labels and coordinates, are started
  // together first.
  void relax_backward(NodeIdx u, double du) {
    for (graph::InEdge in : g_.in_edges(u)) {
      detail::start_load(g_.edge_target(in.edge_index));
      bwd_.labels.prefetch(in.source);
      detail::start_load(g_.lat(in.source));
    }
    for (graph::InEdge in : g_.in_edges(u)) {
      const float c = costs_.cost(g_.edge_for_cost(in.edge_index));
      if (!detail::usable(c)) continue;
      bwd_.lower(in.source, du + static_cast<double>(c), u, g_, h_b_);
    }
  }

  // The route: through the best meeting, else a forward label on the end,
  // else the error.
  RouteResult result() {
    if (meet_ != kNoNode && best_ < kUnreached) return route_through_meeting();
    if (const NodeLabel* le = fwd_.labels.find(end_); le && le->dist < kUnreached) {
      KR_LOG_INFO(kTarget, "Forward search DID reach end node with cost={}, using forward-only path",
                  numtext::Fixed(le->dist, 1));
      std::vector<NodeIdx> path;
      if (!forward_path(end_, path)) return std::unexpected(RouteFindError::no_route());
      return RouteSearchResult{std::move(path), le->dist, pops_};
    }
    if (step_hit_) return std::unexpected(RouteFindError::step_budget_exceeded(max_steps_));
    return std::unexpected(RouteFindError::no_route());
  }

  RouteResult route_through_meeting() {
    std::vector<NodeIdx> path;
    if (!forward_path(meet_, path)) return std::unexpected(RouteFindError::no_route());
    for (NodeIdx b = bwd_.labels.at(meet_).parent; b != kNoNode; b = bwd_.labels.at(b).parent) {
      if (path.size() >= 2 * max_len()) return std::unexpected(RouteFindError::no_route());
      path.push_back(b);
    }
    if (path.front() != start_ || path.back() != end_) return std::unexpected(RouteFindError::no_route());
    return RouteSearchResult{std::move(path), best_, pops_};
  }

  // start .. from along the forward parents; false on a broken chain.
  bool forward_path(NodeIdx from, std::vector<NodeIdx>& path) {
    NodeIdx v = from;
    path.push_back(v);
    while (v != start_) {
      v = fwd_.labels.at(v).parent;
      if (v == kNoNode || path.size() >= max_len()) return false;
      path.push_back(v);
    }
    std::reverse(path.begin(), path.end());
    return true;
  }
  // A parent chain longer than the node count is a cycle, which only a
  // corrupt file (negative lengths) can produce: no route rather than a hang.
  std::size_t max_len() const { return g_.node_count(); }

  const graph::MappedGraph& g_;
  const graph::ReverseCsr& rcsr_;
  const NodeIdx start_, end_;
  const std::size_t max_steps_;
  const profile::CostTable costs_;
  const detail::Heuristic h_f_, h_b_;
  Side& fwd_;
  Side& bwd_;
  double best_ = kUnreached;
  NodeIdx meet_ = kNoNode;
  bool met_ = false;
  std::uint64_t first_meet_pops_ = 0;
  std::uint64_t pops_ = 0;
  bool step_hit_ = false;
  double ff_ = kUnreached, bf_ = kUnreached;
};

}  // namespace

RouteResult find_route_bidirectional(const graph::MappedGraph& g, NodeIdx start, NodeIdx end,
                                     const profile::RoutingProfile& profile, std::size_t max_steps) {
  if (start >= g.node_count() || end >= g.node_count()) return std::unexpected(RouteFindError::no_route());
  return BidirectionalSearch(g, start, end, profile, max_steps).run();
}

}  // namespace korvane_routing::router
