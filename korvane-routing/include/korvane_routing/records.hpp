#pragma once
// Plain row records: what the database loaders fill and the costs, searches
// and charge planners read. They keep the namespaces of the modules that load
// them, but live here, free of any client library, so that a module that only
// reads rows never links the database client.

#include <cstdint>
#include <optional>
#include <string>

namespace korvane_routing::database {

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

}  // namespace korvane_routing::database

namespace korvane_routing::charging {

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

}  // namespace korvane_routing::charging
