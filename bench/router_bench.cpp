// Route searches on a road-like graph of about one million nodes, against a
// plain Dijkstra over the same mapped graph and the same edge costs. Prints a
// table of time-per-query ratios (search / Dijkstra) after the run.
//
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVIX_BENCH=ON
//   cmake --build build --target router_bench && build/bench/router_bench

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph_writer.hpp"
#include "korvane_routing/config.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/router.hpp"
#include "korvane_routing/spatial.hpp"

namespace {

namespace fx = trevix::fixtures;
namespace kr = korvane_routing;
using kr::graph::MappedGraph;

constexpr std::uint32_t kSide = 1000;  // kSide^2 nodes
constexpr int kQueries = 12;

// A jittered lattice about 100 m apart. Streets follow a hierarchy: every
// 40th line is a motorway, every 10th a primary, every 5th a secondary or
// tertiary, the rest residential, unclassified or service; 12 % of the minor
// street segments are missing, so the network has dead ends and detours.
// Lengths are the straight line stretched by 0 to 25 %. About 2 % of the
// turns are forbidden edge pairs and 1 % forbidden node triples.
fx::GraphDescription road_network() {
  fx::GraphDescription d;
  d.version = 6;
  d.cell_size_deg = 0.01f;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-0.0002f, 0.0002f);
  std::uniform_real_distribution<double> stretch(1.0, 1.25);
  std::bernoulli_distribution missing(0.12), pair(0.02), triple(0.01), limit(0.3);
  const auto id = [](std::uint32_t r, std::uint32_t c) { return r * kSide + c; };
  d.nodes.reserve(std::size_t(kSide) * kSide);
  for (std::uint32_t r = 0; r < kSide; ++r)
    for (std::uint32_t c = 0; c < kSide; ++c)
      d.nodes.push_back({47.0f + 0.0009f * float(r) + jitter(rng), 8.0f + 0.0013f * float(c) + jitter(rng),
                         std::int64_t(id(r, c)) + 1});
  const auto line_class = [&](std::uint32_t k) -> std::uint8_t {
    if (k % 40 == 0) return 0;                  // motorway
    if (k % 10 == 0) return 4;                  // primary
    if (k % 5 == 0) return k % 10 == 5 ? 6 : 8;  // secondary / tertiary
    return std::uint8_t(10 + rng() % 3);        // unclassified / residential / service
  };
  std::vector<std::uint8_t> row_cls(kSide), col_cls(kSide);
  for (std::uint32_t k = 0; k < kSide; ++k) row_cls[k] = line_class(k), col_cls[k] = line_class(k);
  // Two-way segments, decided once per lattice link.
  std::vector<std::uint8_t> east(std::size_t(kSide) * kSide), north(std::size_t(kSide) * kSide);
  for (std::uint32_t r = 0; r < kSide; ++r)
    for (std::uint32_t c = 0; c < kSide; ++c) {
      east[id(r, c)] = c + 1 < kSide && (row_cls[r] < 10 || !missing(rng));
      north[id(r, c)] = r + 1 < kSide && (col_cls[c] < 10 || !missing(rng));
    }
  std::vector<std::vector<std::uint32_t>> in(d.nodes.size());
  auto road = [&](std::uint32_t a, std::uint32_t b, std::uint8_t cls) {
    const double len = kr::spatial::haversine_m(d.nodes[a].lat, d.nodes[a].lon, d.nodes[b].lat, d.nodes[b].lon);
    const std::uint8_t lim = limit(rng) ? std::uint8_t(cls == 0 ? 120 : 50) : 0;
    in[b].push_back(static_cast<std::uint32_t>(d.edges.size()));
    d.edges.push_back({.source = a, .target = b, .length_dm = std::uint16_t(std::ceil(len * stretch(rng) * 10)),
                       .highway_class = cls, .speed_limit_kmh = lim, .flags = std::uint8_t(cls == 0),
                       .country = std::uint8_t(cls == 0 ? 1 : 5)});
  };
  d.edges.reserve(d.nodes.size() * 4);
  for (std::uint32_t r = 0; r < kSide; ++r)
    for (std::uint32_t c = 0; c < kSide; ++c) {
      const std::uint32_t v = id(r, c);
      if (east[v]) road(v, id(r, c + 1), row_cls[r]);
      if (c > 0 && east[id(r, c - 1)]) road(v, id(r, c - 1), row_cls[r]);
      if (north[v]) road(v, id(r + 1, c), col_cls[c]);
      if (r > 0 && north[id(r - 1, c)]) road(v, id(r - 1, c), col_cls[c]);
    }
  std::vector<std::uint32_t> first(d.nodes.size() + 1, 0);
  for (const auto& e : d.edges) ++first[e.source + 1];
  for (std::size_t v = 0; v < d.nodes.size(); ++v) first[v + 1] += first[v];
  for (std::uint32_t n = 0; n < d.nodes.size(); ++n)
    for (std::uint32_t a : in[n])
      for (std::uint32_t b = first[n]; b < first[n + 1]; ++b) {
        if (d.edges[b].target == d.edges[a].source) continue;
        if (pair(rng)) d.restriction_pairs.push_back({a, b});
        else if (triple(rng))
          d.osm_triples.push_back({d.nodes[d.edges[a].source].osm_id, d.nodes[n].osm_id,
                                   d.nodes[d.edges[b].target].osm_id});
      }
  return d;
}

