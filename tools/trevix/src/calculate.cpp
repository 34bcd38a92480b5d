// The calculate command: a route over the road data of the database, loaded
// for a box around start and end into the in-memory road graph.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app.hpp"
#include "calculate_ev.hpp"
#include "calculate_fast_ev.hpp"
#include "candidate_pairs.hpp"
#include "flows.hpp"
#include "korvane_routing/config.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/unicode.hpp"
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

// The coordinate options replace single numbers of the configured route; an
// address option then wins over them for the same end.
void apply_overrides(const Calculate& args, kr::config::RouteConfig& route) {
  auto& start = route.start;
  auto& end = route.end;
  if (args.start_lat) start.latitude = *args.start_lat;
  if (args.start_lon) start.longitude = *args.start_lon;
  if (args.end_lat) end.latitude = *args.end_lat;
  if (args.end_lon) end.longitude = *args.end_lon;
  if (args.start_address) start = {0.0, 0.0, *args.start_address};
  if (args.end_address) end = {0.0, 0.0, *args.end_address};
}

// The database is opened whether or not an address needs resolving.
kr::Result<kr::database::DatabaseClient> connect_database(const Calculate& args, const kr::config::Config& config) {
  KR_LOG_INFO(kLog, "Connecting to {} database...", kr::unicode::echoed(args.target));
  KR_TRY(const kr::config::DatabaseConnection* connection, get_database_connection(config.database, args.target));
  return kr::database::connect(*connection);
}

// Resolves an end typed as an address and left at exactly (0.0, 0.0).
Status resolve_point(kr::database::DatabaseClient& client, kr::config::Coordinate& point, const char* which) {
  if (!point.address || point.latitude != 0.0 || point.longitude != 0.0) return {};
  KR_TRY(const kr::database::ResolvedAddress r, kr::database::resolve_address(client, *point.address));
  point.latitude = r.latitude;
  point.longitude = r.longitude;
  KR_LOG_INFO(kLog, "Resolved {}: \"{}\" -> ({}, {}) '{}'", which, kr::unicode::echoed(*point.address), Num(r.latitude),
              Num(r.longitude), r.label);
  return {};
}

// The named profile, the configured toll table, then the toll options.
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

// The margin around start and end; a NaN coordinate yields to the other.
kr::database::BoundingBox query_box(const kr::config::Coordinate& start, const kr::config::Coordinate& end,
                                    double m) {
  return {std::fmin(start.longitude, end.longitude) - m, std::fmin(start.latitude, end.latitude) - m,
          std::fmax(start.longitude, end.longitude) + m, std::fmax(start.latitude, end.latitude) + m};
}

struct RoadData {
  std::vector<kr::database::NodeRow> nodes;
  std::vector<kr::database::EdgeData> edges;  // all of them, passable or not
};

// Nodes, then edges; missing nodes are reported before missing edges.
kr::Result<RoadData> load_road_data(kr::database::DatabaseClient& client, const kr::database::BoundingBox& box) {
  RoadData data;
  KR_TRY(data.nodes, kr::database::load_nodes(client, box));
  KR_TRY(data.edges, kr::database::load_edges(client, box));
  if (data.nodes.empty())
    return kr::fail("No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.");
  if (data.edges.empty())
    return kr::fail(
        "No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges is populated "
        "(trevix's in-memory road graph is filled from routing_edges; see README.md)");
  return data;
}

// Every node row, and every edge the profile can pass.
road_graph::RoadGraph fill_road_graph(const RoadData& data, const kr::profile::RoutingProfile& profile) {
  KR_LOG_INFO(kLog, "Building in-memory road graph from {} nodes and {} edges...", data.nodes.size(),
              data.edges.size());
  road_graph::RoadGraph graph;
  // A row with id 0 is refused by the graph and so is never routable.
  for (const auto& row : data.nodes)
    graph.add_node(row.id, row.id, static_cast<float>(row.lat), static_cast<float>(row.lon));
  std::size_t skipped = 0;
  for (const auto& edge : data.edges) {
    const float cost = profile.compute_cost(edge);
    if (cost < kr::profile::IMPASSABLE)
      graph.add_edge(edge.from_node, edge.to_node, cost);
    else
      ++skipped;
  }
  KR_LOG_INFO(kLog, "Graph built with {} nodes ({} edges skipped due to profile restrictions)", graph.node_count(),
              skipped);
  return graph;
}

