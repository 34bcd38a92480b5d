#pragma once
// The routing graph file, read in place from a read-only mapping, with its
// in-edge index and main strongly connected component. N and E below stand
// for the file's node and edge counts.
//
// Hostile files: `open` checks only the header and the section sizes, so
// everything read in place may hold out-of-range values. The accessors below
// clamp every range they hand out (out-edges to E, in-edges to E, cell
// contents to N), the in-edge and cell iterators skip entries that point
// outside the graph, and a decoded edge whose `target >= node_count()` must
// be treated as absent by every consumer (use `has_node`).

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/core/files.hpp"
#include "korvane_routing/core/mapping.hpp"
#include "korvane_routing/graph_layout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_routing::graph {

// Index of a node in the mapped graph; all ones means none.
using NodeIdx = std::uint32_t;
inline constexpr NodeIdx kNoNode = 0xFFFFFFFFu;
// Index of an edge record.
using EdgeIdx = std::uint32_t;
inline constexpr EdgeIdx kNoEdge = 0xFFFFFFFFu;

// Highway class codes 0..13 name a class; 14 and above mean no class.
inline constexpr unsigned kHighwayClassCount = 14;
// Country codes 1..46 name a country; 0 and above 46 mean none.
inline constexpr unsigned kCountryCodeCount = 47;

namespace detail {
inline constexpr std::array<std::string_view, kHighwayClassCount> kHighwayClasses = {
    "motorway",       "motorway_link", "trunk",        "trunk_link",  "primary",
    "primary_link",   "secondary",     "secondary_link", "tertiary",  "tertiary_link",
    "unclassified",   "residential",   "service",      "living_street"};

inline constexpr std::array<std::string_view, kCountryCodeCount> kCountries = {
    "",   "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU",
    "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME",
    "MK", "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};
}  // namespace detail

// Class name of a code ("motorway" for 0, ...), none for codes >= 14.
inline std::optional<std::string_view> highway_class_name(std::uint8_t code) {
  if (code >= kHighwayClassCount) return std::nullopt;
  return detail::kHighwayClasses[code];
}

// Two-letter country of a code ("AT" for 1, ...), none for 0 and > 46.
inline std::optional<std::string_view> country_code_name(std::uint8_t code) {
  if (code == 0 || code >= kCountryCodeCount) return std::nullopt;
  return detail::kCountries[code];
}

// One decoded edge. The texts point into constant tables; decoding never
// allocates. The raw codes are kept so that costs can be looked up in
// per-code tables instead of by name.
struct EdgeView {
  NodeIdx target = 0;  // may be >= node_count() in a corrupt file: absent
  float distance_m = 0.0f;
  std::optional<std::string_view> highway_type;
  std::uint8_t speed_limit_kmh = 0;
  bool is_toll = false;
  bool has_elevation = false;
  std::optional<std::string_view> country_code;
  float from_elevation_m = 0.0f;
  float to_elevation_m = 0.0f;
  std::uint8_t highway_class = 0xFF;  // raw code; >= kHighwayClassCount: none
  std::uint8_t country = 0;           // raw code; 0 or >= kCountryCodeCount: none
};

// The fields of an edge that its cost reads, and no more: the class and
// country stay codes and the elevations stay raw until a cost asks for them,
// so a search costing car edges pays for no name lookup and no elevation
// division. `MappedGraph::edge` decodes the rest from it, with the same bits.
struct EdgeCostView {
  NodeIdx target = 0;  // may be >= node_count() in a corrupt file: absent
  float distance_m = 0.0f;
  std::uint8_t highway_class = 0xFF;  // >= kHighwayClassCount: none
  std::uint8_t speed_limit_kmh = 0;
  bool is_toll = false;
  bool has_elevation = false;
  std::uint8_t country = 0;  // 0 or >= kCountryCodeCount: none
  std::uint16_t from_elevation_dm = 0;
  std::uint16_t to_elevation_dm = 0;
  float from_elevation_m() const { return static_cast<float>(from_elevation_dm) / 10.0f; }
  float to_elevation_m() const { return static_cast<float>(to_elevation_dm) / 10.0f; }
};

struct RestrictionPair {
  EdgeIdx from_edge;
  EdgeIdx to_edge;
  auto operator<=>(const RestrictionPair&) const = default;
};

struct OsmTriple {
  std::int64_t from;
  std::int64_t via;
  std::int64_t to;
  auto operator<=>(const OsmTriple&) const = default;
};

// A one-sided hint over the leading keys of a restriction list (the from-
// edge of a pair, the (from, via) of a triple), built at open: a clear bit
// proves that no entry has the key, so a search skips the binary search for
// most of its turns. A set bit may be a false alarm, about one in 16 keys.
class KeyFilter {
 public:
  // Sized for `count` keys; add them one by one.
  explicit KeyFilter(std::size_t count = 0);
  void add(std::uint64_t key) { words_[slot(key) >> 6] |= std::uint64_t{1} << (slot(key) & 63); }
  // False only when no added key equals `key`; always false when empty.
  bool may_contain(std::uint64_t key) const {
    return !words_.empty() && ((words_[slot(key) >> 6] >> (slot(key) & 63)) & 1u);
  }
  // Asks the memory for the word that `may_contain(key)` reads.
  void prefetch(std::uint64_t key) const {
    if (!words_.empty()) __builtin_prefetch(&words_[slot(key) >> 6]);
  }
  static std::uint64_t key_of(std::int64_t from, std::int64_t via) {
    return static_cast<std::uint64_t>(from) * 0xD6E8FEB86659FD93ull ^ static_cast<std::uint64_t>(via);
  }

