/*
 * Runs the database layer against a live test database: the query-text builders, connecting and
 * logging in, typed row reading, the node and edge loaders, the nearest-node search, address
 * resolution and the network statistics. Each fixture class derives from
 * trevix_test::DatabaseTest, whose SetUp must run before a client can be connected to its `db`;
 * the fixture then keeps that client for the whole test body. Failures are judged by their error
 * chains, an outer context message with the causes beneath it, and logging is judged by the lines
 * a LogCapture collects on the database target.
 */
#include "korvane_routing/database.hpp"

#include "korvane_routing/core/numtext.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "database_client.hpp"
#include "log_capture.hpp"
#include "output_capture.hpp"
#include "test_db_gtest.hpp"

namespace {

using namespace korvane_routing;
using namespace korvane_routing::database;
using ::testing::HasSubstr;
using ::testing::Not;

// Flattens an error into one newline-terminated line per chain entry, so assertion output shows
// every level and substring checks search all of them; the size checks below show that the chain
// holds the outer message followed by its causes.
std::string joined(const Error& e) {
  std::string s;
  for (const auto& m : e.chain()) s += m + "\n";
  return s;
}

namespace fx = trevix::fixtures;

// Log target given to LogCapture when the loader and resolver lines are collected.
constexpr const char* kTarget = "korvane_routing::database";

// ---- Query text ---------------------------------------------------------

TEST(QueryText, NumbersAndBoxesAreShortestPositional) {
  struct Case {
    BoundingBox box;
    const char* text;
  };
  // The four values appear in the envelope in the order given, followed by SRID 4326; the second
  // case checks shortest formatting: 8.0 prints as 8, 1e-7 without an exponent, and -0.0 keeps its
  // sign.
  const Case cases[] = {
      {{5.9, 45.8, 10.5, 47.8}, "ST_MakeEnvelope(5.9, 45.8, 10.5, 47.8, 4326)"},
      {{8.0, 1e-7, -0.0, 47.25}, "ST_MakeEnvelope(8, 0.0000001, -0, 47.25, 4326)"},
      {{-180, -90, 180, 90}, "ST_MakeEnvelope(-180, -90, 180, 90, 4326)"},
  };
  // value() is needed because envelope returns a Result, which fails for non-finite coordinates.
  for (const auto& c : cases) EXPECT_EQ(envelope(c.box).value(), c.text);
  EXPECT_EQ(sql_number(30.0).value(), "30");
  // A float argument is formatted by its own shortest digits, so 0.1f gives 0.1 and not the longer
  // expansion of the widened double.
  EXPECT_EQ(sql_number(0.1f).value(), "0.1");
  EXPECT_EQ(sql_number(22.5f).value(), "22.5");
}

TEST(QueryText, NonFiniteNumbersAreRefused) {
  // Each non-finite value in the third slot must be refused, and the message must quote it as
  // shortest() spells it: NaN, inf or -inf.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto r = envelope({1, 2, v, 4});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(numtext::shortest(v)));
  }
  // The float overload refuses NaN in the same way.
  EXPECT_FALSE(sql_number(std::numeric_limits<float>::quiet_NaN()));
}

TEST(QueryText, FillReplacesOnlyKnownPlaceholders) {
  // Only keys in the map are replaced, at every occurrence; the unknown {z} and the lone trailing
  // { are left as written.
  EXPECT_EQ(fill_query("a {x} {y} {x} {z} {", {{"x", "1"}, {"y", "22"}}), "a 1 22 1 {z} {");
}

// ---- Connection ---------------------------------------------------------

class Connection : public trevix_test::DatabaseTest {};

