#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "graph_writer.hpp"
#include "korvane_routing/core/log.hpp"
#include "log_capture.hpp"
#include "korvane_routing/router.hpp"
#include "korvane_routing/spatial.hpp"
#include "router_detail.hpp"

namespace korvane_routing::router {
namespace {

namespace fx = trevix::fixtures;
using graph::MappedGraph;
using profile::CarProfile;
using profile::RoutingProfile;
using ::testing::ElementsAre;
using Path = std::vector<std::uint32_t>;

MappedGraph open_graph(const fx::GraphDescription& d) {
  fx::TempGraphFile f(d);
  auto g = MappedGraph::open(f.path());
  if (!g) {
    ADD_FAILURE() << g.error().message();
    std::abort();
  }
  return std::move(*g);
}

double dist_m(const fx::GraphNode& a, const fx::GraphNode& b) {
  return spatial::haversine_m(a.lat, a.lon, b.lat, b.lon);
}

// A road at least as long as the straight line, so every heuristic stays
// below the true remaining cost.
std::uint16_t road_dm(const fx::GraphNode& a, const fx::GraphNode& b, double stretch = 1.0) {
  return static_cast<std::uint16_t>(std::ceil(dist_m(a, b) * stretch * 10.0) + 10.0);
}

struct Builder {
  fx::GraphDescription d;
  std::uint32_t node(float lat, float lon, std::int64_t osm = 0) {
    d.nodes.push_back({lat, lon, osm ? osm : 1000 + static_cast<std::int64_t>(d.nodes.size())});
    return static_cast<std::uint32_t>(d.nodes.size() - 1);
  }
  // Edges must be added grouped by source so that list positions are the
  // edge indices; returns the index.
  std::uint32_t edge(std::uint32_t s, std::uint32_t t, fx::GraphEdge proto = {}) {
    proto.source = s;
    proto.target = t;
    if (proto.length_dm == 0) proto.length_dm = road_dm(d.nodes[s], d.nodes[t]);
    d.edges.push_back(proto);
    return static_cast<std::uint32_t>(d.edges.size() - 1);
  }
  double len(std::uint32_t e) const { return static_cast<float>(d.edges[e].length_dm) / 10.0f; }
};

RoutingProfile car_short() { return RoutingProfile(CarProfile::car_short()); }
RoutingProfile car_fast() { return RoutingProfile(CarProfile::car_fast()); }

enum class Search { Bidirectional, EdgeState, Predecessor };

RouteResult run(Search s, const MappedGraph& g, std::uint32_t a, std::uint32_t b, const RoutingProfile& p,
                std::size_t budget = 1000000) {
  switch (s) {
    case Search::Bidirectional: return find_route_bidirectional(g, a, b, p, budget);
    case Search::EdgeState: return find_route_edge_state(g, a, b, p, budget, std::nullopt);
    default: return find_route_predecessor(g, a, b, p, budget, std::nullopt);
  }
}

TEST(RouteFindError, UserTexts) {
  EXPECT_EQ(RouteFindError::no_route().message(),
            "No drivable route found between these points on the loaded map (disconnected network or impassable "
            "roads).");
  EXPECT_EQ(RouteFindError::step_budget_exceeded(50000000).message(),
            "Route search hit the step budget (50000000). The trip may be too long for this limit\u2014try "
            "increasing MaxSteps or splitting into shorter legs.");
  EXPECT_EQ(fmt::format("{}", RouteFindError::no_route()), RouteFindError::no_route().message());
}

TEST(TurnGeometry, BearingsAndTurnAngles) {
  EXPECT_NEAR(bearing_deg(47, 8, 48, 8), 0.0, 1e-9);
  EXPECT_NEAR(bearing_deg(0, 8, 0, 9), 90.0, 1e-9);
  EXPECT_NEAR(bearing_deg(48, 8, 47, 8), 180.0, 1e-9);
  EXPECT_NEAR(bearing_deg(0, 9, 0, 8), 270.0, 1e-9);
  struct Case {
    double b1, b2, turn;
  };
  for (const Case& c : {Case{350, 10, 20}, Case{10, 350, 20}, Case{90, 270, 180}, Case{0, 150, 150},
                        Case{359, 180, 179}, Case{30, 30, 0}})
    EXPECT_DOUBLE_EQ(turn_angle_deg(c.b1, c.b2), c.turn) << c.b1 << " -> " << c.b2;
}

// 0 -> 1 -> 2 along a parallel, both directions; with one harmless pair or
// triple so that the restricted searches have something to honour.
struct Line {
  Builder b;
  std::uint32_t e01 = 0, e10 = 0, e12 = 0, e21 = 0;
  explicit Line(Search s) {
    b.node(47.0f, 8.0f);
    b.node(47.0f, 8.01f);
    b.node(47.0f, 8.02f);
    e01 = b.edge(0, 1);
    e10 = b.edge(1, 0);
    e12 = b.edge(1, 2);
    e21 = b.edge(2, 1);
    if (s == Search::EdgeState) b.d.restriction_pairs = {{e21, e10}};
    if (s == Search::Predecessor) b.d.osm_triples = {{1002, 1001, 1000}};
  }
};

TEST(StepBudget, EverySearchCountsPopsAndFailsOrFinishesAsItsRulesSay) {
  struct Case {
    Search search;
    std::size_t budget;
    bool found;
    std::uint64_t explored;
  };
  // The bidirectional search pops the start, then the end, then meets at
  // the middle on its third pop and keeps that route when the budget stops
  // it; the forward searches pop start, middle, end, and always fail when
  // the budget stops them.
  const Case cases[] = {
      {Search::Bidirectional, 0, false, 0}, {Search::Bidirectional, 1, false, 0},
      {Search::Bidirectional, 2, false, 0}, {Search::Bidirectional, 3, true, 3},
      {Search::EdgeState, 0, false, 0},     {Search::EdgeState, 1, false, 0},
      {Search::EdgeState, 2, false, 0},     {Search::EdgeState, 3, true, 3},
      {Search::Predecessor, 0, false, 0},   {Search::Predecessor, 1, false, 0},
      {Search::Predecessor, 2, false, 0},   {Search::Predecessor, 3, true, 3},
      // Unbounded: the bidirectional search stops only once both tops
      // reach the best cost, one pop after the meeting.
      {Search::Bidirectional, 1000, true, 4}, {Search::EdgeState, 1000, true, 3},
      {Search::Predecessor, 1000, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "search " << int(c.search) << " budget " << c.budget);
    Line line(c.search);
    const MappedGraph g = open_graph(line.b.d);
    const RouteResult r = run(c.search, g, 0, 2, car_short(), c.budget);
    if (!c.found) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), RouteFindError::step_budget_exceeded(c.budget));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_THAT(r->path, ElementsAre(0, 1, 2));
    EXPECT_DOUBLE_EQ(r->cost, line.b.len(line.e01) + line.b.len(line.e12));
    EXPECT_EQ(r->nodes_explored, c.explored);
  }
}