 private:
  std::size_t slot(std::uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  std::vector<std::uint64_t> words_;
  unsigned shift_ = 63;
};

// Where a version-6 file's TREF section lies. Located at open and kept, but
// nothing reads the section further; only the tests look at it.
struct TrefSection {
  std::uint64_t offsets_offset = 0;  // the entry offsets, past the tag and the count
  std::uint64_t payload_offset = 0;  // the payload, past the offsets and its length
  std::uint32_t entry_count = 0;
};

// One in-edge: edge `edge_index` leaves `source` and arrives at the node.
struct InEdge {
  NodeIdx source;
  EdgeIdx edge_index;
};

// Half-open range of indices [start, stop); empty when start >= stop.
// Iterates the indices: `for (EdgeIdx i : g.out_edges(n))`.
struct IndexRange {
  std::uint32_t start = 0;
  std::uint32_t stop = 0;
  bool empty() const { return start >= stop; }
  std::uint32_t size() const { return empty() ? 0 : stop - start; }
  struct iterator {
    std::uint32_t i;
    std::uint32_t operator*() const { return i; }
    iterator& operator++() { ++i; return *this; }
    bool operator==(const iterator&) const = default;
  };
  iterator begin() const { return {start}; }
  iterator end() const { return {empty() ? start : stop}; }
};

namespace detail {
template <class T>
inline T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
struct GraphFile;
}  // namespace detail

// The in-edge index: for every node the edges arriving at it. Either owned
// (built at open; per node ordered by source, then edge index) or a view of
// the file's RCSR section (file order). Both variants are read through the
// same little-endian byte pointers.
class ReverseCsr {
 public:
  ReverseCsr() = default;
  ReverseCsr(ReverseCsr&&) noexcept = default;
  ReverseCsr& operator=(ReverseCsr&&) noexcept = default;
  ReverseCsr(const ReverseCsr&) = delete;
  ReverseCsr& operator=(const ReverseCsr&) = delete;

