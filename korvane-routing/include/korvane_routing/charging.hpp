#pragma once
// Charging stations from the road database, and the plug-type filter that
// keeps those a vehicle can use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/database.hpp"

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

// Stations in the box (absent: everywhere) with at least min_power_kw (absent:
// any, including unknown power), ascending id.
Result<std::vector<ChargingStation>> load_charging_stations(database::DatabaseClient& client,
                                                            const std::optional<database::BoundingBox>& box,
                                                            std::optional<float> min_power_kw);

// Keeps, in order, the stations with a plug of the vehicle; an empty vehicle
// list keeps every station.
std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  std::span<const std::string> vehicle_plug_types);

// Exact match after trimming and ASCII lowercasing, never by prefix.
bool station_has_compatible_plug(const ChargingStation& station, std::span<const std::string> vehicle_plug_types);

}  // namespace korvane_routing::charging
