#pragma once
// The GeoJSON of an electric-vehicle trip planned over the mapped graph: one
// line per leg, one point per charge stop, trip totals on the collection.

#include "korvane_routing/ev_routing.hpp"
#include "korvane_routing/ev_routing_fast.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "report.hpp"

namespace trevix {

// Legs are drawn through their graph paths (`leg_paths`); `start` and `end`
// are the requested points, not the snapped nodes. Cannot fail.
Json build_ev_geojson(const korvane_routing::graph::MappedGraph& graph,
                      const korvane_routing::ev_routing_fast::EvRouteFastResult& planned,
                      const korvane_routing::profile::RoutingProfile& profile,
                      const korvane_routing::ev_routing::EvChargeParams& params, LatLon start, LatLon end,
                      double route_time_ms);

}  // namespace trevix
