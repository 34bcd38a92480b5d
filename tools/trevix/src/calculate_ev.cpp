/*
 * Logs the battery figures, builds per-edge energy and length maps from the loaded edges and a
 * coordinate table from the node rows, then loads the charging stations in the trip's box and
 * keeps those matching the vehicle's plug types. It then plans and prints charge stops along the
 * route, and returns the reserve check on the plan's leg ends.
 */
#include "calculate_ev.hpp"

#include <vector>

#include "korvane_routing/charging.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/ev_routing_plan.hpp"

namespace trevix {

namespace kr = korvane_routing;
using kr::Status;
using kr::numtext::Fixed;

Status run_calculate_ev(const DatabaseEvTrip& trip) {
  const kr::config::EvConfig& vehicle = trip.config.vehicle;
  const kr::ev_routing::EvChargeParams& params = trip.params;
  KR_LOG_INFO("trevix", "EV mode: battery {} kWh, initial {} kWh, reserve {} kWh",
              Fixed(params.battery_capacity_kwh, 0), Fixed(params.initial_charge_kwh, 1),
              Fixed(params.min_charge_kwh, 1));

  const kr::ev_routing::EdgeMaps maps = kr::ev_routing::build_edge_maps(trip.edges, trip.profile);
  kr::ev_routing::NodeCoords coords;
  coords.reserve(trip.nodes.size());
  // Keyed by database id, so a repeated id keeps its last row.
  for (const kr::database::NodeRow& row : trip.nodes) coords[row.id] = {row.lat, row.lon};

  KR_TRY(std::vector<kr::charging::ChargingStation> loaded,
         kr::charging::load_charging_stations(trip.client, trip.box, std::nullopt));
  // Filtered before planning, so stops are chosen only among stations the vehicle can plug into.
  const std::vector<kr::charging::ChargingStation> stations =
      kr::charging::filter_by_plug_types(std::move(loaded), vehicle.plug_types);

  const kr::ev_routing::EvRouteResult plan =
      kr::ev_routing::plan_charge_stops(trip.route, maps.edge_energy_wh, maps.edge_lengths, coords, stations, params);
  kr::ev_routing::display_ev_route(plan);
  // Runs after display, so a plan that falls below the reserve is still printed before the failure
  // is returned.
  return kr::ev_routing::check_plan_reaches(kr::ev_routing::leg_ends(plan), params.min_charge_kwh);
}

}  // namespace trevix
