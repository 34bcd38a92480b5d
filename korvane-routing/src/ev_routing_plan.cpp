// Charge stops along a route over database edges. No graph and no search:
// a station's reachability is judged by the straight line times a detour
// factor at the route's average consumption.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/ev_routing.hpp"
#include "korvane_routing/spatial.hpp"

namespace korvane_routing::ev_routing {

namespace {

constexpr const char* kLog = "korvane_routing::ev_routing";

using charging::ChargingStation;
using numtext::Fixed;

struct RouteSim {
  std::vector<double> battery_kwh;  // entry 0 is the leg's start level
  std::vector<double> energy_wh;    // per edge, widened
  std::vector<double> length_m;
  double total_energy_wh = 0.0;
  double distance_m = 0.0;
  std::optional<std::size_t> first_below_min;  // entry 0 is never tested
};

double lookup(const EdgeValueMap& map, std::int64_t from, std::int64_t to) {
  const auto it = map.find({from, to});
  return it == map.end() ? 0.0 : static_cast<double>(it->second);
}

RouteSim simulate(std::span<const std::int64_t> p, const EdgeValueMap& energies, const EdgeValueMap& lengths,
                  double start_kwh, double min_kwh) {
  RouteSim s;
  s.battery_kwh.reserve(p.size() + 1);
  s.battery_kwh.push_back(start_kwh);
  for (std::size_t k = 0; k + 1 < p.size(); ++k) {
    const double e = lookup(energies, p[k], p[k + 1]);
    const double l = lookup(lengths, p[k], p[k + 1]);
    s.energy_wh.push_back(e);
    s.length_m.push_back(l);
    s.total_energy_wh += e;
    s.distance_m += l;
    const double level = s.battery_kwh.back() - e / 1000.0;
    s.battery_kwh.push_back(level);
    if (!s.first_below_min && level < min_kwh) s.first_below_min = k + 1;
  }
  return s;
}

double sum_from_negative_zero(std::span<const double> values) {
  double total = -0.0;
  for (double v : values) total += v;
  return total;
}

struct Split {
  std::size_t index = 0;
  const ChargingStation* station = nullptr;
};

// The energy function of graph edges, fed with the database edge's fields;
// the elevations count only when both are known.
float edge_energy_wh(const profile::EvProfile& ev, const database::EdgeData& edge) {
  const bool elevation = edge.from_elevation_m && edge.to_elevation_m;
  const std::optional<std::string_view> cls =
      edge.highway_type ? std::optional<std::string_view>(*edge.highway_type) : std::nullopt;
  return ev.compute_energy_inline(cls, edge.speed_limit_kmh, edge.distance_m,
                                  elevation ? *edge.from_elevation_m : 0.0f, elevation ? *edge.to_elevation_m : 0.0f,
                                  elevation, elevation);
}

}  // namespace

EdgeMaps build_edge_maps(std::span<const database::EdgeData> edges, const profile::RoutingProfile& profile) {
  EdgeMaps maps;
  const profile::EvProfile* ev = profile.ev();
  maps.edge_costs.reserve(edges.size());
  maps.edge_lengths.reserve(edges.size());
  if (ev) maps.edge_energy_wh.reserve(edges.size());
  for (const database::EdgeData& edge : edges) {
    const float cost = profile.compute_cost(edge);
    if (!(cost < profile::IMPASSABLE)) continue;
    const NodePair key{edge.from_node, edge.to_node};
    maps.edge_costs[key] = cost;
    maps.edge_lengths[key] = edge.distance_m;
    if (ev) maps.edge_energy_wh[key] = edge_energy_wh(*ev, edge);
  }
  return maps;
}

std::optional<NearestStation> nearest_station(double lat, double lon, std::span<const ChargingStation> stations) {
  std::optional<NearestStation> best;
  for (const ChargingStation& s : stations) {
    const double d = spatial::haversine_m(lat, lon, s.lat, s.lon);
    if (!best || d < best->distance_m) best = NearestStation{&s, d};
  }
  return best;
}

EvRouteResult plan_charge_stops(std::span<const std::int64_t> path, const EdgeValueMap& edge_energy_wh,
                                const EdgeValueMap& edge_lengths, const NodeCoords& node_coords,
                                std::span<const ChargingStation> all_stations, const EvChargeParams& params) {
  const std::vector<ChargingStation> stations = chargeable_stations(all_stations);
  const double min = params.min_charge_kwh;
  const double target = params.charge_target_kwh;
  std::vector<std::int64_t> p(path.begin(), path.end());
  double b0 = params.initial_charge_kwh;
  std::size_t stops = 0;
  double charge_time_total = 0.0;
  EvRouteResult result;

  RouteSim sim;
  for (;;) {
    sim = simulate(p, edge_energy_wh, edge_lengths, b0, min);
    const std::vector<double>& b = sim.battery_kwh;
    if (!sim.first_below_min) break;
    if (stops >= params.max_charge_stops) {
      KR_LOG_WARN(kLog, "Route requires more than {} charge stops; last leg may arrive below reserve ({} kWh)",
                  params.max_charge_stops, Fixed(b.back(), 1));
      break;
    }
    const std::size_t n = *sim.first_below_min;
    const double rate = sim.distance_m > 0.0 ? sim.total_energy_wh / sim.distance_m : DEFAULT_CONSUMPTION_KWH_PER_KM;
    if (n < 2) {
      KR_LOG_WARN(kLog, "No reachable charging station found; outputting route as single leg");
      break;
    }

    // The station nearest to route node i, when the vehicle can still get
    // there and back to the route with margin above the reserve.
    const auto passes = [&](std::size_t i, double radius_m, double margin_kwh) -> const ChargingStation* {
      if (!(b[i] > min)) return nullptr;
      const auto coord = node_coords.find(p[i]);
      if (coord == node_coords.end()) return nullptr;
      const auto near = nearest_station(coord->second.lat, coord->second.lon, stations);
      if (!near || !(near->distance_m <= radius_m)) return nullptr;
      const double detour_kwh = rate * ((near->distance_m * -DETOUR_FACTOR) / 1000.0);
      if (!(b[i] + detour_kwh >= min + margin_kwh)) return nullptr;
      return near->station;
    };
    // n - 1, n - 11, ... down to 1; index 0 would give an empty leg.
    const auto walk_back = [&](double radius_m, double margin_kwh) -> std::optional<Split> {
      for (std::size_t i = n - 1;; i -= SEARCH_STEP_NODES) {
        if (const ChargingStation* s = passes(i, radius_m, margin_kwh)) return Split{i, s};
        if (i < SEARCH_STEP_NODES + 1) return std::nullopt;
      }
    };

    std::optional<Split> split = walk_back(NEAR_SEARCH_RADIUS_M, RESERVE_MARGIN_KWH);
    if (split) {
      // Charging later on the way spends the battery better: the last
      // passing node of the window wins.
      const std::size_t window_end = std::min(split->index + SEARCH_STEP_NODES, n);
      for (std::size_t j = split->index + 1; j < window_end; ++j) {
        if (b[j] <= min) break;
        if (!node_coords.contains(p[j])) continue;
        if (const ChargingStation* s = passes(j, NEAR_SEARCH_RADIUS_M, RESERVE_MARGIN_KWH)) split = Split{j, s};
      }
    } else {
      split = walk_back(FAR_SEARCH_RADIUS_M, 0.0);
    }
    if (!split) {
      KR_LOG_WARN(kLog, "No reachable charging station found; outputting route as single leg");
      break;
    }

    const std::size_t x = split->index;
    const ChargingStation& station = *split->station;
    const NodeCoord& at = node_coords.at(p[x]);
    const double station_m = spatial::haversine_m(at.lat, at.lon, station.lat, station.lon);
    KR_LOG_INFO(kLog,
                "  Charge stop {}: near node {} (route index {}), station #{} ({}m from route), battery at split: "
                "{} kWh",
                stops + 1, p[x], x, station.id, Fixed(station_m, 0), Fixed(b[x], 1));
    // The same estimate that judged the station reachable, spent on the way
    // there and again on the way back to the route.
    const double detour_kwh = -(rate * ((station_m * -DETOUR_FACTOR) / 1000.0));
    const double arrival = b[x] - detour_kwh;
    const double power = charging_power_kw(station, params);
    // Charging never lowers the battery: a car that arrives above the target
    // leaves with what it had.
    const double charge_to = std::fmax(target, arrival);
    const double energy_added = charge_to - arrival;
    const double charge_time = energy_added > 0.0 ? (energy_added / power) * 60.0 : 0.0;

    RouteLeg leg;
    leg.nodes.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(x) + 1);
    leg.charge_stop = ChargeStop{station_display_name(station, fmt::format("Station #{}", station.id)), station.id,
                                 energy_added,
                                 charge_time,
                                 charge_to,
                                 static_cast<float>(power)};
    leg.distance_m = sum_from_negative_zero(std::span(sim.length_m).first(x));
    // The detour belongs to the leg whose stop it serves: both ways.
    leg.energy_wh = sum_from_negative_zero(std::span(sim.energy_wh).first(x)) + 2.0 * (detour_kwh * 1000.0);
    leg.battery_start_kwh = b0;
    leg.battery_end_kwh = arrival;
    result.legs.push_back(std::move(leg));

    charge_time_total += charge_time;
    ++stops;
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(x));
    b0 = charge_to - detour_kwh;
  }

  // The final leg: the rest of the route as last simulated.
  RouteLeg last;
  last.nodes = std::move(p);
  last.distance_m = sim.distance_m;
  last.energy_wh = sim.total_energy_wh;
  last.battery_start_kwh = b0;
  last.battery_end_kwh = sim.battery_kwh.empty() ? 0.0 : sim.battery_kwh.back();
  result.legs.push_back(std::move(last));

  result.total_distance_m = -0.0;
  result.total_energy_wh = -0.0;
  for (const RouteLeg& leg : result.legs) {
    result.total_distance_m += leg.distance_m;
    result.total_energy_wh += leg.energy_wh;
  }
  result.total_charge_time_min = charge_time_total;
  result.charge_stops = stops;
  result.final_charge_kwh = result.legs.back().battery_end_kwh;
  return result;
}

}  // namespace korvane_routing::ev_routing
