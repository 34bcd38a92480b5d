#pragma once
// Shared pieces of the three searches: edge costing, heuristics, the heap
// pop, and the per-thread working memory that lets a short search skip any
// pass over the whole graph, from the first search of the process on. What
// only the two restricted searches share is in router_restricted.hpp.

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
#include "korvane_routing/spatial.hpp"

namespace korvane_routing::router::detail {

inline constexpr double kUnreached = std::numeric_limits<double>::max();
inline constexpr float kImpassable = std::numeric_limits<float>::max();

// Whether an edge of cost c (from the search's profile::CostTable) may be
// taken. A NaN cost counts as impassable, so no NaN ever reaches a path cost
// or a heap key.
inline bool usable(float c) { return c < kImpassable; }

// Remaining-cost estimate towards a goal node, from the great-circle
// distance (see profile::Heuristic for the bound it keeps). A NaN estimate
// (from NaN vehicle parameters) counts as 0.
class Heuristic {
 public:
  Heuristic(const graph::MappedGraph& g, graph::NodeIdx goal, const profile::RoutingProfile& p)
      : est_(profile::Heuristic::prepare(p)),
        goal_lat_(g.lat(goal)),
        goal_lon_(g.lon(goal)),
        cos_goal_(spatial::cos_lat(goal_lat_)) {}

  double operator()(const graph::MappedGraph& g, graph::NodeIdx node) const {
    const double lat = g.lat(node), lon = g.lon(node);
    // The node is the first point and the goal the second, as in
    // spatial::haversine_m; the goal's cosine is taken once per search.
    const double d = spatial::haversine_m_cos(lat, lon, spatial::cos_lat(lat), goal_lat_, goal_lon_, cos_goal_);
    const double est = est_(d);
    return std::isnan(est) ? 0.0 : est;
  }

 private:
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

// Best cost and parent of a node (a graph::NodeIdx) or of a state (a
// StateIdx). 16 bytes, like the plain arrays they stand for.
struct CostLabel {
  static_assert(graph::kNoNode == kNoState, "one value means no parent, node or state");
  double dist;
  std::uint32_t parent;
  std::uint32_t mark;
  static CostLabel fresh() { return {kUnreached, kNoState, 0}; }
};

}  // namespace korvane_routing::router::detail
