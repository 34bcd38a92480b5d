#pragma once
// The one distance of the system, a hash grid over database nodes, and the
// nearest/radius searches over the mapped graph's own grid.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvane_routing/graph.hpp"
#include "korvane_routing/records.hpp"

namespace korvane_routing::spatial {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kEarthRadiusM = 6371000.0;

// Great-circle distance in metres between (lat1, lon1) and (lat2, lon2),
// given the cosines of both latitudes, cos(lat * kDegToRad), so that a loop
// over many points against one fixed point computes that point's cosine
// once. This is the one formula of the system: every distance must equal it
// bit for bit, so the order of operations is fixed. s * 12742000 rounds
// exactly like (s + s) * 6371000.
inline double haversine_m_cos(double lat1, double lon1, double cos_lat1, double lat2, double lon2,
                              double cos_lat2) {
  const double a = std::sin(((lat2 - lat1) * kDegToRad) * 0.5);
  const double b = std::sin(((lon2 - lon1) * kDegToRad) * 0.5);
  const double h = a * a + (cos_lat1 * cos_lat2) * (b * b);
  return std::asin(std::sqrt(h)) * (2.0 * kEarthRadiusM);
}

// The cosine haversine_m_cos takes for a latitude in degrees.
inline double cos_lat(double lat) { return std::cos(lat * kDegToRad); }

// Great-circle distance in metres; callers holding 32-bit coordinates widen
// them first.
inline double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  return haversine_m_cos(lat1, lon1, cos_lat(lat1), lat2, lon2, cos_lat(lat2));
}

// haversine_m with cos_lat1 == cos_lat(lat1) hoisted out of a loop over many
// second points.
inline double haversine_m_cos1(double lat1, double lon1, double cos_lat1, double lat2, double lon2) {
  return haversine_m_cos(lat1, lon1, cos_lat1, lat2, lon2, cos_lat(lat2));
}

// Converts a float to int32 the saturating way: out-of-range values clamp to
// the limits and NaN gives 0, so no input is undefined behaviour.
std::int32_t saturate_i32(double v);

// One match of a radius search: the position in the searched list and the
// distance from the query in metres.
struct ItemDistance {
  std::size_t index = 0;
  double distance_m = 0.0;
  bool operator==(const ItemDistance&) const = default;
};

// A hash grid over database nodes, cells anchored at (0, 0). It stores only
// positions into the list it was built from; search it with that same list.
class SpatialGrid {
 public:
  // The cell of a point: (floor(lat / cell), floor(lon / cell)), saturated.
  static std::pair<std::int32_t, std::int32_t> cell_of(double lat, double lon, double cell_size_deg) {
    return {saturate_i32(std::floor(lat / cell_size_deg)), saturate_i32(std::floor(lon / cell_size_deg))};
  }

  static SpatialGrid build(std::span<const records::NodeRow> items, double cell_size_deg);

  // Items whose index is in `allowed` and that lie within radius_m metres of
  // (lat, lon), nearest first; equal distances keep scan order (rows south to
  // north, columns west to east, insertion order within a cell). The column
  // span uses 111320 m per degree at every latitude, so near the east/west
  // rim of the radius an item can be missed at higher latitudes. Indices not
  // below items.size() are skipped.
  std::vector<ItemDistance> find_within(std::span<const records::NodeRow> items,
                                        const std::unordered_set<std::size_t>& allowed, double lat, double lon,
                                        double radius_m) const;

  double cell_size_deg() const { return cell_size_deg_; }
  std::size_t cell_count() const { return cells_.size(); }

 private:
  static std::uint64_t key(std::int32_t row, std::int32_t col) {
    return (std::uint64_t{static_cast<std::uint32_t>(row)} << 32) | static_cast<std::uint32_t>(col);
  }

  std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
  double cell_size_deg_ = 0.0;
  // Bounds of the occupied cells, which cap the scan of a huge radius.
  std::int32_t min_row_ = 0, max_row_ = -1, min_col_ = 0, max_col_ = -1;
};

// ---- node search on the mapped graph's grid ----

// A borrowed node predicate: any callable bool(NodeIdx), e.g.
//   [&g](graph::NodeIdx n) { return g.is_routable(n); }
// It must outlive the call it is passed to (a lambda written in the call
// does).
class NodeFilter {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, NodeFilter> &&
             std::is_invocable_r_v<bool, const F&, graph::NodeIdx>)
  NodeFilter(const F& f)  // NOLINT: implicit on purpose, like a function_ref
      : obj_(&f), fn_([](const void* o, graph::NodeIdx n) -> bool { return (*static_cast<const F*>(o))(n); }) {}
  bool operator()(graph::NodeIdx n) const { return fn_(obj_, n); }

 private:
  const void* obj_;
  bool (*fn_)(const void*, graph::NodeIdx);
};

struct NodeHit {
  graph::NodeIdx node = graph::kNoNode;
  double distance_m = 0.0;
  bool operator==(const NodeHit&) const = default;
};

// The nearest node passing `filter` within max_dist_m metres of (lat, lon);
// on equal distances the first met wins (own cell first, cells best-first,
// nodes in file order). A query outside the grid, a NaN coordinate or a NaN
// radius finds nothing. A hit in the query's own cell nearer than that
// cell's border costs one cell scan and no allocation.
std::optional<NodeHit> find_nearest(const graph::MappedGraph& g, NodeFilter filter, double lat, double lon,
                                    double max_dist_m);

// Every node passing `filter` within radius_m metres, nearest first; equal
// distances keep the order in which they were met.
std::vector<NodeHit> find_within(const graph::MappedGraph& g, NodeFilter filter, double lat, double lon,
                                 double radius_m);

// Distance from a query inside the box [lat0, lat1] x [lon0, lon1] to the
// box's border: the least of the distances to the four border points
// level with the (clamped) query. A NaN distance never wins.
double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat0, double lat1, double lon0,
                                            double lon1);

}  // namespace korvane_routing::spatial
