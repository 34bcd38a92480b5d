// Opening the graph file: mapping, header and section checks, restrictions,
// edge decoding.

#include "korvane_routing/graph.hpp"

#include "graph_format.hpp"
#include "korvane_routing/core/files.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/timing.hpp"
#include "korvane_routing/core/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace korvane_routing::graph {
namespace {

constexpr std::string_view kTarget = "korvane_routing::graph";
// The ceiling that the saturating helpers below return in place of a value that would wrap.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Whether `size` bytes at `off` lie inside a file of `len` bytes, without
// any sum that could wrap.
bool fits(std::uint64_t off, std::uint64_t size, std::uint64_t len) { return off <= len && len - off >= size; }

// Clamps instead of wrapping: sat_add(kU64Max - 1, 5) is kU64Max, not 3, so a later bounds check
// against the file length fails rather than passing on a small wrapped offset.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
// A zero factor gives 0 with no division. Otherwise the product clamps when it would pass kU64Max:
// sat_mul(2^33, 2^32) is kU64Max.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (a != 0 && b > kU64Max / a) ? kU64Max : a * b; }

// Guards against an empty graph: with n zero the share is 0.0 rather than a division by zero. For
// example, 3 of 12 nodes gives 25.0.
double percent(std::uint64_t count, std::uint32_t n) {
  return n == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(n) * 100.0;
}

// Reads a T at `off` with no bounds check of its own. Each caller first proves the range with
// fits, or relies on the header size that map_file guaranteed.
template <class T>
T at(std::span<const std::byte> f, std::uint64_t off) {
  return detail::load<T>(f.data() + off);
}

// Only the four tag characters are compared, never the terminating NUL. The caller must have shown
// that four bytes exist at `off`.
bool tag_at(std::span<const std::byte> f, std::uint64_t off, const char (&tag)[5]) {
  return std::memcmp(f.data() + off, tag, 4) == 0;
}

struct Restrictions {
  std::vector<RestrictionPair> pairs;
  std::vector<OsmTriple> triples;
};

// The payload reads as a u32 pair count, then 8-byte pairs of two u32, then a u32 triple count,
// then 24-byte triples of three i64. A truncation keeps whatever was read before it, and triples
// are read only when every pair was. Nothing here fails the open; problems only reduce what is
// loaded and are logged.
Restrictions load_restrictions(std::span<const std::byte> f, const std::string& path, const GraphHeader& h,
                               std::uint64_t base_end) {
  Restrictions r;
  const std::uint64_t len = f.size();
  const std::uint64_t p = h.restriction_payload_offset;
  const std::uint32_t hp = h.header_pair_count;
  const std::uint32_t ht = h.header_triple_count;
  // An offset inside the base sections or past the file end returns both lists empty. The
  // header-count comparison further down is never reached in that case.
  if (p < base_end || p >= len) {
    KR_LOG_WARN(kTarget,
                "V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists {} "
                "pairs + {} triples \u2014 turn restrictions were NOT loaded (routing behaves like unrestricted)",
                path, p, base_end, len, hp, ht);
    return r;
  }
  std::uint64_t cur = p;
  if (fits(cur, 4, len)) {
    const auto pc = at<std::uint32_t>(f, cur);
    cur += 4;
    // Widening before the multiply keeps the largest u32 count, about 34 GB of pairs, exact in 64
    // bits.
    const std::uint64_t pair_bytes = 8 * std::uint64_t(pc);
    // The size is checked before resize, so a huge count in a short file is refused without
    // allocating for it.
    if (!fits(cur, pair_bytes, len)) {
      KR_LOG_WARN(kTarget, "V3 graph {}: restriction pairs truncated at offset {} (expected {} bytes past count)",
                  path, cur, pair_bytes);
    } else {
      r.pairs.resize(pc);
      for (std::uint32_t i = 0; i < pc; ++i, cur += 8)
        r.pairs[i] = {at<std::uint32_t>(f, cur), at<std::uint32_t>(f, cur + 4)};
      if (fits(cur, 4, len)) {
        const auto tc = at<std::uint32_t>(f, cur);
        cur += 4;
        // Each triple is three 8-byte ids, hence 24 bytes per count.
        const std::uint64_t triple_bytes = 24 * std::uint64_t(tc);
        if (!fits(cur, triple_bytes, len)) {
          KR_LOG_WARN(kTarget,
                      "V3 graph {}: restriction triples truncated at offset {} (expected {} bytes past count)", path,
                      cur, triple_bytes);
        } else {
          r.triples.resize(tc);
          for (std::uint32_t i = 0; i < tc; ++i, cur += 24)
            r.triples[i] = {at<std::int64_t>(f, cur), at<std::int64_t>(f, cur + 8), at<std::int64_t>(f, cur + 16)};
        }
      }
    }
  }
  // A mismatch with the header counts is only reported; the lists actually read are kept and used.
  if (r.pairs.size() != hp || r.triples.size() != ht) {
    KR_LOG_WARN(kTarget,
                "V3 graph {}: restriction payload/header mismatch \u2014 loaded {} pairs + {} triples vs header {} + "
                "{} (file may be corrupt or from an incompatible writer)",
                path, r.pairs.size(), r.triples.size(), hp, ht);
  }
  return r;
}

}  // namespace

