/*
 * Builds the GeoJSON FeatureCollection of an electric-vehicle trip from a planned result and the
 * mapped graph. build_ev_geojson pairs each route leg with its graph node path. leg_feature draws
 * that path as a LineString through leg_geometry and adds battery samples, and stop_feature adds a
 * Point at the leg's last node when the leg ends in a charge stop. Each leg's climb is summed into
 * the totals that collection_properties writes on the collection, alongside the result's distance,
 * energy and charging figures.
 */
#include "report_ev.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

namespace trevix {

namespace kr = korvane_routing;
using kr::graph::MappedGraph;
using kr::graph::NodeIdx;

namespace {

// Caps battery_samples_kwh at ten entries, however long the leg's path is.
constexpr std::size_t MAX_BATTERY_SAMPLES = 10;

// Metres up and down, from the elevations of the edges along a path.
struct Climb {
  double ascent_m = 0.0;
  double descent_m = 0.0;
};

struct LegGeometry {
  Json coordinates = Json::array();
  Climb climb;
};

// Positions through the path; a step takes its elevation from the first
// out-edge of u that reaches v, when that edge has both elevations.
LegGeometry leg_geometry(const MappedGraph& graph, std::span<const NodeIdx> path) {
  LegGeometry g;
  if (path.empty()) return g;
  // The first position never carries an elevation; only each step's to-elevation is taken.
  g.coordinates.push_back(Json::array({static_cast<double>(graph.lon(path[0])), static_cast<double>(graph.lat(path[0]))}));
  for (std::size_t j = 1; j < path.size(); ++j) {
    const NodeIdx u = path[j - 1], v = path[j];
    Json position = Json::array({static_cast<double>(graph.lon(v)), static_cast<double>(graph.lat(v))});
    // Only the first out-edge of u that reaches v counts: the break below stops there even when
    // that edge has no elevation, so a parallel edge with elevations is never consulted.
    for (const auto e : graph.out_edges(u)) {
      if (graph.edge_target(e) != v) continue;
      const kr::graph::EdgeView edge = graph.edge(e);
      if (edge.has_elevation) {
        const float to = edge.to_elevation_m;
        const float d = to - edge.from_elevation_m;
        // A rise adds to ascent; a fall adds its magnitude to descent, and a flat step adds
        // nothing.
        if (d > 0.0f)
          g.climb.ascent_m += d;
        else
          g.climb.descent_m += -d;
        // The to-elevation becomes the third coordinate, left unrounded.
        position.push_back(static_cast<double>(to));
      }
      break;
    }
    g.coordinates.push_back(std::move(position));
  }
  return g;
}

// Up to ten levels on a straight line from start to end over the path's
// nodes; the step is rounded down, so the last sample may fall short of the
// end.
Json battery_samples(double start_kwh, double end_kwh, std::size_t n) {
  // Requires n >= 2, which leg_feature checks before calling; per_node is the charge drop per path
  // node.
  const double per_node = (start_kwh - end_kwh) / static_cast<double>(n - 1);
  const auto level = [&](std::size_t j) { return j == 0 ? start_kwh : start_kwh - static_cast<double>(j) * per_node; };
  const std::size_t k = std::min(n, MAX_BATTERY_SAMPLES);
  // Example: n = 25 gives k = 10 and step = 24 / 9 = 2, so samples sit at nodes 0, 2, ..., 18, six
  // nodes short of the end; n = 10 gives step 1 and ends exactly at node 9.
  const std::size_t step = (n - 1) / (k - 1);
  Json samples = Json::array();
  for (std::size_t e = 0; e < k; ++e) samples.push_back(round1(level(std::min(e * step, n - 1))));
  return samples;
}

Json stop_properties(const kr::ev_routing::ChargeStop& stop) {
  Json p = Json::object();
  p["station_id"] = stop.station_id;
  p["station_name"] = stop.station_name;
  p["power_kw"] = static_cast<double>(stop.power_kw);
  // Energy, time and battery figures are rounded to one decimal; power_kw goes out as given,
  // widened to double.
  p["energy_added_kwh"] = round1(stop.energy_added_kwh);
  p["charge_time_min"] = round1(stop.charge_time_min);
  p["battery_after_kwh"] = round1(stop.battery_after_kwh);
  return p;
}

// A leg's LineString, and the climb it adds to the trip's totals.
struct LegFeature {
  Json feature;
  Climb climb;
};

// Leg `index` (from 0) of `leg_total`, drawn through its graph path.
LegFeature leg_feature(const MappedGraph& graph, const kr::ev_routing::RouteLeg& leg, std::span<const NodeIdx> path,
                       std::size_t index, std::uint64_t leg_total, double capacity_kwh) {
  LegGeometry geometry = leg_geometry(graph, path);
  Json p = Json::object();
  p["type"] = "route_leg";
  p["leg_index"] = static_cast<std::uint64_t>(index);
  // The count of all legs in the result, even when fewer paths were drawn.
  p["leg_total"] = leg_total;
  p["distance_km"] = round2(leg.distance_m / 1000.0);
  p["energy_kwh"] = round2(leg.energy_wh / 1000.0);
  p["battery_start_kwh"] = round1(leg.battery_start_kwh);
  p["battery_end_kwh"] = round1(leg.battery_end_kwh);
  // Percentages of capacity, e.g. 30 kWh of 60 kWh gives 50.0.
  p["battery_start_pct"] = round1((leg.battery_start_kwh / capacity_kwh) * 100.0);
  p["battery_end_pct"] = round1((leg.battery_end_kwh / capacity_kwh) * 100.0);
  p["route_nodes"] = static_cast<std::uint64_t>(path.size());
  p["ascent_m"] = round1(geometry.climb.ascent_m);
  p["descent_m"] = round1(geometry.climb.descent_m);
  if (leg.charge_stop) p["charge_stop"] = stop_properties(*leg.charge_stop);
  // Empty or single-node paths get no samples, which keeps the n >= 2 that battery_samples needs.
  if (path.size() >= 2) p["battery_samples_kwh"] = battery_samples(leg.battery_start_kwh, leg.battery_end_kwh, path.size());

  LegFeature out;
  out.feature["type"] = "Feature";
  out.feature["geometry"] = Json{{"type", "LineString"}, {"coordinates", std::move(geometry.coordinates)}};
  out.feature["properties"] = std::move(p);
  out.climb = geometry.climb;
  return out;
}

// The Point at node `at` of the charge stop that ends leg `index`; the leg
// has a stop.
Json stop_feature(const MappedGraph& graph, const kr::ev_routing::RouteLeg& leg, NodeIdx at, std::size_t index) {
  // Reuses the stop's own properties and adds marker fields for map styling; battery_before_kwh is
  // the leg's end charge, since the stop follows the leg.
  Json p = stop_properties(*leg.charge_stop);
  p["type"] = "charge_stop";
  p["marker-symbol"] = "fuel";
  p["marker-color"] = "#00aa00";
  p["battery_before_kwh"] = round1(leg.battery_end_kwh);
  p["leg_index"] = static_cast<std::uint64_t>(index);
  Json point = Json::object();
  point["type"] = "Feature";
  point["geometry"] =
      Json{{"type", "Point"},
           {"coordinates", Json::array({static_cast<double>(graph.lon(at)), static_cast<double>(graph.lat(at))})}};
  point["properties"] = std::move(p);
  return point;
}

// The trip's totals, the charge parameters and the requested ends; the
// climb is that of the legs drawn.
Json collection_properties(const kr::ev_routing::EvRouteResult& r, const kr::profile::RoutingProfile& profile,
                           const kr::ev_routing::EvChargeParams& params, Climb climb, LatLon start, LatLon end,
                           double route_time_ms) {
  Json p = Json::object();
  p["profile"] = std::string(profile.name());
  p["cost_unit"] = std::string(profile.cost_unit());
  p["total_distance_km"] = round2(r.total_distance_m / 1000.0);
  p["total_energy_kwh"] = round2(r.total_energy_wh / 1000.0);
  p["charge_stops"] = static_cast<std::uint64_t>(r.charge_stops);
  p["total_charge_time_min"] = round1(r.total_charge_time_min);
  p["final_charge_kwh"] = round1(r.final_charge_kwh);
  // The charge parameters are written as given, unrounded.
  p["battery_capacity_kwh"] = params.battery_capacity_kwh;
  p["initial_charge_kwh"] = params.initial_charge_kwh;
  p["min_charge_kwh"] = params.min_charge_kwh;
  p["legs"] = static_cast<std::uint64_t>(r.legs.size());
  p["total_ascent_m"] = round1(climb.ascent_m);
  p["total_descent_m"] = round1(climb.descent_m);
  p["route_time_ms"] = round1(route_time_ms);
  p["start"] = Json::array({start.lon, start.lat});
  p["end"] = Json::array({end.lon, end.lat});
  return p;
}

}  // namespace

Json build_ev_geojson(const MappedGraph& graph, const kr::ev_routing_fast::EvRouteFastResult& planned,
                      const kr::profile::RoutingProfile& profile, const kr::ev_routing::EvChargeParams& params,
                      LatLon start, LatLon end, double route_time_ms) {
  const kr::ev_routing::EvRouteResult& r = planned.result;
  Json features = Json::array();
  Climb climb;  // of the legs drawn
  // Legs and paths are paired by position; legs beyond the paths received are left out of the
  // features and the climb, though leg_total and "legs" still count them.
  const std::size_t drawn = std::min(r.legs.size(), planned.leg_paths.size());
  for (std::size_t i = 0; i < drawn; ++i) {
    const kr::ev_routing::RouteLeg& leg = r.legs[i];
    const std::vector<NodeIdx>& path = planned.leg_paths[i];
    LegFeature line = leg_feature(graph, leg, path, i, r.legs.size(), params.battery_capacity_kwh);
    climb.ascent_m += line.climb.ascent_m;
    climb.descent_m += line.climb.descent_m;
    features.push_back(std::move(line.feature));
    // The stop Point sits at the leg's last path node; a leg with an empty path gets no Point even
    // if it charges.
    if (leg.charge_stop && !path.empty()) features.push_back(stop_feature(graph, leg, path.back(), i));
  }

  Json doc = Json::object();
  doc["type"] = "FeatureCollection";
  doc["properties"] = collection_properties(r, profile, params, climb, start, end, route_time_ms);
  doc["features"] = std::move(features);
  return doc;
}

}  // namespace trevix