TEST(StepBudget, BidirectionalReturnsAForwardLabelOnTheEndWhenTheBudgetStopsIt) {
  Line line(Search::Bidirectional);
  const MappedGraph g = open_graph(line.b.d);
  // One pop labels node 1 from the start; the budget then ends the search.
  const RouteResult r = find_route_bidirectional(g, 0, 1, car_short(), 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->path, ElementsAre(0, 1));
  EXPECT_EQ(r->cost, line.b.len(line.e01));
  EXPECT_EQ(r->nodes_explored, 1u);
}

TEST(SameStartAndEnd, IsOneNodeAtNoCost) {
  for (Search s : {Search::Bidirectional, Search::EdgeState, Search::Predecessor}) {
    Line line(s);
    const MappedGraph g = open_graph(line.b.d);
    const RouteResult r = run(s, g, 1, 1, car_fast());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (RouteSearchResult{{1}, 0.0, 1}));
    const RouteResult zero = run(s, g, 1, 1, car_fast(), 0);
    if (s == Search::Bidirectional) {
      // The budget stops it before any pop; the start's forward label is the route.
      ASSERT_TRUE(zero.has_value());
      EXPECT_EQ(*zero, (RouteSearchResult{{1}, 0.0, 0}));
    } else {
      EXPECT_EQ(zero, std::unexpected(RouteFindError::step_budget_exceeded(0)));
    }
  }
}

// A junction B with a straight road to C, a short detour via D north of it,
// and a long way round via E south of A and C:
//
//            D
//   A ---- B ---- C
//    \            /
//     ---- E -----
struct Junction {
  Builder b;
  std::uint32_t A, B, C, D, E;
  std::uint32_t ab, ae, ba, bc, bd, cb, cd, ce, db, dc, ea, ec;
  Junction() {
    A = b.node(47.0f, 8.0f);
    B = b.node(47.0f, 8.01f);
    C = b.node(47.0f, 8.02f);
    D = b.node(47.004f, 8.015f);
    E = b.node(46.99f, 8.01f);
    ab = b.edge(A, B), ae = b.edge(A, E);
    ba = b.edge(B, A), bc = b.edge(B, C), bd = b.edge(B, D);
    cb = b.edge(C, B), cd = b.edge(C, D), ce = b.edge(C, E);
    db = b.edge(D, B), dc = b.edge(D, C);
    ea = b.edge(E, A), ec = b.edge(E, C);
  }
};

