/*
 * Tests the routing cost profiles by costing a fixed set of edges, each described once and built
 * both as a database record and as a graph edge, and comparing every result bit for bit with
 * hand-worked values. Graph edges are costed three ways: the name-keyed inline path, the per-code
 * CostTable and graph_edge_cost. Further tests cover EV energy, the search heuristic, building
 * profiles by name (with a logged fallback to car-fast), vehicle-config overrides and the toll
 * avoid/allow rules. Each test builds its own profiles, so no state is shared between tests.
 * CostTable and EnergyTable are prepared from a profile as it stands, so every toll change must
 * come before prepare.
 */
#include "korvane_routing/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph_writer.hpp"
#include "log_capture.hpp"

namespace korvane_routing::profile {
namespace {

using records::EvConfig;

// Expected cost of an edge the profile refuses (a toll in an avoided country). It is distinct from
// kInf, which only the database form of car-fast yields, for a posted limit of 0.
constexpr float kImp = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Rows with this code are skipped by graph_expressible and are checked in database form only.
constexpr std::uint8_t kNoCode = 0xFF;  // a class the graph cannot carry

// Compares the 32-bit patterns, so that a last-bit difference fails.
::testing::AssertionResult SameBits(float actual, float expected) {
  // Comparing the bit patterns also tells +0 from -0, which == would accept as equal.
  if (std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected))
    return ::testing::AssertionSuccess();
  // Hexfloat output prints the same exact form as the table's literals, so a failing value can be
  // compared digit for digit.
  return ::testing::AssertionFailure() << std::hexfloat << actual << " != expected " << expected;
}

// Indexes EdgeCase::expected, and kCols is its length. The car profiles use one column for both
// edge forms. The EV profiles have separate database and graph columns because the 1300 m rows
// differ by one unit in the last place between the forms. The energy columns are checked on graph
// edges only.
enum Col { CarFast, CarShort, EvDb, EvGraph, EffDb, EffGraph, EvEnergy, EffEnergy, kCols };

// One edge given in both forms: optional strings for the database record, and byte codes for the
// graph. Each row must keep its codes consistent with its names: the rows pair AT with country 1,
// DE with 5, and a missing country with 0.
struct EdgeCase {
  const char* label;
  std::optional<std::string> cls;
  std::uint8_t class_code;  // kNoCode: database only
  // Posted limit as the database holds it. graph_edge narrows it to a byte in which 0 means no
  // limit, so a posted 0 cannot be carried.
  std::optional<std::int16_t> limit;
  float distance_m;
  bool toll;
  std::optional<std::string> country;
  std::uint8_t country_code;
  // Heights at both ends. The graph form only marks elevation present when both are set.
  std::optional<float> from_m, to_m;
  float expected[kCols];
};

// Expected values worked out one 32-bit operation at a time from the cost
// formulas, for the default vehicle, with tolls avoided in AT and allowed
// in DE. Three decimals: car-fast motorway 27.692 s (36 s posted 100), EV
// motorway 500.185 Wh, residential posted 50 777.418 Wh (energy 191.574),
// motorway energy 365.185 / 970.741 up 100 m / 10.935 down 100 m; the 1300 m
// unclassified EV cost is one unit in the last place higher in graph form.
const EdgeCase kEdges[] = {
    {"motorway flat", "motorway", 0, std::nullopt, 1000.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x1.bb13b20000000p+4f, 0x1.f400000000000p+9f, 0x1.f42f6c0000000p+8f, 0x1.f42f6c0000000p+8f, 0x1.d620100000000p+8f, 0x1.d620100000000p+8f, 0x1.6d2f6c0000000p+8f, 0x1.4f20100000000p+8f}},
    {"motorway posted 100", "motorway", 0, 100, 1000.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x1.2000000000000p+5f, 0x1.f400000000000p+9f, 0x1.f42f6c0000000p+8f, 0x1.f42f6c0000000p+8f, 0x1.d620100000000p+8f, 0x1.d620100000000p+8f, 0x1.3499d00000000p+8f, 0x1.168a740000000p+8f}},
    {"motorway posted 130", "motorway", 0, 130, 1000.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x1.bb13b20000000p+4f, 0x1.f400000000000p+9f, 0x1.f42f6c0000000p+8f, 0x1.f42f6c0000000p+8f, 0x1.d620100000000p+8f, 0x1.d620100000000p+8f, 0x1.6d2f6c0000000p+8f, 0x1.4f20100000000p+8f}},
    {"residential posted 50", "residential", 11, 50, 1000.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x1.e000020000000p+6f, 0x1.f400000000000p+9f, 0x1.84b57c0000000p+9f, 0x1.84b57c0000000p+9f, 0x1.6eea580000000p+9f, 0x1.6eea580000000p+9f, 0x1.7f25ee0000000p+7f, 0x1.4307360000000p+7f}},
    {"no class 1300 m", std::nullopt, 14, std::nullopt, 1300.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x1.d3fffe0000000p+6f, 0x1.4500000000000p+10f, 0x1.c4ab0a0000000p+9f, 0x1.c4ab0c0000000p+9f, 0x1.ae32c20000000p+9f, 0x1.ae32c40000000p+9f, 0x1.04bfbc0000000p+8f, 0x1.bb578a0000000p+7f}},
    {"unclassified 1300 m", "unclassified", 10, std::nullopt, 1300.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x1.d3fffe0000000p+6f, 0x1.4500000000000p+10f, 0x1.c4ab0a0000000p+9f, 0x1.c4ab0c0000000p+9f, 0x1.ae32c20000000p+9f, 0x1.ae32c40000000p+9f, 0x1.04bfbc0000000p+8f, 0x1.bb578a0000000p+7f}},
    {"motorway climb 100 m", "motorway", 0, std::nullopt, 1000.0f, false, std::nullopt, 0, 400.0f, 500.0f,
     {0x1.bb13b20000000p+4f, 0x1.f400000000000p+9f, 0x1.146f680000000p+10f, 0x1.146f680000000p+10f, 0x1.0ceb920000000p+10f, 0x1.0ceb920000000p+10f, 0x1.e55ed20000000p+9f, 0x1.d657240000000p+9f}},
    {"motorway descent 100 m", "motorway", 0, std::nullopt, 1000.0f, false, std::nullopt, 0, 500.0f, 400.0f,
     {0x1.bb13b20000000p+4f, 0x1.f400000000000p+9f, 0x1.23ded40000000p+7f, 0x1.23ded40000000p+7f, 0x1.6280380000000p+6f, 0x1.6280380000000p+6f, 0x1.5ded600000000p+3f, 0x1.99999a0000000p-4f}},
    {"primary climb posted 60", "primary", 4, 60, 850.5f, false, std::nullopt, 0, 12.5f, 31.25f,
     {0x1.983d700000000p+5f, 0x1.a940000000000p+9f, 0x1.0b26800000000p+9f, 0x1.0b26800000000p+9f, 0x1.fb74de0000000p+8f, 0x1.fb74de0000000p+8f, 0x1.3201b40000000p+8f, 0x1.1870ce0000000p+8f}},
    {"tertiary steep descent", "tertiary", 8, std::nullopt, 400.0f, false, std::nullopt, 0, 300.0f, 220.0f,
     {0x1.8000000000000p+4f, 0x1.9000000000000p+8f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f}},
    {"zero length", "residential", 11, std::nullopt, 0.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x0.0p+0f, 0x0.0p+0f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f, 0x1.99999a0000000p-4f}},
    {"toll in avoided AT", "motorway", 0, std::nullopt, 1000.0f, true, "AT", 1, std::nullopt, std::nullopt,
     {kImp, kImp, kImp, kImp, kImp, kImp, 0x1.6d2f6c0000000p+8f, 0x1.4f20100000000p+8f}},
    {"toll in allowed DE", "motorway", 0, std::nullopt, 1000.0f, true, "DE", 5, std::nullopt, std::nullopt,
     {0x1.bb13b20000000p+4f, 0x1.f400000000000p+9f, 0x1.f42f6c0000000p+8f, 0x1.f42f6c0000000p+8f, 0x1.d620100000000p+8f, 0x1.d620100000000p+8f, 0x1.6d2f6c0000000p+8f, 0x1.4f20100000000p+8f}},
    {"toll without country", "motorway", 0, std::nullopt, 1000.0f, true, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x1.bb13b20000000p+4f, 0x1.f400000000000p+9f, 0x1.f42f6c0000000p+8f, 0x1.f42f6c0000000p+8f, 0x1.d620100000000p+8f, 0x1.d620100000000p+8f, 0x1.6d2f6c0000000p+8f, 0x1.4f20100000000p+8f}},
    {"toll-free in AT", "motorway", 0, std::nullopt, 1000.0f, false, "AT", 1, std::nullopt, std::nullopt,
     {0x1.bb13b20000000p+4f, 0x1.f400000000000p+9f, 0x1.f42f6c0000000p+8f, 0x1.f42f6c0000000p+8f, 0x1.d620100000000p+8f, 0x1.d620100000000p+8f, 0x1.6d2f6c0000000p+8f, 0x1.4f20100000000p+8f}},
    {"posted 0 (database)", "primary", 4, 0, 1000.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {kInf, 0x1.f400000000000p+9f, 0x1.e80b720000000p+8f, 0x1.e80b720000000p+8f, 0x1.c87b520000000p+8f, 0x1.c87b520000000p+8f, 0x1.6800000000000p+7f, 0x1.2be1480000000p+7f}},
    {"pedestrian (database)", "pedestrian", kNoCode, std::nullopt, 500.0f, false, std::nullopt, 0, std::nullopt, std::nullopt,
     {0x1.e000020000000p+5f, 0x1.f400000000000p+8f, 0x1.afa0f00000000p+8f, 0x1.afa0f00000000p+8f, 0x1.9de4ac0000000p+8f, 0x1.9de4ac0000000p+8f, 0x1.7f25ee0000000p+6f, 0x1.4307360000000p+6f}},
};