TEST_F(Connection, PasswordsWithBlanksQuotesAndBackslashesLogIn) {
  // Each password tests a different quoting rule of the connection parameters: a blank, a single
  // quote, a backslash, and a mix of all three with SQL-like text.
  const std::string passwords[] = {"plain", "with blank", "it's", "back\\slash", "' OR '1'='1 \\' \\\\"};
  int i = 0;
  for (const auto& pw : passwords) {
    // One role per password, prefixed with the database name so the roles of separate test
    // databases cannot clash.
    const std::string role = db.name() + "_r" + std::to_string(i++);
    // The password enters CREATE ROLE as an SQL string literal, where a quote is doubled and
    // backslashes are copied as they are.
    std::string literal = "'";
    for (char c : pw) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    ASSERT_EQ(db.exec("CREATE ROLE " + role + " LOGIN PASSWORD " + literal), "");
    // The same login is tried over TCP and over the socket; each loop copy keeps the base
    // parameters and only overwrites user and password.
    for (auto conn : {db.tcp(), db.socket()}) {
      conn.user = role;
      conn.password = pw;
      auto client = connect(conn);
      ASSERT_TRUE(client) << pw << ": " << joined(client.error());
      auto rows = query_one(*client, "SELECT current_user::text");
      ASSERT_TRUE(rows);
      // current_user proves the session really runs as the new role and not as the fixture's
      // default user.
      EXPECT_EQ(rows->get<std::string>(0, 0).value(), role);
    }
    // Both clients were destroyed at the end of their loop iterations, so no session of the role
    // remains open here.
    db.exec("DROP ROLE " + role);
  }
}

TEST_F(Connection, FailureNamesHostAndPortButNeverThePassword) {
  // The value holds a quote, a blank and a backslash, so any escaped or split copy of it would
  // still show up in the pieces searched below.
  const std::string secret = "Xq7'zz Kp\\Wv9";
  auto refused = db.tcp();
  refused.host = "localhost";
  // The first case expects a refused connection at this address, so its message is fixed text.
  refused.port = 1;
  refused.password = secret;
  auto wrong = db.socket();
  // The second case reaches the real server through the socket but logs in with a wrong password.
  wrong.password = secret;

  // Both failures must head their error with host and port and carry exactly one cause from the
  // driver beneath it.
  for (const auto& [conn, head] : {std::pair{refused, std::string("Failed to connect to database at localhost:1")},
                                   std::pair{wrong, "Failed to connect to database at " + wrong.host + ":" +
                                                        std::to_string(wrong.port)}}) {
    auto client = connect(conn);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), head);
    ASSERT_EQ(client.error().chain().size(), 2u);
    const std::string all = joined(client.error());
    // The value is searched in three fragments, so a partly quoted or escaped copy in any chain
    // entry is still caught.
    for (const char* piece : {"Xq7", "zz Kp", "Wv9"}) EXPECT_THAT(all, Not(HasSubstr(piece)));
    // The driver's cause text must have its trailing newline removed.
    EXPECT_NE(client.error().causes()[0].back(), '\n');
  }
}

TEST_F(Connection, NoticesAndClosingWriteNothingToStandardError) {
  // The capture starts before connecting, so output from connecting, from the server's notice and
  // warning, and from closing the client at the end of the inner block is all collected.
  fx::OutputCapture err(stderr);
  {
    auto client = connect(db.tcp());
    ASSERT_TRUE(client);
    EXPECT_TRUE(execute(*client, "DO $$BEGIN RAISE NOTICE 'noisy'; RAISE WARNING 'noisier'; END$$"));
  }
  EXPECT_EQ(err.take(), "");
}

