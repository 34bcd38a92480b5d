#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>
#include <vector>

#include "graph_writer.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/spatial.hpp"

namespace {

using korvane_routing::records::NodeRow;
using korvane_routing::spatial::haversine_m;
using korvane_routing::spatial::haversine_m_cos1;
using korvane_routing::spatial::ItemDistance;
using korvane_routing::spatial::SpatialGrid;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Haversine, KnownPairs) {
  struct Case {
    double lat1, lon1, lat2, lon2, metres, tol;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 111194.93, 0.01},       // one degree along the equator
      {47, 8, 47, 8.001, 75.83, 0.01},     // east at 47 degrees
      {47, 8, 47.001, 8, 111.19, 0.01},    // north
      {0, 0, 90, 0, 10007543.4, 0.1},      // quarter meridian: pi/2 * R
      {0, -90, 0, 90, 20015086.8, 0.1},    // half the equator: pi * R
      {-47, -8, -47.001, -8, 111.19, 0.01},
      {10, 20, 10, 20, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(haversine_m(c.lat1, c.lon1, c.lat2, c.lon2), c.metres, c.tol)
        << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2;
  }
}

// Every form, whichever cosine it is handed, gives the bits of the formula
// written out step by step with (s + s) * 6371000.
TEST(Haversine, HoistedCosineGivesTheSameBits) {
  const auto steps = [](double lat1, double lon1, double lat2, double lon2) {
    const double f = 0.017453292519943295;
    const double a = std::sin(((lat2 - lat1) * f) * 0.5);
    const double b = std::sin(((lon2 - lon1) * f) * 0.5);
    const double h = a * a + (std::cos(lat1 * f) * std::cos(lat2 * f)) * (b * b);
    const double s = std::asin(std::sqrt(h));
    return (s + s) * 6371000.0;
  };
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(-89.0, 89.0), lon(-180.0, 180.0), near(-0.05, 0.05);
  for (int i = 0; i < 20000; ++i) {
    const double a = lat(rng), b = lon(rng);
    // Near pairs (the searches' case) and far pairs.
    const double c = (i % 2) ? a + near(rng) : lat(rng), d = (i % 2) ? b + near(rng) : lon(rng);
    const double want = steps(a, b, c, d);
    const double cos_a = std::cos(a * korvane_routing::spatial::kDegToRad);
    const double cos_c = std::cos(c * korvane_routing::spatial::kDegToRad);
    SCOPED_TRACE(testing::Message() << a << " " << b << " " << c << " " << d);
    ASSERT_EQ(bits(haversine_m(a, b, c, d)), bits(want));
    ASSERT_EQ(bits(haversine_m_cos1(a, b, cos_a, c, d)), bits(want));
    // The searches' heuristic: the second point's cosine taken once.
    ASSERT_EQ(bits(korvane_routing::spatial::haversine_m_cos(a, b, cos_a, c, d, cos_c)), bits(want));
  }
}

TEST(SpatialGridCells, AnchoredAtZeroWithNegativeRowsAndSaturation) {
  EXPECT_EQ(SpatialGrid::cell_of(-0.0005, 0.0005, 0.001), std::make_pair(-1, 0));
  EXPECT_EQ(SpatialGrid::cell_of(47.0005, 8.0009, 0.001), std::make_pair(47000, 8000));
  EXPECT_EQ(SpatialGrid::cell_of(kNaN, 1e300, 0.001), std::make_pair(0, std::numeric_limits<std::int32_t>::max()));
  EXPECT_EQ(SpatialGrid::cell_of(-kInf, 0, 0.001).first, std::numeric_limits<std::int32_t>::min());
}

std::vector<std::size_t> indices(const std::vector<ItemDistance>& v) {
  std::vector<std::size_t> out;
  for (const auto& x : v) out.push_back(x.index);
  return out;
}

std::unordered_set<std::size_t> all_of(std::size_t n) {
  std::unordered_set<std::size_t> s;
  for (std::size_t i = 0; i < n; ++i) s.insert(i);
  return s;
}

