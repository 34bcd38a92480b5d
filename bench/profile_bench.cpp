// Cost of one graph edge per profile: through the per-search CostTable (what
// the searches use) and through the name-keyed inline functions, over a
// road-like mix of classes, limits, tolls and elevations.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "korvane_routing/graph.hpp"
#include "korvane_routing/profile.hpp"

namespace {

using namespace korvane_routing;

// Arg index 0 to 3 from DenseRange selects one of these; BM_EnergyTable uses index 2.
const char* const kProfiles[] = {"car-fast", "car-short", "ev-default", "ev-efficient"};

// 64 Ki edges: larger than L1, the way a search touches edges.
const std::vector<graph::EdgeView>& edges() {
  // Built once, with a fixed seed, so every benchmark and every run walks the same 65,536 edges.
  static const std::vector<graph::EdgeView> list = [] {
    std::mt19937 rng(7);
    // Mostly residential and minor roads, some arterials, few motorways.
    std::discrete_distribution<int> cls({2, 1, 2, 1, 4, 1, 6, 1, 8, 1, 10, 40, 15, 3, 5});
    std::uniform_real_distribution<float> len(5.0f, 400.0f), elev(0.0f, 800.0f), step(-8.0f, 8.0f);
    std::vector<graph::EdgeView> v(1u << 16);
    for (auto& e : v) {
      const int c = cls(rng);
      e.highway_class = static_cast<std::uint8_t>(c == 14 ? 0xFF : c);
      e.highway_type = graph::highway_class_name(e.highway_class);
      e.distance_m = len(rng);
      const std::uint32_t r = rng();
      // When the low two bits are zero (one edge in four), the limit is 30 + 10 × (0 to 10), that
      // is 30 to 130 km/h; otherwise it is 0.
      e.speed_limit_kmh = (r & 3) == 0 ? static_cast<std::uint8_t>(30 + 10 * ((r >> 8) % 11)) : 0;
      // Three bits must be zero, so about one edge in eight is tolled.
      e.is_toll = (r & 0x70) == 0;
      // Country index 1 to 8.
      e.country = static_cast<std::uint8_t>(1 + (r >> 16) % 8);
      e.country_code = graph::country_code_name(e.country);
      // Bit 7 marks half the edges with elevation. Elevations are drawn for every edge either way.
      e.has_elevation = (r & 0x80) != 0;
      e.from_elevation_m = elev(rng);
      e.to_elevation_m = e.from_elevation_m + step(rng);
    }
    return v;
  }();
  return list;
}

profile::RoutingProfile make_profile(int which) {
  // Every profile gets the same toll overrides for "at" and "ch", so both cost paths see them.
  auto p = profile::RoutingProfile::by_name_with_config(kProfiles[which], records::EvConfig{});
  return profile::RoutingProfile::with_toll_overrides(std::move(p), std::vector<std::string>{"at", "ch"},
                                                      std::nullopt, false);
}

void BM_CostTable(benchmark::State& state) {
  const auto p = make_profile(static_cast<int>(state.range(0)));
  const auto table = profile::CostTable::prepare(p);
  const auto& list = edges();
  for (auto _ : state) {
    float sum = 0.0f;
    // Counting the passable edges keeps each cost in use.
    for (const auto& e : list) sum += table.cost(e) < profile::IMPASSABLE ? 1.0f : 0.0f;
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(kProfiles[state.range(0)]);
  // Items are edges, so the rate is edges costed per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}

void BM_ByName(benchmark::State& state) {
  const auto p = make_profile(static_cast<int>(state.range(0)));
  const auto& list = edges();
  for (auto _ : state) {
    float sum = 0.0f;
    for (const auto& e : list) {
      // A limit of 0 becomes an empty optional.
      std::optional<std::int16_t> limit;
      if (e.speed_limit_kmh != 0) limit = e.speed_limit_kmh;
      float c;
      // car() is non-null for the car profiles; the others go through ev().
      if (const auto* car = p.car())
        c = car->compute_cost_inline(e.highway_type, limit, e.is_toll, e.country_code, e.distance_m);
      else
        c = p.ev()->compute_cost_inline(e.highway_type, limit, e.is_toll, e.country_code, e.distance_m,
                                        e.from_elevation_m, e.to_elevation_m, e.has_elevation, e.has_elevation);
      sum += c < profile::IMPASSABLE ? 1.0f : 0.0f;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(kProfiles[state.range(0)]);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}

void BM_EnergyTable(benchmark::State& state) {
  // Index 2 is "ev-default", whose ev() the energy table needs.
  const auto p = make_profile(2);
  const auto table = profile::EnergyTable::prepare(*p.ev());
  const auto& list = edges();
  for (auto _ : state) {
    float sum = 0.0f;
    for (const auto& e : list) sum += table.energy(e);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}

void BM_Prepare(benchmark::State& state) {
  const auto p = make_profile(static_cast<int>(state.range(0)));
  // Only building the table is timed.
  for (auto _ : state) benchmark::DoNotOptimize(profile::CostTable::prepare(p));
  state.SetLabel(kProfiles[state.range(0)]);
}

}  // namespace

// DenseRange(0, 3) runs indices 0, 1, 2 and 3, one per entry of kProfiles.
BENCHMARK(BM_CostTable)->DenseRange(0, 3);
BENCHMARK(BM_ByName)->DenseRange(0, 3);
BENCHMARK(BM_EnergyTable);
BENCHMARK(BM_Prepare)->DenseRange(0, 3);

BENCHMARK_MAIN();
