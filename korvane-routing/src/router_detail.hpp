#pragma once
// Shared pieces of the three searches: edge costing, heuristics, and the
// per-thread working memory that lets a short search skip any pass over the
// whole graph, from the first search of the process on.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvane_routing/core/mapping.hpp"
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
  float cost(const graph::EdgeCostView& e) const { return table_.cost(e); }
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

// Issues a load whose value nothing waits for: a prefetch of memory that
// is reached through an accessor rather than an address.
inline void start_load(float v) { asm volatile("" : : "x"(v)); }
inline void start_load(std::uint32_t v) { asm volatile("" : : "r"(v)); }

// f = g + h without NaN: -inf + inf (only from a corrupt file) keys by g.
inline double heap_key(double g, double h) {
  const double f = g + h;
  return std::isnan(f) ? g : f;
}

// Memory for labels whose all-zero bytes mean "untouched". It is a sparse
// anonymous mapping (see mapping::Fill), so a search pays for the labels it
// touches, or for one bounded fill, and never in proportion to a large
// graph's size.
template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Room for n entries. Growing replaces the storage by zero pages; the old
  // contents are dropped. Throws std::bad_alloc when the system refuses it.
  void reserve(std::size_t n) {
    if (n <= size_) return;
    // The old storage goes first, so the two are never mapped at once.
    memory_ = {};
    size_ = 0;
    memory_ = mapping::Mapping::anonymous(n * sizeof(T), mapping::Fill::Sparse);
    size_ = n;
  }
  // Every entry back to zero by handing the pages back to the system.
  void zero() { memory_.zero(); }
  T& operator[](std::size_t i) { return reinterpret_cast<T*>(memory_.data())[i]; }
  const T& operator[](std::size_t i) const { return reinterpret_cast<const T*>(memory_.data())[i]; }
  std::size_t size() const { return size_; }

 private:
  mapping::Mapping memory_;
  std::size_t size_ = 0;
};

// Allocator for the search heaps: a heap fills its memory densely, so one
// that has grown to several large pages gets a dense mapping, which spares
// most address translation misses of its sifts; smaller ones come from the
// usual heap. Like any allocator it throws std::bad_alloc on failure.
inline constexpr std::size_t kLargePageHint = std::size_t{8} << 20;
template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargePageHint) return std::allocator<T>().allocate(n);
    return reinterpret_cast<T*>(mapping::Mapping::anonymous(bytes, mapping::Fill::Dense).release());
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargePageHint) std::allocator<T>().deallocate(p, n);
    else mapping::Mapping::adopt(reinterpret_cast<std::byte*>(p), bytes);  // unmapped with the temporary
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const { return true; }
};
template <class T>
using SearchHeap = std::vector<T, LargePageAllocator<T>>;

// Removes and returns the top of a non-empty heap, moving the entries
// exactly as std::pop_heap does (hole down to a leaf, then the last entry
// up), so that entries with equal keys leave in the same order. Which child
// moves up is a coin toss that a branch mispredicts half the time; here it
// is arithmetic, with the next level asked for ahead. It pays for the small
// entries of the bidirectional search; the restricted searches' larger ones
// measured slower with it.
template <class T, class Alloc, class Later>
T heap_pop(std::vector<T, Alloc>& heap, Later later) {
  T* const a = heap.data();
  const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(heap.size()) - 1;
  const T top = a[0];
  const T value = a[len];
  std::ptrdiff_t hole = 0, child = 0;
  while (child < (len - 1) / 2) {
    child = 2 * (child + 1);
    // The children of both candidates lie side by side: ask for them now.
    __builtin_prefetch(a + 2 * child - 1);
    __builtin_prefetch(a + 2 * child + 2);
    child -= static_cast<std::ptrdiff_t>(later(a[child], a[child - 1]));
    a[hole] = a[child];
    hole = child;
  }
  if ((len & 1) == 0 && child == (len - 2) / 2) {
    child = 2 * (child + 1);
    a[hole] = a[child - 1];
    hole = child - 1;
  }
  for (std::ptrdiff_t parent = (hole - 1) / 2; hole > 0 && later(a[parent], value); parent = (hole - 1) / 2) {
    a[hole] = a[parent];
    hole = parent;
  }
  a[hole] = value;
  heap.pop_back();
  return top;
}