// Builds the database record for a case. The node ids are fixed because the tests only compare
// costs.
records::EdgeData db_edge(const EdgeCase& c) {
  records::EdgeData e;
  e.from_node = 1;
  e.to_node = 2;
  e.distance_m = c.distance_m;
  e.highway_type = c.cls;
  e.speed_limit_kmh = c.limit;
  e.is_toll = c.toll;
  e.country_code = c.country;
  e.from_elevation_m = c.from_m;
  e.to_elevation_m = c.to_m;
  return e;
}

// Builds the graph edge for a case, carrying both the byte codes and the names the graph tables
// give them. This lets the name-keyed inline path and the code-keyed CostTable be checked against
// the same expected value.
graph::EdgeView graph_edge(const EdgeCase& c) {
  graph::EdgeView v;
  v.target = 2;
  v.distance_m = c.distance_m;
  v.highway_class = c.class_code;
  v.highway_type = graph::highway_class_name(c.class_code);
  // An absent limit becomes 0, which inline_cost turns back into no limit.
  v.speed_limit_kmh = c.limit ? static_cast<std::uint8_t>(*c.limit) : 0;
  v.is_toll = c.toll;
  v.country = c.country_code;
  v.country_code = graph::country_code_name(c.country_code);
  v.has_elevation = c.from_m && c.to_m;
  v.from_elevation_m = c.from_m.value_or(0.0f);
  v.to_elevation_m = c.to_m.value_or(0.0f);
  return v;
}