TEST(SpatialGridSearch, RadiusIsInclusiveAndFilterApplies) {
  const std::vector<NodeRow> items = {{1, 47.0, 8.0}, {2, 47.002, 8.0}, {3, 47.001, 8.0}};
  const auto grid = SpatialGrid::build(items, 0.001);
  const double d1 = haversine_m(47.0, 8.0, 47.002, 8.0);

  auto res = grid.find_within(items, all_of(3), 47.0, 8.0, d1);
  EXPECT_EQ(indices(res), (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_EQ(res[2].distance_m, d1);
  EXPECT_EQ(res[0].distance_m, 0.0);

  EXPECT_EQ(indices(grid.find_within(items, all_of(3), 47.0, 8.0, d1 - 0.001)), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(indices(grid.find_within(items, all_of(3), 47.0, 8.0, 0.0)), (std::vector<std::size_t>{0}));
  EXPECT_EQ(indices(grid.find_within(items, {1}, 47.0, 8.0, 500.0)), (std::vector<std::size_t>{1}));
}

TEST(SpatialGridSearch, DegenerateInputsFindNothing) {
  const std::vector<NodeRow> items = {{1, 47.0, 8.0}, {2, 47.0001, 8.0001}};
  const auto grid = SpatialGrid::build(items, 0.001);
  const auto empty_grid = SpatialGrid::build({}, 0.001);
  struct Case {
    const char* name;
    const SpatialGrid* g;
    std::unordered_set<std::size_t> allowed;
    double lat, lon, radius;
  };
  const Case cases[] = {
      {"empty allowed", &grid, {}, 47.0, 8.0, 500.0},
      {"empty grid", &empty_grid, {0, 1}, 47.0, 8.0, 500.0},
      {"negative radius", &grid, {0, 1}, 47.0, 8.0, -1.0},
      {"huge negative radius", &grid, {0, 1}, 47.0, 8.0, -1e300},
      {"NaN radius", &grid, {0, 1}, 47.0, 8.0, kNaN},
      {"NaN latitude", &grid, {0, 1}, kNaN, 8.0, 500.0},
      {"NaN longitude", &grid, {0, 1}, 47.0, kNaN, kInf},
      {"allowed index past the list", &grid, {7}, 47.0, 8.0, 500.0},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.g->find_within(items, c.allowed, c.lat, c.lon, c.radius).empty()) << c.name;

  // Searched with a shorter list than it was built from: stale indices are
  // skipped, not read.
  const std::vector<NodeRow> shorter(items.begin(), items.begin() + 1);
  EXPECT_EQ(indices(grid.find_within(shorter, {0, 1}, 47.0, 8.0, 500.0)), (std::vector<std::size_t>{0}));
}

TEST(SpatialGridSearch, EqualDistancesComeOutInScanOrder) {
  // Offsets of 0.125 degrees are exact, so mirrored items are equally far.
  const double q_lat = 0.5, q_lon = 0.5;
  const std::vector<NodeRow> items = {
      {10, 0.625, 0.5},  // north
      {11, 0.5, 0.625},  // east, same latitude as the query
      {12, 0.375, 0.5},  // south
      {13, 0.5, 0.375},  // west
      {14, 0.5, 0.375},  // west again, inserted later
  };
  const auto grid = SpatialGrid::build(items, 0.25);
  const auto res = grid.find_within(items, all_of(items.size()), q_lat, q_lon, 1e6);
  // East/west ties are nearer than north/south ones; within each tie: the
  // southern row, then the western column, then insertion order.
  EXPECT_EQ(indices(res), (std::vector<std::size_t>{3, 4, 1, 2, 0}));
  ASSERT_EQ(res.size(), 5u);
  EXPECT_EQ(res[0].distance_m, res[1].distance_m);
  EXPECT_EQ(res[1].distance_m, res[2].distance_m);
  EXPECT_EQ(res[3].distance_m, res[4].distance_m);
}

TEST(SpatialGridSearch, ColumnSpanIsNotWidenedByLatitude) {
  // Query at the eastern edge of its cell at 47 degrees: six scanned columns
  // east cover only about 455 m there, while rows cover the full radius.
  const double q_lat = 47.0005, q_lon = 8.0009999;
  const double east = q_lon + 480.0 / haversine_m(q_lat, 0.0, q_lat, 1.0);
  const double north = q_lat + 480.0 / haversine_m(0.0, 0.0, 1.0, 0.0);
  const std::vector<NodeRow> items = {{1, q_lat, east}, {2, north, q_lon}};
  ASSERT_NEAR(haversine_m(q_lat, q_lon, q_lat, east), 480.0, 0.5);
  const auto grid = SpatialGrid::build(items, 0.001);
  EXPECT_EQ(indices(grid.find_within(items, {0, 1}, q_lat, q_lon, 500.0)), (std::vector<std::size_t>{1}));

  // Rows reach one cell beyond r: r = 5 for this radius, yet an item due
  // north of a query at the top of its cell lies six rows up.
  const double top = 47.0009999, radius = 556.59;
  const std::vector<NodeRow> far_north = {{3, top + 556.5 / haversine_m(0.0, 0.0, 1.0, 0.0), q_lon}};
  ASSERT_EQ(SpatialGrid::cell_of(far_north[0].lat, q_lon, 0.001).first, 47006);
  EXPECT_EQ(SpatialGrid::build(far_north, 0.001).find_within(far_north, {0}, top, q_lon, radius).size(), 1u);
}

TEST(SpatialGridSearch, MatchesBruteForceNearTheEquatorAndForHugeRadii) {
  // Near the equator 111320 m per degree over-covers both directions, so the
  // grid must find exactly what a full scan finds.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> coord(-0.02, 0.02);
  std::vector<NodeRow> items;
  for (int i = 0; i < 3000; ++i) items.push_back({i, coord(rng), coord(rng)});
  std::unordered_set<std::size_t> allowed;
  for (std::size_t i = 0; i < items.size(); i += 3) allowed.insert(i);
  const auto grid = SpatialGrid::build(items, 0.001);

  for (const double radius : {0.0, 120.0, 500.0, 1500.0, 1e7, 1e300, kInf}) {
    for (int q = 0; q < 20; ++q) {
      const double lat = coord(rng), lon = coord(rng);
      std::vector<ItemDistance> want;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!allowed.contains(i)) continue;
        const double d = haversine_m(lat, lon, items[i].lat, items[i].lon);
        if (d <= radius) want.push_back({i, d});
      }
      std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.distance_m < b.distance_m; });
      const auto got = grid.find_within(items, allowed, lat, lon, radius);
      ASSERT_EQ(got.size(), want.size()) << radius;
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].distance_m, want[i].distance_m) << radius;
    }
  }
}

