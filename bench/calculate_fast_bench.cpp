// calculate-fast phase by phase: opening the graph, snapping both ends,
// the route search, and the report with its GeoJSON file, on the bundled
// Liechtenstein sample and on a synthetic road-like graph of one million
// nodes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "graph_writer.hpp"
#include "lattice.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/router.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "snap.hpp"

namespace {

namespace fx = trevix::fixtures;
namespace kr = korvane_routing;
using kr::graph::MappedGraph;

struct Case {
  std::string path;
  trevix::LatLon start, end;
};

// The path is built from TREVIX_SOURCE_DIR, so the benchmark reads the sample from the source tree
// wherever it runs.
const Case& liechtenstein() {
  static const Case c{std::string(TREVIX_SOURCE_DIR) + "/examples/liechtenstein-2013.routing_graph.bin",
                      {47.0619492, 9.4986553},
                      {47.2114888, 9.5026745}};
  return c;
}

// Written once, on first use; corner to corner, about 125 km as the crow flies.
const Case& synthetic() {
  // Both are static. The temporary file then lives until the process ends, and the million-node
  // graph is written only if a synthetic benchmark actually runs.
  static std::unique_ptr<fx::TempGraphFile> file;
  static Case c;
  if (!file) {
    file = std::make_unique<fx::TempGraphFile>(trevix::bench::road_lattice(1000));
    // Row and column 10 to row and column 990 of the default lattice steps: (47.009, 9.013) to
    // (47.891, 10.287).
    c = {file->path(), {47.0 + 0.0009 * 10, 9.0 + 0.0013 * 10}, {47.0 + 0.0009 * 990, 9.0 + 0.0013 * 990}};
  }
  return c;
}

// Everything a phase needs from the phases before it.
struct Prepared {
  // The graph is moved in from prepare(), so the snaps and routes of later phases read this very
  // mapping.
  MappedGraph graph;
  kr::profile::RoutingProfile profile;
  std::uint32_t start_node, end_node;
  kr::router::RouteSearchResult route;
};

// Runs each phase once, untimed, to give the next phase its inputs: open, snap both ends, then
// search with car_fast. On any failure it marks the benchmark skipped and returns null, and the
// caller just returns.
std::unique_ptr<Prepared> prepare(const Case& c, benchmark::State& state) {
  auto g = MappedGraph::open(c.path);
  if (!g) {
    state.SkipWithError(g.error().message().c_str());
    return nullptr;
  }
  kr::profile::RoutingProfile profile = kr::profile::CarProfile::car_fast();
  const auto s = trevix::snap_to_best_node(*g, c.start.lat, c.start.lon);
  const auto e = trevix::snap_to_best_node(*g, c.end.lat, c.end.lon);
  if (!s || !e) {
    state.SkipWithError("no routable node near an end");
    return nullptr;
  }
  // The step limit of 50,000,000 is far above the one million nodes of the largest case.
  auto route = kr::router::find_route(*g, *s, *e, profile, 50000000);
  if (!route) {
    state.SkipWithError(route.error().message().c_str());
    return nullptr;
  }
  return std::make_unique<Prepared>(Prepared{std::move(*g), std::move(profile), *s, *e, std::move(*route)});
}

void BM_Open(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  for (auto _ : state) {
    // Opened and destroyed inside each iteration, so the time covers both.
    auto g = MappedGraph::open(c.path);
    if (!g) {
      state.SkipWithError(g.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(g->node_count());
  }
}

void BM_Snap(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  auto p = prepare(c, state);
  if (!p) return;
  for (auto _ : state) {
    // Both snaps are timed, matching the two done by prepare().
    benchmark::DoNotOptimize(trevix::snap_to_best_node(p->graph, c.start.lat, c.start.lon));
    benchmark::DoNotOptimize(trevix::snap_to_best_node(p->graph, c.end.lat, c.end.lon));
  }
}

void BM_Route(benchmark::State& state, const Case& (*which)()) {
  auto p = prepare(which(), state);
  if (!p) return;
  for (auto _ : state) {
    auto r = kr::router::find_route(p->graph, p->start_node, p->end_node, p->profile, 50000000);
    benchmark::DoNotOptimize(r);
  }
  // Taken from prepare()'s search, which used the same inputs as the timed ones.
  state.counters["path_nodes"] = double(p->route.path.size());
  state.counters["explored"] = double(p->route.nodes_explored);
}

// Measure, the console text, the GeoJSON document and its file.
void BM_Report(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  auto p = prepare(c, state);
  if (!p) return;
  // One temporary file, overwritten by every iteration.
  fx::TempFile out("route-geojson");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto metrics = trevix::measure_graph_route(p->graph, p->route.path);
    const trevix::RouteSummary summary{p->profile.name(), p->profile.cost_unit(), c.start, c.end,
                                       p->route.path.size()};
    const trevix::FastRouteFacts facts{p->route.cost, p->route.nodes_explored, 1.0};
    benchmark::DoNotOptimize(trevix::fast_route_report_text(summary, facts, metrics, [] { return 1.0; }));
    const auto text =
        trevix::dump_json(trevix::build_route_geojson(metrics, trevix::fast_route_properties(summary, facts, metrics)));
    // A failed dump or write stops this benchmark at once.
    if (!text || !trevix::write_whole_file(out.path(), *text)) {
      state.SkipWithError("report failed");
      return;
    }
    // Size from the last iteration.
    bytes = text->size();
  }
  state.counters["geojson_bytes"] = double(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  using Which = const Case& (*)();
  // Each case is a function, not a value, so the synthetic file is written only when a synthetic
  // benchmark runs.
  const std::pair<const char*, Which> graphs[] = {{"liechtenstein", liechtenstein}, {"synthetic_1M", synthetic}};
  for (const auto& [name, which] : graphs) {
    const std::string n(name);
    // Registered by hand so that each benchmark can take the case function; names read like
    // "BM_Open/liechtenstein".
    benchmark::RegisterBenchmark(("BM_Open/" + n).c_str(), BM_Open, which)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Snap/" + n).c_str(), BM_Snap, which)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Route/" + n).c_str(), BM_Route, which)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Report/" + n).c_str(), BM_Report, which)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  // Flags the library does not know make the program exit with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
