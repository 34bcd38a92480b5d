/*
 * Tests how MappedGraph opens a binary graph file and reads it across format versions 1 to 6,
 * using fixture-built files whose bytes are edited at offsets taken from the builder's layout.
 * Header and system failures must give exact messages, while broken optional parts (the
 * restriction payload, the embedded reverse index, the main-component bitset, the tref section)
 * are dropped or rebuilt, some with a WARN line, and the file still opens. Other tests cover the
 * INFO lines of open, edge decoding per version, the in-edge index and main component whether
 * mapped or computed, and corrupt structure, which is either rejected by the passes that build
 * indexes or clamped when read in place. open_path, open_bytes and open_desc capture the graph
 * logger during open and split its lines by level.
 */
#include "korvane_routing/graph.hpp"

#include "graph_format.hpp"
#include "graph_writer.hpp"
#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

namespace korvane_routing::graph {
namespace {

namespace fx = trevix::fixtures;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The open result with the log lines open wrote, split into WARN and INFO; lines of other levels
// are dropped.
struct Opened {
  Result<MappedGraph> graph;
  std::vector<std::string> warnings;  // message texts of the WARN lines
  std::vector<std::string> infos;
};

Opened open_path(const std::string& path) {
  // The capture spans only MappedGraph::open, so later calls on the graph add nothing; the
  // five-character level prefix is cut off each kept line.
  fx::LogCapture log("korvane_routing::graph");
  auto g = MappedGraph::open(path);
  Opened o{std::move(g), {}, {}};
  for (const std::string& line : log.take()) {
    if (line.starts_with("WARN ")) o.warnings.push_back(line.substr(5));
    if (line.starts_with("INFO ")) o.infos.push_back(line.substr(5));
  }
  return o;
}

// Keeps the file alive as long as the graph maps it, though the mapping would
// survive the unlink anyway.
struct OpenedFile {
  std::unique_ptr<fx::TempGraphFile> file;
  Opened o;
};

// The temp file is returned with the result so its path stays valid for filling {path} into
// expected warnings.
OpenedFile open_bytes(const std::vector<std::uint8_t>& bytes) {
  auto f = std::make_unique<fx::TempGraphFile>(bytes);
  Opened o = open_path(f->path());
  return {std::move(f), std::move(o)};
}

OpenedFile open_desc(const fx::GraphDescription& d) { return open_bytes(fx::build_graph_bytes(d).bytes); }

// 0 -> 1, 1 -> 0, 1 -> 2: node 1 is the seed, the component is {0, 1}.
fx::GraphDescription triangle(std::uint32_t version) {
  fx::GraphDescription d;
  d.version = version;
  // Node records are latitude, longitude and OSM id; the ids 100 to 102 show which node was read.
  d.nodes = {{47.10f, 9.50f, 100}, {47.11f, 9.51f, 101}, {47.12f, 9.52f, 102}};
  // Edges are listed grouped by source, so node 1's out-edges are indexes 1 and 2 and node 0's
  // only in-edge is edge 1 from node 1.
  d.edges = {{.source = 0, .target = 1, .length_dm = 100},
             {.source = 1, .target = 0, .length_dm = 100},
             {.source = 1, .target = 2, .length_dm = 100}};
  return d;
}

// Pairs of source node and edge index in the order in_edges yields them, so ordered matchers also
// check the index's order.
std::vector<std::pair<NodeIdx, EdgeIdx>> in_list(const MappedGraph& g, NodeIdx n) {
  std::vector<std::pair<NodeIdx, EdgeIdx>> v;
  for (InEdge e : g.in_edges(n)) v.emplace_back(e.source, e.edge_index);
  return v;
}

// Scans every node, giving the main component's members in increasing index order.
std::vector<NodeIdx> members(const MappedGraph& g) {
  std::vector<NodeIdx> v;
  for (NodeIdx n = 0; n < g.node_count(); ++n)
    if (g.in_main_component(n)) v.push_back(n);
  return v;
}

// Replaces every "{key}" of `vars` in `text`.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  // Each search resumes after the inserted value, so a value that contains its own key is not
  // replaced again.
  for (const auto& [key, val] : vars)
    for (auto p = text.find(key); p != std::string::npos; p = text.find(key, p + val.size()))
      text.replace(p, key.size(), val);
  return text;
}

// ---------------------------------------------------------------- header

struct HeaderCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::string message;
};

// A 64-byte header with the magic, a version at offset 4 and every other field zero, enough to
// reach the version check.
std::vector<std::uint8_t> header(std::uint32_t version) {
  std::vector<std::uint8_t> b(64, 0);
  std::memcpy(b.data(), "KRVN", 4);
  fx::put_u32(b, 4, version);
  return b;
}