// Binary search is valid only because sorted_restrictions sorted the pairs before open moved them
// into the graph.
bool MappedGraph::has_restriction_pair(EdgeIdx from_edge, EdgeIdx to_edge) const {
  return std::binary_search(restriction_pairs_.begin(), restriction_pairs_.end(), RestrictionPair{from_edge, to_edge});
}

// Depends on the same sorting, applied to the triples.
bool MappedGraph::has_osm_triple(std::int64_t from, std::int64_t via, std::int64_t to) const {
  return std::binary_search(osm_triples_.begin(), osm_triples_.end(), OsmTriple{from, via, to});
}

// 16 bits per key, a power of two: a clear bit for all but about one in 16
// keys that were not added.
KeyFilter::KeyFilter(std::size_t count) {
  // A zero count leaves words_ empty and shift_ as the member initialiser sets it.
  if (count == 0) return;
  // Starts at 2^6 bits, one 64-bit word, and doubles until there are at least 16 bits per key,
  // capped at 2^40. For 100 keys, 1600 bits are needed, so log2_bits stops at 11: 2048 bits in 32
  // words.
  unsigned log2_bits = 6;
  while ((std::size_t{1} << log2_bits) < 16 * count && log2_bits < 40) ++log2_bits;
  words_.assign((std::size_t{1} << log2_bits) / 64, 0);
  // A 64-bit value shifted right by 64 - log2_bits keeps exactly log2_bits bits, the width of a
  // bit index into the table; for the 100-key case the shift is 53.
  shift_ = 64 - log2_bits;
}

