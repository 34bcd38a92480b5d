/*
 * Holds the electric-vehicle half of calculate-fast and the charge-parameter rules shared with
 * calculate. build_charge_params fills each charge value from the command-line option if given,
 * else from the vehicle file, else from a fixed default. checked_charge_params records where each
 * value came from, so that check_charge_params can name the option or key in its error.
 * run_calculate_fast_ev runs after both ends are snapped. It opens its own database connection,
 * loads stations in a box around start and end, keeps those with a matching plug, plans the trip,
 * prints it, optionally saves GeoJSON, and finally checks the plan's leg ends against the reserve.
 */
#include "calculate_fast_ev.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "korvane_routing/charging.hpp"
#include "korvane_routing/core/console.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/timing.hpp"
#include "korvane_routing/database.hpp"
#include "korvane_routing/ev_routing_fast.hpp"
#include "report_ev.hpp"

namespace trevix {

namespace kr = korvane_routing;
using kr::Status;
using kr::numtext::Fixed;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kLog = "trevix";
}  // namespace

// Example with a 60 kWh battery and no options or vehicle-file values: initial becomes 60 kWh and
// min becomes 6 kWh. With --min-charge 5, min is 5 kWh whatever the vehicle file says.
kr::ev_routing::EvChargeParams build_charge_params(const kr::config::EvConfig& vehicle,
                                                   std::optional<double> initial_charge,
                                                   std::optional<double> min_charge) {
  kr::ev_routing::EvChargeParams p;
  p.battery_capacity_kwh = static_cast<double>(vehicle.battery_capacity_kwh);
  if (initial_charge)
    p.initial_charge_kwh = *initial_charge;
  else if (vehicle.initial_charge_kwh)
    p.initial_charge_kwh = static_cast<double>(*vehicle.initial_charge_kwh);
  else
    p.initial_charge_kwh = p.battery_capacity_kwh;
  if (min_charge)
    p.min_charge_kwh = *min_charge;
  else if (vehicle.min_charge_kwh)
    p.min_charge_kwh = static_cast<double>(*vehicle.min_charge_kwh);
  else
    p.min_charge_kwh = 0.1 * p.battery_capacity_kwh;
  // charge_target_pct is used as a plain factor, so a value of 0.8 with 60 kWh gives a 48 kWh
  // target.
  p.charge_target_kwh = p.battery_capacity_kwh * static_cast<double>(vehicle.charge_target_pct);
  // Without a vehicle-file value, max_charge_power_kw keeps whatever EvChargeParams starts with.
  if (vehicle.max_charge_power_kw) p.max_charge_power_kw = static_cast<double>(*vehicle.max_charge_power_kw);
  // The same stop limit applies to every trip, whatever the vehicle.
  p.max_charge_stops = EV_MAX_CHARGE_STOPS;
  return p;
}

kr::Result<kr::ev_routing::EvChargeParams> checked_charge_params(const kr::config::EvConfig& vehicle,
                                                                 std::optional<double> initial_charge,
                                                                 std::optional<double> min_charge) {
  using kr::ev_routing::ParamSource;
  // The bool is false for a command-line option and true for a vehicle-file key. nullopt means the
  // built-in default was used.
  const auto source = [](const std::optional<double>& option, const char* option_name,
                         const std::optional<float>& key, const char* key_name) -> std::optional<ParamSource> {
    if (option) return ParamSource{option_name, false};
    if (key) return ParamSource{key_name, true};
    return std::nullopt;
  };
  // The target percentage always comes from the vehicle file, so it is passed as the value itself
  // rather than as a source.
  const kr::ev_routing::ChargeParamSources sources{
      source(initial_charge, "--initial-charge", vehicle.initial_charge_kwh, "initial_charge_kwh"),
      source(min_charge, "--min-charge", vehicle.min_charge_kwh, "min_charge_kwh"), vehicle.charge_target_pct};
  // The parameters are built by the same function the unchecked path uses, so checked and
  // unchecked values cannot differ.
  kr::ev_routing::EvChargeParams params = build_charge_params(vehicle, initial_charge, min_charge);
  KR_TRY_VOID(kr::ev_routing::check_charge_params(params, sources));
  return params;
}

