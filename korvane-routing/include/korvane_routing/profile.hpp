#pragma once
// Routing profiles: what an edge costs (seconds, metres, or watt-hours plus
// weighted seconds) and what an electric vehicle spends on it.
//
// Every per-edge value is a 32-bit float computed in one fixed order of
// operations (the build forbids contraction into fused multiply-adds); min
// and max ignore a NaN operand. The name-keyed tables are the profile's
// truth; the searches cost graph edges through a `CostTable` prepared from
// the final profile when the search starts, which gives the same bits
// without hashing a string per edge.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "korvane_routing/graph.hpp"
#include "korvane_routing/records.hpp"

namespace korvane_routing::profile {

// Cost of an edge that must not be used. Callers drop costs at or above it
// (and NaN costs).
inline constexpr float IMPASSABLE = std::numeric_limits<float>::max();

// Speed of a class missing from a speed table, km/h.
inline constexpr float DEFAULT_SPEED_KMH = 30.0f;
// EV cost factor of a class missing from `road_class_factors`.
inline constexpr float UNKNOWN_CLASS_FACTOR = 1.18f;
// A missing class is costed as this one.
inline constexpr std::string_view ABSENT_CLASS = "unclassified";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Keyed by text, looked up by string_view without building a string.
template <class V>
using TextMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using ClassTable = TextMap<float>;  // highway class -> value
using TollTable = TextMap<bool>;    // country code -> avoid tolls there

// ASCII upper-casing of a country code; other bytes pass unchanged.
std::string upper_case(std::string_view code);

namespace detail {

// The toll rule: a toll edge in a country the table marks true is impassable.
inline bool toll_blocked(const TollTable& avoid, bool is_toll, std::optional<std::string_view> country) {
  if (!is_toll || !country || avoid.empty()) return false;
  auto it = avoid.find(*country);
  return it != avoid.end() && it->second;
}

// Car travel time in seconds times the class factor.
inline float car_time_cost(float speed, std::optional<std::int16_t> limit, float distance_m, float factor) {
  if (limit) speed = std::fminf(static_cast<float>(*limit), speed);
  float t = ((distance_m / 1000.0f) / speed) * 3600.0f;
  return t * factor;
}

// The scalars of an EV profile that the per-edge formulas read.
struct EvScalars {
  float vehicle_mass_kg;
  float base_consumption_wh_per_km;
  float regen_efficiency;
  float motor_efficiency;
  float aero_factor;
  float time_weight;
  float max_speed_kmh;
  float uphill_energy_factor;    // narrowed from the profile's double
  float downhill_energy_factor;  // narrowed
  float energy_factor;           // narrowed
  std::optional<float> speed_cap_kmh;
};

// Which time-term order: a database edge multiplies the weight by the time,
// a graph edge divides the weighted length by the speed; the two can differ
// in the last bit and each caller gets its own.
enum class TimeForm { DatabaseEdge, GraphEdge };

inline float ev_cost(const EvScalars& p, float class_speed, float class_factor, std::optional<std::int16_t> limit,
                     float distance_m, float from_elevation_m, float to_elevation_m, bool use_elevation,
                     TimeForm form) {
  float km = distance_m / 1000.0f;
  float base = p.base_consumption_wh_per_km * km;
  float elev = 0.0f;
  if (use_elevation) {
    float diff = to_elevation_m - from_elevation_m;
    float w = diff * (p.vehicle_mass_kg * 9.81f);
    if (diff > 0.0f)
      elev = w / (p.motor_efficiency * 3600.0f);
    else
      elev = (w * p.regen_efficiency) / 3600.0f;
  }
  float speed = class_speed;
  // The greater of limit and class speed: the cost assumes the vehicle uses
  // a posted limit above the class speed.
  if (limit) speed = std::fmaxf(static_cast<float>(*limit), speed);
  speed = std::fminf(speed, p.max_speed_kmh);
  float v = speed / 3.6f;
  float aero = (distance_m * (v * (p.aero_factor * v))) / 3600.0f;
  float time = 0.0f;
  if (p.time_weight > 0.0f) {
    if (form == TimeForm::DatabaseEdge)
      time = p.time_weight * (distance_m / v);
    else
      time = (distance_m * p.time_weight) / v;
  }
  float total = ((base + elev) + aero) + time;
  return std::fmaxf(total * class_factor, 0.1f);
}

inline float ev_energy(const EvScalars& p, float class_speed, std::optional<std::int16_t> limit, float distance_m,
                       float from_elevation_m, float to_elevation_m, bool use_elevation) {
  float elev = 0.0f;
  if (use_elevation) {
    float diff = to_elevation_m - from_elevation_m;
    float w = diff * (p.vehicle_mass_kg * 9.81f);
    if (diff > 0.0f)
      elev = (w / (p.motor_efficiency * 3600.0f)) * p.uphill_energy_factor;
    else
      elev = ((w * p.regen_efficiency) / 3600.0f) * p.downhill_energy_factor;
  }
  float speed = class_speed;
  if (limit) speed = std::fminf(static_cast<float>(*limit), speed);
  if (p.speed_cap_kmh && *p.speed_cap_kmh > 0.0f) speed = std::fminf(speed, *p.speed_cap_kmh);
  float v = speed / 3.6f;
  float km = distance_m / 1000.0f;
  float aero = (distance_m * (v * (p.aero_factor * v))) / 3600.0f;
  float e = ((km * p.base_consumption_wh_per_km) + elev) + aero;
  e = std::fmaxf(e, 0.1f);
  e = e * p.energy_factor;
  return std::fmaxf(e, 0.1f);
}

// A graph edge's limit byte: 0 means none.
inline std::optional<std::int16_t> graph_limit(std::uint8_t kmh) {
  if (kmh == 0) return std::nullopt;
  return static_cast<std::int16_t>(kmh);
}

}  // namespace detail

struct CarProfile {
  std::string name;
  ClassTable speed_table;         // km/h
  ClassTable class_cost_factors;  // empty in both car profiles: every factor 1.0
  TollTable toll_avoid_countries;
  bool shortest = false;  // cost is the length in metres

