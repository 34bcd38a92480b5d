// Entry point of the route searches and the texts of their failures.

#include <fmt/format.h>

#include "router_detail.hpp"

namespace korvane_routing::router {

// Any kind other than StepBudgetExceeded gets the no-route text; only the budget text carries a
// number, the max_steps the error was built with.
std::string RouteFindError::message() const {
  if (kind == Kind::StepBudgetExceeded)
    return fmt::format(
        "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try increasing "
        "MaxSteps or splitting into shorter legs.",
        max_steps);
  return "No drivable route found between these points on the loaded map (disconnected network or impassable "
         "roads).";
}

RouteResult find_route_with_approach(const graph::MappedGraph& graph, graph::NodeIdx start, graph::NodeIdx end,
                                     const profile::RoutingProfile& profile, std::size_t max_steps,
                                     std::optional<std::int64_t> approach) {
  // Forbidden edge pairs need the edge-state search, which also honours the OSM triples; triples
  // alone go to the predecessor search.
  if (!graph.restriction_pairs().empty())
    return find_route_edge_state(graph, start, end, profile, max_steps, approach);
  if (!graph.osm_triples().empty()) return find_route_predecessor(graph, start, end, profile, max_steps, approach);
  // With neither kind of restriction the approach is dropped, since the bidirectional search takes
  // none.
  return find_route_bidirectional(graph, start, end, profile, max_steps);
}

}  // namespace korvane_routing::router