std::string no_candidates_message(const char* which, double lat, double lon) {
  return fmt::format("No routable nodes found within {}m of {} point ({}, {}). Try increasing the search area.",
                     Fixed(CANDIDATE_RADIUS_M, 0), which, Num(lat), Num(lon));
}

// Routable rows near each end, nearest first.
struct Candidates {
  std::vector<kr::spatial::ItemDistance> start;
  std::vector<kr::spatial::ItemDistance> end;
};

// The grid over the rows, the rows with an out-edge, and the routable rows
// within the radius of each end; a missing start candidate is reported
// before a missing end candidate.
kr::Result<Candidates> find_candidates(std::span<const kr::database::NodeRow> nodes,
                                       const road_graph::RoadGraph& graph, const kr::config::Coordinate& start,
                                       const kr::config::Coordinate& end) {
  KR_LOG_INFO(kLog, "Building spatial grid index...");
  const auto grid = kr::spatial::SpatialGrid::build(nodes, NODE_GRID_CELL_DEG);
  std::unordered_set<std::size_t> routable_nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (graph.has_out_edges(nodes[i].id)) routable_nodes.insert(i);
  }
  KR_LOG_INFO(kLog, "Spatial grid built. {} of {} nodes are routable", routable_nodes.size(), nodes.size());

  Candidates c{grid.find_within(nodes, routable_nodes, start.latitude, start.longitude, CANDIDATE_RADIUS_M),
               grid.find_within(nodes, routable_nodes, end.latitude, end.longitude, CANDIDATE_RADIUS_M)};
  KR_LOG_INFO(kLog, "Found {} routable nodes near start, {} near end (within {}m)", c.start.size(), c.end.size(),
              Fixed(CANDIDATE_RADIUS_M, 0));
  if (c.start.empty()) return kr::fail(no_candidates_message("start", start.latitude, start.longitude));
  if (c.end.empty()) return kr::fail(no_candidates_message("end", end.latitude, end.longitude));
  return c;
}

// The first route found and the ids of the pair that gave it.
struct FoundRoute {
  std::vector<std::int64_t> nodes;
  std::int64_t start_id = 0;
  std::int64_t end_id = 0;
};

// What one start candidate reaches, as far as searches have shown it: the
// nodes of an exhausted search, and those reached on the way to them.
struct StartReach {
  const road_graph::Reachable* joined = nullptr;  // none: not known yet
  std::vector<std::int64_t> before;               // sorted
  const road_graph::Reachable* tried = nullptr;   // the search last tried as `joined`

  bool excludes(std::int64_t id) const {
    return joined && !joined->contains(id) && !std::binary_search(before.begin(), before.end(), id);
  }
};

// How far a start candidate's roads may run before they join an exhausted
// search for that search to tell what the start reaches: a dead end, a
// one-way stub.
constexpr std::size_t JOIN_STATES = 64;
// An exhausted search tells what it reached only when it stayed within half
// its step limit, so a search from a start that joins it would stay below
// the limit too and end with no route, never with the limit's error.
static_assert(JOIN_STATES <= GRAPH_SEARCH_STEP_LIMIT / 4);
// The exhausted searches kept, each two bits per node and edge of the road
// graph: together no more than one search's own working memory.
constexpr std::size_t KEPT_EXHAUSTED = 64;

