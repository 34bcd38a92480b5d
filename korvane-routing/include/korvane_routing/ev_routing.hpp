#pragma once
// Charge plans: the parameters both planners read, the plan they return, its
// console report, and the checks both route commands make of them. The
// database-route planner is in ev_routing_plan.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/records.hpp"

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

// The station search both planners make backwards from where the battery
// would drop below the reserve.
// Largest station distance of the first pass and of its refinement, m.
inline constexpr double NEAR_SEARCH_RADIUS_M = 10000.0;
// Largest station distance of the fallback pass, m.
inline constexpr double FAR_SEARCH_RADIUS_M = 20000.0;
// Step of the backward walk, and length of the forward refinement window.
inline constexpr std::size_t SEARCH_STEP_NODES = 10;
// Margin above the reserve that a candidate node must keep (the database
// planner's fallback pass keeps none).
inline constexpr double RESERVE_MARGIN_KWH = 0.5;

// The station's power (or the default), capped by the vehicle's maximum
// when it has one; a NaN operand of the cap is ignored.
double charging_power_kw(const records::ChargingStation& station, const EvChargeParams& params);

// The station's operator, else its network, else `fallback`.
std::string station_display_name(const records::ChargingStation& station, std::string fallback);

// The stations a planner may charge at: a station at a finite latitude and
// longitude, without a power value (charged at DEFAULT_STATION_POWER_KW) or
// with a finite power above 0. Each other one is left out with a warning, so
// that no charging time and no distance to a station is ever NaN or
// infinite.
std::vector<records::ChargingStation> chargeable_stations(std::span<const records::ChargingStation> stations);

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
// 0 <= initial <= capacity, both compared with the capacity in its own
// 32-bit precision; a maximum charging power, when given, > 0.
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

// The report text that display_ev_route prints.
std::string format_ev_route(const EvRouteResult& result);
// Prints the report on standard output (always, not through the log).
void display_ev_route(const EvRouteResult& result);

}  // namespace korvane_routing::ev_routing
