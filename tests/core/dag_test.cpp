/*
 * Tests DAG. A node is registered when its successors are read, add_edge records edges and
 * per-target in-degrees, and topological_sort fills top_order. The sort takes nodes in the order
 * they become ready, breaking ties by the order in which nodes were first entered. A cycle throws
 * a WendralException with code WENDRAL-1110.
 */
#include "core/dag.h"

#include <gtest/gtest.h>

#include "core/wendral_exception.h"

namespace wendral {
namespace {

using Names = std::vector<std::string>;
using Edges = std::vector<std::pair<std::string, std::string>>;

DAG make_dag(const Names& nodes, const Edges& edges) {
  DAG dag;
  // Reading successors only registers the node, with no edges, which is how make_dag enters
  // isolated nodes and fixes their entry order.
  for (const auto& node : nodes) dag.successors(node);
  for (const auto& [u, v] : edges) dag.add_edge(u, v);
  return dag;
}

// In the last case only a starts without predecessors. Taking a frees b and then d in edge order,
// and b frees c, so the result is a, b, d, c, even though d, c and b were entered first. In the
// fourth case b is entered before a through the first edge, so b comes first.
TEST(DAG, SortsByReadinessWithEntryOrderBreakingTies) {
  struct Case {
    Names nodes;
    Edges edges;
    Names order;
  } cases[] = {
      {{"a", "b", "c"}, {{"c", "a"}, {"c", "b"}}, {"c", "a", "b"}},
      {{"a", "b"}, {}, {"a", "b"}},
      // x was never entered: it is only a target until the sort reads it.
      {{"a"}, {{"a", "x"}}, {"a", "x"}},
      {{}, {{"b", "c"}, {"a", "c"}}, {"b", "a", "c"}},
      {{"d", "c", "b", "a"}, {{"a", "b"}, {"b", "c"}, {"a", "d"}}, {"a", "b", "d", "c"}},
  };
  for (const auto& c : cases) {
    DAG dag = make_dag(c.nodes, c.edges);
    dag.topological_sort();
    EXPECT_EQ(dag.top_order, c.order);
  }
}

TEST(DAG, CycleRaisesWorkflowInitialisationError) {
  for (const Edges& edges : {Edges{{"a", "a"}}, Edges{{"a", "b"}, {"b", "a"}},
                             Edges{{"s", "a"}, {"a", "b"}, {"b", "a"}}}) {
    DAG dag = make_dag({}, edges);
    try {
      dag.topological_sort();
      ADD_FAILURE() << "no cycle found";
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), "WENDRAL-1110");
      EXPECT_EQ(e.error_head(), "Workflow Initialization Error");
      EXPECT_EQ(e.msg(), "The graph has at least one cycle.");
    }
  }
}

TEST(DAG, ReadingAddsNodesAndPredecessorsScanTheGraph) {
  DAG dag;
  dag.add_edge("a", "c");
  dag.add_edge("b", "c");
  dag.add_edge("a", "b");
  // graph holds only nodes entered as sources; c, which is only a target, is counted in in_degree
  // until the sort adds it.
  EXPECT_EQ(dag.graph.size(), 2u);  // c is only a target
  EXPECT_FALSE(dag.graph.contains("c"));
  EXPECT_EQ(dag.in_degree.at("c"), 2);
  EXPECT_EQ(dag.graph.at("a"), (Names{"c", "b"}));
  // predecessors scans every graph entry for the node among its successors. For the sort, a frees
  // b, and c is freed only once both a and b are taken, giving a, b, c.
  EXPECT_EQ(dag.predecessors("c"), (Names{"a", "b"}));
  EXPECT_TRUE(dag.predecessors("a").empty());
  EXPECT_TRUE(dag.top_order.empty());
  dag.topological_sort();
  EXPECT_EQ(dag.top_order, (Names{"a", "b", "c"}));
  EXPECT_TRUE(dag.graph.contains("c"));
  EXPECT_EQ(dag.to_json()["top_order"], Json::array({"a", "b", "c"}));
}

}  // namespace
}  // namespace wendral