// The graph cannot express a posted limit of 0 or a class outside its table.
bool graph_expressible(const EdgeCase& c) { return c.class_code != kNoCode && c.limit != std::int16_t{0}; }

// Avoids "at" and "de", then allows "de". Allow wins and codes are upper-cased (see
// TollPreferences), so the result avoids tolls in AT only. The false leaves the lists in force
// instead of allowing every toll.
RoutingProfile with_test_tolls(RoutingProfile p) {
  return RoutingProfile::with_toll_overrides(std::move(p), std::vector<std::string>{"at", "de"},
                                             std::vector<std::string>{"de"}, false);
}

// Members are initialised in declaration order, so vehicle must stay first: every profile below
// reads it while being built.
struct Profiles {
  EvConfig vehicle;  // every key at its default
  RoutingProfile car_fast = with_test_tolls(RoutingProfile::by_name_with_config("car-fast", vehicle));
  RoutingProfile car_short = with_test_tolls(RoutingProfile::by_name_with_config("car-short", vehicle));
  RoutingProfile ev = with_test_tolls(RoutingProfile::by_name_with_config("ev-default", vehicle));
  RoutingProfile eff = with_test_tolls(RoutingProfile::by_name_with_config("ev-efficient", vehicle));
};

// Costs a graph edge through the name-keyed path, mapping the graph's 0 limit back to no limit and
// dispatching on the profile kind. The EV call passes has_elevation for both ends, mirroring how
// graph_edge sets a single flag.
float inline_cost(const RoutingProfile& p, const graph::EdgeView& v) {
  std::optional<std::int16_t> limit;
  if (v.speed_limit_kmh != 0) limit = v.speed_limit_kmh;
  if (const CarProfile* car = p.car())
    return car->compute_cost_inline(v.highway_type, limit, v.is_toll, v.country_code, v.distance_m);
  return p.ev()->compute_cost_inline(v.highway_type, limit, v.is_toll, v.country_code, v.distance_m,
                                     v.from_elevation_m, v.to_elevation_m, v.has_elevation, v.has_elevation);
}