TEST(GraphOpen, HeaderErrorsCarryExactMessages) {
  auto bad_magic = header(1);
  // The magic is reported as its four byte values in decimal.
  std::memcpy(bad_magic.data(), "KRV\xff", 4);
  // A complete version-2 file minus its last byte, so the required size in the message is exactly
  // the full size.
  auto truncated = fx::build_graph_bytes(triangle(2)).bytes;
  const auto full = truncated.size();
  truncated.pop_back();
  // Rows and columns at offsets 28 and 32 are both 2^32−1, making 4·rows·cols about 2^66.
  auto huge_grid = header(2);
  fx::put_u32(huge_grid, 28, 0xFFFFFFFFu);
  fx::put_u32(huge_grid, 32, 0xFFFFFFFFu);
  auto v7 = header(7);
  // Padded to 200 bytes so the size checks pass and the version is what fails.
  v7.resize(200, 0);

  // A version-1 header with zero counts still needs 4 bytes past the 64-byte header, hence 68.
  const std::vector<HeaderCase> cases = {
      {"empty", {}, "Graph file too small for header (0 bytes)"},
      {"63 bytes", std::vector<std::uint8_t>(63, 0), "Graph file too small for header (63 bytes)"},
      {"magic", bad_magic, "Invalid magic bytes: [75, 82, 86, 255]"},
      {"version 0", header(0), "Unsupported graph format version: 0 (expected 1\u20136)"},
      {"version 7", v7, "Unsupported graph format version: 7 (expected 1\u20136)"},
      {"empty v1 lacks its cell start", header(1), "Graph file truncated: 64 bytes, expected at least 68"},
      {"one byte short", truncated,
       "Graph file truncated: " + std::to_string(full - 1) + " bytes, expected at least " + std::to_string(full)},
      // 4·rows·cols exceeds 64 bits: the size saturates instead of wrapping.
      {"grid overflow", huge_grid, "Graph file truncated: 64 bytes, expected at least 18446744073709551615"},
  };
  // No case here carries a cause; the message alone says what was wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, o] = open_bytes(c.bytes);
    ASSERT_FALSE(o.graph.has_value());
    EXPECT_EQ(o.graph.error().message(), c.message);
    EXPECT_THAT(o.graph.error().causes(), IsEmpty());
  }
}

TEST(GraphOpen, SystemFailuresNameTheirCause) {
  auto missing = open_path("/nonexistent/routing_graph.bin");
  ASSERT_FALSE(missing.graph);
  EXPECT_EQ(missing.graph.error().message(), "Failed to open graph file: /nonexistent/routing_graph.bin");
  // The cause is the system's error text for the failed open.
  EXPECT_THAT(missing.graph.error().causes(), ElementsAre("No such file or directory"));

  // Only a regular file is mapped; a FIFO without a writer must not block.
  fx::TempFile fifo("fifo");
  ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
  const std::string dir = std::filesystem::temp_directory_path().string();
  // A directory and a FIFO are both refused with the file kind named in the cause.
  for (const auto& [path, kind] : {std::pair{dir, "directory"}, std::pair{fifo.path(), "FIFO"}}) {
    auto special = open_path(path);
    ASSERT_FALSE(special.graph);
    EXPECT_EQ(special.graph.error().message(), "Failed to open graph file: " + path);
    EXPECT_THAT(special.graph.error().causes(), ElementsAre(std::string("Not a regular file (") + kind + ")"));
  }
}

TEST(GraphOpen, ClosesTheDescriptorOnSuccessAndFailure) {
  // Counts the entries of /proc/self/fd, which exists on Linux; the iterator's own descriptor is
  // counted in each call, so only equal counts matter.
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  fx::TempGraphFile good(triangle(6));
  auto bad_bytes = header(9);
  fx::TempGraphFile bad(bad_bytes);
  const auto before = open_fds();
  {
    auto g = MappedGraph::open(good.path());
    ASSERT_TRUE(g);
    // The good file's descriptor is already closed while its graph is still open, and the bad
    // file's after its failed open.
    EXPECT_EQ(open_fds(), before);
    auto b = MappedGraph::open(bad.path());
    ASSERT_FALSE(b);
    EXPECT_EQ(open_fds(), before);
  }
  // The mapping outlives the file's name.
  fx::GraphDescription d = triangle(2);
  // The temporary file is deleted when the lambda returns, before the graph is read.
  auto g = [&] {
    fx::TempGraphFile f(d);
    return MappedGraph::open(f.path());
  }();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->osm_id(1), 101);
}

TEST(GraphOpen, EveryVersionOpensWithoutWarnings) {
  // The same triangle must read alike in every version; only the embedded sections differ: the
  // reverse index is mapped from version 4, the component bitset from version 5 and the tref
  // section only in version 6.
  for (std::uint32_t v = 1; v <= 6; ++v) {
    SCOPED_TRACE(v);
    auto [file, o] = open_desc(triangle(v));
    ASSERT_TRUE(o.graph) << o.graph.error().message();
    EXPECT_THAT(o.warnings, IsEmpty());
    const MappedGraph& g = *o.graph;
    EXPECT_EQ(g.version(), v);
    EXPECT_EQ(g.osm_id(2), 102);
    EXPECT_EQ(g.lat(1), 47.11f);
    EXPECT_EQ(g.lon(2), 9.52f);
    EXPECT_EQ(g.out_edges(1).start, 1u);
    EXPECT_EQ(g.out_edges(1).stop, 3u);
    EXPECT_EQ(g.edge(2).target, 2u);
    EXPECT_EQ(g.reverse_csr().is_mapped(), v >= 4);
    EXPECT_EQ(g.main_component().is_mapped(), v >= 5);
    EXPECT_THAT(members(g), ElementsAre(0u, 1u));
    EXPECT_THAT(in_list(g, 0), ElementsAre(std::pair{1u, 1u}));
    EXPECT_EQ(detail::GraphFile::tref(g).has_value(), v == 6);
  }
}

// ---------------------------------------------------------------- restrictions

struct RestrictionCase {
  const char* name;
  // Edits the built file; gets the payload offset P.
  std::function<void(std::vector<std::uint8_t>&, std::uint64_t)> edit;
  // Pair and triple counts expected after open: a bad offset loads nothing, and a payload cut
  // short keeps what was read before the cut.
  std::size_t pairs, triples;
  std::vector<std::string> warnings;  // with {path}, {B} base end, {L} length, {P} payload offset
};

