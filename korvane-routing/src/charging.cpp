/*
 * Loads charging stations from the charging_stations table, optionally limited to a bounding box
 * and a minimum power output, and filters them by the plug types a vehicle supports.
 * load_charging_stations runs the private query under guard_memory, adds error context and logs
 * counts of fast DC, fast AC and known-power stations. query builds a WHERE clause from whichever
 * options are set, fills it into the fixed SELECT and converts each row by column position.
 * station_has_compatible_plug splits a station's comma-separated plug list and compares its
 * entries with the vehicle's plugs after trimming and ASCII lowercasing; filter_by_plug_types
 * drops the stations that fail that test.
 */
#include "korvane_routing/charging.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvane_routing/core/log.hpp"

namespace korvane_routing::charging {
namespace {

constexpr const char* kTarget = "korvane_routing::charging";

// fill_query replaces {filter} with either an empty string or a WHERE clause; ORDER BY id keeps
// the station order the same from one run to the next.
constexpr std::string_view kStations =
    "\n"
    "        SELECT id, source, lat, lon, power_kw, operator, network, plug_types, is_fast_ac, is_fast_dc\n"
    "        FROM charging_stations\n"
    "        {filter}\n"
    "        ORDER BY id\n"
    "        ";

Result<std::vector<ChargingStation>> query(database::DatabaseClient& client,
                                           const std::optional<database::BoundingBox>& box,
                                           std::optional<float> min_power_kw) {
  std::vector<std::string> conditions;
  // Each set option adds one condition, joined with AND; with neither set the filter is empty and
  // every station comes back. envelope and sql_number can fail, and that error is returned before
  // any query runs.
  if (box) {
    KR_TRY(std::string env, database::envelope(*box));
    conditions.push_back("ST_Intersects(geometry, " + env + ")");
  }
  if (min_power_kw) {
    KR_TRY(std::string min, database::sql_number(*min_power_kw));
    conditions.push_back("power_kw >= " + min);
  }
  const std::string filter = conditions.empty() ? "" : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  KR_TRY(database::Rows rows, database::query_all(client, database::fill_query(kStations, {{"filter", filter}})));

  std::vector<ChargingStation> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  // The column indices follow the SELECT list in kStations, so reordering that list means changing
  // these indices too.
  for (int r = 0; r < rows.size(); ++r) {
    ChargingStation s;
    KR_TRY(s.id, rows.get<std::int64_t>(r, 0));
    KR_TRY(s.source, rows.get<std::string>(r, 1));
    KR_TRY(s.lat, rows.get<double>(r, 2));
    KR_TRY(s.lon, rows.get<double>(r, 3));
    KR_TRY(s.power_kw, rows.get<std::optional<float>>(r, 4));
    KR_TRY(s.operator_, rows.get<std::optional<std::string>>(r, 5));
    KR_TRY(s.network, rows.get<std::optional<std::string>>(r, 6));
    KR_TRY(s.plug_types, rows.get<std::optional<std::string>>(r, 7));
    KR_TRY(std::optional<bool> ac, rows.get<std::optional<bool>>(r, 8));
    KR_TRY(std::optional<bool> dc, rows.get<std::optional<bool>>(r, 9));
    // A NULL fast flag counts as not fast.
    s.is_fast_ac = ac.value_or(false);
    s.is_fast_dc = dc.value_or(false);
    out.push_back(std::move(s));
  }
  return out;
}

// Trims white space and lowercases only ASCII A to Z, so " Type2 " and "type2" compare equal;
// every other byte is kept as it is.
std::string normalised(std::string_view plug) {
  std::string s(database::trim_white_space(plug));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Result<std::vector<ChargingStation>> load_charging_stations(database::DatabaseClient& client,
                                                            const std::optional<database::BoundingBox>& box,
                                                            std::optional<float> min_power_kw) {
  KR_LOG_INFO(kTarget, "Loading charging stations...");
  KR_TRY(auto stations, with_context(guard_memory([&] { return query(client, box, min_power_kw); }),
                                     "Failed to query charging stations"));
  KR_LOG_INFO(kTarget, "Loaded {} charging stations", stations.size());
  // Each bool adds 0 or 1 to its count.
  if (!stations.empty()) {
    std::size_t dc = 0, ac = 0, known = 0;
    for (const auto& s : stations) {
      dc += s.is_fast_dc;
      ac += s.is_fast_ac;
      known += s.power_kw.has_value();
    }
    KR_LOG_INFO(kTarget, "  {} fast_dc (>=50kW), {} fast_ac (>=19kW), {} with known power output", dc, ac, known);
  }
  return stations;
}

bool station_has_compatible_plug(const ChargingStation& station, std::span<const std::string> vehicle_plug_types) {
  // A station without a plug list never matches, and neither does an empty vehicle list;
  // filter_by_plug_types returns early on an empty list, so it never reaches this case.
  if (!station.plug_types || vehicle_plug_types.empty()) return false;
  std::vector<std::string> entries;
  std::string_view rest = *station.plug_types;
  // Splits on commas: "CCS, Type2,," gives "ccs" and "type2", with empty pieces dropped. The last
  // piece is read when find returns npos, because substr(0, npos) takes the whole rest.
  while (true) {
    const auto comma = rest.find(',');
    std::string entry = normalised(rest.substr(0, comma));
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One shared plug is enough for a match.
  for (const auto& want : vehicle_plug_types) {
    const std::string w = normalised(want);
    for (const auto& e : entries)
      if (e == w) return true;
  }
  return false;
}

std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  std::span<const std::string> vehicle_plug_types) {
  // With no vehicle plug types the list comes back unchanged and nothing is logged.
  if (vehicle_plug_types.empty()) return stations;
  const std::size_t before = stations.size();
  std::erase_if(stations, [&](const ChargingStation& s) { return !station_has_compatible_plug(s, vehicle_plug_types); });
  KR_LOG_INFO(kTarget, "Plug filter: {} -> {} stations (vehicle supports: {})", before, stations.size(),
              fmt::join(vehicle_plug_types, ", "));
  return stations;
}

}  // namespace korvane_routing::charging