struct World {
  std::unique_ptr<fx::TempFile> file;
  std::unique_ptr<MappedGraph> graph;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queries;
};

// The file is written by a child process, so that the generator's memory
// does not count in this process's peak resident size.
World& world() {
  static World w = [] {
    World x;
    x.file = std::make_unique<fx::TempFile>("router_bench");
    const pid_t pid = fork();
    if (pid == 0) _exit(fx::write_graph_file(x.file->path(), road_network()) ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) std::abort();
    auto g = MappedGraph::open(x.file->path());
    if (!g) std::abort();
    x.graph = std::make_unique<MappedGraph>(std::move(*g));
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> pick(0, x.graph->node_count() - 1);
    while (x.queries.size() < kQueries) {
      const std::uint32_t a = pick(rng), b = pick(rng);
      if (x.graph->is_routable(a) && x.graph->is_routable(b)) x.queries.push_back({a, b});
    }
    return x;
  }();
  return w;
}

kr::profile::RoutingProfile make_profile(const std::string& name) {
  return kr::profile::RoutingProfile::by_name_with_config(name, kr::config::EvConfig{});
}

// The baseline: textbook Dijkstra with a binary heap and per-query arrays,
// stopping when the target is popped.
struct DijkstraResult {
  double cost;
  std::uint64_t pops;
};
DijkstraResult dijkstra(const MappedGraph& g, const kr::profile::CostTable& costs, std::uint32_t s,
                        std::uint32_t t) {
  std::vector<double> dist(g.node_count(), std::numeric_limits<double>::infinity());
  using QE = std::pair<double, std::uint32_t>;
  std::vector<QE> heap;
  dist[s] = 0;
  heap.push_back({0.0, s});
  std::uint64_t pops = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    const auto [du, u] = heap.back();
    heap.pop_back();
    ++pops;
    if (du > dist[u]) continue;
    if (u == t) return {du, pops};
    for (std::uint32_t i : g.out_edges(u)) {
      const auto e = g.edge(i);
      if (!g.has_node(e.target)) continue;
      const float c = costs.cost(e);
      if (!(c < std::numeric_limits<float>::max())) continue;
      const double nd = du + c;
      if (nd < dist[e.target]) {
        dist[e.target] = nd;
        heap.push_back({nd, e.target});
        std::push_heap(heap.begin(), heap.end(), std::greater<>{});
      }
    }
  }
  return {-1, pops};
}

