#pragma once
// The road database: one PostgreSQL/PostGIS connection, the query helpers that
// every loader shares, and the loaders of nodes, edges, addresses and network
// statistics. The rows of nodes and edges are plain records (records.hpp).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_routing/config.hpp"
#include "korvane_routing/core/error.hpp"
#include "korvane_routing/records.hpp"

struct pg_conn;
struct pg_result;

namespace korvane_routing::database {

// The rows this module loads, under its own names.
using records::BoundingBox;
using records::EdgeData;
using records::NodeRow;

struct ResolvedAddress {
  double latitude = 0.0;
  double longitude = 0.0;
  std::string label;

  bool operator==(const ResolvedAddress&) const = default;
};

struct WayStatistics {
  std::int64_t total_ways = 0;
  std::int64_t total_road_segments = 0;
  double avg_nodes_per_way = 0.0;
  std::int64_t ways_with_no_connections = 0;

  bool operator==(const WayStatistics&) const = default;
};

struct OneWayStatistics {
  std::int64_t oneway_edges = 0;
  std::int64_t bidirectional_edges = 0;
  std::int64_t total_edges = 0;

  bool operator==(const OneWayStatistics&) const = default;
};

struct IntersectionNode {
  std::int64_t id = 0;
  std::int64_t way_count = 0;
  double lat = 0.0;
  double lon = 0.0;

  bool operator==(const IntersectionNode&) const = default;
};

// An open connection. Move-only; the connection closes when it is destroyed.
// One query at a time.
class DatabaseClient {
 public:
  DatabaseClient() = default;
  explicit DatabaseClient(pg_conn* conn) : conn_(conn) {}
  DatabaseClient(DatabaseClient&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), broken_reported_(other.broken_reported_) {}
  DatabaseClient& operator=(DatabaseClient&& other) noexcept;
  DatabaseClient(const DatabaseClient&) = delete;
  DatabaseClient& operator=(const DatabaseClient&) = delete;
  ~DatabaseClient();

  pg_conn* native() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // The lost-connection line is written once per connection.
  bool first_break_report() { return !std::exchange(broken_reported_, true); }

 private:
  pg_conn* conn_ = nullptr;
  bool broken_reported_ = false;
};

// Opens the connection; on failure the error is "Failed to connect to database
// at {host}:{port}" with the client's own text (never the password) as cause.
// The host, and the host, user and database in the cause, are echoed as
// unicode::echoed shows outside text.
Result<DatabaseClient> connect(const config::DatabaseConnection& connection);

// ---- Query text --------------------------------------------------------

// A number as SQL text (shortest round-trip, positional); NaN and the
// infinities are refused, as the database would refuse their text anyway.
Result<std::string> sql_number(double v);
Result<std::string> sql_number(float v);
// "ST_MakeEnvelope(min_lon, min_lat, max_lon, max_lat, 4326)".
Result<std::string> envelope(const BoundingBox& box);
// Replaces every "{name}" in a statement text by its value; used only with
// number texts and fixed fragments, never with outside text.
std::string fill_query(std::string_view text,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values);
// The box's four numbers as the values of {min_lon}, {min_lat}, {max_lon}
// and {max_lat}; non-finite numbers are refused.
struct BoxTexts {
  std::string min_lon, min_lat, max_lon, max_lat;
};
Result<BoxTexts> box_texts(const BoundingBox& box);

// ---- Queries and typed column access -----------------------------------

// The rows of one query, received whole before they are read. Columns are
// read by position and strictly by type; a NULL in a non-optional field, or a
// column of another type, is an error naming the column.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res) : res_(res) {}
  Rows(Rows&& other) noexcept : res_(other.res_) { other.res_ = nullptr; }
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int size() const;
  int columns() const;

  // T: bool, std::int16_t, std::int64_t, float, double, std::string, or
  // std::optional of one of them (NULL reads as no value).
  template <class T>
  Result<T> get(int row, int col) const;
  // A numeric column (as SUM and CASE over decimals yield), as a double.
  Result<double> get_numeric(int row, int col) const;

 private:
  pg_result* res_ = nullptr;
};

// A plain SQL text returning all rows, exactly one row, or at most one row.
// Errors carry the client's message (trailing newline trimmed, control
// characters escaped as by unicode::echoed_lines); the caller adds its own
// context.
Result<Rows> query_all(DatabaseClient& client, std::string_view sql);
Result<Rows> query_one(DatabaseClient& client, std::string_view sql);
Result<Rows> query_opt(DatabaseClient& client, std::string_view sql);
// Same, with text parameters bound to $1, $2, ... (never pasted into the text).
Result<Rows> query_opt(DatabaseClient& client, std::string_view sql, std::span<const std::string> params);
// A statement whose rows, if any, are not wanted.
Status execute(DatabaseClient& client, std::string_view sql);

// ---- Text ----------------------------------------------------------------

// Runs of characters that are not Unicode White_Space, in order (UTF-8; a
// malformed byte is a character of its own).
std::vector<std::string_view> split_white_space(std::string_view text);
// The text without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

// ---- Loaders ------------------------------------------------------------

// Routable nodes (an end of some routing edge), ascending id.
Result<std::vector<NodeRow>> load_nodes(DatabaseClient& client, const std::optional<BoundingBox>& box);
// Routing edges whose two ends lie in the box, in the database's order.
Result<std::vector<EdgeData>> load_edges(DatabaseClient& client, const std::optional<BoundingBox>& box);
// Up to 20 routable nodes within radius_m metres of the point, nearest first.
Result<std::vector<NodeRow>> find_routable_nodes_near(DatabaseClient& client, double lat, double lon,
                                                      double radius_m, const std::optional<BoundingBox>& box);

// The best match of the `addresses` view for a free-text address.
Result<ResolvedAddress> resolve_address(DatabaseClient& client, std::string_view text);

Result<WayStatistics> load_way_statistics(DatabaseClient& client, const std::optional<BoundingBox>& box);
Result<OneWayStatistics> load_oneway_statistics(DatabaseClient& client, const std::optional<BoundingBox>& box);
// Nodes on more than one way, by way_count descending, then id.
Result<std::vector<IntersectionNode>> load_intersection_nodes(DatabaseClient& client,
                                                              const std::optional<BoundingBox>& box);

}  // namespace korvane_routing::database