// Search generation counter kept below 2^30, so that a mark holds it with
// two flag bits. 0 never names a generation: a zero mark is untouched.
inline std::uint32_t next_generation(std::uint32_t& g) {
  g = (g + 1) & 0x3FFFFFFFu;
  if (g == 0) g = 1;
  return g;
}

// Labels of one search, valid only where `mark >> 2` equals the current
// generation, so starting a search costs nothing per label. The two low
// bits of a mark are flags of the search's own (closed, a cached value).
// `Label` has a `mark` field and a `fresh()` value for a state the search
// has not reached yet.
template <class Label>
class StampedLabels {
 public:
  static constexpr std::uint32_t kClosed = 1u;
  static constexpr std::uint32_t kCached = 2u;

  // Generations advance by one per search; labels that share a search
  // share its generation. Every mark is at most the generation these labels
  // were last begun with, so a later one never meets an old mark; one not
  // above it means the counter wrapped since (perhaps while other labels
  // drew from it), and old marks could read as current.
  void begin(std::size_t n, std::uint32_t gen) {
    labels_.reserve(n);
    if (gen <= gen_) labels_.zero();
    gen_ = gen;
  }
  Label& at(std::uint32_t v) {
    Label& l = labels_[v];
    if ((l.mark >> 2) != gen_) {
      l = Label::fresh();
      l.mark = gen_ << 2;
    }
    return l;
  }
  // The label when this search has touched it, else null.
  const Label* find(std::uint32_t v) const {
    const Label& l = labels_[v];
    return (l.mark >> 2) == gen_ ? &l : nullptr;
  }
  void prefetch(std::uint32_t v) const { __builtin_prefetch(&labels_[v]); }
  static bool has(const Label& l, std::uint32_t flag) { return l.mark & flag; }
  static void set(Label& l, std::uint32_t flag) { l.mark |= flag; }

 private:
  ZeroedArray<Label> labels_;
  std::uint32_t gen_ = 0;
};

// Best cost and parent of a node or a state. 16 bytes, like the plain
// arrays they stand for.
struct CostLabel {
  double dist;
  std::uint32_t parent;
  std::uint32_t mark;
  static CostLabel fresh() { return {kUnreached, kNone, 0}; }
};

// Open-addressing map (linear probing, load at most 1/2) from a search state
// (k0, k1) to its entry in a dense list holding the best cost and the parent
// entry. For the few states that no dense index covers; reset costs a
// table of a few slots.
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
  };

  void reset() {
    states_.clear();
    slots_.assign(kInitialSlots, Slot{0, 0, kNone});
    mask_ = kInitialSlots - 1;
  }
  // The index of (k0, k1), or kNone.
  std::uint32_t find(std::uint64_t k0, std::uint32_t k1) const {
    for (std::size_t i = hash(k0, k1) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.idx == kNone || (s.k0 == k0 && s.k1 == k1)) return s.idx;
    }
  }
  // Adds (k0, k1), which must not be present; returns its index.
  std::uint32_t add(std::uint64_t k0, std::uint32_t k1, double g, std::uint32_t parent) {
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
    while (slots_[i].idx != kNone) i = (i + 1) & mask_;
    slots_[i] = Slot{k0, k1, idx};
  }
  void grow() {
    slots_.assign(slots_.size() * 2, Slot{0, 0, kNone});
    mask_ = slots_.size() - 1;
    for (std::uint32_t k = 0; k < states_.size(); ++k) place(states_[k].k0, states_[k].k1, k);
  }

  std::vector<Slot> slots_;
  std::vector<State> states_;
  std::size_t mask_ = 0;
};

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
  static PairSlice of(const std::vector<graph::RestrictionPair>& v, std::uint32_t from) {
    const auto* end = v.data() + v.size();
    const auto* lo = lower_bound(v.data(), v.size(), [from](const graph::RestrictionPair& p) { return p.from_edge < from; });
    const auto* hi = lo;
    while (hi != end && hi->from_edge == from) ++hi;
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

}  // namespace korvane_routing::router::detail
