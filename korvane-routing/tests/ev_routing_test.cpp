/*
 * Tests the EV routing helpers by building their inputs by hand and comparing exact text: the
 * route report, a station's name, power and filtering, the charge-parameter check and the check
 * that a plan arrives above the reserve. format_ev_route renders the report, and display_ev_route
 * is expected to print that same text to standard output. Both checks return a Status whose error
 * chain opens with a fixed heading and then lists causes, each naming where a value came from, the
 * value and the rule it broke. The expectations pin rounding and decimal counts, so any change to
 * number formatting shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "korvane_routing/ev_routing.hpp"
#include "log_capture.hpp"
#include "output_capture.hpp"

namespace korvane_routing::ev_routing {
namespace {

using ::testing::ElementsAre;

// Non-finite inputs shared by the station and parameter cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ChargePlanReport, PrintsEveryLegItsStopAndTheSummary) {
  EvRouteResult r;
  // The first leg visits three nodes and charges once; its numbers show the report's units: 123456
  // m prints as 123.5 km, 98765 Wh as 98.8 kWh, and 29.4 charging minutes as 29 min.
  r.legs.push_back({{11, 12, 13}, ChargeStop{"Ionity", 7, 24.5, 29.4, 28.5, 50.0f}, 123456.0, 98765.0, 75.0, 4.0});
  // A leg without a charge stop prints only its node, distance and battery lines, with no Charge
  // line.
  r.legs.push_back({{13}, std::nullopt, 0.0, 0.0, 28.5, 28.5});
  r.total_distance_m = 123456.0;
  r.total_energy_wh = 98765.0;
  r.total_charge_time_min = 29.4;
  r.charge_stops = 1;
  r.final_charge_kwh = 28.5;
  EXPECT_EQ(format_ev_route(r),
            "\n=== EV Route Result ===\n"
            "\nLeg 1: 3 nodes, 123.5 km, 98.8 kWh consumed\n"
            "  Battery: 75.0 kWh -> 4.0 kWh\n"
            "  Charge at Ionity: +24.5 kWh (29 min at 50 kW) -> 28.5 kWh\n"
            "\nLeg 2: 1 nodes, 0.0 km, 0.0 kWh consumed\n"
            "  Battery: 28.5 kWh -> 28.5 kWh\n"
            "\n--- Summary ---\n"
            "Total distance: 123.5 km\n"
            "Total energy: 98.8 kWh\n"
            "Charge stops: 1\n"
            "Total charging time: 29 min\n"
            "Arriving with: 28.5 kWh\n");
}

TEST(ChargePlanReport, PlanWithoutLegsShowsNegativeZeroTotalsAndNoChargingTime) {
  EvRouteResult r;
  // An empty plan prints the heading and summary only; negative zero keeps its sign, and with no
  // stops and zero time the charging-time line is left out while the arriving charge shows its
  // default 0.0.
  r.total_distance_m = -0.0;
  r.total_energy_wh = -0.0;
  r.total_charge_time_min = -0.0;
  EXPECT_EQ(format_ev_route(r),
            "\n=== EV Route Result ===\n"
            "\n--- Summary ---\n"
            "Total distance: -0.0 km\n"
            "Total energy: -0.0 kWh\n"
            "Charge stops: 0\n"
            "Arriving with: 0.0 kWh\n");
}

TEST(ChargePlanReport, StopNumbersRoundHalfToEvenAndShowInfinity) {
  struct Case {
    double minutes;
    float power;
    const char* line;
  };
  // 2.5 minutes prints as 2 and 22.5 kW as 22, so halves go to the even neighbour; an infinite
  // time prints as inf and a zero power as 0.
  const Case cases[] = {
      {0.0, 50.0f, "  Charge at X: +1.0 kWh (0 min at 50 kW) -> 2.0 kWh\n"},
      {2.5, 22.5f, "  Charge at X: +1.0 kWh (2 min at 22 kW) -> 2.0 kWh\n"},
      {std::numeric_limits<double>::infinity(), 0.0f, "  Charge at X: +1.0 kWh (inf min at 0 kW) -> 2.0 kWh\n"},
  };
  for (const Case& c : cases) {
    EvRouteResult r;
    r.legs.push_back({{1, 2}, ChargeStop{"X", 1, 1.0, c.minutes, 2.0, c.power}, 0.0, 0.0, 1.0, 1.0});
    r.charge_stops = 1;
    r.total_charge_time_min = c.minutes;
    const std::string text = format_ev_route(r);
    // Only the charge line is looked for, so the rest of the report does not affect these cases;
    // the full text is shown on failure.
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

TEST(ChargePlanReport, DisplayWritesTheReportToStandardOutput) {
  EvRouteResult r;
  // OutputCapture collects what is written to standard output while it lives, so the default,
  // empty result printed by display_ev_route can be compared with format_ev_route's text.
  trevix::fixtures::OutputCapture out;
  display_ev_route(r);
  EXPECT_EQ(out.take(), format_ev_route(r));
}

TEST(ChargeStation, NameFallsBackFromOperatorToNetworkToGivenText) {
  records::ChargingStation s;
  s.id = 9;
  // With neither operator nor network set, the given text is returned; network comes next and
  // operator_ wins over both.
  EXPECT_EQ(station_display_name(s, "?"), "?");
  s.network = "Net";
  EXPECT_EQ(station_display_name(s, "?"), "Net");
  s.operator_ = "Op";
  EXPECT_EQ(station_display_name(s, "?"), "Op");
}

TEST(ChargeStation, PowerDefaultsTo50AndIsCappedByTheVehicle) {
  records::ChargingStation s;
  EvChargeParams p;
  // A station without power_kw charges at 50 kW; a vehicle cap lowers 150 kW to 100 kW, but a NaN
  // cap is ignored and 150 kW is kept.
  EXPECT_EQ(charging_power_kw(s, p), 50.0);
  s.power_kw = 150.0f;
  EXPECT_EQ(charging_power_kw(s, p), 150.0);
  p.max_charge_power_kw = 100.0;
  EXPECT_EQ(charging_power_kw(s, p), 100.0);
  p.max_charge_power_kw = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(charging_power_kw(s, p), 150.0);
}

TEST(ChargeStation, OnlyAFinitePositionAndAFinitePositivePowerOrNoneIsChargedAt) {
  std::vector<records::ChargingStation> stations(9);
  const std::optional<float> powers[] = {std::nullopt, 22.0f, std::nanf(""), INFINITY, 0.0f, -5.0f};
  for (std::size_t k = 0; k < stations.size(); ++k) {
    // Stations get ids 1 to 9 at one finite position; ids 1 to 6 take the six powers in order, so
    // id 1 has no power and id 2 has 22 kW, the only two kept.
    stations[k].id = static_cast<std::int64_t>(k + 1);
    stations[k].lat = 47.25;
    stations[k].lon = 9.5;
    if (k < std::size(powers)) stations[k].power_kw = powers[k];
  }
  // Stations 7 and 8 keep the default power but lose a finite latitude or longitude; station 9
  // breaks both rules.
  stations[6].lat = kNaN;
  stations[7].lon = -kInf;
  stations[8].power_kw = std::nanf("");  // and no place: one line
  stations[8].lat = kNaN;
  // LogCapture records the lines of the named logger while chargeable_stations runs, each as level
  // and message.
  trevix::fixtures::LogCapture log("korvane_routing::ev_routing");
  const auto kept = chargeable_stations(stations);
  const auto lines = log.take();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 1);
  EXPECT_EQ(kept[1].id, 2);
  // One warning per skipped station, in input order; station 9, broken both ways, gets only the
  // power warning.
  EXPECT_THAT(lines,
              ElementsAre("WARN Skipping charging station #3: power NaN kW is not a finite positive number",
                          "WARN Skipping charging station #4: power inf kW is not a finite positive number",
                          "WARN Skipping charging station #5: power 0 kW is not a finite positive number",
                          "WARN Skipping charging station #6: power -5 kW is not a finite positive number",
                          "WARN Skipping charging station #7: position NaN, 9.5 is not a finite latitude and longitude",
                          "WARN Skipping charging station #8: position 47.25, -inf is not a finite latitude and "
                          "longitude",
                          "WARN Skipping charging station #9: power NaN kW is not a finite positive number"));
}

// ---- charge-parameter check ----

TEST(ChargeParams, EachBrokenRuleNamesItsSourceItsValueAndTheRule) {
  // The baseline passes; per the messages below it has a 75 kWh battery capacity and a 60 kWh
  // charge target.
  const EvChargeParams valid{std::nullopt, 75.0, 75.0, 7.5, 60.0, 20};
  // Messages name the initial charge and the reserve by their source, the command-line option here
  // or the file key in keys; 0.8 is the target percentage printed when the target itself is wrong.
  const ChargeParamSources options{ParamSource{"--initial-charge", false}, ParamSource{"--min-charge", false}, 0.8f};
  const ChargeParamSources keys{ParamSource{"initial_charge_kwh", true}, ParamSource{"min_charge_kwh", true}, 0.8f};
  ASSERT_TRUE(check_charge_params(valid, options));
  EvChargeParams edges = valid;  // the closed ends of each range
  edges.initial_charge_kwh = 0.0;
  edges.min_charge_kwh = 0.0;
  edges.charge_target_kwh = 75.0;
  edges.max_charge_power_kw = 0.5;
  // Zero charges, a target equal to the capacity and a 0.5 kW power all lie on closed ends and
  // pass.
  EXPECT_TRUE(check_charge_params(edges, options));
  // The capacity is a 32-bit value of the vehicle file: a charge or target
  // written as the capacity is the capacity, not above it.
  EvChargeParams written = valid;
  // 3.3f widens to about 3.29999995, just below the double 3.3 used for the charge and target, yet
  // the check accepts them.
  written.battery_capacity_kwh = static_cast<double>(3.3f);
  written.initial_charge_kwh = 3.3;
  written.charge_target_kwh = 3.3;
  written.min_charge_kwh = 0.33;
  EXPECT_TRUE(check_charge_params(written, options));

  struct Case {
    std::function<void(EvChargeParams&, ChargeParamSources&)> change;
    std::string cause;
  };
  // Values print in their shortest form (-44, and 80.3 even from 80.3f); limits print with one
  // decimal unless that would show value and limit alike, then with as many decimals as tell them
  // apart, as 7.49 against 7.50.
  const Case cases[] = {
      {[](auto& p, auto&) { p.battery_capacity_kwh = kNaN; }, "battery_capacity_kwh NaN: must be a finite number"},
      {[](auto& p, auto&) { p.battery_capacity_kwh = 0.0; }, "battery_capacity_kwh 0: must be above 0"},
      {[](auto& p, auto&) { p.max_charge_power_kw = 0.0; }, "max_charge_power_kw 0: must be above 0"},
      {[](auto& p, auto&) { p.max_charge_power_kw = -44.0; }, "max_charge_power_kw -44: must be above 0"},
      {[](auto& p, auto&) { p.max_charge_power_kw = kInf; }, "max_charge_power_kw inf: must be a finite number"},
      {[](auto& p, auto&) { p.initial_charge_kwh = kNaN; }, "--initial-charge NaN: must be a finite number"},
      {[](auto& p, auto&) { p.initial_charge_kwh = -1.0; }, "--initial-charge -1: must be at least 0"},
      {[](auto& p, auto&) { p.initial_charge_kwh = 80.0; },
       "--initial-charge 80: must be at most the battery capacity of 75.0 kWh"},
      {[&keys](auto& p, auto& s) { s = keys, p.initial_charge_kwh = 80.3f; },
       "initial_charge_kwh 80.3: must be at most the battery capacity of 75.0 kWh"},
      {[](auto& p, auto&) { p.min_charge_kwh = kNaN; }, "--min-charge NaN: must be a finite number"},
      {[](auto& p, auto&) { p.min_charge_kwh = -2.0; }, "--min-charge -2: must be at least 0"},
      {[](auto& p, auto&) { p.min_charge_kwh = 60.0; }, "--min-charge 60: must be below the charge target of 60.0 kWh"},
      {[](auto& p, auto& s) { s.charge_target_pct = NAN, p.charge_target_kwh = kNaN; },
       "charge_target_pct NaN: must be a finite number"},
      {[](auto& p, auto& s) { s.charge_target_pct = 1.2f, p.charge_target_kwh = 90.0; },
       "charge_target_pct 1.2: gives a charge target of 90.0 kWh; it must be at most the battery capacity of 75.0 "
       "kWh"},
      // A target no reserve can lie below is blamed even when a reserve is given.
      {[](auto& p, auto& s) { s.charge_target_pct = -0.1f, p.charge_target_kwh = -7.5; },
       "charge_target_pct -0.1: gives a charge target of -7.5 kWh; it must be above 0"},
      // The reserve is the default here, so the target is what was chosen.
      {[](auto& p, auto& s) { s.reserve.reset(), s.charge_target_pct = 0.1f, p.charge_target_kwh = 7.5; },
       "charge_target_pct 0.1: gives a charge target of 7.5 kWh; it must be above the reserve of 7.5 kWh"},
      // Where one decimal would print the two alike, as many as tell them
      // apart.
      {[](auto& p, auto& s) { s.reserve.reset(), s.charge_target_pct = 0.0999f, p.charge_target_kwh = 7.49; },
       "charge_target_pct 0.0999: gives a charge target of 7.49 kWh; it must be above the reserve of 7.50 kWh"},
      {[](auto& p, auto& s) {
         // The capacity drops to 3.26 with a charge and reserve that still fit, so only the 3.263
         // target breaks a rule, and it needs three decimals to differ from the capacity.
         p.battery_capacity_kwh = 3.26, p.initial_charge_kwh = 3.0, p.min_charge_kwh = 0.3;
         s.charge_target_pct = 1.001f, p.charge_target_kwh = 3.263;
       },
       "charge_target_pct 1.001: gives a charge target of 3.263 kWh; it must be at most the battery capacity of "
       "3.260 kWh"},
      {[](auto& p, auto&) { p.battery_capacity_kwh = 3.26, p.initial_charge_kwh = 3.27; },
       "--initial-charge 3.27: must be at most the battery capacity of 3.26 kWh"},
      {[](auto& p, auto&) { p.charge_target_kwh = 2.36, p.min_charge_kwh = 2.37; },
       "--min-charge 2.37: must be below the charge target of 2.36 kWh"},
      {[](auto& p, auto&) { p.charge_target_kwh = 2.36, p.min_charge_kwh = 2.3601; },
       "--min-charge 2.3601: must be below the charge target of 2.3600 kWh"},
  };
  // Each case edits a fresh copy of the baseline and option sources; in every case the chain is
  // the heading plus one cause, so a bad capacity or target is not reported again through the
  // rules that compare against it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    EvChargeParams p = valid;
    ChargeParamSources sources = options;
    c.change(p, sources);
    const Status s = check_charge_params(p, sources);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().chain(), ElementsAre("Invalid charge parameters", c.cause));
  }
}

// ---- plan check ----

TEST(PlanCheck, EveryLegBelowTheReserveOrWithoutARouteIsACause) {
  // LegEnd holds the leg's two ends, the charge on arrival and an optional routing error; arriving
  // exactly at the 7.5 kWh reserve passes, and so does a plan with no legs.
  const LegEnd exact{1, 2, 7.5, std::nullopt};
  EXPECT_TRUE(check_plan_reaches(std::vector{exact}, 7.5));
  EXPECT_TRUE(check_plan_reaches({}, 7.5));

  // Short by less than one decimal tells: as many decimals as tell them apart.
  const std::vector<LegEnd> legs = {exact,
                                    {2, 3, 7.4, std::nullopt},
                                    {3, 4, -2.0, std::nullopt},
                                    {4, 5, 0.0, "No route found"},
                                    {5, 6, 7.46, std::nullopt},
                                    {6, 7, 7.499, std::nullopt},
                                    {7, 8, 7.4999, std::nullopt}};
  // Every failing leg is listed, numbered from 1 in plan order, while leg 1 is left out for
  // meeting the reserve; a leg without a route shows its error text instead of a charge.
  const Status s = check_plan_reaches(legs, 7.5);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().chain(), ElementsAre("The charge plan does not reach the destination above the reserve",
                                             "Leg 2 (2 -> 3) arrives with 7.4 kWh, below the reserve of 7.5 kWh",
                                             "Leg 3 (3 -> 4) arrives with -2.0 kWh, below the reserve of 7.5 kWh",
                                             "Leg 4 (4 -> 5) has no route: No route found",
                                             "Leg 5 (5 -> 6) arrives with 7.46 kWh, below the reserve of 7.50 kWh",
                                             "Leg 6 (6 -> 7) arrives with 7.499 kWh, below the reserve of 7.500 kWh",
                                             "Leg 7 (7 -> 8) arrives with 7.4999 kWh, below the reserve of 7.5000 "
                                             "kWh"));
}

}  // namespace
}  // namespace korvane_routing::ev_routing
