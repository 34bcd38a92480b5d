// Route searches on a road-like graph of about one million nodes, against a
// plain Dijkstra over the same mapped graph and the same edge costs, and
// against the Boost Graph Library's dijkstra_shortest_paths over a CSR of the
// same nodes and the same 32-bit costs (the external yardstick), on long
// queries and on short trips. Each search runs warm (one process, reused
// working memory) and fresh (one query per forked child, whose first search
// it is). Prints tables of per-query time, pops per second and peak resident
// size after the run.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVIX_BENCH=ON
//   cmake --build build-bench --target router_bench && build-bench/bench/router_bench

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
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
  // Trips of about 2 km, whose searches explore a few thousand nodes: what
  // a search costs besides its work shows in them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> short_queries;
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
    constexpr std::uint32_t kShortHop = 12 * kSide + 12;  // 12 rows north, 12 columns east
    while (x.short_queries.size() < kQueries) {
      const std::uint32_t a = pick(rng), b = a + kShortHop;
      if (b < x.graph->node_count() && x.graph->is_routable(a) && x.graph->is_routable(b))
        x.short_queries.push_back({a, b});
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
struct QueryResult {
  bool found = false;
  double cost = 0;
  std::uint64_t pops = 0;
};
QueryResult dijkstra(const MappedGraph& g, const kr::profile::CostTable& costs, std::uint32_t s, std::uint32_t t) {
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
    if (u == t) return {true, du, pops};
    for (std::uint32_t i : g.out_edges(u)) {
      const auto e = g.edge_for_cost(i);  // the searches' own decode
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
  return {false, 0, pops};
}

// The external baseline: the same nodes and usable edges with the same
// 32-bit costs in a Boost CSR graph, searched by dijkstra_shortest_paths
// with 64-bit distances; a visitor counts the settled nodes and stops the
// search when the target is settled, as the plain Dijkstra does.
struct BoostGraph {
  struct Weight {
    float w;
  };
  using Csr = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, Weight>;
  Csr csr;

  BoostGraph(const MappedGraph& g, const kr::profile::CostTable& costs) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> arcs;
    std::vector<Weight> weights;
    arcs.reserve(g.edge_count());
    weights.reserve(g.edge_count());
    for (std::uint32_t u = 0; u < g.node_count(); ++u)
      for (std::uint32_t i : g.out_edges(u)) {
        const auto e = g.edge(i);
        const float c = costs.cost(e);
        if (!g.has_node(e.target) || !(c < std::numeric_limits<float>::max())) continue;
        arcs.push_back({u, e.target});
        weights.push_back({c});
      }
    csr = Csr(boost::edges_are_sorted, arcs.begin(), arcs.end(), weights.begin(), g.node_count());
  }

  struct Settled {};
  struct Visitor : boost::default_dijkstra_visitor {
    std::uint32_t target;
    std::uint64_t* pops;
    void examine_vertex(std::uint32_t u, const Csr&) const {
      ++*pops;
      if (u == target) throw Settled{};
    }
  };

  QueryResult query(std::uint32_t s, std::uint32_t t) const {
    const std::size_t n = boost::num_vertices(csr);
    std::vector<double> dist(n);
    std::vector<std::uint32_t> pred(n);
    QueryResult r;
    try {
      boost::dijkstra_shortest_paths(
          csr, s,
          boost::weight_map(boost::get(&Weight::w, csr))
              .distance_map(boost::make_iterator_property_map(dist.begin(), boost::get(boost::vertex_index, csr)))
              .predecessor_map(boost::make_iterator_property_map(pred.begin(), boost::get(boost::vertex_index, csr)))
              .visitor(Visitor{{}, t, &r.pops}));
    } catch (const Settled&) {
      r.found = true;
      r.cost = dist[t];
    }
    return r;
  }
};

enum class Kind { Dijkstra, Bidirectional, EdgeState, Predecessor, Boost };
constexpr Kind kOurs[] = {Kind::Dijkstra, Kind::Bidirectional, Kind::EdgeState, Kind::Predecessor};
constexpr Kind kAll[] = {Kind::Dijkstra, Kind::Bidirectional, Kind::EdgeState, Kind::Predecessor, Kind::Boost};
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Dijkstra: return "dijkstra";
    case Kind::Bidirectional: return "bidirectional";
    case Kind::EdgeState: return "edge_state";
    case Kind::Predecessor: return "predecessor";
    default: return "boost";
  }
}
constexpr const char* kProfiles[] = {"car-fast", "car-short", "ev-default"};

