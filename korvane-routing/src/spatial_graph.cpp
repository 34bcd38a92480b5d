#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

#include "korvane_routing/spatial.hpp"

namespace korvane_routing::spatial {
namespace {

using graph::MappedGraph;
using graph::NodeIdx;

// A double beyond the float range narrows to an infinity of its sign here
// rather than by an undefined conversion.
float narrow_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

struct Box {
  double lat_lo, lat_hi, lon_lo, lon_hi;
  bool has_nan() const { return std::isnan(lat_lo) || std::isnan(lat_hi) || std::isnan(lon_lo) || std::isnan(lon_hi); }
};

double clamp_into(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct CellLb {
  double lb;
  std::int32_t row;
  std::int32_t col;
};

// Min-heap order: lb under the total order of doubles, then row, then col.
struct CellLbAfter {
  bool operator()(const CellLb& a, const CellLb& b) const {
    const auto c = std::strong_order(a.lb, b.lb);
    if (c != 0) return c > 0;
    if (a.row != b.row) return a.row > b.row;
    return a.col > b.col;
  }
};

std::uint64_t cell_key(std::int32_t row, std::int32_t col) {
  return (std::uint64_t{static_cast<std::uint32_t>(row)} << 32) | static_cast<std::uint32_t>(col);
}

// One search: the query, its precomputed cosine and the grid geometry.
struct Query {
  const MappedGraph& g;
  NodeFilter filter;
  double lat, lon, cos_lat;
  double cell, origin_lat, origin_lon;  // header values widened

  double dist(double lat2, double lon2) const { return haversine_m_cos1(lat, lon, cos_lat, lat2, lon2); }
  double dist_node(NodeIdx n) const { return dist(static_cast<double>(g.lat(n)), static_cast<double>(g.lon(n))); }

  Box box(std::int32_t row, std::int32_t col) const {
    const double lat0 = cell * row + origin_lat, lat1 = lat0 + cell;
    const double lon0 = cell * col + origin_lon, lon1 = lon0 + cell;
    return {std::fmin(lat0, lat1), std::fmax(lat0, lat1), std::fmin(lon0, lon1), std::fmax(lon0, lon1)};
  }

  // Never above the distance to any point of the cell. A box with a NaN
  // bound (non-finite header values) gets NaN, which is never queued.
  double lower_bound(std::int32_t row, std::int32_t col) const {
    const Box b = box(row, col);
    if (b.has_nan()) return std::numeric_limits<double>::quiet_NaN();
    return dist(clamp_into(lat, b.lat_lo, b.lat_hi), clamp_into(lon, b.lon_lo, b.lon_hi));
  }

  bool inside(std::int64_t row, std::int64_t col) const {
    return row >= 0 && col >= 0 && row < std::int64_t{g.grid_rows()} && col < std::int64_t{g.grid_cols()} &&
           row <= std::numeric_limits<std::int32_t>::max() && col <= std::numeric_limits<std::int32_t>::max();
  }

  std::uint32_t cell_index(std::int32_t row, std::int32_t col) const {
    return g.cell_index(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col));
  }

  template <class Heap>
  void queue_neighbours(Heap& heap, std::int32_t row, std::int32_t col, double radius) const {
    static constexpr int kDr[4] = {-1, 1, 0, 0};
    static constexpr int kDc[4] = {0, 0, -1, 1};
    for (int k = 0; k < 4; ++k) {
      const std::int64_t r = std::int64_t{row} + kDr[k], c = std::int64_t{col} + kDc[k];
      if (!inside(r, c)) continue;
      const double lb = lower_bound(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c));
      if (lb <= radius) heap.push({lb, static_cast<std::int32_t>(r), static_cast<std::int32_t>(c)});
    }
  }

  void scan_cell_nearest(std::int32_t row, std::int32_t col, std::optional<NodeHit>& best, double max_dist_m) const {
    for (const NodeIdx n : g.cell_nodes(cell_index(row, col))) {
      if (!filter(n)) continue;
      const double d = dist_node(n);
      if (d <= max_dist_m && (!best || d < best->distance_m)) best = NodeHit{n, d};
    }
  }

  void collect_cell_within(std::int32_t row, std::int32_t col, std::vector<NodeHit>& out, double radius_m) const {
    for (const NodeIdx n : g.cell_nodes(cell_index(row, col))) {
      if (!filter(n)) continue;
      const double d = dist_node(n);
      if (d <= radius_m) out.push_back({n, d});
    }
  }
};

Query make_query(const MappedGraph& g, NodeFilter filter, double lat, double lon) {
  return Query{g,
               filter,
               lat,
               lon,
               std::cos(lat * kDegToRad),
               static_cast<double>(g.cell_size_deg()),
               static_cast<double>(g.grid_origin_lat()),
               static_cast<double>(g.grid_origin_lon())};
}

// The query's cell in 32-bit floats, as the file's writer placed its nodes;
// none outside the grid.
std::optional<std::pair<std::int32_t, std::int32_t>> query_cell(const Query& q) {
  const float cell = q.g.cell_size_deg();
  const float fr = (narrow_f32(q.lat) - q.g.grid_origin_lat()) / cell;
  const float fc = (narrow_f32(q.lon) - q.g.grid_origin_lon()) / cell;
  const std::int32_t row = saturate_i32(static_cast<double>(std::floor(fr)));
  const std::int32_t col = saturate_i32(static_cast<double>(std::floor(fc)));
  if (!q.inside(row, col)) return std::nullopt;
  return std::pair{row, col};
}

// A min-heap over one reserved buffer, so that a search that leaves its own
// cell allocates once for the queue rather than on every growth.
class CellHeap {
 public:
  CellHeap() { v_.reserve(32); }
  bool empty() const { return v_.empty(); }
  void push(const CellLb& e) {
    v_.push_back(e);
    std::push_heap(v_.begin(), v_.end(), CellLbAfter{});
  }
  CellLb pop() {
    std::pop_heap(v_.begin(), v_.end(), CellLbAfter{});
    const CellLb e = v_.back();
    v_.pop_back();
    return e;
  }