TEST_F(Connection, LostConnectionIsReportedOnceAndFailsTheNextLoad) {
  auto client = connect(db.tcp());
  ASSERT_TRUE(client);
  // The capture starts only after connecting, so just the output caused by losing the connection
  // is collected.
  fx::OutputCapture captured(stderr);
  // The statement ends its own server process, so this execute call already fails.
  EXPECT_FALSE(execute(*client, "SELECT pg_terminate_backend(pg_backend_pid())"));
  // The next load on the dead client must fail under its own context, while the connection loss
  // has already been written to stderr.
  auto nodes = load_nodes(*client, std::nullopt);
  const std::string err = captured.take();
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(), "Failed to query nodes");
  EXPECT_THAT(err, testing::StartsWith("Database connection error: "));
  std::size_t reports = 0;
  // Counts each occurrence of the phrase; a second one would mean the load reported the lost
  // connection again.
  for (auto p = err.find("Database connection error"); p != std::string::npos; p = err.find("Database connection error", p + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << err;
}

TEST_F(Connection, OneRowAndAtMostOneRowQueriesCheckTheCount) {
  auto client = connect(db.tcp());
  ASSERT_TRUE(client);
  // query_one requires exactly one row, so zero rows and two rows both fail; query_opt accepts
  // zero or one and fails only on two.
  EXPECT_FALSE(query_one(*client, "SELECT 1 WHERE false"));
  EXPECT_FALSE(query_one(*client, "SELECT * FROM generate_series(1, 2)"));
  EXPECT_EQ(query_opt(*client, "SELECT 1 WHERE false")->size(), 0);
  EXPECT_FALSE(query_opt(*client, "SELECT * FROM generate_series(1, 2)"));
  // The parameter holds a quote and a percent sign, which go to the server as bound text and must
  // come back unchanged.
  const std::string params[] = {"it's %"};
  auto bound = query_opt(*client, "SELECT $1::text", params);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->get<std::string>(0, 0).value(), "it's %");
}

TEST_F(Connection, TypedReadingIsStrictAndExact) {
  auto client = connect(db.socket());
  ASSERT_TRUE(client);
  // One row with a column of each readable type, plus a NULL, an int4 and non-ASCII text, so every
  // reader is checked in one query.
  auto rows = query_one(*client,
                        "SELECT 0.1::float8, 0.1::float4, (-32768)::int2, (-9223372036854775808)::int8, true, "
                        "'x'::varchar, NULL::int8, 1::int4, 'Zürich'::text");
  ASSERT_TRUE(rows);
  // Values compare exactly, so the float8 must equal the double 0.1 and the float4 must equal
  // 0.1f.
  EXPECT_EQ(rows->get<double>(0, 0).value(), 0.1);
  EXPECT_EQ(rows->get<float>(0, 1).value(), 0.1f);
  // The lowest int2 and int8 values must be read without overflow.
  EXPECT_EQ(rows->get<std::int16_t>(0, 2).value(), -32768);
  EXPECT_EQ(rows->get<std::int64_t>(0, 3).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(rows->get<bool>(0, 4).value());
  EXPECT_EQ(rows->get<std::string>(0, 5).value(), "x");
  EXPECT_EQ(rows->get<std::optional<std::int64_t>>(0, 6).value(), std::nullopt);
  EXPECT_EQ(rows->get<std::string>(0, 8).value(), "Zürich");

  // A float8 column read as float is refused rather than narrowed, and the message names the
  // column index.
  EXPECT_THAT(rows->get<float>(0, 0).error().message(), HasSubstr("column 0"));
  EXPECT_THAT(rows->get<std::int64_t>(0, 6).error().message(), HasSubstr("NULL"));
  // An int4 column is not widened to int64 either; the message names the type it found.
  EXPECT_THAT(rows->get<std::int64_t>(0, 7).error().message(), HasSubstr("found integer"));
  EXPECT_FALSE(rows->get<std::optional<double>>(0, 1));  // NULL-able, yet still typed
  EXPECT_FALSE(rows->get<std::string>(0, 9));             // past the last column
}

// Without a usable client library the load fails, naming the library and
// the loader's reason; a library without the client functions fails as well.
TEST(ClientLibrary, MissingOrIncompleteLibraryIsNamedWithTheReason) {
  // The first library does not exist, so the loader's own message is the cause; libc.so.6 loads
  // but lacks the client functions, so looking up the first of them fails.
  const std::pair<const char*, const char*> cases[] = {
      {"libtrevix-absent.so.5", "libtrevix-absent.so.5: cannot open shared object file"},
      {"libc.so.6", "undefined symbol: PQconnectdb"},
  };
  for (const auto& [library, reason] : cases) {
    SCOPED_TRACE(library);
    auto loaded = detail::load_client_library(library);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), std::string("Failed to load database client library ") + library);
    ASSERT_EQ(loaded.error().causes().size(), 1u);
    EXPECT_THAT(loaded.error().causes()[0], HasSubstr(reason));
  }
}