QueryResult run_query(Kind kind, const MappedGraph& g, const kr::profile::RoutingProfile& profile,
                      const kr::profile::CostTable& costs, std::uint32_t s, std::uint32_t t) {
  if (kind == Kind::Dijkstra) return dijkstra(g, costs, s, t);
  constexpr std::size_t kBudget = 50000000;
  kr::router::RouteResult r;
  if (kind == Kind::Bidirectional) r = kr::router::find_route_bidirectional(g, s, t, profile, kBudget);
  else if (kind == Kind::EdgeState) r = kr::router::find_route_edge_state(g, s, t, profile, kBudget, std::nullopt);
  else r = kr::router::find_route_predecessor(g, s, t, profile, kBudget, std::nullopt);
  benchmark::DoNotOptimize(r);
  if (!r) return {};
  return {true, r->cost, r->nodes_explored};
}

// CPU time of this thread: the ratio must not depend on what else the
// machine is running.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

struct Figures {
  double ms_per_query = 0;
  double pops_per_query = 0;
  double peak_rss_mb = 0;
};
// (trips, search): trips is the profile name, with " short" for the short
// trips.
using Key = std::pair<std::string, std::string>;
const char* kShort = " short";
std::string trips_key(const std::string& profile_name, bool short_trips) {
  return short_trips ? profile_name + kShort : profile_name;
}
std::map<Key, Figures> g_warm, g_fresh;

void set_counters(benchmark::State& state, const Figures& f, std::uint64_t failed, double mean_cost) {
  state.counters["pops_per_query"] = f.pops_per_query;
  state.counters["pops_per_s"] = f.pops_per_query / (f.ms_per_query / 1000.0);
  state.counters["peak_rss_MB"] = f.peak_rss_mb;
  state.counters["failed"] = double(failed);
  state.counters["mean_cost"] = mean_cost;
}

// Warm: every query in this process, reusing what the earlier ones left.
// The peak resident size only grows, so it is the peak after this search
// and all that ran before it.
void warm_bench(benchmark::State& state, std::string profile_name, Kind kind, bool short_trips) {
  World& w = world();
  const auto& queries_of_set = short_trips ? w.short_queries : w.queries;
  const MappedGraph& g = *w.graph;
  const auto profile = make_profile(profile_name);
  const auto costs = kr::profile::CostTable::prepare(profile);
  std::unique_ptr<BoostGraph> bg;
  if (kind == Kind::Boost) bg = std::make_unique<BoostGraph>(g, costs);
  std::uint64_t pops = 0, queries = 0, failed = 0;
  double cost_sum = 0;
  std::size_t q = 0;
  const double t0 = thread_cpu_s();
  for (auto _ : state) {
    const auto [s, t] = queries_of_set[q++ % queries_of_set.size()];
    const QueryResult r = kind == Kind::Boost ? bg->query(s, t) : run_query(kind, g, profile, costs, s, t);
    ++queries;
    pops += r.pops;
    cost_sum += r.cost;
    failed += !r.found;
  }
  Figures f;
  f.ms_per_query = (thread_cpu_s() - t0) * 1000.0 / double(queries);
  f.pops_per_query = double(pops) / double(queries);
  f.peak_rss_mb = peak_rss_mb();
  g_warm[{trips_key(profile_name, short_trips), kind_name(kind)}] = f;
  set_counters(state, f, failed, cost_sum / double(queries));
}

// Fresh: each query in a forked child, for which it is the first search;
// the child reports its search's CPU time, and its peak resident size
// comes from wait4. Runs before any warm search, so that no child inherits
// working memory.
struct ChildReport {
  double seconds;
  QueryResult r;
};
void fresh_bench(benchmark::State& state, std::string profile_name, Kind kind, bool short_trips) {
  World& w = world();
  const auto& queries_of_set = short_trips ? w.short_queries : w.queries;
  const MappedGraph& g = *w.graph;
  const auto profile = make_profile(profile_name);
  const auto costs = kr::profile::CostTable::prepare(profile);
  std::uint64_t pops = 0, queries = 0, failed = 0;
  double cost_sum = 0, secs = 0, rss = 0;
  std::size_t q = 0;
  for (auto _ : state) {
    const auto [s, t] = queries_of_set[q++ % queries_of_set.size()];
    int fd[2];
    if (pipe(fd) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      const double t0 = thread_cpu_s();
      const QueryResult r = run_query(kind, g, profile, costs, s, t);
      const ChildReport rep{thread_cpu_s() - t0, r};
      _exit(write(fd[1], &rep, sizeof rep) == sizeof rep ? 0 : 1);
    }
    close(fd[1]);
    ChildReport rep{};
    const bool got = pid > 0 && read(fd[0], &rep, sizeof rep) == sizeof rep;
    close(fd[0]);
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || status != 0 || !got) std::abort();
    state.SetIterationTime(rep.seconds);
    ++queries;
    secs += rep.seconds;
    pops += rep.r.pops;
    cost_sum += rep.r.cost;
    failed += !rep.r.found;
    rss = std::max(rss, double(ru.ru_maxrss) / 1024.0);
  }
  Figures f{secs * 1000.0 / double(queries), double(pops) / double(queries), rss};
  g_fresh[{trips_key(profile_name, short_trips), kind_name(kind)}] = f;
  set_counters(state, f, failed, cost_sum / double(queries));
}

