/*
 * Checks the report helpers: rounding to one or two decimals, the JSON number and pretty-printing
 * rules, route measurement over a mapped graph file, the fast-route text report and GeoJSON
 * document, and whole-file writes. The graph tests write a small four-node file with
 * fixtures::TempGraphFile and open it with MappedGraph::open before measuring a node path, while
 * the report tests fill RouteMetrics by hand. ScratchDir gives each file-writing test its own
 * directory, whose sorted listing shows whether a temporary file was left behind.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "korvane_routing/core/numtext.hpp"
#include "graph_writer.hpp"
#include "output_file.hpp"
#include "report.hpp"

namespace trevix {
namespace {

namespace fs = std::filesystem;
using fixtures::GraphDescription;
using fixtures::GraphEdge;
using fixtures::kFlagElevation;
using fixtures::TempGraphFile;
using korvane_routing::graph::MappedGraph;

// Binary mode keeps the bytes exactly as written; a file that cannot be opened yields an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory under the temporary directory, removed afterwards.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "trevix-report-XXXXXX").string();
    // mkdtemp replaces the Xs in tmpl's own buffer and creates the directory, so path takes the
    // edited buffer.
    path = ::mkdtemp(tmpl.data());
  }
  // remove_all also deletes whatever files a test left inside.
  ~ScratchDir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    // Sorted so a listing compares equal whatever order the directory returns.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Rounding, HalvesGoAwayFromZeroInTheArgumentsWidth) {
  // 2.25 and 0.125 are exact in binary, so these are true halves; they land at 2.3 and 0.13, away
  // from zero on both signs.
  EXPECT_EQ(round1(2.25), 2.3);
  EXPECT_EQ(round1(-2.25), -2.3);
  EXPECT_EQ(round2(0.125), 0.13);
  EXPECT_EQ(round2(-0.125), -0.13);
  EXPECT_EQ(round1(2.5f), 2.5f);
  // A 32-bit elevation is rounded in 32 bits and keeps that float's digits
  // once widened.
  EXPECT_EQ(static_cast<double>(round1(412.34f)), 412.29998779296875);
  // The double 412.34 rounds to the double nearest 412.3, unlike the float case above.
  EXPECT_EQ(round1(412.34), 412.3);
  // NaN passes through unchanged.
  EXPECT_TRUE(std::isnan(round1(std::numeric_limits<double>::quiet_NaN())));
}

TEST(JsonText, FloatsAreShortestRoundTripAndWholeValuesKeepPointZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values such as 1235.0 keep ".0", 0.0001 stays fixed while 1e-5 and 1e16 switch to
  // exponent form with a sign and two exponent digits, and every non-finite value becomes null.
  const std::vector<std::pair<double, std::string>> cases = {
      {1235.0, "1235.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {1e16, "1e+16"},
      {123456789012345.6, "123456789012345.6"},
      {412.29998779296875, "412.29998779296875"},
      // Two shortest candidates: the one nearer the exact value (ties to even).
      {822.71612548828125, "822.7161254882812"},
      // Grisu2 would write 116.05656573862029 here.
      {116.05656573862029, "116.0565657386203"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // The expected text is streamed on failure to name the failing case.
  for (const auto& [v, text] : cases) EXPECT_EQ(korvane_routing::numtext::json(v), text) << text;
}

TEST(JsonText, PrettyLayoutSortsKeysByBytesWithoutTrailingNewline) {
  // Keys are inserted out of order and come out ordered by byte, so "B" precedes "a"; empty
  // containers print as {} and [], NaN as null, quote and newline are escaped, and the largest
  // uint64 prints in full.
  Json doc = Json::object();
  doc["b"] = Json::array({1, 2.5, Json::array(), "x\"y\n"});
  doc["a"] = Json::object();
  doc["B"] = true;
  doc["n"] = nullptr;
  doc["f"] = std::numeric_limits<double>::quiet_NaN();
  doc["u"] = std::uint64_t{18446744073709551615u};
  const auto text = dump_json(doc);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"B\": true,\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    [],\n"
            "    \"x\\\"y\\n\"\n"
            "  ],\n"
            "  \"f\": null,\n"
            "  \"n\": null,\n"
            "  \"u\": 18446744073709551615\n"
            "}");
}

TEST(JsonText, InvalidUtf8IsAnErrorNotAThrow) {
  Json doc = Json::object();
  // These two bytes are not valid UTF-8; dump_json must return an error carrying its message
  // instead of throwing.
  doc["name"] = std::string("\xff\xfe");
  const auto text = dump_json(doc);
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), testing::HasSubstr("Failed to serialize JSON"));
}

// Four nodes going north, 111 m apart, edges both ways. The first step
// climbs 100 -> 412.3 m, the second carries no elevation, the third descends
// to 398.7 m. Node 1 has a second, elevation-less edge to node 2 listed first.
GraphDescription chain() {
  GraphDescription d;
  d.nodes = {{47.000f, 9.5f, 100}, {47.001f, 9.5f, 101}, {47.002f, 9.5f, 102}, {47.003f, 9.5f, 103}};
  // Heights are decimetres: 1000 is 100 m, 4123 is 412.3 m, 3987 is 398.7 m. The second 1 -> 2
  // edge would give 999.9 m if it were picked, pushing the maximum.
  d.edges = {
      {.source = 0, .target = 1, .length_dm = 1112, .flags = kFlagElevation, .from_elevation_dm = 1000,
       .to_elevation_dm = 4123},
      {.source = 1, .target = 0, .length_dm = 1112},
      {.source = 1, .target = 2, .length_dm = 1112},
      {.source = 1, .target = 2, .length_dm = 1500, .flags = kFlagElevation, .from_elevation_dm = 1,
       .to_elevation_dm = 9999},
      {.source = 2, .target = 1, .length_dm = 1112},
      {.source = 2, .target = 3, .length_dm = 1112, .flags = kFlagElevation, .from_elevation_dm = 4123,
       .to_elevation_dm = 3987},
      {.source = 3, .target = 2, .length_dm = 1112},
  };
  return d;
}

TEST(MeasureGraphRoute, SumsStepsAndTakesElevationsFromTheFirstMatchingEdge) {
  TempGraphFile file(chain());
  auto g = MappedGraph::open(file.path());
  ASSERT_TRUE(g.has_value()) << g.error().message();
  const std::vector<std::uint32_t> path = {0, 1, 2, 3};
  // For each consecutive pair the first edge from the earlier node to the later one supplies the
  // later position's elevation.
  const RouteMetrics m = measure_graph_route(*g, path);

  // Three steps of 0.001 degree of latitude, about 111 m each.
  EXPECT_DOUBLE_EQ(m.distance_m, 333.4015363411833);
  ASSERT_EQ(m.positions.size(), 4u);
  EXPECT_FALSE(m.positions[0].elevation_m.has_value());
  EXPECT_EQ(m.positions[1].elevation_m, 412.3f);
  EXPECT_FALSE(m.positions[2].elevation_m.has_value());  // first 1 -> 2 edge has none
  EXPECT_EQ(m.positions[3].elevation_m, 398.7f);
  EXPECT_EQ(m.positions[3].lat, static_cast<double>(47.003f));
  EXPECT_TRUE(m.elevation_seen);
  // Each climb runs from an edge's from-elevation to its to-elevation: ascent 412.3 - 100 = 312.3,
  // descent 412.3 - 398.7 = 13.6, both computed in float and then widened.
  EXPECT_EQ(m.total_ascent_m, static_cast<double>(412.3f - 100.0f));
  EXPECT_EQ(m.total_descent_m, -static_cast<double>(398.7f - 412.3f));
  // Only to-elevations count: the start's 100 m is no minimum.
  EXPECT_EQ(m.min_elevation_m, 398.7f);
  EXPECT_EQ(m.max_elevation_m, 412.3f);
}

TEST(MeasureGraphRoute, SingleNodeHasNoLengthAndNoElevation) {
  TempGraphFile file(chain());
  auto g = MappedGraph::open(file.path());
  ASSERT_TRUE(g.has_value());
  const std::vector<std::uint32_t> path = {0};
  // A one-node path has no step, so no edge is looked up and no elevation is seen.
  const RouteMetrics m = measure_graph_route(*g, path);
  EXPECT_EQ(m.distance_m, 0.0);
  EXPECT_EQ(m.positions.size(), 1u);
  EXPECT_FALSE(m.elevation_seen);
  EXPECT_FALSE(m.min_elevation_m.has_value());
}

// Profile, cost unit, start, end and route node count, in the order the text report prints them.
RouteSummary summary() { return {"car-fast", "time (seconds)", {47.0, 9.5}, {47.25, 9.125}, 3}; }

TEST(FastReport, PrintsEveryLineInItsNumberForm) {
  RouteMetrics m;
  m.distance_m = 1234.5;
  const FastRouteFacts facts{61.25, 42, 0.375};
  // The lambda supplies the total time. The printed numbers show the text rounding: 1234.5 m
  // becomes 1.23 km, 61.25 prints as 61.2, 0.375 as 0.4 and 12.25 as 12.2, while the GeoJSON test
  // below writes 61.25 as 61.3.
  const std::string plain = fast_route_report_text(summary(), facts, m, [] { return 12.25; });
  EXPECT_EQ(plain,
            "\n=== Route Calculation Results (Fast) ===\n"
            "Profile: car-fast (time (seconds))\n"
            "Start: (47, 9.5)\n"
            "End: (47.25, 9.125)\n"
            "Route nodes: 3\n"
            "Total distance: 1.23 km\n"
            "Total cost: 61.2 time (seconds)\n"
            "Nodes explored: 42\n"
            "Route time: 0.4 ms\n"
            "Total time: 12.2 ms\n");

  // Climbs 10 -> 15 and 15 -> 12.5 give +5 and -2.5 m; the elevation block appears only once a
  // climb was added, whole metres print 2.5 as 2, and the minimum is 12.5 (printed 12), not 10,
  // since only to-elevations count.
  m.add_climb(10.0f, 15.0f);
  m.add_climb(15.0f, 12.5f);
  const std::string hilly = fast_route_report_text(summary(), facts, m, [] { return 1.0; });
  EXPECT_THAT(hilly, testing::EndsWith("Total time: 1.0 ms\n"
                                       "\n--- Elevation Profile ---\n"
                                       "Total ascent:    5 m\n"
                                       "Total descent:   2 m\n"
                                       "Min elevation:   12 m\n"
                                       "Max elevation:   15 m\n"));
}

TEST(RouteGeoJson, WritesTheFastDocumentWithoutElevationKeysWhenNoneWasSeen) {
  RouteMetrics m;
  // A NaN distance becomes distance_km null.
  m.distance_m = std::numeric_limits<double>::quiet_NaN();
  m.positions = {{9.5, 47.0, std::nullopt}, {9.125, 47.25, 412.3f}};
  const FastRouteFacts facts{61.25, 42, 0.375};
  // The first position lacks an elevation and writes two coordinates, the second adds its float
  // widened to 412.29998779296875; properties get no elevation keys because no climb was added,
  // and start and end list 9.5 before 47.0, the reverse of the summary's order.
  const auto text = dump_json(build_route_geojson(m, fast_route_properties(summary(), facts, m)));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            9.5,
            47.0
          ],
          [
            9.125,
            47.25,
            412.29998779296875
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "cost_unit": "time (seconds)",
        "distance_km": null,
        "end": [
          9.125,
          47.25
        ],
        "nodes_explored": 42,
        "profile": "car-fast",
        "route_nodes": 3,
        "route_time_ms": 0.4,
        "start": [
          9.5,
          47.0
        ],
        "total_cost": 61.3
      },
      "type": "Feature"
    }
  ],
  "type": "FeatureCollection"
})json");
}

TEST(WholeFileWrite, ReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const fs::path target = dir.path / "route.geojson";
  { std::ofstream(target) << "an older and much longer content"; }
  ::chmod(target.c_str(), 0640);

  // The old content is longer than "new", so leftover bytes would show if the file were rewritten
  // without truncation; the 0640 mode set above must survive the replacement.
  ASSERT_TRUE(write_whole_file(target.string(), "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the target remains, so no temporary file from the replacement is left in the directory.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"route.geojson"});
}

TEST(WholeFileWrite, ALinkStaysALinkAndItsTargetIsReplaced) {
  ScratchDir dir;
  const fs::path real = dir.path / "real.json", link = dir.path / "link.json";
  { std::ofstream(real) << "old"; }
  fs::create_symlink(real, link);
  // Writing through the link changes the file it points at and leaves the link itself in place.
  ASSERT_TRUE(write_whole_file(link.string(), "new").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "new");
}

TEST(WholeFileWrite, APipeIsWrittenDirectly) {
  ScratchDir dir;
  const fs::path fifo = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened first and non-blocking, so this open returns at once and the write finds a reader on
  // the pipe.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_whole_file(fifo.string(), "through").has_value());
  char buf[16] = {};
  // 7 is the length of "through", written straight into the pipe.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "through");
  ::close(reader);
  // The pipe is still a FIFO, not swapped for a regular file.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The commands hand this error on unchanged, so it is the system's reason
// alone: a wrapped context would show as a "Caused by:" block.
TEST(WholeFileWrite, FailuresAreTheSystemsReasonWithoutCauses) {
  ScratchDir dir;
  // The parent directory does not exist.
  const std::string missing = (dir.path / "no-such-dir" / "route.geojson").string();
  auto r = write_whole_file(missing, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"No such file or directory"});

  fs::create_directory(dir.path / "sub");
  // The target is a directory; it must stay untouched with nothing created beside it.
  r = write_whole_file((dir.path / "sub").string(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Is a directory"});
  EXPECT_TRUE(fs::is_directory(dir.path / "sub"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"sub"});
}

}  // namespace
}  // namespace trevix
