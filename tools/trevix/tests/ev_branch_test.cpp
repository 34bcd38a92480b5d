// The electric-vehicle branches of both route commands, run through the
// built binary against the test database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calculate_fast_ev.hpp"
#include "graph_writer.hpp"
#include "korvane_routing/profile.hpp"
#include "run_trevix.hpp"
#include "test_db_gtest.hpp"

namespace trevix {
namespace {

namespace fs = std::filesystem;
using fixtures::GraphDescription;
using fixtures::TempGraphFile;
using testing::HasSubstr;
using testing::Not;
using trevix_test::Outcome;
using trevix_test::slurp;

// The text between `from` and the next `to` (both included), or "".
std::string between(const std::string& s, std::string_view from, std::string_view to) {
  const auto a = s.find(from);
  if (a == std::string::npos) return "";
  const auto b = s.find(to, a + from.size());
  return b == std::string::npos ? "" : s.substr(a, b + to.size() - a);
}

// Message texts of the tool's INFO lines, in order.
std::vector<std::string> tool_lines(const std::string& out) {
  std::vector<std::string> res;
  std::istringstream in(out);
  const std::string marker = " INFO trevix: ";
  for (std::string line; std::getline(in, line);)
    if (auto p = line.find(marker); p != std::string::npos) res.push_back(line.substr(p + marker.size()));
  return res;
}

// The levels of one leg of a printed charge plan, as printed.
struct PrintedLeg {
  double consumed = 0.0;
  double start = 0.0;
  double end = 0.0;
  std::optional<double> after = std::nullopt;  // the level the car leaves the leg's stop with
};

std::vector<PrintedLeg> printed_legs(const std::string& out) {
  std::vector<PrintedLeg> legs;
  const auto plan = out.find("\n=== EV Route Result ===\n");
  if (plan == std::string::npos) return legs;
  std::istringstream in(out.substr(plan));
  for (std::string line; std::getline(in, line) && !line.starts_with("--- Summary ---");) {
    double a = 0.0, b = 0.0;
    if (std::sscanf(line.c_str(), "Leg %*d: %*d nodes, %*f km, %lf kWh consumed", &a) == 1)
      legs.push_back({a});
    else if (legs.empty())
      continue;
    else if (std::sscanf(line.c_str(), "  Battery: %lf kWh -> %lf kWh", &a, &b) == 2)
      legs.back().start = a, legs.back().end = b;
    else if (line.starts_with("  Charge at ") && std::sscanf(line.c_str() + line.rfind("-> "), "-> %lf kWh", &a) == 1)
      legs.back().after = a;
  }
  return legs;
}

// A driver's reading of the plan: each leg's start less what it consumed is
// its end (to the rounding of the three printed values), and each leg after
// a stop starts with what the car left that stop with.
void expect_legs_add_up(const std::string& out) {
  const std::vector<PrintedLeg> legs = printed_legs(out);
  for (std::size_t k = 0; k < legs.size(); ++k) {
    SCOPED_TRACE(fmt::format("leg {}", k + 1));
    EXPECT_NEAR(legs[k].start - legs[k].consumed, legs[k].end, 0.15) << out;
    if (k > 0) {
      ASSERT_TRUE(legs[k - 1].after) << out;
      EXPECT_EQ(legs[k].start, *legs[k - 1].after) << out;
    }
  }
}

// The same reading of the legs of an electric-vehicle GeoJSON file (levels
// to 0.1 kWh, energies to 0.01 kWh).
void expect_geojson_legs_add_up(const nlohmann::json& doc) {
  const nlohmann::json* stop_before = nullptr;
  for (const nlohmann::json& feature : doc["features"]) {
    const nlohmann::json& p = feature["properties"];
    if (p["type"] != "route_leg") continue;
    SCOPED_TRACE(p.dump());
    EXPECT_NEAR(p["battery_start_kwh"].get<double>() - p["energy_kwh"].get<double>(),
                p["battery_end_kwh"].get<double>(), 0.1051);
    if (stop_before) {
      EXPECT_EQ(p["battery_start_kwh"], (*stop_before)["battery_after_kwh"]);
    }
    stop_before = p.contains("charge_stop") ? &p["charge_stop"] : nullptr;
  }
}

// A configuration pointing at this test's database, and a scratch directory.
class EvBranch : public trevix_test::ScratchDatabaseTest {
 protected:
  EvBranch() : ScratchDatabaseTest("trevix-ev") {}

  void unreachable_database() const {
    std::ofstream(config() / "database.yaml")
        << "local:\n  host: 127.0.0.1\n  port: 9\n  user: nobody\n  password: unused\n  database: none\n";
  }

