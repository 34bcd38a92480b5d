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

// What charging at a station does: up to `aim` (never below the arrival),
// at the station's power as capped by the vehicle.
struct StopCharge {
  double charge_to;
  double added;
  double minutes;
  double power_kw;
};

StopCharge charge_at(const ChargingStation& station, const EvChargeParams& params, double arrival, double aim) {
  const double charge_to = std::fmax(aim, arrival);
  const double power = ev_routing::charging_power_kw(station, params);
  const double added = std::fmax(charge_to - arrival, 0.0);
  // Nothing added takes no time.
  return {charge_to, added, added > 0.0 ? added / power * 60.0 : 0.0, power};
}

ChargeStop stop_record(std::string name, const ChargingStation& station, const StopCharge& c) {
  return ChargeStop{std::move(name), station.id, c.added, c.minutes, c.charge_to, static_cast<float>(c.power_kw)};
}

// A station that will do instead of the planned one: how the car gets there.
struct Replacement {
  const ChargingStation* station;
  std::string name;
  spatial::NodeHit snapped;
  std::vector<NodeIdx> path;
  BatterySim sim;
};

// The planned trip: stops placed forward along the first route, then every
// leg routed on its own, checked, and repaired when the battery cannot cover
// it. The methods are the steps of run(), in order.
class TripPlanner {
 public:
  TripPlanner(const detail::TripContext& trip, NodeIdx end, std::vector<NodeIdx> full_route)
      : trip_(trip), g_(trip.graph), end_(end), params_(trip.params), full_(std::move(full_route)) {}

