#pragma once
// The synthetic road network shared by the benchmarks.

#include <cstdint>
#include <random>

#include "graph_writer.hpp"

namespace trevix::bench {

// Where a lattice lies and how far apart its streets are.
struct LatticeShape {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  float lat_step_deg = 0.0009f;   // about 100 m
  float lon_step_deg = 0.0013f;   // about 100 m at 47 degrees north
  std::uint16_t edge_dm = 1000;   // length of every street
};

// A rows x cols lattice starting at (47, 9); each lattice street is kept
// with probability 0.6 and is two-way, which gives the 2 to 3 out-edges per
// node of a real road network. Nodes are numbered row by row.
inline fixtures::GraphDescription road_lattice(const LatticeShape& s, std::uint32_t version = 6) {
  fixtures::GraphDescription d;
  d.version = version;
  std::mt19937 rng(42);
  std::bernoulli_distribution keep(0.6);
  d.nodes.reserve(std::size_t(s.rows) * s.cols);
  for (std::uint32_t r = 0; r < s.rows; ++r)
    for (std::uint32_t c = 0; c < s.cols; ++c)
      d.nodes.push_back({47.0f + s.lat_step_deg * float(r), 9.0f + s.lon_step_deg * float(c),
                         std::int64_t(r) * s.cols + c + 1});
  d.edges.reserve(std::size_t(s.rows) * s.cols * 3);
  auto id = [&s](std::uint32_t r, std::uint32_t c) { return r * s.cols + c; };
  auto road = [&](std::uint32_t a, std::uint32_t b) {
    d.edges.push_back({.source = a, .target = b, .length_dm = s.edge_dm, .highway_class = std::uint8_t(rng() % 14),
                       .speed_limit_kmh = 50, .country = 5});
  };
  for (std::uint32_t r = 0; r < s.rows; ++r)
    for (std::uint32_t c = 0; c < s.cols; ++c) {
      if (c + 1 < s.cols && keep(rng)) road(id(r, c), id(r, c + 1)), road(id(r, c + 1), id(r, c));
      if (r + 1 < s.rows && keep(rng)) road(id(r, c), id(r + 1, c)), road(id(r + 1, c), id(r, c));
    }
  return d;
}

// A side x side lattice about 100 m apart.
inline fixtures::GraphDescription road_lattice(std::uint32_t side, std::uint32_t version = 6) {
  return road_lattice(LatticeShape{side, side}, version);
}

}  // namespace trevix::bench