  // Runs "trevix <command> --config-dir <config> --target local <args>" with
  // the tool's INFO lines on standard output.
  Outcome run(const char* command, std::vector<std::string> args) const {
    return run_local(command, args, {"NO_COLOR=1", "TREVIX_LOG=trevix=info"});
  }
};

// ---- charge parameters ----

TEST(ChargeParams, OptionsThenVehicleFileThenDefaults) {
  korvane_routing::config::EvConfig vehicle;  // 75 kWh, target 0.8

  const auto defaults = build_charge_params(vehicle, std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.battery_capacity_kwh, 75.0);
  EXPECT_EQ(defaults.initial_charge_kwh, 75.0);
  EXPECT_EQ(defaults.min_charge_kwh, 7.5);
  // 0.8 as a 32-bit float, times 75 in 64 bits: slightly above 60.
  EXPECT_EQ(defaults.charge_target_kwh, 75.0 * static_cast<double>(0.8f));
  EXPECT_GT(defaults.charge_target_kwh, 60.0);
  EXPECT_FALSE(defaults.max_charge_power_kw);
  EXPECT_EQ(defaults.max_charge_stops, 20u);

  vehicle.initial_charge_kwh = 50.5f;
  vehicle.min_charge_kwh = 9.25f;
  vehicle.max_charge_power_kw = 11.0f;
  vehicle.charge_target_pct = 0.9f;  // a fraction, not a percentage
  const auto from_file = build_charge_params(vehicle, std::nullopt, std::nullopt);
  EXPECT_EQ(from_file.initial_charge_kwh, 50.5);
  EXPECT_EQ(from_file.min_charge_kwh, 9.25);
  EXPECT_EQ(from_file.max_charge_power_kw, 11.0);
  EXPECT_EQ(from_file.charge_target_kwh, 75.0 * static_cast<double>(0.9f));

  // Never clamped (checked_charge_params refuses these): above the capacity,
  // and a reserve above the start level.
  const auto options = build_charge_params(vehicle, 90.0, 95.0);
  EXPECT_EQ(options.initial_charge_kwh, 90.0);
  EXPECT_EQ(options.min_charge_kwh, 95.0);
}

// ---- calculate-fast ----

// Six nodes eastwards along Lindenstrasse (about 113 m apart), edges both
// ways; station 1 (IONITY, 150 kW) lies 27 m from the second node. With
// `edge_dm` the edges are longer on paper than on the map, so that a short
// drawing drains a battery.
GraphDescription lindenstrasse(std::uint16_t edge_dm = 1130) {
  GraphDescription d;
  for (int k = 0; k < 6; ++k) d.nodes.push_back({47.35f, 7.9f + 0.0015f * static_cast<float>(k), 500 + k});
  for (std::uint32_t k = 0; k + 1 < 6; ++k) {
    d.edges.push_back({.source = k, .target = k + 1, .length_dm = edge_dm});
    d.edges.push_back({.source = k + 1, .target = k, .length_dm = edge_dm});
  }
  std::stable_sort(d.edges.begin(), d.edges.end(), [](const auto& a, const auto& b) { return a.source < b.source; });
  return d;
}

TEST_F(EvBranch, FastTripWithoutStopPrintsThePlanTimesAndWritesTheFile) {
  TempGraphFile graph(lindenstrasse());
  const std::string output = file("ev.geojson").string();
  const Outcome r = run("calculate-fast", {"--graph-file", graph.path(), "--profile", "ev-default", "--start-lat",
                                           "47.35", "--start-lon", "7.9", "--end-lat", "47.35", "--end-lon", "7.9075",
                                           "--output", output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const auto lines = tool_lines(r.out);
  const auto at = std::find(lines.begin(), lines.end(),
                            "EV params: battery=75 kWh, initial=75 kWh, min=7.5 kWh, charge_target=60 kWh");
  ASSERT_NE(at, lines.end()) << r.out;
  EXPECT_TRUE(std::prev(at)->starts_with("  Nearest-node lookup: "));
  ASSERT_GE(lines.end() - at, 4);
  EXPECT_EQ(at[1], "Loading charging stations from database for EV routing...");
  EXPECT_EQ(at[2], "Computing EV route (bidirectional A* + battery sim)...");
  EXPECT_THAT(at[3], testing::MatchesRegex("EV route computed in [0-9]+\\.[0-9]ms"));

  const std::string plan = between(r.out, "\n=== EV Route Result ===\n", "Arriving with: ");
  EXPECT_THAT(plan, HasSubstr("\nLeg 1: 6 nodes, "));
  EXPECT_THAT(plan, HasSubstr("Charge stops: 0\n"));
  EXPECT_THAT(plan, Not(HasSubstr("Charge at")));
  // Plan, then the times, then the confirmation after the file is written.
  EXPECT_THAT(r.out, testing::ContainsRegex("Arriving with: [0-9.]+ kWh\n\nRoute time: [0-9.]+ ms\nTotal time: "
                                            "[0-9.]+ ms\n\nRoute saved to " +
                                            output + "\n$"));

  const auto doc = nlohmann::json::parse(slurp(output));
  EXPECT_EQ(doc["type"], "FeatureCollection");
  EXPECT_EQ(doc["properties"]["legs"], 1);
  EXPECT_EQ(doc["properties"]["charge_stops"], 0);
  EXPECT_EQ(doc["properties"]["start"], nlohmann::json::array({7.9, 47.35}));
  EXPECT_EQ(doc["properties"]["end"], nlohmann::json::array({7.9075, 47.35}));
  EXPECT_EQ(doc["properties"]["min_charge_kwh"], 7.5);
  ASSERT_EQ(doc["features"].size(), 1u);
  EXPECT_EQ(doc["features"][0]["properties"]["route_nodes"], 6);
}

// 9 kWh, 7.5 kWh reserve, about 0.9 kWh per edge: the battery breaks the
// reserve at the third node, and the second node, 27 m from station 1, is
// the stop. Its point feature sits on that node.
TEST_F(EvBranch, FastTripBelowTheReserveChargesAtAStationOfTheBox) {
  TempGraphFile graph(lindenstrasse(46000));
  const std::string output = file("ev.geojson").string();
  const Outcome r = run("calculate-fast", {"--graph-file", graph.path(), "--profile", "ev-default", "--start-lat",
                                           "47.35", "--start-lon", "7.9", "--end-lat", "47.35", "--end-lon", "7.9075",
                                           "--initial-charge", "9", "--min-charge", "7.5", "--output", output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(tool_lines(r.out), testing::Contains("EV params: battery=75 kWh, initial=9 kWh, min=7.5 kWh, "
                                                   "charge_target=60 kWh"));
  EXPECT_THAT(r.out, HasSubstr("\nLeg 1: 2 nodes, ")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("  Charge at IONITY: ")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Charge stops: 1\n"));

  const auto doc = nlohmann::json::parse(slurp(output));
  EXPECT_EQ(doc["properties"]["legs"], 2);
  EXPECT_EQ(doc["properties"]["charge_stops"], 1);
  const auto& features = doc["features"];
  ASSERT_EQ(features.size(), 3u);
  EXPECT_EQ(features[0]["properties"]["charge_stop"]["station_id"], 1);
  EXPECT_EQ(features[0]["properties"]["battery_start_kwh"], 9.0);
  const auto& stop = features[1];
  EXPECT_EQ(stop["geometry"]["coordinates"],
            nlohmann::json::array({static_cast<double>(7.9f + 0.0015f), static_cast<double>(47.35f)}));
  EXPECT_EQ(stop["properties"]["station_name"], "IONITY");
  EXPECT_EQ(stop["properties"]["power_kw"], 150.0);
  EXPECT_EQ(stop["properties"]["leg_index"], 0);
  EXPECT_EQ(features[2]["properties"]["leg_index"], 1);
  EXPECT_EQ(features[2]["properties"]["route_nodes"], 5);
}

// The box reaches one degree around the trip (station 8 at 48.5, 9.0 stays
// out) and keeps 22 kW and more: stations 1, 4, 5, 7 and 9.
TEST_F(EvBranch, FastTripLoadsTheStationsOfTheBoxWithTheMinimumPower) {
  TempGraphFile graph(lindenstrasse());
  const Outcome r = run_local("calculate-fast",
                              {"--graph-file", graph.path(), "--profile", "ev-default", "--start-lat", "47.35",
                               "--start-lon", "7.9", "--end-lat", "47.35", "--end-lon", "7.9075"},
                              {"NO_COLOR=1", "TREVIX_LOG=korvane_routing::charging=info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" INFO korvane_routing::charging: Loaded 5 charging stations\n")) << r.out;
}

TEST_F(EvBranch, FastTripFailures) {
  TempGraphFile graph(lindenstrasse());
  const std::vector<std::string> trip = {"--graph-file", graph.path(), "--profile", "ev-default", "--start-lat",
                                         "47.35", "--start-lon", "7.9", "--end-lat", "47.35", "--end-lon", "7.9075"};

  std::vector<std::string> budget = trip;
  budget.insert(budget.end(), {"--max-steps", "1"});
  const Outcome r = run("calculate-fast", budget);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Error: No EV route between OSM nodes 500 and 505: "));

  ASSERT_EQ(db.exec("DROP TABLE charging_stations"), "");
  const Outcome no_table = run("calculate-fast", trip);
  EXPECT_EQ(no_table.status, 1);
  EXPECT_THAT(no_table.err, HasSubstr("charging_stations"));
  EXPECT_THAT(no_table.out, Not(HasSubstr("Computing EV route")));

  // Coordinates alone still need the database for the stations; the
  // snapping has been done and logged by then.
  unreachable_database();
  const Outcome offline = run("calculate-fast", trip);
  EXPECT_EQ(offline.status, 1);
  EXPECT_THAT(offline.err, HasSubstr("Failed to connect to database at 127.0.0.1:9"));
  EXPECT_THAT(offline.out, HasSubstr("Nearest-node lookup: "));
  EXPECT_THAT(offline.out, HasSubstr("Loading charging stations from database for EV routing..."));
}

// ---- calculate-fast: plans that must not strand the car ----

// A straight road of 1 km edges (both ways) eastwards from (45.9, 7.0), far
// from the fixture's stations, nodes about 990 m apart; optionally a 2 km
// spur north of node 10, or a station node 500 m north of node 10 that can
// be entered from the road but leads only to one more node (the file still
// counts both as usable). The vehicle of `one_kwh_per_km` uses exactly
// 1 kWh on every edge kilometre.
struct TestRoad {
  int nodes = 21;
  bool spur = false;
  bool dead_end = false;
};
constexpr float kRoadLat = 45.9f, kRoadLon = 7.0f, kLonStep = 0.0128f, kLatStep = 0.0089f;
constexpr int kSpurNode = -1, kDeadEndNode = -2, kNoPlaceNode = -3;

GraphDescription test_road(const TestRoad& r) {
  GraphDescription d;
  for (int k = 0; k < r.nodes; ++k)
    d.nodes.push_back({kRoadLat, kRoadLon + kLonStep * static_cast<float>(k), 1000 + k});
  auto edge = [&d](std::uint32_t a, std::uint32_t b, std::uint16_t dm) {
    d.edges.push_back({.source = a, .target = b, .length_dm = dm});
  };
  for (std::uint32_t k = 0; k + 1 < static_cast<std::uint32_t>(r.nodes); ++k) edge(k, k + 1, 10000), edge(k + 1, k, 10000);
  const auto extra = static_cast<std::uint32_t>(r.nodes);
  if (r.spur) {
    d.nodes.push_back({kRoadLat + 2.0f * kLatStep, kRoadLon + 10.0f * kLonStep, 9000});
    edge(10, extra, 20000), edge(extra, 10, 20000);
  }
  if (r.dead_end) {
    d.nodes.push_back({kRoadLat + 0.0045f, kRoadLon + 10.0f * kLonStep, 9000});
    d.nodes.push_back({kRoadLat + 0.009f, kRoadLon + 10.0f * kLonStep, 9001});
    edge(10, extra, 5000), edge(extra, extra + 1, 5000), edge(extra + 1, extra, 5000);
    d.main_component = std::vector<bool>(d.nodes.size(), true);
  }
  std::stable_sort(d.edges.begin(), d.edges.end(), [](const auto& a, const auto& b) { return a.source < b.source; });
  return d;
}

std::string one_kwh_per_km(const std::string& more) {
  return "name: test van\nbase_consumption_wh_per_km: 1000\naero_factor: 0\n" + more;
}

// Inserts a station with `power` (SQL) at (lat, lon); the server's error
// text, empty on success. With `lat_column` (SQL) the row's latitude is that
// instead, while its point still lies at (lat, lon) in the box.
std::string insert_station(const trevix_test::TestDatabase& db, int id, double lat, double lon,
                           std::string_view power, std::string_view lat_column = {}) {
  const std::string lat_text = lat_column.empty() ? fmt::format("{:.17g}", lat) : std::string(lat_column);
  return db.exec(fmt::format("INSERT INTO charging_stations (id, source, lat, lon, power_kw, geometry) VALUES "
                             "({0}, 'test', {4}, {2:.17g}, {3}, ST_SetSRID(ST_MakePoint({2:.17g}, {1:.17g}), 4326))",
                             id, lat, lon, power, lat_text));
}

// A station at node k of the test road, or at its spur or dead end, or one
// at node 0 whose latitude is not a number.
std::string add_station(const trevix_test::TestDatabase& db, int id, int k, std::string_view power = "50") {
  if (k == kNoPlaceNode)
    return insert_station(db, id, static_cast<double>(kRoadLat), static_cast<double>(kRoadLon), power, "'NaN'");
  const bool extra = k < 0;
  const double lat = extra ? static_cast<double>(kRoadLat + (k == -1 ? 2.0f * kLatStep : 0.0045f))
                           : static_cast<double>(kRoadLat);
  const double lon = static_cast<double>(kRoadLon + kLonStep * static_cast<float>(extra ? 10 : k));
  return insert_station(db, id, lat, lon, power);
}

// The status, the whole of standard error, and the texts found on standard
// output in the order given.
void expect_outcome(const Outcome& r, int status, const std::vector<std::string>& out, const std::string& err) {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  EXPECT_EQ(r.err, err);
  std::size_t at = 0;
  for (const std::string& text : out) {
    const std::size_t found = r.out.find(text, at);
    EXPECT_NE(found, std::string::npos) << text << "\nin:\n" << r.out;
    if (found != std::string::npos) at = found + text.size();
  }
}

const char* const kStranded = "Error: The charge plan does not reach the destination above the reserve\n\nCaused by:\n";

TEST_F(EvBranch, FastPlansMendedWhereTheyStrandedTheCarOrWentUnchecked) {
  struct Case {
    const char* name;
    TestRoad road;
    std::vector<std::pair<int, std::string>> stations;  // node, power
    std::string vehicle;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> out;  // texts of the report, in this order
    std::string err;
  };
  const Case cases[] = {
      {"the rest after a replacement is planned from the level it left",
       {60},
       {{8, "50"}, {29, "50"}, {46, "50"}},
       "battery_capacity_kwh: 24\n",
       {"--initial-charge", "10", "--min-charge", "1.25"},
       0,
       {"\nLeg 2: 22 nodes, 21.0 km, 21.0 kWh consumed\n  Battery: 24.0 kWh -> 3.0 kWh\n"
        "  Charge at ?: +16.2 kWh (19 min at 50 kW) -> 19.2 kWh\n",
        "\nLeg 3: 18 nodes, 17.0 km, 17.0 kWh consumed\n  Battery: 19.2 kWh -> 2.2 kWh\n"
        "  Charge at Station #3: +13.0 kWh (16 min at 50 kW) -> 15.2 kWh\n",
        "Arriving with: 2.2 kWh\n"},
       ""},
      {"a charge target above the capacity is refused",
       {21},
       {},
       "battery_capacity_kwh: 16\ncharge_target_pct: 1.2\n",
       {},
       1,
       {},
       "Error: Invalid charge parameters\n\nCaused by:\n    charge_target_pct 1.2: gives a charge target of 19.2 kWh; "
       "it must be at most the battery capacity of 16.0 kWh\n"},
      {"a top-up of exactly the shortfall reaches the reserve",
       {21, true},
       {{kSpurNode, "50"}},
       "battery_capacity_kwh: 20\ncharge_target_pct: 0.75\n",
       {"--initial-charge", "14", "--min-charge", "1.2"},
       0,
       {"  Charge at Station #1: +11.2 kWh (13 min at 50 kW) -> 13.2 kWh\n",
        "\nLeg 2: 12 nodes, 12.0 km, 12.0 kWh consumed\n  Battery: 13.2 kWh -> 1.2 kWh\n", "Arriving with: 1.2 kWh\n"},
       ""},
      {"no station in reach",
       {21},
       {},
       "battery_capacity_kwh: 20\n",
       {"--initial-charge", "12", "--min-charge", "1.5"},
       1,
       {"\nLeg 1: 21 nodes, 20.0 km, 20.0 kWh consumed\n  Battery: 12.0 kWh -> -8.0 kWh\n", "Arriving with: -8.0 kWh\n"},
       std::string(kStranded) + "    Leg 1 (0 -> 20) arrives with -8.0 kWh, below the reserve of 1.5 kWh\n"},
      {"a leg without a route",
       {21, false, true},
       {{kDeadEndNode, "50"}},
       "battery_capacity_kwh: 20\n",
       {"--initial-charge", "12", "--min-charge", "1.25"},
       1,
       {"\nLeg 1: 12 nodes, 10.5 km, 10.5 kWh consumed\n  Battery: 12.0 kWh -> 1.5 kWh\n",
        "Total distance: 10.5 km\n"},
       std::string(kStranded) +
           "    Leg 2 (21 -> 20) has no route: No drivable route found between these points on the loaded map "
           "(disconnected network or impassable roads).\n"},
      {"a station whose power is not a finite number is never a stop",
       {21},
       {{10, "'NaN'"}, {8, "50"}, {11, "'Infinity'"}},
       "battery_capacity_kwh: 20\n",
       {"--initial-charge", "14", "--min-charge", "1.25"},
       0,
       {" WARN korvane_routing::ev_routing: Skipping charging station #1: power NaN kW is not a finite positive number\n",
        " WARN korvane_routing::ev_routing: Skipping charging station #3: power inf kW is not a finite positive number\n",
        "  Charge at Station #2: +7.3 kWh (9 min at 50 kW) -> 13.3 kWh\n", "Arriving with: 1.3 kWh\n"},
       ""},
      {"a station without a finite position is never a stop",
       {21},
       {{kNoPlaceNode, "50"}, {8, "50"}},
       "battery_capacity_kwh: 20\n",
       {"--initial-charge", "14", "--min-charge", "1.25"},
       0,
       {" WARN korvane_routing::ev_routing: Skipping charging station #1: position NaN, 7 is not a finite latitude and "
        "longitude\n",
        "  Charge at Station #2: +7.3 kWh (9 min at 50 kW) -> 13.3 kWh\n", "Arriving with: 1.3 kWh\n"},
       ""},
      // The capacity went through a 32-bit float; 3.3 as written is accepted.
      {"a battery charged to its capacity, 1 Wh short of the reserve",
       {4},
       {},
       "battery_capacity_kwh: 3.3\n",
       {"--initial-charge", "3.3", "--min-charge", "0.301"},
       1,
       {"\nLeg 1: 4 nodes, 3.0 km, 3.0 kWh consumed\n  Battery: 3.3 kWh -> 0.3 kWh\n"},
       std::string(kStranded) + "    Leg 1 (0 -> 3) arrives with 0.300 kWh, below the reserve of 0.301 kWh\n"},
      {"a battery charged to its capacity, agreeing with the reserve to three decimals",
       {4},
       {},
       "battery_capacity_kwh: 3.3\n",
       {"--initial-charge", "3.3", "--min-charge", "0.3001"},
       1,
       {"\nLeg 1: 4 nodes, 3.0 km, 3.0 kWh consumed\n  Battery: 3.3 kWh -> 0.3 kWh\n"},
       std::string(kStranded) + "    Leg 1 (0 -> 3) arrives with 0.3000 kWh, below the reserve of 0.3001 kWh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db.exec("DELETE FROM charging_stations"), "");
    for (std::size_t k = 0; k < c.stations.size(); ++k)
      ASSERT_EQ(add_station(db, static_cast<int>(k + 1), c.stations[k].first, c.stations[k].second), "");
    db.write_config_dir(config(), trevix_test::TestDatabase::kNavigationYaml, one_kwh_per_km(c.vehicle));
    TempGraphFile graph(test_road(c.road));
    const std::string output = file("ev.geojson").string();
    fs::remove(output);
    const std::string end_lon = fmt::format("{:.9g}", kRoadLon + kLonStep * static_cast<float>(c.road.nodes - 1));
    std::vector<std::string> args = {"--graph-file", graph.path(), "--profile", "ev-default", "--start-lat", "45.9",
                                     "--start-lon", "7.0", "--end-lat", "45.9", "--end-lon", end_lon,
                                     "--output", output};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run_local("calculate-fast", args, {"NO_COLOR=1", "TREVIX_LOG=korvane_routing::ev_routing=warn"});
    expect_outcome(r, c.status, c.out, c.err);
    expect_legs_add_up(r.out);
    // The plan is always shown and written; only a refused parameter stops
    // the command before it.
    EXPECT_EQ(fs::exists(output), !c.out.empty());
    if (!c.out.empty()) {
      EXPECT_THAT(r.out, HasSubstr("\nRoute saved to " + output + "\n"));
      const std::string text = slurp(output);
      EXPECT_THAT(text, Not(HasSubstr("null")));
      expect_geojson_legs_add_up(nlohmann::json::parse(text));
    }
  }
}

// The database cannot be reached, so a check that came after a query would
// report the connection instead.
TEST_F(EvBranch, ChargeParametersAreCheckedBeforeAnySearchOrQuery) {
  struct Case {
    const char* command;
    std::string vehicle;  // keys of the vehicle file (default 75 kWh)
    std::vector<std::string> options;
    std::string cause;
  };
  const Case cases[] = {
      {"calculate-fast", "", {"--initial-charge", "nan"}, "--initial-charge NaN: must be a finite number"},
      {"calculate-fast", "", {"--min-charge", "nan"}, "--min-charge NaN: must be a finite number"},
      {"calculate-fast", "", {"--min-charge=-1"}, "--min-charge -1: must be at least 0"},
      {"calculate-fast", "", {"--initial-charge=-2.5"}, "--initial-charge -2.5: must be at least 0"},
      {"calculate-fast", "", {"--initial-charge", "80"},
       "--initial-charge 80: must be at most the battery capacity of 75.0 kWh"},
      {"calculate-fast", "", {"--min-charge", "70"}, "--min-charge 70: must be below the charge target of 60.0 kWh"},
      {"calculate-fast", "min_charge_kwh: 61.5\n", {},
       "min_charge_kwh 61.5: must be below the charge target of 60.0 kWh"},
      {"calculate-fast", "charge_target_pct: .nan\n", {}, "charge_target_pct NaN: must be a finite number"},
      {"calculate-fast", "max_charge_power_kw: 0\n", {}, "max_charge_power_kw 0: must be above 0"},
      {"calculate-fast", "max_charge_power_kw: -44\n", {}, "max_charge_power_kw -44: must be above 0"},
      {"calculate-fast", "battery_capacity_kwh: 0\n", {}, "battery_capacity_kwh 0: must be above 0"},
      {"calculate", "", {"--initial-charge", "nan"}, "--initial-charge NaN: must be a finite number"},
      {"calculate", "initial_charge_kwh: 80.3\n", {},
       "initial_charge_kwh 80.3: must be at most the battery capacity of 75.0 kWh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    db.write_config_dir(config(), trevix_test::TestDatabase::kNavigationYaml, "name: test vehicle\n" + c.vehicle);
    unreachable_database();
    TempGraphFile graph(lindenstrasse());
    std::vector<std::string> args = {"--profile", "ev-default", "--start-address", "Lindenstrasse 12"};
    if (std::string_view(c.command) == "calculate-fast") args.insert(args.end(), {"--graph-file", graph.path()});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run_local(c.command, args, {"NO_COLOR=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Invalid charge parameters\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// ---- calculate ----

// ---- calculate: plans on database routes ----

// A road of `nodes` nodes (ids 7000, 7001, ...) eastwards from (46.5, 8.0),
// about 990 m apart, joined by 1 km residential edges posted 50 km/h both
// ways; far from the fixture's streets and stations.
constexpr double kDbRoadLat = 46.5, kDbRoadLon = 8.0, kDbLonStep = 0.012935;

std::string add_db_road(const trevix_test::TestDatabase& db, int nodes) {
  std::string sql;
  for (int k = 0; k < nodes; ++k) {
    const double lon = kDbRoadLon + kDbLonStep * k;
    sql += fmt::format("INSERT INTO nodes (id, lat, lon, geometry) VALUES ({0}, {1}, {2:.17g}, "
                       "ST_SetSRID(ST_MakePoint({2:.17g}, {1}), 4326));\n",
                       7000 + k, kDbRoadLat, lon);
    if (k == 0) continue;
    for (const auto& [a, b] : {std::pair{6999 + k, 7000 + k}, std::pair{7000 + k, 6999 + k}})
      sql += fmt::format("INSERT INTO routing_edges (from_node, to_node, way_id, distance_m, highway_type, "
                         "speed_limit_kmh, is_toll, country_code) VALUES ({}, {}, 70, 1000, 'residential', 50, false, "
                         "'CH');\n",
                         a, b);
  }
  return db.exec(sql);
}

TEST_F(EvBranch, DatabasePlansMendedWhereTheyStrandedTheCarOrMisjudgedIt) {
  struct Station {
    int node;
    double north_m;
    std::string power;
    std::string lat_column = {};  // SQL for the row's latitude, when not the point's
  };
  struct Case {
    const char* name;
    int nodes;
    std::vector<Station> stations;
    std::string vehicle;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> out;  // texts of the charge plan, in this order
    std::string err;
  };
  const std::string van = one_kwh_per_km("battery_capacity_kwh: 50\n");
  const Case cases[] = {
      {"the battery drains by energy, not by routing cost",
       11,
       {},
       "name: default vehicle\n",
       {},
       0,
       {"\nLeg 1: 11 nodes, 10.0 km, 1.9 kWh consumed\n  Battery: 75.0 kWh -> 73.1 kWh\n"},
       ""},
      // The station at node 16 would charge a car that holds 4.0 kWh to a
      // target of 3.75 kWh: nothing gained, so no stop.
      {"a stop that adds nothing is not made",
       18,
       {{16, 0.0, "50"}},
       one_kwh_per_km("battery_capacity_kwh: 50\ncharge_target_pct: 0.075\n"),
       {"--initial-charge", "20", "--min-charge", "3.5"},
       1,
       {" WARN korvane_routing::ev_routing: No reachable charging station found; outputting route as single leg\n",
        "\nLeg 1: 18 nodes, 17.0 km, 17.0 kWh consumed\n  Battery: 20.0 kWh -> 3.0 kWh\n\n--- Summary ---\n"},
       std::string(kStranded) + "    Leg 1 (7000 -> 7017) arrives with 3.0 kWh, below the reserve of 3.5 kWh\n"},
      // 3 km to the station: 4.5 kWh each way at 1 kWh/km, the way there on
      // the first leg, the way back on the second.
      {"the way to the station and back is spent",
       30,
       {{12, 3000.0, "50"}},
       van,
       {"--initial-charge", "20", "--min-charge", "2"},
       0,
       {"\nLeg 1: 13 nodes, 12.0 km, 16.5 kWh consumed\n  Battery: 20.0 kWh -> 3.5 kWh\n"
        "  Charge at Station #1: +36.5 kWh (44 min at 50 kW) -> 40.0 kWh\n",
        "\nLeg 2: 18 nodes, 17.0 km, 21.5 kWh consumed\n  Battery: 40.0 kWh -> 18.5 kWh\n",
        "Total energy: 38.0 kWh\n"},
       ""},
      // The stop is at node 14, the station on the road 990 m back at node
      // 13: 1.5 kWh there and 1.5 kWh back.
      {"a station behind the stop",
       26,
       {{13, 0.0, "50"}},
       one_kwh_per_km("battery_capacity_kwh: 25\n"),
       {"--initial-charge", "20", "--min-charge", "2"},
       0,
       {"\nLeg 1: 15 nodes, 14.0 km, 15.5 kWh consumed\n  Battery: 20.0 kWh -> 4.5 kWh\n"
        "  Charge at Station #1: +15.5 kWh (19 min at 50 kW) -> 20.0 kWh\n"
        "\nLeg 2: 12 nodes, 11.0 km, 12.5 kWh consumed\n  Battery: 20.0 kWh -> 7.5 kWh\n",
        "Total energy: 28.0 kWh\n"},
       ""},
      // Stopping at node 6 (14.0 kWh), the station 4 km back at node 2,
      // would charge 1.9 kWh to the 10 kWh target and bring the car back
      // with 4.1 kWh; nodes nearer the station hold even more.
      {"a stop that would leave the car with less is not made",
       26,
       {{2, 0.0, "50"}},
       one_kwh_per_km("battery_capacity_kwh: 20\ncharge_target_pct: 0.5\n"),
       {"--initial-charge", "20", "--min-charge", "6"},
       1,
       {" WARN korvane_routing::ev_routing: No reachable charging station found; outputting route as single leg\n",
        "\nLeg 1: 26 nodes, 25.0 km, 25.0 kWh consumed\n  Battery: 20.0 kWh -> -5.0 kWh\n\n--- Summary ---\n"},
       std::string(kStranded) + "    Leg 1 (7000 -> 7025) arrives with -5.0 kWh, below the reserve of 6.0 kWh\n"},
      // Node 7 is the first sample of the walk back that reaches the station
      // at node 12, but too far from it for a stop to pay for the way; its
      // window holds node 13, right beside the station. The same with the
      // station off the road.
      {"a station on the route, past a sample where a stop would lose",
       26,
       {{12, 0.0, "50"}},
       one_kwh_per_km("battery_capacity_kwh: 20\ncharge_target_pct: 1\n"),
       {"--initial-charge", "20", "--min-charge", "3"},
       0,
       {" INFO korvane_routing::ev_routing:   Charge stop 1: near node 7013 (route index 13), station #1 (990m from "
        "route), battery at split: 7.0 kWh\n",
        "\nLeg 1: 14 nodes, 13.0 km, 14.5 kWh consumed\n  Battery: 20.0 kWh -> 5.5 kWh\n"
        "  Charge at Station #1: +14.5 kWh (17 min at 50 kW) -> 20.0 kWh\n"
        "\nLeg 2: 13 nodes, 12.0 km, 13.5 kWh consumed\n  Battery: 20.0 kWh -> 6.5 kWh\n",
        "Charge stops: 1\nTotal charging time: 17 min\nArriving with: 6.5 kWh\n"},
       ""},
      {"a station beside the route, past a sample where a stop would lose",
       26,
       {{11, 450.0, "50"}},
       one_kwh_per_km("battery_capacity_kwh: 20\ncharge_target_pct: 1\n"),
       {"--initial-charge", "20", "--min-charge", "4"},
       0,
       {" INFO korvane_routing::ev_routing:   Charge stop 1: near node 7012 (route index 12), station #1 (1087m from "
        "route), battery at split: 8.0 kWh\n",
        "\nLeg 1: 13 nodes, 12.0 km, 13.6 kWh consumed\n  Battery: 20.0 kWh -> 6.4 kWh\n"
        "  Charge at Station #1: +13.6 kWh (16 min at 50 kW) -> 20.0 kWh\n"
        "\nLeg 2: 14 nodes, 13.0 km, 14.6 kWh consumed\n  Battery: 20.0 kWh -> 5.4 kWh\n",
        "Charge stops: 1\nTotal charging time: 16 min\nArriving with: 5.4 kWh\n"},
       ""},
      // One stop cannot keep the reserve, but it is planned and shown; past
      // it the station lies behind, and no stop there gains.
      {"a stop that falls short of the reserve is still shown",
       26,
       {{10, 0.0, "50"}},
       one_kwh_per_km("battery_capacity_kwh: 20\ncharge_target_pct: 1\n"),
       {"--initial-charge", "20", "--min-charge", "6"},
       1,
       {" INFO korvane_routing::ev_routing:   Charge stop 1: near node 7011 (route index 11), station #1 (990m from "
        "route), battery at split: 9.0 kWh\n",
        " WARN korvane_routing::ev_routing: No reachable charging station found; outputting route as single leg\n",
        "\nLeg 1: 12 nodes, 11.0 km, 12.5 kWh consumed\n  Battery: 20.0 kWh -> 7.5 kWh\n"
        "  Charge at Station #1: +12.5 kWh (15 min at 50 kW) -> 20.0 kWh\n"
        "\nLeg 2: 15 nodes, 14.0 km, 15.5 kWh consumed\n  Battery: 20.0 kWh -> 4.5 kWh\n",
        "Charge stops: 1\nTotal charging time: 15 min\nArriving with: 4.5 kWh\n"},
       std::string(kStranded) + "    Leg 2 (7011 -> 7025) arrives with 4.5 kWh, below the reserve of 6.0 kWh\n"},
      // The walk back reaches the station at node 16 first from node 17, but
      // a stop anywhere in that window would bring the car back with less;
      // the window of the next sample, node 7, ends at the station, where a
      // stop gains.
      {"a window where no stop gains sends the walk on",
       29,
       {{16, 0.0, "50"}},
       one_kwh_per_km("battery_capacity_kwh: 48\ncharge_target_pct: 0.3\n"),
       {"--initial-charge", "30", "--min-charge", "2.2"},
       0,
       {" INFO korvane_routing::ev_routing:   Charge stop 1: near node 7016 (route index 16), station #1 (0m from "
        "route), battery at split: 14.0 kWh\n",
        "\nLeg 1: 17 nodes, 16.0 km, 16.0 kWh consumed\n  Battery: 30.0 kWh -> 14.0 kWh\n"
        "  Charge at Station #1: +0.4 kWh (0 min at 50 kW) -> 14.4 kWh\n"
        "\nLeg 2: 13 nodes, 12.0 km, 12.0 kWh consumed\n  Battery: 14.4 kWh -> 2.4 kWh\n",
        "Arriving with: 2.4 kWh\n"},
       ""},
      {"no station in reach",
       21,
       {},
       van,
       {"--initial-charge", "12", "--min-charge", "1.5"},
       1,
       {"\nLeg 1: 21 nodes, 20.0 km, 20.0 kWh consumed\n  Battery: 12.0 kWh -> -8.0 kWh\n", "Arriving with: -8.0 kWh\n"},
       std::string(kStranded) + "    Leg 1 (7000 -> 7020) arrives with -8.0 kWh, below the reserve of 1.5 kWh\n"},
      {"a station of 0 kW is never a stop",
       21,
       {{10, 0.0, "0"}, {10, 100.0, "50"}},
       van,
       {"--initial-charge", "12", "--min-charge", "1.5"},
       0,
       {" WARN korvane_routing::ev_routing: Skipping charging station #1: power 0 kW is not a finite positive number\n",
        "  Charge at Station #2: +38.2 kWh (46 min at 50 kW) -> 40.0 kWh\n"},
       ""},
      // First in id order, it would be every node's nearest station.
      {"a station without a finite position is never a stop",
       21,
       {{0, 0.0, "50", "'NaN'"}, {10, 100.0, "50"}},
       van,
       {"--initial-charge", "12", "--min-charge", "1.5"},
       0,
       {" WARN korvane_routing::ev_routing: Skipping charging station #1: position NaN, 8 is not a finite latitude and "
        "longitude\n",
        "  Charge at Station #2: +38.2 kWh (46 min at 50 kW) -> 40.0 kWh\n"},
       ""},
      {"a battery charged to its capacity",
       4,
       {},
       one_kwh_per_km("battery_capacity_kwh: 3.3\n"),
       {"--initial-charge", "3.3", "--min-charge", "0.25"},
       0,
       {"\nLeg 1: 4 nodes, 3.0 km, 3.0 kWh consumed\n  Battery: 3.3 kWh -> 0.3 kWh\n"},
       ""},
      {"a leg 1 Wh short of the reserve",
       11,
       {},
       van,
       {"--initial-charge", "12", "--min-charge", "2.001"},
       1,
       {"\nLeg 1: 11 nodes, 10.0 km, 10.0 kWh consumed\n  Battery: 12.0 kWh -> 2.0 kWh\n"},
       std::string(kStranded) + "    Leg 1 (7000 -> 7010) arrives with 2.000 kWh, below the reserve of 2.001 kWh\n"},
      {"a leg that agrees with the reserve to three decimals",
       11,
       {},
       van,
       {"--initial-charge", "12", "--min-charge", "2.0001"},
       1,
       {"\nLeg 1: 11 nodes, 10.0 km, 10.0 kWh consumed\n  Battery: 12.0 kWh -> 2.0 kWh\n"},
       std::string(kStranded) + "    Leg 1 (7000 -> 7010) arrives with 2.0000 kWh, below the reserve of 2.0001 kWh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db.exec("DELETE FROM charging_stations; DELETE FROM routing_edges; DELETE FROM nodes"), "");
    ASSERT_EQ(add_db_road(db, c.nodes), "");
    for (std::size_t k = 0; k < c.stations.size(); ++k) {
      const Station& st = c.stations[k];
      const double lat = kDbRoadLat + st.north_m / (6371000.0 * std::numbers::pi / 180.0);
      ASSERT_EQ(insert_station(db, static_cast<int>(k + 1), lat, kDbRoadLon + kDbLonStep * st.node, st.power,
                               st.lat_column),
                "");
    }
    db.write_config_dir(config(), trevix_test::TestDatabase::kNavigationYaml, c.vehicle);
    std::vector<std::string> args = {"--profile", "ev-default", "--start-lat", "46.5", "--start-lon", "8.0",
                                     "--end-lat", "46.5", "--end-lon",
                                     fmt::format("{:.17g}", kDbRoadLon + kDbLonStep * (c.nodes - 1))};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run_local("calculate", args, {"NO_COLOR=1", "TREVIX_LOG=korvane_routing::ev_routing=info"});
    expect_outcome(r, c.status, c.out, c.err);
    expect_legs_add_up(r.out);
  }
}

TEST_F(EvBranch, DatabaseRouteReportsThenPrintsTheChargePlan) {
  const std::string output = file("route.geojson").string();
  const Outcome r = run("calculate", {"--profile", "ev-default", "--end-lat", "47.35", "--end-lon", "7.906",
                                      "--output", output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The plain route file is confirmed before the plan is made.
  const auto saved = r.out.find("\nRoute saved to " + output + "\n");
  const auto mode = r.out.find("EV mode: battery 75 kWh, initial 75.0 kWh, reserve 7.5 kWh");
  const auto plan = r.out.find("\n=== EV Route Result ===\n");
  ASSERT_NE(saved, std::string::npos) << r.out;
  ASSERT_NE(mode, std::string::npos) << r.out;
  ASSERT_NE(plan, std::string::npos) << r.out;
  EXPECT_LT(saved, mode);
  EXPECT_LT(mode, plan);
  EXPECT_THAT(r.out.substr(plan), HasSubstr("\nLeg 1: 5 nodes, 0.5 km, "));
  EXPECT_THAT(r.out.substr(plan), HasSubstr("Charge stops: 0\nArriving with: "));
  EXPECT_THAT(slurp(output), Not(HasSubstr("route_leg")));
}

TEST_F(EvBranch, DatabaseRouteBelowTheReserveStopsAtTheNearestStation) {
  const Outcome r = run("calculate", {"--profile", "ev-default", "--end-lat", "47.35", "--end-lon", "7.906",
                                      "--initial-charge", "7.55", "--min-charge", "7.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("EV mode: battery 75 kWh, initial 7.5 kWh, reserve 7.5 kWh"));
  // Too low for the margin of the 10 km pass; the 20 km pass takes the
  // second node, 27 m from station 1, and charges to 80 % of 75 kWh.
  const std::string plan = r.out.substr(r.out.find("\n=== EV Route Result ===\n"));
  EXPECT_THAT(plan, HasSubstr("\nLeg 1: 2 nodes, 0.1 km, 0.0 kWh consumed\n"
                              "  Battery: 7.5 kWh -> 7.5 kWh\n"
                              "  Charge at IONITY: +52.5 kWh (21 min at 150 kW) -> 60.0 kWh\n"
                              "\nLeg 2: 4 nodes, 0.3 km, "));
  EXPECT_THAT(plan, HasSubstr("Charge stops: 1\nTotal charging time: 21 min\n"));
  expect_legs_add_up(plan);
}

// The stations come from the box of the node loads with no minimum power,
// so the 11 kW, 7.5 kW and unrated stations are among them.
TEST_F(EvBranch, DatabaseRouteLoadsEveryStationOfTheNodeBox) {
  const Outcome r = run_local("calculate", {"--profile", "ev-default", "--end-lat", "47.35", "--end-lon", "7.906"},
                              {"NO_COLOR=1", "TREVIX_LOG=korvane_routing::charging=info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" INFO korvane_routing::charging: Loaded 8 charging stations\n")) << r.out;
}

TEST_F(EvBranch, DatabaseRouteFailsAfterTheReportWhenTheStationQueryFails) {
  ASSERT_EQ(db.exec("DROP TABLE charging_stations"), "");
  const Outcome r = run("calculate", {"--profile", "ev-default", "--end-lat", "47.35", "--end-lon", "7.906"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Profile: ev-default (energy (Wh))\n"));
  EXPECT_THAT(r.out, HasSubstr("EV mode: "));
  EXPECT_THAT(r.out, Not(HasSubstr("=== EV Route Result ===")));
  EXPECT_THAT(r.err, HasSubstr("charging_stations"));
}

}  // namespace
}  // namespace trevix