TEST(GraphOpen, RestrictionPayloadWarnings) {
  // Two pairs and one triple in version 3; the header's payload offset sits at byte 40 and its
  // pair and triple counts at 48 and 52. The payload is a 4-byte pair count, 8-byte pairs, a
  // 4-byte triple count and 24-byte triples, so with two pairs the triple count lies at P+20.
  fx::GraphDescription d = triangle(3);
  d.restriction_pairs = {{5, 2}, {1, 9}};
  d.osm_triples = {{1, 2, 3}};
  // A pair count of 100 needs 100·8 = 800 bytes and a triple count of 2 needs 2·24 = 48, each
  // named at the byte past its count; a missing triple section warns only when the header
  // announces triples, and a header count that disagrees warns but keeps what was loaded.
  const std::vector<RestrictionCase> cases = {
      {"intact", [](auto&, auto) {}, 2, 1, {}},
      {"offset at the end of the file",
       [](auto& b, auto) { fx::put_u64(b, 40, b.size()); }, 0, 0,
       {"V3 graph {path}: restriction_payload_offset {L} invalid (base_file_end={B}, len={L}); header lists 2 pairs + "
        "1 triples \u2014 turn restrictions were NOT loaded (routing behaves like unrestricted)"}},
      {"offset inside the base sections",
       [](auto& b, std::uint64_t p) { fx::put_u64(b, 40, p - 1); }, 0, 0,
       {"V3 graph {path}: restriction_payload_offset {P-1} invalid (base_file_end={B}, len={L}); header lists 2 pairs + "
        "1 triples \u2014 turn restrictions were NOT loaded (routing behaves like unrestricted)"}},
      {"pairs run past the end",
       [](auto& b, std::uint64_t p) { fx::put_u32(b, p, 100); }, 0, 0,
       {"V3 graph {path}: restriction pairs truncated at offset {P+4} (expected 800 bytes past count)",
        "V3 graph {path}: restriction payload/header mismatch \u2014 loaded 0 pairs + 0 triples vs header 2 + 1 (file "
        "may be corrupt or from an incompatible writer)"}},
      {"triples run past the end",
       [](auto& b, std::uint64_t p) { fx::put_u32(b, p + 20, 2); }, 2, 0,
       {"V3 graph {path}: restriction triples truncated at offset {P+24} (expected 48 bytes past count)",
        "V3 graph {path}: restriction payload/header mismatch \u2014 loaded 2 pairs + 0 triples vs header 2 + 1 (file "
        "may be corrupt or from an incompatible writer)"}},
      {"payload ends after the pairs, triples announced",
       [](auto& b, std::uint64_t p) { b.resize(p + 20); }, 2, 0,
       {"V3 graph {path}: restriction payload/header mismatch \u2014 loaded 2 pairs + 0 triples vs header 2 + 1 (file "
        "may be corrupt or from an incompatible writer)"}},
      {"payload ends after the pairs, no triples announced",
       [](auto& b, std::uint64_t p) { b.resize(p + 20); fx::put_u32(b, 52, 0); }, 2, 0, {}},
      {"header counts differ",
       [](auto& b, auto) { fx::put_u32(b, 48, 7); }, 2, 1,
       {"V3 graph {path}: restriction payload/header mismatch \u2014 loaded 2 pairs + 1 triples vs header 7 + 1 (file "
        "may be corrupt or from an incompatible writer)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = fx::build_graph_bytes(d);
    const std::uint64_t p = built.layout.restriction_payload;
    // The builder places the payload at the end of the base sections, so {B} and P are the same
    // number in the warnings.
    ASSERT_EQ(p, built.layout.base_end);
    c.edit(built.bytes, p);
    auto [file, o] = open_bytes(built.bytes);
    ASSERT_TRUE(o.graph) << o.graph.error().message();
    EXPECT_EQ(o.graph->restriction_pairs().size(), c.pairs);
    EXPECT_EQ(o.graph->osm_triples().size(), c.triples);
    std::vector<std::string> expected;
    // Placeholders take this case's temp path and the sizes and offsets of the edited bytes.
    for (const auto& w : c.warnings)
      expected.push_back(fill(w, {{"{path}", file->path()},
                                  {"{B}", std::to_string(p)},
                                  {"{L}", std::to_string(built.bytes.size())},
                                  {"{P-1}", std::to_string(p - 1)},
                                  {"{P+4}", std::to_string(p + 4)},
                                  {"{P+24}", std::to_string(p + 24)}}));
    EXPECT_EQ(o.warnings, expected);
  }
}

TEST(GraphOpen, RestrictionsAreSortedForBinarySearch) {
  // The restrictions are written out of order; open sorts pairs by from then to edge and triples
  // by their three signed ids, the order the binary searches need.
  fx::GraphDescription d = triangle(6);
  d.restriction_pairs = {{5, 2}, {1, 9}, {1, 3}};
  d.osm_triples = {{7, 1, 1}, {-1, 5, 5}, {0, 0, 0}, {7, 0, 9}};
  auto [file, o] = open_desc(d);
  ASSERT_TRUE(o.graph);
  const auto& g = *o.graph;
  EXPECT_THAT(g.restriction_pairs(),
              ElementsAre(RestrictionPair{1, 3}, RestrictionPair{1, 9}, RestrictionPair{5, 2}));
  EXPECT_THAT(g.osm_triples(), ElementsAre(OsmTriple{-1, 5, 5}, OsmTriple{0, 0, 0}, OsmTriple{7, 0, 9},
                                           OsmTriple{7, 1, 1}));
  EXPECT_TRUE(g.has_restriction_pair(1, 9));
  // Lookups are directional: the reversed pair and the rotated triple are absent.
  EXPECT_FALSE(g.has_restriction_pair(9, 1));
  EXPECT_TRUE(g.has_osm_triple(-1, 5, 5));
  EXPECT_FALSE(g.has_osm_triple(5, 5, -1));
  // The filter the searches ask first must never hide a restriction.
  for (const RestrictionPair& p : g.restriction_pairs()) EXPECT_TRUE(g.may_restrict_after(p.from_edge));
  for (const OsmTriple& t : g.osm_triples()) EXPECT_TRUE(g.may_restrict_after(t.from, t.via));

  // With no restrictions at all, the filter answers no to both queries.
  auto [plain_file, plain] = open_desc(triangle(6));
  ASSERT_TRUE(plain.graph);
  EXPECT_FALSE(plain.graph->may_restrict_after(EdgeIdx{1}));
  EXPECT_FALSE(plain.graph->may_restrict_after(std::int64_t{-1}, std::int64_t{5}));
}

TEST(GraphOpen, RestrictionFilterHasNoMissesAndFewFalseAlarms) {
  // Fixed seeds keep the key set and the probes the same on every run.
  std::mt19937_64 rng(3);
  std::set<std::uint64_t> keys;
  while (keys.size() < 5000) keys.insert(rng());
  KeyFilter f(keys.size());
  for (std::uint64_t k : keys) f.add(k);
  for (std::uint64_t k : keys) ASSERT_TRUE(f.may_contain(k)) << k;
  int alarms = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t k = rng();
    // Only probes outside the key set count as false alarms; the limit of 2500 is twice the
    // expected 1250 at one in 16.
    if (!keys.count(k) && f.may_contain(k)) ++alarms;
  }
  // About one in 16 at 16 bits per key; a filter that says yes to most keys
  // would only slow the searches, which is why it is held here.
  EXPECT_LT(alarms, 20000 / 8);
}

// ---------------------------------------------------------------- embedded sections

TEST(GraphOpen, EmbeddedSectionsValidAndBroken) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::function<void(std::vector<std::uint8_t>&, const fx::GraphLayout&)> edit;
    bool rcsr_mapped, mccm_mapped, tref;
    std::vector<std::string> warnings;  // "{R}", "{M}" and "{path}" filled in
  };
  // The reverse-index warning names no path while the component warning does; {R} and {M} are the
  // sections' offsets.
  auto rcsr_warning = "V4+ graph: embedded reverse CSR at offset {R} invalid; rebuilding from forward CSR";
  auto mccm_warning = "V5 graph {path}: embedded main SCC at offset {M} invalid; computing at open";
  // Header byte 56 holds the reverse index's offset, and 0 there leaves a version-4 file without
  // embedded sections. The reverse index has its magic, a node count at +4, an edge count at +8,
  // node starts from +12 and then in-edge entries; the component section has its byte count at +8
  // and its bitset from +12. A broken tref section is dropped without any warning.
  const std::vector<Case> cases = {
      {"v4 without sections", 4, [](auto& b, auto&) { fx::put_u64(b, 56, 0); }, false, false, false, {}},
      {"v4 valid", 4, [](auto&, auto&) {}, true, false, false, {}},
      {"v5 valid", 5, [](auto&, auto&) {}, true, true, false, {}},
      {"v6 valid", 6, [](auto&, auto&) {}, true, true, true, {}},
      {"rcsr magic", 6, [](auto& b, auto& l) { b[l.rcsr] = 'X'; }, false, true, true, {rcsr_warning}},
      {"rcsr node count", 6, [](auto& b, auto& l) { fx::put_u32(b, l.rcsr + 4, 4); }, false, true, true,
       {rcsr_warning}},
      {"rcsr edge count", 6, [](auto& b, auto& l) { fx::put_u32(b, l.rcsr + 8, 2); }, false, true, true,
       {rcsr_warning}},
      {"rcsr last start", 6, [](auto& b, auto& l) { fx::put_u32(b, l.rcsr + 12 + 4 * 3, 2); }, false, true, true,
       {rcsr_warning}},
      {"rcsr header past the end", 4, [](auto& b, auto& l) { b.resize(l.rcsr + 11); }, false, false, false,
       {rcsr_warning}},
      {"rcsr entries past the end", 4, [](auto& b, auto& l) { b.resize(l.file_end - 1); }, false, false, false,
       {rcsr_warning}},
      {"rcsr offset near 2^64", 6, [](auto& b, auto&) { fx::put_u64(b, 56, ~std::uint64_t{0} - 4); }, false, false,
       false, {rcsr_warning, mccm_warning}},
      {"mccm magic", 6, [](auto& b, auto& l) { b[l.mccm + 1] = 'X'; }, true, false, false, {mccm_warning}},
      {"mccm byte count", 5, [](auto& b, auto& l) { fx::put_u32(b, l.mccm + 8, 2); }, true, false, false,
       {mccm_warning}},
      {"mccm bitset past the end", 5, [](auto& b, auto& l) { b.resize(l.mccm + 12); }, true, false, false,
       {mccm_warning}},
      {"tref payload past the end", 6, [](auto& b, auto& l) { fx::put_u32(b, l.tref + 8 + 4, 1000); }, true, true,
       false, {}},
      {"tref magic", 6, [](auto& b, auto& l) { b[l.tref] = 'X'; }, true, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::GraphDescription d = triangle(c.version);
    // Every file gets one tref entry so that version 6 carries the section and its offsets can be
    // checked.
    d.tref_entries = {{1, 2, 3}};
    auto built = fx::build_graph_bytes(d);
    c.edit(built.bytes, built.layout);
    auto [file, o] = open_bytes(built.bytes);
    ASSERT_TRUE(o.graph) << o.graph.error().message();
    const MappedGraph& g = *o.graph;
    EXPECT_EQ(g.reverse_csr().is_mapped(), c.rcsr_mapped);
    EXPECT_EQ(g.main_component().is_mapped(), c.mccm_mapped);
    const auto& tref = detail::GraphFile::tref(g);
    EXPECT_EQ(tref.has_value(), c.tref);
    if (tref) {
      // The payload starts 12 + 4·entries bytes into the section, here 16.
      EXPECT_EQ(tref->offsets_offset, built.layout.tref + 8);
      EXPECT_EQ(tref->payload_offset, built.layout.tref + 12 + 4 * 1);
      EXPECT_EQ(tref->entry_count, 1u);
    }
    // Whatever was taken or rebuilt, the graph means the same.
    EXPECT_THAT(members(g), ElementsAre(0u, 1u));
    EXPECT_THAT(in_list(g, 0), ElementsAre(std::pair{1u, 1u}));
    EXPECT_THAT(in_list(g, 1), ElementsAre(std::pair{0u, 0u}));
    EXPECT_THAT(in_list(g, 2), ElementsAre(std::pair{1u, 2u}));

    const auto bytes = detail::GraphFile::bytes(g);
    // Reads the reverse-index offset from header byte 56 of the mapped file, or 0 when the file is
    // shorter than a header.
    const std::uint64_t r = bytes.size() >= 64 ? detail::load<std::uint64_t>(bytes.data() + 56) : 0;
    // The component section is expected right after a three-node, three-edge reverse index: 12
    // header bytes, four 4-byte starts and three 8-byte entries, 52 bytes in all; an offset within
    // 100 of 2^64 is expected to be reported as 2^64−1.
    const std::uint64_t m = r > ~std::uint64_t{0} - 100 ? ~std::uint64_t{0} : r + 16 + 4 * 3 + 8 * 3;
    std::vector<std::string> expected;
    for (const auto& w : c.warnings)
      expected.push_back(fill(w, {{"{R}", std::to_string(r)}, {"{M}", std::to_string(m)}, {"{path}", file->path()}}));
    EXPECT_EQ(o.warnings, expected);
  }
}