// The nearest start candidate with the nearest end candidates first, no
// more pairs than either list holds nor MAX_NODE_PAIRS; when none of them
// routes, the other pairs, so that a start node whose roads lead nowhere is
// passed by, until a path is found or MAX_NODE_PAIRS more searches have run.
// A pair whose two candidates are one node is a route only as the first
// pair; later, it is passed by without a search. Failed pairs are logged for
// the first attempts only and never end the command.
//
// A search that runs out of roads has shown everything its start reaches,
// and everything that any start reaches whose roads soon join it. Pairs
// whose end lies outside are answered from it, as their search would
// answer, without one: a start in a dead end costs one short search, and
// an end area cut off from the starts about one whole search, not one per
// pair.
kr::Result<FoundRoute> search_pairs(std::span<const kr::database::NodeRow> nodes, const road_graph::RoadGraph& graph,
                                    const Candidates& candidates) {
  PairOrder order(candidates.start.size(), candidates.end.size(), MAX_NODE_PAIRS);
  KR_LOG_INFO(kLog, "Trying to find route (testing up to {} node pairs)...", order.first_count());
  std::deque<road_graph::Reachable> exhausted;  // stays in place as it grows
  const road_graph::Reachable* widest = nullptr;
  std::vector<StartReach> reach(candidates.start.size());
  std::size_t attempts = 0, further_searches = 0;
  for (std::optional<CandidatePair> pair; (pair = order.next());) {
    const kr::spatial::ItemDistance& sc = candidates.start[pair->start];
    const kr::spatial::ItemDistance& ec = candidates.end[pair->end];
    const std::int64_t s = nodes[sc.index].id, t = nodes[ec.index].id;
    // Both points lie nearest to one node only in the first pair; any other
    // pair of one node would end the loop with a route that goes nowhere,
    // while the trip does.
    const bool same_node = s == t && (pair->start != 0 || pair->end != 0);
    StartReach& from = reach[pair->start];
    // A pair passed by needs nothing of what its start reaches.
    if (!same_node && !from.joined && widest && from.tried != widest) {
      from.tried = widest;
      if (auto before = graph.reach_outside(s, *widest, JOIN_STATES)) {
        std::sort(before->begin(), before->end());
        from = {widest, std::move(*before), widest};
      }
    }
    // An id the graph does not hold is the search's error to tell.
    const bool answered = same_node || (s != t && from.excludes(t) && graph.node(t));
    const bool further = attempts >= order.first_count();

    ++attempts;
    if (further && attempts == order.first_count() + 1)
      KR_LOG_INFO(kLog,
                  "No route from the first {} node pairs; trying other start and end nodes (up to {} more "
                  "searches)...",
                  order.first_count(), MAX_NODE_PAIRS);
    const bool logged = attempts <= LOGGED_ATTEMPTS;
    if (logged) KR_LOG_INFO(kLog, "  Attempt {}: Node {} -> Node {}", attempts, s, t);
    kr::Result<std::vector<std::int64_t>> found = std::vector<std::int64_t>{};
    if (!answered) {
      if (further) ++further_searches;
      road_graph::Reachable reached;
      found = graph.route(s, t, GRAPH_SEARCH_STEP_LIMIT, &reached);
      if (reached.filled() && exhausted.size() < KEPT_EXHAUSTED) {
        const road_graph::Reachable& kept = exhausted.emplace_back(std::move(reached));
        from = StartReach{&kept, {}, nullptr};
        if (!widest || kept.states() > widest->states()) widest = &kept;
      }
    }
    if (same_node) {
      if (logged) KR_LOG_INFO(kLog, "    Passed by: start and end are the same node, not the nearest to both points");
    } else if (!found) {
      if (logged) KR_LOG_INFO(kLog, "    Route error: {}", found.error().message());
    } else if (found->empty()) {
      if (logged) KR_LOG_INFO(kLog, "    No route found (empty result)");
    } else {
      KR_LOG_INFO(kLog, "  Route found on attempt {}: start node {} ({}m away), end node {} ({}m away)", attempts, s,
                  Fixed(sc.distance_m, 1), t, Fixed(ec.distance_m, 1));
      return FoundRoute{std::move(*found), s, t};
    }
    // The pairs after the last search could only be answered "no route".
    if (further && !answered && further_searches == MAX_NODE_PAIRS) break;
  }
  return kr::fail(fmt::format(
      "No route found after trying up to {}m radius. The start and end areas may be in disconnected components of "
      "the graph.",
      Fixed(CANDIDATE_RADIUS_M, 0)));
}

