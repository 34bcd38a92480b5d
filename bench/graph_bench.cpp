// Opening a road-like graph file: version 2 (in-edge index and main component
// built at open) against version 6 (both embedded, read in place), and the
// cost of decoding an edge.

#include "korvane_routing/graph.hpp"

#include "graph_writer.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

namespace {

namespace fx = trevix::fixtures;
using korvane_routing::graph::MappedGraph;

// A side x side lattice about 100 m apart; each lattice street is kept with
// probability 0.6 and is two-way, which gives the 2 to 3 out-edges per node
// of a real road network. Nodes are numbered row by row.
fx::GraphDescription lattice(std::uint32_t side, std::uint32_t version) {
  fx::GraphDescription d;
  d.version = version;
  d.cell_size_deg = 0.01f;
  std::mt19937 rng(42);
  std::bernoulli_distribution keep(0.6);
  d.nodes.reserve(std::size_t(side) * side);
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t c = 0; c < side; ++c)
      d.nodes.push_back({47.0f + 0.0009f * float(r), 9.0f + 0.0013f * float(c), std::int64_t(r) * side + c + 1});
  d.edges.reserve(std::size_t(side) * side * 3);
  auto id = [side](std::uint32_t r, std::uint32_t c) { return r * side + c; };
  auto road = [&](std::uint32_t a, std::uint32_t b) {
    d.edges.push_back({.source = a, .target = b, .length_dm = 1000, .highway_class = std::uint8_t(rng() % 14),
                       .speed_limit_kmh = 50, .country = 5});
  };
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t c = 0; c < side; ++c) {
      if (c + 1 < side && keep(rng)) road(id(r, c), id(r, c + 1)), road(id(r, c + 1), id(r, c));
      if (r + 1 < side && keep(rng)) road(id(r, c), id(r + 1, c)), road(id(r + 1, c), id(r, c));
    }
  return d;
}

// One file per (side, version), written on first use.
const std::string& graph_file(std::uint32_t side, std::uint32_t version) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<fx::TempGraphFile>> files;
  auto& f = files[{side, version}];
  if (!f) f = std::make_unique<fx::TempGraphFile>(lattice(side, version));
  return f->path();
}

void open_bench(benchmark::State& state, std::uint32_t version) {
  const auto side = static_cast<std::uint32_t>(state.range(0));
  const std::string& path = graph_file(side, version);
  std::uint32_t edges = 0, nodes = 0;
  for (auto _ : state) {
    auto g = MappedGraph::open(path);
    if (!g) {
      state.SkipWithError(g.error().message().c_str());
      return;
    }
    edges = g->edge_count();
    nodes = g->node_count();
    benchmark::DoNotOptimize(g->main_component().is_mapped());
  }
  state.counters["nodes"] = nodes;
  state.counters["edges"] = edges;
  state.counters["per_edge"] =
      benchmark::Counter(double(edges), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OpenV2Built(benchmark::State& state) { open_bench(state, 2); }
void BM_OpenV6Embedded(benchmark::State& state) { open_bench(state, 6); }

void BM_DecodeAllEdges(benchmark::State& state) {
  auto g = MappedGraph::open(graph_file(static_cast<std::uint32_t>(state.range(0)), 6));
  if (!g) {
    state.SkipWithError(g.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < g->edge_count(); ++i) sum += g->edge(i).distance_m;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_edge"] = benchmark::Counter(double(g->edge_count()), benchmark::Counter::kIsIterationInvariantRate |
                                                                                 benchmark::Counter::kInvert);
}

BENCHMARK(BM_OpenV2Built)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenV6Embedded)->Arg(316)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAllEdges)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
