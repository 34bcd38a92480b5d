// Opens arbitrary bytes as a graph file and walks everything a search could
// touch: every node, out-edge, in-edge and grid cell. Any read outside the
// mapping, out-of-bounds write or hang is a fault.

#include "korvane_routing/ev_routing_fast.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/router.hpp"
#include "korvane_routing/spatial.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korvane_routing::graph;

// Volatile sink so the walk is not optimised away.
volatile std::uint64_t g_sink;

void walk(const MappedGraph& g) {
  std::uint64_t acc = 0;
  const std::uint32_t n = g.node_count();
  for (NodeIdx v = 0; v < n; ++v) {
    acc += static_cast<std::uint64_t>(g.osm_id(v));
    acc += static_cast<std::uint64_t>(g.lat(v) > g.lon(v));
    for (EdgeIdx j : g.out_edges(v)) {
      EdgeView e = g.edge(j);
      if (!g.has_node(e.target)) continue;  // absent
      acc += e.target + static_cast<std::uint64_t>(e.distance_m >= 0.0f) + e.speed_limit_kmh;
      acc += e.highway_type ? e.highway_type->size() : 0;
      acc += e.country_code ? e.country_code->size() : 0;
    }
    for (InEdge in : g.in_edges(v)) {
      EdgeView e = g.edge(in.edge_index);
      acc += in.source + e.target;
      acc += static_cast<std::uint64_t>(g.has_restriction_pair(in.edge_index, in.edge_index));
    }
    acc += g.is_routable(v) + korvane_routing::ev_routing_fast::node_has_non_mainline_access(g, v);
    acc += g.incoming_edge_idx_from_source_osm(v, g.osm_id(v)).value_or(0);
  }
  // Every cell, including one past the end (empty by contract).
  for (std::uint64_t c = 0; c <= g.cell_count() && c <= 0xFFFFFFFFu; ++c)
    for (NodeIdx v : g.cell_nodes(static_cast<std::uint32_t>(c))) acc += static_cast<std::uint64_t>(g.osm_id(v));
  for (const auto& t : g.osm_triples()) acc += g.has_osm_triple(t.from, t.via, t.to);
  g_sink = acc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An anonymous in-memory file: `open` takes a path and maps it.
  const int fd = ::memfd_create("graph_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  auto g = MappedGraph::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!g) return 0;
  walk(*g);

  // ---- further blocks (node search, route search) go below, one section each ----

  // ---- route search (router): a small-budget search of each kind between
  // two nodes picked from the input; it must end without a fault. ----
  {
    static const korvane_routing::profile::RoutingProfile car(korvane_routing::profile::CarProfile::car_fast());
    const std::uint32_t n = g->node_count();
    if (n > 0) {
      const std::uint32_t a = static_cast<std::uint32_t>(size % n);
      const std::uint32_t b = n - 1;
      const std::optional<std::int64_t> approach = g->osm_id(b);
      for (std::size_t budget : {std::size_t{0}, std::size_t{1}, std::size_t{2000}}) {
        (void)korvane_routing::router::find_route(*g, a, b, car, budget);
        (void)korvane_routing::router::find_route_bidirectional(*g, b, a, car, budget);
        (void)korvane_routing::router::find_route_edge_state(*g, a, b, car, budget, approach);
        (void)korvane_routing::router::find_route_predecessor(*g, a, b, car, budget, approach);
      }
    }
  }

  // ---- node search (spatial): nearest and radius searches at points taken
  // from the input (any double, NaN and infinities included) and at a node's
  // own position; they must end without a fault and return only nodes below
  // N within the radius. ----
  {
    namespace spatial = korvane_routing::spatial;
    const auto routable = [&g](NodeIdx v) { return g->is_routable(v); };
    const auto any = [](NodeIdx) { return true; };
    auto take = [&](std::size_t at) {
      double v = 0.0;
      if (size >= 8) std::memcpy(&v, data + (at % (size - 7)), 8);
      return v;
    };
    std::vector<std::pair<double, double>> points = {{take(size / 3), take(size / 2)}};
    if (g->node_count() > 0) {
      const NodeIdx v = static_cast<NodeIdx>(size % g->node_count());
      points.push_back({double(g->lat(v)), double(g->lon(v))});
      points.push_back({double(g->lat(v)) + 0.004, double(g->lon(v)) - 0.003});
    }
    for (const auto& [lat, lon] : points) {
      for (const double radius : {0.0, 500.0, 5000.0, take(size / 5)}) {
        for (const auto& h : spatial::find_within(*g, routable, lat, lon, radius))
          if (h.node >= g->node_count() || !(h.distance_m <= radius)) __builtin_trap();
        if (const auto h = spatial::find_nearest(*g, any, lat, lon, radius))
          if (h->node >= g->node_count() || !(h->distance_m <= radius)) __builtin_trap();
      }
    }
  }

  return 0;
}
