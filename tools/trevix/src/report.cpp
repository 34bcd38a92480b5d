/*
 * Turns a found route into its measurements, its console report and its GeoJSON document.
 * measure_graph_route walks consecutive node pairs of the path, sums the great-circle distance and
 * takes climb and elevation from the edge that reaches each next node. The resulting RouteMetrics
 * feed both the text of fast_route_report_text and the properties of common_route_properties and
 * fast_route_properties. build_route_geojson wraps positions and properties into a one-feature
 * collection, which save_route_geojson serializes and then writes.
 */
#include "report.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>

#include "korvane_routing/core/console.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/timing.hpp"
#include "korvane_routing/core/unicode.hpp"
#include "korvane_routing/spatial.hpp"
#include "output_file.hpp"

namespace trevix {

using korvane_routing::Result;
using korvane_routing::Status;
namespace numtext = korvane_routing::numtext;

// Rounds at one decimal by scaling, rounding half away from zero, and scaling back: 12.34 becomes
// 123.4, then 123, then 12.3.
float round1(float x) { return std::round(x * 10.0f) / 10.0f; }
double round1(double x) { return std::round(x * 10.0) / 10.0; }
float round2(float x) { return std::round(x * 100.0f) / 100.0f; }
double round2(double x) { return std::round(x * 100.0) / 100.0; }

void RouteMetrics::note_elevation(float elevation_m) {
  // The first elevation seeds both the minimum and the maximum; later ones only widen them.
  min_elevation_m = min_elevation_m ? std::fminf(*min_elevation_m, elevation_m) : elevation_m;
  max_elevation_m = max_elevation_m ? std::fmaxf(*max_elevation_m, elevation_m) : elevation_m;
  elevation_seen = true;
}

void RouteMetrics::add_climb(float from_m, float to_m) {
  const float diff = to_m - from_m;
  // Descent accumulates as a positive amount: going from 120 m to 100 m gives a diff of -20 and
  // adds 20 to total_descent_m.
  if (diff > 0.0f)
    total_ascent_m += diff;
  else
    total_descent_m -= diff;
  note_elevation(to_m);
}

void append_route_summary(std::string& out, const RouteSummary& s, const RouteMetrics& m) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "Profile: {} ({})\n", s.profile_name, s.cost_unit);
  fmt::format_to(it, "Start: ({}, {})\n", numtext::Num(s.start.lat), numtext::Num(s.start.lon));
  fmt::format_to(it, "End: ({}, {})\n", numtext::Num(s.end.lat), numtext::Num(s.end.lon));
  fmt::format_to(it, "Route nodes: {}\n", s.route_nodes);
  fmt::format_to(it, "Total distance: {} km\n", numtext::Fixed(m.distance_m / 1000.0, 2));
}

void append_elevation_block(std::string& out, const RouteMetrics& m) {
  // A route with no elevation data on any of its edges prints no elevation section at all.
  if (!m.elevation_seen) return;
  auto it = std::back_inserter(out);
  out += "\n--- Elevation Profile ---\n";
  fmt::format_to(it, "Total ascent:    {} m\n", numtext::Fixed(m.total_ascent_m, 0));
  fmt::format_to(it, "Total descent:   {} m\n", numtext::Fixed(m.total_descent_m, 0));
  if (m.min_elevation_m && m.max_elevation_m) {
    fmt::format_to(it, "Min elevation:   {} m\n", numtext::Fixed(*m.min_elevation_m, 0));
    fmt::format_to(it, "Max elevation:   {} m\n", numtext::Fixed(*m.max_elevation_m, 0));
  }
}

RouteMetrics measure_graph_route(const korvane_routing::graph::MappedGraph& graph,
                                 std::span<const std::uint32_t> path) {
  RouteMetrics m;
  // An empty path leaves zero distance, no positions and no elevation.
  if (path.empty()) return m;
  m.positions.reserve(path.size());
  // Positions are longitude first, as GeoJSON needs. The first node has no elevation because
  // elevations come from the edge that reaches each following node.
  m.positions.push_back({graph.lon(path[0]), graph.lat(path[0]), std::nullopt});
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const std::uint32_t u = path[i], v = path[i + 1];
    const double ulat = graph.lat(u), ulon = graph.lon(u), vlat = graph.lat(v), vlon = graph.lon(v);
    m.distance_m += korvane_routing::spatial::haversine_m(ulat, ulon, vlat, vlon);
    Position pos{vlon, vlat, std::nullopt};
    // Only the first out-edge of u that reaches v is used. When none does, the distance is still
    // counted, but the position gets no elevation and no climb is added.
    for (const auto e : graph.out_edges(u)) {
      if (graph.edge_target(e) != v) continue;
      const auto edge = graph.edge(e);
      if (edge.has_elevation) {
        m.add_climb(edge.from_elevation_m, edge.to_elevation_m);
        // The position carries the elevation rounded to one decimal, while the climb totals add
        // the unrounded values.
        pos.elevation_m = round1(edge.to_elevation_m);
      }
      break;
    }
    m.positions.push_back(pos);
  }
  return m;
}

