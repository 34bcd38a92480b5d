// The calculate-fast command: a route over the mapped graph file. The
// database serves only typed addresses (and the stations of an EV trip).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "calculate_fast_ev.hpp"
#include "flows.hpp"
#include "korvane_routing/config.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/timing.hpp"
#include "korvane_routing/core/unicode.hpp"
#include "korvane_routing/database.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/router.hpp"
#include "korvane_routing/spatial.hpp"
#include "report.hpp"
#include "snap.hpp"

namespace trevix {

namespace kr = korvane_routing;
using kr::Status;
using kr::numtext::Fixed;
using kr::numtext::Num;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = "trevix";

// A point given on the command line; an all-zero point means "not given"
// and falls back to the configured one.
LatLon requested_point(const std::optional<double>& lat, const std::optional<double>& lon,
                       const std::optional<std::string>& address, const kr::config::Coordinate& configured) {
  // An absent coordinate reads as 0.0, so giving only one coordinate pairs it with zero. The
  // configured point replaces the result only when both read zero and no address was typed.
  // Explicit --start-lat 0 --start-lon 0 is therefore treated as not given. With an address, the
  // zero point stays and resolve_addresses overwrites it.
  LatLon p{lat.value_or(0.0), lon.value_or(0.0)};
  if (p.lat == 0.0 && p.lon == 0.0 && !address) p = {configured.latitude, configured.longitude};
  return p;
}

// Resolves the typed addresses; the connection lives only for this step.
Status resolve_addresses(const CalculateFast& args, const kr::config::Config& config, LatLon& start, LatLon& end) {
  // The connection entry is picked by --target from the config's database section. A failure here
  // means neither address is resolved.
  KR_TRY(const kr::config::DatabaseConnection* connection, get_database_connection(config.database, args.target));
  KR_TRY(kr::database::DatabaseClient client, kr::database::connect(*connection));
  // Only the ends that have an address are changed; the other keeps its point from
  // requested_point. Both lookups share one client.
  if (args.start_address) {
    KR_TRY(const kr::database::ResolvedAddress r, kr::database::resolve_address(client, *args.start_address));
    start = {r.latitude, r.longitude};
    KR_LOG_INFO(kLog, "Resolved start: \"{}\" -> ({}, {}) '{}'", kr::unicode::echoed(*args.start_address),
                Num(r.latitude), Num(r.longitude), r.label);
  }
  // If the start resolved and the end lookup then fails, start has already been overwritten before
  // the error comes back.
  if (args.end_address) {
    KR_TRY(const kr::database::ResolvedAddress r, kr::database::resolve_address(client, *args.end_address));
    end = {r.latitude, r.longitude};
    KR_LOG_INFO(kLog, "Resolved end: \"{}\" -> ({}, {}) '{}'", kr::unicode::echoed(*args.end_address), Num(r.latitude),
                Num(r.longitude), r.label);
  }
  return {};
}

}  // namespace