TEST(TurnRestrictions, ChangeTheRouteOnlyInTheirOwnDirectionAndOrder) {
  struct Case {
    const char* name;
    bool pair_abc;                           // forbid arriving by A->B and leaving by B->C
    std::vector<std::array<int, 3>> triple;  // node positions, turned into OSM ids
    bool a_to_c;                             // else C to A
    Path expected;
  };
  Junction j;
  const std::uint32_t A = j.A, B = j.B, C = j.C, D = j.D, E = j.E;
  const Case cases[] = {
      {"no restriction", false, {}, true, {A, B, C}},
      {"pair forces the detour", true, {}, true, {A, B, D, C}},
      {"pair does not apply in reverse", true, {}, false, {C, B, A}},
      {"triple forces the detour", false, {{int(A), int(B), int(C)}}, true, {A, B, D, C}},
      {"triple does not apply in reverse", false, {{int(A), int(B), int(C)}}, false, {C, B, A}},
      {"triple in another order stays allowed", false, {{int(B), int(A), int(C)}}, true, {A, B, C}},
      {"pair and triple both honoured", true, {{int(A), int(B), int(D)}}, true, {A, E, C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Junction jj;
    if (c.pair_abc) jj.b.d.restriction_pairs = {{jj.ab, jj.bc}};
    for (auto t : c.triple)
      jj.b.d.osm_triples.push_back(
          {jj.b.d.nodes[t[0]].osm_id, jj.b.d.nodes[t[1]].osm_id, jj.b.d.nodes[t[2]].osm_id});
    const MappedGraph g = open_graph(jj.b.d);
    const RouteResult r = c.a_to_c ? find_route(g, A, C, car_short(), 100000) : find_route(g, C, A, car_short(), 100000);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->path, c.expected);
  }
}

// Arrival from S heading east at B, leaving back west to T just beside S:
// a U-turn. B has two or three out-edges.
TEST(SharpTurnPenalty, AppliesToAUTurnAtAJunctionOfThreeOutEdgesOnly) {
  for (bool third_exit : {false, true}) {
    for (bool pairs : {true, false}) {
      SCOPED_TRACE(testing::Message() << "third exit " << third_exit << ", pairs " << pairs);
      Builder b;
      const auto S = b.node(47.0f, 8.0f), B = b.node(47.0f, 8.01f), T = b.node(47.0005f, 8.0f),
                 X = b.node(47.005f, 8.01f), Y = b.node(46.995f, 8.01f);
      const auto sb = b.edge(S, B);
      const auto bt = b.edge(B, T);
      b.edge(B, X);
      if (third_exit) b.edge(B, Y);
      b.edge(X, B);
      (void)Y;
      if (pairs) b.d.restriction_pairs = {{bt, sb}};  // irrelevant: selects the edge-state search
      else b.d.osm_triples = {{9, 9, 9}};             // irrelevant: selects the predecessor search
      const MappedGraph g = open_graph(b.d);
      const RouteResult r = find_route(g, S, T, car_short(), 1000);
      ASSERT_TRUE(r.has_value());
      EXPECT_THAT(r->path, ElementsAre(S, B, T));
      const double penalty = (third_exit && pairs) ? SHARP_TURN_PENALTY : 0.0;
      EXPECT_DOUBLE_EQ(r->cost, (b.len(sb) + b.len(bt)) + penalty);
    }
  }
}

// S fans out to P (west) and Q (east) at equal cost and equal estimate;
// both lead to M and on to T. On equal f the predecessor search pops the
// larger node index first, and of two states of one node the larger
// previous OSM id first; the first to label a state keeps its parent.
TEST(PredecessorSearch, BreaksTiesByNodeIndexThenPreviousId) {
  struct Case {
    std::int64_t osm_p, osm_q;
    bool q_listed_first;
    std::uint32_t via;
  };
  // Dyadic coordinates make P and Q mirror images, so their estimates are equal.
  // With a shared OSM id (a split node) P and Q lead to one state of M, so
  // the node order alone decides; with distinct ids the previous id does.
  for (const Case& c : {Case{5, 5, false, 2}, Case{5, 5, true, 2}, Case{5, 7, false, 2}, Case{7, 5, false, 1},
                        Case{5, 7, true, 2}, Case{7, 5, true, 1}}) {
    SCOPED_TRACE(testing::Message() << c.osm_p << "/" << c.osm_q << " q first " << c.q_listed_first);
    Builder b;
    const auto S = b.node(47.0f, 8.0f, 1), P = b.node(47.0078125f, 7.9921875f, c.osm_p),
               Q = b.node(47.0078125f, 8.0078125f, c.osm_q), M = b.node(47.015625f, 8.0f, 3),
               T = b.node(47.0234375f, 8.0f, 4);
    fx::GraphEdge e;
    e.length_dm = 20000;
    if (c.q_listed_first) b.edge(S, Q, e), b.edge(S, P, e);
    else b.edge(S, P, e), b.edge(S, Q, e);
    b.edge(P, M, e);
    b.edge(Q, M, e);
    b.edge(M, T, e);
    b.d.osm_triples = {{100, 200, 300}};
    const MappedGraph g = open_graph(b.d);
    const RouteResult r = find_route(g, S, T, car_short(), 1000);
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->path, ElementsAre(S, c.via, M, T));
    EXPECT_DOUBLE_EQ(r->cost, 6000.0);
    (void)P, (void)Q;
  }
}

// Two routes of equal cost via P and Q; P is nearer the end, so the forward
// side expands it first and its label on M must survive Q's equal one. The
// start lies far away so that the backward side never pops before the end
// is reached.
TEST(Bidirectional, FirstEqualCostLabelKeepsTheParent) {
  Builder b;
  const auto S = b.node(46.1f, 8.0f), Q = b.node(47.0f, 8.004f), P = b.node(47.0f, 7.997f),
             M = b.node(47.0f, 7.999f), E = b.node(47.0f, 8.0f);
  fx::GraphEdge km;
  km.length_dm = 10000;
  b.edge(S, Q, km);
  b.edge(S, P, km);
  b.edge(Q, M, km);
  b.edge(P, M, km);
  b.edge(M, E, km);
  const MappedGraph g = open_graph(b.d);
  const RouteResult r = find_route(g, S, E, car_short(), 1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->path, ElementsAre(S, P, M, E));
  EXPECT_EQ(r->cost, 3000.0);
}

