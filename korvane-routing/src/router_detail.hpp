#pragma once
// Shared pieces of the three searches: edge costing, heuristics, and the
// per-thread working memory that lets a short search skip any pass over the
// whole graph.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/router.hpp"

namespace korvane_routing::router::detail {

inline constexpr double kUnreached = std::numeric_limits<double>::max();
inline constexpr float kImpassable = std::numeric_limits<float>::max();
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Cost of one edge under the profile. A NaN cost counts as impassable, so
// no NaN ever reaches a path cost or a heap key.
class EdgeCoster {
 public:
  explicit EdgeCoster(const profile::RoutingProfile& p) : table_(profile::CostTable::prepare(p)) {}
  float cost(const graph::EdgeView& e) const { return table_.cost(e); }
  static bool usable(float c) { return c < kImpassable; }

 private:
  profile::CostTable table_;
};

// Remaining-cost estimate towards a goal node, from the great-circle
// distance (see profile::Heuristic for the bound it keeps). A NaN estimate
// (from NaN vehicle parameters) counts as 0.
class Heuristic {
 public:
  Heuristic(const graph::MappedGraph& g, std::uint32_t goal, const profile::RoutingProfile& p)
      : est_(profile::Heuristic::prepare(p)),
        goal_lat_(g.lat(goal)),
        goal_lon_(g.lon(goal)),
        cos_goal_(std::cos(goal_lat_ * kDegToRad)) {}

  double operator()(const graph::MappedGraph& g, std::uint32_t node) const {
    const double lat = g.lat(node), lon = g.lon(node);
    // The node is the first point and the goal the second, as in
    // spatial::haversine_m; the goal's cosine is hoisted (same bits).
    const double a = std::sin(((goal_lat_ - lat) * kDegToRad) * 0.5);
    const double b = std::sin(((goal_lon_ - lon) * kDegToRad) * 0.5);
    const double h = a * a + (std::cos(lat * kDegToRad) * cos_goal_) * (b * b);
    const double est = est_(std::asin(std::sqrt(h)) * 12742000.0);
    return std::isnan(est) ? 0.0 : est;
  }

 private:
  static constexpr double kDegToRad = 0.017453292519943295;
  profile::Heuristic est_;
  double goal_lat_, goal_lon_, cos_goal_;
};

// f = g + h without NaN: -inf + inf (only from a corrupt file) keys by g.
inline double heap_key(double g, double h) {
  const double f = g + h;
  return std::isnan(f) ? g : f;
}

// Per-node labels of one direction, valid only where `mark / 2` equals the
// current generation (odd mark: closed), so starting a search costs nothing
// per node. 16 bytes, like the plain arrays they stand for.
struct NodeLabel {
  double dist;
  std::uint32_t parent;
  std::uint32_t mark;
};

class NodeLabels {
 public:
  // Generations advance by one per search; both directions share one.
  void begin(std::size_t n, std::uint32_t gen) {
    gen_ = gen;
    if (labels_.size() < n) labels_.resize(n, NodeLabel{kUnreached, kNone, 0});
    if (gen == 1)
      for (auto& l : labels_) l.mark = 0;
  }
  NodeLabel& at(std::uint32_t v) {
    NodeLabel& l = labels_[v];
    if ((l.mark >> 1) != gen_) l = NodeLabel{kUnreached, kNone, gen_ << 1};
    return l;
  }
  // Distance without touching the label (unreached when untouched).
  double dist(std::uint32_t v) const {
    const NodeLabel& l = labels_[v];
    return (l.mark >> 1) == gen_ ? l.dist : kUnreached;
  }
  static bool closed(const NodeLabel& l) { return l.mark & 1u; }
  static void close(NodeLabel& l) { l.mark |= 1u; }

 private:
  std::vector<NodeLabel> labels_;
  std::uint32_t gen_ = 0;
};

// Search generation counter kept below 2^31, so that a mark holds it with
// the closed bit. Wrapping restarts at 1, which clears the marks.
inline std::uint32_t next_generation(std::uint32_t& g) {
  g = (g + 1) & 0x7FFFFFFFu;
  if (g == 0) g = 1;
  return g;
}

// Open-addressing map (linear probing, load at most 1/2) from a search state
// (k0, k1) to its entry in a dense list holding the best cost and the parent
// entry. The slot repeats the cost, so that relaxing towards a known state
// reads one cache line. Reset cost is the initial table size, independent of
// the graph.
//
// With `Grouped`, k1 alone picks the slot and runs of eight consecutive k1
// share a block of slots: the edge-state search keys by arriving edge, which
// determines the node, and a node's out-edges have consecutive indices, so
// one expansion touches one or two cache lines instead of one per edge.
template <bool Grouped>
class StateTable {
 public:
  struct State {
    std::uint64_t k0;
    std::uint32_t k1;
    std::uint32_t parent;
    double g;
  };
  struct Slot {
    std::uint64_t k0;
    std::uint32_t k1;
    std::uint32_t idx;  // kNone: empty
    double g;
  };

