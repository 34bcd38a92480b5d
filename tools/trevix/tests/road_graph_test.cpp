/*
 * Tests RoadGraph: its node and edge insertion rules, great_circle_km, and the route search, whose
 * paths never step straight back along the edge just taken. The main test builds small random
 * networks in five cost styles, compares every start-goal pair with a brute-force relaxation over
 * directed-edge states, and, for searches that exhaust the graph, checks the Reachable set they
 * fill and what reach_outside reports from each node. Smaller tests pin the heuristic bound, step
 * limit, unknown ids, one-way edges and cost replacement.
 */
#include "road_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using trevix::road_graph::great_circle_km;
using trevix::road_graph::Reachable;
using trevix::road_graph::RoadGraph;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using EdgeMap = std::map<std::pair<std::int64_t, std::int64_t>, float>;

// Cheapest no-straight-back cost by exhaustive relaxation over (from, to)
// states until nothing improves; infinity when the goal is unreachable.
double brute_force_cost(const EdgeMap& edges, std::int64_t start, std::int64_t goal) {
  // Same start and goal costs nothing, matching route's single-node path.
  if (start == goal) return 0.0;
  const double inf = std::numeric_limits<double>::infinity();
  std::map<std::pair<std::int64_t, std::int64_t>, double> best;
  // Each state is a directed edge, valued at the cheapest walk from start that ends by taking it;
  // only edges leaving start are seeded.
  for (const auto& [pair, cost] : edges) best[pair] = pair.first == start ? cost : inf;
  // Passes repeat until nothing improves; edge costs are never negative, so the values settle.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [in, in_cost] : best) {
      if (in_cost == inf) continue;
      for (const auto& [out, out_cost] : edges) {
        // An edge extends a state when it starts where the state ends and does not go back to the
        // state's source: after 1 -> 2, the edge 2 -> 1 is skipped but 2 -> 3 is taken.
        if (out.first != in.second || out.second == in.first) continue;
        const double c = in_cost + out_cost;
        // Every edge was seeded, so best[out] finds an existing entry and adds none while best is
        // being iterated.
        if (c < best[out]) {
          best[out] = c;
          changed = true;
        }
      }
    }
  }
  double answer = inf;
  for (const auto& [pair, cost] : best) {
    // The goal's cost is its cheapest incoming state; with none it stays infinite.
    if (pair.second == goal) answer = std::fmin(answer, cost);
  }
  return answer;
}

// The graph under test beside a plain copy of its edges and its node ids in insertion order, so
// the brute force sees the same costs.
struct RandomNetwork {
  RoadGraph graph;
  EdgeMap edges;  // what the graph should hold after replacements
  std::vector<std::int64_t> ids;
};

enum class CostKind { CarSeconds, EvLike, BelowChord, Arbitrary, WithFreeEdges };

void make_network(std::mt19937_64& rng, CostKind kind, RandomNetwork& net) {
  // 2 to 8 nodes, placed within 0.02 degree of 47 N, 8 E.
  std::uniform_int_distribution<int> node_count(2, 8);
  std::uniform_real_distribution<float> coord(0.0f, 0.02f);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int n = node_count(rng);
  for (int i = 0; i < n; ++i) {
    const std::int64_t id = 1000 + 7 * i - 20;  // includes negative ids
    // Some nodes share a position, giving edges without a chord.
    const float lat = i > 0 && unit(rng) < 0.15 ? net.graph.node(net.ids.back())->lat : 47.0f + coord(rng);
    const float lon = i > 0 && unit(rng) < 0.15 ? net.graph.node(net.ids.back())->lon : 8.0f + coord(rng);
    ASSERT_TRUE(net.graph.add_node(id, id, lat, lon));
    net.ids.push_back(id);
  }
  std::uniform_int_distribution<int> pick(0, n - 1);
  // Up to 3n edges; endpoints may repeat, giving self-loops and replacements of earlier pairs,
  // which net.edges mirrors by overwriting.
  std::uniform_int_distribution<int> edge_count(0, 3 * n);
  const int m = edge_count(rng);
  for (int j = 0; j < m; ++j) {
    const std::int64_t from = net.ids[pick(rng)];
    const std::int64_t to = net.ids[pick(rng)];
    const double chord_m = 1000.0 * great_circle_km(net.graph.node(from)->lat, net.graph.node(from)->lon,
                                                    net.graph.node(to)->lat, net.graph.node(to)->lon);
    double cost = 0.0;
    // CarSeconds is metres times 3.6 over a speed of 10 to 130, i.e. seconds over a route 1 to 2
    // times the chord; EvLike adds a fixed 0.1 per edge; Arbitrary ignores geometry; WithFreeEdges
    // makes about 30% of edges free.
    switch (kind) {
      case CostKind::CarSeconds: cost = chord_m * (1.0 + unit(rng)) * 3.6 / (10.0 + 120.0 * unit(rng)); break;
      case CostKind::EvLike: cost = 0.1 + chord_m * (0.0001 + 0.001 * unit(rng)); break;
      case CostKind::BelowChord: cost = chord_m * (0.2 + 1.5 * unit(rng)); break;
      case CostKind::Arbitrary: cost = 100.0 * unit(rng); break;
      case CostKind::WithFreeEdges: cost = unit(rng) < 0.3 ? 0.0 : chord_m * unit(rng); break;
    }
    // The map keeps the same float the graph stores, so both sides sum identical values.
    const auto c = static_cast<float>(cost);
    ASSERT_TRUE(net.graph.add_edge(from, to, c));
    net.edges[{from, to}] = c;
    if (unit(rng) < 0.1) {
      // An edge to an unknown node is refused and must leave the graph unchanged.
      EXPECT_FALSE(net.graph.add_edge(from, 424242, 1.0f));
    }
  }
}