// The database form of every row, including those the graph cannot express, against each profile's
// database column.
TEST(EdgeCosts, EveryProfileCostsDatabaseEdgesToTheBit) {
  Profiles ps;
  for (const EdgeCase& c : kEdges) {
    SCOPED_TRACE(c.label);
    const records::EdgeData e = db_edge(c);
    EXPECT_TRUE(SameBits(ps.car_fast.compute_cost(e), c.expected[CarFast])) << "car-fast";
    EXPECT_TRUE(SameBits(ps.car_short.compute_cost(e), c.expected[CarShort])) << "car-short";
    EXPECT_TRUE(SameBits(ps.ev.compute_cost(e), c.expected[EvDb])) << "ev-default";
    EXPECT_TRUE(SameBits(ps.eff.compute_cost(e), c.expected[EffDb])) << "ev-efficient";
  }
}

// Each graph-expressible row is costed three ways, all of which must equal the same expected bits.
// Each CostTable is prepared once per profile, after with_test_tolls has set the AT avoidance.
TEST(EdgeCosts, EveryProfileCostsGraphEdgesToTheBitByNameAndByTable) {
  Profiles ps;
  const struct {
    const RoutingProfile* p;
    Col col;
  } cols[] = {{&ps.car_fast, CarFast}, {&ps.car_short, CarShort}, {&ps.ev, EvGraph}, {&ps.eff, EffGraph}};
  for (const auto& [p, col] : cols) {
    const CostTable table = CostTable::prepare(*p);
    for (const EdgeCase& c : kEdges) {
      if (!graph_expressible(c)) continue;
      SCOPED_TRACE(std::string(c.label) + " / " + std::string(p->name()));
      const graph::EdgeView v = graph_edge(c);
      EXPECT_TRUE(SameBits(inline_cost(*p, v), c.expected[col]));
      EXPECT_TRUE(SameBits(table.cost(v), c.expected[col]));
      EXPECT_TRUE(SameBits(p->graph_edge_cost(v), c.expected[col]));
    }
  }
}

// In the expected table, the tolled motorway rows, including the one refused in AT, carry the same
// energy as the untolled motorway row. Energy therefore does not see the toll table that makes the
// cost kImp.
TEST(EdgeCosts, EnergyOfGraphEdgesIgnoresTollsAndNeverDropsBelowATenth) {
  Profiles ps;
  const struct {
    const EvProfile* p;
    Col col;
  } cols[] = {{ps.ev.ev(), EvEnergy}, {ps.eff.ev(), EffEnergy}};
  for (const auto& [p, col] : cols) {
    // Prepared once per profile and checked against edge_energy for every row, in the same way as
    // the cost tables.
    const EnergyTable table = EnergyTable::prepare(*p);
    for (const EdgeCase& c : kEdges) {
      if (!graph_expressible(c)) continue;
      SCOPED_TRACE(std::string(c.label) + " / " + p->name);
      const graph::EdgeView v = graph_edge(c);
      EXPECT_TRUE(SameBits(p->edge_energy(v), c.expected[col]));
      EXPECT_TRUE(SameBits(table.energy(v), c.expected[col]));
    }
  }
}

// Pins how the factor lookup resolves each kind of class: an unknown name, no class, an override
// with a NaN value, a kept override of 2.0, and an untouched built-in. The residential override of
// 0.8 is set, yet the expected factor is 1.0.
TEST(EdgeCosts, RoadClassFactorOfUnknownAbsentAndOverriddenClasses) {
  EvConfig vehicle;
  vehicle.road_class_factors = {{"residential", 0.8f}, {"service", 2.0f}, {"track", std::nanf("")}};
  const EvProfile ev = EvProfile::from_config(vehicle);
  EXPECT_EQ(ev.road_class_factor("pedestrian"), 1.18f);
  EXPECT_EQ(ev.road_class_factor(std::nullopt), 1.15f);
  EXPECT_EQ(ev.road_class_factor("residential"), 1.0f);
  EXPECT_EQ(ev.road_class_factor("service"), 2.0f);
  EXPECT_EQ(ev.road_class_factor("track"), 1.0f);
  EXPECT_EQ(ev.road_class_factor("primary"), 1.05f);
}