  // Built from lists: N + 1 starts and the entries.
  static ReverseCsr owned(std::vector<std::uint32_t> starts, std::vector<InEdge> entries);
  // A view of an RCSR section at `offset` in `base` (already validated).
  static ReverseCsr mapped(const std::byte* base, std::uint64_t offset, std::uint32_t node_count,
                           std::uint32_t edge_count);

  bool is_mapped() const { return mapped_; }
  // Offset of the section in the file when mapped, else 0.
  std::uint64_t mapped_offset() const { return offset_; }

  // Raw start of node n's entries (n <= N); unchecked in a mapped section.
  std::uint32_t in_start(std::uint32_t n) const { return detail::load<std::uint32_t>(starts_ + 4 * std::size_t(n)); }
  // Entries of node n, clamped to [0, E]; empty for n >= N.
  IndexRange in_range(NodeIdx n) const {
    if (n >= node_count_) return {};
    std::uint32_t b = in_start(n), e = in_start(n + 1);
    if (b > edge_count_) b = edge_count_;
    if (e > edge_count_) e = edge_count_;
    return {b, e};
  }
  // Raw entry i (i < E); its source or edge index may be out of range when mapped.
  InEdge entry(std::uint32_t i) const {
    const std::byte* p = entries_ + 8 * std::size_t(i);
    return {detail::load<std::uint32_t>(p), detail::load<std::uint32_t>(p + 4)};
  }
  std::uint32_t node_count() const { return node_count_; }
  std::uint32_t edge_count() const { return edge_count_; }
  // Asks the memory for entry i ahead of its use; any i is harmless.
  void prefetch_entry(std::uint32_t i) const { __builtin_prefetch(entries_ + 8 * std::size_t(i)); }
  // Asks for node n's start (n <= N; any n is harmless).
  void prefetch_start(std::uint32_t n) const { __builtin_prefetch(starts_ + 4 * std::size_t(n)); }

 private:
  const std::byte* starts_ = nullptr;   // 4 * (N + 1) bytes
  const std::byte* entries_ = nullptr;  // 8 * E bytes
  std::uint32_t node_count_ = 0;
  std::uint32_t edge_count_ = 0;
  std::uint64_t offset_ = 0;
  bool mapped_ = false;
  std::vector<std::uint32_t> own_starts_;
  std::vector<InEdge> own_entries_;
};

// Membership in the main strongly connected component: one byte per node
// (computed) or the file's MCCM bitset (mapped).
class MainComponent {
 public:
  MainComponent() = default;
  MainComponent(MainComponent&&) noexcept = default;
  MainComponent& operator=(MainComponent&&) noexcept = default;
  MainComponent(const MainComponent&) = delete;
  MainComponent& operator=(const MainComponent&) = delete;

  static MainComponent computed(std::vector<std::uint8_t> member_bytes);
  static MainComponent mapped(const std::byte* bitset, std::uint64_t bitset_offset, std::uint32_t node_count);

  bool is_mapped() const { return bits_ != nullptr; }
  // Offset of the bitset (12 bytes past the section's start) when mapped,
  // else 0.
  std::uint64_t mapped_offset() const { return offset_; }
  // n >= N is never a member.
  bool contains(NodeIdx n) const {
    if (n >= node_count_) return false;
    if (bits_) return (std::to_integer<unsigned>(bits_[n >> 3]) >> (n & 7)) & 1u;
    return bytes_[n] != 0;
  }
  std::uint32_t node_count() const { return node_count_; }
  // Number of members (a pass over the data).
  std::uint64_t count_members() const;

 private:
  const std::byte* bits_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint32_t node_count_ = 0;
  std::vector<std::uint8_t> bytes_;
};

class MappedGraph {
 public:
  // Maps the file read-only, checks the header and the section sizes, loads
  // and sorts the turn restrictions, and takes or builds the in-edge index
  // and the main component.
  static Result<MappedGraph> open(const std::string& path);

  // Moves hand over the mapping; nothing else refers to it.
  MappedGraph(MappedGraph&&) noexcept = default;
  MappedGraph& operator=(MappedGraph&&) noexcept = default;

