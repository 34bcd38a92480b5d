// The whole trip: route it once, plan stops forward along that route, then
// route every leg on its own and repair the legs the battery cannot cover.

#include <cmath>
#include <limits>
#include <string>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/ev_routing_fast.hpp"
#include "ev_routing_fast_detail.hpp"

namespace korvane_routing::ev_routing_fast {
namespace {

constexpr const char* kTarget = "korvane_routing::ev_routing_fast";
using ev_routing::ChargeStop;
using ev_routing::RouteLeg;
using numtext::Fixed;

double last_level(const BatterySim& sim) { return sim.battery_kwh.empty() ? 0.0 : sim.battery_kwh.back(); }

std::vector<std::int64_t> osm_ids(const MappedGraph& g, const std::vector<NodeIdx>& path) {
  std::vector<std::int64_t> ids;
  ids.reserve(path.size());
  for (NodeIdx n : path) ids.push_back(g.osm_id(n));
  return ids;
}

// Minutes to charge `added` kWh at `power` kW; nothing added takes no time.
double charge_minutes(double added, double power) { return added > 0.0 ? added / power * 60.0 : 0.0; }

class TripPlanner {
 public:
  TripPlanner(const detail::TripContext& trip, NodeIdx end, std::vector<NodeIdx> full_route)
      : trip_(trip), g_(trip.graph), end_(end), params_(trip.params), full_(std::move(full_route)) {}

  EvRouteFastResult run(NodeIdx start) {
    std::vector<Waypoint> w = plan_for(full_, params_.initial_charge_kwh);
    KR_LOG_INFO(kTarget, "  Plan: {} waypoints (including destination)", w.size());
    current_ = start;
    level_ = params_.initial_charge_kwh;
    while (!w.empty()) {
      const Waypoint& next = w.front();
      auto route = find_route(current_, next.node);
      if (!route) {
        KR_LOG_WARN(kTarget, "Cannot route {} -> {}: {}", current_, next.node, route.error().message());
        unrouted_ = UnroutedLeg{current_, next.node, route.error().message()};
        break;
      }
      BatterySim sim = simulate(route->path, level_);
      if (sim.feasible) {
        emit(w, route->path, sim, false);
        continue;
      }
      const double arrival = last_level(sim);
      const double shortfall = params_.min_charge_kwh - arrival;
      KR_LOG_WARN(kTarget, "  Leg {} -> {}: infeasible (battery {} -> {} kWh, short {} kWh)", current_, next.node,
                  Fixed(level_, 1), Fixed(arrival, 1), Fixed(shortfall, 1));
      if (auto topped = top_up(route->path, shortfall)) {
        emit(w, route->path, *topped, true);
        continue;
      }
      if (replace_stop(w, route->path, sim)) continue;
      KR_LOG_WARN(kTarget, "    All fixes failed; emitting infeasible leg");
      emit(w, route->path, sim, false);
    }
    return finish();
  }

 private:
  // A copy: the legs keep their paths.
  router::RouteResult find_route(NodeIdx from, NodeIdx to) const { return trip_.searches.find(from, to); }
  BatterySim simulate(std::span<const NodeIdx> path, double start_kwh) const {
    return simulate_battery(g_, path, trip_.ev, start_kwh, params_.min_charge_kwh);
  }
  std::vector<Waypoint> plan_for(std::span<const NodeIdx> path, double start_kwh) const {
    return detail::build_charge_plan(trip_, path, end_, start_kwh);
  }