TEST(SpatialGridSearch, HugeRadiusOverFarApartCellsIsBounded) {
  // Cells at opposite ends of the int32 range: a full probe of the span
  // would never finish; the result still lists both, in scan order.
  const std::vector<NodeRow> items = {{1, 80.0, 170.0}, {2, -80.0, -170.0}};
  const auto grid = SpatialGrid::build(items, 1e-7);
  const auto res = grid.find_within(items, {0, 1}, 0.0, 0.0, kInf);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].distance_m, res[1].distance_m);
  EXPECT_EQ(indices(res), (std::vector<std::size_t>{1, 0}));  // southern row first
}

}  // namespace

// ---- node search on the mapped graph's grid ----

namespace {

namespace graph = korvane_routing::graph;
namespace fx = trevix::fixtures;
using korvane_routing::spatial::find_nearest;
using korvane_routing::spatial::find_within;
using korvane_routing::spatial::NodeHit;
using graph::NodeIdx;

graph::MappedGraph open_graph(const fx::GraphDescription& d) {
  fx::TempGraphFile f(d);
  auto g = graph::MappedGraph::open(f.path());
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

graph::MappedGraph open_bytes(const std::vector<std::uint8_t>& bytes) {
  fx::TempGraphFile f(bytes);
  auto g = graph::MappedGraph::open(f.path());
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

// A 3x3 grid of 0.01-degree cells from (47, 8); `routable` nodes are joined
// in a directed cycle, the others have no edges.
fx::GraphDescription small_grid(const std::vector<fx::GraphNode>& nodes, const std::vector<bool>& routable) {
  fx::GraphDescription d;
  d.nodes = nodes;
  d.auto_grid = false;
  d.cell_size_deg = 0.01f;
  d.grid_origin_lat = 47.0f;
  d.grid_origin_lon = 8.0f;
  d.grid_rows = d.grid_cols = 3;
  std::vector<std::uint32_t> ring;
  for (std::uint32_t i = 0; i < nodes.size(); ++i)
    if (routable[i]) ring.push_back(i);
  for (std::size_t k = 0; k < ring.size(); ++k)
    d.edges.push_back({.source = ring[k], .target = ring[(k + 1) % ring.size()], .length_dm = 100});
  return d;
}

double node_dist(const graph::MappedGraph& g, double lat, double lon, NodeIdx n) {
  return haversine_m(lat, lon, double(g.lat(n)), double(g.lon(n)));
}

std::vector<NodeIdx> nodes_of(const std::vector<NodeHit>& v) {
  std::vector<NodeIdx> out;
  for (const auto& h : v) out.push_back(h.node);
  return out;
}

TEST(GraphNodeSearch, EdgeCasesOfThePointAndTheRadius) {
  // Node 0 near the grid's south-west corner, node 1 in the centre cell.
  const auto g = open_graph(small_grid({{47.0005f, 8.0005f, 1}, {47.015f, 8.015f, 2}, {47.016f, 8.016f, 3}},
                                       {true, true, true}));
  const auto routable = [&g](NodeIdx n) { return g.is_routable(n); };
  const double n0_lat = double(g.lat(0)), n0_lon = double(g.lon(0));
  const double d01 = node_dist(g, n0_lat, n0_lon, 1);
  struct Case {
    const char* name;
    double lat, lon, radius;
    std::vector<NodeIdx> want;  // find_within; find_nearest is its front
  };
  const Case cases[] = {
      {"just outside the grid, node within reach", 46.9999, 8.0005, 500.0, {}},
      {"west of the grid", 47.0005, 7.9999, 500.0, {}},
      {"north of the grid", 47.0301, 8.0005, 1e7, {}},
      {"NaN latitude", std::nan(""), 8.0005, 1e7, {}},
      {"NaN longitude", 47.0005, std::nan(""), 1e7, {}},
      {"NaN radius", n0_lat, n0_lon, std::nan(""), {}},
      {"negative radius", n0_lat, n0_lon, -1.0, {}},
      {"radius 0 on a node", n0_lat, n0_lon, 0.0, {0}},
      {"radius 0 next to a node", n0_lat + 1e-9, n0_lon, 0.0, {}},
      {"exactly at the radius", n0_lat, n0_lon, d01, {0, 1}},
      {"just inside the radius", n0_lat, n0_lon, std::nextafter(d01, 0.0), {0}},
      {"huge radius", n0_lat, n0_lon, std::numeric_limits<double>::infinity(), {0, 1, 2}},
  };
  for (const auto& c : cases) {
    const auto within = find_within(g, routable, c.lat, c.lon, c.radius);
    EXPECT_EQ(nodes_of(within), c.want) << c.name;
    const auto nearest = find_nearest(g, routable, c.lat, c.lon, c.radius);
    if (c.want.empty()) {
      EXPECT_FALSE(nearest.has_value()) << c.name;
    } else {
      ASSERT_TRUE(nearest.has_value()) << c.name;
      EXPECT_EQ(*nearest, within.front()) << c.name;
    }
  }
}

TEST(GraphNodeSearch, TiesKeepFileOrderAndFilterIsHonoured) {
  // Nodes 0 and 1 share a point; node 2 sits nearer but is not routable.
  const auto g = open_graph(small_grid({{47.012f, 8.012f, 1}, {47.012f, 8.012f, 2}, {47.0149f, 8.0149f, 3},
                                        {47.0148f, 8.0148f, 4}},
                                       {true, true, false, true}));
  const auto routable = [&g](NodeIdx n) { return g.is_routable(n); };
  ASSERT_FALSE(g.is_routable(2));
  const auto nearest = find_nearest(g, routable, 47.015, 8.015, 5000.0);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->node, 3u);
  EXPECT_EQ(nodes_of(find_within(g, routable, 47.015, 8.015, 5000.0)), (std::vector<NodeIdx>{3, 0, 1}));
  const auto only_tie = [](NodeIdx n) { return n <= 1; };
  EXPECT_EQ(find_nearest(g, only_tie, 47.015, 8.015, 5000.0)->node, 0u);
  EXPECT_TRUE(find_within(g, [](NodeIdx) { return false; }, 47.015, 8.015, 1e7).empty());
}

TEST(GraphNodeSearch, NearerNodeAcrossTheBorderBeatsTheOwnCell) {
  // Query in the centre cell close to its east border; the centre cell's
  // only node is far west in it, a nearer one sits just across the border.
  const auto g = open_graph(small_grid({{47.015f, 8.0101f, 1}, {47.015f, 8.0201f, 2}}, {true, true}));
  const auto all = [](NodeIdx) { return true; };
  const auto nearest = find_nearest(g, all, 47.015, 8.0195, 5000.0);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->node, 1u);
  EXPECT_EQ(nodes_of(find_within(g, all, 47.015, 8.0195, 5000.0)), (std::vector<NodeIdx>{1, 0}));
}

TEST(GraphNodeSearch, SingleCellGridAndEachCellScannedOnce) {
  fx::GraphDescription d;
  d.nodes = {{10.1f, 20.1f, 1}, {10.2f, 20.2f, 2}};
  d.auto_grid = false;
  d.cell_size_deg = 1.0f;
  d.grid_origin_lat = 10.0f;
  d.grid_origin_lon = 20.0f;
  const auto g1 = open_graph(d);
  int calls = 0;
  const auto counting = [&calls](NodeIdx) { return ++calls, true; };
  EXPECT_EQ(nodes_of(find_within(g1, counting, 10.5, 20.5, 1e7)), (std::vector<NodeIdx>{1, 0}));
  EXPECT_EQ(calls, 2);

  // Every node of a 4x4 grid within reach and nothing accepted: each cell is
  // reached through several neighbours but scanned once.
  std::vector<fx::GraphNode> nodes;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) nodes.push_back({10.05f + r * 0.1f, 20.05f + c * 0.1f, r * 4 + c});
  d.nodes = nodes;
  d.cell_size_deg = 0.1f;
  d.grid_rows = d.grid_cols = 4;
  const auto g4 = open_graph(d);
  calls = 0;
  const auto none = [&calls](NodeIdx) { return ++calls, false; };
  EXPECT_FALSE(find_nearest(g4, none, 10.15, 20.15, 1e7));
  EXPECT_EQ(calls, 16);
  calls = 0;
  EXPECT_TRUE(find_within(g4, none, 10.15, 20.15, 1e7).empty());
  EXPECT_EQ(calls, 16);
}