// A time weight of 0 must be kept as given rather than replaced by the default. The residential
// posted 50 cost then comes out lower than the EvDb value for the same edge in kEdges.
TEST(EdgeCosts, ZeroTimeWeightSwitchesTheTimeTermOff) {
  EvConfig vehicle;
  vehicle.time_weight = 0.0f;
  const EvProfile ev = EvProfile::from_config(vehicle);
  EXPECT_EQ(ev.time_weight, 0.0f);
  records::EdgeData e;
  e.distance_m = 1000.0f;
  e.highway_type = "residential";
  e.speed_limit_kmh = 50;
  EXPECT_TRUE(SameBits(ev.compute_cost(e), 0x1.339e28p+8f));  // 307.618
}

// The per-code tables must reproduce the name-keyed cost for every code the
// graph can carry, whatever the profile's tables hold when a search starts.
TEST(CostTable, MatchesTheNamedCostForEveryClassCountryAndLimit) {
  // The speed table holds a raised value, a 0 and a NaN, so the table build must resolve awkward
  // speeds exactly as the name-keyed path does.
  EvConfig vehicle;
  vehicle.speed_table = {{"motorway", 140.0f}, {"service", 0.0f}, {"residential", std::nanf("")}};
  vehicle.road_class_factors = {{"unclassified", 3.0f}, {"living_street", 0.5f}};
  vehicle.time_weight = 2.0f;
  CarProfile weighted = CarProfile::car_fast();
  // A car profile with class cost factors, so that the per-class factors also pass through the
  // table.
  weighted.class_cost_factors = {{"trunk", 1.5f}, {"unclassified", 2.0f}};
  std::vector<RoutingProfile> profiles = {
      CarProfile::car_fast(), CarProfile::car_short(), weighted, EvProfile::from_config(vehicle),
      EvProfile::from_config_efficient(vehicle)};
  for (RoutingProfile& p : profiles) {
    // Written straight into each profile: a lower-case duplicate of AT, an unknown code and an
    // explicit false for DE. The table must resolve these as the name lookup does.
    p.toll_avoid_countries() = {{"AT", true}, {"CH", true}, {"DE", false}, {"at", true}, {"ZZ", true}};
    const CostTable table = CostTable::prepare(p);
    // 20 classes × 8 countries × 4 limits × 2 toll flags gives 1280 edges per profile. The codes
    // run past the named ones, and the limits include 0 (none) and the byte's maximum of 255.
    for (unsigned cls = 0; cls < 20; ++cls)
      for (unsigned country : {0u, 1u, 3u, 5u, 9u, 46u, 47u, 200u})
        for (std::uint8_t limit : {0, 5, 50, 255})
          for (bool toll : {false, true}) {
            graph::EdgeView v;
            v.distance_m = 731.25f;
            v.highway_class = static_cast<std::uint8_t>(cls);
            v.highway_type = graph::highway_class_name(v.highway_class);
            v.country = static_cast<std::uint8_t>(country);
            v.country_code = graph::country_code_name(v.country);
            v.speed_limit_kmh = limit;
            v.is_toll = toll;
            // Odd classes have no elevation. Even classes alternate between a 12.5 m climb and a 9
            // m descent, so both slope branches are reached.
            v.has_elevation = (cls % 2) == 0;
            v.from_elevation_m = 100.0f;
            v.to_elevation_m = cls % 4 == 0 ? 112.5f : 91.0f;
            // ASSERT leaves the test at the first mismatch instead of reporting all 1280 edges of
            // a broken profile.
            ASSERT_TRUE(SameBits(table.cost(v), inline_cost(p, v)))
                << p.name() << " class " << cls << " country " << country << " limit " << int(limit);
          }
  }
}

