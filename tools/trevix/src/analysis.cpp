/*
 * Builds an undirected adjacency map from the loaded node and edge rows, counts node degrees from
 * the edge list, and splits nodes into breadth-first connected components sorted largest first.
 * analyze_graph drives the run: it loads nodes and edges and fails if either is empty. It then
 * computes the graph results inside a scope, so the adjacency map is destroyed before the way,
 * one-way and intersection loads. Last, it optionally locates the nodes near start and end among
 * the sorted components. ReportText renders an AnalysisResult as console text block by block, and
 * results_json writes the same record as JSON for save_results_to_file.
 */
#include "analysis.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "korvane_routing/core/console.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/unicode.hpp"
#include "json_text.hpp"
#include "output_file.hpp"

namespace trevix::analysis {

namespace kr = korvane_routing;
using kr::Result;
using kr::Status;
using kr::numtext::Fixed;

namespace {

constexpr const char* kLog = "trevix::analysis";

// A node counts as a dead end only at degree exactly 1.
constexpr std::uint64_t DEAD_END_DEGREE = 1;
// Strictly above: a degree-4 node is not counted as highly connected.
constexpr std::uint64_t HIGHLY_CONNECTED_ABOVE = 4;
// Strictly below, so a component of exactly 10 nodes is not counted as small.
constexpr std::uint64_t SMALL_COMPONENT_BELOW = 10;
// Caps the console's list of largest components; the JSON report lists them all.
constexpr std::size_t TOP_COMPONENTS = 5;

}  // namespace

// ---- Graph, statistics, components ------------------------------------

AnalysisGraph build_analysis_graph(std::span<const NodeRow> nodes, std::span<const EdgeData> edges) {
  AnalysisGraph graph;
  graph.reserve(nodes.size());
  // Every listed node gets a key even without edges, so isolated nodes are present with empty
  // neighbour lists.
  for (const NodeRow& n : nodes) graph[n.id].clear();
  for (const EdgeData& e : edges) {
    // Each edge is stored in both directions, so a self-loop puts the node in its own list twice;
    // an endpoint missing from the node list still gets a key here.
    graph[e.from_node].push_back(e.to_node);
    graph[e.to_node].push_back(e.from_node);
  }
  return graph;
}

GraphStatistics calculate_graph_statistics(const AnalysisGraph& /*graph*/, std::span<const NodeRow> nodes,
                                           std::span<const EdgeData> edges) {
  // A self-loop adds 2 to its node's degree; an endpoint that is not in the node list is still
  // counted in the distribution, though not in total_nodes.
  std::unordered_map<std::int64_t, std::uint64_t> degree;
  degree.reserve(nodes.size());
  for (const EdgeData& e : edges) {
    ++degree[e.from_node];
    ++degree[e.to_node];
  }

  GraphStatistics s;
  for (const auto& [id, d] : degree) {
    ++s.degree_distribution[d];
    // Example: edges (1,2) and (2,3) give degrees 1, 2 and 1, so dead_ends is 2 and
    // degree_distribution is {1:2, 2:1}.
    if (d == DEAD_END_DEGREE) ++s.dead_ends;
    if (d > HIGHLY_CONNECTED_ABOVE) ++s.highly_connected_nodes;
  }
  // Listed nodes with no edge never entered the degree map; they are counted as degree 0 and as
  // isolated.
  for (const NodeRow& n : nodes) {
    if (degree.contains(n.id)) continue;
    ++s.degree_distribution[0];
    ++s.isolated_nodes;
  }
  s.total_nodes = nodes.size();
  s.total_edges = edges.size();
  s.avg_node_degree =
      nodes.empty() ? 0.0 : 2.0 * static_cast<double>(edges.size()) / static_cast<double>(nodes.size());
  return s;
}

std::vector<Component> find_connected_components(const AnalysisGraph& graph, std::span<const NodeRow> nodes) {
  std::unordered_set<std::int64_t> visited;
  visited.reserve(graph.size());
  std::vector<Component> components;
  for (const NodeRow& n : nodes) {
    // insert returns false for an id already reached, so a node is never the seed of a second
    // component.
    if (!visited.insert(n.id).second) continue;
    Component c;
    // The id is the discovery number; it no longer matches the position once the list is sorted
    // below.
    c.id = components.size();
    // node_ids doubles as the FIFO queue: ids are taken in the order they
    // were queued, which is the visiting order.
    c.node_ids.push_back(n.id);
    for (std::size_t head = 0; head < c.node_ids.size(); ++head) {
      const auto it = graph.find(c.node_ids[head]);
      // Guards a listed node that has no key in the graph; with a graph built from the same lists
      // every listed node has one.
      if (it == graph.end()) continue;
      for (const std::int64_t next : it->second) {
        // Marking a node visited when it is queued, not when it is dequeued, keeps it from being
        // queued twice through parallel edges or multiple neighbours.
        if (visited.insert(next).second) c.node_ids.push_back(next);
      }
    }
    c.size = c.node_ids.size();
    components.push_back(std::move(c));
  }
  // The stable sort keeps discovery order among components of equal size, which the tie-break in
  // locate_nodes relies on.
  std::stable_sort(components.begin(), components.end(),
                   [](const Component& a, const Component& b) { return a.size > b.size; });
  return components;
}

// ---- The run --------------------------------------------------------------

CoordinateAnalysis locate_nodes(std::span<const Component> components, std::span<const NodeRow> start_nodes,
                                std::span<const NodeRow> end_nodes) {
  // At most 40 ids are asked about, so one pass over the components with a
  // small lookup is cheaper than a map of every node.
  std::unordered_map<std::int64_t, std::size_t> where;
  // components.size() serves as the "not yet found" marker; emplace keeps the first entry, so an
  // id near both points shares one entry.
  for (const NodeRow& n : start_nodes) where.emplace(n.id, components.size());
  for (const NodeRow& n : end_nodes) where.emplace(n.id, components.size());
  // Counts distinct ids, so the scan can stop as soon as every asked-about node has been placed.
  std::size_t unresolved = where.size();
  for (std::size_t i = 0; i < components.size() && unresolved > 0; ++i) {
    for (const std::int64_t id : components[i].node_ids) {
      const auto it = where.find(id);
      // Skips ids that were not asked about and any already placed, so unresolved is decremented
      // once per id.
      if (it == where.end() || it->second != components.size()) continue;
      it->second = i;
      --unresolved;
    }
  }

  // Maps the found nodes to the distinct positions of their components, in first-seen order, and
  // drops nodes that are in no component.
  const auto indices = [&](std::span<const NodeRow> found) {
    std::vector<std::size_t> out;
    for (const NodeRow& n : found) {
      // at cannot throw here, because every id in both lists was inserted above.
      const std::size_t i = where.at(n.id);
      if (i != components.size() && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
    }
    return out;
  };
  // Largest component; on equal sizes the lower index, which the sort put
  // first.
  const auto largest = [&](const std::vector<std::size_t>& set) -> std::optional<std::uint64_t> {
    if (set.empty()) return std::nullopt;
    std::size_t best = set.front();
    for (const std::size_t i : set) {
      if (components[i].size > components[best].size || (components[i].size == components[best].size && i < best))
        best = i;
    }
    // Returns a position in the sorted list, which is what the report and JSON show as the
    // component id.
    return best;
  };

  const std::vector<std::size_t> start_set = indices(start_nodes);
  const std::vector<std::size_t> end_set = indices(end_nodes);
  CoordinateAnalysis a;
  a.start_component_id = largest(start_set);
  a.end_component_id = largest(end_set);
  // True when any start component is also an end component, not only the two largest. Example:
  // start nodes in positions {0,3} and end nodes in {3} give start 0, end 3 and same_component
  // true.
  a.same_component = std::any_of(start_set.begin(), start_set.end(), [&](std::size_t i) {
    return std::find(end_set.begin(), end_set.end(), i) != end_set.end();
  });
  a.start_node_count = start_nodes.size();
  a.end_node_count = end_nodes.size();
  return a;
}

Result<CoordinateAnalysis> analyze_coordinates(DatabaseClient& client, std::span<const Component> components,
                                               double start_lat, double start_lon, double end_lat, double end_lon,
                                               const std::optional<BoundingBox>& bbox) {
  namespace db = kr::database;
  // Both searches use the same radius and the same optional box; an error from either ends the
  // call before any locating.
  KR_TRY(const std::vector<NodeRow> start_nodes,
         db::find_routable_nodes_near(client, start_lat, start_lon, COORDINATE_SEARCH_RADIUS_M, bbox));
  KR_TRY(const std::vector<NodeRow> end_nodes,
         db::find_routable_nodes_near(client, end_lat, end_lon, COORDINATE_SEARCH_RADIUS_M, bbox));
  return locate_nodes(components, start_nodes, end_nodes);
}

Result<AnalysisResult> analyze_graph(DatabaseClient& client, const std::optional<BoundingBox>& bbox,
                                     const std::optional<Coordinates>& coords) {
  namespace db = kr::database;
  KR_LOG_INFO(kLog, "Starting graph analysis...");
  KR_LOG_INFO(kLog, "Loading nodes and edges from database...");
  KR_TRY(const std::vector<NodeRow> nodes, db::load_nodes(client, bbox));
  KR_TRY(const std::vector<EdgeData> edges, db::load_edges(client, bbox));
  // Both lists are loaded before either check, so an empty node set is reported even when edges
  // also came back empty.
  if (nodes.empty())
    return kr::fail("No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.");
  if (edges.empty())
    return kr::fail(
        "No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges table is "
        "populated (the OpenStreetMap import that fills nodes and routing_edges is a separate tool; see README.md).");
  KR_LOG_INFO(kLog, "Loaded {} nodes and {} edges", nodes.size(), edges.size());

  AnalysisResult result;
  {
    KR_LOG_INFO(kLog, "Building analysis graph...");
    const AnalysisGraph graph = build_analysis_graph(nodes, edges);
    KR_LOG_INFO(kLog, "Calculating graph statistics...");
    result.graph_stats = calculate_graph_statistics(graph, nodes, edges);
    KR_LOG_INFO(kLog, "Finding connected components...");
    result.components = find_connected_components(graph, nodes);
  }

  KR_LOG_INFO(kLog, "Loading way statistics...");
  // KR_TRY assigns straight into the result member, and an error returns at once with the partial
  // result discarded.
  KR_TRY(result.way_stats, db::load_way_statistics(client, bbox));
  KR_LOG_INFO(kLog, "Loading one-way road statistics...");
  KR_TRY(result.oneway_stats, db::load_oneway_statistics(client, bbox));
  KR_LOG_INFO(kLog, "Loading intersection nodes...");
  KR_TRY(const std::vector<db::IntersectionNode> intersections, db::load_intersection_nodes(client, bbox));
  result.intersection_count = intersections.size();

  // Without coordinates coordinate_analysis stays empty, which the console skips and the JSON
  // writes as null.
  if (coords) {
    KR_LOG_INFO(kLog, "Analyzing coordinates...");
    KR_TRY(result.coordinate_analysis, analyze_coordinates(client, result.components, coords->start_lat,
                                                           coords->start_lon, coords->end_lat, coords->end_lon, bbox));
  }
  return result;
}

// ---- Console report -------------------------------------------------------

std::string format_number(std::uint64_t n) {
  // Example 1234567: seven digits, so commas go before index 1 (six remain) and index 4 (three
  // remain), giving "1,234,567".
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The i > 0 test keeps a comma off the front of a number whose length is a multiple of three,
    // such as "123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

namespace {

// The way and one-way counts are signed in the database record but never
// negative.
std::string fmt_count(std::int64_t n) { return format_number(static_cast<std::uint64_t>(n)); }

// A zero total gives 0.0 rather than a division by zero; the result has one decimal, so 3 of 40
// prints 7.5.
Fixed pct(double part, double total) { return Fixed(total == 0.0 ? 0.0 : part / total * 100.0, 1); }

double dbl(std::uint64_t v) { return static_cast<double>(v); }
double dbl(std::int64_t v) { return static_cast<double>(v); }

// Each block of the report appends its lines; percentages of nodes are of
// the graph's node count.
class ReportText {
 public:
  // The node count is cached once as the denominator for every node and component percentage.
  explicit ReportText(const AnalysisResult& r) : r_(r), n_(dbl(r.graph_stats.total_nodes)) {}

  // The rvalue qualifier means the text is moved out once, after all blocks have been appended.
  std::string take() && { return std::move(out_); }

  void graph_statistics() {
    const GraphStatistics& g = r_.graph_stats;
    out_ += "\n=== Graph Analysis Results ===\n\n";
    out_ += "Graph Statistics:\n";
    line("  Total nodes: {}\n", format_number(g.total_nodes));
    line("  Total edges: {}\n", format_number(g.total_edges));
    line("  Average node degree: {}\n", Fixed(g.avg_node_degree, 2));
    line("  Isolated nodes (degree 0): {} ({}%)\n", format_number(g.isolated_nodes), pct(dbl(g.isolated_nodes), n_));
    line("  Dead ends (degree 1): {} ({}%)\n", format_number(g.dead_ends), pct(dbl(g.dead_ends), n_));
    line("  Highly connected nodes (degree > 4): {} ({}%)\n", format_number(g.highly_connected_nodes),
         pct(dbl(g.highly_connected_nodes), n_));
  }

  void components() {
    const auto& comps = r_.components;
    out_ += "\nConnected Components:\n";
    line("  Total components: {}\n", format_number(comps.size()));
    // The front entry is the largest only because find_connected_components sorted the list.
    if (!comps.empty())
      line("  Largest component: {} nodes ({}%)\n", format_number(comps.front().size), pct(dbl(comps.front().size), n_));
    const auto small = std::count_if(comps.begin(), comps.end(),
                                     [](const Component& c) { return c.size < SMALL_COMPONENT_BELOW; });
    line("  Isolated components (< 10 nodes): {}\n", format_number(static_cast<std::uint64_t>(small)));
    // With a single component the top list would repeat the largest line, so it is printed only
    // for two or more.
    if (comps.size() < 2) return;
    out_ += "\n  Top 5 largest components:\n";
    for (std::size_t i = 0; i < std::min(TOP_COMPONENTS, comps.size()); ++i)
      line("    Component {}: {} nodes ({}%)\n", i + 1, format_number(comps[i].size), pct(dbl(comps[i].size), n_));
  }

  void ways() {
    const auto& ways = r_.way_stats;
    out_ += "\nWay Connectivity:\n";
    line("  Total ways/road segments: {}\n", fmt_count(ways.total_ways));
    line("  Average nodes per way: {}\n", Fixed(ways.avg_nodes_per_way, 1));
    line("  Ways with no connections: {} ({}%)\n", fmt_count(ways.ways_with_no_connections),
         pct(dbl(ways.ways_with_no_connections), dbl(ways.total_ways)));
  }

  void one_way_roads() {
    const auto& oneway = r_.oneway_stats;
    out_ += "\nOne-way Roads:\n";
    const double directed = dbl(oneway.oneway_edges) + dbl(oneway.bidirectional_edges);
    // With no directed edges the heading is still printed but the block has no lines, avoiding
    // percentages of zero.
    if (directed == 0.0) return;
    line("  One-way edges: {} ({}%)\n", fmt_count(oneway.oneway_edges), pct(dbl(oneway.oneway_edges), directed));
    line("  Bidirectional edges: {} ({}%)\n", fmt_count(oneway.bidirectional_edges),
         pct(dbl(oneway.bidirectional_edges), directed));
  }

  void intersections() {
    out_ += "\nIntersections:\n";
    line("  Nodes shared by multiple ways: {}\n", format_number(r_.intersection_count));
  }

  void coordinate_analysis() {
    const auto& ca = r_.coordinate_analysis;
    if (!ca) return;
    out_ += "\nCoordinate Analysis:\n";
    line("  Start point nodes found: {}\n", ca->start_node_count);
    line("  End point nodes found: {}\n", ca->end_node_count);
    // Prints the sorted position returned by locate_nodes and that component's size, not
    // Component::id.
    component_line("Start", ca->start_component_id);
    component_line("End", ca->end_component_id);
    // When no nodes were found near either point, same_component is false, so this prints the
    // different-components message.
    out_ += ca->same_component ? "  Start and end points are in the same component (route should be possible)\n"
                               : "  Start and end points are in DIFFERENT components (route NOT possible)\n";
  }

  void issues() {
    const auto& ways = r_.way_stats;
    std::vector<std::string> issues;
    // Only two or more components are an issue here; a single component adds no line.
    if (r_.components.size() >= 2)
      issues.push_back(fmt::format("  Graph has {} disconnected components", r_.components.size()));
    if (r_.graph_stats.isolated_nodes > 0)
      issues.push_back(fmt::format("  {} isolated nodes (degree 0)", format_number(r_.graph_stats.isolated_nodes)));
    if (ways.ways_with_no_connections > 0)
      issues.push_back(fmt::format("  {} ways are not connected to other ways ({}%)",
                                   fmt_count(ways.ways_with_no_connections),
                                   pct(dbl(ways.ways_with_no_connections), dbl(ways.total_ways))));
    // This is true only when coordinates were analysed, so a run without them never reports the
    // pair as disconnected.
    if (disconnected())
      issues.emplace_back("  Start and end points are in different components - route calculation will fail");
    out_ += "\nIssues Found:\n";
    if (issues.empty()) out_ += "  No major issues detected\n";
    for (const std::string& issue : issues) {
      out_ += issue;
      out_ += '\n';
    }
  }

  void recommendations() {
    out_ += "\nRecommendations:\n";
    // The recommendations repeat the issue conditions, so a clean run prints only the heading.
    if (r_.components.size() >= 2) {
      out_ += "  - Check for missing road segments that should connect components\n";
      out_ += "  - Verify OSM data completeness in the area\n";
    }
    if (r_.way_stats.ways_with_no_connections > 0)
      out_ += "  - Review ways with no connections - they may be isolated or need additional segments\n";
    if (disconnected())
      out_ += "  - Start and end points are disconnected - try different coordinates or check data coverage\n";
  }

 private:
  template <class... Args>
  void line(fmt::format_string<Args...> text, Args&&... args) {
    fmt::format_to(std::back_inserter(out_), text, std::forward<Args>(args)...);
  }

  void component_line(const char* which, const std::optional<std::uint64_t>& id) {
    const auto& comps = r_.components;
    // The bounds check covers an absent id and any position past the end of the component list.
    if (id && *id < comps.size())
      line("  {} point component: Component {} ({} nodes)\n", which, *id, format_number(comps[*id].size));
    else
      line("  {} point component: Not found in any component\n", which);
  }

  // An absent coordinate analysis counts as not disconnected.
  bool disconnected() const { return r_.coordinate_analysis && !r_.coordinate_analysis->same_component; }

  const AnalysisResult& r_;
  const double n_;
  std::string out_;
};

}  // namespace

// The block order fixes the report layout; each block appends to the same buffer and reads only
// the result.
std::string results_text(const AnalysisResult& r) {
  ReportText text(r);
  text.graph_statistics();
  text.components();
  text.ways();
  text.one_way_roads();
  text.intersections();
  text.coordinate_analysis();
  text.issues();
  text.recommendations();
  return std::move(text).take();
}

void display_results(const AnalysisResult& result) { kr::console::print(results_text(result)); }

// ---- JSON report ------------------------------------------------------------

std::string results_json(const AnalysisResult& r) {
  JsonWriter w;
  w.open('{');

  const GraphStatistics& g = r.graph_stats;
  w.key("graph_stats");
  w.open('{');
  w.field("total_nodes", g.total_nodes);
  w.field("total_edges", g.total_edges);
  w.key("avg_node_degree");
  w.number(g.avg_node_degree);
  w.field("isolated_nodes", g.isolated_nodes);
  w.field("dead_ends", g.dead_ends);
  w.field("highly_connected_nodes", g.highly_connected_nodes);
  w.key("degree_distribution");
  w.open('{');
  // Any key order is allowed; ascending degrees keep reports comparable.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> degrees(g.degree_distribution.begin(),
                                                               g.degree_distribution.end());
  // Degrees are unique keys, so sorting the pairs orders them by degree alone.
  std::sort(degrees.begin(), degrees.end());
  for (const auto& [degree, count] : degrees) w.field(std::to_string(degree), count);
  w.close('}');
  w.close('}');

  w.key("components");
  w.open('[');
  // Every node id of every component is written, so the file grows with the node count, unlike the
  // console report.
  for (const Component& c : r.components) {
    w.open('{');
    w.field("id", c.id);
    w.field("size", c.size);
    w.key("node_ids");
    w.open('[');
    for (const std::int64_t id : c.node_ids) w.integer(id);
    w.close(']');
    w.close('}');
  }
  w.close(']');

  w.key("way_stats");
  w.open('{');
  w.field("total_ways", r.way_stats.total_ways);
  w.field("total_road_segments", r.way_stats.total_road_segments);
  w.key("avg_nodes_per_way");
  w.number(r.way_stats.avg_nodes_per_way);
  w.field("ways_with_no_connections", r.way_stats.ways_with_no_connections);
  w.close('}');

  w.key("oneway_stats");
  w.open('{');
  w.field("oneway_edges", r.oneway_stats.oneway_edges);
  w.field("bidirectional_edges", r.oneway_stats.bidirectional_edges);
  w.field("total_edges", r.oneway_stats.total_edges);
  w.close('}');

  w.field("intersection_count", r.intersection_count);

  w.key("coordinate_analysis");
  // The key is written first either way, so the value is either the object or null.
  if (const auto& ca = r.coordinate_analysis) {
    w.open('{');
    w.key("start_component_id");
    w.optional_integer(ca->start_component_id);
    w.key("end_component_id");
    w.optional_integer(ca->end_component_id);
    w.key("same_component");
    w.boolean(ca->same_component);
    w.field("start_node_count", ca->start_node_count);
    w.field("end_node_count", ca->end_node_count);
    w.close('}');
  } else {
    w.null();
  }

  w.close('}');
  return std::move(w).take();
}

Status save_results_to_file(const AnalysisResult& result, const std::string& path,
                            std::span<const RunInput> inputs) {
  // The whole JSON text is built in memory before the file is touched.
  const std::string text = results_json(result);
  // The message below is chosen from the step left by write_whole_file, starting from Create.
  WriteStep step = WriteStep::Create;
  if (auto written = write_whole_file(path, text, inputs, &step); !written) {
    // Only the last entry of the error chain is kept; the create or write message with the echoed
    // path is then added as context.
    kr::Error err(written.error().chain().back());
    return std::unexpected(std::move(err).context(
        (step == WriteStep::Write ? "Failed to write to file: " : "Failed to create output file: ") +
        kr::unicode::echoed(path)));
  }
  return {};
}

}  // namespace trevix::analysis
