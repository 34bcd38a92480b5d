#pragma once
// The GeoJSON of an electric-vehicle trip planned over the mapped graph: one
// line per leg, one point per charge stop, trip totals on the collection.

#include "korvane_routing/ev_routing.hpp"
#include "korvane_routing/ev_routing_fast.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "report.hpp"

namespace trevix {

// Legs are drawn through their graph paths (`leg_paths`); the start and end
// given here are the requested points, not the snapped nodes. Cannot fail.
Json build_ev_geojson(const korvane_routing::graph::MappedGraph& graph,
                      const korvane_routing::ev_routing_fast::EvRouteFastResult& planned,
                      const korvane_routing::profile::RoutingProfile& profile,
                      const korvane_routing::ev_routing::EvChargeParams& params, double start_lat, double start_lon,
                      double end_lat, double end_lon, double route_time_ms);

}  // namespace trevix