// ---------------------------------------------------------------- log lines

// Graphs whose main component is computed at open (version 2), with the
// summary line of that computation.
struct ComponentCase {
  const char* name;
  std::uint32_t n;
  std::vector<std::array<std::uint32_t, 2>> edges;  // grouped by source
  // Node indexes expected in the main component, in the increasing order members() returns.
  std::vector<NodeIdx> members;
  const char* summary;
};

const std::vector<ComponentCase>& component_cases() {
  // The seed is the node with the most out-edges, and the component is the nodes both reachable
  // from it and reaching it. In the triangle, seed 1 reaches all 3 nodes but is reached only from
  // 0 and 1, so 2 of 3 (66.7%) are members. In the tie case seed 2 reaches {2, 3} and is reached
  // from all four, giving 50.0%; in the last graph node 4's three edges make it the seed.
  static const std::vector<ComponentCase> cases = {
      {"single node", 1, {}, {0}, "Main SCC: 1 nodes (100.0%), fwd-reach=1, bwd-reach=1"},
      {"greatest out-degree seeds", 3, {{0, 1}, {1, 0}, {1, 2}}, {0, 1},
       "Main SCC: 2 nodes (66.7%), fwd-reach=3, bwd-reach=2"},
      // Nodes 0 and 2 both have out-degree 2; the later one wins.
      {"tie goes to the highest index", 4, {{0, 1}, {0, 3}, {1, 0}, {2, 3}, {2, 3}, {3, 2}}, {2, 3},
       "Main SCC: 2 nodes (50.0%), fwd-reach=2, bwd-reach=4"},
      // A 4-cycle is the largest component, but the seed sits in the pair.
      {"largest component is not the seed's", 6,
       {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {4, 5}, {4, 5}, {5, 4}}, {4, 5},
       "Main SCC: 2 nodes (33.3%), fwd-reach=2, bwd-reach=2"},
      {"no nodes", 0, {}, {}, "Main SCC: 0 nodes (0.0%), fwd-reach=0, bwd-reach=0"},
  };
  return cases;
}

