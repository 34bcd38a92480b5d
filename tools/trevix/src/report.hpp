#pragma once
// Route measures, console route reports and the route GeoJSON document,
// shared by both route commands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/router.hpp"
#include "json_text.hpp"
#include "output_file.hpp"

namespace trevix {

// round(x * 10) / 10 and round(x * 100) / 100, halves away from zero, in the
// width of the argument: a 32-bit elevation stays a 32-bit value.
float round1(float x);
double round1(double x);
float round2(float x);
double round2(double x);

struct LatLon {
  double lat = 0.0;
  double lon = 0.0;
};

// One route node as written to GeoJSON; `elevation_m` is already round1'ed
// in 32 bits.
struct Position {
  double lon = 0.0;
  double lat = 0.0;
  std::optional<float> elevation_m;
};

struct RouteMetrics {
  double distance_m = 0.0;
  double total_ascent_m = 0.0;
  double total_descent_m = 0.0;
  std::optional<float> min_elevation_m;
  std::optional<float> max_elevation_m;
  bool elevation_seen = false;
  std::vector<Position> positions;
  std::optional<double> estimated_time_s;

  // Takes an elevation into the minimum and maximum (the first sets both).
  void note_elevation(float elevation_m);
  // A step between two known elevations: ascent or descent, then the
  // to-elevation into minimum and maximum.
  void add_climb(float from_m, float to_m);
};

// Measures a path of graph node indices over the mapped graph: haversine
// step lengths, and the elevations of the first edge from u to v.
RouteMetrics measure_graph_route(const korvane_routing::graph::MappedGraph& graph,
                                 std::span<const std::uint32_t> path);

// The head of both route reports: profile, ends, node count and length.
struct RouteSummary {
  std::string_view profile_name;
  std::string_view cost_unit;
  LatLon start;
  LatLon end;
  std::size_t route_nodes = 0;
};

// "Profile:" to "Total distance:" lines.
void append_route_summary(std::string& out, const RouteSummary& summary, const RouteMetrics& metrics);
// The elevation block, empty when no elevation was seen.
void append_elevation_block(std::string& out, const RouteMetrics& metrics);

// What the calculate-fast search adds to the report and the document.
struct FastRouteFacts {
  double cost = 0.0;
  std::uint64_t nodes_explored = 0;
  double route_time_ms = 0.0;
};
// The calculate-fast car report. `total_ms` is called when the "Total time"
// line is formed, so the figure includes everything before it.
std::string fast_route_report_text(const RouteSummary& summary, const FastRouteFacts& facts,
                                   const RouteMetrics& metrics, const std::function<double()>& total_ms);

// Prints the calculate-fast car report on standard output; "Total time" is
// measured from `command_start` as that line is formed.
void print_fast_route_report(const korvane_routing::profile::RoutingProfile& profile, LatLon start, LatLon end,
                             const korvane_routing::router::RouteSearchResult& result, const RouteMetrics& metrics,
                             double route_time_ms, std::chrono::steady_clock::time_point command_start);

// The properties every route document carries ("cost_unit", "distance_km",
// "end", "profile", "route_nodes", "start") and the four elevation keys when
// an elevation was seen; each command adds its own.
Json common_route_properties(const RouteSummary& summary, const RouteMetrics& metrics);
// Adds "nodes_explored", "route_time_ms" and "total_cost".
Json fast_route_properties(const RouteSummary& summary, const FastRouteFacts& facts, const RouteMetrics& metrics);

// A FeatureCollection holding one LineString feature with `properties`.
Json build_route_geojson(const RouteMetrics& metrics, Json properties);

// Writes the document whole to `path`, then prints "Route saved to". A
// path that is one of `inputs` fails with "Failed to create output file:
// PATH" and the input as its cause; every other failure is the system's
// reason alone.
korvane_routing::Status save_route_geojson(const Json& doc, const std::string& path,
                                           std::span<const RunInput> inputs);

}  // namespace trevix
