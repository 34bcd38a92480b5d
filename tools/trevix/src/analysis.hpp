#pragma once
// Connectivity diagnosis of the road network in the database: an undirected
// graph of the loaded nodes and edges, its degree statistics and connected
// components, where start and end fall among them, and the console and JSON
// reports of the result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/database.hpp"
#include "output_file.hpp"

namespace trevix::analysis {

using korvane_routing::database::BoundingBox;
using korvane_routing::database::DatabaseClient;
using korvane_routing::database::EdgeData;
using korvane_routing::database::NodeRow;

// Node id -> neighbour ids; parallel edges and self-loops stay in the lists,
// in edge-list order.
using AnalysisGraph = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

struct GraphStatistics {
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  double avg_node_degree = 0.0;
  std::uint64_t isolated_nodes = 0;
  std::uint64_t dead_ends = 0;
  std::uint64_t highly_connected_nodes = 0;
  // Degree -> number of nodes; degree 0 counts the isolated nodes.
  std::unordered_map<std::uint64_t, std::uint64_t> degree_distribution;

  bool operator==(const GraphStatistics&) const = default;
};

struct Component {
  std::uint64_t id = 0;  // discovery number, kept after the size sort
  std::uint64_t size = 0;
  std::vector<std::int64_t> node_ids;  // breadth-first visiting order

  bool operator==(const Component&) const = default;
};

// Component ids here are positions in the size-sorted list, not Component::id.
struct CoordinateAnalysis {
  std::optional<std::uint64_t> start_component_id;
  std::optional<std::uint64_t> end_component_id;
  bool same_component = false;
  std::uint64_t start_node_count = 0;
  std::uint64_t end_node_count = 0;

  bool operator==(const CoordinateAnalysis&) const = default;
};

struct AnalysisResult {
  GraphStatistics graph_stats;
  std::vector<Component> components;  // largest first
  korvane_routing::database::WayStatistics way_stats;
  korvane_routing::database::OneWayStatistics oneway_stats;
  std::uint64_t intersection_count = 0;
  std::optional<CoordinateAnalysis> coordinate_analysis;

  bool operator==(const AnalysisResult&) const = default;
};

struct Coordinates {
  double start_lat = 0.0;
  double start_lon = 0.0;
  double end_lat = 0.0;
  double end_lon = 0.0;
};

// Routable nodes within this distance of start and end are located.
inline constexpr double COORDINATE_SEARCH_RADIUS_M = 30.0;

AnalysisGraph build_analysis_graph(std::span<const NodeRow> nodes, std::span<const EdgeData> edges);
// Counted from the two lists; the graph is not consulted.
GraphStatistics calculate_graph_statistics(const AnalysisGraph& graph, std::span<const NodeRow> nodes,
                                           std::span<const EdgeData> edges);
// Components reached from listed nodes, largest first, equal sizes in
// discovery order.
std::vector<Component> find_connected_components(const AnalysisGraph& graph, std::span<const NodeRow> nodes);

// Loads, computes and locates; the first error ends the run.
korvane_routing::Result<AnalysisResult> analyze_graph(DatabaseClient& client, const std::optional<BoundingBox>& bbox,
                                                      const std::optional<Coordinates>& coords);
korvane_routing::Result<CoordinateAnalysis> analyze_coordinates(DatabaseClient& client,
                                                                std::span<const Component> components,
                                                                double start_lat, double start_lon, double end_lat,
                                                                double end_lon,
                                                                const std::optional<BoundingBox>& bbox);
// The database-free part of analyze_coordinates: the nodes found near each
// end, located in the size-sorted components.
CoordinateAnalysis locate_nodes(std::span<const Component> components, std::span<const NodeRow> start_nodes,
                                std::span<const NodeRow> end_nodes);

// 1234567 -> "1,234,567".
std::string format_number(std::uint64_t n);

// The console diagnosis as one text; display_results prints it.
std::string results_text(const AnalysisResult& result);
void display_results(const AnalysisResult& result);

// The JSON report: keys in record order, two-space indent, no final newline.
std::string results_json(const AnalysisResult& result);
// "Failed to create output file: PATH" when the file cannot be created or is
// one of `inputs`, "Failed to write to file: PATH" when writing it fails.
korvane_routing::Status save_results_to_file(const AnalysisResult& result, const std::string& path,
                                             std::span<const RunInput> inputs);

}  // namespace trevix::analysis
