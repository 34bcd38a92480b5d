#pragma once
// Plain records: the rows that the database loaders fill, and the vehicle
// that the configuration reads, as the costs, searches and charge planners
// read them. They live here, free of the database client and the YAML
// reader, so that a module that only reads them links neither. The modules
// that fill them give them their old names as well (database::EdgeData,
// charging::ChargingStation, config::EvConfig).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane_routing::records {

// A database node: a signed OpenStreetMap id and WGS 84 degrees.
struct NodeRow {
  std::int64_t id = 0;
  double lat = 0.0;
  double lon = 0.0;

  bool operator==(const NodeRow&) const = default;
};

// One directed routing edge, fields in the column order of the edge queries.
struct EdgeData {
  std::int64_t from_node = 0;
  std::int64_t to_node = 0;
  std::optional<std::int64_t> way_id;
  float distance_m = 0.0f;
  std::optional<std::string> highway_type;
  std::optional<std::int16_t> speed_limit_kmh;
  bool is_toll = false;  // NULL in the database reads as false
  std::optional<std::string> surface;
  std::optional<std::string> country_code;
  std::optional<float> from_elevation_m;
  std::optional<float> to_elevation_m;

  bool operator==(const EdgeData&) const = default;
};

// Degrees, WGS 84. Loaders take std::optional<BoundingBox>: absent means the
// whole database. The values are written as given, never checked or reordered.
struct BoundingBox {
  double min_lon = 0.0;
  double min_lat = 0.0;
  double max_lon = 0.0;
  double max_lat = 0.0;

  bool operator==(const BoundingBox&) const = default;
};

struct ChargingStation {
  std::int64_t id = 0;
  std::string source;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<float> power_kw;
  std::optional<std::string> operator_;  // column `operator`
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // names separated by commas
  bool is_fast_ac = false;                // NULL reads as false
  bool is_fast_dc = false;

  bool operator==(const ChargingStation&) const = default;
};

// The vehicle parameters of vehicles/<vehicle>.yaml (config reads the file).
// Defaults of the optional charge keys (initial charge, minimum charge, time
// weight) are applied by the command flows, not here.
struct EvConfig {
  std::optional<std::string> name;
  float vehicle_mass_kg = 2000.0f;
  float battery_capacity_kwh = 75.0f;
  float base_consumption_wh_per_km = 180.0f;
  float regen_efficiency = 0.65f;
  float motor_efficiency = 0.9f;
  float aero_factor = 0.6f;
  std::optional<float> time_weight;
  std::map<std::string, float> road_class_factors;
  std::map<std::string, float> speed_table;  // km/h
  std::optional<float> initial_charge_kwh;
  std::optional<float> min_charge_kwh;
  // A fraction of the capacity (0.8 = 80 %), never divided by 100.
  float charge_target_pct = 0.8f;
  std::optional<float> max_charge_power_kw;
  std::vector<std::string> plug_types;
  std::optional<float> forecast_drive_speed_factor;
  std::optional<float> forecast_intersection_delay_s;
  std::optional<std::uint32_t> forecast_intersection_min_out_degree;

  bool operator==(const EvConfig&) const = default;
};

}  // namespace korvane_routing::records
