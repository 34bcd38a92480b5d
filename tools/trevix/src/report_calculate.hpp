#pragma once
// The calculate command's half of the route report: measuring a route of
// database node ids over the in-memory road graph and the loaded edges, its
// console report and its GeoJSON properties.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvane_routing/database.hpp"
#include "korvane_routing/profile.hpp"
#include "report.hpp"
#include "road_graph.hpp"

namespace trevix {

// Loaded edges by (from node, to node); a later edge of a pair replaces an
// earlier one. Borrows the edge list, which must outlive it.
class EdgeByPair {
 public:
  static EdgeByPair build(std::span<const korvane_routing::database::EdgeData> edges);

  const korvane_routing::database::EdgeData* find(std::int64_t from, std::int64_t to) const;
  // The record the map holds for the first loaded edge leaving `from`.
  const korvane_routing::database::EdgeData* first_leaving(std::int64_t from) const;

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
      const auto a = static_cast<std::uint64_t>(p.first), b = static_cast<std::uint64_t>(p.second);
      return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
    }
  };
  std::span<const korvane_routing::database::EdgeData> edges_;
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::size_t, PairHash> index_;
};

// Great-circle step lengths of the road graph, elevations of the loaded edge
// of each step. The first position's elevation is the from-elevation of the
// edge to the second route node, else of the first loaded edge leaving the
// first. Car profiles get an estimated time in seconds; "car-short", whose
// costs are metres, is timed with the "car-fast" speeds and its own tolls.
RouteMetrics measure_database_route(std::span<const std::int64_t> route, const road_graph::RoadGraph& graph,
                                    const EdgeByPair& edge_by_pair,
                                    const korvane_routing::profile::RoutingProfile& profile);

// Whole hours and rounded minutes of an estimated time; 60 rounded minutes
// carry into the hours. Negative or NaN gives zero, huge values saturate.
struct HoursMinutes {
  std::uint32_t hours = 0;
  std::uint32_t minutes = 0;
};
HoursMinutes split_estimated_time(double seconds);

std::string route_report_text(const RouteSummary& summary, std::span<const std::int64_t> route,
                              const RouteMetrics& metrics);
void print_route_report(const korvane_routing::profile::RoutingProfile& profile, LatLon start, LatLon end,
                        std::span<const std::int64_t> route, const RouteMetrics& metrics);

// The common properties plus "estimated_time_s" when the metrics carry one.
Json calculate_route_properties(const RouteSummary& summary, const RouteMetrics& metrics);

}  // namespace trevix