TEST(GraphNodeSearch, HostileGridValuesNeitherCrashNorOverreach) {
  const auto base = fx::build_graph_bytes(
      small_grid({{47.0005f, 8.0005f, 1}, {47.015f, 8.015f, 2}, {47.025f, 8.025f, 3}}, {true, true, true}));
  const auto all = [](NodeIdx) { return true; };

  // A cell entry naming a node past N is absent, not read.
  auto bad_node = base.bytes;
  fx::put_u32(bad_node, base.layout.cell_nodes + 4, 0xFFFFFFF0u);
  {
    const auto g = open_bytes(bad_node);
    for (const auto& h : find_within(g, all, 47.015, 8.015, 1e7)) EXPECT_LT(h.node, g.node_count());
    const auto n = find_nearest(g, all, 47.015, 8.015, 1e7);
    if (n) {
      EXPECT_LT(n->node, g.node_count());
    }
  }

  // Non-finite or degenerate cell sizes and origins.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Patch {
    std::uint64_t offset;
    float value;
  };
  const Patch patches[] = {{16, nan}, {16, inf}, {16, -inf}, {16, 0.0f}, {16, -0.01f},
                           {20, nan}, {20, inf}, {24, nan},  {24, -inf}};
  for (const auto& p : patches) {
    auto bytes = base.bytes;
    std::uint32_t bits;
    std::memcpy(&bits, &p.value, 4);
    fx::put_u32(bytes, p.offset, bits);
    const auto g = open_bytes(bytes);
    for (const double radius : {500.0, 1e7}) {
      for (const auto& h : find_within(g, all, 47.015, 8.015, radius)) {
        EXPECT_LT(h.node, g.node_count());
        EXPECT_LE(h.distance_m, radius) << p.offset;
      }
      if (const auto n = find_nearest(g, all, 47.015, 8.015, radius)) {
        EXPECT_LE(n->distance_m, radius) << p.offset;
      }
    }
  }
}

