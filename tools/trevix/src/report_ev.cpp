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

constexpr std::size_t MAX_BATTERY_SAMPLES = 10;

struct LegGeometry {
  Json coordinates = Json::array();
  double ascent_m = 0.0;
  double descent_m = 0.0;
};

// Positions through the path; a step takes its elevation from the first
// out-edge of u that reaches v, when that edge has both elevations.
LegGeometry leg_geometry(const MappedGraph& graph, std::span<const NodeIdx> path) {
  LegGeometry g;
  if (path.empty()) return g;
  g.coordinates.push_back(Json::array({static_cast<double>(graph.lon(path[0])), static_cast<double>(graph.lat(path[0]))}));
  for (std::size_t j = 1; j < path.size(); ++j) {
    const NodeIdx u = path[j - 1], v = path[j];
    Json position = Json::array({static_cast<double>(graph.lon(v)), static_cast<double>(graph.lat(v))});
    for (const auto e : graph.out_edges(u)) {
      if (graph.edge_target(e) != v) continue;
      const kr::graph::EdgeView edge = graph.edge(e);
      if (edge.has_elevation) {
        const float to = edge.to_elevation_m;
        const float d = to - edge.from_elevation_m;
        if (d > 0.0f)
          g.ascent_m += d;
        else
          g.descent_m += -d;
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
  const double per_node = (start_kwh - end_kwh) / static_cast<double>(n - 1);
  const auto level = [&](std::size_t j) { return j == 0 ? start_kwh : start_kwh - static_cast<double>(j) * per_node; };
  const std::size_t k = std::min(n, MAX_BATTERY_SAMPLES);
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
  p["energy_added_kwh"] = round1(stop.energy_added_kwh);
  p["charge_time_min"] = round1(stop.charge_time_min);
  p["battery_after_kwh"] = round1(stop.battery_after_kwh);
  return p;
}

}  // namespace

Json build_ev_geojson(const MappedGraph& graph, const kr::ev_routing_fast::EvRouteFastResult& planned,
                      const kr::profile::RoutingProfile& profile, const kr::ev_routing::EvChargeParams& params,
                      double start_lat, double start_lon, double end_lat, double end_lon, double route_time_ms) {
  const kr::ev_routing::EvRouteResult& r = planned.result;
  const std::uint64_t leg_total = r.legs.size();
  const double capacity = params.battery_capacity_kwh;
  Json features = Json::array();
  double ascent_m = 0.0;
  double descent_m = 0.0;

  const std::size_t drawn = std::min(r.legs.size(), planned.leg_paths.size());
  for (std::size_t i = 0; i < drawn; ++i) {
    const kr::ev_routing::RouteLeg& leg = r.legs[i];
    const std::vector<NodeIdx>& path = planned.leg_paths[i];
    LegGeometry geometry = leg_geometry(graph, path);
    ascent_m += geometry.ascent_m;
    descent_m += geometry.descent_m;

    Json p = Json::object();
    p["type"] = "route_leg";
    p["leg_index"] = static_cast<std::uint64_t>(i);
    p["leg_total"] = leg_total;
    p["distance_km"] = round2(leg.distance_m / 1000.0);
    p["energy_kwh"] = round2(leg.energy_wh / 1000.0);
    p["battery_start_kwh"] = round1(leg.battery_start_kwh);
    p["battery_end_kwh"] = round1(leg.battery_end_kwh);
    p["battery_start_pct"] = round1((leg.battery_start_kwh / capacity) * 100.0);
    p["battery_end_pct"] = round1((leg.battery_end_kwh / capacity) * 100.0);
    p["route_nodes"] = static_cast<std::uint64_t>(path.size());
    p["ascent_m"] = round1(geometry.ascent_m);
    p["descent_m"] = round1(geometry.descent_m);
    if (leg.charge_stop) p["charge_stop"] = stop_properties(*leg.charge_stop);
    if (path.size() >= 2) p["battery_samples_kwh"] = battery_samples(leg.battery_start_kwh, leg.battery_end_kwh, path.size());

    Json line = Json::object();
    line["type"] = "Feature";
    line["geometry"] = Json{{"type", "LineString"}, {"coordinates", std::move(geometry.coordinates)}};
    line["properties"] = std::move(p);
    features.push_back(std::move(line));

    if (leg.charge_stop && !path.empty()) {
      const NodeIdx at = path.back();
      Json sp = stop_properties(*leg.charge_stop);
      sp["type"] = "charge_stop";
      sp["marker-symbol"] = "fuel";
      sp["marker-color"] = "#00aa00";
      sp["battery_before_kwh"] = round1(leg.battery_end_kwh);
      sp["leg_index"] = static_cast<std::uint64_t>(i);
      Json point = Json::object();
      point["type"] = "Feature";
      point["geometry"] = Json{{"type", "Point"},
                               {"coordinates", Json::array({static_cast<double>(graph.lon(at)),
                                                            static_cast<double>(graph.lat(at))})}};
      point["properties"] = std::move(sp);
      features.push_back(std::move(point));
    }
  }

  Json props = Json::object();
  props["profile"] = std::string(profile.name());
  props["cost_unit"] = std::string(profile.cost_unit());
  props["total_distance_km"] = round2(r.total_distance_m / 1000.0);
  props["total_energy_kwh"] = round2(r.total_energy_wh / 1000.0);
  props["charge_stops"] = static_cast<std::uint64_t>(r.charge_stops);
  props["total_charge_time_min"] = round1(r.total_charge_time_min);
  props["final_charge_kwh"] = round1(r.final_charge_kwh);
  props["battery_capacity_kwh"] = params.battery_capacity_kwh;
  props["initial_charge_kwh"] = params.initial_charge_kwh;
  props["min_charge_kwh"] = params.min_charge_kwh;
  props["legs"] = leg_total;
  props["total_ascent_m"] = round1(ascent_m);
  props["total_descent_m"] = round1(descent_m);
  props["route_time_ms"] = round1(route_time_ms);
  props["start"] = Json::array({start_lon, start_lat});
  props["end"] = Json::array({end_lon, end_lat});

  Json doc = Json::object();
  doc["type"] = "FeatureCollection";
  doc["properties"] = std::move(props);
  doc["features"] = std::move(features);
  return doc;
}

}  // namespace trevix