// ---- Nodes and edges ----------------------------------------------------

class Roads : public trevix_test::DatabaseTest {
 protected:
  // The base SetUp must run first to create `db`; an ASSERT failure inside SetUp ends the test
  // before its body runs.
  void SetUp() override {
    DatabaseTest::SetUp();
    auto c = connect(db.tcp());
    ASSERT_TRUE(c) << joined(c.error());
    // Moves the connected client out of the Result into the member every Roads test uses.
    client = std::move(*c);
  }
  DatabaseClient client;
};

// The street grid, without the motorway and the island.
constexpr BoundingBox kGrid{7.8995, 47.3495, 7.9065, 47.3535};

TEST_F(Roads, AllRoutableNodesInIdOrder) {
  // Only nodes that take part in a routing edge are returned, in ascending id order; node 4001 is
  // one that is left out.
  auto nodes = load_nodes(client, std::nullopt);
  ASSERT_TRUE(nodes) << joined(nodes.error());
  EXPECT_EQ(nodes->size(), 26u);  // 28 nodes, two of them on a footway only
  EXPECT_TRUE(std::is_sorted(nodes->begin(), nodes->end(), [](auto& a, auto& b) { return a.id < b.id; }));
  // Coordinates are compared exactly, so they must arrive unrounded.
  EXPECT_EQ(nodes->front(), (NodeRow{1000, 47.35, 7.9}));
  for (const auto& n : *nodes) EXPECT_NE(n.id, 4001);
}

TEST_F(Roads, BoxKeepsNodesWhoseEdgesLeaveItButNotThoseEdges) {
  // Nodes and edges are loaded with the same box, so their counts can be compared with the unboxed
  // loads below.
  auto nodes = load_nodes(client, kGrid);
  auto edges = load_edges(client, kGrid);
  ASSERT_TRUE(nodes && edges);
  EXPECT_EQ(nodes->size(), 20u);
  EXPECT_TRUE(std::any_of(nodes->begin(), nodes->end(), [](auto& n) { return n.id == 1004; }));
  // 59 of the 69 edges lie inside kGrid, and every kept edge has both ends below 2000, so edges
  // leaving the grid are dropped although node 1004 is kept.
  EXPECT_EQ(edges->size(), 59u);
  for (const auto& e : *edges) {
    EXPECT_LT(e.from_node, 2000);
    EXPECT_LT(e.to_node, 2000);
  }
  auto all = load_edges(client, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 69u);
}

TEST_F(Roads, EdgeFieldsAndNullsReadExactly) {
  auto edges = load_edges(client, std::nullopt);
  ASSERT_TRUE(edges);
  // Linear search by direction; the pointer points into the loaded vector and stays valid while
  // `edges` lives.
  auto find = [&](std::int64_t a, std::int64_t b) -> const EdgeData* {
    for (const auto& e : *edges)
      if (e.from_node == a && e.to_node == b) return &e;
    return nullptr;
  };
  ASSERT_NE(find(1002, 1012), nullptr);
  EXPECT_EQ(find(1012, 1002), nullptr);  // one-way
  EXPECT_EQ(*find(1002, 1012),
            (EdgeData{1002, 1012, 13, 111.2f, "residential", 30, false, "asphalt", "CH", 402.5f, 404.5f}));
  ASSERT_NE(find(2001, 2002), nullptr);
  EXPECT_TRUE(find(2001, 2002)->is_toll);
  ASSERT_NE(find(3003, 3002), nullptr);
  // An edge with every nullable column NULL must read as nullopt in each, while its length and its
  // toll flag still hold values.
  EXPECT_EQ(*find(3003, 3002), (EdgeData{3003, 3002, std::nullopt, 75.3f, std::nullopt, std::nullopt, false,
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(Roads, NearestRoutableNodesWithinRadius) {
  auto near = find_routable_nodes_near(client, 47.35, 7.9, 150, std::nullopt);
  ASSERT_TRUE(near) << joined(near.error());
  std::vector<std::int64_t> ids;
  for (const auto& n : *near) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1000, 1010, 1001}));  // 4001 is nearer but not routable

  // The box starts at longitude 7.9005, which removes 1000 and 1010 and leaves 1001 as the only
  // node within 150 m.
  auto boxed = find_routable_nodes_near(client, 47.35, 7.9, 150, BoundingBox{7.9005, 47.0, 8.0, 48.0});
  ASSERT_TRUE(boxed);
  ASSERT_EQ(boxed->size(), 1u);
  EXPECT_EQ(boxed->front().id, 1001);

  // A radius of 1000 km returns only 20 of the 26 routable nodes, so the result is capped, and it
  // still starts with the nearest node.
  auto capped = find_routable_nodes_near(client, 47.35, 7.9, 1e6, std::nullopt);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 20u);
  EXPECT_EQ(capped->front().id, 1000);
}

