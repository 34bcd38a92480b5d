/*
 * Tests charging-station loading against a seeded test database: selection by bounding box and
 * minimum power, the fields and nulls returned, the summary log lines, and the error context when
 * the table is broken. It also tests plug matching and plug filtering on stations built in memory,
 * checking both the results and the exact log lines.
 */
#include "korvane_routing/charging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "log_capture.hpp"
#include "test_db_gtest.hpp"

namespace {

using namespace korvane_routing;
using namespace korvane_routing::charging;
namespace fx = trevix::fixtures;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The log target that the `LogCapture` instances listen to.
constexpr const char* kTarget = "korvane_routing::charging";

// Keeps the stations' order, so comparisons with expected id lists also check ordering.
std::vector<std::int64_t> ids(const std::vector<ChargingStation>& stations) {
  std::vector<std::int64_t> out;
  for (const auto& s : stations) out.push_back(s.id);
  return out;
}

class Stations : public trevix_test::DatabaseTest {
 protected:
  // Every test gets its own connection. A failed connect stops the test in `SetUp`.
  void SetUp() override {
    DatabaseTest::SetUp();
    auto c = database::connect(db.tcp());
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
  }
  database::DatabaseClient client;
};

constexpr database::BoundingBox kGrid{7.8995, 47.3495, 7.9065, 47.3535};

TEST_F(Stations, BoxAndMinimumPowerSelect) {
  struct Case {
    std::optional<database::BoundingBox> box;
    std::optional<float> min_kw;
    std::vector<std::int64_t> ids;
  };
  // The filters combine as an intersection. The 22 kW case keeps {1,4,5,7,8,9}, the box keeps
  // {1,2,3,4,6,9}, and together they keep {1,4,9}. At 7.5 kW only station 3 drops out, and it has
  // no stored power.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {kGrid, std::nullopt, {1, 2, 3, 4, 6, 9}},
      {std::nullopt, 22.0f, {1, 4, 5, 7, 8, 9}},  // unknown power never passes
      {kGrid, 22.0f, {1, 4, 9}},
      {std::nullopt, 7.5f, {1, 2, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    auto stations = load_charging_stations(client, c.box, c.min_kw);
    ASSERT_TRUE(stations) << stations.error().message();
    EXPECT_EQ(ids(*stations), c.ids);
  }
}

TEST_F(Stations, FieldsAndNullFlags) {
  auto stations = load_charging_stations(client, std::nullopt, std::nullopt);
  ASSERT_TRUE(stations);
  // The plug string comes back exactly as stored, trailing commas included.
  EXPECT_EQ((*stations)[0], (ChargingStation{1, "osm", 47.3502, 7.9017, 150.0f, "IONITY", "IONITY", "CCS, Type 2,,",
                                             false, true}));
  // Station 3's null columns come back as nullopt.
  EXPECT_EQ((*stations)[2], (ChargingStation{3, "ocm", 47.3522, 7.9062, std::nullopt, std::nullopt, std::nullopt,
                                             "CHAdeMO", false, false}));
}

TEST_F(Stations, SummaryCountsTheStoredFlags) {
  fx::LogCapture all_log(kTarget);
  ASSERT_TRUE(load_charging_stations(client, std::nullopt, std::nullopt));
  // Of the 9 stations, 8 have a known power, which matches station 3 being the only one with none.
  EXPECT_THAT(all_log.take(),
              ElementsAre("INFO Loading charging stations...", "INFO Loaded 9 charging stations",
                          "INFO   4 fast_dc (>=50kW), 3 fast_ac (>=19kW), 8 with known power output"));

  fx::LogCapture empty_log(kTarget);
  auto none = load_charging_stations(client, database::BoundingBox{0, 0, 1, 1}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty result logs the count but no breakdown line.
  EXPECT_THAT(empty_log.take(), ElementsAre("INFO Loading charging stations...", "INFO Loaded 0 charging stations"));
}

TEST_F(Stations, FailuresCarryTheContext) {
  struct Case {
    const char* sql;
    const char* cause;
  };
  // Each statement breaks the schema or the data in its own way, and the first cause has to name
  // the offending column or table.
  const Case cases[] = {
      {"UPDATE charging_stations SET source = NULL WHERE id = 5", "column 1 (source)"},
      {"ALTER TABLE charging_stations ALTER COLUMN power_kw TYPE double precision", "column 4 (power_kw)"},
      {"DROP TABLE charging_stations", "charging_stations"},
  };
  for (const auto& c : cases) {
    // A fresh database per case keeps the fixture's database intact for the other tests.
    trevix_test::TestDatabase fresh;
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    ASSERT_EQ(fresh.exec(c.sql), "");
    auto conn = database::connect(fresh.socket());
    ASSERT_TRUE(conn);
    fx::LogCapture log(kTarget);
    auto r = load_charging_stations(*conn, std::nullopt, std::nullopt);
    const auto lines = log.take();
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message(), "Failed to query charging stations");
    EXPECT_THAT(r.error().causes()[0], HasSubstr(c.cause));
    // A failed load must not log a "Loaded" line.
    EXPECT_THAT(lines, Not(testing::Contains(testing::StartsWith("INFO Loaded"))));
  }
  // A NaN minimum power fails as a query error on the intact database.
  auto nan = load_charging_stations(client, std::nullopt, std::nanf(""));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "Failed to query charging stations");
}

// Only the id and plugs are set; every other field keeps its default.
ChargingStation with_plugs(std::optional<std::string> plugs, std::int64_t id = 1) {
  ChargingStation s;
  s.id = id;
  s.plug_types = std::move(plugs);
  return s;
}

TEST(PlugMatch, ExactAfterTrimAndAsciiLowercase) {
  struct Case {
    std::optional<std::string> station;
    std::vector<std::string> vehicle;
    bool match;
  };
  // The station string is split on commas. A token matches only when it equals a vehicle plug
  // after both are trimmed and lowercased, and blank tokens never match.
  const Case cases[] = {
      {"CCS, Type 2,,", {"type 2"}, true},
      {"Type 2", {"TYPE 2"}, true},
      {"Type 2", {"  type 2\t"}, true},
      {"Type 2\u00a0", {"type 2"}, true},  // no-break space is trimmed
      {"Type 2", {"Type2"}, false},
      {"Type 2", {"Type 2 (socket)"}, false},
      {"Type 2 (socket)", {"Type 2"}, false},
      {"CHAdeMO", {"CCS", "chademo"}, true},
      {"", {"CCS"}, false},
      {" , ,", {"", " "}, false},
      {std::nullopt, {"CCS"}, false},
      {"CCS", {}, false},
      {"\u00c4-Stecker", {"\u00e4-stecker"}, false},  // only A-Z are lowercased
      {"\u00c4-Stecker", {"\u00c4-STECKER"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(station_has_compatible_plug(with_plugs(c.station), c.vehicle), c.match)
        << (c.station ? *c.station : "(none)") << " vs " << (c.vehicle.empty() ? "(none)" : c.vehicle[0]);
}

TEST(PlugFilter, KeepsOrderAndLogsTheListAsGiven) {
  // The ids are out of order, so the expected results show that filtering keeps the input order.
  const std::vector<ChargingStation> stations = {with_plugs("CCS", 3), with_plugs(std::nullopt, 1),
                                                 with_plugs("Type 2, CCS", 2), with_plugs("CHAdeMO", 4)};
  fx::LogCapture unfiltered(kTarget);
  // An empty vehicle list returns every station and logs nothing.
  EXPECT_EQ(ids(filter_by_plug_types(stations, {})), (std::vector<std::int64_t>{3, 1, 2, 4}));
  EXPECT_THAT(unfiltered.take(), testing::IsEmpty());

  const std::vector<std::string> vehicle = {" ccs", "Type 2 "};
  fx::LogCapture filtered(kTarget);
  EXPECT_EQ(ids(filter_by_plug_types(stations, vehicle)), (std::vector<std::int64_t>{3, 2}));
  // The log shows the vehicle plugs untrimmed, joined with ", ".
  EXPECT_THAT(filtered.take(), ElementsAre("INFO Plug filter: 4 -> 2 stations (vehicle supports:  ccs, Type 2 )"));

  const std::vector<std::string> blank = {"", " "};
  fx::LogCapture none(kTarget);
  // Blank plugs still count as a non-empty list, so the filter runs, drops every station and logs.
  EXPECT_TRUE(filter_by_plug_types(stations, blank).empty());
  EXPECT_THAT(none.take(), ElementsAre("INFO Plug filter: 4 -> 0 stations (vehicle supports: ,  )"));
}

}  // namespace