TEST(NoRoute, TollsAvoidedDisconnectedOrOutOfRange) {
  for (Search s : {Search::Bidirectional, Search::EdgeState, Search::Predecessor}) {
    SCOPED_TRACE(int(s));
    Line line(s);
    auto& d = line.b.d;
    d.nodes.push_back({47.1f, 8.1f, 5000});  // node 3: isolated
    d.edges[line.e12].flags = fx::kFlagToll;
    d.edges[line.e12].country = 1;  // AT
    const MappedGraph g = open_graph(d);
    const RoutingProfile no_at_tolls = RoutingProfile::with_toll_overrides(car_fast(), std::vector<std::string>{"at"}, std::nullopt, false);
    EXPECT_EQ(run(s, g, 0, 2, no_at_tolls), std::unexpected(RouteFindError::no_route()));
    EXPECT_TRUE(run(s, g, 0, 2, car_fast()).has_value());
    EXPECT_EQ(run(s, g, 0, 3, car_fast()), std::unexpected(RouteFindError::no_route()));
    EXPECT_EQ(run(s, g, 3, 0, car_fast()), std::unexpected(RouteFindError::no_route()));
    EXPECT_EQ(run(s, g, 0, 4, car_fast()), std::unexpected(RouteFindError::no_route()));
    EXPECT_EQ(run(s, g, 0xFFFFFFFFu, 0, car_fast()), std::unexpected(RouteFindError::no_route()));
  }
}

// Negative lengths (only a corrupt file has them) let labels go round a
// cycle, so parent chains can loop. Every search must still end.
TEST(CorruptGraph, NegativeCycleEndsWithoutHanging) {
  for (Search s : {Search::Bidirectional, Search::EdgeState, Search::Predecessor}) {
    SCOPED_TRACE(int(s));
    Builder b;
    const auto A = b.node(47.0f, 8.0f), B = b.node(47.0f, 8.01f), C = b.node(47.0f, 8.02f),
               D = b.node(47.0f, 8.03f);
    b.d.long_lengths = {-5000.0f};
    fx::GraphEdge neg;
    neg.flags = fx::kFlagLongLength;
    neg.length_dm = 0;  // index 0 into long_lengths
    b.edge(A, B);
    const auto bc = b.edge(B, C);
    b.edge(C, B);
    b.edge(C, D);
    b.d.edges[bc].flags = fx::kFlagLongLength;
    b.d.edges[bc].length_dm = 0;
    b.d.edges[bc + 1].flags = fx::kFlagLongLength;
    b.d.edges[bc + 1].length_dm = 0;
    if (s == Search::EdgeState) b.d.restriction_pairs = {{0, 0}};
    if (s == Search::Predecessor) b.d.osm_triples = {{1, 2, 3}};
    b.d.embed_sections = false;
    const MappedGraph g = open_graph(b.d);
    for (std::uint32_t to : {C, D}) {
      const RouteResult r = run(s, g, A, to, car_short(), 20000);
      if (r) {
        EXPECT_EQ(r->path.front(), A);
        EXPECT_EQ(r->path.back(), to);
      }
    }
  }
}

// An embedded in-edge index whose ranges overlap (the start of D's range
// moved back to 0, so that it covers the in-edges of B and C as well) may
// not give one predecessor-search label to two nodes: B stays reachable, and
// every route is a chain of the graph's edges.
TEST(CorruptGraph, OverlappingInEdgeRangesKeepEachStateOnItsOwnNode) {
  Builder b;
  const auto A = b.node(47.0f, 8.0f), B = b.node(47.01f, 8.0f), C = b.node(47.0f, 8.01f),
             D = b.node(47.01f, 8.01f);
  // A relaxes D before B, and D's range begins with B's in-edge from A.
  b.edge(A, D);
  b.edge(A, B, {.length_dm = 20000});
  b.edge(A, C);
  b.edge(B, D);
  b.edge(C, D);
  b.d.osm_triples = {{1, 2, 3}};  // ids no node has: the predecessor search, nothing forbidden
  const fx::GraphBytes built = fx::build_graph_bytes(b.d);
  std::vector<std::uint8_t> bytes = built.bytes;
  fx::put_u32(bytes, built.layout.rcsr + 12 + 4 * D, 0);
  fx::TempGraphFile f(bytes);
  auto g = MappedGraph::open(f.path());
  ASSERT_TRUE(g.has_value()) << g.error().message();
  const auto has_edge = [&](std::uint32_t u, std::uint32_t v) {
    for (std::uint32_t i : g->out_edges(u))
      if (g->edge_target(i) == v) return true;
    return false;
  };
  for (const auto& [from, to] : {std::pair{A, D}, std::pair{A, B}, std::pair{A, C}, std::pair{B, D}}) {
    const RouteResult r = find_route_predecessor(*g, from, to, car_short(), 10000, std::nullopt);
    ASSERT_TRUE(r.has_value()) << from << "->" << to << ": " << r.error().message();
    EXPECT_EQ(r->path.front(), from);
    EXPECT_EQ(r->path.back(), to);
    for (std::size_t k = 1; k < r->path.size(); ++k)
      EXPECT_TRUE(has_edge(r->path[k - 1], r->path[k])) << r->path[k - 1] << "->" << r->path[k];
  }
}

// Label arrays that draw generations from one counter, as the two
// restricted searches do: after the counter wraps, an array begun again
// with a generation it already used holds no label of that earlier search,
// whichever array took generation 1.
TEST(SearchLabels, AfterTheCounterWrapsNoOldLabelReadsAsCurrent) {
  using Labels = detail::StampedLabels<detail::CostLabel>;
  Labels a, b;
  std::uint32_t gen = 0;
  a.begin(8, detail::next_generation(gen));
  b.begin(8, detail::next_generation(gen));
  ASSERT_EQ(gen, 2u);
  b.at(3).dist = 1.0;
  ASSERT_NE(b.find(3), nullptr);
  gen = 0x3FFFFFFFu;  // the last generation before the wrap
  a.begin(8, detail::next_generation(gen));
  b.begin(8, detail::next_generation(gen));
  ASSERT_EQ(gen, 2u);
  EXPECT_EQ(b.find(3), nullptr);
  EXPECT_EQ(b.at(3).dist, detail::kUnreached);
}

