// Opening a road-like graph file: version 2 (in-edge index and main component
// built at open) against version 6 (both embedded, read in place), and the
// cost of decoding an edge.

#include "korvane_routing/graph.hpp"

#include "graph_writer.hpp"
#include "lattice.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

namespace {

namespace fx = trevix::fixtures;
using korvane_routing::graph::MappedGraph;

// One file per (side, version), written on first use.
const std::string& graph_file(std::uint32_t side, std::uint32_t version) {
  // One file per key, kept until exit. graph_file is called before each timed loop, so writing the
  // file is never timed.
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<fx::TempGraphFile>> files;
  auto& f = files[{side, version}];
  if (!f) f = std::make_unique<fx::TempGraphFile>(trevix::bench::road_lattice(side, version));
  return f->path();
}

void open_bench(benchmark::State& state, std::uint32_t version) {
  // Side from Arg: 316 gives 99,856 nodes, 1000 gives 1,000,000.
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
    // Asking for the main component keeps the work done on it in the measured path.
    benchmark::DoNotOptimize(g->main_component().is_mapped());
  }
  state.counters["nodes"] = nodes;
  state.counters["edges"] = edges;
  // kIsIterationInvariantRate with kInvert turns this into time per edge: elapsed time / (edges ×
  // iterations).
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
    // Every edge goes through the full edge() decode. The distance sum stops the decode from being
    // dropped.
    for (std::uint32_t i = 0; i < g->edge_count(); ++i) sum += g->edge(i).distance_m;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_edge"] = benchmark::Counter(double(g->edge_count()), benchmark::Counter::kIsIterationInvariantRate |
                                                                                 benchmark::Counter::kInvert);
}

// Version 6 is reported in microseconds, versions 2 and the decode in milliseconds.
BENCHMARK(BM_OpenV2Built)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenV6Embedded)->Arg(316)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAllEdges)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