  // Charges the shortfall (and a small margin, as far as the battery holds
  // it) more at the previous stop; the simulation from the raised level when
  // that makes the leg feasible. Otherwise the raise is taken back.
  std::optional<BatterySim> top_up(std::span<const NodeIdx> path, double shortfall) {
    if (legs_.empty() || !legs_.back().charge_stop) return std::nullopt;
    ChargeStop& stop = *legs_.back().charge_stop;
    const double room = params_.battery_capacity_kwh - stop.battery_after_kwh;
    if (!(room >= shortfall)) return std::nullopt;
    const double raise = std::fmin(shortfall + TOP_UP_MARGIN_KWH, room);
    const double before = stop.battery_after_kwh;
    const double minutes = raise / static_cast<double>(stop.power_kw) * 60.0;
    stop.battery_after_kwh += raise;
    stop.energy_added_kwh += raise;
    stop.charge_time_min += minutes;
    level_ += raise;
    BatterySim sim = simulate(path, level_);
    if (sim.feasible) {
      KR_LOG_INFO(kTarget, "    Fix: charge {} kWh more at {} (was {}, now {}, +{} min)", Fixed(raise, 1),
                  stop.station_name, Fixed(before, 1), Fixed(stop.battery_after_kwh, 1), Fixed(minutes, 0));
      return sim;
    }
    KR_LOG_WARN(kTarget, "    Fix: still infeasible after top-up; will try earlier stop");
    stop.battery_after_kwh -= raise;
    stop.energy_added_kwh -= raise;
    stop.charge_time_min -= minutes;
    level_ -= raise;
    return std::nullopt;
  }

  // Charges at another station along the leg instead, then rejoins the first
  // route and plans its remainder afresh. False when no station will do.
  bool replace_stop(std::vector<Waypoint>& w, std::span<const NodeIdx> leg_path, const BatterySim& leg_sim) {
    if (++attempts_ > params_.max_charge_stops) return false;
    std::vector<std::int64_t> excluded;
    for (const RouteLeg& leg : legs_)
      if (leg.charge_stop) excluded.push_back(leg.charge_stop->station_id);
    if (w.front().station) excluded.push_back(w.front().station->id);

    for (std::size_t tries = 0; tries < REPLACEMENT_TRIES; ++tries) {
      auto point = detail::find_best_charge_point(trip_, leg_path, leg_sim, excluded);
      if (!point) return false;
      const ChargingStation& station = *point->station;
      excluded.push_back(station.id);
      auto snapped = snap_station(g_, station);
      if (!snapped) continue;
      const std::string name = ev_routing::station_display_name(station, "?");
      auto route = find_route(current_, snapped->node);
      if (!route) continue;
      BatterySim sim = simulate(route->path, level_);
      if (!sim.feasible) {
        KR_LOG_WARN(kTarget, "    Candidate {} (#{}) not reachable, trying earlier...", name, station.id);
        continue;
      }
      accept_replacement(station, name, *snapped, std::move(route->path), sim);
      rejoin(w);
      return true;
    }
    return false;
  }

  void accept_replacement(const ChargingStation& station, const std::string& name, const spatial::NodeHit& snapped,
                          std::vector<NodeIdx> path, const BatterySim& sim) {
    const double arrival = last_level(sim);
    // To the target, as far as the battery holds it; never below the arrival.
    const double charge_to = std::fmax(std::fmin(params_.charge_target_kwh, params_.battery_capacity_kwh), arrival);
    const double power = ev_routing::charging_power_kw(station, params_);
    const double added = std::fmax(charge_to - arrival, 0.0);
    const double minutes = charge_minutes(added, power);
    KR_LOG_INFO(kTarget,
                "    Replaced with {} (#{}, snap {}m), {} km, battery {} -> {}, charge to {} (+{}, {} min)", name,
                station.id, Fixed(snapped.distance_m, 0), Fixed(sim.total_distance_m / 1000.0, 1), Fixed(level_, 1),
                Fixed(arrival, 1), Fixed(charge_to, 1), Fixed(added, 1), Fixed(minutes, 0));
    legs_.push_back({osm_ids(g_, path),
                     ChargeStop{name, station.id, added, minutes, charge_to, static_cast<float>(power)},
                     sim.total_distance_m, sim.total_energy_wh, level_, arrival});
    leg_paths_.push_back(std::move(path));
    current_ = snapped.node;
    level_ = charge_to;
  }

