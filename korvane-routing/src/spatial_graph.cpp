#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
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

constexpr std::int64_t kCellPositions = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;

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

  // The grid's rows and columns that a signed 32-bit cell position reaches.
  std::int64_t rows() const { return std::min<std::int64_t>(g.grid_rows(), kCellPositions); }
  std::int64_t cols() const { return std::min<std::int64_t>(g.grid_cols(), kCellPositions); }
  bool inside(std::int64_t row, std::int64_t col) const {
    return row >= 0 && col >= 0 && row < rows() && col < cols();
  }

  std::uint32_t cell_index(std::int32_t row, std::int32_t col) const {
    return g.cell_index(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col));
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
  const CellLb& top() const { return v_.front(); }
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

// The great-circle distance from the query to the meridian `delta_deg`
// degrees east or west of it, at its closest latitude (which lies poleward
// of the query's). Cut a little, so that rounding never lifts it above the
// bound of a cell on or beyond that meridian.
double meridian_bound(double cos_lat, double delta_deg) {
  // At 90 degrees or more the nearest point may be a pole; a query beyond a
  // pole has no such bound.
  if (!(delta_deg > 0.0 && delta_deg < 90.0 && cos_lat > 0.0)) return 0.0;
  const double x = cos_lat * std::sin(delta_deg * kDegToRad);
  return std::asin(std::fmin(x, 1.0)) * kEarthRadiusM * (1.0 - 1e-6);
}

// The grid cells other than the query's own that hold nodes and whose lower
// bound is at most `limit`, one by one in ascending (lb, row, col) order:
// the order in which a best-first flood from the own cell would meet them.
//
// The cells are found by walking square rings around the own cell, ring k
// holding the cells k steps away. An empty cell costs the read of its range
// and leaves no state; an occupied one waits in the heap until no ring still
// to walk can hold a smaller key. The walk ends when the next ring's lower
// bound exceeds the limit, when the rings have covered the grid, or when
// every node of the grid has been met, so a vast grid of empty cells is
// never walked beyond what it holds.
class OccupiedCells {
 public:
  OccupiedCells(const Query& q, std::int32_t row0, std::int32_t col0, double limit)
      : q_(q), row0_(row0), col0_(col0), limit_(limit), unseen_(q.g.node_count()) {
    take_from_unseen(q.g.cell_range(q.cell_index(row0, col0)).size());
    // Non-finite grid values give every cell a NaN bound: nothing to walk.
    walkable_ = std::isfinite(q.cell) && std::isfinite(q.origin_lat) && std::isfinite(q.origin_lon);
    bound_ = ring_bound(k_);
  }

  // Cells with a bound above this are no longer wanted.
  void lower_limit(double limit) { limit_ = std::fmin(limit_, limit); }

  std::optional<CellLb> next() {
    for (;;) {
      // A NaN bound ends the walk too.
      const bool walk_more = bound_ && *bound_ <= limit_;
      if (!heap_.empty() && (!walk_more || heap_.top().lb < *bound_)) return heap_.pop();
      if (!walk_more) return std::nullopt;
      // One ring at a time near the own cell, where searches mostly end;
      // further out up to kBand rings at once, so that a long walk reads
      // whole stretches of the cell ranges.
      const std::int64_t last = k_ + std::min(k_, kBand) - 1;
      walk_rings(k_, last);
      k_ = last + 1;
      bound_ = ring_bound(k_);
    }
  }

 private:
  void take_from_unseen(std::uint32_t count) { unseen_ -= std::min(unseen_, count); }

