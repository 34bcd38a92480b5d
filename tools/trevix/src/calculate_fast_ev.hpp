#pragma once
// The electric-vehicle branch of calculate-fast, run after both ends are
// snapped: charge parameters, stations from the database, the trip planner,
// the charge plan and the optional GeoJSON file. Also the charge-parameter
// rules that the calculate command shares.

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "cli.hpp"
#include "korvane_routing/config.hpp"
#include "korvane_routing/core/error.hpp"
#include "korvane_routing/ev_routing.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "report.hpp"

namespace trevix {

// Stops the planners may place.
inline constexpr std::size_t EV_MAX_CHARGE_STOPS = 20;
// Margin of the station box around start and end, degrees.
inline constexpr double STATION_BOX_MARGIN_DEG = 1.0;
inline constexpr float EV_STATION_MIN_POWER_KW = 22.0f;

// Options first, then the vehicle file, then a full battery and a 10 %
// reserve. Nothing is clamped. The capacity is the vehicle file's, as in
// the electric-vehicle profiles built from it.
korvane_routing::ev_routing::EvChargeParams build_charge_params(const korvane_routing::config::EvConfig& vehicle,
                                                                std::optional<double> initial_charge,
                                                                std::optional<double> min_charge);

// build_charge_params, then check_charge_params with the options and keys
// the values came from. Both route commands call it before any search or
// query.
korvane_routing::Result<korvane_routing::ev_routing::EvChargeParams> checked_charge_params(
    const korvane_routing::config::EvConfig& vehicle, std::optional<double> initial_charge,
    std::optional<double> min_charge);

// Everything calculate-fast has settled before the branch.
struct FastEvTrip {
  const korvane_routing::config::Config& config;
  const korvane_routing::graph::MappedGraph& graph;
  const korvane_routing::profile::RoutingProfile& profile;  // an EV profile
  LatLon start;                                             // requested, not snapped
  LatLon end;
  korvane_routing::graph::NodeIdx start_node;
  korvane_routing::graph::NodeIdx end_node;
  std::chrono::steady_clock::time_point command_start;
  const korvane_routing::ev_routing::EvChargeParams& params;  // checked
  std::span<const RunInput> inputs;                           // kept off by the output
};

// Ends the command: success or the first error.
korvane_routing::Status run_calculate_fast_ev(const CalculateFast& args, const FastEvTrip& trip);

}  // namespace trevix