fx::GraphDescription component_graph(const ComponentCase& c) {
  fx::GraphDescription d;
  d.version = 2;
  // Nodes differ only in longitude and take their index as OSM id; edges keep the builder's
  // defaults apart from their ends.
  for (std::uint32_t i = 0; i < c.n; ++i) d.nodes.push_back({47.0f, 9.0f + 0.001f * float(i), i});
  for (auto [s, t] : c.edges) d.edges.push_back({.source = s, .target = t});
  return d;
}

// The INFO lines of open, checked here once: a file with both indexes
// embedded, one whose indexes are built at open, and the component summary
// of the graphs whose seed and membership SeedAndMembership checks.
TEST(GraphOpen, LogLinesOfEachWayToAnIndex) {
  {
    fx::GraphDescription d = triangle(6);
    d.restriction_pairs = {{5, 2}, {1, 9}, {1, 3}};
    d.osm_triples = {{7, 1, 1}, {-1, 5, 5}, {0, 0, 0}, {7, 0, 9}};
    auto [file, o] = open_desc(d);
    ASSERT_TRUE(o.graph);
    // Building the same description again yields the offsets the INFO lines name; the bitset is
    // reported 12 bytes into the component section.
    const auto r = fx::build_graph_bytes(d).layout;
    EXPECT_THAT(o.infos, ElementsAre("Opened graph: 3 nodes, 3 edges, 3x3 grid, 3 restriction pairs, 4 OSM triples, "
                                     "0.0 MB",
                                     "Reverse CSR: mmap-backed at offset " + std::to_string(r.rcsr) +
                                         " (zero-copy, 3 edges)",
                                     "Main SCC: mmap-backed bitset at offset " + std::to_string(r.mccm + 12) +
                                         " \u2014 2 nodes (66.7%)"));
  }
  {
    // A version-2 file has neither section, so both are built at open and their timings are
    // matched by pattern.
    auto [file, o] = open_desc(triangle(2));
    ASSERT_TRUE(o.graph);
    EXPECT_THAT(o.infos,
                ElementsAre("Opened graph: 3 nodes, 3 edges, 3x3 grid, 0 restriction pairs, 0 OSM triples, 0.0 MB",
                            "Building reverse adjacency (3 edges)...",
                            testing::MatchesRegex("Reverse adjacency built in [0-9]+\\.[0-9]ms"),
                            "Computing main strongly connected component...",
                            testing::MatchesRegex("Main SCC: 2 nodes \\(66\\.7%\\), fwd-reach=3, bwd-reach=2, "
                                                  "computed in [0-9]+\\.[0-9]ms")));
  }
  // For each graph SeedAndMembership uses, the component summary is the last INFO line of open,
  // followed by its timing.
  for (const ComponentCase& c : component_cases()) {
    SCOPED_TRACE(c.name);
    auto [file, o] = open_desc(component_graph(c));
    ASSERT_FALSE(o.infos.empty());
    EXPECT_THAT(o.infos.back(), testing::StartsWith(c.summary + std::string(", computed in ")));
  }
}