  static CarProfile car_fast();
  static CarProfile car_short();

  float compute_cost(const records::EdgeData& edge) const;
  float compute_cost_inline(std::optional<std::string_view> highway_type, std::optional<std::int16_t> speed_limit,
                            bool is_toll, std::optional<std::string_view> country_code, float distance_m) const;
  // Largest speed of the profile in m/s (at least 30 km/h); the time
  // heuristic divides by it.
  double max_speed_ms() const;

  // Table values for one class (absent: the class of a missing one).
  float speed_for(std::optional<std::string_view> highway_type) const;
  float factor_for(std::optional<std::string_view> highway_type) const;

  bool operator==(const CarProfile&) const = default;
};

struct EvProfile {
  std::string name;
  std::optional<float> speed_cap_kmh;  // caps the energy speed when above 0
  ClassTable speed_table;              // km/h
  TollTable toll_avoid_countries;
  ClassTable road_class_factors;  // each at least 1.0
  double energy_factor = 1.0;
  double uphill_energy_factor = 1.0;
  double downhill_energy_factor = 1.0;
  float vehicle_mass_kg = 0.0f;
  float battery_capacity_kwh = 0.0f;
  float base_consumption_wh_per_km = 0.0f;
  float regen_efficiency = 0.0f;
  float motor_efficiency = 0.0f;
  float aero_factor = 0.0f;
  float time_weight = 0.0f;    // Wh per second of travel
  float max_speed_kmh = 0.0f;  // at least 30; caps the cost speed

  static EvProfile from_config(const records::EvConfig& vehicle);
  static EvProfile from_config_efficient(const records::EvConfig& vehicle);

