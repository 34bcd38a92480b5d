// The in-edge index, the main component and the node predicates built on them.

#include "graph_format.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/timing.hpp"
#include "korvane_routing/graph.hpp"

#include <fmt/format.h>

#include <bit>
#include <chrono>

namespace korvane_routing::graph {
namespace {

// Builds the two indexes a graph falls back on when its file has no valid embedded copy of them:
// an in-edge index, made by a counting sort of the edge records by target, and the main strongly
// connected component, found as the nodes reached both forward and backward from one seed. Both
// builders read node and edge records straight from the mapped bytes through Records and check the
// ranges they depend on, returning a corrupt-file error on a bad value. ReverseCsr and
// MainComponent either own their arrays or point into the mapping. The component search walks the
// in-edge index chosen at open, so that index must exist first.
constexpr std::string_view kTarget = "korvane_routing::graph";

// Reads node and edge records straight from the file bytes.
struct Records {
  // f is the whole file and node records start kHeaderSize into it; nr and er are the node and
  // edge record sizes in bytes, n and e the node and edge counts.
  std::span<const std::byte> f;
  std::uint64_t edges_offset;
  std::uint32_t n, e, nr, er;
  std::uint32_t first_edge(std::uint32_t v) const {
    // The product is taken in 64 bits so a large node index times the record size cannot wrap a
    // 32-bit offset.
    return detail::load<std::uint32_t>(f.data() + kHeaderSize + std::uint64_t(nr) * v + layout::kNodeFirstEdge);
  }
  // A node's out-edges end where the next node's begin, and the last node's end at e: with n=3 and
  // e=10, range_end(2) is 10.
  std::uint32_t range_end(std::uint32_t v) const { return v + 1 < n ? first_edge(v + 1) : e; }
  std::uint32_t target(std::uint32_t j) const {
    return detail::load<std::uint32_t>(f.data() + edges_offset + std::uint64_t(er) * j + layout::kEdgeTarget);
  }
};

Error corrupt(std::string what) { return Error("Graph file corrupt: " + std::move(what)); }

Error bad_target(std::uint32_t edge, std::uint32_t target, std::uint32_t n) {
  return corrupt(fmt::format("edge {} targets node {}, beyond the node count {}", edge, target, n));
}

}  // namespace

// starts holds one entry per node plus a final end, so it must not be empty. The raw pointers aim
// at the owned vectors' buffers, which a vector move hands over unchanged, so they still hold once
// r is returned.
ReverseCsr ReverseCsr::owned(std::vector<std::uint32_t> starts, std::vector<InEdge> entries) {
  static_assert(sizeof(InEdge) == 8, "entries are read as two little-endian words");
  ReverseCsr r;
  r.node_count_ = static_cast<std::uint32_t>(starts.size() - 1);
  r.edge_count_ = static_cast<std::uint32_t>(entries.size());
  r.own_starts_ = std::move(starts);
  r.own_entries_ = std::move(entries);
  r.starts_ = reinterpret_cast<const std::byte*>(r.own_starts_.data());
  r.entries_ = reinterpret_cast<const std::byte*>(r.own_entries_.data());
  return r;
}

// Nothing is copied: starts lie kRcsrStarts past offset and the entries follow at a place that
// depends on node_count, so base must outlive the result.
ReverseCsr ReverseCsr::mapped(const std::byte* base, std::uint64_t offset, std::uint32_t node_count,
                              std::uint32_t edge_count) {
  ReverseCsr r;
  r.mapped_ = true;
  r.offset_ = offset;
  r.node_count_ = node_count;
  r.edge_count_ = edge_count;
  r.starts_ = base + offset + layout::kRcsrStarts;
  r.entries_ = base + offset + layout::rcsr_entries(node_count);
  return r;
}

// One byte per node, nonzero for a member; the node count is the vector's length.
MainComponent MainComponent::computed(std::vector<std::uint8_t> member_bytes) {
  MainComponent m;
  m.node_count_ = static_cast<std::uint32_t>(member_bytes.size());
  m.bytes_ = std::move(member_bytes);
  return m;
}

// bitset points into the mapped file at one bit per node; bitset_offset is kept alongside it.
MainComponent MainComponent::mapped(const std::byte* bitset, std::uint64_t bitset_offset, std::uint32_t node_count) {
  MainComponent m;
  m.bits_ = bitset;
  m.offset_ = bitset_offset;
  m.node_count_ = node_count;
  return m;
}

// Owned bytes count each nonzero entry. The mapped bitset is counted eight bytes per load, then
// byte by byte, then only the low bits of the last partial byte: for 70 nodes, full is 8, one
// 64-bit load covers bytes 0 to 7, and rest=6 keeps bits 0 to 5 of byte 8.
std::uint64_t MainComponent::count_members() const {
  std::uint64_t count = 0;
  if (!bits_) {
    for (auto b : bytes_) count += b != 0;
    return count;
  }
  const std::uint32_t full = node_count_ / 8;
  std::uint32_t i = 0;
  for (; i + 8 <= full; i += 8) count += std::popcount(detail::load<std::uint64_t>(bits_ + i));
  for (; i < full; ++i) count += std::popcount(std::to_integer<unsigned>(bits_[i]));
  if (const unsigned rest = node_count_ % 8)
    count += std::popcount(std::to_integer<unsigned>(bits_[full]) & ((1u << rest) - 1));
  return count;
}

Result<ReverseCsr> build_reverse_adjacency_from_mmap(std::span<const std::byte> file, std::uint64_t edges_offset,
                                                     std::uint32_t node_count, std::uint32_t edge_count,
                                                     std::uint32_t node_record_size,
                                                     std::uint32_t edge_record_size) {
  const Records rec{file, edges_offset, node_count, edge_count, node_record_size, edge_record_size};
  const std::uint32_t n = node_count, e = edge_count;

  // The out-edge ranges must partition the edge records, or the counting
  // sort below would write some edges twice (past a node's slots) and leave
  // others out.
  for (std::uint32_t v = 0; v < n; ++v) {
    const std::uint32_t fe = rec.first_edge(v);
    if (fe > e) return std::unexpected(corrupt(fmt::format("node {} has first_edge {}, beyond the edge count {}", v, fe, e)));
    // Node 0 must begin at edge 0, or the edges before its first_edge would belong to no range.
    if (v == 0 && fe != 0) return std::unexpected(corrupt(fmt::format("node 0 has first_edge {}, expected 0", fe)));
    if (v > 0 && fe < rec.first_edge(v - 1))
      return std::unexpected(
          corrupt(fmt::format("first_edge of node {} ({}) is below that of node {} ({})", v, fe, v - 1, rec.first_edge(v - 1))));
  }
  // With no nodes the loop above checks nothing, so any edge at all here could not belong to a
  // range.
  if (n == 0 && e != 0) return std::unexpected(corrupt(fmt::format("{} edges but no nodes", e)));

  // Each edge into t is counted at starts[t+1], and the prefix sum turns those counts into each
  // node's first slot: targets 1, 0, 1 with n=2 give counts [0,1,2] and then [0,1,3].
  std::vector<std::uint32_t> starts(std::size_t(n) + 1, 0);
  for (std::uint32_t j = 0; j < e; ++j) {
    const std::uint32_t t = rec.target(j);
    if (t >= n) return std::unexpected(bad_target(j, t, n));
    ++starts[std::size_t(t) + 1];
  }
  for (std::uint32_t v = 0; v < n; ++v) starts[v + 1] += starts[v];

  std::vector<InEdge> entries(e);
  // cursor is each target's next free slot; walking sources in order leaves every node's in-edges
  // sorted by source, then by edge index.
  std::vector<std::uint32_t> cursor(starts.begin(), starts.end() - 1);
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t end = rec.range_end(s);
    for (std::uint32_t j = rec.first_edge(s); j < end; ++j) entries[cursor[rec.target(j)]++] = {s, j};
  }
  return ReverseCsr::owned(std::move(starts), std::move(entries));
}

