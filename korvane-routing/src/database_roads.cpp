/*
 * Loads the road graph and nearby routable nodes from the database, either for the whole network
 * or limited to a bounding box. Each public loader runs a private query function inside
 * guard_memory and adds a failure message with with_context. The query function picks an SQL
 * template, fills its named placeholders with box or point values, runs it, and turns each row
 * into NodeRow or EdgeData by column position. Each template lists its columns in the order the
 * readers index them, so changing one means changing the other.
 */
#include <fmt/format.h>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/database.hpp"

namespace korvane_routing::database {
namespace {

constexpr const char* kTarget = "korvane_routing::database";

// Selects nodes whose geometry bounding box overlaps the envelope (the PostGIS && test) and that
// start or end at least one routing edge, so nodes without an edge are left out. Ordering by id
// gives the same sequence on every load.
constexpr std::string_view kNodesBox =
    "\n"
    "            SELECT n.id, n.lat, n.lon\n"
    "            FROM nodes n\n"
    "            WHERE n.geometry && ST_MakeEnvelope({min_lon}, {min_lat}, {max_lon}, {max_lat}, 4326)\n"
    "              AND (\n"
    "                EXISTS (SELECT 1 FROM routing_edges re WHERE re.from_node = n.id)\n"
    "                OR EXISTS (SELECT 1 FROM routing_edges re WHERE re.to_node = n.id)\n"
    "              )\n"
    "            ORDER BY n.id\n"
    "            ";

constexpr std::string_view kNodesAll =
    "\n"
    "        SELECT n.id, n.lat, n.lon\n"
    "        FROM nodes n\n"
    "        WHERE EXISTS (SELECT 1 FROM routing_edges re WHERE re.from_node = n.id)\n"
    "           OR EXISTS (SELECT 1 FROM routing_edges re WHERE re.to_node = n.id)\n"
    "        ORDER BY n.id\n"
    "        ";

// An edge is kept only if both of its endpoints lie in the box, so an edge crossing the box border
// is dropped. Each endpoint returned here also passes kNodesBox for the same box, because it lies
// in the box and has this edge.
constexpr std::string_view kEdgesBox =
    "\n"
    "            WITH bbox_nodes AS (\n"
    "                SELECT id FROM nodes\n"
    "                WHERE geometry && ST_MakeEnvelope({min_lon}, {min_lat}, {max_lon}, {max_lat}, 4326)\n"
    "            )\n"
    "            SELECT re.from_node, re.to_node, re.way_id, re.distance_m,\n"
    "                   re.highway_type, re.speed_limit_kmh, re.is_toll, re.surface, re.country_code,\n"
    "                   re.from_elevation_m, re.to_elevation_m\n"
    "            FROM routing_edges re\n"
    "            WHERE re.from_node IN (SELECT id FROM bbox_nodes)\n"
    "              AND re.to_node IN (SELECT id FROM bbox_nodes)\n"
    "            ";

constexpr std::string_view kEdgesAll =
    "\n"
    "        SELECT from_node, to_node, way_id, distance_m,\n"
    "               highway_type, speed_limit_kmh, is_toll, surface, country_code,\n"
    "               from_elevation_m, to_elevation_m\n"
    "        FROM routing_edges\n"
    "        ";

// Returns up to 20 routable nodes within radius_m metres of the point, nearest first. The cast to
// geography makes ST_Distance and ST_DWithin work in metres. ST_MakePoint takes longitude first.
// {box_filter} is either empty or a clause beginning with AND, because it follows the EXISTS
// condition.
constexpr std::string_view kNear =
    "\n"
    "        SELECT DISTINCT\n"
    "            n.id,\n"
    "            n.lat,\n"
    "            n.lon,\n"
    "            ST_Distance(\n"
    "                ST_MakePoint({lon}, {lat})::geography,\n"
    "                n.geometry::geography\n"
    "            ) as distance_m\n"
    "        FROM nodes n\n"
    "        WHERE EXISTS (\n"
    "            SELECT 1 FROM routing_edges re\n"
    "            WHERE re.from_node = n.id OR re.to_node = n.id\n"
    "        )\n"
    "        {box_filter}\n"
    "        AND ST_DWithin(\n"
    "            n.geometry::geography,\n"
    "            ST_MakePoint({lon}, {lat})::geography,\n"
    "            {radius_m}\n"
    "        )\n"
    "        ORDER BY distance_m\n"
    "        LIMIT 20\n"
    "        ";

Result<std::string> with_box(std::string_view text, const BoundingBox& box) {
  KR_TRY(BoxTexts t, box_texts(box));
  return fill_query(text, {{"min_lon", t.min_lon}, {"min_lat", t.min_lat}, {"max_lon", t.max_lon}, {"max_lat", t.max_lat}});
}

// Reads columns 0 to 2 as id, lat and lon, the shared leading columns of kNodesBox, kNodesAll and
// kNear; the distance column of kNear is not read.
Result<std::vector<NodeRow>> read_nodes(const Rows& rows) {
  std::vector<NodeRow> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    NodeRow n;
    KR_TRY(n.id, rows.get<std::int64_t>(r, 0));
    KR_TRY(n.lat, rows.get<double>(r, 1));
    KR_TRY(n.lon, rows.get<double>(r, 2));
    out.push_back(n);
  }
  return out;
}

Result<std::vector<EdgeData>> read_edges(const Rows& rows) {
  std::vector<EdgeData> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    EdgeData e;
    KR_TRY(e.from_node, rows.get<std::int64_t>(r, 0));
    KR_TRY(e.to_node, rows.get<std::int64_t>(r, 1));
    KR_TRY(e.way_id, rows.get<std::optional<std::int64_t>>(r, 2));
    KR_TRY(e.distance_m, rows.get<float>(r, 3));
    KR_TRY(e.highway_type, rows.get<std::optional<std::string>>(r, 4));
    KR_TRY(e.speed_limit_kmh, rows.get<std::optional<std::int16_t>>(r, 5));
    KR_TRY(std::optional<bool> toll, rows.get<std::optional<bool>>(r, 6));
    // A NULL is_toll counts as not toll, while the other nullable columns keep their NULL as an
    // empty optional.
    e.is_toll = toll.value_or(false);
    KR_TRY(e.surface, rows.get<std::optional<std::string>>(r, 7));
    KR_TRY(e.country_code, rows.get<std::optional<std::string>>(r, 8));
    KR_TRY(e.from_elevation_m, rows.get<std::optional<float>>(r, 9));
    KR_TRY(e.to_elevation_m, rows.get<std::optional<float>>(r, 10));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<NodeRow>> nodes_query(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  std::string sql;
  if (box) {
    // The box is logged before with_box runs, so it shows in the log even when filling the
    // template fails.
    KR_LOG_INFO(kTarget, "Using bounding box: ({}, {}) to ({}, {})", numtext::Num(box->min_lon),
                numtext::Num(box->min_lat), numtext::Num(box->max_lon), numtext::Num(box->max_lat));
    KR_TRY(sql, with_box(kNodesBox, *box));
  } else {
    KR_LOG_INFO(kTarget, "Loading all nodes (no bounding box)");
    sql = kNodesAll;
  }
  KR_TRY(Rows rows, query_all(client, sql));
  return read_nodes(rows);
}

Result<std::vector<EdgeData>> edges_query(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  std::string sql(kEdgesAll);
  if (box) {
    KR_TRY(sql, with_box(kEdgesBox, *box));
  }
  KR_TRY(Rows rows, query_all(client, sql));
  return read_edges(rows);
}

Result<std::vector<NodeRow>> near_query(DatabaseClient& client, double lat, double lon, double radius_m,
                                        const std::optional<BoundingBox>& box) {
  std::string box_filter;
  if (box) {
    // This filter tests ST_Intersects against the text from envelope(), unlike the && overlap test
    // in the other box templates.
    KR_TRY(std::string env, envelope(*box));
    box_filter = "AND ST_Intersects(n.geometry, " + env + ")";
  }
  // Each number passes through sql_number before it is put into the SQL text; a failure there
  // returns before any query is sent.
  KR_TRY(std::string lat_text, sql_number(lat));
  KR_TRY(std::string lon_text, sql_number(lon));
  KR_TRY(std::string radius_text, sql_number(radius_m));
  const std::string sql =
      fill_query(kNear, {{"lat", lat_text}, {"lon", lon_text}, {"radius_m", radius_text}, {"box_filter", box_filter}});
  KR_TRY(Rows rows, query_all(client, sql));
  return read_nodes(rows);
}

}  // namespace

Result<std::vector<NodeRow>> load_nodes(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  KR_LOG_INFO(kTarget, "Loading nodes from database...");
  // guard_memory wraps the query together with the row conversion, and with_context adds the
  // message to any failure from either. The count is logged only on success.
  KR_TRY(auto nodes, with_context(guard_memory([&] { return nodes_query(client, box); }), "Failed to query nodes"));
  KR_LOG_INFO(kTarget, "Loaded {} nodes", nodes.size());
  return nodes;
}

Result<std::vector<EdgeData>> load_edges(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  KR_LOG_INFO(kTarget, "Loading edges from routing_edges table...");
  KR_TRY(auto edges,
         with_context(guard_memory([&] { return edges_query(client, box); }), "Failed to query routing edges"));
  KR_LOG_INFO(kTarget, "Loaded {} edges", edges.size());
  return edges;
}

Result<std::vector<NodeRow>> find_routable_nodes_near(DatabaseClient& client, double lat, double lon,
                                                      double radius_m, const std::optional<BoundingBox>& box) {
  return with_context(guard_memory([&] { return near_query(client, lat, lon, radius_m, box); }),
                      "Failed to query routable nodes near point");
}

}  // namespace korvane_routing::database
