#pragma once
// The electric-vehicle branch of calculate: charge stops along the route
// found over the database edges, after the route report has been printed.

#include <cstdint>
#include <span>

#include "korvane_routing/config.hpp"
#include "korvane_routing/core/error.hpp"
#include "korvane_routing/database.hpp"
#include "korvane_routing/ev_routing.hpp"
#include "korvane_routing/profile.hpp"

namespace trevix {

// What calculate has loaded and found before the branch.
struct DatabaseEvTrip {
  const korvane_routing::config::Config& config;
  korvane_routing::database::DatabaseClient& client;
  const korvane_routing::profile::RoutingProfile& profile;  // an EV profile
  const korvane_routing::database::BoundingBox& box;        // of the node and edge loads
  std::span<const korvane_routing::database::NodeRow> nodes;
  std::span<const korvane_routing::database::EdgeData> edges;  // all loaded, passable or not
  std::span<const std::int64_t> route;                         // database node ids, start first
  const korvane_routing::ev_routing::EvChargeParams& params;   // checked
};

// Plans and prints the charge plan; fails when the station query does, and
// after printing when the plan leaves the car below the reserve.
korvane_routing::Status run_calculate_ev(const DatabaseEvTrip& trip);

}  // namespace trevix
