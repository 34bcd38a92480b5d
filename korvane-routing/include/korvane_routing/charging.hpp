#pragma once
// Charging stations from the road database, and the plug-type filter that
// keeps those a vehicle can use. The station record itself is a plain record
// (records.hpp), which the charge planners read without this module.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/database.hpp"
#include "korvane_routing/records.hpp"

namespace korvane_routing::charging {

using records::ChargingStation;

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