 private:
  std::vector<CellLb> v_;
};

// Cells already scanned. A search visits a handful of cells, where a linear
// scan of a small array beats hashing; large radii switch to a hash set.
class VisitedCells {
 public:
  explicit VisitedCells(std::uint64_t first) {
    small_.reserve(kSmall);
    small_.push_back(first);
  }
  // True when the cell was not there yet.
  bool insert(std::uint64_t key) {
    if (!large_.empty()) return large_.insert(key).second;
    if (std::find(small_.begin(), small_.end(), key) != small_.end()) return false;
    if (small_.size() < kSmall) {
      small_.push_back(key);
      return true;
    }
    large_.insert(small_.begin(), small_.end());
    return large_.insert(key).second;
  }

 private:
  static constexpr std::size_t kSmall = 64;
  std::vector<std::uint64_t> small_;
  std::unordered_set<std::uint64_t> large_;
};

}  // namespace

double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat0, double lat1, double lon0,
                                            double lon1) {
  const double cos_lat = std::cos(lat * kDegToRad);
  const double clat = clamp_into(lat, lat0, lat1), clon = clamp_into(lon, lon0, lon1);
  double d = haversine_m_cos1(lat, lon, cos_lat, lat0, clon);
  d = std::fmin(d, haversine_m_cos1(lat, lon, cos_lat, lat1, clon));
  d = std::fmin(d, haversine_m_cos1(lat, lon, cos_lat, clat, lon0));
  d = std::fmin(d, haversine_m_cos1(lat, lon, cos_lat, clat, lon1));
  return d;
}

std::optional<NodeHit> find_nearest(const MappedGraph& g, NodeFilter filter, double lat, double lon,
                                    double max_dist_m) {
  const Query q = make_query(g, filter, lat, lon);
  const auto own = query_cell(q);
  if (!own) return std::nullopt;
  const auto [row0, col0] = *own;
  const Box b = q.box(row0, col0);
  // NaN for a box with NaN bounds: then no early stop, only the pruning.
  const double border = dist_query_inside_cell_to_boundary_m(lat, lon, b.lat_lo, b.lat_hi, b.lon_lo, b.lon_hi);

  std::optional<NodeHit> best;
  q.scan_cell_nearest(row0, col0, best, max_dist_m);
  if (best && best->distance_m < border) return best;

  VisitedCells visited(cell_key(row0, col0));
  CellHeap heap;
  q.queue_neighbours(heap, row0, col0, max_dist_m);
  while (!heap.empty()) {
    const CellLb e = heap.pop();
    if (e.lb > max_dist_m || (best && e.lb >= best->distance_m)) continue;
    if (!visited.insert(cell_key(e.row, e.col))) continue;
    q.scan_cell_nearest(e.row, e.col, best, max_dist_m);
    // The own cell's border, not this cell's: every unscanned node lies
    // outside the own cell, hence no nearer than that border.
    if (best && best->distance_m < border) return best;
    q.queue_neighbours(heap, e.row, e.col, max_dist_m);
  }
  return best;
}

std::vector<NodeHit> find_within(const MappedGraph& g, NodeFilter filter, double lat, double lon, double radius_m) {
  std::vector<NodeHit> out;
  const Query q = make_query(g, filter, lat, lon);
  const auto own = query_cell(q);
  if (!own) return out;
  const auto [row0, col0] = *own;
  // Typical radii are about a cell wide: the own cell's count is a fair guess.
  out.reserve(g.cell_range(q.cell_index(row0, col0)).size());
  q.collect_cell_within(row0, col0, out, radius_m);

  VisitedCells visited(cell_key(row0, col0));
  CellHeap heap;
  q.queue_neighbours(heap, row0, col0, radius_m);
  while (!heap.empty()) {
    const CellLb e = heap.pop();
    if (e.lb > radius_m) continue;
    if (!visited.insert(cell_key(e.row, e.col))) continue;
    q.collect_cell_within(e.row, e.col, out, radius_m);
    q.queue_neighbours(heap, e.row, e.col, radius_m);
  }
  std::stable_sort(out.begin(), out.end(), [](const NodeHit& a, const NodeHit& b) { return a.distance_m < b.distance_m; });
  return out;
}

}  // namespace korvane_routing::spatial