// CostTable::prepare must read the profile's toll table as it is at that moment, whether it was
// changed by a direct write or by with_toll_overrides.
TEST(CostTable, SeesTollChangesMadeBeforeItIsPrepared) {
  graph::EdgeView at_toll;
  at_toll.distance_m = 1000.0f;
  at_toll.highway_class = 0;
  at_toll.highway_type = graph::highway_class_name(0);
  at_toll.is_toll = true;
  at_toll.country = 1;
  at_toll.country_code = graph::country_code_name(1);

  for (const char* name : {"car-fast", "car-short", "ev-default", "ev-efficient"}) {
    SCOPED_TRACE(name);
    RoutingProfile p = RoutingProfile::by_name_with_config(name, EvConfig{});
    const float normal = CostTable::prepare(p).cost(at_toll);
    // The plain motorway toll in AT must not already be refused, or the checks below could not
    // tell a change.
    ASSERT_LT(normal, kImp);

    // A direct write into the table, as the calculate flow does with the
    // configured route's flags.
    p.toll_avoid_countries()["AT"] = true;
    EXPECT_EQ(CostTable::prepare(p).cost(at_toll), kImp);

    // Allowing "at" sets AT to false, and the cost must return to exactly the earlier bits.
    p = RoutingProfile::with_toll_overrides(std::move(p), std::nullopt, std::vector<std::string>{"at"}, false);
    EXPECT_TRUE(SameBits(CostTable::prepare(p).cost(at_toll), normal));

    // A mixed-case "At" is upper-cased into the avoid entry. Both the table and the database
    // compute_cost must then refuse the edge.
    p = RoutingProfile::with_toll_overrides(std::move(p), std::vector<std::string>{"At"}, std::nullopt, false);
    EXPECT_EQ(CostTable::prepare(p).cost(at_toll), kImp);
    records::EdgeData db;
    db.distance_m = 1000.0f;
    db.highway_type = "motorway";
    db.is_toll = true;
    db.country_code = "AT";
    EXPECT_EQ(p.compute_cost(db), kImp);
  }
}

// The searches cost the lean decode of a mapped record (edge_for_cost), other
// callers the full one (edge): both must cost every kind of record to the
// same bits. Kinds: each class and country in and past its table, toll and
// elevation flags, long lengths in and past the long-length table, limits,
// unread flag bits.
TEST(CostTable, LeanAndFullDecodeOfAGraphFileCostTheSame) {
  namespace fx = trevix::fixtures;
  // The same edges are written in each of these graph file versions.
  for (std::uint32_t v : {1u, 2u, 6u}) {
    SCOPED_TRACE(v);
    fx::GraphDescription d;
    d.version = v;
    // Nodes carry coordinates and an id.
    d.nodes = {{47.0f, 9.0f, 1}, {47.001f, 9.001f, 2}};
    d.long_lengths = {70000.5f};
    std::uint16_t n = 0;
    // 5 classes × 7 flag bytes × 4 countries gives 140 edges, so n fits its uint16_t. Class 255
    // and countries 46 and 47 fall past their tables, and 0xE6 sets bits the decoder does not
    // read.
    for (std::uint8_t cls : {0, 4, 13, 14, 255})
      for (std::uint8_t flags : {0x00, 0x01, 0x08, 0x09, 0x10, 0x19, 0xE6})
        for (std::uint8_t country : {0, 1, 46, 47}) {
          const bool long_length = flags & fx::kFlagLongLength;
          // With the long-length flag, length_dm holds an index into long_lengths: n % 2 gives 0
          // (the one entry) or 1 (past the table). Limits are 0 on every fourth edge and otherwise
          // 30 × (n % 9), at most 240. Heights stay positive: the lowest to_elevation_dm is 1030 −
          // 3 × 139 = 613.
          d.edges.push_back({.source = 0, .target = 1, .length_dm = std::uint16_t(long_length ? n % 2 : 40 + 7 * n),
                             .highway_class = cls, .speed_limit_kmh = std::uint8_t(n % 4 == 0 ? 0 : 30 * (n % 9)),
                             .flags = flags, .country = country, .from_elevation_dm = std::uint16_t(1000 + n),
                             .to_elevation_dm = std::uint16_t(1030 - 3 * n), .extra = n});
          ++n;
        }
    const fx::TempGraphFile file(d);
    auto g = graph::MappedGraph::open(file.path());
    // open returns an expected-like result. On failure the test stops here and prints the error.
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_EQ(g->edge_count(), n);
    for (const char* name : {"car-fast", "car-short", "ev-default"}) {
      SCOPED_TRACE(name);
      // Tolls avoided in AT (country 1), so that the toll rule decides too.
      const auto table = CostTable::prepare(with_test_tolls(RoutingProfile::by_name_with_config(name, EvConfig{})));
      for (graph::EdgeIdx i = 0; i < g->edge_count(); ++i) {
        // The lean decode must give the same cost bits and the same target as the full decode for
        // every edge.
        EXPECT_TRUE(SameBits(table.cost(g->edge_for_cost(i)), table.cost(g->edge(i)))) << i;
        EXPECT_EQ(g->edge_for_cost(i).target, g->edge(i).target);
      }
    }
  }
}