namespace {

// ---- the steps of `open` ----

// Opens and maps the file; the descriptor is closed on every path out.
Result<mapping::Mapping> map_file(const std::string& path, files::FileId& id) {
  // A FIFO or a device would block the open or map as something else.
  KR_TRY(files::InputFile file, with_context(files::open_regular(path), [&] {
           return "Failed to open graph file: " + unicode::echoed(path);
         }));
  const std::uint64_t len = file.size();
  // A file too short for the header is not worth mapping.
  if (len < kHeaderSize) return fail(fmt::format("Graph file too small for header ({} bytes)", len));
  // The caller's id is written only after the size check passes, so a failed open leaves it
  // untouched.
  id = file.id();
  return with_context(mapping::Mapping::of_file(std::move(file)), "Failed to memory-map graph file");
}

// Magic, version and the header fields the version has.
Result<GraphHeader> parse_header(std::span<const std::byte> f) {
  // The file holds at least kHeaderSize bytes, so these four bytes and every fixed header field
  // below can be read without further checks.
  if (!tag_at(f, 0, "KRVN")) {
    std::array<unsigned, 4> m{};
    for (int i = 0; i < 4; ++i) m[i] = std::to_integer<unsigned>(f[i]);
    return fail(fmt::format("Invalid magic bytes: [{}]", fmt::join(m, ", ")));
  }
  GraphHeader h;
  h.version = at<std::uint32_t>(f, 4);
  if (h.version < 1 || h.version > 6)
    return fail(fmt::format("Unsupported graph format version: {} (expected 1\u20136)", h.version));

  // These fields, at offsets 8 to 36, are present in every version.
  h.node_count = at<std::uint32_t>(f, 8);
  h.edge_count = at<std::uint32_t>(f, 12);
  h.cell_size_deg = at<float>(f, 16);
  h.grid_origin_lat = at<float>(f, 20);
  h.grid_origin_lon = at<float>(f, 24);
  h.grid_rows = at<std::uint32_t>(f, 28);
  h.grid_cols = at<std::uint32_t>(f, 32);
  h.long_length_count = at<std::uint32_t>(f, 36);
  // Pre-version-3 headers leave the restriction fields as GraphHeader initialises them;
  // sorted_restrictions skips them for those versions anyway.
  if (h.version >= 3) {
    h.restriction_payload_offset = at<std::uint64_t>(f, 40);
    h.header_pair_count = at<std::uint32_t>(f, 48);
    h.header_triple_count = at<std::uint32_t>(f, 52);
  }
  // A reverse_csr_offset of zero means no embedded section. Both the RCSR and the MCCM steps treat
  // it that way.
  if (h.version >= 4) h.reverse_csr_offset = at<std::uint64_t>(f, 56);
  return h;
}

// The base sections, in file order; a file shorter than their end fails.
Result<SectionLayout> lay_out_sections(const GraphHeader& h, std::uint64_t len) {
  SectionLayout s;
  s.node_record_size = layout::node_record_size(h.version);
  s.edge_record_size = layout::edge_record_size(h.version);
  const std::uint64_t n = h.node_count, e = h.edge_count;
  // Only the grid product can exceed 64 bits (4·2^64); the sums saturate so
  // that an absurd header is reported as truncated instead of wrapping.
  s.nodes = kHeaderSize;
  // Sections follow in this order: nodes, 8-byte OSM ids per node, edges, cell starts, 4 bytes per
  // node of cell nodes, then 4-byte long lengths.
  s.osm_ids = s.nodes + s.node_record_size * n;
  s.edges = s.osm_ids + 8 * n;
  s.cell_starts = s.edges + s.edge_record_size * e;
  // There is one more four-byte start than there are cells: a 10x20 grid takes 4·200 + 4 = 804
  // bytes.
  const std::uint64_t cell_bytes = sat_add(sat_mul(4, sat_mul(h.grid_rows, h.grid_cols)), 4);
  s.cell_nodes = sat_add(s.cell_starts, cell_bytes);
  s.long_lengths = sat_add(s.cell_nodes, 4 * n);
  s.base_file_end = sat_add(s.long_lengths, 4 * std::uint64_t(h.long_length_count));
  // A saturated end equals kU64Max, which no file length reaches, so an absurd header always fails
  // here.
  if (len < s.base_file_end)
    return fail(fmt::format("Graph file truncated: {} bytes, expected at least {}", len, s.base_file_end));
  return s;
}

// Versions 3 and later carry restrictions; either list is sorted for the
// searches' binary search.
Restrictions sorted_restrictions(std::span<const std::byte> f, const std::string& path, const GraphHeader& h,
                                 const SectionLayout& s) {
  Restrictions r;
  if (h.version >= 3) r = load_restrictions(f, path, h, s.base_file_end);
  // Sorting here makes the binary searches independent of the order in which the file stored the
  // entries.
  std::sort(r.pairs.begin(), r.pairs.end());
  std::sort(r.triples.begin(), r.triples.end());
  return r;
}

void log_opened(const GraphHeader& h, const Restrictions& r, std::uint64_t len) {
  KR_LOG_INFO(kTarget, "Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, {} OSM triples, {} MB",
              h.node_count, h.edge_count, h.grid_rows, h.grid_cols, r.pairs.size(), r.triples.size(),
              numtext::Fixed(static_cast<double>(len) / 1048576.0, 1));
}

// The file's RCSR in place when valid, else built from the edge records.
Result<ReverseCsr> attach_reverse_csr(std::span<const std::byte> f, const GraphHeader& h, const SectionLayout& s) {
  // A zero offset skips validation and goes straight to rebuilding, without a warning.
  const std::uint64_t r_off = h.reverse_csr_offset;
  if (r_off != 0 && validate_embedded_rcsr(f, r_off, h.node_count, h.edge_count)) {
    KR_LOG_INFO(kTarget, "Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)", r_off, h.edge_count);
    return ReverseCsr::mapped(f.data(), r_off, h.node_count, h.edge_count);
  }
  if (r_off != 0)
    KR_LOG_WARN(kTarget, "V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR", r_off);
  KR_LOG_INFO(kTarget, "Building reverse adjacency ({} edges)...", h.edge_count);
  // The time taken is logged because the rebuild walks every edge record.
  const auto t0 = std::chrono::steady_clock::now();
  KR_TRY(ReverseCsr built, build_reverse_adjacency_from_mmap(f, s.edges, h.node_count, h.edge_count,
                                                             s.node_record_size, s.edge_record_size));
  KR_LOG_INFO(kTarget, "Reverse adjacency built in {}ms",
              numtext::Fixed(timing::elapsed_ms(std::chrono::steady_clock::now() - t0), 1));
  return built;
}

// Where the MCCM section starts: the end of the RCSR, whether or not that
// section was valid.
std::uint64_t mccm_offset(const GraphHeader& h) {
  // The MCCM's position is derived from the RCSR's size, not read from the header. Saturation
  // makes a huge offset fail the later fits checks instead of wrapping.
  return sat_add(h.reverse_csr_offset, layout::rcsr_size(h.node_count, h.edge_count));
}

// The file's MCCM bitset in place when valid, else computed over `in_edges`.
Result<MainComponent> attach_main_component(std::span<const std::byte> f, const std::string& path,
                                            const GraphHeader& h, const SectionLayout& s,
                                            const ReverseCsr& in_edges) {
  std::optional<std::uint64_t> bitset;
  // Only version 5 and later carry the bitset, and only after an RCSR.
  if (h.version >= 5 && h.reverse_csr_offset != 0) {
    bitset = mccm_bitset_base_if_valid(f, mccm_offset(h), h.node_count);
    if (!bitset)
      KR_LOG_WARN(kTarget, "V5 graph {}: embedded main SCC at offset {} invalid; computing at open", path,
                  mccm_offset(h));
  }
  // The computation uses in_edges, which is why open attaches the reverse CSR before this step.
  if (!bitset)
    return compute_main_component_from_mmap(f, s.edges, h.node_count, h.edge_count, s.node_record_size,
                                            s.edge_record_size, in_edges);
  MainComponent mapped = MainComponent::mapped(f.data() + *bitset, *bitset, h.node_count);
  // Members are counted only to report their share of all nodes in the log.
  const std::uint64_t members = mapped.count_members();
  KR_LOG_INFO(kTarget, "Main SCC: mmap-backed bitset at offset {} \u2014 {} nodes ({}%)", *bitset, members,
              numtext::Fixed(percent(members, h.node_count), 1));
  return mapped;
}

// Version 6 only; a missing or broken TREF is silently absent.
std::optional<TrefSection> locate_tref(std::span<const std::byte> f, const GraphHeader& h) {
  // A failure here is silent and yields no section, unlike the RCSR and MCCM, which fall back and
  // log.
  if (h.version != 6 || h.reverse_csr_offset == 0) return std::nullopt;
  return parse_tref_after_mccm(f, mccm_offset(h), h.node_count);
}

}  // namespace

