// The calculate command: a route over the road data of the database, loaded
// for a box around start and end into the in-memory road graph.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app.hpp"
#include "calculate_ev.hpp"
#include "calculate_fast_ev.hpp"
#include "flows.hpp"
#include "korvane_routing/config.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/database.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/spatial.hpp"
#include "report.hpp"
#include "report_calculate.hpp"
#include "road_graph.hpp"

namespace trevix {

namespace kr = korvane_routing;
using kr::Status;
using kr::numtext::Fixed;
using kr::numtext::Num;

namespace {

constexpr const char* kLog = "trevix";

constexpr double CANDIDATE_RADIUS_M = 500.0;
constexpr std::size_t MAX_NODE_PAIRS = 100;
constexpr std::size_t LOGGED_ATTEMPTS = 5;
constexpr std::uint64_t GRAPH_SEARCH_STEP_LIMIT = 10'000'000;
constexpr double NODE_GRID_CELL_DEG = 0.001;

// Resolves an end typed as an address and left at exactly (0.0, 0.0).
Status resolve_point(kr::database::DatabaseClient& client, kr::config::Coordinate& point, const char* which) {
  if (!point.address || point.latitude != 0.0 || point.longitude != 0.0) return {};
  KR_TRY(const kr::database::ResolvedAddress r, kr::database::resolve_address(client, *point.address));
  point.latitude = r.latitude;
  point.longitude = r.longitude;
  KR_LOG_INFO(kLog, "Resolved {}: \"{}\" -> ({}, {}) '{}'", which, *point.address, Num(r.latitude),
              Num(r.longitude), r.label);
  return {};
}

kr::profile::RoutingProfile build_profile(const Calculate& args, const kr::config::Config& config) {
  const auto& route = config.navigation.route;
  auto profile = kr::profile::RoutingProfile::by_name_with_config(args.profile.value_or(route.profile), config.vehicle);
  for (const auto& [code, avoid] : route.avoid_tolls) profile.toll_avoid_countries()[kr::profile::upper_case(code)] = avoid;
  profile = kr::profile::RoutingProfile::with_toll_overrides(std::move(profile), args.avoid_tolls, args.allow_tolls,
                                                             args.allow_all_tolls);
  KR_LOG_INFO(kLog, "Using routing profile: {} (cost unit: {})", profile.name(), profile.cost_unit());
  // The table is a hash map; sorted codes keep the line the same run to run.
  std::vector<std::string> avoided;
  for (const auto& [code, avoid] : profile.toll_avoid_countries()) {
    if (avoid) avoided.push_back(fmt::format("\"{}\"", code));
  }
  std::sort(avoided.begin(), avoided.end());
  if (!avoided.empty()) KR_LOG_INFO(kLog, "Avoiding tolls in: [{}]", fmt::join(avoided, ", "));
  return profile;
}

std::string no_candidates_message(const char* which, double lat, double lon) {
  return fmt::format("No routable nodes found within {}m of {} point ({}, {}). Try increasing the search area.",
                     Fixed(CANDIDATE_RADIUS_M, 0), which, Num(lat), Num(lon));
}

}  // namespace

Status run_calculate(Calculate args) {
  KR_LOG_INFO(kLog, "Loading configuration from {}", args.config_dir);
  KR_TRY(kr::config::Config config, kr::config::Config::load_from_dir(args.config_dir));
  std::optional<kr::ev_routing::EvChargeParams> charge;
  if (names_ev_profile(args.profile.value_or(config.navigation.route.profile))) {
    KR_TRY(charge, checked_charge_params(config.vehicle, args.initial_charge, args.min_charge));
  }

  auto& start = config.navigation.route.start;
  auto& end = config.navigation.route.end;
  if (args.start_lat) start.latitude = *args.start_lat;
  if (args.start_lon) start.longitude = *args.start_lon;
  if (args.end_lat) end.latitude = *args.end_lat;
  if (args.end_lon) end.longitude = *args.end_lon;
  // An address option wins over coordinate options for the same end.
  if (args.start_address) start = {0.0, 0.0, *args.start_address};
  if (args.end_address) end = {0.0, 0.0, *args.end_address};

  KR_LOG_INFO(kLog, "Connecting to {} database...", args.target);
  KR_TRY(const kr::config::DatabaseConnection* connection, get_database_connection(config.database, args.target));
  KR_TRY(kr::database::DatabaseClient client, kr::database::connect(*connection));
  KR_TRY_VOID(resolve_point(client, start, "start"));
  KR_TRY_VOID(resolve_point(client, end, "end"));
  KR_LOG_INFO(kLog, "Route: ({}, {}) -> ({}, {})", Num(start.latitude), Num(start.longitude), Num(end.latitude),
              Num(end.longitude));

  const kr::profile::RoutingProfile profile = build_profile(args, config);

  const double m = args.bbox_margin;
  const kr::database::BoundingBox box{std::fmin(start.longitude, end.longitude) - m,
                                      std::fmin(start.latitude, end.latitude) - m,
                                      std::fmax(start.longitude, end.longitude) + m,
                                      std::fmax(start.latitude, end.latitude) + m};
  KR_TRY(const std::vector<kr::database::NodeRow> nodes, kr::database::load_nodes(client, box));
  KR_TRY(const std::vector<kr::database::EdgeData> edges, kr::database::load_edges(client, box));
  if (nodes.empty())
    return kr::fail("No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.");
  if (edges.empty())
    return kr::fail(
        "No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges is populated "
        "(trevix's in-memory road graph is filled from routing_edges; see README.md)");

  KR_LOG_INFO(kLog, "Building in-memory road graph from {} nodes and {} edges...", nodes.size(), edges.size());
  road_graph::RoadGraph graph;
  // A row with id 0 is refused by the graph and so is never routable.
  for (const auto& row : nodes) graph.add_node(row.id, row.id, static_cast<float>(row.lat), static_cast<float>(row.lon));
  std::size_t skipped = 0;
  for (const auto& edge : edges) {
    const float cost = profile.compute_cost(edge);
    if (cost < kr::profile::IMPASSABLE)
      graph.add_edge(edge.from_node, edge.to_node, cost);
    else
      ++skipped;
  }
  KR_LOG_INFO(kLog, "Graph built with {} nodes ({} edges skipped due to profile restrictions)", graph.node_count(),
              skipped);

  KR_LOG_INFO(kLog, "Building spatial grid index...");
  const auto grid = kr::spatial::SpatialGrid::build(nodes, NODE_GRID_CELL_DEG);
  std::unordered_set<std::size_t> routable_nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (graph.has_out_edges(nodes[i].id)) routable_nodes.insert(i);
  }
  KR_LOG_INFO(kLog, "Spatial grid built. {} of {} nodes are routable", routable_nodes.size(), nodes.size());