void log_route_ends(const road_graph::RoadGraph& graph, const FoundRoute& route) {
  // Both ends are routable rows, so the graph holds them.
  const road_graph::Node start_node = *graph.node(route.start_id);
  const road_graph::Node end_node = *graph.node(route.end_id);
  KR_LOG_INFO(kLog, "Using start node: {} at ({}, {})", start_node.id, Num(start_node.lat), Num(start_node.lon));
  KR_LOG_INFO(kLog, "Using end node: {} at ({}, {})", end_node.id, Num(end_node.lat), Num(end_node.lon));
  KR_LOG_INFO(kLog, "Route found with {} nodes", route.nodes.size());
}

// Measure, print, and write the file when one is asked for.
Status report_route(const Calculate& args, const kr::profile::RoutingProfile& profile, const RoadData& data,
                    const road_graph::RoadGraph& graph, std::span<const std::int64_t> route, LatLon from, LatLon to,
                    std::span<const RunInput> inputs) {
  const EdgeByPair edge_by_pair = EdgeByPair::build(data.edges);
  const RouteMetrics metrics = measure_database_route(route, graph, edge_by_pair, profile);
  print_route_report(profile, from, to, route, metrics);
  if (!args.output) return {};
  const EndRunIfMemoryRunsOut no_unwinding;
  const RouteSummary summary{profile.name(), profile.cost_unit(), from, to, route.size()};
  return save_route_geojson(build_route_geojson(metrics, calculate_route_properties(summary, metrics)), *args.output,
                            inputs);
}

}  // namespace

Status run_calculate(Calculate args) {
  KR_LOG_INFO(kLog, "Loading configuration from {}", kr::unicode::echoed(args.config_dir));
  std::vector<kr::config::SourceFile> read;
  KR_TRY(kr::config::Config config, kr::config::Config::load_from_dir(args.config_dir, &read));
  // Checked before anything is queried, so a bad value never costs a route.
  std::optional<kr::ev_routing::EvChargeParams> charge;
  if (kr::profile::RoutingProfile::names_ev(args.profile.value_or(config.navigation.route.profile))) {
    KR_TRY(charge, checked_charge_params(config.vehicle, args.initial_charge, args.min_charge));
  }
  auto& start = config.navigation.route.start;
  auto& end = config.navigation.route.end;
  apply_overrides(args, config.navigation.route);

  KR_TRY(kr::database::DatabaseClient client, connect_database(args, config));
  KR_TRY_VOID(resolve_point(client, start, "start"));
  KR_TRY_VOID(resolve_point(client, end, "end"));
  KR_LOG_INFO(kLog, "Route: ({}, {}) -> ({}, {})", Num(start.latitude), Num(start.longitude), Num(end.latitude),
              Num(end.longitude));

  const kr::profile::RoutingProfile profile = build_profile(args, config);
  const kr::database::BoundingBox box = query_box(start, end, args.bbox_margin);
  KR_TRY(const RoadData data, load_road_data(client, box));
  const road_graph::RoadGraph graph = fill_road_graph(data, profile);
  KR_TRY(const Candidates candidates, find_candidates(data.nodes, graph, start, end));
  KR_TRY(const FoundRoute route, search_pairs(data.nodes, graph, candidates));
  log_route_ends(graph, route);

  KR_TRY_VOID(report_route(args, profile, data, graph, route.nodes, {start.latitude, start.longitude},
                           {end.latitude, end.longitude}, config_inputs(read)));
  if (profile.is_ev())
    return run_calculate_ev({config, client, profile, box, data.nodes, data.edges, route.nodes, *charge});
  return {};
}

}  // namespace trevix