// The search's pop must leave every entry where std::pop_heap leaves it:
// with equal keys (whole-number keys here, so most are tied) the order of
// later pops, and so "Nodes explored", depends on it. Heap sizes pass
// through every parity and depth.
TEST(SearchHeap, PopMovesEntriesAsStdPopHeapDoes) {
  struct E {
    double f;
    std::uint32_t id;
    bool operator==(const E&) const = default;
  };
  const auto later = [](const E& x, const E& y) { return x.f > y.f; };
  std::mt19937 rng(5);
  std::vector<E> mine, theirs;
  std::uint32_t next_id = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned push_in_8 = step < 15000 ? 5 : 2;  // grow to a few thousand, then drain
    if (mine.empty() || rng() % 8 < push_in_8) {
      const E e{double(rng() % 16), next_id++};
      for (auto* h : {&mine, &theirs}) {
        h->push_back(e);
        std::push_heap(h->begin(), h->end(), later);
      }
    } else {
      std::pop_heap(theirs.begin(), theirs.end(), later);
      const E want = theirs.back();
      theirs.pop_back();
      ASSERT_EQ(detail::heap_pop(mine, later), want) << "step " << step;
    }
    ASSERT_EQ(mine, theirs) << "step " << step;
  }
}

TEST(Dispatch, ChoosesTheSearchByRestrictionContent) {
  // Only the edge-state search charges a U-turn at a three-exit junction.
  Builder b;
  const auto S = b.node(47.0f, 8.0f), B = b.node(47.0f, 8.01f), T = b.node(47.0005f, 8.0f),
             X = b.node(47.005f, 8.01f), Y = b.node(46.995f, 8.01f);
  const auto sb = b.edge(S, B);
  const auto bt = b.edge(B, T);
  b.edge(B, X);
  b.edge(B, Y);
  const double plain = b.len(sb) + b.len(bt);
  struct Case {
    bool pairs, triples;
    double cost;
  };
  for (const Case& c : {Case{false, false, plain}, Case{false, true, plain}, Case{true, false, plain + 500},
                        Case{true, true, plain + 500}}) {
    fx::GraphDescription d = b.d;
    if (c.pairs) d.restriction_pairs = {{bt, sb}};
    if (c.triples) d.osm_triples = {{9, 9, 9}};
    const MappedGraph g = open_graph(d);
    const RouteResult r = find_route_with_approach(g, S, T, car_short(), 1000, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->cost, c.cost) << c.pairs << c.triples;
  }
  (void)X, (void)Y;
}

TEST(Approach, RestrictsTheFirstMoveOfTheRestrictedSearches) {
  // Entering A from E, the triple (E, A, B) forbids going on to B; the
  // search then leaves A back towards E and round by C.
  Junction j;
  const auto osm = [&](std::uint32_t n) { return j.b.d.nodes[n].osm_id; };
  j.b.d.osm_triples = {{osm(j.E), osm(j.A), osm(j.B)}};
  const MappedGraph g = open_graph(j.b.d);
  const RouteResult free_start = find_route_with_approach(g, j.A, j.B, car_short(), 1000, std::nullopt);
  ASSERT_TRUE(free_start.has_value());
  EXPECT_THAT(free_start->path, ElementsAre(j.A, j.B));
  for (bool pairs : {false, true}) {
    fx::GraphDescription d = j.b.d;
    if (pairs) d.restriction_pairs = {{j.ce, j.ce}};  // harmless: selects the edge-state search
    const MappedGraph gg = open_graph(d);
    const RouteResult r = find_route_with_approach(gg, j.A, j.B, car_short(), 1000, osm(j.E));
    ASSERT_TRUE(r.has_value()) << pairs;
    EXPECT_THAT(r->path, ElementsAre(j.A, j.E, j.C, j.B)) << pairs;
  }
}

TEST(LogLines, BudgetAndForwardOnlyFallback) {
  Line line(Search::Bidirectional);
  const MappedGraph g = open_graph(line.b.d);
  fx::LogCapture log("korvane_routing::router");
  ASSERT_TRUE(log::enabled(log::Level::Info, "korvane_routing::router"));
  (void)find_route_bidirectional(g, 1, 1, car_fast(), 0);
  EXPECT_THAT(log.take(),
              ElementsAre("INFO Route search hit step limit (0 steps)",
                          "INFO Forward search DID reach end node with cost=0.0, using forward-only path"));
}

// ---- randomized cross-check against plain Dijkstra ----

struct RandomNet {
  fx::GraphDescription d;
  std::vector<std::vector<std::uint32_t>> out;  // edge indices by source
  std::vector<std::uint32_t> src;               // source of each edge
};