// The heuristic scales straight-line distance by each profile's best case: car-short returns the
// distance itself, and car-fast divides by 130 km/h in m/s.
TEST(Heuristic, FollowsEachProfilesBestSpeedAndConsumption) {
  EvConfig vehicle;
  EXPECT_EQ(Heuristic::prepare(CarProfile::car_short())(1234.5), 1234.5);
  EXPECT_EQ(Heuristic::prepare(CarProfile::car_fast())(1000.0), 1000.0 / (130.0 / 3.6));
  EXPECT_EQ(CarProfile::car_short().max_speed_ms(), 30.0 / 3.6);
  // 8 % of 180 Wh/km plus 4.5 Wh/s at 120 km/h over 1 km.
  EXPECT_NEAR(Heuristic::prepare(EvProfile::from_config(vehicle))(1000.0), 14.4 + 135.0, 1e-9);
  vehicle.speed_table = {{"motorway", 150.0f}};
  vehicle.time_weight = 0.0f;
  // With a time weight of 0, only consumption remains: 2 km × 180 Wh/km × 8 % = 28.8 Wh. The
  // raised speed table then has no effect.
  EXPECT_NEAR(Heuristic::prepare(EvProfile::from_config(vehicle))(2000.0), 28.8, 1e-9);
}

// ---- building profiles ----