// The pair filter is keyed on from_edge alone and the triple filter on (from, via), each sized by
// its list. It must run after the lists are in place, or the filters would be sized for zero keys.
void MappedGraph::filter_restrictions() {
  pair_filter_ = KeyFilter(restriction_pairs_.size());
  for (const RestrictionPair& p : restriction_pairs_) pair_filter_.add(p.from_edge);
  triple_filter_ = KeyFilter(osm_triples_.size());
  for (const OsmTriple& t : osm_triples_) triple_filter_.add(KeyFilter::key_of(t.from, t.via));
}

// The order matters: header, layout, restrictions and their filters, then the RCSR, the main
// component that needs it, and the optional TREF. Any KR_TRY failure returns and drops g.
Result<MappedGraph> MappedGraph::open(const std::string& path) {
  MappedGraph g;  // owns the mapping from here: every failure below unmaps it
  KR_TRY(g.file_, map_file(path, g.file_id_));
  const std::span<const std::byte> f = g.bytes();

  KR_TRY(g.header_, parse_header(f));
  KR_TRY(g.sections_, lay_out_sections(g.header_, f.size()));
  const GraphHeader& header = g.header_;
  const SectionLayout& sections = g.sections_;
  // The path as the warnings below repeat it.
  const std::string shown_path = unicode::echoed(path);
  Restrictions restrictions = sorted_restrictions(f, shown_path, header, sections);
  log_opened(header, restrictions, f.size());
  g.restriction_pairs_ = std::move(restrictions.pairs);
  g.osm_triples_ = std::move(restrictions.triples);
  g.filter_restrictions();
  // Attached before the main component, which may be computed from it.
  KR_TRY(g.reverse_csr_, attach_reverse_csr(f, header, sections));
  KR_TRY(g.main_component_, attach_main_component(f, shown_path, header, sections, g.reverse_csr_));
  g.tref_ = locate_tref(f, header);
  return g;
}

