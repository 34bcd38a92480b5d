#pragma once
// The graph file's own layout, behind the public MappedGraph: header fields,
// section arithmetic, the tests of the embedded sections and the index
// builders that `open` falls back on. Private to the graph module and its
// tests; callers read a graph only through graph.hpp.

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/graph.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane_routing::graph {

inline constexpr std::uint64_t kHeaderSize = 64;

// The 64-byte header. Fields a version does not have read as 0.
struct GraphHeader {
  std::uint32_t version = 0;
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;
  float cell_size_deg = 0.0f;
  float grid_origin_lat = 0.0f;
  float grid_origin_lon = 0.0f;
  std::uint32_t grid_rows = 0;
  std::uint32_t grid_cols = 0;
  std::uint32_t long_length_count = 0;
  std::uint64_t restriction_payload_offset = 0;  // versions 3 to 6
  std::uint32_t header_pair_count = 0;           // versions 3 to 6
  std::uint32_t header_triple_count = 0;         // versions 3 to 6
  std::uint64_t reverse_csr_offset = 0;          // versions 4 to 6; 0: no embedded sections
};

// Record sizes of the version and the start offsets of the six base
// sections; `base_file_end` is the smallest valid file length. Saturating
// sums: an absurd header gives a huge end, never a wrapped one.
struct SectionLayout {
  std::uint32_t node_record_size = 0;
  std::uint32_t edge_record_size = 0;
  std::uint64_t nodes = 0;
  std::uint64_t osm_ids = 0;
  std::uint64_t edges = 0;
  std::uint64_t cell_starts = 0;
  std::uint64_t cell_nodes = 0;
  std::uint64_t long_lengths = 0;
  std::uint64_t base_file_end = 0;
};

// ---- tests of the embedded sections ----

// The RCSR tests for a section at offset `r`.
bool validate_embedded_rcsr(std::span<const std::byte> file, std::uint64_t r, std::uint32_t node_count,
                            std::uint32_t edge_count);
// Offset of the MCCM bitset (12 bytes past `m`) when the MCCM header at
// offset `m` is valid.
std::optional<std::uint64_t> mccm_bitset_base_if_valid(std::span<const std::byte> file, std::uint64_t m,
                                                       std::uint32_t node_count);
// The TREF section after the MCCM at offset `m`, when all its tests pass.
std::optional<TrefSection> parse_tref_after_mccm(std::span<const std::byte> file, std::uint64_t m,
                                                 std::uint32_t node_count);

// ---- index builders, for files without valid embedded sections ----

// Counting sort of the edge records by target. Fails when an edge's target
// is >= N or a node's first_edge exceeds E or decreases.
Result<ReverseCsr> build_reverse_adjacency_from_mmap(std::span<const std::byte> file, std::uint64_t edges_offset,
                                                     std::uint32_t node_count, std::uint32_t edge_count,
                                                     std::uint32_t node_record_size,
                                                     std::uint32_t edge_record_size);
// The strongly connected component of the seed (greatest out-degree, highest
// index on ties). `in_edges` is the index chosen at open. Fails on an edge
// target, in-edge source or first_edge out of range.
Result<MainComponent> compute_main_component_from_mmap(std::span<const std::byte> file, std::uint64_t edges_offset,
                                                       std::uint32_t node_count, std::uint32_t edge_count,
                                                       std::uint32_t node_record_size,
                                                       std::uint32_t edge_record_size, const ReverseCsr& in_edges);

namespace detail {

// The one way into a MappedGraph's storage from outside the class: `open`
// fills a graph from the parsed header and layout, and the tests read the
// mapped bytes and the located TREF section.
struct GraphFile {
  static void adopt(MappedGraph& g, const GraphHeader& header, const SectionLayout& layout);
  static std::span<const std::byte> bytes(const MappedGraph& g) { return g.bytes(); }
  static const std::optional<TrefSection>& tref(const MappedGraph& g) { return g.tref_; }
};

}  // namespace detail
}  // namespace korvane_routing::graph
