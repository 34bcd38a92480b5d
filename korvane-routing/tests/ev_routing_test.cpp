#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "korvane_routing/ev_routing.hpp"

namespace korvane_routing::ev_routing {
namespace {

TEST(ChargePlanReport, PrintsEveryLegItsStopAndTheSummary) {
  EvRouteResult r;
  r.legs.push_back({{11, 12, 13}, ChargeStop{"Ionity", 7, 24.5, 29.4, 28.5, 50.0f}, 123456.0, 98765.0, 75.0, 4.0});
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
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

TEST(ChargePlanReport, DisplayWritesTheReportToStandardOutput) {
  EvRouteResult r;
  testing::internal::CaptureStdout();
  display_ev_route(r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), format_ev_route(r));
}

TEST(ChargeStation, NameFallsBackFromOperatorToNetworkToGivenText) {
  charging::ChargingStation s;
  s.id = 9;
  EXPECT_EQ(station_display_name(s, "?"), "?");
  s.network = "Net";
  EXPECT_EQ(station_display_name(s, "?"), "Net");
  s.operator_ = "Op";
  EXPECT_EQ(station_display_name(s, "?"), "Op");
}

TEST(ChargeStation, PowerDefaultsTo50AndIsCappedByTheVehicle) {
  charging::ChargingStation s;
  EvChargeParams p;
  EXPECT_EQ(charging_power_kw(s, p), 50.0);
  s.power_kw = 150.0f;
  EXPECT_EQ(charging_power_kw(s, p), 150.0);
  p.max_charge_power_kw = 100.0;
  EXPECT_EQ(charging_power_kw(s, p), 100.0);
  p.max_charge_power_kw = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(charging_power_kw(s, p), 150.0);
}

}  // namespace
}  // namespace korvane_routing::ev_routing