// The fixed header is checked first, then the tag and counts. The full size, computed from those
// counts, must fit before the last in_start entry at the section's far end is read.
bool validate_embedded_rcsr(std::span<const std::byte> f, std::uint64_t r, std::uint32_t node_count,
                            std::uint32_t edge_count) {
  const std::uint64_t len = f.size();
  if (!fits(r, layout::kRcsrStarts, len)) return false;
  if (!tag_at(f, r, "RCSR")) return false;
  if (at<std::uint32_t>(f, r + 4) != node_count || at<std::uint32_t>(f, r + 8) != edge_count) return false;
  if (!fits(r, layout::rcsr_size(node_count, edge_count), len)) return false;
  // in_start(N) = E
  return at<std::uint32_t>(f, r + layout::kRcsrStarts + 4 * std::uint64_t(node_count)) == edge_count;
}

namespace {
// The MCCM header tests; the byte count on success.
std::optional<std::uint32_t> mccm_header(std::span<const std::byte> f, std::uint64_t m, std::uint32_t node_count) {
  // The fixed header must fit before the tag, node count and byte count are read.
  if (!fits(m, layout::kMccmBits, f.size())) return std::nullopt;
  if (!tag_at(f, m, "MCCM")) return std::nullopt;
  if (at<std::uint32_t>(f, m + 4) != node_count) return std::nullopt;
  const auto bytes = at<std::uint32_t>(f, m + 8);
  // The byte count must be ceil(N/8): 10 nodes need 2 bytes, and 16 nodes also need 2.
  if (bytes != (std::uint64_t(node_count) + 7) / 8) return std::nullopt;
  return bytes;
}
}  // namespace

std::optional<std::uint64_t> mccm_bitset_base_if_valid(std::span<const std::byte> f, std::uint64_t m,
                                                       std::uint32_t node_count) {
  auto bytes = mccm_header(f, m, node_count);
  // The m + kMccmBits sum cannot wrap, because mccm_header already proved it lies within the file.
  if (!bytes || !fits(m + layout::kMccmBits, *bytes, f.size())) return std::nullopt;
  return m + layout::kMccmBits;
}

// After the MCCM bits comes "TREF", a u32 k, k u32 entries, a u32 payload length, then the
// payload. The result holds the entry table's offset, the payload's offset and k.
std::optional<TrefSection> parse_tref_after_mccm(std::span<const std::byte> f, std::uint64_t m,
                                                 std::uint32_t node_count) {
  const std::uint64_t len = f.size();
  auto bytes = mccm_header(f, m, node_count);
  if (!bytes) return std::nullopt;
  const std::uint64_t t = sat_add(m + layout::kMccmBits, *bytes);
  if (!fits(t, 8, len) || !tag_at(f, t, "TREF")) return std::nullopt;
  const auto k = at<std::uint32_t>(f, t + 4);
  const std::uint64_t s = t + 12 + 4 * std::uint64_t(k);  // t + 8 <= len, so no wrap
  // With s within the file, the payload length at s - 4 (which is at least t + 8) can be read.
  if (s > len) return std::nullopt;
  const auto payload_len = at<std::uint32_t>(f, s - 4);
  // The payload itself must also fit, or the whole section counts as absent.
  if (!fits(s, payload_len, len)) return std::nullopt;
  return TrefSection{t + 8, s, k};
}

}  // namespace korvane_routing::graph