  // Never above the bound of any cell in ring k or beyond; none when no such
  // cell is left to meet.
  std::optional<double> ring_bound(std::int64_t k) const {
    if (!walkable_ || unseen_ == 0) return std::nullopt;
    const std::int64_t rows = q_.rows(), cols = q_.cols();
    const bool north = row0_ + k < rows, south = row0_ - k >= 0, east = col0_ + k < cols, west = col0_ - k >= 0;
    if (!north && !south && !east && !west) return std::nullopt;
    // With a cell size that is not positive the rows and columns do not run
    // north and east: no ring is bounded, the walk ends with the grid.
    if (!(q_.cell > 0.0)) return 0.0;
    double bound = std::numeric_limits<double>::infinity();
    // Rows k or more steps north lie north of row row0 + k's lower edge (and
    // south ones south of row0 - k's upper edge): the meridian distance to
    // that latitude, in the cells' own formula.
    if (north) {
      const double edge = q_.box(static_cast<std::int32_t>(row0_ + k), col0_).lat_lo;
      bound = std::fmin(bound, q_.lat < edge ? q_.dist(edge, q_.lon) : 0.0);
    }
    if (south) {
      const double edge = q_.box(static_cast<std::int32_t>(row0_ - k), col0_).lat_hi;
      bound = std::fmin(bound, q_.lat > edge ? q_.dist(edge, q_.lon) : 0.0);
    }
    // Columns k or more steps east begin east of column col0 + k's left edge;
    // past 180 degrees of longitude a column comes round towards the query,
    // and the bound is dropped.
    const double span_west = q_.lon - q_.box(row0_, 0).lon_lo;
    const double span_east = q_.box(row0_, static_cast<std::int32_t>(cols - 1)).lon_hi - q_.lon;
    if (east) {
      const double delta = q_.box(row0_, static_cast<std::int32_t>(col0_ + k)).lon_lo - q_.lon;
      bound = std::fmin(bound, span_east <= 360.0 - delta ? meridian_bound(q_.cos_lat, delta) : 0.0);
    }
    if (west) {
      const double delta = q_.lon - q_.box(row0_, static_cast<std::int32_t>(col0_ - k)).lon_hi;
      bound = std::fmin(bound, span_west <= 360.0 - delta ? meridian_bound(q_.cos_lat, delta) : 0.0);
    }
    return bound;
  }

  void visit(std::int64_t row, std::int64_t col) {
    const auto r = static_cast<std::int32_t>(row), c = static_cast<std::int32_t>(col);
    const std::uint32_t held = q_.g.cell_range(q_.cell_index(r, c)).size();
    if (held == 0) return;
    take_from_unseen(held);
    const double lb = q_.lower_bound(r, c);
    if (lb <= limit_) heap_.push({lb, r, c});  // never a NaN bound
  }

  // Walks the rings `first` to `last` row by row, so that the cell ranges are
  // read in file order rather than one column step apart.
  void walk_rings(std::int64_t first, std::int64_t last) {
    const std::int64_t rows = q_.rows(), cols = q_.cols();
    const std::int64_t c_lo = std::max<std::int64_t>(col0_ - last, 0);
    const std::int64_t c_hi = std::min<std::int64_t>(col0_ + last, cols - 1);
    const auto run = [&](std::int64_t row, std::int64_t from, std::int64_t to) {
      for (std::int64_t col = std::max(from, c_lo); col <= std::min(to, c_hi); ++col) visit(row, col);
    };
    for (std::int64_t row = std::max<std::int64_t>(row0_ - last, 0);
         row <= std::min<std::int64_t>(row0_ + last, rows - 1); ++row) {
      if (row <= row0_ - first || row >= row0_ + first) {
        run(row, c_lo, c_hi);
      } else {
        run(row, col0_ - last, col0_ - first);
        run(row, col0_ + first, col0_ + last);
      }
    }
  }

  static constexpr std::int64_t kBand = 16;

  const Query& q_;
  const std::int64_t row0_, col0_;
  double limit_;
  std::uint32_t unseen_;  // nodes not yet met in a walked cell
  bool walkable_ = true;
  std::int64_t k_ = 1;  // the next ring to walk
  std::optional<double> bound_;  // ring_bound(k_)
  CellHeap heap_;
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

  OccupiedCells cells(q, row0, col0, max_dist_m);
  while (const auto e = cells.next()) {
    // Later cells are no nearer: nothing can beat the best any more.
    if (best && e->lb >= best->distance_m) break;
    q.scan_cell_nearest(e->row, e->col, best, max_dist_m);
    // The own cell's border, not this cell's: every unscanned node lies
    // outside the own cell, hence no nearer than that border.
    if (best && best->distance_m < border) return best;
    if (best) cells.lower_limit(best->distance_m);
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
  OccupiedCells cells(q, row0, col0, radius_m);
  while (const auto e = cells.next()) q.collect_cell_within(e->row, e->col, out, radius_m);
  std::stable_sort(out.begin(), out.end(), [](const NodeHit& a, const NodeHit& b) { return a.distance_m < b.distance_m; });
  return out;
}

}  // namespace korvane_routing::spatial