  // ---- header ----
  std::uint32_t version() const { return header_.version; }
  std::uint32_t node_count() const { return header_.node_count; }
  std::uint32_t edge_count() const { return header_.edge_count; }
  std::uint64_t file_size() const { return file_.size(); }
  // The mapped file, whatever name it was opened by.
  files::FileId file_id() const { return file_id_; }
  bool has_node(NodeIdx n) const { return n < header_.node_count; }
  bool has_edge(EdgeIdx i) const { return i < header_.edge_count; }

  // ---- nodes (n < N, unchecked: these are the hot reads) ----
  float lat(NodeIdx n) const { return detail::load<float>(node_rec(n) + layout::kNodeLat); }
  float lon(NodeIdx n) const { return detail::load<float>(node_rec(n) + layout::kNodeLon); }
  std::int64_t osm_id(NodeIdx n) const { return detail::load<std::int64_t>(osm_id_at(n)); }
  // Asks the memory for node n's record ahead of its use; any n is harmless.
  void prefetch_node(NodeIdx n) const { __builtin_prefetch(node_rec(n)); }
  // Asks for node n's OpenStreetMap id ahead of its use; any n is harmless.
  void prefetch_osm_id(NodeIdx n) const { __builtin_prefetch(osm_id_at(n)); }
  // Asks for the first out-edge records of node n (n < N): reads n's record.
  void prefetch_out_edges(NodeIdx n) const {
    const std::byte* p = edge_rec(std::min(first_edge(n), header_.edge_count));
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
  }
  // Raw `first_edge` field; unchecked.
  std::uint32_t first_edge(NodeIdx n) const {
    return detail::load<std::uint32_t>(node_rec(n) + layout::kNodeFirstEdge);
  }
  // Out-edges of n, clamped to E; empty when start >= end and for n >= N.
  IndexRange out_edges(NodeIdx n) const {
    const std::uint32_t nodes = header_.node_count, edges = header_.edge_count;
    if (n >= nodes) return {};
    std::uint32_t b = first_edge(n);
    std::uint32_t e = (n + 1 < nodes) ? first_edge(n + 1) : edges;
    if (b > edges) b = edges;
    if (e > edges) e = edges;
    return {b, e};
  }

  // ---- edges (i < E) ----
  EdgeView edge(EdgeIdx i) const;
  // What a cost reads of edge i; the searches' per-relaxation decode.
  EdgeCostView edge_for_cost(EdgeIdx i) const;
  // Target alone, without decoding the rest; may be >= N (absent).
  NodeIdx edge_target(EdgeIdx i) const { return detail::load<std::uint32_t>(edge_rec(i) + layout::kEdgeTarget); }
  // Raw class code alone.
  std::uint8_t edge_highway_class(EdgeIdx i) const {
    return std::to_integer<std::uint8_t>(edge_rec(i)[layout::kEdgeHighwayClass]);
  }