TEST_F(Roads, LoadersLogTheirSteps) {
  // The capture starts after the fixture connected, so only the lines of the four calls below are
  // collected.
  fx::LogCapture log(kTarget);
  auto boxed = load_nodes(client, BoundingBox{7.8995, 47.3495, 8, 48});
  auto all = load_nodes(client, std::nullopt);
  auto edges = load_edges(client, kGrid);
  auto near = find_routable_nodes_near(client, 47.35, 7.9, 150, std::nullopt);
  // The lines are taken before any assertion; the nearest-node search is called last and the
  // expected list shows it writes no line.
  const auto lines = log.take();
  ASSERT_TRUE(boxed && all && edges && near);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO Loading nodes from database...",
                       "INFO Using bounding box: (7.8995, 47.3495) to (8, 48)",
                       "INFO Loaded " + std::to_string(boxed->size()) + " nodes",
                       "INFO Loading nodes from database...",
                       "INFO Loading all nodes (no bounding box)",
                       "INFO Loaded 26 nodes",
                       "INFO Loading edges from routing_edges table...",
                       "INFO Loaded 59 edges",
                   }));
}

TEST_F(Roads, EmptyTablesGiveEmptyLists) {
  // Deleting only the edges empties all three results, since nodes count as routable only through
  // edges.
  ASSERT_EQ(db.exec("DELETE FROM routing_edges"), "");
  EXPECT_EQ(load_nodes(client, std::nullopt)->size(), 0u);
  EXPECT_EQ(load_edges(client, kGrid)->size(), 0u);
  EXPECT_EQ(find_routable_nodes_near(client, 47.35, 7.9, 30, std::nullopt)->size(), 0u);
}

TEST_F(Roads, BrokenColumnsFailTheWholeLoadUnderItsContext) {
  struct Case {
    const char* sql;
    bool edges;
    const char* cause;
  };
  // Each case breaks one column by value, type or name; the cause must name the column by index
  // and name, or the expected and found types.
  const Case cases[] = {
      {"UPDATE routing_edges SET distance_m = NULL WHERE from_node = 1000 AND to_node = 1001", true,
       "column 3 (distance_m)"},
      {"ALTER TABLE routing_edges ALTER COLUMN distance_m TYPE double precision", true,
       "expected real, found double precision"},
      {"ALTER TABLE routing_edges ALTER COLUMN speed_limit_kmh TYPE integer", true, "column 5 (speed_limit_kmh)"},
      {"UPDATE nodes SET lon = NULL WHERE id = 1000", false, "column 2 (lon)"},
      {"ALTER TABLE nodes ALTER COLUMN lat TYPE real", false, "expected double precision, found real"},
      {"ALTER TABLE nodes RENAME COLUMN lat TO latitude", false, "does not exist"},
  };
  for (const auto& c : cases) {
    // Each case alters its own fresh database, so one broken column cannot leak into the next
    // case.
    trevix_test::TestDatabase fresh;
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    ASSERT_EQ(fresh.exec(c.sql), "") << c.sql;
    auto conn = connect(fresh.tcp());
    ASSERT_TRUE(conn);
    // Placeholder, overwritten by the error of whichever loader the case runs.
    Error err("");
    if (c.edges) {
      auto r = load_edges(*conn, std::nullopt);
      ASSERT_FALSE(r) << c.sql;
      err = r.error();
      EXPECT_EQ(err.message(), "Failed to query routing edges");
    } else {
      auto r = load_nodes(*conn, std::nullopt);
      ASSERT_FALSE(r) << c.sql;
      err = r.error();
      EXPECT_EQ(err.message(), "Failed to query nodes");
    }
    // The chain must hold exactly the loader's context and one cause naming the fault.
    ASSERT_EQ(err.chain().size(), 2u) << c.sql;
    EXPECT_THAT(err.causes()[0], HasSubstr(c.cause)) << c.sql;
  }
}