TEST(ProfileLog, NamesPickTheirProfileAndAnythingElseWarnsAndFallsBackToCarFast) {
  // Only the exact lower-case names select a profile. A different case, an underscore or an empty
  // name gives car-fast and exactly one warning.
  const struct {
    const char* name;
    const char* profile;
    const char* unit;
    bool warns;
  } cases[] = {
      {"car-fast", "car-fast", "time (seconds)", false},
      {"car-short", "car-short", "distance (meters)", false},
      {"ev-default", "ev-default", "energy (Wh)", false},
      {"ev-efficient", "ev-efficient", "energy (Wh)", false},
      {"Car-Fast", "car-fast", "time (seconds)", true},
      {"car_fast", "car-fast", "time (seconds)", true},
      {"", "car-fast", "time (seconds)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures log lines for the profile target around the build, so take() returns only what
    // by_name_with_config logged.
    trevix::fixtures::LogCapture log("korvane_routing::profile");
    const RoutingProfile p = RoutingProfile::by_name_with_config(c.name, EvConfig{});
    const auto lines = log.take();
    EXPECT_EQ(p.name(), c.profile);
    EXPECT_EQ(p.cost_unit(), c.unit);
    if (c.warns)
      EXPECT_THAT(lines,
                  ::testing::ElementsAre(std::string("WARN Unknown profile '") + c.name + "', falling back to car-fast"));
    else
      EXPECT_THAT(lines, ::testing::IsEmpty());
  }
}

// The commands check charge parameters by the name, before the profile is
// built, and plan by the profile.
TEST(Profiles, TheNamesOfElectricProfilesAreThoseThatBuildOne) {
  // names_ev must agree with the built profile even for names that fall back to car-fast, such as
  // "ev" and "EV-default", which must count as not electric.
  for (const char* name : {"ev-default", "ev-efficient", "car-fast", "car-short", "ev", "EV-default"})
    EXPECT_EQ(RoutingProfile::names_ev(name), RoutingProfile::by_name_with_config(name, {}).is_ev()) << name;
}

// Pins the defaults of an EvConfig built with no changes, and what the efficient variant derives
// from them.
TEST(Profiles, EvProfilesFromTheDefaultVehicle) {
  const EvConfig vehicle;
  const EvProfile ev = EvProfile::from_config(vehicle);
  EXPECT_EQ(ev.base_consumption_wh_per_km, 180.0f);
  EXPECT_EQ(ev.regen_efficiency, 0.65f);
  EXPECT_EQ(ev.time_weight, 4.5f);
  EXPECT_EQ(ev.max_speed_kmh, 120.0f);
  EXPECT_EQ(ev.speed_table.size(), 14u);
  EXPECT_EQ(ev.road_class_factors.size(), 16u);
  EXPECT_FALSE(ev.speed_cap_kmh);
  EXPECT_TRUE(ev.toll_avoid_countries.empty());

  const EvProfile eff = EvProfile::from_config_efficient(vehicle);
  EXPECT_EQ(eff.name, "ev-efficient");
  EXPECT_TRUE(SameBits(eff.base_consumption_wh_per_km, 0x1.2be148p+7f));  // 149.94000244...
  EXPECT_TRUE(SameBits(eff.regen_efficiency, 0.7f));
  EXPECT_EQ(eff.max_speed_kmh, 120.0f);

  // A copied profile must compare equal, which TollPreferences relies on when comparing against
  // its copy.
  const EvProfile copy = eff;
  EXPECT_EQ(copy, eff);
}

// Vehicle speeds replace or add classes while the other built-in entries stay. max_speed_kmh
// follows the highest speed in the table (140 here). A negative time weight is kept as given.
TEST(Profiles, VehicleValuesOverrideAndExtendTheBuiltInTables) {
  EvConfig vehicle;
  vehicle.speed_table = {{"motorway", 140.0f}, {"track", 15.0f}, {"service", std::nanf("")}};
  vehicle.base_consumption_wh_per_km = 110.0f;
  vehicle.regen_efficiency = 0.98f;
  vehicle.time_weight = -1.0f;
  const EvProfile ev = EvProfile::from_config(vehicle);
  EXPECT_EQ(ev.speed_table.at("motorway"), 140.0f);
  EXPECT_EQ(ev.speed_table.at("track"), 15.0f);
  EXPECT_EQ(ev.speed_table.at("trunk"), 100.0f);
  EXPECT_EQ(ev.max_speed_kmh, 140.0f);
  EXPECT_EQ(ev.time_weight, -1.0f);

  // The efficient variant is derived from the changed vehicle: the base consumption of 110 gives
  // exactly 100, and the regeneration of 0.98 gives exactly 1.0.
  const EvProfile eff = EvProfile::from_config_efficient(vehicle);
  EXPECT_EQ(eff.base_consumption_wh_per_km, 100.0f);
  EXPECT_EQ(eff.regen_efficiency, 1.0f);
  EXPECT_EQ(eff.max_speed_kmh, 140.0f);

  // Slow vehicle tables never pull the best speed below 30 km/h.
  EvConfig slow;
  // Sets every built-in class to 5 km/h. The best speed must still come out at 30 km/h.
  for (const auto& [cls, kmh] : EvProfile::from_config(EvConfig{}).speed_table) slow.speed_table[cls] = 5.0f;
  EXPECT_EQ(EvProfile::from_config(slow).max_speed_kmh, 30.0f);
}

// Each case seeds the toll table, applies the avoid and allow lists, and expects the exact
// resulting table.
TEST(Profiles, TollPreferences) {
  using Codes = std::optional<std::vector<std::string>>;
  const struct {
    const char* label;
    std::map<std::string, bool> before;
    Codes avoid, allow;
    bool allow_all;
    std::map<std::string, bool> after;
  } cases[] = {
      {"avoid is upper-cased", {}, Codes{{"at"}}, std::nullopt, false, {{"AT", true}}},
      {"allow wins over avoid", {}, Codes{{"de"}}, Codes{{"DE"}}, false, {{"DE", false}}},
      {"allow all clears and ignores lists", {{"FR", true}}, Codes{{"ch"}}, Codes{{"it"}}, true, {}},
      {"untouched entries stay", {{"FR", true}, {"it", false}}, Codes{{"ch"}}, std::nullopt, false,
       {{"FR", true}, {"it", false}, {"CH", true}}},
      {"allow replaces a configured avoid", {{"AT", true}}, std::nullopt, Codes{{"aT"}}, false, {{"AT", false}}},
      {"no lists change nothing", {{"AT", true}}, std::nullopt, std::nullopt, false, {{"AT", true}}},
  };
  for (const char* name : {"car-short", "ev-default"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.label);
      RoutingProfile p = RoutingProfile::by_name_with_config(name, EvConfig{});
      // Kept unchanged so that, once its toll table is copied back, the whole profile can be
      // compared with the result.
      const RoutingProfile untouched = p;
      for (const auto& [code, avoid] : c.before) p.toll_avoid_countries()[code] = avoid;
      p = RoutingProfile::with_toll_overrides(std::move(p), c.avoid, c.allow, c.allow_all);
      const auto& t = p.toll_avoid_countries();
      // Copied into a std::map so that the comparison does not depend on the toll table's own
      // iteration order.
      const std::map<std::string, bool> sorted(t.begin(), t.end());
      EXPECT_EQ(sorted, c.after);
      // Nothing but the toll table changes.
      p.toll_avoid_countries() = untouched.toll_avoid_countries();
      EXPECT_EQ(p, untouched);
    }
}

}  // namespace
}  // namespace korvane_routing::profile