  float compute_cost(const records::EdgeData& edge) const;
  float compute_cost_inline(std::optional<std::string_view> highway_type, std::optional<std::int16_t> speed_limit,
                            bool is_toll, std::optional<std::string_view> country_code, float distance_m,
                            float from_elevation_m, float to_elevation_m, bool from_valid, bool to_valid) const;
  // Watt-hours spent on an edge: no toll rule, no time term, no class
  // factor, never below 0.1.
  float compute_energy_inline(std::optional<std::string_view> highway_type, std::optional<std::int16_t> speed_limit,
                              float distance_m, float from_elevation_m, float to_elevation_m, bool from_valid,
                              bool to_valid) const;
  float road_class_factor(std::optional<std::string_view> highway_type) const;
  float speed_for(std::optional<std::string_view> highway_type) const;

  // Energy of a decoded graph edge (elevations used when it has them).
  float edge_energy(const graph::EdgeView& e) const {
    return compute_energy_inline(e.highway_type, detail::graph_limit(e.speed_limit_kmh), e.distance_m,
                                 e.from_elevation_m, e.to_elevation_m, e.has_elevation, e.has_elevation);
  }
  // The same energy of a database edge; its elevations count only when
  // both are known.
  float edge_energy(const records::EdgeData& edge) const;

  detail::EvScalars scalars() const;

  bool operator==(const EvProfile&) const = default;
};

class RoutingProfile {
 public:
  using Variant = std::variant<CarProfile, EvProfile>;

  RoutingProfile(CarProfile car) : v_(std::move(car)) {}
  RoutingProfile(EvProfile ev) : v_(std::move(ev)) {}

  // "car-fast", "car-short", "ev-default" or "ev-efficient", compared
  // exactly; any other name warns and gives "car-fast".
  static RoutingProfile by_name_with_config(std::string_view name, const records::EvConfig& vehicle);
  // Whether the name is one of the electric-vehicle profiles among those,
  // for commands that must know before the profile is built.
  static bool names_ev(std::string_view name) { return name == "ev-default" || name == "ev-efficient"; }

  // `allow_all_tolls` empties the toll table and ignores both lists;
  // otherwise every avoid code (upper-cased) is set true, then every allow
  // code false, so a code in both lists ends up allowed.
  static RoutingProfile with_toll_overrides(RoutingProfile profile,
                                            const std::optional<std::vector<std::string>>& avoid_tolls,
                                            const std::optional<std::vector<std::string>>& allow_tolls,
                                            bool allow_all_tolls);

  std::string_view name() const;
  // "time (seconds)", "distance (meters)" or "energy (Wh)".
  std::string_view cost_unit() const;

  // Cost of a database edge under the profile's variant.
  float compute_cost(const records::EdgeData& edge) const;
  // Cost of one decoded graph edge by name lookups; the same bits as a
  // CostTable. For occasional callers: no search uses it (each prepares a
  // CostTable), and the tests hold the two to the same bits.
  float graph_edge_cost(const graph::EdgeView& e) const;

  bool is_car() const { return std::holds_alternative<CarProfile>(v_); }
  bool is_ev() const { return std::holds_alternative<EvProfile>(v_); }
  const CarProfile* car() const { return std::get_if<CarProfile>(&v_); }
  CarProfile* car() { return std::get_if<CarProfile>(&v_); }
  const EvProfile* ev() const { return std::get_if<EvProfile>(&v_); }
  EvProfile* ev() { return std::get_if<EvProfile>(&v_); }
  const Variant& variant() const { return v_; }

  // The toll table of whichever variant this is.
  TollTable& toll_avoid_countries();
  const TollTable& toll_avoid_countries() const;

  bool operator==(const RoutingProfile&) const = default;

 private:
  Variant v_;
};

// Per-search costing of graph edges by class and country code. Prepare it
// from the final profile when a search starts: it copies the profile's
// table values, so later changes to the profile are not seen.
class CostTable {
 public:
  static CostTable prepare(const RoutingProfile& profile);