TEST(RoadGraphSearch, MatchesBruteForceOnRandomNetworks) {
  // A fixed seed makes a failing round reproducible from its trace.
  std::mt19937_64 rng(20261216);
  int joined_others = 0;  // nodes with roads, besides the start, whose reach an exhausted search tells
  for (CostKind kind : {CostKind::CarSeconds, CostKind::EvLike, CostKind::BelowChord, CostKind::Arbitrary,
                        CostKind::WithFreeEdges}) {
    for (int round = 0; round < 300; ++round) {
      RandomNetwork net;
      // ASSERTs inside make_network only return from it, so this stops the test if one fired.
      ASSERT_NO_FATAL_FAILURE(make_network(rng, kind, net));
      for (std::int64_t start : net.ids) {
        for (std::int64_t goal : net.ids) {
          SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " round " << round << " "
                                          << start << " -> " << goal);
          const double expected = brute_force_cost(net.edges, start, goal);
          auto path = net.graph.route(start, goal, 1'000'000);
          ASSERT_TRUE(path.has_value()) << path.error().message();
          // An unreachable goal yields an empty path, not an error.
          if (std::isinf(expected)) {
            EXPECT_THAT(*path, IsEmpty());
            continue;
          }
          ASSERT_FALSE(path->empty());
          EXPECT_EQ(path->front(), start);
          EXPECT_EQ(path->back(), goal);
          double cost = 0.0;
          for (std::size_t i = 0; i + 1 < path->size(); ++i) {
            auto edge = net.edges.find({(*path)[i], (*path)[i + 1]});
            ASSERT_NE(edge, net.edges.end()) << "step over a missing edge";
            cost += edge->second;
            if (i + 2 < path->size()) {
              EXPECT_NE((*path)[i + 2], (*path)[i]) << "straight-back step";
            }
          }
          // Relative tolerance, since float costs are summed in different orders here and in the
          // brute force.
          EXPECT_NEAR(cost, expected, 1e-9 * std::fmax(1.0, expected));
        }
        // A search that finds nothing knows every goal reachable from its
        // start, whatever goal it was given.
        for (std::int64_t goal : net.ids) {
          Reachable reached;
          auto path = net.graph.route(start, goal, 1'000'000, &reached);
          ASSERT_TRUE(path.has_value());
          // reached is filled exactly when no path was found.
          ASSERT_EQ(reached.filled(), path->empty());
          if (!reached.filled()) continue;
          for (std::int64_t other : net.ids) {
            if (other == start) continue;
            // For every node but the start, membership must equal brute-force reachability.
            EXPECT_EQ(reached.contains(other), !std::isinf(brute_force_cost(net.edges, start, other)))
                << "kind " << static_cast<int>(kind) << " round " << round << " " << start << " -> " << other;
          }
          EXPECT_FALSE(reached.contains(424242));
          // Any node's paths reach only what they reach before joining those
          // roads, and what the search reached.
          for (std::int64_t from : net.ids) {
            // With a limit of 64, a returned list holds only nodes reachable from `from`, and
            // together with reached it covers everything `from` can reach.
            const auto before = net.graph.reach_outside(from, reached, 64);
            if (!before) continue;
            // Counts nodes other than the start that have roads and got an answer.
            joined_others += from != start && net.graph.has_out_edges(from);
            // With no room outside, only a node whose every road it took.
            EXPECT_EQ(net.graph.reach_outside(from, reached, 0).has_value(), before->size() == 1);
            for (std::int64_t on_the_way : *before) {
              if (on_the_way == from) continue;
              EXPECT_FALSE(std::isinf(brute_force_cost(net.edges, from, on_the_way))) << from << " -> " << on_the_way;
            }
            for (std::int64_t to : net.ids) {
              if (to == from || std::isinf(brute_force_cost(net.edges, from, to))) continue;
              EXPECT_TRUE(reached.contains(to) || std::find(before->begin(), before->end(), to) != before->end())
                  << "round " << round << " " << from << " -> " << to;
            }
          }
          // Only the first exhausted search per start is examined.
          break;
        }
      }
    }
  }
  // Makes sure the random networks exercised reach_outside from many nodes besides the start.
  EXPECT_GT(joined_others, 100);
}

