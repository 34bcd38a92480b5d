#pragma once
// Charge plans: the parameters both planners read, the plan they return, and
// its console report.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane_routing/charging.hpp"
#include "korvane_routing/core/error.hpp"

namespace korvane_routing::ev_routing {

// Checked before planning (check_charge_params), never clamped.
struct EvChargeParams {
  std::optional<double> max_charge_power_kw;  // caps the station power when present
  double battery_capacity_kwh = 0.0;
  double initial_charge_kwh = 0.0;
  double min_charge_kwh = 0.0;  // reserve: a level strictly below it is too low
  double charge_target_kwh = 0.0;
  std::size_t max_charge_stops = 0;
  bool operator==(const EvChargeParams&) const = default;
};

struct ChargeStop {
  std::string station_name;
  std::int64_t station_id = 0;
  double energy_added_kwh = 0.0;
  double charge_time_min = 0.0;
  double battery_after_kwh = 0.0;
  float power_kw = 0.0f;  // narrowed from the power the time was computed with
  bool operator==(const ChargeStop&) const = default;
};

struct RouteLeg {
  std::vector<std::int64_t> nodes;  // database or OpenStreetMap node ids
  std::optional<ChargeStop> charge_stop;  // at the leg's last node
  double distance_m = 0.0;
  double energy_wh = 0.0;
  double battery_start_kwh = 0.0;
  double battery_end_kwh = 0.0;  // on arrival, before any charging
  bool operator==(const RouteLeg&) const = default;
};

struct EvRouteResult {
  std::vector<RouteLeg> legs;
  double total_distance_m = 0.0;
  double total_energy_wh = 0.0;
  double total_charge_time_min = 0.0;
  std::size_t charge_stops = 0;
  double final_charge_kwh = 0.0;
  bool operator==(const EvRouteResult&) const = default;
};

// Charging power assumed for a station that reports none, kW.
inline constexpr double DEFAULT_STATION_POWER_KW = 50.0;

// The station's power (or the default), capped by the vehicle's maximum
// when it has one; a NaN operand of the cap is ignored.
double charging_power_kw(const charging::ChargingStation& station, const EvChargeParams& params);

// The station's operator, else its network, else `fallback`.
std::string station_display_name(const charging::ChargingStation& station, std::string fallback);

// The stations a planner may charge at: a station without a power value
// (charged at DEFAULT_STATION_POWER_KW) or with a finite power above 0. Each
// other one is left out with a warning, so that no charging time is ever
// NaN or infinite.
std::vector<charging::ChargingStation> chargeable_stations(std::span<const charging::ChargingStation> stations);

// Where a charge parameter came from, for the message of a failed check: an
// option ("--min-charge") or a vehicle key ("min_charge_kwh", a 32-bit
// value and shown as one).
struct ParamSource {
  std::string name;
  bool vehicle_key = false;
};
// The sources of the values the command may set. The capacity, the maximum
// charging power and the charge target always come from the vehicle file.
struct ChargeParamSources {
  std::optional<ParamSource> initial;  // none: the default, the capacity
  std::optional<ParamSource> reserve;  // none: the default, 10 % of the capacity
  float charge_target_pct = 0.8f;      // the target is the capacity times this
};

// Every value finite; capacity > 0; 0 <= reserve < target <= capacity;
// 0 <= initial <= capacity; a maximum charging power, when given, > 0.
// Otherwise "Invalid charge parameters", caused by the first rule broken,
// naming the option or key, its value and the rule.
Status check_charge_params(const EvChargeParams& params, const ChargeParamSources& sources);

// How one leg of a plan ends, for check_plan_reaches: the nodes it runs
// between, as the planner's log lines name them, and its arrival level, or
// the search's message when the leg has no route.
struct LegEnd {
  std::int64_t from = 0;
  std::int64_t to = 0;
  double arrival_kwh = 0.0;
  std::optional<std::string> no_route;
};

// Success when every leg arrives at or above the reserve. Otherwise "The
// charge plan does not reach the destination above the reserve", with one
// cause per failing leg (numbered from 1) in leg order. Both planners'
// commands end with this after the whole plan has been shown.
Status check_plan_reaches(std::span<const LegEnd> legs, double reserve_kwh);

// The legs of a database-route plan by their database node ids. A leg
// without nodes goes nowhere and is left out.
std::vector<LegEnd> leg_ends(const EvRouteResult& result);

// The report text that display_ev_route prints.
std::string format_ev_route(const EvRouteResult& result);
// Prints the report on standard output (always, not through the log).
void display_ev_route(const EvRouteResult& result);

}  // namespace korvane_routing::ev_routing