TEST_F(Roads, NonFiniteBoxFailsBeforeAnyQuery) {
  // A NaN box must be refused while the query text is built, so the cause names NaN and both
  // loaders fail under their usual contexts.
  const BoundingBox bad{7.9, std::nan(""), 8.0, 48.0};
  auto nodes = load_nodes(client, bad);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(), "Failed to query nodes");
  EXPECT_THAT(nodes.error().causes()[0], HasSubstr("NaN"));
  EXPECT_EQ(load_edges(client, bad).error().message(), "Failed to query routing edges");
  // The near search checks its point as well: an infinite longitude fails with "inf" in the cause.
  auto near = find_routable_nodes_near(client, 47.35, std::numeric_limits<double>::infinity(), 30, std::nullopt);
  ASSERT_FALSE(near);
  EXPECT_EQ(near.error().message(), "Failed to query routable nodes near point");
  EXPECT_THAT(near.error().causes()[0], HasSubstr("inf"));
}

}  // namespace

// ---- Addresses ------------------------------------------------------------

namespace {

using korvane_routing::database::DatabaseClient;

class Addresses : public trevix_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Addresses connect over the socket, while Roads and Statistics use TCP.
    auto c = korvane_routing::database::connect(db.socket());
    ASSERT_TRUE(c) << joined(c.error());
    client = std::move(*c);
  }
  DatabaseClient client;
};

TEST_F(Addresses, BestRowAndItsLabel) {
  struct Case {
    const char* text;
    const char* label;
  };
  // Matching ignores case, splits on Unicode white space including no-break and ideographic space,
  // and matches quotes and percent signs literally; a label is built from the best row's shown
  // texts.
  const Case cases[] = {
      {"Lindenstrasse 12 Olten", "Lindenstrasse 12, 4600 Olten"},
      {"lindenSTRASSE 14", "Lindenstrasse 14, 4600 Olten"},
      {"Lindenstrasse\u00a014", "Lindenstrasse 14, 4600 Olten"},  // no-break space separates
      {"\tLindenmarkt\u3000", "Lindenmarkt, 4600 Olten"},        // brand before the empty street
      {"O'Brien", "O'Brien's Pub, Kirchgasse 5, 4600 Olten"},
      {"100%", "100% Bio, Feldweg 2, 4600 Olten"},
      {"Hauptstraße 7 Zürich", "Café Zürich, Hauptstraße 7, 8001 Zürich"},
      {"4601", "shop"},
      {"SBB", "SBB"},
      {"foo bar 12", "Lindenstrasse 12, 4600 Olten"},  // one token matched
  };
  for (const auto& c : cases) {
    auto a = korvane_routing::database::resolve_address(client, c.text);
    ASSERT_TRUE(a) << c.text << ": " << joined(a.error());
    EXPECT_EQ(a->label, c.label) << c.text;
  }
  // The log is captured around one exact lookup only, after the table of cases.
  fx::LogCapture log(kTarget);
  auto exact = korvane_routing::database::resolve_address(client, "Lindenstrasse 12");
  const auto lines = log.take();
  ASSERT_TRUE(exact);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO Resolving address: 'Lindenstrasse 12'",
                       "DEBUG Resolved 'Lindenstrasse 12' -> (47.35, 7.9) 'Lindenstrasse 12, 4600 Olten'"}));
  // The best row's coordinates come back exactly.
  EXPECT_EQ(exact->latitude, 47.35);
  EXPECT_EQ(exact->longitude, 7.9);
}