// ---------------------------------------------------------------- edge decoding

TEST(GraphEdge, DecodesEveryFieldPerVersion) {
  // Versions 1, 2 and 6 decode the same four edge records.
  for (std::uint32_t v : {1u, 2u, 6u}) {
    SCOPED_TRACE(v);
    fx::GraphDescription d;
    d.version = v;
    d.nodes = {{47.0f, 9.0f, 1}, {47.001f, 9.001f, 2}};
    d.long_lengths = {70000.5f};
    d.edges = {
        // elevations valid: three-dimensional in version 1 only
        {.source = 0, .target = 1, .length_dm = 40, .highway_class = 0, .speed_limit_kmh = 130,
         .flags = fx::kFlagElevation | fx::kFlagToll, .country = 1, .from_elevation_dm = 1000,
         .to_elevation_dm = 1030, .extra = 0xFFFFFFFF},
        // long length, in and out of the table; elevations present but not flagged
        {.source = 0, .target = 0, .length_dm = 0, .highway_class = 13, .flags = fx::kFlagLongLength, .country = 46,
         .from_elevation_dm = 5, .to_elevation_dm = 65535},
        {.source = 0, .target = 1, .length_dm = 1, .highway_class = 14, .flags = fx::kFlagLongLength, .country = 47},
        {.source = 1, .target = 0, .length_dm = 65535, .highway_class = 255, .speed_limit_kmh = 255, .flags = 0xE6,
         .country = 0},
    };
    auto [file, o] = open_desc(d);
    ASSERT_TRUE(o.graph) << o.graph.error().message();
    const MappedGraph& g = *o.graph;

    EdgeView e0 = g.edge(0);
    EXPECT_EQ(e0.target, 1u);
    // In version 1 an edge with valid elevations is measured in three dimensions: 4 m across and a
    // rise from 100 m to 103 m give √(4²+3²) = 5 m, while later versions keep 4 m.
    EXPECT_EQ(e0.distance_m, v == 1 ? 5.0f : 4.0f);
    EXPECT_EQ(e0.highway_type, "motorway");
    EXPECT_EQ(e0.speed_limit_kmh, 130);
    EXPECT_TRUE(e0.is_toll);
    EXPECT_TRUE(e0.has_elevation);
    EXPECT_EQ(e0.country_code, "AT");
    EXPECT_EQ(e0.from_elevation_m, 100.0f);
    EXPECT_EQ(e0.to_elevation_m, 103.0f);

    EdgeView e1 = g.edge(1);
    EXPECT_EQ(e1.target, 0u);
    // With the long-length flag, length_dm 0 selects the long-length table's only entry, 70000.5
    // m; edge 2's length_dm 1 lies past that one-entry table and gives 0.
    EXPECT_EQ(e1.distance_m, 70000.5f);
    EXPECT_EQ(e1.highway_type, "living_street");
    EXPECT_EQ(e1.country_code, "TR");
    EXPECT_FALSE(e1.has_elevation);
    // Elevations are decimetres and are decoded even without the elevation flag: 5 dm is 0.5 m and
    // 65535 dm is 6553.5 m.
    EXPECT_EQ(e1.from_elevation_m, 0.5f);
    EXPECT_EQ(e1.to_elevation_m, 6553.5f);

    EdgeView e2 = g.edge(2);
    EXPECT_EQ(e2.distance_m, 0.0f);
    EXPECT_EQ(e2.highway_type, std::nullopt);
    EXPECT_EQ(e2.highway_class, 14);
    EXPECT_EQ(e2.country_code, std::nullopt);

    EdgeView e3 = g.edge(3);
    // Without the long-length flag the 16-bit length is decimetres, so 65535 gives 6553.5 m; class
    // 255 and country 0 have no name.
    EXPECT_EQ(e3.distance_m, 6553.5f);
    EXPECT_EQ(e3.highway_type, std::nullopt);
    EXPECT_EQ(e3.speed_limit_kmh, 255);
    EXPECT_FALSE(e3.is_toll);  // bits 1, 2 and 5 to 7 are not read
    EXPECT_FALSE(e3.has_elevation);
    EXPECT_EQ(e3.country_code, std::nullopt);
  }
}

TEST(GraphEdge, CodeTablesEndWhereTheFormatSays) {
  // Class names end at 13 (living_street above) and country codes run from 1 to 46; values past
  // either end give nullopt, while an edge keeps its raw class number.
  EXPECT_EQ(highway_class_name(12), "service");
  EXPECT_EQ(highway_class_name(14), std::nullopt);
  EXPECT_EQ(country_code_name(0), std::nullopt);
  EXPECT_EQ(country_code_name(10), "GB");
  EXPECT_EQ(country_code_name(34), "XK");
  EXPECT_EQ(country_code_name(47), std::nullopt);
}

// ---------------------------------------------------------------- in-edge index and component