  // ---- grid ----
  float cell_size_deg() const { return header_.cell_size_deg; }
  float grid_origin_lat() const { return header_.grid_origin_lat; }
  float grid_origin_lon() const { return header_.grid_origin_lon; }
  std::uint32_t grid_rows() const { return header_.grid_rows; }
  std::uint32_t grid_cols() const { return header_.grid_cols; }
  std::uint64_t cell_count() const { return std::uint64_t(header_.grid_rows) * header_.grid_cols; }
  // Index of cell (row, col), row < rows and col < cols, in 32-bit arithmetic.
  std::uint32_t cell_index(std::uint32_t row, std::uint32_t col) const { return row * header_.grid_cols + col; }
  // Positions into `cell_nodes` of cell c, clamped to N; empty for c >= cell_count().
  IndexRange cell_range(std::uint32_t c) const {
    if (c >= cell_count()) return {};
    const std::byte* p = file_.data() + sections_.cell_starts + 4 * std::size_t(c);
    std::uint32_t b = detail::load<std::uint32_t>(p), e = detail::load<std::uint32_t>(p + 4);
    if (b > header_.node_count) b = header_.node_count;
    if (e > header_.node_count) e = header_.node_count;
    return {b, e};
  }
  // Raw `cell_nodes`[k] (k < N); may be >= N (absent).
  NodeIdx cell_node(std::uint32_t k) const {
    return detail::load<std::uint32_t>(file_.data() + sections_.cell_nodes + 4 * std::size_t(k));
  }
  // The nodes of cell c in file order, skipping entries >= N.
  struct CellNodes {
    const MappedGraph* g;
    IndexRange r;
    struct iterator {
      const MappedGraph* g;
      std::uint32_t k, end;
      void skip() { while (k < end && !g->has_node(g->cell_node(k))) ++k; }
      NodeIdx operator*() const { return g->cell_node(k); }
      iterator& operator++() { ++k; skip(); return *this; }
      bool operator==(const iterator& o) const { return k == o.k; }
    };
    iterator begin() const { iterator it{g, r.start, r.empty() ? r.start : r.stop}; it.skip(); return it; }
    iterator end() const { return {g, r.empty() ? r.start : r.stop, 0}; }
  };
  CellNodes cell_nodes(std::uint32_t c) const { return {this, cell_range(c)}; }

  // ---- restrictions (sorted ascending) ----
  const std::vector<RestrictionPair>& restriction_pairs() const { return restriction_pairs_; }
  const std::vector<OsmTriple>& osm_triples() const { return osm_triples_; }
  bool has_restriction_pair(EdgeIdx from_edge, EdgeIdx to_edge) const;
  bool has_osm_triple(std::int64_t from, std::int64_t via, std::int64_t to) const;
  // False when no pair leaves by `from_edge` / no triple starts (from, via);
  // true may be a false alarm.
  bool may_restrict_after(EdgeIdx from_edge) const { return pair_filter_.may_contain(from_edge); }
  void prefetch_restrictions_after(EdgeIdx from_edge) const { pair_filter_.prefetch(from_edge); }
  bool may_restrict_after(std::int64_t from, std::int64_t via) const {
    return triple_filter_.may_contain(KeyFilter::key_of(from, via));
  }

  // ---- in-edge index and main component ----
  const ReverseCsr& reverse_csr() const { return reverse_csr_; }
  const MainComponent& main_component() const { return main_component_; }
  // The in-edges of n in index order, skipping entries whose source or edge
  // index is out of range; empty for n >= N.
  struct InEdges {
    const MappedGraph* g;
    IndexRange r;
    struct iterator {
      const MappedGraph* g;
      std::uint32_t i, end;
      void skip() {
        while (i < end) {
          InEdge e = g->reverse_csr_.entry(i);
          if (g->has_node(e.source) && g->has_edge(e.edge_index)) break;
          ++i;
        }
      }
      InEdge operator*() const { return g->reverse_csr_.entry(i); }
      iterator& operator++() { ++i; skip(); return *this; }
      bool operator==(const iterator& o) const { return i == o.i; }
    };
    iterator begin() const { iterator it{g, r.start, r.empty() ? r.start : r.stop}; it.skip(); return it; }
    iterator end() const { return {g, r.empty() ? r.start : r.stop, 0}; }
  };
  InEdges in_edges(NodeIdx n) const { return {this, reverse_csr_.in_range(n)}; }
  bool in_main_component(NodeIdx n) const { return main_component_.contains(n); }

  // Usable node: member of the main component, at least one out-edge and one
  // in-edge. False for n >= N.
  bool is_routable(NodeIdx n) const {
    if (!main_component_.contains(n)) return false;
    if (out_edges(n).empty()) return false;
    return !reverse_csr_.in_range(n).empty();
  }
  // The first in-edge of n whose source node has OpenStreetMap id `id`.
  std::optional<EdgeIdx> incoming_edge_idx_from_source_osm(NodeIdx n, std::int64_t id) const;