  // Back onto the first route at its node nearest the replacement stop.
  void rejoin(std::vector<Waypoint>& w) {
    const double lat = g_.lat(current_), lon = g_.lon(current_);
    std::size_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < full_.size(); ++k) {
      const double d = spatial::haversine_m(lat, lon, g_.lat(full_[k]), g_.lon(full_[k]));
      if (d < best_d) {
        best_d = d;
        best = k;
      }
    }
    const std::span<const NodeIdx> tail = std::span<const NodeIdx>(full_).subspan(best);
    const BatterySim sim = simulate(tail, level_);
    if (sim.feasible) {
      KR_LOG_INFO(kTarget, "    Remainder on original path feasible ({} km), no more stops",
                  Fixed(sim.total_distance_m / 1000.0, 1));
      w = {Waypoint{std::nullopt, 0.0, end_}};
      return;
    }
    // From the level the car leaves the replacement stop with.
    w = plan_for(tail, level_);
    KR_LOG_INFO(kTarget, "    Replanned remainder: {} waypoints from original path tail", w.size());
  }

  void emit(std::vector<Waypoint>& w, const std::vector<NodeIdx>& path, const BatterySim& sim, bool fixed) {
    const Waypoint& next = w.front();
    const double arrival = last_level(sim);
    const double start_level =
        !legs_.empty() && legs_.back().charge_stop ? legs_.back().charge_stop->battery_after_kwh
                                                   : params_.initial_charge_kwh;
    const double km = sim.total_distance_m / 1000.0;
    RouteLeg leg{osm_ids(g_, path), std::nullopt, sim.total_distance_m, sim.total_energy_wh, start_level, arrival};
    if (!next.station) {
      if (fixed)
        KR_LOG_INFO(kTarget, "  Leg (fixed, final): {} km, battery {} -> {}", Fixed(km, 1), Fixed(level_, 1),
                    Fixed(arrival, 1));
      else
        KR_LOG_INFO(kTarget, "  Leg (final): {} km, {} kWh, battery {} -> {}", Fixed(km, 1),
                    Fixed(sim.total_energy_wh / 1000.0, 1), Fixed(level_, 1), Fixed(arrival, 1));
      level_ = arrival;
    } else {
      const ChargingStation& station = *next.station;
      const double charge_to = std::fmax(
          std::fmin(params_.min_charge_kwh + next.energy_to_next_kwh + CHARGE_BUFFER_KWH, params_.battery_capacity_kwh),
          arrival);
      const double power = ev_routing::charging_power_kw(station, params_);
      const double added = std::fmax(charge_to - arrival, 0.0);
      const double minutes = charge_minutes(added, power);
      std::string name = ev_routing::station_display_name(station, "Station #" + std::to_string(station.id));
      if (fixed)
        KR_LOG_INFO(kTarget, "  Leg (fixed): {} km, {} kWh, battery {} -> {}, charge to {} at {}", Fixed(km, 1),
                    Fixed(sim.total_energy_wh / 1000.0, 1), Fixed(level_, 1), Fixed(arrival, 1),
                    Fixed(charge_to, 1), name);
      else
        KR_LOG_INFO(kTarget, "  Leg: {} km, {} kWh, battery {} -> {}, charge to {} (+{}, {} min) at {}",
                    Fixed(km, 1), Fixed(sim.total_energy_wh / 1000.0, 1), Fixed(level_, 1), Fixed(arrival, 1),
                    Fixed(charge_to, 1), Fixed(added, 1), Fixed(minutes, 0), name);
      leg.charge_stop = ChargeStop{std::move(name), station.id, added, minutes, charge_to, static_cast<float>(power)};
      level_ = charge_to;
    }
    legs_.push_back(std::move(leg));
    leg_paths_.push_back(path);
    current_ = next.node;
    w.erase(w.begin());
  }

  EvRouteFastResult finish() {
    EvRouteFastResult out;
    EvRouteResult& r = out.result;
    r.total_distance_m = -0.0;
    r.total_energy_wh = -0.0;
    r.total_charge_time_min = -0.0;
    for (const RouteLeg& leg : legs_) {
      r.total_distance_m += leg.distance_m;
      r.total_energy_wh += leg.energy_wh;
      if (leg.charge_stop) {
        r.total_charge_time_min += leg.charge_stop->charge_time_min;
        ++r.charge_stops;
      }
    }
    r.final_charge_kwh = legs_.empty() ? 0.0 : legs_.back().battery_end_kwh;
    r.legs = std::move(legs_);
    out.leg_paths = std::move(leg_paths_);
    out.unrouted = std::move(unrouted_);
    return out;
  }

