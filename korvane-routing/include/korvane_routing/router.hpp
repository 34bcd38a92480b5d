#pragma once
// Route searches over the mapped graph: bidirectional A* for graphs without
// turn restrictions, and two forward A* searches over richer states for
// graphs that carry them. One entry point picks the search.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"

namespace korvane_routing::router {

// Work allowed after the two directions first meet; the meeting rule alone
// can keep a long search going on a large graph.
inline constexpr std::uint64_t POST_MEETING_EXPANSIONS = 1200000;
// Added for a turn of more than 150 degrees at a junction of three or more
// out-edges (in the profile's cost unit).
inline constexpr double SHARP_TURN_PENALTY = 500.0;

// A state of a turn-restricted search, numbered densely: in the edge-state
// search its arriving edge (one past the edges for the start without one),
// in the predecessor search an in-edge position (past the in-edges for the
// few states of its side table). All ones means none.
using StateIdx = std::uint32_t;
inline constexpr StateIdx kNoState = 0xFFFFFFFFu;

struct RouteSearchResult {
  // Start first, end last; a route from a node to itself is that one node.
  std::vector<graph::NodeIdx> path;
  // Sum of the 32-bit edge costs in 64 bits, plus turn penalties.
  double cost = 0.0;
  // Queue pops, skipped pops included.
  std::uint64_t nodes_explored = 0;
  bool operator==(const RouteSearchResult&) const = default;
};

struct RouteFindError {
  enum class Kind { NoRoute, StepBudgetExceeded };
  Kind kind = Kind::NoRoute;
  // The budget that was hit (StepBudgetExceeded only).
  std::size_t max_steps = 0;

  static RouteFindError no_route() { return {Kind::NoRoute, 0}; }
  static RouteFindError step_budget_exceeded(std::size_t budget) { return {Kind::StepBudgetExceeded, budget}; }

  // The text shown to users.
  std::string message() const;
  // As the system's error value, for callers that pass it up.
  Error to_error() const { return Error(message()); }
  bool operator==(const RouteFindError&) const = default;
};

using RouteResult = std::expected<RouteSearchResult, RouteFindError>;

// The per-node labels of one search direction with their initial values.
// Kept as the record these labels are named by; the searches hold the same
// labels in reusable per-thread memory that the system hands out zeroed, so
// that no search, not even a process's first, pays for the graph's size.
struct SearchState {
  std::vector<double> dist;           // largest finite double: unreached
  std::vector<graph::NodeIdx> parent;  // graph::kNoNode: none
  std::vector<bool> closed;

  static SearchState with_node_count(std::size_t node_count) {
    return {std::vector<double>(node_count, std::numeric_limits<double>::max()),
            std::vector<graph::NodeIdx>(node_count, graph::kNoNode), std::vector<bool>(node_count, false)};
  }
};

// Dispatches on the graph's restriction content: restriction pairs -> the
// edge-state search; only OSM triples -> the predecessor search; neither ->
// the bidirectional search. `approach` (OSM id of the node the vehicle comes
// from) is read by the restricted searches only. `max_steps` counts queue
// pops. A start or end not below the node count gives NoRoute.
//
// Each thread keeps its own working memory and reuses it on its next search,
// so concurrent searches over one graph are safe and a short search costs no
// pass over the graph; the memory stays with the thread until it exits.
// Working memory that cannot be had (labels, queue, path) ends the search
// with std::bad_alloc rather than an error value: the planners take a
// failed search for a missing route and try other stops, which must not
// happen for a search that never ran to its end. The tool reports it.
RouteResult find_route_with_approach(const graph::MappedGraph& graph, graph::NodeIdx start, graph::NodeIdx end,
                                     const profile::RoutingProfile& profile, std::size_t max_steps,
                                     std::optional<std::int64_t> approach);

inline RouteResult find_route(const graph::MappedGraph& graph, graph::NodeIdx start, graph::NodeIdx end,
                              const profile::RoutingProfile& profile, std::size_t max_steps) {
  return find_route_with_approach(graph, start, end, profile, max_steps, std::nullopt);
}

// The three searches, callable directly (tests and benchmarks pin one).
RouteResult find_route_bidirectional(const graph::MappedGraph& graph, graph::NodeIdx start, graph::NodeIdx end,
                                     const profile::RoutingProfile& profile, std::size_t max_steps);
RouteResult find_route_edge_state(const graph::MappedGraph& graph, graph::NodeIdx start, graph::NodeIdx end,
                                  const profile::RoutingProfile& profile, std::size_t max_steps,
                                  std::optional<std::int64_t> approach);
RouteResult find_route_predecessor(const graph::MappedGraph& graph, graph::NodeIdx start, graph::NodeIdx end,
                                   const profile::RoutingProfile& profile, std::size_t max_steps,
                                   std::optional<std::int64_t> approach);

// Initial bearing from A to B in degrees [0, 360), coordinates in degrees.
double bearing_deg(double lat_a, double lon_a, double lat_b, double lon_b);
// Turn angle between an arriving and a leaving bearing, in [0, 180].
double turn_angle_deg(double b1, double b2);

}  // namespace korvane_routing::router

template <>
struct fmt::formatter<korvane_routing::router::RouteFindError> : fmt::formatter<std::string_view> {
  auto format(const korvane_routing::router::RouteFindError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
