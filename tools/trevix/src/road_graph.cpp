#include "road_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace trevix::road_graph {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthDiameterKm = 12742.0176;

// The degree differences of two widened 32-bit values are exact, so short
// chords keep their relative precision; the heuristic depends on that.
double chord_km(float lat1, float lon1, float lat2, float lon2) {
  const double la1 = lat1, lo1 = lon1, la2 = lat2, lo2 = lon2;
  const double a = std::sin(((la2 - la1) * kDegToRad) * 0.5);
  const double b = std::sin(((lo2 - lo1) * kDegToRad) * 0.5);
  const double h = a * a + (std::cos(la1 * kDegToRad) * std::cos(la2 * kDegToRad)) * (b * b);
  double r = std::sqrt(h);
  if (r > 1.0) r = 1.0;  // rounding near antipodes; a NaN stays NaN
  return std::asin(r) * kEarthDiameterKm;
}

struct QueueEntry {
  double f;
  double g;
  std::uint32_t edge;
};

// Min-heap on f; among equal f the deeper state first, then the lower edge,
// so the result does not depend on the heap's internals.
bool later(const QueueEntry& a, const QueueEntry& b) {
  if (a.f != b.f) return a.f > b.f;
  if (a.g != b.g) return a.g < b.g;
  return a.edge > b.edge;
}

}  // namespace

float great_circle_km(float lat1, float lon1, float lat2, float lon2) {
  return static_cast<float>(chord_km(lat1, lon1, lat2, lon2));
}

bool Reachable::contains(std::int64_t id) const {
  if (!graph_) return false;
  const auto u = graph_->index_of(id);
  return u && nodes_[*u];
}