TEST_F(Addresses, StreetWordAndNumberSetTheThreshold) {
  // Street matched, number not, city matched: 1 + 0 + 1 reaches 2.
  auto a = korvane_routing::database::resolve_address(client, "Lindenstrasse 99 Olten");
  ASSERT_TRUE(a);
  EXPECT_THAT(a->label, testing::StartsWith("Lindenstrasse 1"));
  // Street and number unmatched: 0 + 0 + 1 stays under 2.
  EXPECT_EQ(korvane_routing::database::resolve_address(client, "Nirgendweg 99 Olten").error().message(),
            "No match found for address: 'Nirgendweg 99 Olten'");
}

TEST_F(Addresses, NothingMatchedIsNoMatchNotAnArbitraryRow) {
  for (const char* text : {"foo", "foo bar", "foo bar 99", "Quatschstraße"}) {
    auto a = korvane_routing::database::resolve_address(client, text);
    // On an unexpected success the message shows the label of the row that was wrongly returned.
    ASSERT_FALSE(a) << text << " -> " << a->label;
    EXPECT_EQ(a.error().message(), std::string("No match found for address: '") + text + "'");
    // A missed address has no cause beneath its message.
    EXPECT_EQ(a.error().chain().size(), 1u);
  }
}

TEST_F(Addresses, EmptyTextSendsNoQuery) {
  DatabaseClient closed;  // any query on it would fail differently
  // Empty text, blanks, and a mix of tab, newline and em space all count as empty once split.
  for (const char* text : {"", "   ", "\t\n\u2003"}) {
    auto a = korvane_routing::database::resolve_address(closed, text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "Empty address query");
    EXPECT_EQ(a.error().chain().size(), 1u);
  }
}

TEST_F(Addresses, CoordinatesLabelWhenEveryShownTextIsEmpty) {
  // Row 6 becomes findable through its country, which does not appear in the label; the label then
  // falls back to the coordinates.
  ASSERT_EQ(db.exec("UPDATE address_points SET country = 'Atlantis' WHERE id = 6"), "");
  auto a = korvane_routing::database::resolve_address(client, "Atlantis");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->label, "(47.35, 7.9)");
}

TEST_F(Addresses, FailuresCarryTheAddressContext) {
  // A NULL latitude fails the reading of the best row, wrapped in the address context.
  ASSERT_EQ(db.exec("UPDATE address_points SET lat = NULL WHERE id = 4"), "");
  auto null_lat = korvane_routing::database::resolve_address(client, "Lindenmarkt");
  ASSERT_FALSE(null_lat);
  EXPECT_EQ(null_lat.error().message(), "Failed to resolve address: 'Lindenmarkt'");
  EXPECT_THAT(null_lat.error().causes()[0], HasSubstr("column 0"));

  // Without the view the query itself fails; the input with its quotes and semicolon appears
  // unchanged inside the context.
  ASSERT_EQ(db.exec("DROP VIEW addresses"), "");
  auto missing = korvane_routing::database::resolve_address(client, "x'); DROP TABLE nodes; --");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to resolve address: 'x'); DROP TABLE nodes; --'");
  EXPECT_THAT(missing.error().causes()[0], HasSubstr("addresses"));
}

TEST_F(Addresses, TokensAreBoundNeverPasted) {
  // The quoted text is split into tokens and bound as parameters, so only the token Lindenmarkt
  // matches anything.
  const char* hostile = "'; DELETE FROM nodes; -- Lindenmarkt";
  auto a = korvane_routing::database::resolve_address(client, hostile);
  ASSERT_TRUE(a) << joined(a.error());
  EXPECT_EQ(a->label, "Lindenmarkt, 4600 Olten");
  // All 26 nodes remain, so no part of the input ran as SQL.
  EXPECT_EQ(korvane_routing::database::load_nodes(client, std::nullopt)->size(), 26u);
}

}  // namespace

// ---- Network statistics ---------------------------------------------------

