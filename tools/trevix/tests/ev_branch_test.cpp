// The electric-vehicle branches of both route commands, run through the
// built binary against the test database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  const auto ev = korvane_routing::profile::EvProfile::from_config(vehicle);

  const auto defaults = build_charge_params(ev, vehicle, std::nullopt, std::nullopt);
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
  const auto from_file = build_charge_params(ev, vehicle, std::nullopt, std::nullopt);
  EXPECT_EQ(from_file.initial_charge_kwh, 50.5);
  EXPECT_EQ(from_file.min_charge_kwh, 9.25);
  EXPECT_EQ(from_file.max_charge_power_kw, 11.0);
  EXPECT_EQ(from_file.charge_target_kwh, 75.0 * static_cast<double>(0.9f));

  // Never clamped: above the capacity, and a reserve above the start level.
  const auto options = build_charge_params(ev, vehicle, 90.0, 95.0);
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

// ---- calculate ----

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
                                      "--initial-charge", "7.62", "--min-charge", "7.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("EV mode: battery 75 kWh, initial 7.6 kWh, reserve 7.5 kWh"));
  // Too low for the margin of the 10 km pass; the 20 km pass takes the
  // second node, 27 m from station 1, and charges to 80 % of 75 kWh.
  const std::string plan = r.out.substr(r.out.find("\n=== EV Route Result ===\n"));
  EXPECT_THAT(plan, HasSubstr("\nLeg 1: 2 nodes, 0.1 km, 0.1 kWh consumed\n"
                              "  Battery: 7.6 kWh -> 7.6 kWh\n"
                              "  Charge at IONITY: +52.4 kWh (21 min at 150 kW) -> 60.0 kWh\n"
                              "\nLeg 2: 4 nodes, 0.3 km, "));
  EXPECT_THAT(plan, HasSubstr("Charge stops: 1\nTotal charging time: 21 min\n"));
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