TEST(RoadGraphSearch, HeuristicIsTightButNeverAboveTheRemainingCost) {
  // Two steps whose cost equals their chord (the smallest ratio in the graph)
  // against a direct edge 0.1% dearer than its chord: a heuristic a little too
  // large would settle on the direct edge first.
  RoadGraph g;
  g.add_node(1, 1, 47.0f, 8.0f);
  g.add_node(2, 2, 47.01f, 8.0f);
  g.add_node(3, 3, 47.02f, 8.0f);
  // Chords in kilometres serve as costs, giving the two steps a cost-to-chord ratio of 1.
  auto chord = [&](std::int64_t a, std::int64_t b) {
    return great_circle_km(g.node(a)->lat, g.node(a)->lon, g.node(b)->lat, g.node(b)->lon);
  };
  g.add_edge(1, 2, chord(1, 2));
  g.add_edge(2, 3, chord(2, 3));
  g.add_edge(1, 3, 1.001f * chord(1, 3));
  // On one meridian, 1 -> 2 -> 3 costs about 2.224 km against about 2.226 km direct, so only a
  // heuristic at most the remaining cost finds the two-step path.
  auto path = g.route(1, 3, 100);
  ASSERT_TRUE(path.has_value());
  EXPECT_THAT(*path, ElementsAre(1, 2, 3));
}

TEST(RoadGraphSearch, SameStartAndEndIsTheSingleNode) {
  RoadGraph g;
  g.add_node(5, 5, 47.0f, 8.0f);
  // A step limit of 0 suffices because start equals goal.
  auto path = g.route(5, 5, 0);
  ASSERT_TRUE(path.has_value());
  EXPECT_THAT(*path, ElementsAre(5));
}

TEST(RoadGraphSearch, UnknownEndsAreErrorsNamingTheId) {
  RoadGraph g;
  g.add_node(1, 1, 47.0f, 8.0f);
  auto bad_start = g.route(77, 1, 100);
  ASSERT_FALSE(bad_start.has_value());
  EXPECT_THAT(bad_start.error().message(), HasSubstr("77"));
  auto bad_end = g.route(1, 88, 100);
  ASSERT_FALSE(bad_end.has_value());
  EXPECT_THAT(bad_end.error().message(), HasSubstr("88"));
}

TEST(RoadGraphSearch, StepLimitIsAnErrorButEnoughStepsFindTheRoute) {
  RoadGraph g;
  constexpr int kNodes = 50;
  for (int i = 1; i <= kNodes; ++i) g.add_node(i, i, 47.0f + 0.001f * i, 8.0f);
  for (int i = 1; i < kNodes; ++i) {
    g.add_edge(i, i + 1, 1.0f);
    g.add_edge(i + 1, i, 1.0f);
  }
  // Node 50 is 49 edges from node 1, beyond a 10-step limit; with 50 the path lists all 50 nodes.
  auto limited = g.route(1, kNodes, 10);
  ASSERT_FALSE(limited.has_value());
  EXPECT_THAT(limited.error().message(), HasSubstr("step limit of 10"));

  auto found = g.route(1, kNodes, kNodes);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kNodes));
}

TEST(RoadGraphSearch, OneWayEdgesAreFollowedOnlyForwards) {
  RoadGraph g;
  g.add_node(1, 1, 47.0f, 8.0f);
  g.add_node(2, 2, 47.001f, 8.0f);
  g.add_edge(1, 2, 3.0f);
  auto back = g.route(2, 1, 100);
  ASSERT_TRUE(back.has_value());
  // Only 1 -> 2 exists, so going back finds nothing: an empty path, not an error.
  EXPECT_THAT(*back, IsEmpty());
}

