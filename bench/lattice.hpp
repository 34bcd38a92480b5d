#pragma once
// The synthetic road network shared by the benchmarks.

#include <cstdint>
#include <random>

#include "graph_writer.hpp"

namespace trevix::bench {

// A side x side lattice about 100 m apart; each lattice street is kept with
// probability 0.6 and is two-way, which gives the 2 to 3 out-edges per node
// of a real road network. Nodes are numbered row by row.
inline fixtures::GraphDescription road_lattice(std::uint32_t side, std::uint32_t version = 6) {
  fixtures::GraphDescription d;
  d.version = version;
  std::mt19937 rng(42);
  std::bernoulli_distribution keep(0.6);
  d.nodes.reserve(std::size_t(side) * side);
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t c = 0; c < side; ++c)
      d.nodes.push_back({47.0f + 0.0009f * float(r), 9.0f + 0.0013f * float(c), std::int64_t(r) * side + c + 1});
  d.edges.reserve(std::size_t(side) * side * 3);
  auto id = [side](std::uint32_t r, std::uint32_t c) { return r * side + c; };
  auto road = [&](std::uint32_t a, std::uint32_t b) {
    d.edges.push_back({.source = a, .target = b, .length_dm = 1000, .highway_class = std::uint8_t(rng() % 14),
                       .speed_limit_kmh = 50, .country = 5});
  };
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t c = 0; c < side; ++c) {
      if (c + 1 < side && keep(rng)) road(id(r, c), id(r, c + 1)), road(id(r, c + 1), id(r, c));
      if (r + 1 < side && keep(rng)) road(id(r, c), id(r + 1, c)), road(id(r + 1, c), id(r, c));
    }
  return d;
}

}  // namespace trevix::bench