  const auto start_candidates =
      grid.find_within(nodes, routable_nodes, start.latitude, start.longitude, CANDIDATE_RADIUS_M);
  const auto end_candidates = grid.find_within(nodes, routable_nodes, end.latitude, end.longitude, CANDIDATE_RADIUS_M);
  KR_LOG_INFO(kLog, "Found {} routable nodes near start, {} near end (within {}m)", start_candidates.size(),
              end_candidates.size(), Fixed(CANDIDATE_RADIUS_M, 0));
  if (start_candidates.empty()) return kr::fail(no_candidates_message("start", start.latitude, start.longitude));
  if (end_candidates.empty()) return kr::fail(no_candidates_message("end", end.latitude, end.longitude));

  const std::size_t bound = std::min({start_candidates.size(), end_candidates.size(), MAX_NODE_PAIRS});
  KR_LOG_INFO(kLog, "Trying to find route (testing up to {} node pairs)...", bound);
  std::vector<std::int64_t> route;
  std::int64_t start_id = 0, end_id = 0;
  std::size_t attempts = 0;
  for (const auto& sc : start_candidates) {
    for (const auto& ec : end_candidates) {
      if (!route.empty() || attempts >= bound) break;
      ++attempts;
      const bool logged = attempts <= LOGGED_ATTEMPTS;
      const std::int64_t s = nodes[sc.index].id, t = nodes[ec.index].id;
      if (logged) KR_LOG_INFO(kLog, "  Attempt {}: Node {} -> Node {}", attempts, s, t);
      auto found = graph.route(s, t, GRAPH_SEARCH_STEP_LIMIT);
      if (!found) {
        if (logged) KR_LOG_INFO(kLog, "    Route error: {}", found.error().message());
      } else if (found->empty()) {
        if (logged) KR_LOG_INFO(kLog, "    No route found (empty result)");
      } else {
        route = std::move(*found);
        start_id = s;
        end_id = t;
        KR_LOG_INFO(kLog, "  Route found on attempt {}: start node {} ({}m away), end node {} ({}m away)", attempts,
                    s, Fixed(sc.distance_m, 1), t, Fixed(ec.distance_m, 1));
      }
    }
    if (!route.empty() || attempts >= bound) break;
  }
  if (route.empty())
    return kr::fail(fmt::format(
        "No route found after trying up to {}m radius. The start and end areas may be in disconnected components of "
        "the graph.",
        Fixed(CANDIDATE_RADIUS_M, 0)));

  // Both ends are routable rows, so the graph holds them.
  const road_graph::Node start_node = *graph.node(start_id);
  const road_graph::Node end_node = *graph.node(end_id);
  KR_LOG_INFO(kLog, "Using start node: {} at ({}, {})", start_node.id, Num(start_node.lat), Num(start_node.lon));
  KR_LOG_INFO(kLog, "Using end node: {} at ({}, {})", end_node.id, Num(end_node.lat), Num(end_node.lon));
  KR_LOG_INFO(kLog, "Route found with {} nodes", route.size());

  const EdgeByPair edge_by_pair = EdgeByPair::build(edges);
  const RouteMetrics metrics = measure_database_route(route, graph, edge_by_pair, profile);
  const LatLon from{start.latitude, start.longitude};
  const LatLon to{end.latitude, end.longitude};
  print_route_report(profile, from, to, route, metrics);
  if (args.output) {
    const RouteSummary summary{profile.name(), profile.cost_unit(), from, to, route.size()};
    KR_TRY_VOID(save_route_geojson(build_route_geojson(metrics, calculate_route_properties(summary, metrics)),
                                   *args.output));
  }

  if (profile.is_ev()) return run_calculate_ev({config, client, profile, box, nodes, edges, route, *charge});
  return {};
}

}  // namespace trevix