TEST(GraphNodeSearch, AgreesWithABruteForceScanAndStaysLocal) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> lat(46.9f, 47.1f), lon(7.9f, 8.2f);
  fx::GraphDescription d;
  for (int i = 0; i < 4000; ++i) d.nodes.push_back({lat(rng), lon(rng), i});
  d.cell_size_deg = 0.01f;
  const auto g = open_graph(d);
  ASSERT_GT(g.cell_count(), 400u);
  long calls = 0;
  const auto some = [&calls](NodeIdx n) { return ++calls, n % 3 != 0; };

  for (const double radius : {0.0, 30.0, 500.0, 2000.0, 5000.0}) {
    calls = 0;
    long nearest_calls = 0;
    for (int q = 0; q < 200; ++q) {
      const double qlat = lat(rng), qlon = lon(rng);
      std::vector<NodeHit> want;
      for (NodeIdx n = 0; n < g.node_count(); ++n) {
        const double dd = node_dist(g, qlat, qlon, n);
        if (n % 3 != 0 && dd <= radius) want.push_back({n, dd});
      }
      std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.distance_m < b.distance_m; });

      const auto within = find_within(g, some, qlat, qlon, radius);
      ASSERT_EQ(within.size(), want.size()) << radius;
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(within[i].distance_m, want[i].distance_m);
        ASSERT_EQ(within[i].distance_m, node_dist(g, qlat, qlon, within[i].node));
      }
      const long before = calls;
      const auto nearest = find_nearest(g, some, qlat, qlon, radius);
      nearest_calls += calls - before;
      ASSERT_EQ(nearest.has_value(), !want.empty()) << radius;
      if (nearest) {
        EXPECT_EQ(nearest->distance_m, want.front().distance_m);
        EXPECT_EQ(nearest->distance_m, node_dist(g, qlat, qlon, nearest->node));
      }
    }
    // About 7 nodes per cell: a local search tests a few cells' worth of
    // the 4000 nodes, never all of them.
    if (radius <= 500.0) {
      EXPECT_LT(calls / 200, 120) << radius;
    }
    // The nearest search stops at the first cells whatever the radius.
    EXPECT_LT(nearest_calls / 200, 60) << radius;
  }
}

}  // namespace