TEST(GraphIndex, BuiltIndexOrdersBySourceThenEdge) {
  fx::GraphDescription d;
  // Three edges into node 0, from nodes 1 and 2, in a version-2 file so the index is built at
  // open.
  d.version = 2;
  d.nodes = {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}};
  d.edges = {{.source = 1, .target = 0}, {.source = 2, .target = 0}, {.source = 2, .target = 0}};
  auto [file, o] = open_desc(d);
  ASSERT_TRUE(o.graph);
  const auto& rc = o.graph->reverse_csr();
  EXPECT_FALSE(rc.is_mapped());
  EXPECT_THAT(in_list(*o.graph, 0), ElementsAre(std::pair{1u, 0u}, std::pair{2u, 1u}, std::pair{2u, 2u}));
  // in_start has one entry per node plus an end entry; nodes 1 and 2 have no in-edges, so their
  // ranges are empty at 3.
  EXPECT_EQ(rc.in_start(0), 0u);
  EXPECT_EQ(rc.in_start(1), 3u);
  EXPECT_EQ(rc.in_start(2), 3u);
  EXPECT_EQ(rc.in_start(3), 3u);
}

TEST(GraphIndex, BuiltAndMappedIndexesAgreeOnARandomGraph) {
  std::mt19937 rng(7);
  fx::GraphDescription d;
  const std::uint32_t n = 300;
  // 300 nodes with 0 to 3 random out-edges each, self-loops and duplicates included, written once
  // as version 2 (index built) and once as version 6 (index mapped).
  for (std::uint32_t i = 0; i < n; ++i)
    d.nodes.push_back({47.0f + float(rng() % 1000) * 1e-4f, 9.0f + float(rng() % 1000) * 1e-4f, 1000 + i});
  for (std::uint32_t i = 0; i < n; ++i)
    for (unsigned k = rng() % 4; k > 0; --k) d.edges.push_back({.source = i, .target = std::uint32_t(rng() % n)});
  d.version = 2;
  auto [f2, built] = open_desc(d);
  d.version = 6;
  auto [f6, mapped] = open_desc(d);
  ASSERT_TRUE(built.graph && mapped.graph);
  const MappedGraph& a = *built.graph;
  const MappedGraph& b = *mapped.graph;
  ASSERT_FALSE(a.reverse_csr().is_mapped());
  ASSERT_TRUE(b.reverse_csr().is_mapped());
  std::vector<int> seen(a.edge_count(), 0);
  for (NodeIdx v = 0; v < n; ++v) {
    auto la = in_list(a, v), lb = in_list(b, v);
    // Only the mapped list is sorted: the built one is expected in source-then-edge order already.
    std::sort(lb.begin(), lb.end());
    EXPECT_EQ(la, lb) << v;
    // Each in-entry must point at an edge that ends at this node and lies in its source's
    // out-range; seen counts how often each edge appears.
    for (auto [s, j] : la) {
      ++seen[j];
      EXPECT_EQ(a.edge_target(j), v);
      EXPECT_GE(j, a.out_edges(s).start);
      EXPECT_LT(j, a.out_edges(s).stop);
    }
    EXPECT_EQ(a.in_main_component(v), b.in_main_component(v)) << v;
    EXPECT_EQ(a.is_routable(v), b.is_routable(v)) << v;
  }
  // Every edge appears in exactly one in-list.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(a.edge_count()));
}

TEST(GraphComponent, SeedAndMembership) {
  for (const ComponentCase& c : component_cases()) {
    SCOPED_TRACE(c.name);
    auto [file, o] = open_desc(component_graph(c));
    ASSERT_TRUE(o.graph) << o.graph.error().message();
    EXPECT_EQ(members(*o.graph), c.members);
  }
}

TEST(GraphPredicates, RoutableNeedsMembershipAndEdgesBothWays) {
  // 0 <-> 1 cycle, 1 -> 2 dead end; node 3 alone.
  fx::GraphDescription d = triangle(6);
  d.nodes.push_back({47.2f, 9.6f, 103});
  auto [file, o] = open_desc(d);
  ASSERT_TRUE(o.graph);
  const MappedGraph& g = *o.graph;
  // Nodes 0 and 1 form the component with edges both ways; node 2 only receives an edge, node 3
  // has none, and 4 and kNoNode are out of range.
  EXPECT_TRUE(g.is_routable(0));
  EXPECT_TRUE(g.is_routable(1));
  EXPECT_FALSE(g.is_routable(2));
  EXPECT_FALSE(g.is_routable(3));
  EXPECT_FALSE(g.is_routable(4));
  EXPECT_FALSE(g.is_routable(kNoNode));
  // Out-of-range nodes give empty ranges instead of failing.
  EXPECT_TRUE(g.out_edges(kNoNode).empty());
  EXPECT_EQ(g.in_edges(4).begin(), g.in_edges(4).end());

  fx::GraphDescription one;
  one.version = 2;
  one.nodes = {{47.0f, 9.0f, 1}};
  auto [f1, o1] = open_desc(one);
  ASSERT_TRUE(o1.graph);
  // A lone node is its own component but has no edges, so it is not routable.
  EXPECT_TRUE(o1.graph->in_main_component(0));
  EXPECT_FALSE(o1.graph->is_routable(0));
}

TEST(GraphPredicates, IncomingEdgeFromSourceOsmId) {
  fx::GraphDescription d;
  d.version = 2;
  d.nodes = {{0, 0, 500}, {0, 0, -7}, {0, 0, 900}};
  d.edges = {{.source = 1, .target = 0}, {.source = 1, .target = 0}, {.source = 2, .target = 0}};
  auto [file, o] = open_desc(d);
  ASSERT_TRUE(o.graph);
  // Gives the first in-edge of the node whose source has the given OSM id: of the two edges from
  // id −7, index 0; node 1 has no in-edges at all.
  EXPECT_EQ(o.graph->incoming_edge_idx_from_source_osm(0, -7), 0u);
  EXPECT_EQ(o.graph->incoming_edge_idx_from_source_osm(0, 900), 2u);
  EXPECT_EQ(o.graph->incoming_edge_idx_from_source_osm(0, 500), std::nullopt);
  EXPECT_EQ(o.graph->incoming_edge_idx_from_source_osm(1, -7), std::nullopt);
}

