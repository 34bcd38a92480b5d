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
#include "korvane_routing/ev_routing_plan.hpp"
#include "korvane_routing/spatial.hpp"

namespace korvane_routing::ev_routing {

namespace {

constexpr const char* kLog = "korvane_routing::ev_routing";

using records::ChargingStation;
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

}  // namespace

EdgeMaps build_edge_maps(std::span<const records::EdgeData> edges, const profile::RoutingProfile& profile) {
  EdgeMaps maps;
  const profile::EvProfile* ev = profile.ev();
  maps.edge_costs.reserve(edges.size());
  maps.edge_lengths.reserve(edges.size());
  if (ev) maps.edge_energy_wh.reserve(edges.size());
  for (const records::EdgeData& edge : edges) {
    const float cost = profile.compute_cost(edge);
    if (!(cost < profile::IMPASSABLE)) continue;
    const NodePair key{edge.from_node, edge.to_node};
    maps.edge_costs[key] = cost;
    maps.edge_lengths[key] = edge.distance_m;
    if (ev) maps.edge_energy_wh[key] = ev->edge_energy(edge);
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

namespace {

constexpr const char* kNoStation = "No reachable charging station found; outputting route as single leg";

// One call of plan_charge_stops: the rest of the route, the level it starts
// at, and the legs emitted so far. The methods are the planner's steps, in
// the order run() takes them.
class StopPlanner {
 public:
  StopPlanner(std::span<const std::int64_t> path, const EdgeValueMap& energies, const EdgeValueMap& lengths,
              const NodeCoords& coords, std::span<const ChargingStation> stations, const EvChargeParams& params)
      : energies_(energies), lengths_(lengths), coords_(coords), stations_(chargeable_stations(stations)),
        params_(params), rest_(path.begin(), path.end()), leg_start_kwh_(params.initial_charge_kwh),
        rest_start_kwh_(params.initial_charge_kwh) {}

  EvRouteResult run() {
    for (;;) {
      sim_ = simulate(rest_, energies_, lengths_, rest_start_kwh_, params_.min_charge_kwh);
      if (!stop_needed()) break;
      const std::size_t n = *sim_.first_below_min;
      const double rate = consumption_rate();
      if (n < 2) {
        KR_LOG_WARN(kLog, kNoStation);
        break;
      }
      std::optional<Split> split = first_pass(n, rate);
      if (!split) split = second_pass(n, rate);
      if (!split) {
        KR_LOG_WARN(kLog, kNoStation);
        break;
      }
      emit_leg_to(*split, charge_at(*split, rate));
    }
    return finish();
  }

 private:
  // Another stop is wanted: the rest of the route falls below the reserve,
  // and the stop limit leaves room for one.
  bool stop_needed() const {
    if (!sim_.first_below_min) return false;
    if (stops_ < params_.max_charge_stops) return true;
    KR_LOG_WARN(kLog, "Route requires more than {} charge stops; last leg may arrive below reserve ({} kWh)",
                params_.max_charge_stops, Fixed(sim_.battery_kwh.back(), 1));
    return false;
  }

  // kWh per km over the rest of the route, which prices the way to a
  // station.
  double consumption_rate() const {
    return sim_.distance_m > 0.0 ? sim_.total_energy_wh / sim_.distance_m : DEFAULT_CONSUMPTION_KWH_PER_KM;
  }

  // The estimated energy of the way from route node i to a station d metres
  // away, at `rate`: negative, as it is added to a level.
  static double detour_delta_kwh(double d, double rate) { return rate * ((d * -DETOUR_FACTOR) / 1000.0); }

  // The level a car that reaches a station with `arrival` leaves it with:
  // the target, but never below what it came with.
  double charged_from(double arrival) const { return std::fmax(params_.charge_target_kwh, arrival); }

  // The station nearest to route node i, when the vehicle can still get
  // there with `margin_kwh` above the reserve.
  std::optional<NearestStation> reachable(std::size_t i, double radius_m, double margin_kwh, double rate) const {
    const std::vector<double>& b = sim_.battery_kwh;
    const double min = params_.min_charge_kwh;
    if (!(b[i] > min)) return std::nullopt;
    const auto coord = coords_.find(rest_[i]);
    if (coord == coords_.end()) return std::nullopt;
    const auto near = nearest_station(coord->second.lat, coord->second.lon, stations_);
    if (!near || !(near->distance_m <= radius_m)) return std::nullopt;
    if (!(b[i] + detour_delta_kwh(near->distance_m, rate) >= min + margin_kwh)) return std::nullopt;
    return near;
  }

  // What charging adds must more than pay for the way there and back;
  // otherwise the stop only costs energy.
  bool gains(std::size_t i, const NearestStation& near, double rate) const {
    const double b = sim_.battery_kwh[i];
    const double way_kwh = -detour_delta_kwh(near.distance_m, rate);
    return charged_from(b - way_kwh) - way_kwh > b;
  }

  // The reachable station of route node i, when a stop there also gains.
  const ChargingStation* worth_a_stop(std::size_t i, double radius_m, double margin_kwh, double rate) const {
    const auto near = reachable(i, radius_m, margin_kwh, rate);
    return near && gains(i, *near, rate) ? near->station : nullptr;
  }

  // n - 1, n - 11, ... down to 1 (index 0 would give an empty leg), until
  // `at` finds a split at one of them.
  template <class At>
  static std::optional<Split> walk_back(std::size_t n, const At& at) {
    for (std::size_t i = n - 1;; i -= SEARCH_STEP_NODES) {
      if (std::optional<Split> split = at(i)) return split;
      if (i < SEARCH_STEP_NODES + 1) return std::nullopt;
    }
  }

  // The walk back within the near radius; at each sample the car can reach
  // a station from, the window that starts there is searched. Only
  // reachability decides where the walk looks: early on the route a full
  // battery makes a stop at a far station a loss, while a few nodes on, by
  // the station, it is worth making.
  std::optional<Split> first_pass(std::size_t n, double rate) const {
    return walk_back(n, [&](std::size_t i) -> std::optional<Split> {
      const auto near = reachable(i, NEAR_SEARCH_RADIUS_M, RESERVE_MARGIN_KWH, rate);
      if (!near) return std::nullopt;
      return best_in_window(i, *near, n, rate);
    });
  }

  // Charging later on the way spends the battery better: the last node of
  // the window from sample i (whose station is `at_sample`), the sample
  // included, where a stop is worth making. None, and the walk goes on as if
  // the sample had failed.
  std::optional<Split> best_in_window(std::size_t i, const NearestStation& at_sample, std::size_t n,
                                      double rate) const {
    std::optional<Split> split;
    if (gains(i, at_sample, rate)) split = Split{i, at_sample.station};
    const std::size_t window_end = std::min(i + SEARCH_STEP_NODES, n);
    for (std::size_t j = i + 1; j < window_end; ++j) {
      if (sim_.battery_kwh[j] <= params_.min_charge_kwh) break;
      if (const ChargingStation* s = worth_a_stop(j, NEAR_SEARCH_RADIUS_M, RESERVE_MARGIN_KWH, rate))
        split = Split{j, s};
    }
    return split;
  }

  // The walk back within the far radius, when the near one found nothing:
  // without margin or window.
  std::optional<Split> second_pass(std::size_t n, double rate) const {
    return walk_back(n, [&](std::size_t i) -> std::optional<Split> {
      if (const ChargingStation* s = worth_a_stop(i, FAR_SEARCH_RADIUS_M, 0.0, rate)) return Split{i, s};
      return std::nullopt;
    });
  }

  // What a stop does to the battery.
  struct StopCharge {
    double detour_kwh;  // one way: to the station, and again back to the route
    double arrival;     // at the station
    double charge_to;
    double added;
    double minutes;
    double power_kw;
  };

  // The charge at the split node's station.
  StopCharge charge_at(const Split& split, double rate) const {
    const std::size_t x = split.index;
    const ChargingStation& station = *split.station;
    const double at_split = sim_.battery_kwh[x];
    const NodeCoord& at = coords_.at(rest_[x]);
    const double station_m = spatial::haversine_m(at.lat, at.lon, station.lat, station.lon);
    KR_LOG_INFO(kLog,
                "  Charge stop {}: near node {} (route index {}), station #{} ({}m from route), battery at split: "
                "{} kWh",
                stops_ + 1, rest_[x], x, station.id, Fixed(station_m, 0), Fixed(at_split, 1));
    // The same estimate that judged the station reachable, spent on the way
    // there and again on the way back to the route.
    const double detour_kwh = -detour_delta_kwh(station_m, rate);
    const double arrival = at_split - detour_kwh;
    const double charge_to = charged_from(arrival);
    const double added = charge_to - arrival;
    const double power = charging_power_kw(station, params_);
    return {detour_kwh, arrival, charge_to, added, added > 0.0 ? (added / power) * 60.0 : 0.0, power};
  }

  // The leg that ends at the split node with its stop; the rest of the
  // route starts there, after the way back from the station.
  void emit_leg_to(const Split& split, const StopCharge& c) {
    const std::size_t x = split.index;
    const ChargingStation& station = *split.station;
    RouteLeg leg;
    leg.nodes.assign(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(x) + 1);
    leg.charge_stop = ChargeStop{station_display_name(station, fmt::format("Station #{}", station.id)), station.id,
                                 c.added,
                                 c.minutes,
                                 c.charge_to,
                                 static_cast<float>(c.power_kw)};
    leg.distance_m = sum_from_negative_zero(std::span(sim_.length_m).first(x));
    // Each leg spends what is driven on it, so that its start less its
    // energy is its end: the way back from the last stop, the route's edges,
    // and the way to this stop's station.
    const double detour_wh = c.detour_kwh * 1000.0;
    leg.energy_wh = way_back_wh_ + sum_from_negative_zero(std::span(sim_.energy_wh).first(x)) + detour_wh;
    leg.battery_start_kwh = leg_start_kwh_;
    leg.battery_end_kwh = c.arrival;
    legs_.push_back(std::move(leg));

    charge_time_total_ += c.minutes;
    ++stops_;
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(x));
    leg_start_kwh_ = c.charge_to;
    way_back_wh_ = detour_wh;
    rest_start_kwh_ = c.charge_to - c.detour_kwh;
  }

  // The rest of the route as last simulated, then the totals.
  EvRouteResult finish() {
    RouteLeg last;
    last.nodes = std::move(rest_);
    last.distance_m = sim_.distance_m;
    last.energy_wh = way_back_wh_ + sim_.total_energy_wh;
    last.battery_start_kwh = leg_start_kwh_;
    last.battery_end_kwh = sim_.battery_kwh.empty() ? 0.0 : sim_.battery_kwh.back();
    legs_.push_back(std::move(last));

    EvRouteResult result;
    result.total_distance_m = -0.0;
    result.total_energy_wh = -0.0;
    for (const RouteLeg& leg : legs_) {
      result.total_distance_m += leg.distance_m;
      result.total_energy_wh += leg.energy_wh;
    }
    result.total_charge_time_min = charge_time_total_;
    result.charge_stops = stops_;
    result.final_charge_kwh = legs_.back().battery_end_kwh;
    result.legs = std::move(legs_);
    return result;
  }

  const EdgeValueMap& energies_;
  const EdgeValueMap& lengths_;
  const NodeCoords& coords_;
  const std::vector<ChargingStation> stations_;
  const EvChargeParams& params_;

  std::vector<std::int64_t> rest_;  // the rest of the route; its first node starts the next leg
  double leg_start_kwh_;            // the level the next leg starts with: as the car left the last stop
  double way_back_wh_ = 0.0;        // from the last stop's station back to rest_'s first node
  double rest_start_kwh_;           // the level at rest_'s first node, after the way back
  RouteSim sim_;                    // of rest_ from rest_start_kwh_
  std::size_t stops_ = 0;
  double charge_time_total_ = 0.0;  // stop by stop, from positive zero
  std::vector<RouteLeg> legs_;
};

}  // namespace

EvRouteResult plan_charge_stops(std::span<const std::int64_t> path, const EdgeValueMap& edge_energy_wh,
                                const EdgeValueMap& edge_lengths, const NodeCoords& node_coords,
                                std::span<const ChargingStation> stations, const EvChargeParams& params) {
  return StopPlanner(path, edge_energy_wh, edge_lengths, node_coords, stations, params).run();
}

std::vector<LegEnd> leg_ends(const EvRouteResult& result) {
  std::vector<LegEnd> ends;
  for (const RouteLeg& leg : result.legs)
    if (!leg.nodes.empty()) ends.push_back({leg.nodes.front(), leg.nodes.back(), leg.battery_end_kwh, std::nullopt});
  return ends;
}

}  // namespace korvane_routing::ev_routing
