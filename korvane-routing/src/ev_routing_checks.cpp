// What both planners' commands check: the charge parameters before any
// search or query, the stations a planner may charge at, and whether the
// finished plan keeps the car above the reserve.

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/ev_routing.hpp"

namespace korvane_routing::ev_routing {

namespace {

constexpr const char* kLog = "korvane_routing::ev_routing";
using numtext::Fixed;
using numtext::Num;

// A value as its source wrote it.
std::string given(const ParamSource& source, double value) {
  return source.vehicle_key ? numtext::shortest(static_cast<float>(value)) : numtext::shortest(value);
}

// An error of `message` whose causes are `causes`, first to last.
Error with_causes(std::string message, std::vector<std::string> causes) {
  Error e(std::move(causes.back()));
  for (std::size_t k = causes.size() - 1; k-- > 0;) e.context(std::move(causes[k]));
  return std::move(e).context(std::move(message));
}

// Two values set side by side in a message, each with one decimal, or with
// as many as tell them apart when one would print them alike, so that a
// message never reads "2.0 kWh, below the reserve of 2.0 kWh". Equal values
// keep one decimal. A value shown as given takes only its bound's text from
// this.
std::pair<std::string, std::string> apart(double a, double b) {
  // Every double is written exactly by then, so two that differ differ there.
  constexpr int kExactDecimals = 1074;
  const bool alike = a == b || (std::isnan(a) && std::isnan(b));
  for (int decimals = 1; !alike && decimals <= kExactDecimals; ++decimals) {
    std::string ta = numtext::fixed(a, decimals), tb = numtext::fixed(b, decimals);
    if (ta != tb) return {std::move(ta), std::move(tb)};
  }
  return {numtext::fixed(a, 1), numtext::fixed(b, 1)};
}

// The capacity comes from the vehicle file as a 32-bit float; a value
// compared with it is compared in that precision, so that a charge written
// as the capacity is the capacity.
bool at_most_capacity(double value, double capacity) {
  return static_cast<float>(value) <= static_cast<float>(capacity);
}

Status invalid(const ParamSource& source, double value, std::string_view rule) {
  return std::unexpected(with_causes("Invalid charge parameters", {fmt::format("{} {}: {}", source.name,
                                                                                given(source, value), rule)}));
}

}  // namespace

std::vector<records::ChargingStation> chargeable_stations(std::span<const records::ChargingStation> stations) {
  std::vector<records::ChargingStation> kept;
  kept.reserve(stations.size());
  for (const records::ChargingStation& s : stations) {
    if (s.power_kw && !(std::isfinite(*s.power_kw) && *s.power_kw > 0.0f)) {
      KR_LOG_WARN(kLog, "Skipping charging station #{}: power {} kW is not a finite positive number", s.id,
                  Num(*s.power_kw));
      continue;
    }
    // A distance to it would be NaN, and no nearest station is ever found
    // past one.
    if (!std::isfinite(s.lat) || !std::isfinite(s.lon)) {
      KR_LOG_WARN(kLog, "Skipping charging station #{}: position {}, {} is not a finite latitude and longitude",
                  s.id, Num(s.lat), Num(s.lon));
      continue;
    }
    kept.push_back(s);
  }
  return kept;
}

Status check_charge_params(const EvChargeParams& p, const ChargeParamSources& sources) {
  const ParamSource capacity{"battery_capacity_kwh", true};
  const ParamSource target{"charge_target_pct", true};
  // A defaulted value derives from the capacity, which is checked first.
  const ParamSource initial = sources.initial.value_or(capacity);
  const ParamSource reserve = sources.reserve.value_or(capacity);
  const double pct = static_cast<double>(sources.charge_target_pct);
  constexpr std::string_view kFinite = "must be a finite number";

  if (!std::isfinite(p.battery_capacity_kwh)) return invalid(capacity, p.battery_capacity_kwh, kFinite);
  if (!(p.battery_capacity_kwh > 0.0)) return invalid(capacity, p.battery_capacity_kwh, "must be above 0");
  if (p.max_charge_power_kw) {
    const ParamSource power{"max_charge_power_kw", true};
    if (!std::isfinite(*p.max_charge_power_kw)) return invalid(power, *p.max_charge_power_kw, kFinite);
    if (!(*p.max_charge_power_kw > 0.0)) return invalid(power, *p.max_charge_power_kw, "must be above 0");
  }
  if (!std::isfinite(p.initial_charge_kwh)) return invalid(initial, p.initial_charge_kwh, kFinite);
  if (!(p.initial_charge_kwh >= 0.0)) return invalid(initial, p.initial_charge_kwh, "must be at least 0");
  if (!at_most_capacity(p.initial_charge_kwh, p.battery_capacity_kwh))
    return invalid(initial, p.initial_charge_kwh,
                   fmt::format("must be at most the battery capacity of {} kWh",
                               apart(p.initial_charge_kwh, p.battery_capacity_kwh).second));
  if (!std::isfinite(p.min_charge_kwh)) return invalid(reserve, p.min_charge_kwh, kFinite);
  if (!(p.min_charge_kwh >= 0.0)) return invalid(reserve, p.min_charge_kwh, "must be at least 0");
  if (!std::isfinite(p.charge_target_kwh)) return invalid(target, pct, kFinite);
  if (!at_most_capacity(p.charge_target_kwh, p.battery_capacity_kwh)) {
    const auto [target_text, capacity_text] = apart(p.charge_target_kwh, p.battery_capacity_kwh);
    return invalid(target, pct,
                   fmt::format("gives a charge target of {} kWh; it must be at most the battery capacity of {} kWh",
                               target_text, capacity_text));
  }
  // No reserve (at least 0) lies below a target of 0 or less: the target is
  // what must change.
  if (!(p.charge_target_kwh > 0.0))
    return invalid(target, pct, fmt::format("gives a charge target of {} kWh; it must be above 0",
                                            Fixed(p.charge_target_kwh, 1)));
  if (!(p.min_charge_kwh < p.charge_target_kwh)) {
    // Blame the value the user chose: a defaulted reserve is the target's fault.
    if (sources.reserve)
      return invalid(reserve, p.min_charge_kwh,
                     fmt::format("must be below the charge target of {} kWh",
                                 apart(p.min_charge_kwh, p.charge_target_kwh).second));
    const auto [target_text, reserve_text] = apart(p.charge_target_kwh, p.min_charge_kwh);
    return invalid(target, pct,
                   fmt::format("gives a charge target of {} kWh; it must be above the reserve of {} kWh", target_text,
                               reserve_text));
  }
  return {};
}

Status check_plan_reaches(std::span<const LegEnd> legs, double reserve_kwh) {
  std::vector<std::string> causes;
  for (std::size_t k = 0; k < legs.size(); ++k) {
    const LegEnd& leg = legs[k];
    if (leg.no_route)
      causes.push_back(fmt::format("Leg {} ({} -> {}) has no route: {}", k + 1, leg.from, leg.to, *leg.no_route));
    else if (!(leg.arrival_kwh >= reserve_kwh)) {
      const auto [arrival_text, reserve_text] = apart(leg.arrival_kwh, reserve_kwh);
      causes.push_back(fmt::format("Leg {} ({} -> {}) arrives with {} kWh, below the reserve of {} kWh", k + 1,
                                   leg.from, leg.to, arrival_text, reserve_text));
    }
  }
  if (causes.empty()) return {};
  return std::unexpected(
      with_causes("The charge plan does not reach the destination above the reserve", std::move(causes)));
}

}  // namespace korvane_routing::ev_routing
