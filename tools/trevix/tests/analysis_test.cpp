/*
 * Unit tests for the analysis stages taken one at a time. They cover building the undirected
 * graph, computing statistics and connected components, placing the route ends in components,
 * rendering the text and JSON reports, and writing the report file. The helpers give every node
 * the same coordinate and set only the endpoints on each edge, so these tests exercise topology
 * alone. The report tests build AnalysisResult values by hand rather than running the pipeline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.hpp"

namespace trevix::analysis {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::UnorderedElementsAre;

// Every node sits at 47.0, 8.0; none of the functions tested here use position.
std::vector<NodeRow> nodes(std::initializer_list<std::int64_t> ids) {
  std::vector<NodeRow> out;
  for (const auto id : ids) out.push_back({id, 47.0, 8.0});
  return out;
}

// Only from_node and to_node are set; every other field keeps its default.
std::vector<EdgeData> edges(std::initializer_list<std::pair<std::int64_t, std::int64_t>> pairs) {
  std::vector<EdgeData> out;
  for (const auto& [from, to] : pairs) {
    EdgeData e;
    e.from_node = from;
    e.to_node = to;
    out.push_back(e);
  }
  return out;
}

// Projects components to their sizes and ids, so the sort order can be compared as a plain vector.
std::vector<std::uint64_t> sizes(const std::vector<Component>& cs) {
  std::vector<std::uint64_t> out;
  for (const auto& c : cs) out.push_back(c.size);
  return out;
}
std::vector<std::uint64_t> ids(const std::vector<Component>& cs) {
  std::vector<std::uint64_t> out;
  for (const auto& c : cs) out.push_back(c.id);
  return out;
}

// ---- graph ----------------------------------------------------------------

TEST(AnalysisGraph, UndirectedListsKeepDuplicatesSelfLoopsAndUnlistedEnds) {
  const auto ns = nodes({1, 2, 3, 1});  // the repeated 1 is reset, not doubled
  // The pair 1→2 and 2→1 each add both directions, so 1 lists 2 twice; 2→9 points at a node that
  // is not listed.
  const auto es = edges({{1, 2}, {2, 1}, {3, 3}, {2, 9}});
  const AnalysisGraph g = build_analysis_graph(ns, es);
  // Four keys: the three distinct listed ids plus the unlisted 9, which gains an entry only from
  // an edge.
  EXPECT_EQ(g.size(), 4u);
  EXPECT_THAT(g.at(1), ElementsAre(2, 2));
  EXPECT_THAT(g.at(2), ElementsAre(1, 1, 9));
  // A self-loop adds the node to its own list once for each end, giving two entries.
  EXPECT_THAT(g.at(3), ElementsAre(3, 3));
  EXPECT_THAT(g.at(9), ElementsAre(2));
  EXPECT_TRUE(build_analysis_graph(nodes({5}), {}).at(5).empty());
}

// ---- statistics -------------------------------------------------------------

TEST(GraphStatistics, DegreesOfDirectedPairsJunctionsAndLoops) {
  // A two-way road 1-2-3 and a junction 3 with two more two-way roads to 4
  // and 5; a single directed edge 6->7, a self-loop on 8, an isolated 9, and
  // an edge to 99, which is not listed.
  const auto ns = nodes({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto es =
      edges({{1, 2}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}, {3, 5}, {5, 3}, {6, 7}, {8, 8}, {5, 99}});
  const GraphStatistics s = calculate_graph_statistics(build_analysis_graph(ns, es), ns, es);
  EXPECT_EQ(s.total_nodes, 9u);
  EXPECT_EQ(s.total_edges, 11u);
  // 22 is the total degree, the 11 edges counted at both ends including the one to 99, divided by
  // the 9 listed nodes.
  EXPECT_EQ(s.avg_node_degree, 22.0 / 9.0);
  EXPECT_EQ(s.isolated_nodes, 1u);
  // 6, 7 and the unlisted 99 have degree 1; the ends 1 and 4 of two-way
  // roads have 2; 5 has 3; the through node 2 has 4; the junction 3 has 6.
  EXPECT_EQ(s.dead_ends, 3u);
  EXPECT_EQ(s.highly_connected_nodes, 1u);
  // The self-loop gives 8 degree 2, so degree 2 holds 1, 4 and 8; 99 adds to degree 1 although it
  // is not a listed node.
  EXPECT_THAT(s.degree_distribution,
              UnorderedElementsAre(std::pair<const std::uint64_t, std::uint64_t>{0, 1}, std::pair{1ul, 3ul},
                                   std::pair{2ul, 3ul}, std::pair{3ul, 1ul}, std::pair{4ul, 1ul},
                                   std::pair{6ul, 1ul}));
}

TEST(GraphStatistics, WithoutEdgesEveryNodeIsIsolated) {
  const auto ns = nodes({1, 2, 3});
  // With no edges, each listed node gets degree 0.
  const GraphStatistics s = calculate_graph_statistics({}, ns, {});
  EXPECT_EQ(s.isolated_nodes, 3u);
  EXPECT_EQ(s.avg_node_degree, 0.0);
  EXPECT_THAT(s.degree_distribution, UnorderedElementsAre(std::pair<const std::uint64_t, std::uint64_t>{0, 3}));
  // No nodes at all yields an average of 0.0 rather than a division by zero.
  EXPECT_EQ(calculate_graph_statistics({}, {}, {}).avg_node_degree, 0.0);
}

// ---- components -------------------------------------------------------------

TEST(ConnectedComponents, BreadthFirstOrderAndStableSizeSort) {
  // Sizes 3, 5, 3 in discovery order; the middle one is a star whose
  // neighbours are visited in edge order.
  const auto ns = nodes({1, 2, 3, 10, 11, 12, 13, 14, 20, 21, 22});
  // Discovered in order as {1,2,3} with id 0, {10..14} with id 1 and {20,21,22} with id 2.
  const auto es = edges({{1, 2}, {2, 3}, {10, 13}, {10, 11}, {13, 14}, {11, 12}, {20, 21}, {22, 21}});
  const auto cs = find_connected_components(build_analysis_graph(ns, es), ns);
  EXPECT_EQ(sizes(cs), (std::vector<std::uint64_t>{5, 3, 3}));
  // Sorting by size, largest first, keeps the equal-sized ids 0 and 2 in discovery order.
  EXPECT_EQ(ids(cs), (std::vector<std::uint64_t>{1, 0, 2}));
  // From 10 the edge order gives 13 then 11; from 13 comes 14 and from 11 comes 12, giving 10, 13,
  // 11, 14, 12.
  EXPECT_THAT(cs[0].node_ids, ElementsAre(10, 13, 11, 14, 12));
  // 22 is reached through 21, because the edge 22→21 also adds 22 to 21's list.
  EXPECT_THAT(cs[2].node_ids, ElementsAre(20, 21, 22));
}

TEST(ConnectedComponents, UnlistedEndsJoinOnlyWhenReached) {
  // 2 is reached from 1 through the unlisted 9; 7-8 is reached from no
  // listed node, so it forms no component. A self-loop stays one node.
  const auto ns = nodes({1, 2, 5});
  const auto es = edges({{1, 9}, {9, 2}, {7, 8}, {5, 5}});
  const auto cs = find_connected_components(build_analysis_graph(ns, es), ns);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_THAT(cs[0].node_ids, ElementsAre(1, 9, 2));
  EXPECT_THAT(cs[1].node_ids, ElementsAre(5));
}

TEST(ConnectedComponents, WithoutEdgesOneComponentPerNodeInListOrder) {
  const auto ns = nodes({4, 2, 7});
  // Equal single-node components keep list order, so ids 0, 1, 2 belong to 4, 2, 7.
  const auto cs = find_connected_components(build_analysis_graph(ns, {}), ns);
  EXPECT_EQ(ids(cs), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_THAT(cs[1].node_ids, ElementsAre(2));
}

// ---- coordinate location ------------------------------------------------------

Component comp(std::uint64_t id, std::vector<std::int64_t> node_ids) {
  // The size is taken from the id count, so it always matches node_ids.
  return {id, node_ids.size(), std::move(node_ids)};
}

TEST(LocateNodes, IndicesAreSortedPositionsAndSharingDecides) {
  // Positions 0..5 by size; the start touches 0 and 3, the end 3 and 5.
  const std::vector<Component> cs = {comp(4, {1, 2, 3, 4, 5, 6}), comp(0, {10, 11, 12, 13}), comp(1, {20, 21, 22}),
                                     comp(2, {30, 31}),           comp(5, {40, 41}),         comp(3, {50})};
  // The reported indices are sorted positions, not Component.id. The start hits positions 3, 0, 3
  // and reports 0; the end hits 5 and 3 and reports 3. same_component is true because both touch
  // position 3, even though 0 and 3 differ.
  const CoordinateAnalysis a = locate_nodes(cs, nodes({30, 2, 31, 77}), nodes({50, 31}));
  EXPECT_EQ(a.start_component_id, 0u);
  EXPECT_EQ(a.end_component_id, 3u);
  EXPECT_TRUE(a.same_component);
  EXPECT_EQ(a.start_node_count, 4u);  // 77 lies in no component but is counted
  EXPECT_EQ(a.end_node_count, 2u);

  const CoordinateAnalysis apart = locate_nodes(cs, nodes({10}), nodes({20, 21}));
  EXPECT_EQ(apart.start_component_id, 1u);
  EXPECT_EQ(apart.end_component_id, 2u);
  EXPECT_FALSE(apart.same_component);

  // No start nodes gives nullopt; 99 lies in no component, so the end is also nullopt but still
  // counted as one node found.
  const CoordinateAnalysis none = locate_nodes(cs, {}, nodes({99}));
  EXPECT_EQ(none.start_component_id, std::nullopt);
  EXPECT_EQ(none.end_component_id, std::nullopt);
  EXPECT_FALSE(none.same_component);
  EXPECT_EQ(none.end_node_count, 1u);
}

// ---- console report -----------------------------------------------------------

TEST(FormatNumber, ThousandsSeparators) {
  struct Case {
    std::uint64_t n;
    const char* text;
  };
  // The last case is the largest uint64_t value, so grouping holds across the full range.
  for (const Case& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"}, Case{12345, "12,345"},
                        Case{1000000, "1,000,000"}, Case{18446744073709551615u, "18,446,744,073,709,551,615"}})
    EXPECT_EQ(format_number(c.n), c.text) << c.n;
}

// Hand-made figures: 20000 / 5019 gives degree 3.98, 1200 / 5019 is 23.9%, and only the 7-node
// component counts as isolated (< 10 nodes).
AnalysisResult sample_result() {
  AnalysisResult r;
  r.graph_stats.total_nodes = 5019;
  r.graph_stats.total_edges = 10000;
  r.graph_stats.avg_node_degree = 2.0 * 10000 / 5019;
  r.graph_stats.isolated_nodes = 3;
  r.graph_stats.dead_ends = 40;
  r.graph_stats.highly_connected_nodes = 1200;
  r.graph_stats.degree_distribution = {{0, 3}, {1, 40}};
  // Components are given already sorted by size; the report numbers them by position, not by id.
  r.components = {Component{2, 5000, {}}, Component{0, 12, {}}, Component{1, 7, {}}};
  r.way_stats = {1234, 1234, 4.25, 3};
  r.oneway_stats = {10, 9990, 10000};
  r.intersection_count = 1500;
  return r;
}

TEST(ResultsText, FullReportWithDisconnectedCoordinates) {
  AnalysisResult r = sample_result();
  // Fields in order: start index 0, no end index, not the same component, 3 start nodes, 0 end
  // nodes.
  r.coordinate_analysis = CoordinateAnalysis{0, std::nullopt, false, 3, 0};
  EXPECT_EQ(results_text(r),
            "\n=== Graph Analysis Results ===\n\n"
            "Graph Statistics:\n"
            "  Total nodes: 5,019\n"
            "  Total edges: 10,000\n"
            "  Average node degree: 3.98\n"
            "  Isolated nodes (degree 0): 3 (0.1%)\n"
            "  Dead ends (degree 1): 40 (0.8%)\n"
            "  Highly connected nodes (degree > 4): 1,200 (23.9%)\n"
            "\nConnected Components:\n"
            "  Total components: 3\n"
            "  Largest component: 5,000 nodes (99.6%)\n"
            "  Isolated components (< 10 nodes): 1\n"
            "\n  Top 5 largest components:\n"
            "    Component 1: 5,000 nodes (99.6%)\n"
            "    Component 2: 12 nodes (0.2%)\n"
            "    Component 3: 7 nodes (0.1%)\n"
            "\nWay Connectivity:\n"
            "  Total ways/road segments: 1,234\n"
            "  Average nodes per way: 4.2\n"  // 4.25 is exact: ties to even
            "  Ways with no connections: 3 (0.2%)\n"
            "\nOne-way Roads:\n"
            "  One-way edges: 10 (0.1%)\n"
            "  Bidirectional edges: 9,990 (99.9%)\n"
            "\nIntersections:\n"
            "  Nodes shared by multiple ways: 1,500\n"
            "\nCoordinate Analysis:\n"
            "  Start point nodes found: 3\n"
            "  End point nodes found: 0\n"
            "  Start point component: Component 0 (5,000 nodes)\n"
            "  End point component: Not found in any component\n"
            "  Start and end points are in DIFFERENT components (route NOT possible)\n"
            "\nIssues Found:\n"
            "  Graph has 3 disconnected components\n"
            "  3 isolated nodes (degree 0)\n"
            "  3 ways are not connected to other ways (0.2%)\n"
            "  Start and end points are in different components - route calculation will fail\n"
            "\nRecommendations:\n"
            "  - Check for missing road segments that should connect components\n"
            "  - Verify OSM data completeness in the area\n"
            "  - Review ways with no connections - they may be isolated or need additional segments\n"
            "  - Start and end points are disconnected - try different coordinates or check data coverage\n");
}

TEST(ResultsText, CleanSingleComponentReport) {
  // No way or one-way figures are set, so those sections rely on zero totals.
  AnalysisResult r;
  r.graph_stats.total_nodes = 1000000;
  r.graph_stats.total_edges = 2000000;
  r.graph_stats.avg_node_degree = 4.0;
  r.components = {Component{0, 1000000, {}}};
  r.coordinate_analysis = CoordinateAnalysis{0, 0, true, 20, 1};
  const std::string text = results_text(r);
  EXPECT_THAT(text, HasSubstr("  Total nodes: 1,000,000\n"));
  EXPECT_THAT(text, HasSubstr("  Total components: 1\n  Largest component: 1,000,000 nodes (100.0%)\n"
                              "  Isolated components (< 10 nodes): 0\n\nWay Connectivity:\n"));
  // Zero ways prints 0.0% rather than dividing by zero.
  EXPECT_THAT(text, HasSubstr("  Ways with no connections: 0 (0.0%)\n"));
  // With zero one-way totals the One-way Roads section prints its heading and no lines.
  EXPECT_THAT(text, HasSubstr("\nOne-way Roads:\n\nIntersections:\n"));
  EXPECT_THAT(text, HasSubstr("(route should be possible)\n"));
  EXPECT_THAT(text, HasSubstr("\nIssues Found:\n  No major issues detected\n\nRecommendations:\n"));
  EXPECT_TRUE(text.ends_with("\nRecommendations:\n")) << "no fallback recommendation";
}

TEST(ResultsText, ComponentCountsAndPercentagesBeyondTheNodeList) {
  AnalysisResult r;
  r.graph_stats.total_nodes = 2;
  // Percentages divide by total_nodes, so counts that include unlisted edge ends can go above
  // 100%: 3 / 2 = 150.0%.
  r.graph_stats.dead_ends = 3;  // edge ends outside the node list count too
  r.components.assign(1234, Component{0, 1, {}});
  const std::string text = results_text(r);
  EXPECT_THAT(text, HasSubstr("  Dead ends (degree 1): 3 (150.0%)\n"));
  EXPECT_THAT(text, HasSubstr("  Total components: 1,234\n"));
  // The issue line prints the raw count, without thousands separators.
  EXPECT_THAT(text, HasSubstr("  Graph has 1234 disconnected components\n"));
  EXPECT_THAT(text, HasSubstr("    Component 5: 1 nodes (50.0%)\n\nWay Connectivity:"));
  // Only the five largest components are listed.
  EXPECT_THAT(text, Not(HasSubstr("Component 6:")));
  EXPECT_THAT(text, Not(HasSubstr("Coordinate Analysis")));

  r.graph_stats.total_nodes = 0;
  r.components.clear();
  // With no components, the Largest component line and the top list are left out.
  EXPECT_THAT(results_text(r), HasSubstr("  Total components: 0\n  Isolated components (< 10 nodes): 0\n"));
}

// ---- JSON report ------------------------------------------------------------

TEST(ResultsJson, RecordsInFieldOrder) {
  AnalysisResult r;
  // Fields in order: nodes, edges, average, isolated, dead ends, highly connected, and a
  // distribution given out of order that the JSON shows sorted by key.
  r.graph_stats = {4, 3, 1.5, 1, 2, 0, {{2, 1}, {0, 1}, {1, 2}}};
  // Components are written in the order given, not re-sorted, and negative node ids pass through
  // unchanged.
  r.components = {Component{1, 2, {-7, 12}}, Component{0, 1, {5}}};
  r.way_stats = {2, 2, 3.0, 0};
  r.oneway_stats = {1, 2, 3};
  r.intersection_count = 1;
  r.coordinate_analysis = CoordinateAnalysis{1, std::nullopt, false, 1, 0};
  EXPECT_EQ(results_json(r), R"({
  "graph_stats": {
    "total_nodes": 4,
    "total_edges": 3,
    "avg_node_degree": 1.5,
    "isolated_nodes": 1,
    "dead_ends": 2,
    "highly_connected_nodes": 0,
    "degree_distribution": {
      "0": 1,
      "1": 2,
      "2": 1
    }
  },
  "components": [
    {
      "id": 1,
      "size": 2,
      "node_ids": [
        -7,
        12
      ]
    },
    {
      "id": 0,
      "size": 1,
      "node_ids": [
        5
      ]
    }
  ],
  "way_stats": {
    "total_ways": 2,
    "total_road_segments": 2,
    "avg_nodes_per_way": 3.0,
    "ways_with_no_connections": 0
  },
  "oneway_stats": {
    "oneway_edges": 1,
    "bidirectional_edges": 2,
    "total_edges": 3
  },
  "intersection_count": 1,
  "coordinate_analysis": {
    "start_component_id": 1,
    "end_component_id": null,
    "same_component": false,
    "start_node_count": 1,
    "end_node_count": 0
  }
})");
}

TEST(ResultsJson, EmptyContainersNonFiniteFloatsAndAbsentCoordinates) {
  AnalysisResult r;
  // 0.1 + 0.2 is written with the shortest digits that round-trip, not rounded for display.
  r.graph_stats.avg_node_degree = 0.1 + 0.2;
  // A NaN average is written as null.
  r.way_stats.avg_nodes_per_way = std::numeric_limits<double>::quiet_NaN();
  r.components = {Component{0, 0, {}}};
  const std::string json = results_json(r);
  EXPECT_THAT(json, HasSubstr("\"avg_node_degree\": 0.30000000000000004,\n"));
  EXPECT_THAT(json, HasSubstr("\"degree_distribution\": {}\n  },\n"));
  EXPECT_THAT(json, HasSubstr("\"node_ids\": []\n"));
  EXPECT_THAT(json, HasSubstr("\"avg_nodes_per_way\": null,\n"));
  EXPECT_TRUE(json.ends_with("  \"intersection_count\": 0,\n  \"coordinate_analysis\": null\n}")) << json;

  r.components.clear();
  EXPECT_THAT(results_json(r), HasSubstr("\"components\": [],\n"));
}

// ---- report file --------------------------------------------------------------

class ReportFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trevix-analysis-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(ReportFile, ReplacesAnExistingFileWithTheReport) {
  const fs::path path = dir_ / "report.json";
  // The prefill is longer than any report, so an exact match shows the file was truncated, not
  // overwritten in place.
  std::ofstream(path) << std::string(10000, 'x');
  const AnalysisResult r = sample_result();
  ASSERT_TRUE(save_results_to_file(r, path.string(), {}));
  EXPECT_EQ(slurp(path), results_json(r));
}

TEST_F(ReportFile, UnwritablePathNamesThePathAndTheReason) {
  // The missing parent directory makes opening fail, and no partial file may be left behind.
  const std::string path = (dir_ / "missing" / "report.json").string();
  const auto saved = save_results_to_file(AnalysisResult{}, path, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Failed to create output file: " + path);
  EXPECT_THAT(saved.error().causes(), ElementsAre("No such file or directory"));
  EXPECT_FALSE(fs::exists(path));

  // /dev/full opens fine but every write fails with ENOSPC, which exercises the write error
  // separately from the open error.
  const auto full = save_results_to_file(AnalysisResult{}, "/dev/full", {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Failed to write to file: /dev/full");
  EXPECT_THAT(full.error().causes(), ElementsAre("No space left on device"));
}

}  // namespace
}  // namespace trevix::analysis