// A connected road-like graph: a random spanning tree of two-way roads plus
// random one-way shortcuts, each at least as long as the straight line.
// Restrictions: 0 none, 1 pairs and triples, 2 triples only. With
// `shared_ids` nodes share OpenStreetMap ids, so that states keyed by the
// previous id merge several predecessors.
RandomNet random_net(std::mt19937& rng, int n, int restrictions, bool shared_ids) {
  std::uniform_real_distribution<float> coord(0.0f, 0.03f);
  std::uniform_real_distribution<double> stretch(1.0, 1.6);
  std::uniform_int_distribution<int> cls(0, 14), lim(0, 3);
  RandomNet r;
  for (int i = 0; i < n; ++i)
    r.d.nodes.push_back({47.0f + coord(rng), 8.0f + coord(rng), 5000 + (shared_ids ? i % 5 : i)});
  std::set<std::pair<int, int>> arcs;
  for (int i = 1; i < n; ++i) {
    int p = std::uniform_int_distribution<int>(0, i - 1)(rng);
    arcs.insert({p, i});
    arcs.insert({i, p});
  }
  for (int k = 0; k < n; ++k) {
    int a = std::uniform_int_distribution<int>(0, n - 1)(rng), b = std::uniform_int_distribution<int>(0, n - 1)(rng);
    if (a != b) arcs.insert({a, b});
  }
  r.out.resize(n);
  for (auto [a, b] : arcs) {
    fx::GraphEdge e;
    e.source = a;
    e.target = b;
    e.length_dm = road_dm(r.d.nodes[a], r.d.nodes[b], stretch(rng));
    e.highway_class = static_cast<std::uint8_t>(cls(rng));
    const int l = lim(rng);
    e.speed_limit_kmh = l == 0 ? 0 : static_cast<std::uint8_t>(20 * l + 10);
    r.out[a].push_back(static_cast<std::uint32_t>(r.d.edges.size()));
    r.src.push_back(a);
    r.d.edges.push_back(e);
  }
  if (restrictions) {
    std::bernoulli_distribution pick(0.2);
    for (std::uint32_t a = 0; a < r.d.edges.size(); ++a)
      for (std::uint32_t b : r.out[r.d.edges[a].target])
        if (pick(rng)) {
          if (restrictions == 2 || pick(rng)) r.d.osm_triples.push_back({r.d.nodes[r.src[a]].osm_id,
                                                    r.d.nodes[r.d.edges[a].target].osm_id,
                                                    r.d.nodes[r.d.edges[b].target].osm_id});
          else r.d.restriction_pairs.push_back({a, b});
        }
  }
  return r;
}

// Dijkstra over (node, arriving edge) states, costing edges by the name-keyed
// profile functions; `edge_state` adds the pair test and the sharp-turn
// penalty. Returns the cost to `end`, or nullopt.
std::optional<double> reference(const RandomNet& net, const RoutingProfile& p, std::uint32_t start,
                                std::uint32_t end, bool restricted, bool edge_state) {
  const auto& d = net.d;
  const std::size_t E = d.edges.size();
  const auto cost = [&](std::uint32_t i) {
    const auto& e = d.edges[i];
    const float dist = static_cast<float>(e.length_dm) / 10.0f;
    const auto cls = graph::highway_class_name(e.highway_class);
    const auto lim = e.speed_limit_kmh ? std::optional<std::int16_t>(e.speed_limit_kmh) : std::nullopt;
    return p.car()->compute_cost_inline(cls, lim, false, std::nullopt, dist);
  };
  const auto triple = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
    for (auto& t : d.osm_triples)
      if (t[0] == a && t[1] == b && t[2] == c) return true;
    return false;
  };
  const auto pair = [&](std::uint32_t a, std::uint32_t b) {
    for (auto& q : d.restriction_pairs)
      if (q[0] == a && q[1] == b) return true;
    return false;
  };
  // State s = arriving edge, or E for the start without one.
  std::vector<double> dist(E + 1, std::numeric_limits<double>::infinity());
  using QE = std::pair<double, std::uint32_t>;
  std::priority_queue<QE, std::vector<QE>, std::greater<>> q;
  dist[E] = 0;
  q.push({0.0, static_cast<std::uint32_t>(E)});
  std::optional<double> best;
  while (!q.empty()) {
    auto [g, s] = q.top();
    q.pop();
    if (g > dist[s]) continue;
    const std::uint32_t n = s == E ? start : d.edges[s].target;
    if (n == end) return g;
    for (std::uint32_t i : net.out[n]) {
      const float c = cost(i);
      if (!(c < std::numeric_limits<float>::max())) continue;
      const std::uint32_t t = d.edges[i].target;
      double pen = 0;
      if (restricted && s != E) {
        if (edge_state && pair(s, i)) continue;
        const std::uint32_t prev = net.src[s];
        if (triple(d.nodes[prev].osm_id, d.nodes[n].osm_id, d.nodes[t].osm_id)) continue;
        if (edge_state && net.out[n].size() >= 3) {
          const double b1 = bearing_deg(d.nodes[prev].lat, d.nodes[prev].lon, d.nodes[n].lat, d.nodes[n].lon);
          const double b2 = bearing_deg(d.nodes[n].lat, d.nodes[n].lon, d.nodes[t].lat, d.nodes[t].lon);
          if (turn_angle_deg(b1, b2) > 150.0) pen = SHARP_TURN_PENALTY;
        }
      }
      const double nd = g + static_cast<double>(c) + pen;
      if (nd < dist[i]) {
        dist[i] = nd;
        q.push({nd, i});
      }
    }
  }
  return best;
}

