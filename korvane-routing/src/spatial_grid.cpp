/*
 * Groups item indices into square cells of a fixed size in degrees and answers radius queries by
 * scanning only the cells near the query point. `build` fills a map from a packed (row, col) key
 * to the indices in each cell and records the occupied cells' bounding rows and columns.
 * `find_within` clips the searched block of cells to those bounds, then either probes each cell of
 * the block or filters the occupied cells, whichever touches fewer. Both scan paths visit cells in
 * the same row-then-column order, and the final stable sort by distance keeps that order among
 * ties.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "korvane_routing/spatial.hpp"

namespace korvane_routing::spatial {

// NaN gives 0, values at or beyond the int32 limits give that limit, and anything else is
// truncated toward zero, so -3.7 becomes -3.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

SpatialGrid SpatialGrid::build(std::span<const records::NodeRow> items, double cell_size_deg) {
  SpatialGrid grid;
  grid.cell_size_deg_ = cell_size_deg;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto [row, col] = cell_of(items[i].lat, items[i].lon, cell_size_deg);
    grid.cells_[key(row, col)].push_back(i);
    // Before any item is placed the bounds read as empty, with max below min. The first item sets
    // all four bounds to its own cell and later items widen them.
    if (grid.max_row_ < grid.min_row_) {
      grid.min_row_ = grid.max_row_ = row;
      grid.min_col_ = grid.max_col_ = col;
    } else {
      grid.min_row_ = std::min(grid.min_row_, row);
      grid.max_row_ = std::max(grid.max_row_, row);
      grid.min_col_ = std::min(grid.min_col_, col);
      grid.max_col_ = std::max(grid.max_col_, col);
    }
  }
  return grid;
}

std::vector<ItemDistance> SpatialGrid::find_within(std::span<const records::NodeRow> items,
                                                   const std::unordered_set<std::size_t>& allowed, double lat,
                                                   double lon, double radius_m) const {
  std::vector<ItemDistance> out;
  // Counts the cells the radius can span. For example, with 0.01 degree cells and a 250 m radius,
  // 250 / 1113.2 = 0.22 rounds up to 1, and the block searched reaches two cells either side of
  // the query's cell.
  const std::int32_t r = saturate_i32(std::ceil(radius_m / (cell_size_deg_ * 111320.0)));
  if (cells_.empty() || allowed.empty()) return out;
  const auto [row0, col0] = cell_of(lat, lon, cell_size_deg_);

  // Offsets run from -(r + 1) to r + 1. In 64 bits that cannot overflow, and
  // cutting the span to the occupied cells changes nothing but the cost.
  const std::int64_t span = std::int64_t{r} + 1;
  // Cells outside the occupied bounds are empty. Clipping to them only trims work, and if the
  // clipped block is empty nothing can be found.
  const std::int64_t row_lo = std::max<std::int64_t>(row0 - span, min_row_);
  const std::int64_t row_hi = std::min<std::int64_t>(row0 + span, max_row_);
  const std::int64_t col_lo = std::max<std::int64_t>(col0 - span, min_col_);
  const std::int64_t col_hi = std::min<std::int64_t>(col0 + span, max_col_);
  if (row_lo > row_hi || col_lo > col_hi) return out;

  const double cos_lat = std::cos(lat * kDegToRad);
  auto scan = [&](const std::vector<std::size_t>& cell) {
    for (const std::size_t i : cell) {
      // Indices stored in a cell but beyond `items`, or absent from `allowed`, are skipped.
      if (i >= items.size() || !allowed.contains(i)) continue;
      const double d = haversine_m_cos1(lat, lon, cos_lat, items[i].lat, items[i].lon);
      if (d <= radius_m) out.push_back({i, d});
    }
  };

  const std::uint64_t rows = static_cast<std::uint64_t>(row_hi - row_lo + 1);
  const std::uint64_t cols = static_cast<std::uint64_t>(col_hi - col_lo + 1);
  const std::uint64_t n_cells = cells_.size();
  // Probing is used only while the block holds no more cells than the map does; otherwise scanning
  // the occupied cells costs less.
  if (rows <= n_cells && cols <= n_cells && rows * cols <= n_cells) {
    for (std::int64_t row = row_lo; row <= row_hi; ++row) {
      for (std::int64_t col = col_lo; col <= col_hi; ++col) {
        const auto it = cells_.find(key(static_cast<std::int32_t>(row), static_cast<std::int32_t>(col)));
        if (it != cells_.end()) scan(it->second);
      }
    }
  } else {
    // A radius spanning more cells than exist: visit the occupied ones in the
    // same south-to-north, west-to-east order instead of probing empty space.
    std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, const std::vector<std::size_t>*>> hit;
    for (const auto& [k, cell] : cells_) {
      // Reads the key back as row in the high 32 bits and column in the low 32 bits.
      const auto row = static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 32));
      const auto col = static_cast<std::int32_t>(static_cast<std::uint32_t>(k));
      if (row >= row_lo && row <= row_hi && col >= col_lo && col <= col_hi) hit.push_back({{row, col}, &cell});
    }
    // Sorting by (row, col) reproduces the nested loop's order, so both paths yield the same
    // output.
    std::sort(hit.begin(), hit.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& h : hit) scan(*h.second);
  }

  std::stable_sort(out.begin(), out.end(),
                   [](const ItemDistance& a, const ItemDistance& b) { return a.distance_m < b.distance_m; });
  return out;
}

}  // namespace korvane_routing::spatial