 private:
  // The file format's internals (src/graph_format.hpp) inspect the fields
  // below.
  friend struct detail::GraphFile;

  MappedGraph() = default;
  void filter_restrictions();
  std::span<const std::byte> bytes() const { return {file_.data(), file_.size()}; }
  const std::byte* node_rec(NodeIdx n) const {
    return file_.data() + sections_.nodes + std::size_t(sections_.node_record_size) * n;
  }
  const std::byte* edge_rec(EdgeIdx i) const {
    return file_.data() + sections_.edges + std::size_t(sections_.edge_record_size) * i;
  }
  const std::byte* osm_id_at(NodeIdx n) const { return file_.data() + sections_.osm_ids + 8 * std::size_t(n); }

  mapping::Mapping file_;  // the whole file, read-only
  files::FileId file_id_;
  layout::GraphHeader header_;
  layout::SectionLayout sections_;
  std::vector<RestrictionPair> restriction_pairs_;
  std::vector<OsmTriple> osm_triples_;
  KeyFilter pair_filter_;
  KeyFilter triple_filter_;
  ReverseCsr reverse_csr_;
  MainComponent main_component_;
  std::optional<TrefSection> tref_;
};

// Fixed-cost decodes; inline so that a caller reading a few fields pays
// only for those.
inline EdgeCostView MappedGraph::edge_for_cost(EdgeIdx i) const {
  const std::byte* p = edge_rec(i);
  EdgeCostView v;
  v.target = detail::load<std::uint32_t>(p + layout::kEdgeTarget);
  const auto length_dm = detail::load<std::uint16_t>(p + layout::kEdgeLengthDm);
  v.highway_class = std::to_integer<std::uint8_t>(p[layout::kEdgeHighwayClass]);
  v.speed_limit_kmh = std::to_integer<std::uint8_t>(p[layout::kEdgeSpeedLimit]);
  const auto flags = std::to_integer<std::uint8_t>(p[layout::kEdgeFlags]);
  v.country = std::to_integer<std::uint8_t>(p[layout::kEdgeCountry]);
  v.from_elevation_dm = detail::load<std::uint16_t>(p + layout::kEdgeFromElevation);
  v.to_elevation_dm = detail::load<std::uint16_t>(p + layout::kEdgeToElevation);
  v.is_toll = flags & layout::kFlagToll;
  v.has_elevation = flags & layout::kFlagElevation;

  if (flags & layout::kFlagLongLength) {
    v.distance_m = length_dm < header_.long_length_count
                       ? detail::load<float>(file_.data() + sections_.long_lengths + 4 * std::size_t(length_dm))
                       : 0.0f;
  } else {
    v.distance_m = static_cast<float>(length_dm) / 10.0f;
  }
  if (header_.version == 1 && v.has_elevation) [[unlikely]] {
    const double dz = static_cast<double>(v.to_elevation_m() - v.from_elevation_m());
    const double d = static_cast<double>(v.distance_m);
    v.distance_m = static_cast<float>(std::sqrt(dz * dz + d * d));
  }
  return v;
}

inline EdgeView MappedGraph::edge(EdgeIdx i) const {
  const EdgeCostView c = edge_for_cost(i);
  EdgeView v;
  v.target = c.target;
  v.distance_m = c.distance_m;
  v.highway_class = c.highway_class;
  v.speed_limit_kmh = c.speed_limit_kmh;
  v.is_toll = c.is_toll;
  v.has_elevation = c.has_elevation;
  v.country = c.country;
  v.from_elevation_m = c.from_elevation_m();
  v.to_elevation_m = c.to_elevation_m();
  v.highway_type = highway_class_name(v.highway_class);
  v.country_code = country_code_name(v.country);
  return v;
}

}  // namespace korvane_routing::graph
