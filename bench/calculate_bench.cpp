// The phases of the calculate command on a real-size box: a 160 x 160 street
// grid of about 100,000 directed edges in a fresh copy of the test database
// (scripts/test-db start; TREVIX_TEST_DB). Loading nodes, loading edges,
// filling the in-memory road graph and one corner-to-corner search are
// timed separately.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "korvane_routing/database.hpp"
#include "korvane_routing/profile.hpp"
#include "road_graph.hpp"
#include "test_db.hpp"

namespace {

namespace kr = korvane_routing;
using trevix::road_graph::RoadGraph;

// Side of the square grid; it must agree with the generate_series(0, 159) ranges in kNetworkSql
// and with the box. It gives 160 × 160 = 25,600 nodes and 2 × (160 × 159 + 159 × 160) = 101,760
// directed edges.
constexpr int kSide = 160;
// Step limit for each search, far above the 25,600 nodes, so a search on this grid is never cut
// short by it.
constexpr std::uint64_t kStepLimit = 10'000'000;

// Ids 1'000'000 + row * 1000 + column; rows 0.001 degree apart, columns
// 0.0015; a class per row band, elevation rising to the north-east.
constexpr const char* kNetworkSql = R"sql(
INSERT INTO nodes (id, lat, lon, geometry)
SELECT 1000000 + r * 1000 + c, 46.0 + r * 0.001, 9.0 + c * 0.0015,
       ST_SetSRID(ST_MakePoint(9.0 + c * 0.0015, 46.0 + r * 0.001), 4326)
FROM generate_series(0, 159) r, generate_series(0, 159) c;
WITH steps AS (
  SELECT r, c, r AS r2, c + 1 AS c2, 113.0 AS len FROM generate_series(0, 159) r, generate_series(0, 158) c
  UNION ALL
  SELECT r, c, r + 1, c, 111.2 FROM generate_series(0, 158) r, generate_series(0, 159) c),
pairs AS (
  SELECT r, c, r2, c2, len FROM steps UNION ALL SELECT r2, c2, r, c, len FROM steps)
INSERT INTO routing_edges (from_node, to_node, way_id, distance_m, highway_type, speed_limit_kmh, is_toll,
                           country_code, from_elevation_m, to_elevation_m)
SELECT 1000000 + r * 1000 + c, 1000000 + r2 * 1000 + c2, r * 1000 + c, len,
       (ARRAY['residential', 'tertiary', 'secondary', 'primary', 'unclassified'])[1 + (r + c) % 5],
       CASE WHEN (r * c) % 7 = 0 THEN 50 END, false, 'CH', 400.0 + r + c, 400.0 + r2 + c2
FROM pairs;
)sql";

// State shared by every benchmark here: the database, one open client, the query box and the rows
// loaded once for build() and for the counters.
struct Setup {
  std::unique_ptr<trevix_test::TestDatabase> db;
  kr::database::DatabaseClient client;
  // The values reach 0.01 degree past the grid on every side. The last node lies at lon 9.2385,
  // lat 46.159, inside the upper bounds 9.25 and 46.17.
  kr::database::BoundingBox box{8.99, 45.99, 9.0 + 0.0015 * kSide + 0.01, 46.0 + 0.001 * kSide + 0.01};
  std::vector<kr::database::NodeRow> nodes;
  std::vector<kr::database::EdgeData> edges;
};

// Built on the first call only, by the lambda below. The Setup is never freed, so the database and
// client stay open until the process exits. Any failure ends the process with status 1, because no
// benchmark can run without this data.
Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup;
    st->db = std::make_unique<trevix_test::TestDatabase>();
    if (!st->db->ok()) {
      std::fprintf(stderr, "%s\n", st->db->error().c_str());
      std::exit(1);
    }
    // exec reports success with an empty string; any text is the error.
    if (const std::string err = st->db->exec(kNetworkSql); !err.empty()) {
      std::fprintf(stderr, "network: %s\n", err.c_str());
      std::exit(1);
    }
    auto client = kr::database::connect(st->db->tcp());
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().message().c_str());
      std::exit(1);
    }
    st->client = std::move(*client);
    // The rows are loaded once here, so build() and the counters never query the database again.
    st->nodes = *kr::database::load_nodes(st->client, st->box);
    st->edges = *kr::database::load_edges(st->client, st->box);
    return st;
  }();
  return *s;
}

// Fills a fresh RoadGraph from the cached rows. An edge whose profile cost reaches IMPASSABLE is
// left out, so the profile decides which streets exist in the graph that is searched. Coordinates
// are narrowed to float.
RoadGraph build(const kr::profile::RoutingProfile& profile) {
  const Setup& s = setup();
  RoadGraph g;
  for (const auto& n : s.nodes) g.add_node(n.id, n.id, static_cast<float>(n.lat), static_cast<float>(n.lon));
  for (const auto& e : s.edges) {
    const float cost = profile.compute_cost(e);
    if (cost < kr::profile::IMPASSABLE) g.add_edge(e.from_node, e.to_node, cost);
  }
  return g;
}

// Every profile is built with a default-constructed EvConfig; only the name differs.
kr::profile::RoutingProfile profile_named(const char* name) {
  return kr::profile::RoutingProfile::by_name_with_config(name, kr::config::EvConfig{});
}

void BM_LoadNodes(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // Each iteration runs the full query again; the rows from setup() are not reused.
    auto nodes = kr::database::load_nodes(s.client, s.box);
    if (!nodes) state.SkipWithError(nodes.error().message().c_str());
    benchmark::DoNotOptimize(nodes);
  }
  // Reports the size of the rows loaded in setup(), not of the rows loaded in the loop.
  state.counters["nodes"] = static_cast<double>(s.nodes.size());
}
BENCHMARK(BM_LoadNodes)->Unit(benchmark::kMillisecond);

void BM_LoadEdges(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto edges = kr::database::load_edges(s.client, s.box);
    if (!edges) state.SkipWithError(edges.error().message().c_str());
    benchmark::DoNotOptimize(edges);
  }
  state.counters["edges"] = static_cast<double>(s.edges.size());
}
BENCHMARK(BM_LoadEdges)->Unit(benchmark::kMillisecond);

// Measures the graph fill only; the rows are already in memory.
void BM_BuildGraph(benchmark::State& state) {
  const auto profile = profile_named("car-fast");
  for (auto _ : state) {
    RoadGraph g = build(profile);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_BuildGraph)->Unit(benchmark::kMillisecond);

// Corner to corner; the EV costs sit far below the great-circle distance,
// so its heuristic is weak and the search comes close to plain Dijkstra.
void BM_Search(benchmark::State& state, const char* profile_name) {
  // The graph is built once, before timing, so each iteration measures the search alone.
  const RoadGraph g = build(profile_named(profile_name));
  // Node at row 0, column 0 (1,000,000) to node at row 159, column 159 (1,000,000 + 159,000 + 159
  // = 1,159,159).
  const std::int64_t from = 1000000, to = 1000000 + (kSide - 1) * 1000 + (kSide - 1);
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto path = g.route(from, to, kStepLimit);
    if (!path || path->empty()) state.SkipWithError("no route");
    // Keeps the path length from the last iteration; 0 if no path came back.
    nodes = path ? path->size() : 0;
    benchmark::DoNotOptimize(path);
  }
  state.counters["route_nodes"] = static_cast<double>(nodes);
}
// One registration per profile, each on the same grid but with its own costs.
BENCHMARK_CAPTURE(BM_Search, car_fast, "car-fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, car_short, "car-short")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, ev_default, "ev-default")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