  // The profile's cost of a graph edge (the unpacked-field form), bit for
  // bit; IMPASSABLE for a toll edge in an avoided country. Both forms give
  // the same bits for the same record; the lean one is the searches'.
  float cost(const graph::EdgeView& e) const {
    return cost_of(e, [&] { return std::pair(e.from_elevation_m, e.to_elevation_m); });
  }
  float cost(const graph::EdgeCostView& e) const {
    return cost_of(e, [&] { return std::pair(e.from_elevation_m(), e.to_elevation_m()); });
  }

 private:
  enum class Kind : std::uint8_t { CarTime, CarDistance, Ev };
  // Codes 0..13 name a class; slot 14 stands for "no class".
  static constexpr unsigned kClassSlots = graph::kHighwayClassCount + 1;
  static unsigned class_index(std::uint8_t code) { return code < graph::kHighwayClassCount ? code : graph::kHighwayClassCount; }
  // Slot 0 stands for "no country".
  static unsigned country_index(std::uint8_t code) { return code < graph::kCountryCodeCount ? code : 0; }

  // `elevations` gives (from, to) in metres; only the EV cost asks.
  template <class Edge, class Elevations>
  float cost_of(const Edge& e, Elevations elevations) const {
    if (e.is_toll && avoid_[country_index(e.country)]) return IMPASSABLE;
    const unsigned c = class_index(e.highway_class);
    switch (kind_) {
      case Kind::CarDistance:
        return e.distance_m;
      case Kind::CarTime:
        return detail::car_time_cost(speed_[c], detail::graph_limit(e.speed_limit_kmh), e.distance_m, factor_[c]);
      case Kind::Ev:
      default: {
        const auto [from_m, to_m] = elevations();
        return detail::ev_cost(ev_, speed_[c], factor_[c], detail::graph_limit(e.speed_limit_kmh), e.distance_m,
                               from_m, to_m, e.has_elevation, detail::TimeForm::GraphEdge);
      }
    }
  }

  Kind kind_ = Kind::CarTime;
  std::array<float, kClassSlots> speed_{};
  std::array<float, kClassSlots> factor_{};
  std::array<bool, graph::kCountryCodeCount> avoid_{};
  detail::EvScalars ev_{};
};

// Per-simulation energy of graph edges by class code; same bits as
// `EvProfile::edge_energy`.
class EnergyTable {
 public:
  static EnergyTable prepare(const EvProfile& profile);

  float energy(const graph::EdgeView& e) const {
    const unsigned c = e.highway_class < graph::kHighwayClassCount ? e.highway_class : graph::kHighwayClassCount;
    return detail::ev_energy(ev_, speed_[c], detail::graph_limit(e.speed_limit_kmh), e.distance_m,
                             e.from_elevation_m, e.to_elevation_m, e.has_elevation);
  }

 private:
  std::array<float, graph::kHighwayClassCount + 1> speed_{};
  detail::EvScalars ev_{};
};

// The searches' estimate of the cost still to go over a great-circle
// distance d in metres: the length itself, the time at the profile's best
// speed, or for an EV 8 % of the flat consumption plus the weighted time at
// the best speed. The car forms never exceed a real path's cost of that
// length; the EV form can, on descents where recuperation pays back more
// than the other 92 %, which the searches accept.
class Heuristic {
 public:
  static Heuristic prepare(const RoutingProfile& profile);

  double operator()(double d) const {
    switch (kind_) {
      case Kind::Distance:
        return d;
      case Kind::Time:
        return d / max_speed_ms_;
      case Kind::Energy:
      default:
        return (base_per_km_ * d) / 1000.0 + (d * time_weight_) / max_speed_ms_;
    }
  }

 private:
  enum class Kind : std::uint8_t { Distance, Time, Energy };
  Kind kind_ = Kind::Distance;
  double max_speed_ms_ = 1.0;  // car: max_speed_ms(); EV: max_speed_kmh / 3.6
  double base_per_km_ = 0.0;   // EV: base consumption x 0.08
  double time_weight_ = 0.0;
};

}  // namespace korvane_routing::profile
