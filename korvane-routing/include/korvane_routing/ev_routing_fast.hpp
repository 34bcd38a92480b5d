#pragma once
// Electric-vehicle trip planning over the mapped graph: battery simulation
// along graph paths, charge-point search, forward placement of stops, and
// leg-by-leg routing with repair of legs the battery cannot cover.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvane_routing/ev_routing.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"
#include "korvane_routing/records.hpp"
#include "korvane_routing/router.hpp"
#include "korvane_routing/spatial.hpp"

namespace korvane_routing::ev_routing_fast {

using records::ChargingStation;
using ev_routing::EvChargeParams;
using ev_routing::EvRouteResult;
using graph::MappedGraph;
using graph::NodeIdx;

// The station search's radii, step and margin, shared with the database
// planner; here both passes keep the margin.
using ev_routing::FAR_SEARCH_RADIUS_M;
using ev_routing::NEAR_SEARCH_RADIUS_M;
using ev_routing::RESERVE_MARGIN_KWH;
using ev_routing::SEARCH_STEP_NODES;
inline constexpr double STATION_SNAP_RADIUS_M = 5000.0;
inline constexpr float MISSING_POWER_SCORE_KW = 7.0f;
inline constexpr float MIN_SCORE_POWER_KW = 0.5f;
inline constexpr double CANDIDATE_DISTANCE_OFFSET_M = 250.0;
inline constexpr std::size_t MAX_CANDIDATES = 48;
// Station searches per replacement attempt.
inline constexpr std::size_t REPLACEMENT_TRIES = 5;
// Spare energy on top of reserve plus the next stretch at a planned stop.
inline constexpr double CHARGE_BUFFER_KWH = 1.0;
// Charged on top of a leg's shortfall when the previous stop is topped up:
// raising it by the shortfall alone can land a rounding step below the
// reserve again.
inline constexpr double TOP_UP_MARGIN_KWH = 0.001;

// Route searches of one plan: those run, and the repeats answered from the
// plan's own record of searches already made.
struct RouteSearchCounts {
  std::size_t run = 0;
  std::size_t served_from_cache = 0;
};

// The leg after the last one emitted, when it could not be routed.
struct UnroutedLeg {
  NodeIdx from = graph::kNoNode;
  NodeIdx to = graph::kNoNode;
  std::string reason;  // the search's message
};

struct EvRouteFastResult {
  EvRouteResult result;
  // The graph nodes of every leg, in leg order (the legs' geometry).
  std::vector<std::vector<NodeIdx>> leg_paths;
  // Set when planning ended at a leg without a route.
  std::optional<UnroutedLeg> unrouted;
  RouteSearchCounts searches;
};

// The legs by their graph node indices, then the unrouted leg if any.
std::vector<ev_routing::LegEnd> leg_ends(const EvRouteFastResult& planned);

struct BatterySim {
  std::optional<std::size_t> first_below_min;  // first path index strictly below the reserve
  std::vector<double> battery_kwh;             // per node, unclamped; entry 0 is the start level
  std::vector<double> edge_energy_wh;          // entry k: edge path[k] -> path[k+1]
  std::vector<double> edge_length_m;
  double total_energy_wh = 0.0;
  double total_distance_m = 0.0;
  bool feasible = true;
};

struct StationCandidate {
  const ChargingStation* station = nullptr;  // into the caller's list
  double distance_m = 0.0;
};

// A planned stop, or the destination (no station).
struct Waypoint {
  std::optional<ChargingStation> station;
  double energy_to_next_kwh = 0.0;  // measured along the planned path
  NodeIdx node = graph::kNoNode;
};

struct ChargePoint {
  std::size_t path_index = 0;
  const ChargingStation* station = nullptr;
};

// Some out- or in-edge of n is not motorway, trunk or their links (or has
// no class), so a vehicle can reach a charger there without stopping on a
// mainline. False for a node without edges and for n >= N.
bool node_has_non_mainline_access(const MappedGraph& graph, NodeIdx n);

// The node a station is charged at: the nearest usable node with
// non-mainline access within 5 km, else the nearest usable node.
std::optional<spatial::NodeHit> snap_station(const MappedGraph& graph, const ChargingStation& station);

// Energy only (no time term), whatever the routing profile. Never fails; a
// path step without a connecting edge warns and counts as 0 Wh and 0 m.
BatterySim simulate_battery(const MappedGraph& graph, std::span<const NodeIdx> path,
                            const profile::EvProfile& ev, double start_kwh, double reserve_kwh);

// Stations within radius_m of (lat, lon), excluding `excluded_ids`, best
// score (power per distance) first, at most MAX_CANDIDATES.
std::vector<StationCandidate> collect_candidates(std::span<const ChargingStation> stations,
                                                 std::span<const std::int64_t> excluded_ids,
                                                 const EvChargeParams& params, double lat, double lon,
                                                 double radius_m);

// A path node before the first shortfall of `sim`, with a station the
// vehicle can still reach from there with the reserve kept.
std::optional<ChargePoint> find_best_charge_point(const MappedGraph& graph, std::span<const NodeIdx> path,
                                                  const BatterySim& sim, const EvChargeParams& params,
                                                  const profile::EvProfile& ev,
                                                  const profile::RoutingProfile& routing,
                                                  std::span<const ChargingStation> stations,
                                                  std::span<const std::int64_t> excluded_ids,
                                                  std::size_t max_steps);

// Stops placed forward along `path`, then the destination (end_node); never
// empty.
std::vector<Waypoint> build_charge_plan(const MappedGraph& graph, std::span<const NodeIdx> path,
                                        const EvChargeParams& params, const profile::EvProfile& ev,
                                        const profile::RoutingProfile& routing,
                                        std::span<const ChargingStation> stations, NodeIdx end_node,
                                        std::size_t max_steps);

// Fails only when the whole trip has no route; later routing failures end
// the plan early with the legs found so far. Memory that runs out ends the
// planning with std::bad_alloc, as in the searches.
std::expected<EvRouteFastResult, router::RouteFindError> plan_ev_route(
    const MappedGraph& graph, NodeIdx start, NodeIdx end, const profile::RoutingProfile& routing,
    const profile::EvProfile& ev, const EvChargeParams& params, std::span<const ChargingStation> stations,
    std::size_t max_steps);

}  // namespace korvane_routing::ev_routing_fast