Status run_calculate_fast(CalculateFast args) {
  const auto command_start = Clock::now();
  std::vector<kr::config::SourceFile> read;
  // `read` collects the config files that were loaded, so they can be listed as inputs of any
  // saved route.
  KR_TRY(const kr::config::Config config, kr::config::Config::load_from_dir(args.config_dir, &read));
  std::optional<kr::ev_routing::EvChargeParams> charge;
  if (kr::profile::RoutingProfile::names_ev(args.profile)) {
    KR_TRY(charge, checked_charge_params(config.vehicle, args.initial_charge, args.min_charge));
  }

  KR_LOG_INFO(kLog, "Opening graph file: {}", kr::unicode::echoed(args.graph_file));
  KR_TRY(const kr::graph::MappedGraph graph, kr::graph::MappedGraph::open(args.graph_file));
  std::vector<RunInput> inputs = config_inputs(read);
  // The graph's file_id travels with the route output alongside the config files.
  inputs.push_back({"the graph file", args.graph_file, graph.file_id()});

  const auto& route = config.navigation.route;
  LatLon start = requested_point(args.start_lat, args.start_lon, args.start_address, route.start);
  LatLon end = requested_point(args.end_lat, args.end_lon, args.end_address, route.end);
  // Resolution runs after the configured fallback, so a typed address beats both the coordinates
  // and the config for its end.
  if (args.start_address || args.end_address) KR_TRY_VOID(resolve_addresses(args, config, start, end));

  KR_LOG_INFO(kLog, "Route: ({}, {}) -> ({}, {})", Num(start.lat), Num(start.lon), Num(end.lat), Num(end.lon));

  // The second toll argument is nullopt because this command has no --allow-tolls option; only the
  // avoid list and the allow-everywhere flag reach the profile.
  const auto profile = kr::profile::RoutingProfile::with_toll_overrides(
      kr::profile::RoutingProfile::by_name_with_config(args.profile, config.vehicle), args.avoid_tolls,
      std::nullopt, args.allow_all_tolls);
  KR_LOG_INFO(kLog, "Using profile: {} ({})", profile.name(), profile.cost_unit());

  KR_LOG_INFO(kLog, "Finding nearest nodes...");
  const auto snap_start = Clock::now();
  // The start is snapped first, so when both ends fail only the start is reported.
  const auto start_node = snap_to_best_node(graph, start.lat, start.lon);
  if (!start_node) return kr::fail(fmt::format("No routable node near start ({}, {})", Num(start.lat), Num(start.lon)));
  const auto end_node = snap_to_best_node(graph, end.lat, end.lon);
  if (!end_node) return kr::fail(fmt::format("No routable node near end ({}, {})", Num(end.lat), Num(end.lon)));

  // Great-circle metres between the requested point and its node. It is only logged and does not
  // affect the search.
  const auto snap_m = [&graph](LatLon p, kr::graph::NodeIdx n) {
    return kr::spatial::haversine_m(p.lat, p.lon, graph.lat(n), graph.lon(n));
  };
  const double start_snap_m = snap_m(start, *start_node);
  const double end_snap_m = snap_m(end, *end_node);
  KR_LOG_INFO(kLog, "  Start node: idx={} (OSM {}), {}m away, degree={}", *start_node, graph.osm_id(*start_node),
              Fixed(start_snap_m, 1), out_degree(graph, *start_node));
  KR_LOG_INFO(kLog, "  End node: idx={} (OSM {}), {}m away, degree={}", *end_node, graph.osm_id(*end_node),
              Fixed(end_snap_m, 1), out_degree(graph, *end_node));
  KR_LOG_INFO(kLog, "  Nearest-node lookup: {}ms", Fixed(kr::timing::elapsed_ms(Clock::now() - snap_start), 1));
  // The electric branch ends the command with its own Status. command_start is passed on so that
  // its total time covers the whole run.
  if (profile.is_ev())
    return run_calculate_fast_ev(args,
                                 {config, graph, profile, start, end, *start_node, *end_node, command_start, *charge, inputs});

  KR_LOG_INFO(kLog, "Computing route (bidirectional A*, max {} steps)...", args.max_steps);
  const auto route_start = Clock::now();
  // max_steps is parsed as an unsigned 64-bit count and narrowed to size_t for the router.
  auto found = kr::router::find_route(graph, *start_node, *end_node, profile, static_cast<std::size_t>(args.max_steps));
  const double route_ms = kr::timing::elapsed_ms(Clock::now() - route_start);
  if (!found)
    return kr::fail(fmt::format("No route between nodes {} and {}: {}", graph.osm_id(*start_node),
                                graph.osm_id(*end_node), found.error().message()));
  KR_LOG_INFO(kLog, "Route found in {}ms ({} nodes explored)", Fixed(route_ms, 1), found->nodes_explored);

  // Metrics are measured once and shared by the console report and the GeoJSON properties.
  const RouteMetrics metrics = measure_graph_route(graph, found->path);
  print_fast_route_report(profile, start, end, *found, metrics, route_ms, command_start);
  if (args.output) {
    // Kept in scope only while the GeoJSON is built and saved.
    const EndRunIfMemoryRunsOut no_unwinding;
    // The node count in the summary is the length of the found path.
    const RouteSummary summary{profile.name(), profile.cost_unit(), start, end, found->path.size()};
    const FastRouteFacts facts{found->cost, found->nodes_explored, route_ms};
    KR_TRY_VOID(save_route_geojson(build_route_geojson(metrics, fast_route_properties(summary, facts, metrics)),
                                   *args.output, inputs));
  }
  return {};
}

}  // namespace trevix