std::string fast_route_report_text(const RouteSummary& s, const FastRouteFacts& f, const RouteMetrics& m,
                                   const std::function<double()>& total_ms) {
  std::string out = "\n=== Route Calculation Results (Fast) ===\n";
  append_route_summary(out, s, m);
  auto it = std::back_inserter(out);
  fmt::format_to(it, "Total cost: {} {}\n", numtext::Fixed(f.cost, 1), s.cost_unit);
  fmt::format_to(it, "Nodes explored: {}\n", f.nodes_explored);
  fmt::format_to(it, "Route time: {} ms\n", numtext::Fixed(f.route_time_ms, 1));
  // total_ms is called here, while the text is built, so the total covers everything up to this
  // point. print_fast_route_report measures it from command_start.
  fmt::format_to(it, "Total time: {} ms\n", numtext::Fixed(total_ms(), 1));
  append_elevation_block(out, m);
  return out;
}

void print_fast_route_report(const korvane_routing::profile::RoutingProfile& profile, LatLon start, LatLon end,
                             const korvane_routing::router::RouteSearchResult& result, const RouteMetrics& metrics,
                             double route_time_ms, std::chrono::steady_clock::time_point command_start) {
  const RouteSummary summary{profile.name(), profile.cost_unit(), start, end, result.path.size()};
  const FastRouteFacts facts{result.cost, result.nodes_explored, route_time_ms};
  korvane_routing::console::print(fast_route_report_text(summary, facts, metrics, [&] {
    return korvane_routing::timing::elapsed_ms(std::chrono::steady_clock::now() - command_start);
  }));
}

namespace {

Json position_json(const Position& p) {
  Json a = Json::array({p.lon, p.lat});
  // The elevation becomes a third coordinate only when it is known.
  if (p.elevation_m) a.push_back(static_cast<double>(*p.elevation_m));
  return a;
}

}  // namespace

Json common_route_properties(const RouteSummary& s, const RouteMetrics& m) {
  Json p = Json::object();
  p["cost_unit"] = std::string(s.cost_unit);
  p["distance_km"] = round2(m.distance_m / 1000.0);
  p["end"] = Json::array({s.end.lon, s.end.lat});
  p["profile"] = std::string(s.profile_name);
  p["route_nodes"] = static_cast<std::uint64_t>(s.route_nodes);
  p["start"] = Json::array({s.start.lon, s.start.lat});
  // Elevation fields appear only when some edge carried elevation, and min and max are each added
  // only when set.
  if (m.elevation_seen) {
    p["total_ascent_m"] = round1(m.total_ascent_m);
    p["total_descent_m"] = round1(m.total_descent_m);
    if (m.min_elevation_m) p["min_elevation_m"] = static_cast<double>(round1(*m.min_elevation_m));
    if (m.max_elevation_m) p["max_elevation_m"] = static_cast<double>(round1(*m.max_elevation_m));
  }
  return p;
}

Json fast_route_properties(const RouteSummary& s, const FastRouteFacts& f, const RouteMetrics& m) {
  Json p = common_route_properties(s, m);
  p["nodes_explored"] = f.nodes_explored;
  p["route_time_ms"] = round1(f.route_time_ms);
  p["total_cost"] = round1(f.cost);
  return p;
}

Json build_route_geojson(const RouteMetrics& m, Json properties) {
  Json coords = Json::array();
  for (const auto& pos : m.positions) coords.push_back(position_json(pos));
  Json feature = Json::object();
  // All positions form a single LineString inside the collection's only Feature.
  feature["geometry"] = Json{{"coordinates", std::move(coords)}, {"type", "LineString"}};
  feature["properties"] = std::move(properties);
  feature["type"] = "Feature";
  Json doc = Json::object();
  doc["features"] = Json::array({std::move(feature)});
  doc["type"] = "FeatureCollection";
  return doc;
}

Status save_route_geojson(const Json& doc, const std::string& path, std::span<const RunInput> inputs) {
  // A document that cannot be serialized fails before any file is touched.
  KR_TRY(const std::string text, dump_json(doc));
  WriteStep step = WriteStep::Create;
  if (auto written = write_whole_file(path, text, inputs, &step); !written) {
    // Only a refusal because the path is one of the run's inputs gets the "Failed to create output
    // file" context. System errors are returned with the bare reason write_whole_file gives.
    if (step != WriteStep::Refused) return written;
    return std::unexpected(
        std::move(written.error()).context("Failed to create output file: " + korvane_routing::unicode::echoed(path)));
  }
  // The confirmation is printed only after the write has succeeded.
  korvane_routing::console::print(fmt::format("\nRoute saved to {}\n", korvane_routing::unicode::echoed(path)));
  return {};
}

}  // namespace trevix