enum class Kind { Dijkstra, Bidirectional, EdgeState, Predecessor };
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Dijkstra: return "dijkstra";
    case Kind::Bidirectional: return "bidirectional";
    case Kind::EdgeState: return "edge_state";
    default: return "predecessor";
  }
}

// CPU time of this thread: the ratio must not depend on what else the
// machine is running.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::map<std::pair<std::string, std::string>, double> g_ms_per_query;

void route_bench(benchmark::State& state, std::string profile_name, Kind kind) {
  World& w = world();
  const MappedGraph& g = *w.graph;
  const auto profile = make_profile(profile_name);
  const auto costs = kr::profile::CostTable::prepare(profile);
  std::uint64_t pops = 0, queries = 0, failed = 0;
  double cost_sum = 0;
  std::size_t q = 0;
  const double t0 = thread_cpu_s();
  for (auto _ : state) {
    const auto [s, t] = w.queries[q++ % w.queries.size()];
    ++queries;
    if (kind == Kind::Dijkstra) {
      const DijkstraResult r = dijkstra(g, costs, s, t);
      pops += r.pops;
      cost_sum += r.cost;
      continue;
    }
    kr::router::RouteResult r;
    constexpr std::size_t kBudget = 50000000;
    if (kind == Kind::Bidirectional) r = kr::router::find_route_bidirectional(g, s, t, profile, kBudget);
    else if (kind == Kind::EdgeState) r = kr::router::find_route_edge_state(g, s, t, profile, kBudget, std::nullopt);
    else r = kr::router::find_route_predecessor(g, s, t, profile, kBudget, std::nullopt);
    if (r) {
      pops += r->nodes_explored;
      cost_sum += r->cost;
    } else {
      ++failed;
    }
    benchmark::DoNotOptimize(r);
  }
  const double secs = thread_cpu_s() - t0;
  g_ms_per_query[{profile_name, kind_name(kind)}] = secs * 1000.0 / double(queries);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["pops_per_query"] = double(pops) / double(queries);
  state.counters["pops_per_s"] = benchmark::Counter(double(pops), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = double(ru.ru_maxrss) / 1024.0;
  state.counters["failed"] = double(failed);
  state.counters["mean_cost"] = cost_sum / double(queries);
}

void register_all() {
  for (const char* p : {"car-fast", "car-short", "ev-default"})
    for (Kind k : {Kind::Dijkstra, Kind::Bidirectional, Kind::EdgeState, Kind::Predecessor})
      benchmark::RegisterBenchmark((std::string("route/") + p + "/" + kind_name(k)).c_str(),
                                   [p = std::string(p), k](benchmark::State& s) { route_bench(s, p, k); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(kQueries);
}

}  // namespace

int main(int argc, char** argv) {
  world();
  std::printf("graph: %u nodes, %u edges, %zu restriction pairs, %zu OSM triples, %.1f MB\n",
              world().graph->node_count(), world().graph->edge_count(), world().graph->restriction_pairs().size(),
              world().graph->osm_triples().size(), double(world().graph->file_size()) / 1048576.0);
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nCPU ms per query and ratio to plain Dijkstra (same queries, same costs)\n");
  for (const char* p : {"car-fast", "car-short", "ev-default"}) {
    const auto base = g_ms_per_query.find({p, "dijkstra"});
    if (base == g_ms_per_query.end()) continue;
    for (Kind k : {Kind::Bidirectional, Kind::EdgeState, Kind::Predecessor}) {
      const auto it = g_ms_per_query.find({p, kind_name(k)});
      if (it == g_ms_per_query.end()) continue;
      std::printf("  %-10s %-14s %9.2f ms  dijkstra %9.2f ms  ratio %.3f\n", p, kind_name(k), it->second,
                  base->second, it->second / base->second);
    }
  }
  return 0;
}