TEST(RoadGraphBuild, NodeRules) {
  RoadGraph g;
  // Id 0 is refused.
  EXPECT_FALSE(g.add_node(0, 0, 47.0f, 8.0f));
  EXPECT_TRUE(g.add_node(-3, 9, 47.5f, 8.5f));
  // A repeated id is refused and the first node's data stays.
  EXPECT_FALSE(g.add_node(-3, 10, 1.0f, 1.0f));
  EXPECT_EQ(g.node_count(), 1u);
  EXPECT_FALSE(g.node(0).has_value());
  const auto n = g.node(-3);
  ASSERT_TRUE(n.has_value());
  // The second argument is what node() reports as osm_id.
  EXPECT_EQ(n->osm_id, 9);
  EXPECT_EQ(n->lat, 47.5f);
  EXPECT_EQ(n->lon, 8.5f);
}

TEST(RoadGraphBuild, EdgeRules) {
  RoadGraph g;
  g.add_node(1, 1, 47.0f, 8.0f);
  g.add_node(2, 2, 47.001f, 8.0f);
  g.add_node(3, 3, 47.002f, 8.0f);

  EXPECT_FALSE(g.add_edge(1, 99, 1.0f));
  EXPECT_FALSE(g.add_edge(99, 1, 1.0f));
  // NaN and negative costs are refused.
  EXPECT_FALSE(g.add_edge(1, 2, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(g.add_edge(1, 2, -1.0f));
  EXPECT_TRUE(g.add_edge(1, 3, 5.0f));
  EXPECT_TRUE(g.add_edge(1, 2, 7.0f));
  EXPECT_TRUE(g.add_edge(1, 3, 2.0f));  // replaces, keeps its place

  const auto out = g.out_edges(1);
  ASSERT_EQ(out.size(), 2u);
  // Order follows first insertion: 1 -> 3 before 1 -> 2, with 1 -> 3 now at cost 2.
  EXPECT_EQ(out[0].to, 3);
  EXPECT_EQ(out[0].cost, 2.0f);
  EXPECT_EQ(out[1].to, 2);
  EXPECT_EQ(out[1].cost, 7.0f);
  // The replacement did not add a second edge.
  EXPECT_EQ(g.edge_count(), 2u);
  EXPECT_TRUE(g.has_out_edges(1));
  EXPECT_FALSE(g.has_out_edges(2));
  EXPECT_THAT(g.out_edges(2), IsEmpty());
  // Unknown ids give an empty list rather than an error.
  EXPECT_THAT(g.out_edges(99), IsEmpty());
  EXPECT_FALSE(g.has_out_edges(99));
}

TEST(RoadGraphBuild, ReplacedCostIsTheOneSearched) {
  // Raising a cost must not leave the search on the old, cheaper edge; and
  // lowering one far below its chord must still be found (heuristic bound).
  RoadGraph g;
  g.add_node(1, 1, 47.0f, 8.0f);
  g.add_node(2, 2, 47.01f, 8.0f);
  g.add_node(3, 3, 47.02f, 8.0f);
  g.add_edge(1, 3, 1.0f);
  g.add_edge(1, 2, 1.0f);
  g.add_edge(2, 3, 1.0f);
  // Raising 1 -> 3 to 5 makes the two-step route, at 2, the cheaper one.
  g.add_edge(1, 3, 5.0f);
  auto via = g.route(1, 3, 100);
  ASSERT_TRUE(via.has_value());
  EXPECT_THAT(*via, ElementsAre(1, 2, 3));
  // 0.001 is far below the roughly 2.2 km chord between nodes 1 and 3, yet the direct edge must
  // win.
  g.add_edge(1, 3, 0.001f);
  auto direct = g.route(1, 3, 100);
  ASSERT_TRUE(direct.has_value());
  EXPECT_THAT(*direct, ElementsAre(1, 3));
}

TEST(RoadGraphDistance, GreatCircleKilometres) {
  struct Case {
    float lat1, lon1, lat2, lon2;
    double km, tolerance;
  };
  // 111.19508 km per degree on the equator fits a sphere of about 6371 km; the longitude step at
  // 47 N is the latitude step times cos 47 (0.11119 x 0.682 = 0.07583); 180 degrees is half a
  // circumference; equal points give exactly 0.
  for (const Case& c : {Case{0, 0, 0, 1, 111.19508, 1e-4}, Case{47, 8, 47, 8.001f, 0.07583, 1e-4},
                        Case{47, 8, 47.001f, 8, 0.11119, 1e-4}, Case{47, 8, 47, 8, 0.0, 0.0},
                        Case{0, 0, 0, 180, 20015.115, 1e-2}}) {
    EXPECT_NEAR(great_circle_km(c.lat1, c.lon1, c.lat2, c.lon2), c.km, c.tolerance)
        << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2;
  }
}

}  // namespace