namespace {

class Statistics : public trevix_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto c = korvane_routing::database::connect(db.tcp());
    ASSERT_TRUE(c) << joined(c.error());
    client = std::move(*c);
  }
  korvane_routing::database::DatabaseClient client;
};

TEST_F(Statistics, WholeNetworkAndGridBox) {
  using namespace korvane_routing::database;
  auto ways = load_way_statistics(client, std::nullopt);
  ASSERT_TRUE(ways) << joined(ways.error());
  // The island and the way without nodes share no node with another way.
  EXPECT_EQ(*ways, (WayStatistics{13, 13, 50.0 / 13, 2}));
  // Inside kGrid 11 ways remain and the last value drops to 0, as the island lies outside the box.
  EXPECT_EQ(*load_way_statistics(client, kGrid), (WayStatistics{11, 11, 47.0 / 11, 0}));

  // The third value of each result equals the edge count loaded by Roads: 69 in all, 59 inside
  // kGrid.
  EXPECT_EQ(*load_oneway_statistics(client, std::nullopt), (OneWayStatistics{3, 66, 69}));
  EXPECT_EQ(*load_oneway_statistics(client, kGrid), (OneWayStatistics{3, 56, 59}));

  // Intersection nodes are read in full, with their count of ways and their coordinates.
  auto crossings = load_intersection_nodes(client, std::nullopt);
  ASSERT_TRUE(crossings) << joined(crossings.error());
  ASSERT_EQ(crossings->size(), 20u);
  // 1004 with a count of 3 comes before 1000 with 2, so higher counts come first.
  EXPECT_EQ((*crossings)[0], (IntersectionNode{1004, 3, 47.35, 7.906}));
  EXPECT_EQ((*crossings)[1].id, 1011);
  EXPECT_EQ((*crossings)[2], (IntersectionNode{1000, 2, 47.35, 7.9}));
  // This small box around the west end keeps only three of the intersection nodes.
  auto boxed = load_intersection_nodes(client, BoundingBox{7.8995, 47.3495, 7.9035, 47.3505});
  ASSERT_TRUE(boxed);
  EXPECT_EQ(boxed->size(), 3u);  // 1000, 1001, 1002
}

TEST_F(Statistics, EmptyTablesGiveZeros) {
  using namespace korvane_routing::database;
  // Clears the three tables the statistics read, while the nodes stay.
  ASSERT_EQ(db.exec("DELETE FROM way_nodes; DELETE FROM road_segments; DELETE FROM routing_edges"), "");
  // With no ways, the third value is 0.0 rather than NaN.
  EXPECT_EQ(*load_way_statistics(client, std::nullopt), (WayStatistics{0, 0, 0.0, 0}));
  EXPECT_EQ(*load_oneway_statistics(client, std::nullopt), (OneWayStatistics{0, 0, 0}));
  EXPECT_TRUE(load_intersection_nodes(client, std::nullopt)->empty());
}

TEST_F(Statistics, FailuresCarryTheirContext) {
  using namespace korvane_routing::database;
  // A NULL latitude fails the reading of the intersection rows at column 2.
  ASSERT_EQ(db.exec("UPDATE nodes SET lat = NULL WHERE id = 1004"), "");
  auto crossings = load_intersection_nodes(client, std::nullopt);
  ASSERT_FALSE(crossings);
  EXPECT_EQ(crossings.error().message(), "Failed to query intersection nodes");
  EXPECT_THAT(crossings.error().causes()[0], HasSubstr("column 2"));

  // With the tables gone each statistics loader fails under its own context.
  ASSERT_EQ(db.exec("DROP TABLE way_nodes; DROP TABLE routing_edges"), "");
  EXPECT_EQ(load_way_statistics(client, std::nullopt).error().message(), "Failed to query way statistics");
  EXPECT_EQ(load_oneway_statistics(client, kGrid).error().message(), "Failed to query one-way statistics");
  // A NaN box fails with the same context, before any query is sent.
  EXPECT_EQ(load_oneway_statistics(client, BoundingBox{0, 0, std::nan(""), 0}).error().message(),
            "Failed to query one-way statistics");
}

}  // namespace
