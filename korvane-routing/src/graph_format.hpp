#pragma once
// The graph file's own reading, behind the public MappedGraph: the tests of
// the embedded sections and the index builders that `open` falls back on
// (where each field lies is in graph_layout.hpp). Private to the graph
// module and its tests; callers read a graph only through graph.hpp.

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/graph.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane_routing::graph {

using layout::GraphHeader;
using layout::kHeaderSize;
using layout::SectionLayout;

// ---- tests of the embedded sections ----

// The RCSR tests for a section at offset `r`.
bool validate_embedded_rcsr(std::span<const std::byte> file, std::uint64_t r, std::uint32_t node_count,
                            std::uint32_t edge_count);
// Offset of the MCCM bitset (kMccmBits past `m`) when the MCCM header at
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

// The tests' way into a MappedGraph's storage: the mapped bytes and the
// located TREF section.
struct GraphFile {
  static std::span<const std::byte> bytes(const MappedGraph& g) { return g.bytes(); }
  static const std::optional<TrefSection>& tref(const MappedGraph& g) { return g.tref_; }
};

}  // namespace detail
}  // namespace korvane_routing::graph