  const detail::TripContext& trip_;
  const MappedGraph& g_;
  NodeIdx end_;
  const EvChargeParams& params_;
  const std::vector<NodeIdx> full_;  // every rejoin goes back to this route

  NodeIdx current_ = graph::kNoNode;
  double level_ = 0.0;
  std::size_t attempts_ = 0;  // over the whole trip
  std::vector<RouteLeg> legs_;
  std::vector<std::vector<NodeIdx>> leg_paths_;
  std::optional<UnroutedLeg> unrouted_;
};

}  // namespace

std::vector<ev_routing::LegEnd> leg_ends(const EvRouteFastResult& planned) {
  std::vector<ev_routing::LegEnd> ends;
  const std::vector<RouteLeg>& legs = planned.result.legs;
  for (std::size_t k = 0; k < legs.size() && k < planned.leg_paths.size(); ++k) {
    const std::vector<NodeIdx>& path = planned.leg_paths[k];
    if (!path.empty()) ends.push_back({path.front(), path.back(), legs[k].battery_end_kwh, std::nullopt});
  }
  if (const auto& u = planned.unrouted) ends.push_back({u->from, u->to, 0.0, u->reason});
  return ends;
}

std::expected<EvRouteFastResult, router::RouteFindError> plan_ev_route(
    const MappedGraph& graph, NodeIdx start, NodeIdx end, const profile::RoutingProfile& routing,
    const profile::EvProfile& ev, const EvChargeParams& params, std::span<const ChargingStation> stations,
    std::size_t max_steps) {
  KR_LOG_INFO(kTarget, "EV routing: start={}, end={}, battery={}/{} kWh, min={} kWh", start, end,
              Fixed(params.initial_charge_kwh, 1), Fixed(params.battery_capacity_kwh, 1),
              Fixed(params.min_charge_kwh, 1));
  const std::vector<ChargingStation> chargeable = ev_routing::chargeable_stations(stations);
  detail::RouteSearches searches(graph, routing, max_steps);
  const detail::TripContext trip{graph, params, ev, chargeable, searches};
  router::RouteResult full = searches.find(start, end);
  if (!full) return std::unexpected(full.error());
  KR_LOG_INFO(kTarget, "  Full route: {} nodes, cost={}, explored={}", full->path.size(), Fixed(full->cost, 1),
              full->nodes_explored);
  BatterySim sim = simulate_battery(graph, full->path, ev, params.initial_charge_kwh, params.min_charge_kwh);
  KR_LOG_INFO(kTarget, "  Battery: {} km, {} kWh used, final={} kWh, feasible={}",
              Fixed(sim.total_distance_m / 1000.0, 1), Fixed(sim.total_energy_wh / 1000.0, 1),
              Fixed(last_level(sim), 1), sim.feasible ? "true" : "false");

  if (sim.feasible) {
    EvRouteFastResult out;
    const double arrival = last_level(sim);
    out.result.legs.push_back({osm_ids(graph, full->path), std::nullopt, sim.total_distance_m, sim.total_energy_wh,
                               params.initial_charge_kwh, arrival});
    out.result.total_distance_m = sim.total_distance_m;
    out.result.total_energy_wh = sim.total_energy_wh;
    out.result.total_charge_time_min = 0.0;
    out.result.charge_stops = 0;
    out.result.final_charge_kwh = arrival;
    out.leg_paths.push_back(std::move(full->path));
    out.searches = searches.counts();
    return out;
  }
  TripPlanner planner(trip, end, std::move(full->path));
  EvRouteFastResult out = planner.run(start);
  out.searches = searches.counts();
  return out;
}

}  // namespace korvane_routing::ev_routing_fast
