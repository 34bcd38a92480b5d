// Writes a routing graph file as SQL that fills the road database's `nodes`
// and `routing_edges` tables (two COPY blocks for psql), so that `calculate`
// can route over the same network as `calculate-fast`.
//
//   graph_to_sql GRAPH_FILE > network.sql
//
// Node ids are the OpenStreetMap ids. An edge's highway_type is the name of
// its class (the names both profiles cost by), a speed limit of 0 and a
// missing class, country or elevation are NULL, way_id and surface are NULL.
// Edges whose target lies outside the graph are skipped.

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "korvane_routing/graph.hpp"

namespace {

namespace graph = korvane_routing::graph;

// Appends and flushes in large blocks.
struct Out {
  std::string buf;
  void flush_if_big() {
    if (buf.size() > (1u << 20)) flush();
  }
  void flush() {
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    buf.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: graph_to_sql GRAPH_FILE > network.sql\n", stderr);
    return 2;
  }
  auto opened = graph::MappedGraph::open(argv[1]);
  if (!opened) {
    fmt::print(stderr, "graph_to_sql: {}\n", opened.error().message());
    return 1;
  }
  const graph::MappedGraph& g = *opened;

  Out out;
  // The floats are written in their shortest round-trip form, so the
  // tool's float copies of the database values equal the file's.
  out.buf += "COPY nodes (id, lat, lon, geometry) FROM stdin;\n";
  for (graph::NodeIdx n = 0; n < g.node_count(); ++n) {
    const float lat = g.lat(n), lon = g.lon(n);
    fmt::format_to(std::back_inserter(out.buf), "{}\t{}\t{}\tSRID=4326;POINT({} {})\n", g.osm_id(n), lat, lon, lon,
                   lat);
    out.flush_if_big();
  }
  out.buf += "\\.\n";

  std::size_t edges = 0, skipped = 0;
  out.buf +=
      "COPY routing_edges (from_node, to_node, way_id, distance_m, highway_type, speed_limit_kmh, is_toll, surface, "
      "country_code, from_elevation_m, to_elevation_m) FROM stdin;\n";
  for (graph::NodeIdx n = 0; n < g.node_count(); ++n) {
    for (graph::EdgeIdx i : g.out_edges(n)) {
      const graph::EdgeView e = g.edge(i);
      if (!g.has_node(e.target)) {
        ++skipped;
        continue;
      }
      ++edges;
      auto it = std::back_inserter(out.buf);
      fmt::format_to(it, "{}\t{}\t\\N\t{}\t{}\t", g.osm_id(n), g.osm_id(e.target), e.distance_m,
                     e.highway_type ? *e.highway_type : "\\N");
      if (e.speed_limit_kmh != 0)
        fmt::format_to(it, "{}", e.speed_limit_kmh);
      else
        out.buf += "\\N";
      fmt::format_to(it, "\t{}\t\\N\t{}\t", e.is_toll ? 't' : 'f', e.country_code ? *e.country_code : "\\N");
      if (e.has_elevation)
        fmt::format_to(it, "{}\t{}\n", e.from_elevation_m, e.to_elevation_m);
      else
        out.buf += "\\N\t\\N\n";
      out.flush_if_big();
    }
  }
  out.buf += "\\.\nANALYZE nodes;\nANALYZE routing_edges;\n";
  out.flush();
  fmt::print(stderr, "graph_to_sql: {} nodes, {} edges ({} skipped: target outside the graph)\n", g.node_count(),
             edges, skipped);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