  void reset() {
    states_.clear();
    slots_.assign(kInitialSlots, Slot{0, 0, kNone, 0.0});
    mask_ = kInitialSlots - 1;
  }
  // The slot of (k0, k1), or the empty slot where it goes. Room for one
  // more state is made first, so the slot stays valid for add().
  Slot& probe(std::uint64_t k0, std::uint32_t k1) {
    if ((states_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t i = hash(k0, k1) & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.idx == kNone || (s.k0 == k0 && s.k1 == k1)) return s;
    }
  }
  // Fills an empty slot from probe(); returns the new state's index.
  std::uint32_t add(Slot& s, std::uint64_t k0, std::uint32_t k1, double g, std::uint32_t parent) {
    const auto idx = static_cast<std::uint32_t>(states_.size());
    states_.push_back({k0, k1, parent, g});
    s = Slot{k0, k1, idx, g};
    return idx;
  }
  // Lowers the cost of a known state found by probe().
  void improve(Slot& s, double g, std::uint32_t parent) {
    s.g = g;
    states_[s.idx].g = g;
    states_[s.idx].parent = parent;
  }
  const State& operator[](std::uint32_t i) const { return states_[i]; }
  std::size_t size() const { return states_.size(); }

 private:
  static constexpr std::size_t kInitialSlots = 1024;

  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return x;
  }
  static std::size_t hash(std::uint64_t k0, std::uint32_t k1) {
    if constexpr (Grouped) {
      (void)k0;
      return static_cast<std::size_t>((mix(std::uint64_t{k1 >> 3} * 0x9E3779B97F4A7C15ull) << 3) | (k1 & 7u));
    } else {
      return static_cast<std::size_t>(
          mix(k0 * 0x9E3779B97F4A7C15ull ^ (k1 + 0x632BE59BD9B4E019ull + (k0 << 6) + (k0 >> 2))));
    }
  }
  void grow() {
    slots_.assign(slots_.size() * 2, Slot{0, 0, kNone, 0.0});
    mask_ = slots_.size() - 1;
    for (std::uint32_t k = 0; k < states_.size(); ++k) {
      const State& st = states_[k];
      std::size_t i = hash(st.k0, st.k1) & mask_;
      while (slots_[i].idx != kNone) i = (i + 1) & mask_;
      slots_[i] = Slot{st.k0, st.k1, k, st.g};
    }
  }

  std::vector<Slot> slots_;
  std::vector<State> states_;
  std::size_t mask_ = 0;
};

// The forbidden continuations of one arrival, found once per expansion: the
// slice of the sorted pair list with a given from-edge, or of the sorted
// triple list with a given (from, via). Membership is then a search in a
// slice of a few entries.
struct PairSlice {
  const graph::RestrictionPair* b = nullptr;
  const graph::RestrictionPair* e = nullptr;
  static PairSlice of(const std::vector<graph::RestrictionPair>& v, std::uint32_t from) {
    struct By {
      bool operator()(const graph::RestrictionPair& p, std::uint32_t f) const { return p.from_edge < f; }
      bool operator()(std::uint32_t f, const graph::RestrictionPair& p) const { return f < p.from_edge; }
    };
    auto [lo, hi] = std::equal_range(v.data(), v.data() + v.size(), from, By{});
    return {lo, hi};
  }
  bool has(std::uint32_t to) const {
    const auto* p = std::partition_point(b, e, [to](const graph::RestrictionPair& q) { return q.to_edge < to; });
    return p != e && p->to_edge == to;
  }
};

struct TripleSlice {
  const graph::OsmTriple* b = nullptr;
  const graph::OsmTriple* e = nullptr;
  static TripleSlice of(const std::vector<graph::OsmTriple>& v, std::int64_t from, std::int64_t via) {
    if (v.empty()) return {};
    struct By {
      bool operator()(const graph::OsmTriple& t, std::pair<std::int64_t, std::int64_t> k) const {
        return std::pair(t.from, t.via) < k;
      }
      bool operator()(std::pair<std::int64_t, std::int64_t> k, const graph::OsmTriple& t) const {
        return k < std::pair(t.from, t.via);
      }
    };
    auto [lo, hi] = std::equal_range(v.data(), v.data() + v.size(), std::pair(from, via), By{});
    return {lo, hi};
  }
  bool has(std::int64_t to) const {
    const auto* t = std::partition_point(b, e, [to](const graph::OsmTriple& q) { return q.to < to; });
    return t != e && t->to == to;
  }
};

}  // namespace korvane_routing::router::detail