Status run_calculate_fast_ev(const CalculateFast& args, const FastEvTrip& trip) {
  // ev() is dereferenced without a check; run_calculate_fast only calls this when profile.is_ev()
  // holds.
  const kr::profile::EvProfile ev = *trip.profile.ev();
  const kr::config::EvConfig& vehicle = trip.config.vehicle;
  const kr::ev_routing::EvChargeParams& params = trip.params;
  KR_LOG_INFO(kLog, "EV params: battery={} kWh, initial={} kWh, min={} kWh, charge_target={} kWh",
              Fixed(params.battery_capacity_kwh, 0), Fixed(params.initial_charge_kwh, 0),
              Fixed(params.min_charge_kwh, 1), Fixed(params.charge_target_kwh, 0));
  KR_LOG_INFO(kLog, "Loading charging stations from database for EV routing...");

  // A connection of its own, even when one served the addresses before.
  KR_TRY(const kr::config::DatabaseConnection* connection, get_database_connection(trip.config.database, args.target));
  KR_TRY(kr::database::DatabaseClient client, kr::database::connect(*connection));
  // The box takes its arguments as min lon, min lat, max lon, max lat, each widened by the margin.
  // For start (48.1, 11.5) and end (52.5, 13.4), lon spans 10.5..14.4 and lat spans 47.1..53.5.
  const kr::database::BoundingBox box{std::fmin(trip.start.lon, trip.end.lon) - STATION_BOX_MARGIN_DEG,
                                      std::fmin(trip.start.lat, trip.end.lat) - STATION_BOX_MARGIN_DEG,
                                      std::fmax(trip.start.lon, trip.end.lon) + STATION_BOX_MARGIN_DEG,
                                      std::fmax(trip.start.lat, trip.end.lat) + STATION_BOX_MARGIN_DEG};
  // Stations are fetched with the 22 kW power limit. The vector is then moved into the plug
  // filter, so `loaded` must not be used afterwards.
  KR_TRY(std::vector<kr::charging::ChargingStation> loaded,
         kr::charging::load_charging_stations(client, box, EV_STATION_MIN_POWER_KW));
  // An empty station list is still handed to the planner, which decides whether the trip can go
  // without charging.
  const std::vector<kr::charging::ChargingStation> stations =
      kr::charging::filter_by_plug_types(std::move(loaded), vehicle.plug_types);

  KR_LOG_INFO(kLog, "Computing EV route (bidirectional A* + battery sim)...");
  const auto route_start = Clock::now();
  // The step limit is the same --max-steps the non-electric search uses.
  auto planned = kr::ev_routing_fast::plan_ev_route(trip.graph, trip.start_node, trip.end_node, trip.profile, ev,
                                                    params, stations, static_cast<std::size_t>(args.max_steps));
  const double route_ms = kr::timing::elapsed_ms(Clock::now() - route_start);
  // The error names the OSM ids of the snapped nodes, not the internal indices.
  if (!planned)
    return kr::fail(fmt::format("No EV route between OSM nodes {} and {}: {}", trip.graph.osm_id(trip.start_node),
                                trip.graph.osm_id(trip.end_node), planned.error().message()));

  KR_LOG_INFO(kLog, "EV route computed in {}ms", Fixed(route_ms, 1));
  kr::ev_routing::display_ev_route(planned->result);
  kr::console::print(fmt::format("\nRoute time: {} ms\n", Fixed(route_ms, 1)));
  // Measured from command_start, so the total includes config loading, opening the graph and
  // snapping, not just the search.
  const double total_ms = kr::timing::elapsed_ms(Clock::now() - trip.command_start);
  kr::console::print(fmt::format("Total time: {} ms\n", Fixed(total_ms, 1)));

  if (args.output) {
    const EndRunIfMemoryRunsOut no_unwinding;
    const Json doc = build_ev_geojson(trip.graph, *planned, trip.profile, params, trip.start, trip.end, route_ms);
    KR_TRY_VOID(save_route_geojson(doc, *args.output, trip.inputs));
  }
  // The plan has already been printed and may have been saved, yet the command can still fail here
  // if the leg ends fall below min_charge_kwh.
  return kr::ev_routing::check_plan_reaches(kr::ev_routing_fast::leg_ends(*planned), params.min_charge_kwh);
}

}  // namespace trevix
