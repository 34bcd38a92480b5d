/*
 * Computes summary statistics of the road network, over the whole database or inside a bounding
 * box: node and connection counts per way, one-way against two-way edge counts, and the nodes
 * where several ways meet. Each public loader runs its private query function inside guard_memory
 * and adds a failure message with with_context. The query functions pick a box or unbounded SQL
 * template, fill the box placeholders through boxed, run it, and read result columns by position.
 * The SELECT order of each template must therefore match the indices its reader uses.
 */
#include "korvane_routing/database.hpp"

namespace korvane_routing::database {
namespace {

// way_stats has one row per road segment whose geometry touches the envelope, with its count of
// distinct nodes; the LEFT JOIN keeps a segment that has no way_nodes rows, counting 0 nodes.
// way_connections counts, for each such way, the distinct other ways that share at least one node
// with it. total_ways and total_road_segments are the same count of way_stats rows. The average
// falls back to 0.0 when the box holds no way, and a way absent from way_connections counts as
// having no connections.
constexpr std::string_view kWayStatsBox =
    "\n"
    "            WITH way_stats AS (\n"
    "                SELECT\n"
    "                    rs.id as way_id,\n"
    "                    COUNT(DISTINCT wn.node_id) as node_count\n"
    "                FROM road_segments rs\n"
    "                LEFT JOIN way_nodes wn ON rs.id = wn.way_id\n"
    "                WHERE ST_Intersects(\n"
    "                    rs.geometry,\n"
    "                    ST_MakeEnvelope({min_lon}, {min_lat}, {max_lon}, {max_lat}, 4326)\n"
    "                )\n"
    "                GROUP BY rs.id\n"
    "            ),\n"
    "            way_connections AS (\n"
    "                SELECT DISTINCT\n"
    "                    wn1.way_id as way_id,\n"
    "                    COUNT(DISTINCT wn2.way_id) as connection_count\n"
    "                FROM way_nodes wn1\n"
    "                INNER JOIN way_nodes wn2 ON wn1.node_id = wn2.node_id AND wn1.way_id != wn2.way_id\n"
    "                INNER JOIN road_segments rs ON wn1.way_id = rs.id\n"
    "                WHERE ST_Intersects(\n"
    "                    rs.geometry,\n"
    "                    ST_MakeEnvelope({min_lon}, {min_lat}, {max_lon}, {max_lat}, 4326)\n"
    "                )\n"
    "                GROUP BY wn1.way_id\n"
    "            )\n"
    "            SELECT\n"
    "                (SELECT COUNT(*) FROM way_stats)::BIGINT as total_ways,\n"
    "                (SELECT COUNT(*) FROM way_stats)::BIGINT as total_road_segments,\n"
    "                COALESCE((SELECT AVG(node_count)::DOUBLE PRECISION FROM way_stats), 0.0) as avg_nodes_per_way,\n"
    "                (SELECT COUNT(*) FROM way_stats ws\n"
    "                 LEFT JOIN way_connections wc ON ws.way_id = wc.way_id\n"
    "                 WHERE wc.connection_count IS NULL OR wc.connection_count = 0)::BIGINT as ways_with_no_connections\n"
    "            ";

// Computes the same statistics as kWayStatsBox over every road segment, with the envelope filter
// removed from both common table expressions.
constexpr std::string_view kWayStatsAll =
    "\n"
    "        WITH way_stats AS (\n"
    "            SELECT\n"
    "                rs.id as way_id,\n"
    "                COUNT(DISTINCT wn.node_id) as node_count\n"
    "            FROM road_segments rs\n"
    "            LEFT JOIN way_nodes wn ON rs.id = wn.way_id\n"
    "            GROUP BY rs.id\n"
    "        ),\n"
    "        way_connections AS (\n"
    "            SELECT DISTINCT\n"
    "                wn1.way_id as way_id,\n"
    "                COUNT(DISTINCT wn2.way_id) as connection_count\n"
    "            FROM way_nodes wn1\n"
    "            INNER JOIN way_nodes wn2 ON wn1.node_id = wn2.node_id AND wn1.way_id != wn2.way_id\n"
    "            GROUP BY wn1.way_id\n"
    "        )\n"
    "        SELECT\n"
    "            (SELECT COUNT(*) FROM way_stats)::BIGINT as total_ways,\n"
    "            (SELECT COUNT(*) FROM way_stats)::BIGINT as total_road_segments,\n"
    "            COALESCE((SELECT AVG(node_count)::DOUBLE PRECISION FROM way_stats), 0.0) as avg_nodes_per_way,\n"
    "            (SELECT COUNT(*) FROM way_stats ws\n"
    "             LEFT JOIN way_connections wc ON ws.way_id = wc.way_id\n"
    "             WHERE wc.connection_count IS NULL OR wc.connection_count = 0)::BIGINT as ways_with_no_connections\n"
    "        ";

// Takes the place of {box_filter} in kOneway, right after FROM routing_edges re, and keeps only
// edges whose two endpoint nodes both lie in the envelope.
constexpr std::string_view kOnewayBoxFilter =
    "\n"
    "            INNER JOIN nodes n1 ON re.from_node = n1.id\n"
    "            INNER JOIN nodes n2 ON re.to_node = n2.id\n"
    "            WHERE ST_Intersects(n1.geometry, ST_MakeEnvelope({min_lon}, {min_lat}, {max_lon}, {max_lat}, 4326))\n"
    "              AND ST_Intersects(n2.geometry, ST_MakeEnvelope({min_lon}, {min_lat}, {max_lon}, {max_lat}, 4326))\n"
    "            ";

// An edge counts as one-way when no edge runs the reverse way between the same two nodes. The
// counts are of edges, not streets. For edges A to B, B to A and B to C, the first two give
// bidirectional_edges 2, B to C gives oneway_edges 1, and total_edges is 3. With no box,
// {box_filter} is empty and every routing edge is counted.
constexpr std::string_view kOneway =
    "\n"
    "        WITH edge_pairs AS (\n"
    "            SELECT re.from_node, re.to_node\n"
    "            FROM routing_edges re\n"
    "            {box_filter}\n"
    "        ),\n"
    "        classified AS (\n"
    "            SELECT\n"
    "                e1.from_node,\n"
    "                e1.to_node,\n"
    "                CASE WHEN e2.from_node IS NOT NULL THEN false ELSE true END as is_oneway\n"
    "            FROM edge_pairs e1\n"
    "            LEFT JOIN edge_pairs e2 ON e1.from_node = e2.to_node AND e1.to_node = e2.from_node\n"
    "        )\n"
    "        SELECT\n"
    "            COUNT(*) FILTER (WHERE is_oneway) as oneway_edges,\n"
    "            COUNT(*) FILTER (WHERE NOT is_oneway) as bidirectional_edges,\n"
    "            COUNT(*) as total_edges\n"
    "        FROM classified\n"
    "        ";

// Selects nodes inside the envelope that belong to more than one distinct way present in
// road_segments; the inner join drops ways missing from that table. The most connected nodes come
// first, and equal counts are ordered by node id, so the order is fixed.
constexpr std::string_view kIntersectionsBox =
    "\n"
    "            SELECT\n"
    "                n.id,\n"
    "                COUNT(DISTINCT wn.way_id) as way_count,\n"
    "                n.lat,\n"
    "                n.lon\n"
    "            FROM nodes n\n"
    "            INNER JOIN way_nodes wn ON n.id = wn.node_id\n"
    "            INNER JOIN road_segments rs ON wn.way_id = rs.id\n"
    "            WHERE ST_Intersects(\n"
    "                n.geometry,\n"
    "                ST_MakeEnvelope({min_lon}, {min_lat}, {max_lon}, {max_lat}, 4326)\n"
    "            )\n"
    "            GROUP BY n.id, n.lat, n.lon\n"
    "            HAVING COUNT(DISTINCT wn.way_id) > 1\n"
    "            ORDER BY way_count DESC, n.id\n"
    "            ";

// Makes the same selection as kIntersectionsBox with no envelope filter.
constexpr std::string_view kIntersectionsAll =
    "\n"
    "        SELECT\n"
    "            n.id,\n"
    "            COUNT(DISTINCT wn.way_id) as way_count,\n"
    "            n.lat,\n"
    "            n.lon\n"
    "        FROM nodes n\n"
    "        INNER JOIN way_nodes wn ON n.id = wn.node_id\n"
    "        INNER JOIN road_segments rs ON wn.way_id = rs.id\n"
    "        GROUP BY n.id, n.lat, n.lon\n"
    "        HAVING COUNT(DISTINCT wn.way_id) > 1\n"
    "        ORDER BY way_count DESC, n.id\n"
    "        ";

// Fills the four box placeholders of a template from box_texts; the box templates in this file use
// no other placeholder.
Result<std::string> boxed(std::string_view text, const BoundingBox& box) {
  KR_TRY(BoxTexts t, box_texts(box));
  return fill_query(text, {{"min_lon", t.min_lon}, {"min_lat", t.min_lat}, {"max_lon", t.max_lon}, {"max_lat", t.max_lat}});
}

Result<WayStatistics> way_query(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  std::string sql(kWayStatsAll);
  if (box) {
    KR_TRY(sql, boxed(kWayStatsBox, *box));
  }
  // Only row 0 is read. Columns 0 to 3 follow the SELECT order: total_ways, total_road_segments,
  // avg_nodes_per_way, ways_with_no_connections.
  KR_TRY(Rows rows, query_one(client, sql));
  WayStatistics s;
  KR_TRY(s.total_ways, rows.get<std::int64_t>(0, 0));
  KR_TRY(s.total_road_segments, rows.get<std::int64_t>(0, 1));
  KR_TRY(s.avg_nodes_per_way, rows.get<double>(0, 2));
  KR_TRY(s.ways_with_no_connections, rows.get<std::int64_t>(0, 3));
  return s;
}

Result<OneWayStatistics> oneway_query(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  std::string filter;
  if (box) {
    // The filter is filled with box values first and then put into kOneway; with no box it stays
    // empty.
    KR_TRY(filter, boxed(kOnewayBoxFilter, *box));
  }
  KR_TRY(Rows rows, query_one(client, fill_query(kOneway, {{"box_filter", filter}})));
  OneWayStatistics s;
  KR_TRY(s.oneway_edges, rows.get<std::int64_t>(0, 0));
  KR_TRY(s.bidirectional_edges, rows.get<std::int64_t>(0, 1));
  KR_TRY(s.total_edges, rows.get<std::int64_t>(0, 2));
  return s;
}

Result<std::vector<IntersectionNode>> intersection_query(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  std::string sql(kIntersectionsAll);
  if (box) {
    KR_TRY(sql, boxed(kIntersectionsBox, *box));
  }
  KR_TRY(Rows rows, query_all(client, sql));
  std::vector<IntersectionNode> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    IntersectionNode n;
    KR_TRY(n.id, rows.get<std::int64_t>(r, 0));
    // way_count is column 1, between id and the coordinates, matching the template's SELECT order.
    KR_TRY(n.way_count, rows.get<std::int64_t>(r, 1));
    KR_TRY(n.lat, rows.get<double>(r, 2));
    KR_TRY(n.lon, rows.get<double>(r, 3));
    out.push_back(n);
  }
  return out;
}

}  // namespace

Result<WayStatistics> load_way_statistics(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  // guard_memory covers the query and the reading of its row, and any failure gets this message
  // added.
  return with_context(guard_memory([&] { return way_query(client, box); }), "Failed to query way statistics");
}

Result<OneWayStatistics> load_oneway_statistics(DatabaseClient& client, const std::optional<BoundingBox>& box) {
  return with_context(guard_memory([&] { return oneway_query(client, box); }), "Failed to query one-way statistics");
}

Result<std::vector<IntersectionNode>> load_intersection_nodes(DatabaseClient& client,
                                                              const std::optional<BoundingBox>& box) {
  return with_context(guard_memory([&] { return intersection_query(client, box); }),
                      "Failed to query intersection nodes");
}

}  // namespace korvane_routing::database