  EvRouteFastResult run(NodeIdx start) {
    // Stops placed along the first route, as if the car followed it.
    std::vector<Waypoint> waypoints = plan_for(full_, params_.initial_charge_kwh);
    KR_LOG_INFO(kTarget, "  Plan: {} waypoints (including destination)", waypoints.size());
    current_ = start;
    level_ = params_.initial_charge_kwh;
    // Leg by leg, until every waypoint is reached or a leg has no route.
    while (!waypoints.empty())
      if (!drive_to_next(waypoints)) break;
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

  // Routes, checks and (when the battery cannot cover it) repairs the leg
  // to the next waypoint; false when the leg has no route, which ends the
  // plan.
  bool drive_to_next(std::vector<Waypoint>& waypoints) {
    const NodeIdx to = waypoints.front().node;
    auto route = find_route(current_, to);
    if (!route) {
      KR_LOG_WARN(kTarget, "Cannot route {} -> {}: {}", current_, to, route.error().message());
      unrouted_ = UnroutedLeg{current_, to, route.error().message()};
      return false;
    }
    BatterySim sim = simulate(route->path, level_);
    if (sim.feasible) {
      emit(waypoints, route->path, sim, false);
      return true;
    }
    const double arrival = last_level(sim);
    const double shortfall = params_.min_charge_kwh - arrival;
    KR_LOG_WARN(kTarget, "  Leg {} -> {}: infeasible (battery {} -> {} kWh, short {} kWh)", current_, to,
                Fixed(level_, 1), Fixed(arrival, 1), Fixed(shortfall, 1));
    repair(waypoints, route->path, sim, shortfall);
    return true;
  }

  // The cheapest repair first: top up the previous stop, else replace the
  // stop, else emit the leg as it is for the caller to see.
  void repair(std::vector<Waypoint>& waypoints, const std::vector<NodeIdx>& path, const BatterySim& sim,
              double shortfall) {
    if (auto topped = top_up(path, shortfall)) {
      emit(waypoints, path, *topped, true);
      return;
    }
    if (replace_stop(waypoints, path, sim)) return;
    KR_LOG_WARN(kTarget, "    All fixes failed; emitting infeasible leg");
    emit(waypoints, path, sim, false);
  }

  // Charges the shortfall (and a small margin, as far as the
  // battery holds it) more at the previous stop; the simulation from the
  // raised level when that makes the leg feasible. Otherwise the raise is
  // taken back.
  std::optional<BatterySim> top_up(std::span<const NodeIdx> path, double shortfall) {
    if (legs_.empty() || !legs_.back().charge_stop) return std::nullopt;
    ChargeStop& stop = *legs_.back().charge_stop;
    const double room = params_.battery_capacity_kwh - stop.battery_after_kwh;
    if (!(room >= shortfall)) return std::nullopt;
    const double raise = std::fmin(shortfall + TOP_UP_MARGIN_KWH, room);
    const double before = stop.battery_after_kwh;
    const double minutes = raise / static_cast<double>(stop.power_kw) * 60.0;
    charge_more(stop, raise, minutes);
    BatterySim sim = simulate(path, level_);
    if (sim.feasible) {
      KR_LOG_INFO(kTarget, "    Fix: charge {} kWh more at {} (was {}, now {}, +{} min)", Fixed(raise, 1),
                  stop.station_name, Fixed(before, 1), Fixed(stop.battery_after_kwh, 1), Fixed(minutes, 0));
      return sim;
    }
    KR_LOG_WARN(kTarget, "    Fix: still infeasible after top-up; will try earlier stop");
    charge_more(stop, -raise, -minutes);
    return std::nullopt;
  }

  // The previous stop, and the car leaving it, with `kwh` more.
  void charge_more(ChargeStop& stop, double kwh, double minutes) {
    stop.battery_after_kwh += kwh;
    stop.energy_added_kwh += kwh;
    stop.charge_time_min += minutes;
    level_ += kwh;
  }

  // Charges at another station along the leg instead, then rejoins the
  // first route and plans its rest afresh. False when no station will do.
  bool replace_stop(std::vector<Waypoint>& waypoints, std::span<const NodeIdx> leg_path, const BatterySim& leg_sim) {
    if (++attempts_ > params_.max_charge_stops) return false;
    std::vector<std::int64_t> excluded = used_stations(waypoints);
    for (std::size_t tries = 0; tries < REPLACEMENT_TRIES; ++tries) {
      auto point = detail::find_best_charge_point(trip_, leg_path, leg_sim, excluded);
      if (!point) return false;
      excluded.push_back(point->station->id);
      if (auto found = reach(*point->station)) {
        accept(std::move(*found));
        rejoin(waypoints);
        return true;
      }
    }
    return false;
  }

  // Stations a replacement must not be: those of the stops made so far,
  // then the next waypoint's.
  std::vector<std::int64_t> used_stations(const std::vector<Waypoint>& waypoints) const {
    std::vector<std::int64_t> ids;
    for (const RouteLeg& leg : legs_)
      if (leg.charge_stop) ids.push_back(leg.charge_stop->station_id);
    if (waypoints.front().station) ids.push_back(waypoints.front().station->id);
    return ids;
  }

  // One candidate for a replacement: the station snapped and routed to from here, when
  // the battery gets there.
  std::optional<Replacement> reach(const ChargingStation& station) const {
    auto snapped = snap_station(g_, station);
    if (!snapped) return std::nullopt;
    std::string name = ev_routing::station_display_name(station, "?");
    auto route = find_route(current_, snapped->node);
    if (!route) return std::nullopt;
    BatterySim sim = simulate(route->path, level_);
    if (!sim.feasible) {
      KR_LOG_WARN(kTarget, "    Candidate {} (#{}) not reachable, trying earlier...", name, station.id);
      return std::nullopt;
    }
    return Replacement{&station, std::move(name), *snapped, std::move(route->path), std::move(sim)};
  }

  // The leg to the replacement, charging there to the target as far as the
  // battery holds it.
  void accept(Replacement r) {
    const double arrival = last_level(r.sim);
    const StopCharge c =
        charge_at(*r.station, params_, arrival, std::fmin(params_.charge_target_kwh, params_.battery_capacity_kwh));
    KR_LOG_INFO(kTarget,
                "    Replaced with {} (#{}, snap {}m), {} km, battery {} -> {}, charge to {} (+{}, {} min)", r.name,
                r.station->id, Fixed(r.snapped.distance_m, 0), Fixed(r.sim.total_distance_m / 1000.0, 1),
                Fixed(level_, 1), Fixed(arrival, 1), Fixed(c.charge_to, 1), Fixed(c.added, 1), Fixed(c.minutes, 0));
    legs_.push_back({osm_ids(g_, r.path), stop_record(std::move(r.name), *r.station, c), r.sim.total_distance_m,
                     r.sim.total_energy_wh, level_, arrival});
    leg_paths_.push_back(std::move(r.path));
    current_ = r.snapped.node;
    level_ = c.charge_to;
  }

  // Back onto the first route at its node nearest the replacement stop; its
  // rest is planned from the level the car leaves the stop with.
  void rejoin(std::vector<Waypoint>& waypoints) {
    const std::span<const NodeIdx> tail = std::span<const NodeIdx>(full_).subspan(nearest_full_route_index());
    const BatterySim sim = simulate(tail, level_);
    if (sim.feasible) {
      KR_LOG_INFO(kTarget, "    Remainder on original path feasible ({} km), no more stops",
                  Fixed(sim.total_distance_m / 1000.0, 1));
      waypoints = {Waypoint{std::nullopt, 0.0, end_}};
      return;
    }
    waypoints = plan_for(tail, level_);
    KR_LOG_INFO(kTarget, "    Replanned remainder: {} waypoints from original path tail", waypoints.size());
  }

  // The first index of the first route with the smallest distance to the
  // current node.
  std::size_t nearest_full_route_index() const {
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
    return best;
  }

  // The leg to the next waypoint, with the stop there when that waypoint is
  // a station; the waypoint is then reached.
  void emit(std::vector<Waypoint>& waypoints, const std::vector<NodeIdx>& path, const BatterySim& sim, bool fixed) {
    const Waypoint& next = waypoints.front();
    const double arrival = last_level(sim);
    const double start_level =
        !legs_.empty() && legs_.back().charge_stop ? legs_.back().charge_stop->battery_after_kwh
                                                   : params_.initial_charge_kwh;
    RouteLeg leg{osm_ids(g_, path), std::nullopt, sim.total_distance_m, sim.total_energy_wh, start_level, arrival};
    if (next.station)
      leg.charge_stop = stop_at(next, sim, fixed);
    else
      arrive(sim, fixed);
    legs_.push_back(std::move(leg));
    leg_paths_.push_back(path);
    current_ = next.node;
    waypoints.erase(waypoints.begin());
  }

  // At the destination.
  void arrive(const BatterySim& sim, bool fixed) {
    const double km = sim.total_distance_m / 1000.0;
    const double arrival = last_level(sim);
    if (fixed)
      KR_LOG_INFO(kTarget, "  Leg (fixed, final): {} km, battery {} -> {}", Fixed(km, 1), Fixed(level_, 1),
                  Fixed(arrival, 1));
    else
      KR_LOG_INFO(kTarget, "  Leg (final): {} km, {} kWh, battery {} -> {}", Fixed(km, 1),
                  Fixed(sim.total_energy_wh / 1000.0, 1), Fixed(level_, 1), Fixed(arrival, 1));
    level_ = arrival;
  }

  // At a planned stop: enough for the reserve, the planned stretch to the
  // next stop and a buffer, as far as the battery holds it.
  ChargeStop stop_at(const Waypoint& next, const BatterySim& sim, bool fixed) {
    const ChargingStation& station = *next.station;
    const double km = sim.total_distance_m / 1000.0;
    const double arrival = last_level(sim);
    const StopCharge c = charge_at(
        station, params_, arrival,
        std::fmin(params_.min_charge_kwh + next.energy_to_next_kwh + CHARGE_BUFFER_KWH, params_.battery_capacity_kwh));
    std::string name = ev_routing::station_display_name(station, "Station #" + std::to_string(station.id));
    if (fixed)
      KR_LOG_INFO(kTarget, "  Leg (fixed): {} km, {} kWh, battery {} -> {}, charge to {} at {}", Fixed(km, 1),
                  Fixed(sim.total_energy_wh / 1000.0, 1), Fixed(level_, 1), Fixed(arrival, 1), Fixed(c.charge_to, 1),
                  name);
    else
      KR_LOG_INFO(kTarget, "  Leg: {} km, {} kWh, battery {} -> {}, charge to {} (+{}, {} min) at {}", Fixed(km, 1),
                  Fixed(sim.total_energy_wh / 1000.0, 1), Fixed(level_, 1), Fixed(arrival, 1), Fixed(c.charge_to, 1),
                  Fixed(c.added, 1), Fixed(c.minutes, 0), name);
    level_ = c.charge_to;
    return stop_record(std::move(name), station, c);
  }

  // The totals over the emitted legs.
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

// The first route's simulation from the initial charge.
BatterySim simulate_first_route(const MappedGraph& graph, const router::RouteSearchResult& full,
                                const profile::EvProfile& ev, const EvChargeParams& params) {
  KR_LOG_INFO(kTarget, "  Full route: {} nodes, cost={}, explored={}", full.path.size(), Fixed(full.cost, 1),
              full.nodes_explored);
  BatterySim sim = simulate_battery(graph, full.path, ev, params.initial_charge_kwh, params.min_charge_kwh);
  KR_LOG_INFO(kTarget, "  Battery: {} km, {} kWh used, final={} kWh, feasible={}",
              Fixed(sim.total_distance_m / 1000.0, 1), Fixed(sim.total_energy_wh / 1000.0, 1),
              Fixed(last_level(sim), 1), sim.feasible ? "true" : "false");
  return sim;
}

// A trip the battery covers is one leg, with the simulation's totals.
EvRouteFastResult trip_without_charging(const MappedGraph& graph, std::vector<NodeIdx> path, const BatterySim& sim,
                                        const EvChargeParams& params) {
  EvRouteFastResult out;
  const double arrival = last_level(sim);
  out.result.legs.push_back({osm_ids(graph, path), std::nullopt, sim.total_distance_m, sim.total_energy_wh,
                             params.initial_charge_kwh, arrival});
  out.result.total_distance_m = sim.total_distance_m;
  out.result.total_energy_wh = sim.total_energy_wh;
  out.result.total_charge_time_min = 0.0;
  out.result.charge_stops = 0;
  out.result.final_charge_kwh = arrival;
  out.leg_paths.push_back(std::move(path));
  return out;
}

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
  const BatterySim sim = simulate_first_route(graph, *full, ev, params);
  EvRouteFastResult out = sim.feasible ? trip_without_charging(graph, std::move(full->path), sim, params)
                                       : TripPlanner(trip, end, std::move(full->path)).run(start);
  out.searches = searches.counts();
  return out;
}

}  // namespace korvane_routing::ev_routing_fast
