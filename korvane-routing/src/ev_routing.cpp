// Shared charge-plan helpers and the console report of a plan.

#include "korvane_routing/ev_routing.hpp"

#include <cmath>

#include <fmt/format.h>

#include "korvane_routing/core/console.hpp"
#include "korvane_routing/core/numtext.hpp"

namespace korvane_routing::ev_routing {

using numtext::Fixed;

// Uses the station's own power when it has one and DEFAULT_STATION_POWER_KW otherwise, then caps
// it at the vehicle's maximum when one is set. For example, a 150 kW station with a 50 kW vehicle
// cap gives 50.
double charging_power_kw(const records::ChargingStation& station, const EvChargeParams& params) {
  double power = station.power_kw ? static_cast<double>(*station.power_kw) : DEFAULT_STATION_POWER_KW;
  if (params.max_charge_power_kw) power = std::fmin(power, *params.max_charge_power_kw);
  return power;
}

// The operator wins over the network; `fallback` is returned only when the station has neither.
std::string station_display_name(const records::ChargingStation& station, std::string fallback) {
  if (station.operator_) return *station.operator_;
  if (station.network) return *station.network;
  return fallback;
}

// Legs are numbered from 1 in order. Metres and watt-hours are turned into km and kWh with one
// decimal, and a charge line is added only to a leg that ends at a stop.
std::string format_ev_route(const EvRouteResult& result) {
  std::string out = "\n=== EV Route Result ===\n";
  std::size_t number = 0;
  for (const RouteLeg& leg : result.legs) {
    ++number;
    out += fmt::format("\nLeg {}: {} nodes, {} km, {} kWh consumed\n", number, leg.nodes.size(),
                       Fixed(leg.distance_m / 1000.0, 1), Fixed(leg.energy_wh / 1000.0, 1));
    out += fmt::format("  Battery: {} kWh -> {} kWh\n", Fixed(leg.battery_start_kwh, 1),
                       Fixed(leg.battery_end_kwh, 1));
    if (const auto& stop = leg.charge_stop)
      out += fmt::format("  Charge at {}: +{} kWh ({} min at {} kW) -> {} kWh\n", stop->station_name,
                         Fixed(stop->energy_added_kwh, 1), Fixed(stop->charge_time_min, 0),
                         Fixed(static_cast<double>(stop->power_kw), 0), Fixed(stop->battery_after_kwh, 1));
  }
  out += "\n--- Summary ---\n";
  out += fmt::format("Total distance: {} km\n", Fixed(result.total_distance_m / 1000.0, 1));
  out += fmt::format("Total energy: {} kWh\n", Fixed(result.total_energy_wh / 1000.0, 1));
  out += fmt::format("Charge stops: {}\n", result.charge_stops);
  // With no stops the charging-time line is left out entirely rather than printed as 0 min.
  if (result.charge_stops != 0)
    out += fmt::format("Total charging time: {} min\n", Fixed(result.total_charge_time_min, 0));
  out += fmt::format("Arriving with: {} kWh\n", Fixed(result.final_charge_kwh, 1));
  return out;
}

// Builds the whole text first and prints it with one console call.
void display_ev_route(const EvRouteResult& result) {
  console::print(format_ev_route(result));
}

}  // namespace korvane_routing::ev_routing