Result<MainComponent> compute_main_component_from_mmap(std::span<const std::byte> file, std::uint64_t edges_offset,
                                                       std::uint32_t node_count, std::uint32_t edge_count,
                                                       std::uint32_t node_record_size,
                                                       std::uint32_t edge_record_size, const ReverseCsr& in_edges) {
  const Records rec{file, edges_offset, node_count, edge_count, node_record_size, edge_record_size};
  const std::uint32_t n = node_count, e = edge_count;
  KR_LOG_INFO(kTarget, "Computing main strongly connected component...");
  const auto t0 = std::chrono::steady_clock::now();

  // The >= makes the later node win a tie, so when every degree is 0 the seed is the last node.
  std::uint32_t seed = 0, best = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    const std::uint32_t fe = rec.first_edge(v);
    if (fe > e) return std::unexpected(corrupt(fmt::format("node {} has first_edge {}, beyond the edge count {}", v, fe, e)));
    const std::uint32_t deg = rec.range_end(v) - fe;  // wraps on a decreasing range, as the format defines
    if (deg >= best) best = deg, seed = v;
  }
  if (n == 1) seed = 0;

  // One flag byte per node for each direction of the search.
  std::vector<std::uint8_t> fwd(n, 0), bwd(n, 0);
  std::vector<std::uint32_t> queue;
  std::uint64_t fwd_reach = 0, bwd_reach = 0;
  if (n > 0) {
    queue.reserve(n);
    // Forward: the queue is the vector itself, read from a moving head.
    queue.push_back(seed);
    fwd[seed] = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t v = queue[head];
      std::uint32_t b = rec.first_edge(v), end = rec.range_end(v);
      // The clamp stops the scan at the last edge record, and a decreasing range leaves b above
      // end so nothing is visited.
      if (end > e) end = e;
      for (std::uint32_t j = b; j < end; ++j) {
        const std::uint32_t t = rec.target(j);
        if (t >= n) return std::unexpected(bad_target(j, t, n));
        if (!fwd[t]) fwd[t] = 1, queue.push_back(t);
      }
    }
    // Each node is pushed at most once, so the queue's length is the number of nodes reached
    // forward.
    fwd_reach = queue.size();

    // The backward pass reuses the queue and follows in-edges, checking each entry's source before
    // it is used as an index.
    queue.clear();
    queue.push_back(seed);
    bwd[seed] = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t v = queue[head];
      for (std::uint32_t i : in_edges.in_range(v)) {
        const std::uint32_t s = in_edges.entry(i).source;
        if (s >= n)
          return std::unexpected(
              corrupt(fmt::format("in-edge entry {} of node {} has source {}, beyond the node count {}", i, v, s, n)));
        if (!bwd[s]) bwd[s] = 1, queue.push_back(s);
      }
    }
    bwd_reach = queue.size();
  }

  std::uint64_t members = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    // A node is in the seed's component exactly when both passes reached it; the result is written
    // back into fwd, which becomes the member bytes.
    fwd[v] = fwd[v] & bwd[v];
    members += fwd[v];
  }
  // The n == 0 case reports 0% rather than dividing by zero.
  const double pct = n == 0 ? 0.0 : static_cast<double>(members) / static_cast<double>(n) * 100.0;
  KR_LOG_INFO(kTarget, "Main SCC: {} nodes ({}%), fwd-reach={}, bwd-reach={}, computed in {}ms", members,
              numtext::Fixed(pct, 1), fwd_reach, bwd_reach,
              numtext::Fixed(timing::elapsed_ms(std::chrono::steady_clock::now() - t0), 1));
  return MainComponent::computed(std::move(fwd));
}

// Linear scan of n's in-edges returning the first whose source has the given OSM id; an
// out-of-range n or no match gives nullopt.
std::optional<EdgeIdx> MappedGraph::incoming_edge_idx_from_source_osm(NodeIdx n, std::int64_t id) const {
  if (!has_node(n)) return std::nullopt;
  for (InEdge in : in_edges(n))
    if (osm_id(in.source) == id) return in.edge_index;
  return std::nullopt;
}

}  // namespace korvane_routing::graph