// ---- Charge planning on a database route ----

#include <functional>
#include <span>
#include <unordered_map>
#include <utility>

#include "korvane_routing/database.hpp"
#include "korvane_routing/profile.hpp"

namespace korvane_routing::ev_routing {

// Largest station distance of the first pass and of its refinement, m.
inline constexpr double NEAR_SEARCH_RADIUS_M = 10000.0;
// Largest station distance of the fallback pass, m.
inline constexpr double FAR_SEARCH_RADIUS_M = 20000.0;
// Step of the backward walk, and length of the refinement window.
inline constexpr std::size_t SEARCH_STEP_NODES = 10;
// Kept above the reserve on the way to a station, except in the fallback pass.
inline constexpr double RESERVE_MARGIN_KWH = 0.5;
// The road to a station is taken as this many times the straight line.
inline constexpr double DETOUR_FACTOR = 1.5;
// Assumed when the route has no length to average over.
inline constexpr double DEFAULT_CONSUMPTION_KWH_PER_KM = 0.16;

// (from_node, to_node) of a database edge.
using NodePair = std::pair<std::int64_t, std::int64_t>;
struct NodePairHash {
  std::size_t operator()(const NodePair& p) const noexcept {
    const auto a = static_cast<std::uint64_t>(p.first);
    const auto b = static_cast<std::uint64_t>(p.second);
    return std::hash<std::uint64_t>{}(a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2)));
  }
};
using EdgeValueMap = std::unordered_map<NodePair, float, NodePairHash>;

struct EdgeMaps {
  EdgeValueMap edge_costs;      // profile cost: chooses the route
  EdgeValueMap edge_lengths;    // m
  EdgeValueMap edge_energy_wh;  // what the battery spends (electric-vehicle profiles only)
};

struct NodeCoord {
  double lat = 0.0;
  double lon = 0.0;
};
using NodeCoords = std::unordered_map<std::int64_t, NodeCoord>;

// Costs every edge with the profile; impassable (and NaN) costs are left
// out, and a later edge with the same node pair replaces an earlier one.
// The energy is the electric-vehicle profile's edge energy, as on the mapped
// graph; a car profile spends none.
EdgeMaps build_edge_maps(std::span<const database::EdgeData> edges, const profile::RoutingProfile& profile);

struct NearestStation {
  const charging::ChargingStation* station = nullptr;  // into the caller's list
  double distance_m = 0.0;
};
// Great-circle nearest station; ties go to the earlier one. None for an
// empty list.
std::optional<NearestStation> nearest_station(double lat, double lon,
                                              std::span<const charging::ChargingStation> stations);

// Splits the route at stations near the points where the battery would drop
// below the reserve, draining it by `edge_energy_wh`. The way to a station
// and back is estimated (1.5 times the straight line at the route's average
// consumption) and spent, not routed. Never fails and returns at least one
// leg; when no stop can be placed the last leg may arrive below the reserve.
EvRouteResult plan_charge_stops(std::span<const std::int64_t> path, const EdgeValueMap& edge_energy_wh,
                                const EdgeValueMap& edge_lengths, const NodeCoords& node_coords,
                                std::span<const charging::ChargingStation> stations, const EvChargeParams& params);

}  // namespace korvane_routing::ev_routing