// Fresh cases first (no search may run in this process before them);
// short trips with car-fast only.
void register_all() {
  const auto add_fresh = [](const char* p, Kind k, bool short_trips) {
    benchmark::RegisterBenchmark(
        (std::string(short_trips ? "fresh_short/" : "fresh/") + p + "/" + kind_name(k)).c_str(),
        [p = std::string(p), k, short_trips](benchmark::State& s) { fresh_bench(s, p, k, short_trips); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(kQueries);
  };
  const auto add_warm = [](const char* p, Kind k, bool short_trips) {
    benchmark::RegisterBenchmark(
        (std::string(short_trips ? "route_short/" : "route/") + p + "/" + kind_name(k)).c_str(),
        [p = std::string(p), k, short_trips](benchmark::State& s) { warm_bench(s, p, k, short_trips); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kQueries);
  };
  for (const char* p : kProfiles)
    for (Kind k : kOurs) add_fresh(p, k, false);
  for (Kind k : kOurs) add_fresh("car-fast", k, true);
  for (const char* p : kProfiles)
    for (Kind k : kAll) add_warm(p, k, false);
  for (Kind k : kAll) add_warm("car-fast", k, true);
}

std::vector<std::string> trip_keys() {
  std::vector<std::string> keys(std::begin(kProfiles), std::end(kProfiles));
  keys.push_back(trips_key("car-fast", true));
  return keys;
}

void print_summary() {
  std::printf("\nWarm: CPU ms per query, pops per second, and ratios to plain Dijkstra and to Boost's\n"
              "dijkstra_shortest_paths (same queries, same costs); per pop = (ms / pops) over Boost's\n");
  std::printf("  %-14s %-14s %9s %10s %8s %8s %8s %9s %8s\n", "profile", "search", "ms/query", "pops/s",
              "xDijk", "xBoost", "pops/s", "per pop", "peak");
  std::printf("  %-14s %-14s %9s %10s %8s %8s %8s %9s %8s\n", "", "", "", "", "time", "time", "xDijk", "xBoost",
              "RSS MB");
  for (const std::string& p : trip_keys()) {
    const auto d = g_warm.find({p, "dijkstra"});
    const auto b = g_warm.find({p, "boost"});
    for (Kind k : kAll) {
      const auto it = g_warm.find({p, kind_name(k)});
      if (it == g_warm.end()) continue;
      const Figures& f = it->second;
      const double rate = f.pops_per_query / f.ms_per_query * 1000.0;
      const auto ratio = [](auto base, double mine, auto theirs) {
        return base == g_warm.end() ? std::numeric_limits<double>::quiet_NaN() : mine / theirs(base->second);
      };
      const double x_dijk = ratio(d, f.ms_per_query, [](const Figures& o) { return o.ms_per_query; });
      const double x_boost = ratio(b, f.ms_per_query, [](const Figures& o) { return o.ms_per_query; });
      const double rate_dijk = ratio(d, rate, [](const Figures& o) { return o.pops_per_query / o.ms_per_query * 1000.0; });
      const double per_pop_boost =
          ratio(b, f.ms_per_query / f.pops_per_query, [](const Figures& o) { return o.ms_per_query / o.pops_per_query; });
      std::printf("  %-14s %-14s %9.2f %9.3fM %8.3f %8.3f %8.3f %9.3f %8.1f\n", p.c_str(), kind_name(k), f.ms_per_query,
                  rate / 1e6, x_dijk, x_boost, rate_dijk, per_pop_boost, f.peak_rss_mb);
    }
  }
  std::printf("\nFresh process (one query per forked child): CPU ms per query, ratio to warm, child's peak RSS\n");
  std::printf("  %-14s %-14s %9s %9s %9s %9s\n", "profile", "search", "ms/query", "xWarm", "pops/s", "RSS MB");
  for (const std::string& p : trip_keys())
    for (Kind k : kOurs) {
      const auto it = g_fresh.find({p, kind_name(k)});
      if (it == g_fresh.end()) continue;
      const Figures& f = it->second;
      const auto warm = g_warm.find({p, kind_name(k)});
      const double x_warm =
          warm == g_warm.end() ? std::numeric_limits<double>::quiet_NaN() : f.ms_per_query / warm->second.ms_per_query;
      std::printf("  %-14s %-14s %9.2f %9.3f %8.3fM %9.1f\n", p.c_str(), kind_name(k), f.ms_per_query, x_warm,
                  f.pops_per_query / f.ms_per_query / 1000.0, f.peak_rss_mb);
    }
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
  print_summary();
  return 0;
}