// Re-sums a returned path edge by edge (each ordered node pair has one edge),
// checking every turn it takes is allowed.
double resum(const RandomNet& net, const RoutingProfile& p, const Path& path, bool restricted, bool edge_state) {
  const auto& d = net.d;
  double total = 0;
  std::uint32_t prev_edge = 0xFFFFFFFFu;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    std::uint32_t found = 0xFFFFFFFFu;
    for (std::uint32_t i : net.out[path[k]])
      if (d.edges[i].target == path[k + 1]) found = i;
    EXPECT_NE(found, 0xFFFFFFFFu) << "no edge " << path[k] << "->" << path[k + 1];
    if (found == 0xFFFFFFFFu) return -1;
    const auto& e = d.edges[found];
    const auto lim = e.speed_limit_kmh ? std::optional<std::int16_t>(e.speed_limit_kmh) : std::nullopt;
    total += static_cast<double>(p.car()->compute_cost_inline(graph::highway_class_name(e.highway_class), lim,
                                                              false, std::nullopt,
                                                              static_cast<float>(e.length_dm) / 10.0f));
    if (restricted && prev_edge != 0xFFFFFFFFu) {
      const auto& nodes = d.nodes;
      const std::uint32_t a = net.src[prev_edge], n = path[k], t = path[k + 1];
      for (auto& tr : d.osm_triples)
        EXPECT_FALSE(tr[0] == nodes[a].osm_id && tr[1] == nodes[n].osm_id && tr[2] == nodes[t].osm_id);
      if (edge_state) {
        for (auto& q : d.restriction_pairs) EXPECT_FALSE(q[0] == prev_edge && q[1] == found);
        if (net.out[n].size() >= 3 &&
            turn_angle_deg(bearing_deg(nodes[a].lat, nodes[a].lon, nodes[n].lat, nodes[n].lon),
                           bearing_deg(nodes[n].lat, nodes[n].lon, nodes[t].lat, nodes[t].lon)) > 150.0)
          total += SHARP_TURN_PENALTY;
      }
    }
    prev_edge = found;
  }
  return total;
}

