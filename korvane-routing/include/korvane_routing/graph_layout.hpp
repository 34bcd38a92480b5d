#pragma once
// INTERNAL to the graph module: where each field of the routing graph file
// lies, written once for graph.hpp's inline decoders and the module's own
// sources (src/graph*.cpp). Everything else reads a graph through the
// accessors of graph.hpp and never includes this header.

#include <cstddef>
#include <cstdint>

namespace korvane_routing::graph::layout {

inline constexpr std::uint64_t kHeaderSize = 64;

// Node record fields (byte offsets in the record). Version 6 adds four bytes
// that nothing reads.
inline constexpr std::size_t kNodeLat = 0;         // 32-bit float
inline constexpr std::size_t kNodeLon = 4;         // 32-bit float
inline constexpr std::size_t kNodeFirstEdge = 8;   // unsigned 32-bit
inline constexpr std::uint32_t node_record_size(std::uint32_t version) { return version == 6 ? 16 : 12; }

// Edge record fields. Version 6 adds a 32-bit word that nothing reads.
inline constexpr std::size_t kEdgeTarget = 0;         // unsigned 32-bit
inline constexpr std::size_t kEdgeLengthDm = 4;       // unsigned 16-bit; a long_lengths index with kFlagLongLength
inline constexpr std::size_t kEdgeHighwayClass = 6;   // 8-bit code
inline constexpr std::size_t kEdgeSpeedLimit = 7;     // unsigned 8-bit, km/h
inline constexpr std::size_t kEdgeFlags = 8;          // the bits below
inline constexpr std::size_t kEdgeCountry = 9;        // 8-bit code
inline constexpr std::size_t kEdgeFromElevation = 10; // unsigned 16-bit, tenths of a metre
inline constexpr std::size_t kEdgeToElevation = 12;   // unsigned 16-bit, tenths of a metre
inline constexpr std::uint32_t edge_record_size(std::uint32_t version) { return version == 6 ? 18 : 14; }

// Bits of the edge flags byte that are read; the others are not.
inline constexpr std::uint8_t kFlagToll = 0x01;
inline constexpr std::uint8_t kFlagElevation = 0x08;   // both elevations valid
inline constexpr std::uint8_t kFlagLongLength = 0x10;  // the length is in long_lengths

// The embedded in-edge section RCSR: tag, node count N and edge count E
// (4 bytes each), then N + 1 unsigned 32-bit starts and E entries of
// (source, edge index), unsigned 32-bit each.
inline constexpr std::uint64_t kRcsrStarts = 12;
inline constexpr std::uint64_t kRcsrEntryBytes = 8;
inline constexpr std::uint64_t rcsr_entries(std::uint32_t node_count) {
  return kRcsrStarts + 4 * (std::uint64_t(node_count) + 1);
}
inline constexpr std::uint64_t rcsr_size(std::uint32_t node_count, std::uint32_t edge_count) {
  return rcsr_entries(node_count) + kRcsrEntryBytes * edge_count;
}
// The main-component section MCCM: tag, node count and byte count (4 bytes
// each), then the bitset.
inline constexpr std::uint64_t kMccmBits = 12;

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

}  // namespace korvane_routing::graph::layout