std::optional<std::uint32_t> RoadGraph::index_of(std::int64_t id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

bool RoadGraph::add_node(std::int64_t id, std::int64_t osm_id, float lat, float lon) {
  if (id == 0 || index_.contains(id)) return false;
  index_.emplace(id, static_cast<std::uint32_t>(nodes_.size()));
  nodes_.push_back(Node{id, osm_id, lat, lon});
  first_out_.push_back(kNone);
  last_out_.push_back(kNone);
  return true;
}

bool RoadGraph::add_edge(std::int64_t from, std::int64_t to, float cost) {
  if (!(cost >= 0.0f)) return false;
  const auto u = index_of(from);
  const auto v = index_of(to);
  if (!u || !v) return false;

  const Node& a = nodes_[*u];
  const Node& b = nodes_[*v];
  const double chord = chord_km(a.lat, a.lon, b.lat, b.lon);
  if (chord > 0.0) {
    const double per_km = static_cast<double>(cost) / chord;
    if (min_cost_per_km_ < 0.0 || per_km < min_cost_per_km_) min_cost_per_km_ = per_km;
  }

  for (std::uint32_t e = first_out_[*u]; e != kNone; e = next_out_[e]) {
    if (edge_to_[e] == *v) {
      edge_cost_[e] = cost;
      return true;
    }
  }
  const auto e = static_cast<std::uint32_t>(edge_to_.size());
  edge_from_.push_back(*u);
  edge_to_.push_back(*v);
  edge_cost_.push_back(cost);
  next_out_.push_back(kNone);
  if (last_out_[*u] == kNone) {
    first_out_[*u] = e;
  } else {
    next_out_[last_out_[*u]] = e;
  }
  last_out_[*u] = e;
  return true;
}

std::vector<OutEdge> RoadGraph::out_edges(std::int64_t id) const {
  std::vector<OutEdge> out;
  const auto u = index_of(id);
  if (!u) return out;
  for (std::uint32_t e = first_out_[*u]; e != kNone; e = next_out_[e]) {
    out.push_back(OutEdge{nodes_[edge_to_[e]].id, edge_cost_[e]});
  }
  return out;
}

bool RoadGraph::has_out_edges(std::int64_t id) const {
  const auto u = index_of(id);
  return u && first_out_[*u] != kNone;
}

std::optional<Node> RoadGraph::node(std::int64_t id) const {
  const auto u = index_of(id);
  if (!u) return std::nullopt;
  return nodes_[*u];
}

korvane_routing::Result<std::vector<std::int64_t>> RoadGraph::route(std::int64_t start, std::int64_t goal,
                                                                    std::uint64_t step_limit,
                                                                    Reachable* exhausted) const {
  const auto s = index_of(start);
  if (!s) return korvane_routing::fail(fmt::format("start node {} is not in the graph", start));
  const auto t = index_of(goal);
  if (!t) return korvane_routing::fail(fmt::format("end node {} is not in the graph", goal));
  if (*s == *t) return std::vector<std::int64_t>{start};

  // h(v) = k * chord(v, goal) with k the smallest cost per chord kilometre of
  // any edge. Chords obey the triangle inequality, so every path from v costs
  // at least k times the chord to the goal: h is never above the true
  // remaining cost (and consistent). The tiny shrink absorbs rounding of the
  // chords. k is 0, plain Dijkstra, when some edge is free.
  const double k = min_cost_per_km_ > 0.0 && std::isfinite(min_cost_per_km_) ? min_cost_per_km_ * (1.0 - 1e-9) : 0.0;
  const Node& target = nodes_[*t];
  std::vector<double> h(nodes_.size(), -1.0);
  auto heuristic = [&](std::uint32_t v) {
    if (h[v] < 0.0) {
      const double d = k == 0.0 ? 0.0 : k * chord_km(nodes_[v].lat, nodes_[v].lon, target.lat, target.lon);
      h[v] = std::isnan(d) ? 0.0 : d;
    }
    return h[v];
  };

  // A state is a directed edge: "at its head, having come from its tail".
  // Distinct states per node let the search forbid the straight-back step
  // exactly, which one label per node cannot.
  const std::size_t edges = edge_to_.size();
  std::vector<double> g(edges, std::numeric_limits<double>::infinity());
  std::vector<std::uint32_t> parent(edges, kNone);
  std::vector<QueueEntry> heap;

  auto relax = [&](std::uint32_t e, double cost, std::uint32_t from_state) {
    if (cost < g[e]) {
      g[e] = cost;
      parent[e] = from_state;
      heap.push_back(QueueEntry{cost + heuristic(edge_to_[e]), cost, e});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };

  for (std::uint32_t e = first_out_[*s]; e != kNone; e = next_out_[e]) relax(e, edge_cost_[e], kNone);

  std::uint64_t steps = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const QueueEntry top = heap.back();
    heap.pop_back();
    if (top.g > g[top.edge]) continue;  // superseded by a cheaper arrival

    const std::uint32_t v = edge_to_[top.edge];
    if (v == *t) {
      std::vector<std::int64_t> path;
      for (std::uint32_t e = top.edge; e != kNone; e = parent[e]) path.push_back(nodes_[edge_to_[e]].id);
      path.push_back(start);
      std::reverse(path.begin(), path.end());
      return path;
    }
    if (steps >= step_limit) {
      return korvane_routing::fail(
          fmt::format("search step limit of {} reached between node {} and node {}", step_limit, start, goal));
    }
    ++steps;

    const std::uint32_t came_from = edge_from_[top.edge];
    for (std::uint32_t e = first_out_[v]; e != kNone; e = next_out_[e]) {
      if (edge_to_[e] == came_from) continue;
      relax(e, top.g + edge_cost_[e], top.edge);
    }
  }
  // Every state reachable from the start has been expanded, each once as the
  // heuristic is consistent, so another goal would take these same steps. A
  // search far below its limit leaves the margin that rounding might need.
  if (exhausted && steps <= step_limit / 2) {
    exhausted->graph_ = this;
    exhausted->nodes_.assign(nodes_.size(), false);
    exhausted->states_.assign(edges, false);
    exhausted->nodes_[*s] = true;
    exhausted->state_count_ = 0;
    for (std::size_t e = 0; e < edges; ++e) {
      if (g[e] < std::numeric_limits<double>::infinity()) {
        exhausted->states_[e] = true;
        exhausted->nodes_[edge_to_[e]] = true;
        ++exhausted->state_count_;
      }
    }
  }
  return std::vector<std::int64_t>{};
}

std::optional<std::vector<std::int64_t>> RoadGraph::reach_outside(std::int64_t start, const Reachable& known,
                                                                  std::size_t max_states) const {
  const auto s = index_of(start);
  if (!s || known.graph_ != this) return std::nullopt;
  std::vector<std::int64_t> reached = {start};
  std::vector<std::uint32_t> pending, seen;  // states outside `known`
  auto visit = [&](std::uint32_t e) {
    if (known.states_[e] || std::find(seen.begin(), seen.end(), e) != seen.end()) return true;
    if (seen.size() == max_states) return false;
    seen.push_back(e);
    pending.push_back(e);
    reached.push_back(nodes_[edge_to_[e]].id);
    return true;
  };
  for (std::uint32_t e = first_out_[*s]; e != kNone; e = next_out_[e])
    if (!visit(e)) return std::nullopt;
  while (!pending.empty()) {
    const std::uint32_t in = pending.back();
    pending.pop_back();
    for (std::uint32_t e = first_out_[edge_to_[in]]; e != kNone; e = next_out_[e])
      if (edge_to_[e] != edge_from_[in] && !visit(e)) return std::nullopt;
  }
  return reached;
}

}  // namespace trevix::road_graph
