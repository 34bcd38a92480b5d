/*
 * Builds car and EV routing profiles from built-in per-class tables, with EV tables overlaid by
 * the vehicle configuration, and puts them behind RoutingProfile, which dispatches over the two
 * with std::visit. Every edge cost first asks detail::toll_blocked against the profile's country
 * table, which with_toll_overrides edits, and then hands distance, class speed and class factor to
 * the car or EV cost helpers. CostTable, EnergyTable and Heuristic run the same per-class lookups
 * once for each class slot and keep the scalars, so a search can index by slot instead of looking
 * up class names per edge.
 */
#include "korvane_routing/profile.hpp"

#include <utility>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/unicode.hpp"

namespace korvane_routing::profile {

namespace {

constexpr const char* kTarget = "korvane_routing::profile";

// One row of a built-in table; table_of turns an array of these into a ClassTable.
struct ClassValue {
  std::string_view name;
  float value;
};

// Speeds in km/h; a class not listed falls back to DEFAULT_SPEED_KMH through lookup.
constexpr ClassValue kCarFastSpeeds[] = {
    {"motorway", 130.0f},   {"motorway_link", 80.0f},  {"trunk", 110.0f},         {"trunk_link", 60.0f},
    {"primary", 80.0f},     {"primary_link", 50.0f},   {"secondary", 70.0f},      {"secondary_link", 40.0f},
    {"tertiary", 60.0f},    {"tertiary_link", 30.0f},  {"unclassified", 40.0f},   {"residential", 30.0f},
    {"service", 20.0f},     {"living_street", 10.0f},
};

constexpr ClassValue kEvSpeeds[] = {
    {"motorway", 120.0f},   {"motorway_link", 80.0f},  {"trunk", 100.0f},         {"trunk_link", 60.0f},
    {"primary", 80.0f},     {"primary_link", 50.0f},   {"secondary", 70.0f},      {"secondary_link", 40.0f},
    {"tertiary", 60.0f},    {"tertiary_link", 30.0f},  {"unclassified", 40.0f},   {"residential", 30.0f},
    {"service", 20.0f},     {"living_street", 10.0f},
};

// Covers classes the speed table lacks, such as road and track; a class missing here gets
// UNKNOWN_CLASS_FACTOR from road_class_factor.
constexpr ClassValue kEvClassFactors[] = {
    {"motorway", 1.0f},      {"motorway_link", 1.0f},  {"trunk", 1.0f},         {"trunk_link", 1.0f},
    {"primary", 1.05f},      {"primary_link", 1.06f},  {"secondary", 1.12f},    {"secondary_link", 1.14f},
    {"tertiary", 1.22f},     {"tertiary_link", 1.24f}, {"unclassified", 1.15f}, {"road", 1.15f},
    {"residential", 1.45f},  {"living_street", 1.55f}, {"service", 1.5f},       {"track", 1.6f},
};

// insert_or_assign means a name listed twice keeps its last row.
template <std::size_t N>
ClassTable table_of(const ClassValue (&rows)[N]) {
  ClassTable t;
  t.reserve(N);
  for (const auto& r : rows) t.insert_or_assign(std::string(r.name), r.value);
  return t;
}

// Largest of 30 and every value; a NaN value is skipped by fmaxf.
float best_speed(const ClassTable& speeds) {
  float best = DEFAULT_SPEED_KMH;
  for (const auto& [cls, kmh] : speeds) best = std::fmaxf(best, kmh);
  return best;
}

// A missing highway type becomes ABSENT_CLASS, so a table can hold a row for edges without a
// class.
std::string_view class_or_default(std::optional<std::string_view> highway_type) {
  return highway_type ? *highway_type : ABSENT_CLASS;
}

float lookup(const ClassTable& t, std::string_view cls, float missing) {
  auto it = t.find(cls);
  return it == t.end() ? missing : it->second;
}

// The view borrows the string's storage and is valid only while s lives.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// A database edge's elevations count only when both are known.
struct Elevations {
  float from_m = 0.0f, to_m = 0.0f;
  bool known = false;
};
Elevations elevations_of(const records::EdgeData& edge) {
  if (!edge.from_elevation_m || !edge.to_elevation_m) return {};
  return {*edge.from_elevation_m, *edge.to_elevation_m, true};
}

}  // namespace

// Only ASCII a to z change, so "de" becomes "DE" and other bytes, UTF-8 included, pass through as
// they are.
std::string upper_case(std::string_view code) {
  std::string out(code);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// ---- car ----

CarProfile CarProfile::car_fast() {
  CarProfile p;
  p.name = "car-fast";
  p.speed_table = table_of(kCarFastSpeeds);
  p.shortest = false;
  return p;
}

// No speed table is set, since costs are plain distance; speeds and max_speed_ms then come from
// DEFAULT_SPEED_KMH alone.
CarProfile CarProfile::car_short() {
  CarProfile p;
  p.name = "car-short";
  p.shortest = true;
  return p;
}

float CarProfile::speed_for(std::optional<std::string_view> highway_type) const {
  return lookup(speed_table, class_or_default(highway_type), DEFAULT_SPEED_KMH);
}

float CarProfile::factor_for(std::optional<std::string_view> highway_type) const {
  return lookup(class_cost_factors, class_or_default(highway_type), 1.0f);
}

float CarProfile::compute_cost_inline(std::optional<std::string_view> highway_type,
                                      std::optional<std::int16_t> speed_limit, bool is_toll,
                                      std::optional<std::string_view> country_code, float distance_m) const {
  // The toll test comes first, so a blocked toll edge is impassable even when costing by distance.
  if (detail::toll_blocked(toll_avoid_countries, is_toll, country_code)) return IMPASSABLE;
  if (shortest) return distance_m;
  return detail::car_time_cost(speed_for(highway_type), speed_limit, distance_m, factor_for(highway_type));
}

float CarProfile::compute_cost(const records::EdgeData& edge) const {
  return compute_cost_inline(view_of(edge.highway_type), edge.speed_limit_kmh, edge.is_toll,
                             view_of(edge.country_code), edge.distance_m);
}

// km/h to m/s: car-fast's 130 km/h gives about 36.1 m/s, the most any of its edges allows.
double CarProfile::max_speed_ms() const { return static_cast<double>(best_speed(speed_table)) / 3.6; }

// ---- electric vehicle ----

EvProfile EvProfile::from_config(const records::EvConfig& vehicle) {
  EvProfile p;
  p.name = "ev-default";
  p.speed_table = table_of(kEvSpeeds);
  // Configured speeds replace built-in rows of the same class and add new classes.
  for (const auto& [cls, kmh] : vehicle.speed_table) p.speed_table.insert_or_assign(cls, kmh);
  p.road_class_factors = table_of(kEvClassFactors);
  // A class factor only ever raises a cost; NaN reads as 1.
  for (const auto& [cls, f] : vehicle.road_class_factors)
    p.road_class_factors.insert_or_assign(cls, std::fmaxf(f, 1.0f));
  // Taken after the overlay, so a configured speed above the built-in ones raises the maximum.
  p.max_speed_kmh = best_speed(p.speed_table);
  // A time weight of 4.5 is used when the configuration gives none.
  p.time_weight = vehicle.time_weight ? *vehicle.time_weight : 4.5f;
  p.vehicle_mass_kg = vehicle.vehicle_mass_kg;
  p.battery_capacity_kwh = vehicle.battery_capacity_kwh;
  p.base_consumption_wh_per_km = vehicle.base_consumption_wh_per_km;
  p.regen_efficiency = vehicle.regen_efficiency;
  p.motor_efficiency = vehicle.motor_efficiency;
  p.aero_factor = vehicle.aero_factor;
  // The speed cap is cleared and every energy factor is set to 1, so a fresh profile applies none
  // of them.
  p.speed_cap_kmh.reset();
  p.energy_factor = 1.0;
  p.uphill_energy_factor = 1.0;
  p.downhill_energy_factor = 1.0;
  return p;
}

EvProfile EvProfile::from_config_efficient(const records::EvConfig& vehicle) {
  EvProfile p = from_config(vehicle);
  p.name = "ev-efficient";
  // Base consumption becomes 83.3% of the configured value with a floor of 100: 180 Wh/km gives
  // 149.94, while 110 would give 91.63 and is raised to 100; regeneration gains 0.05 and is capped
  // at 1.
  p.base_consumption_wh_per_km = std::fmaxf(vehicle.base_consumption_wh_per_km * 0.833f, 100.0f);
  p.regen_efficiency = std::fminf(vehicle.regen_efficiency + 0.05f, 1.0f);
  return p;
}

float EvProfile::speed_for(std::optional<std::string_view> highway_type) const {
  return lookup(speed_table, class_or_default(highway_type), DEFAULT_SPEED_KMH);
}

// The stored factor is clamped again to at least 1, which also covers the built-in rows.
float EvProfile::road_class_factor(std::optional<std::string_view> highway_type) const {
  auto it = road_class_factors.find(class_or_default(highway_type));
  if (it == road_class_factors.end()) return UNKNOWN_CLASS_FACTOR;
  return std::fmaxf(it->second, 1.0f);
}

// A snapshot of the per-vehicle numbers handed to the EV cost and energy helpers; the double
// factors are narrowed to float here.
detail::EvScalars EvProfile::scalars() const {
  return detail::EvScalars{
      .vehicle_mass_kg = vehicle_mass_kg,
      .base_consumption_wh_per_km = base_consumption_wh_per_km,
      .regen_efficiency = regen_efficiency,
      .motor_efficiency = motor_efficiency,
      .aero_factor = aero_factor,
      .time_weight = time_weight,
      .max_speed_kmh = max_speed_kmh,
      .uphill_energy_factor = static_cast<float>(uphill_energy_factor),
      .downhill_energy_factor = static_cast<float>(downhill_energy_factor),
      .energy_factor = static_cast<float>(energy_factor),
      .speed_cap_kmh = speed_cap_kmh,
  };
}

float EvProfile::compute_cost_inline(std::optional<std::string_view> highway_type,
                                     std::optional<std::int16_t> speed_limit, bool is_toll,
                                     std::optional<std::string_view> country_code, float distance_m,
                                     float from_elevation_m, float to_elevation_m, bool from_valid,
                                     bool to_valid) const {
  if (detail::toll_blocked(toll_avoid_countries, is_toll, country_code)) return IMPASSABLE;
  // Elevations count only when both ends are valid; the graph path passes TimeForm::GraphEdge
  // where compute_cost passes DatabaseEdge.
  return detail::ev_cost(scalars(), speed_for(highway_type), road_class_factor(highway_type), speed_limit,
                         distance_m, from_elevation_m, to_elevation_m, from_valid && to_valid,
                         detail::TimeForm::GraphEdge);
}

float EvProfile::compute_cost(const records::EdgeData& edge) const {
  if (detail::toll_blocked(toll_avoid_countries, edge.is_toll, view_of(edge.country_code))) return IMPASSABLE;
  const auto cls = view_of(edge.highway_type);
  const Elevations el = elevations_of(edge);
  return detail::ev_cost(scalars(), speed_for(cls), road_class_factor(cls), edge.speed_limit_kmh, edge.distance_m,
                         el.from_m, el.to_m, el.known, detail::TimeForm::DatabaseEdge);
}

// No toll test here, so energy is returned even for an edge that compute_cost would make
// impassable.
float EvProfile::edge_energy(const records::EdgeData& edge) const {
  const Elevations el = elevations_of(edge);
  return compute_energy_inline(view_of(edge.highway_type), edge.speed_limit_kmh, edge.distance_m, el.from_m, el.to_m,
                               el.known, el.known);
}

float EvProfile::compute_energy_inline(std::optional<std::string_view> highway_type,
                                       std::optional<std::int16_t> speed_limit, float distance_m,
                                       float from_elevation_m, float to_elevation_m, bool from_valid,
                                       bool to_valid) const {
  return detail::ev_energy(scalars(), speed_for(highway_type), speed_limit, distance_m, from_elevation_m,
                           to_elevation_m, from_valid && to_valid);
}

// ---- the variant ----

RoutingProfile RoutingProfile::by_name_with_config(std::string_view name, const records::EvConfig& vehicle) {
  // Any name names_ev accepts other than "ev-default" gets the efficient variant.
  if (name == "car-fast") return CarProfile::car_fast();
  if (name == "car-short") return CarProfile::car_short();
  if (names_ev(name))
    return name == "ev-default" ? EvProfile::from_config(vehicle) : EvProfile::from_config_efficient(vehicle);
  // The name is passed through unicode::echoed before it is logged.
  KR_LOG_WARN(kTarget, "Unknown profile '{}', falling back to car-fast", unicode::echoed(name));
  return CarProfile::car_fast();
}

RoutingProfile RoutingProfile::with_toll_overrides(RoutingProfile profile,
                                                   const std::optional<std::vector<std::string>>& avoid_tolls,
                                                   const std::optional<std::vector<std::string>>& allow_tolls,
                                                   bool allow_all_tolls) {
  // allow_all_tolls empties the table and ignores both lists. Otherwise avoid codes are set true
  // and then allow codes false, so a code in both lists ends up allowed; all codes are upper-cased
  // first.
  TollTable& table = profile.toll_avoid_countries();
  if (allow_all_tolls) {
    table.clear();
    return profile;
  }
  if (avoid_tolls)
    for (const auto& code : *avoid_tolls) table.insert_or_assign(upper_case(code), true);
  if (allow_tolls)
    for (const auto& code : *allow_tolls) table.insert_or_assign(upper_case(code), false);
  return profile;
}

std::string_view RoutingProfile::name() const {
  return std::visit([](const auto& p) -> std::string_view { return p.name; }, v_);
}

std::string_view RoutingProfile::cost_unit() const {
  if (const CarProfile* c = car()) return c->shortest ? "distance (meters)" : "time (seconds)";
  return "energy (Wh)";
}

float RoutingProfile::compute_cost(const records::EdgeData& edge) const {
  return std::visit([&](const auto& p) { return p.compute_cost(edge); }, v_);
}

// The stored speed limit goes through graph_limit first; for an EV the one has_elevation flag
// stands for both ends.
float RoutingProfile::graph_edge_cost(const graph::EdgeView& e) const {
  const auto limit = detail::graph_limit(e.speed_limit_kmh);
  if (const CarProfile* c = car())
    return c->compute_cost_inline(e.highway_type, limit, e.is_toll, e.country_code, e.distance_m);
  return ev()->compute_cost_inline(e.highway_type, limit, e.is_toll, e.country_code, e.distance_m,
                                   e.from_elevation_m, e.to_elevation_m, e.has_elevation, e.has_elevation);
}

TollTable& RoutingProfile::toll_avoid_countries() {
  return std::visit([](auto& p) -> TollTable& { return p.toll_avoid_countries; }, v_);
}

const TollTable& RoutingProfile::toll_avoid_countries() const {
  return std::visit([](const auto& p) -> const TollTable& { return p.toll_avoid_countries; }, v_);
}

// ---- per-search tables ----

namespace {

// Class name of a table slot: codes name their class, the spare slot "none".
std::optional<std::string_view> slot_class(unsigned slot) {
  return graph::highway_class_name(static_cast<std::uint8_t>(slot));
}

template <std::size_t N>
void fill_avoid(std::array<bool, N>& avoid, const TollTable& table) {
  // Each country-code slot records whether a toll edge there would be blocked, asking toll_blocked
  // as if the edge were tolled.
  for (unsigned code = 0; code < N; ++code)
    avoid[code] = detail::toll_blocked(table, true, graph::country_code_name(static_cast<std::uint8_t>(code)));
}

}  // namespace

// Fills, for each class slot, the speed and factor the profile's own lookups give, so table costs
// follow the same rules as compute_cost, toll avoidance included.
CostTable CostTable::prepare(const RoutingProfile& profile) {
  CostTable t;
  fill_avoid(t.avoid_, profile.toll_avoid_countries());
  if (const CarProfile* car = profile.car()) {
    t.kind_ = car->shortest ? Kind::CarDistance : Kind::CarTime;
    for (unsigned s = 0; s < kClassSlots; ++s) {
      t.speed_[s] = car->speed_for(slot_class(s));
      t.factor_[s] = car->factor_for(slot_class(s));
    }
  } else {
    const EvProfile& ev = *profile.ev();
    t.kind_ = Kind::Ev;
    t.ev_ = ev.scalars();
    for (unsigned s = 0; s < kClassSlots; ++s) {
      t.speed_[s] = ev.speed_for(slot_class(s));
      t.factor_[s] = ev.road_class_factor(slot_class(s));
    }
  }
  return t;
}

EnergyTable EnergyTable::prepare(const EvProfile& profile) {
  EnergyTable t;
  t.ev_ = profile.scalars();
  // The loop runs over speed_'s own length rather than kClassSlots.
  for (unsigned s = 0; s < t.speed_.size(); ++s) t.speed_[s] = profile.speed_for(slot_class(s));
  return t;
}

// Car profiles keep their top speed in m/s; car-short gets the default speed through max_speed_ms.
// An EV keeps a per-km base term, its time weight and its top speed in m/s.
Heuristic Heuristic::prepare(const RoutingProfile& profile) {
  Heuristic h;
  if (const CarProfile* car = profile.car()) {
    h.kind_ = car->shortest ? Kind::Distance : Kind::Time;
    h.max_speed_ms_ = car->max_speed_ms();
  } else {
    const EvProfile& ev = *profile.ev();
    h.kind_ = Kind::Energy;
    h.base_per_km_ = static_cast<double>(ev.base_consumption_wh_per_km) * 0.08;
    h.time_weight_ = static_cast<double>(ev.time_weight);
    h.max_speed_ms_ = static_cast<double>(ev.max_speed_kmh) / 3.6;
  }
  return h;
}

}  // namespace korvane_routing::profile