// ---------------------------------------------------------------- corrupt files

TEST(GraphCorrupt, PassesThatBuildIndexesRejectBadStructure) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::function<void(std::vector<std::uint8_t>&, const fx::GraphLayout&)> edit;
    std::string message;
  };
  // Version-2 node and edge records are 12 and 14 bytes; first_edge sits 8 bytes into a node
  // record and the target at the start of an edge record.
  const std::uint32_t nr = 12, er = 14;
  // Each message names the bad value and the bound or neighbour it breaks. In version 4 the
  // in-edge entries start 28 bytes into the reverse index, 8 bytes each with the source first, so
  // +8·1 is entry 1's source.
  const std::vector<Case> cases = {
      {"target beyond N", 2, [&](auto& b, auto& l) { fx::put_u32(b, l.edges + er * 2, 3); },
       "Graph file corrupt: edge 2 targets node 3, beyond the node count 3"},
      {"first_edge beyond E", 2, [&](auto& b, auto& l) { fx::put_u32(b, l.nodes + nr * 2 + 8, 4); },
       "Graph file corrupt: node 2 has first_edge 4, beyond the edge count 3"},
      {"first_edge decreases", 2, [&](auto& b, auto& l) { fx::put_u32(b, l.nodes + nr * 2 + 8, 0); },
       "Graph file corrupt: first_edge of node 2 (0) is below that of node 1 (1)"},
      {"edges before the first node's range", 2, [&](auto& b, auto& l) { fx::put_u32(b, l.nodes + 8, 1); },
       "Graph file corrupt: node 0 has first_edge 1, expected 0"},
      // Mapped index, computed component: the forward search meets the bad target.
      {"v4 target beyond N", 4, [&](auto& b, auto& l) { fx::put_u32(b, l.edges + er * 1, 99); },
       "Graph file corrupt: edge 1 targets node 99, beyond the node count 3"},
      {"v4 in-edge source beyond N", 4, [&](auto& b, auto& l) { fx::put_u32(b, l.rcsr + 16 + 4 * 3 + 8 * 1, 50); },
       "Graph file corrupt: in-edge entry 1 of node 1 has source 50, beyond the node count 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh triangle, so only the edited field is wrong.
    auto built = fx::build_graph_bytes(triangle(c.version));
    c.edit(built.bytes, built.layout);
    auto [file, o] = open_bytes(built.bytes);
    ASSERT_FALSE(o.graph);
    EXPECT_EQ(o.graph.error().message(), c.message);
  }
}

// A version-6 file with valid section headers is read in place without any
// structural pass; every range and index must then stay inside the mapping.
TEST(GraphCorrupt, InPlaceReadsClampAndSkip) {
  auto built = fx::build_graph_bytes(triangle(6));
  auto& b = built.bytes;
  const auto& l = built.layout;
  // Version-6 records are 16 and 18 bytes, with the edited fields at the same offsets inside them
  // as in version 2.
  const std::uint32_t nr = 16, er = 18;
  fx::put_u32(b, l.nodes + nr * 0 + 8, 0xFFFFFFF0u);  // node 0's range starts beyond E
  fx::put_u32(b, l.nodes + nr * 2 + 8, 1);            // node 1's range [1, 1) is empty, node 2's is [1, 3)
  fx::put_u32(b, l.edges + er * 2, 1000);             // a target beyond N
  fx::put_u32(b, l.cell_starts + 4, 0xFFFFFFFFu);     // a cell range beyond N
  fx::put_u32(b, l.cell_nodes, 77);                   // a cell node beyond N
  fx::put_u32(b, l.rcsr + 12 + 4, 0xFFFFFF00u);       // in_start beyond E
  fx::put_u32(b, l.rcsr + 16 + 4 * 3 + 8 * 2, 3);     // an in-edge source beyond N
  fx::put_u32(b, l.rcsr + 16 + 4 * 3 + 4, 0xFFFFFFFFu);  // an in-edge edge index beyond E
  auto [file, o] = open_bytes(b);
  ASSERT_TRUE(o.graph) << o.graph.error().message();
  const MappedGraph& g = *o.graph;

  // Node 0's out-of-range start leaves its range empty, node 1's shrinks to [1, 1), and node 2
  // takes edges 1 and 2.
  EXPECT_TRUE(g.out_edges(0).empty());
  EXPECT_TRUE(g.out_edges(1).empty());
  EXPECT_EQ(g.out_edges(2).size(), 2u);
  // The bad target is returned as stored, and has_node rejects it.
  EXPECT_FALSE(g.has_node(g.edge(2).target));
  for (NodeIdx n = 0; n < g.node_count(); ++n) {
    // In-edges with a source or edge index out of range are skipped, not returned.
    for (InEdge e : g.in_edges(n)) {
      EXPECT_TRUE(g.has_node(e.source));
      EXPECT_TRUE(g.has_edge(e.edge_index));
    }
    // The range stays within the edge count even where in_start was overwritten; the calls after
    // it need only finish within the mapping.
    const auto r = g.reverse_csr().in_range(n);
    EXPECT_LE(r.stop, g.edge_count());
    (void)g.is_routable(n);
    (void)g.incoming_edge_idx_from_source_osm(n, 100);
  }
  // Two cells past the count are asked for too; every range and node list must stay inside the
  // node count.
  for (std::uint32_t c = 0; c < g.cell_count() + 2; ++c) {
    EXPECT_LE(g.cell_range(c).stop, g.node_count());
    for (NodeIdx n : g.cell_nodes(c)) EXPECT_TRUE(g.has_node(n));
  }
}

}  // namespace
}  // namespace korvane_routing::graph