namespace {

// The walk over the grid against a scan of every node, on grids of several
// shapes: fine and coarse cells, high and southern latitudes, and a large
// grid of tiny cells that is nearly all empty. Same nodes, same distances,
// same order (random positions leave no ties).
TEST(GraphNodeSearch, MatchesAFullScanOnGridsOfEveryShape) {
  struct Shape {
    const char* name;
    float lat0, lon0, span_lat, span_lon, cell;
    int nodes;
    std::uint32_t fixed_side;  // 0: the writer sizes the grid to the nodes
  };
  const Shape shapes[] = {
      {"fine cells", 47.0f, 8.0f, 0.1f, 0.15f, 0.002f, 2000, 0},
      {"coarse cells", 47.0f, 8.0f, 0.5f, 0.7f, 0.05f, 2000, 0},
      {"far north", 69.5f, 18.9f, 0.1f, 0.3f, 0.01f, 1500, 0},
      {"southern and western", -33.5f, -70.7f, 0.1f, 0.1f, 0.01f, 1500, 0},
      {"sparse grid of tiny cells", 47.0f, 8.0f, 0.01f, 0.01f, 1e-5f, 40, 1000},
  };
  std::mt19937_64 rng(23);
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    std::uniform_real_distribution<float> lat(s.lat0, s.lat0 + s.span_lat), lon(s.lon0, s.lon0 + s.span_lon);
    fx::GraphDescription d;
    for (int i = 0; i < s.nodes; ++i) d.nodes.push_back({lat(rng), lon(rng), i});
    d.cell_size_deg = s.cell;
    if (s.fixed_side) {
      d.auto_grid = false;
      d.grid_origin_lat = s.lat0;
      d.grid_origin_lon = s.lon0;
      d.grid_rows = d.grid_cols = s.fixed_side;
    }
    const auto g = open_graph(d);
    const auto some = [](NodeIdx n) { return n % 4 != 0; };
    for (const double radius : {25.0, 500.0, 2000.0, 1e7}) {
      for (int q = 0; q < 25; ++q) {
        const double qlat = lat(rng), qlon = lon(rng);
        std::vector<NodeHit> want;
        for (NodeIdx n = 0; n < g.node_count(); ++n) {
          const double dd = node_dist(g, qlat, qlon, n);
          if (some(n) && dd <= radius) want.push_back({n, dd});
        }
        std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.distance_m < b.distance_m; });
        ASSERT_EQ(find_within(g, some, qlat, qlon, radius), want) << radius;
        const auto nearest = find_nearest(g, some, qlat, qlon, radius);
        ASSERT_EQ(nearest.has_value(), !want.empty()) << radius;
        if (nearest) {
          EXPECT_EQ(*nearest, want.front()) << radius;
        }
      }
    }
  }
}

}  // namespace
