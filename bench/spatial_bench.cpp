// Node search on the graph grid: nearest usable node and all usable nodes
// within 500 m, at random points over a synthetic graph of about one million
// nodes. Reports the time and the heap allocations per query.

#include "korvane_routing/graph.hpp"
#include "korvane_routing/spatial.hpp"

#include "graph_writer.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// Counting every allocation of the process shows whether a search allocates.
// (g++ cannot see that these new and delete replacements pair up.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fx = trevix::fixtures;
namespace spatial = korvane_routing::spatial;
using korvane_routing::graph::MappedGraph;
using korvane_routing::graph::NodeIdx;

constexpr std::uint32_t kSide = 1000;  // kSide^2 nodes
constexpr float kLat0 = 47.0f, kLon0 = 9.0f, kDLat = 0.0009f, kDLon = 0.0013f;  // about 100 m apart

// A lattice of two-way streets, each kept with probability 0.6, with the
// 0.01-degree cells of a real file (about 90 nodes per cell).
fx::GraphDescription lattice() {
  fx::GraphDescription d;
  d.version = 6;
  d.cell_size_deg = 0.01f;
  std::mt19937 rng(42);
  std::bernoulli_distribution keep(0.6);
  d.nodes.reserve(std::size_t(kSide) * kSide);
  for (std::uint32_t r = 0; r < kSide; ++r)
    for (std::uint32_t c = 0; c < kSide; ++c)
      d.nodes.push_back({kLat0 + kDLat * float(r), kLon0 + kDLon * float(c), std::int64_t(r) * kSide + c + 1});
  auto id = [](std::uint32_t r, std::uint32_t c) { return r * kSide + c; };
  auto road = [&](std::uint32_t a, std::uint32_t b) { d.edges.push_back({.source = a, .target = b, .length_dm = 1000}); };
  for (std::uint32_t r = 0; r < kSide; ++r)
    for (std::uint32_t c = 0; c < kSide; ++c) {
      if (c + 1 < kSide && keep(rng)) road(id(r, c), id(r, c + 1)), road(id(r, c + 1), id(r, c));
      if (r + 1 < kSide && keep(rng)) road(id(r, c), id(r + 1, c)), road(id(r + 1, c), id(r, c));
    }
  return d;
}

const MappedGraph& graph() {
  static const auto file = std::make_unique<fx::TempGraphFile>(lattice());
  static const auto g = [] {
    auto r = MappedGraph::open(file->path());
    if (!r) std::abort();
    return std::make_unique<MappedGraph>(std::move(*r));
  }();
  return *g;
}

std::vector<std::pair<double, double>> queries(std::size_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(kLat0, kLat0 + kDLat * (kSide - 1));
  std::uniform_real_distribution<double> lon(kLon0, kLon0 + kDLon * (kSide - 1));
  std::vector<std::pair<double, double>> q(n);
  for (auto& p : q) p = {lat(rng), lon(rng)};
  return q;
}

void BM_find_nearest(benchmark::State& state) {
  const MappedGraph& g = graph();
  const auto qs = queries(4096);
  const auto routable = [&g](NodeIdx n) { return g.is_routable(n); };
  const double max_m = static_cast<double>(state.range(0));
  std::size_t i = 0, found = 0, alloc_free = 0;
  const std::uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    const auto& [lat, lon] = qs[i++ & 4095];
    const std::uint64_t before = g_allocs.load(std::memory_order_relaxed);
    const auto hit = spatial::find_nearest(g, routable, lat, lon, max_m);
    alloc_free += g_allocs.load(std::memory_order_relaxed) == before;
    found += hit.has_value();
    benchmark::DoNotOptimize(hit);
  }
  state.counters["allocs/query"] =
      benchmark::Counter(double(g_allocs.load() - allocs0) / double(state.iterations()));
  // Queries settled in their own cell, with no allocation.
  state.counters["alloc_free"] = double(alloc_free) / double(state.iterations());
  state.counters["found"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_find_nearest)->Arg(2000)->Arg(5000);

void BM_find_within(benchmark::State& state) {
  const MappedGraph& g = graph();
  const auto qs = queries(4096);
  const auto routable = [&g](NodeIdx n) { return g.is_routable(n); };
  const double radius = static_cast<double>(state.range(0));
  std::size_t i = 0, found = 0;
  const std::uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    const auto& [lat, lon] = qs[i++ & 4095];
    const auto hits = spatial::find_within(g, routable, lat, lon, radius);
    found += hits.size();
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["allocs/query"] =
      benchmark::Counter(double(g_allocs.load() - allocs0) / double(state.iterations()));
  state.counters["nodes/query"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_find_within)->Arg(500);

// Two nodes in opposite corners of a 4000 x 4000 grid of 1e-6-degree cells
// (a valid 64 MB file that is almost all empty cells), searched from the
// first node as snapping does: the radius covers nearly the whole grid.
const MappedGraph& sparse_graph() {
  static const auto file = std::make_unique<fx::TempGraphFile>([] {
    fx::GraphDescription d;
    d.version = 2;
    d.auto_grid = false;
    d.cell_size_deg = 1e-6f;
    d.grid_origin_lat = kLat0;
    d.grid_origin_lon = kLon0;
    d.grid_rows = d.grid_cols = 4000;
    d.nodes = {{kLat0, kLon0, 1}, {kLat0 + 0.004f, kLon0 + 0.004f, 2}};
    d.edges = {{.source = 0, .target = 1, .length_dm = 5000}, {.source = 1, .target = 0, .length_dm = 5000}};
    return d;
  }());
  static const auto g = [] {
    auto r = MappedGraph::open(file->path());
    if (!r) std::abort();
    return std::make_unique<MappedGraph>(std::move(*r));
  }();
  return *g;
}

void BM_sparse_grid_snap(benchmark::State& state) {
  const MappedGraph& g = sparse_graph();
  const auto routable = [&g](NodeIdx n) { return g.is_routable(n); };
  std::size_t found = 0;
  for (auto _ : state) {
    const auto hits = spatial::find_within(g, routable, double(kLat0), double(kLon0), 500.0);
    found += hits.size();
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["nodes/query"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_sparse_grid_snap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