TEST(CrossCheck, CarRoutesMatchPlainDijkstraOnRandomGraphs) {
  std::mt19937 rng(20240611);
  int compared = 0;
  for (int round = 0; round < 60; ++round) {
    RandomNet net = random_net(rng, 12 + round % 25, round % 3, round % 4 == 3);
    const MappedGraph g = open_graph(net.d);
    const bool edge_state = !g.restriction_pairs().empty();
    const bool restricted = edge_state || !g.osm_triples().empty();
    for (const RoutingProfile& p : {car_fast(), car_short()}) {
      for (int q = 0; q < 8; ++q) {
        const std::uint32_t n = static_cast<std::uint32_t>(net.d.nodes.size());
        const std::uint32_t s = std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
        const std::uint32_t t = std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
        SCOPED_TRACE(testing::Message() << "round " << round << " " << p.name() << " " << s << "->" << t);
        const auto want = reference(net, p, s, t, restricted, edge_state);
        const RouteResult got = find_route(g, s, t, p, 10000000);
        if (!want) {
          EXPECT_EQ(got, std::unexpected(RouteFindError::no_route()));
          continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_NEAR(got->cost, *want, 1e-9 * *want);
        ASSERT_FALSE(got->path.empty());
        EXPECT_EQ(got->path.front(), s);
        EXPECT_EQ(got->path.back(), t);
        EXPECT_NEAR(resum(net, p, got->path, restricted, edge_state), got->cost, 1e-9 * *want);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 600);
}

// A 30 x 30 lattice of streets 90 to 130 m long, with a tenth of the streets
// missing and, on request, forbidden edge pairs and OSM node triples at
// about one turn in twelve. Raw generator values only, so that the network
// is the same wherever the test runs.
fx::GraphDescription pinned_net(bool pairs, bool triples) {
  constexpr std::uint32_t kSide = 30;
  std::mt19937 rng(1234);
  Builder b;
  for (std::uint32_t r = 0; r < kSide; ++r)
    for (std::uint32_t c = 0; c < kSide; ++c)
      b.node(47.0f + 0.0009f * float(r) + 0.00002f * float(rng() % 9), 8.0f + 0.0013f * float(c), 1 + r * kSide + c);
  const auto at = [](std::uint32_t r, std::uint32_t c) { return r * kSide + c; };
  std::vector<std::vector<std::uint32_t>> next(kSide * kSide);
  for (std::uint32_t r = 0; r < kSide; ++r)
    for (std::uint32_t c = 0; c < kSide; ++c) {
      if (c + 1 < kSide && rng() % 10 != 0) next[at(r, c)].push_back(at(r, c + 1)), next[at(r, c + 1)].push_back(at(r, c));
      if (r + 1 < kSide && rng() % 10 != 0) next[at(r, c)].push_back(at(r + 1, c)), next[at(r + 1, c)].push_back(at(r, c));
    }
  for (std::uint32_t v = 0; v < next.size(); ++v)
    for (std::uint32_t w : next[v]) {
      fx::GraphEdge e;
      e.length_dm = static_cast<std::uint16_t>(900 + rng() % 400);
      e.highway_class = static_cast<std::uint8_t>(4 + rng() % 8);
      b.edge(v, w, e);
    }
  for (std::uint32_t a = 0; a < b.d.edges.size(); ++a)
    for (std::uint32_t x = 0; x < b.d.edges.size(); ++x) {
      if (b.d.edges[x].source != b.d.edges[a].target || b.d.edges[x].target == b.d.edges[a].source) continue;
      if (rng() % 12 != 0) continue;
      if (pairs && rng() % 2 == 0) b.d.restriction_pairs.push_back({a, x});
      else if (triples)
        b.d.osm_triples.push_back({b.d.nodes[b.d.edges[a].source].osm_id, b.d.nodes[b.d.edges[a].target].osm_id,
                                   b.d.nodes[b.d.edges[x].target].osm_id});
    }
  return b.d;
}

std::uint64_t path_hash(const Path& p) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint32_t v : p) h = (h ^ v) * 1099511628211ull;
  return h;
}

// Every search keeps its route, its cost to the bit and its pops on a
// network of some size, car-fast rows first: a faster search must still pop
// exactly as before.
TEST(Exactness, EverySearchKeepsItsRouteCostAndPops) {
  struct Row {
    Search search;
    std::uint32_t from, to;
    std::size_t nodes;
    std::uint64_t hash;
    std::uint64_t cost_bits;
    std::uint64_t pops;
  };
  const Row rows[] = {
      {Search::Bidirectional, 0, 899, 59, 0x8f8664b50d454e5full, 0x407d9cc3cd800000ull, 2126},
      {Search::Bidirectional, 29, 870, 59, 0x67c51e8c3102dbaeull, 0x407e371d20000000ull, 2114},
      {Search::Bidirectional, 415, 3, 36, 0xf33634b478252c3eull, 0x4071f072ae800000ull, 1517},
      {Search::Bidirectional, 612, 288, 18, 0xc9f60a5505f31413ull, 0x4062eb15b9000000ull, 771},
      {Search::Bidirectional, 0, 899, 59, 0x3567391f75f6c42dull, 0x40b707cccd000000ull, 2199},
      {Search::Bidirectional, 29, 870, 59, 0xcc8cc29cf325883dull, 0x40b7214ccb000000ull, 2182},
      {Search::Bidirectional, 415, 3, 36, 0xdd00b186ac3484d8ull, 0x40abd30000000000ull, 939},
      {Search::Bidirectional, 612, 288, 18, 0xe6bfe25bbe6b017aull, 0x409c3ecccc000000ull, 267},
      {Search::EdgeState, 0, 899, 61, 0x92ad23ee5d537061ull, 0x407eb4e707800000ull, 3121},
      {Search::EdgeState, 29, 870, 59, 0x8331dac30f7aa02cull, 0x407f825f07800000ull, 3137},
      {Search::EdgeState, 415, 3, 36, 0x390ef9408173f74eull, 0x407222793c000000ull, 2456},
      {Search::EdgeState, 612, 288, 18, 0xaba324ad9b20df7bull, 0x406300db92000000ull, 928},
      {Search::EdgeState, 0, 899, 59, 0x055e79c8b6a3df87ull, 0x40b743199a800000ull, 2861},
      {Search::EdgeState, 29, 870, 59, 0x66f834d963ca792eull, 0x40b7624ccc800000ull, 3159},
      {Search::EdgeState, 415, 3, 36, 0x5d6e46e55f9656fdull, 0x40abff0001000000ull, 1245},
      {Search::EdgeState, 612, 288, 18, 0x9d5d84f29ee735b8ull, 0x409cff3334000000ull, 192},
      {Search::Predecessor, 0, 899, 59, 0x34a0050de550db38ull, 0x407e53ced8800000ull, 3146},
      {Search::Predecessor, 29, 870, 59, 0x5b29efdc4501cadcull, 0x407f0472b5800000ull, 3139},
      {Search::Predecessor, 415, 3, 36, 0x4fe5b867bce11a32ull, 0x4072b28a72800000ull, 2555},
      {Search::Predecessor, 612, 288, 18, 0xff00bebd354a79bcull, 0x4063d75257000000ull, 1049},
      {Search::Predecessor, 0, 899, 59, 0x57c4777447021fe9ull, 0x40b742e666800000ull, 2714},
      {Search::Predecessor, 29, 870, 59, 0xdfd3ecab676e5074ull, 0x40b7781999800000ull, 2761},
      {Search::Predecessor, 415, 3, 36, 0xe9115f40f2662146ull, 0x40abef0000000000ull, 1191},
      {Search::Predecessor, 612, 288, 18, 0x5f17c802fd1b8622ull, 0x409c446668000000ull, 247},
  };
  const MappedGraph plain = open_graph(pinned_net(false, false));
  const MappedGraph pairs = open_graph(pinned_net(true, true));
  const MappedGraph triples = open_graph(pinned_net(false, true));
  ASSERT_TRUE(plain.restriction_pairs().empty() && plain.osm_triples().empty());
  ASSERT_FALSE(pairs.restriction_pairs().empty());
  ASSERT_TRUE(triples.restriction_pairs().empty() && !triples.osm_triples().empty());
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const Row& w = rows[k];
    SCOPED_TRACE(testing::Message() << "row " << k);
    const MappedGraph& g = w.search == Search::Bidirectional ? plain : w.search == Search::EdgeState ? pairs : triples;
    const RouteResult r = run(w.search, g, w.from, w.to, k % 8 < 4 ? car_fast() : car_short());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->path.size(), w.nodes);
    EXPECT_EQ(path_hash(r->path), w.hash);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->cost), w.cost_bits);
    EXPECT_EQ(r->nodes_explored, w.pops);
  }
}
}  // namespace
}  // namespace korvane_routing::router
