// DAG: the task graph of a workflow. An edge from A to B means B runs after A. Nodes are task
// names; reading a node that is not there adds it, so the order in which nodes were first read
// or linked decides ties when sorting. A value type; not synchronised (a loaded workflow's graph
// is only read during its run).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_map.h"
#include "infra/json.h"

namespace wendral {

class DAG {
 public:
  // Successors of each node, in the order the edges were added. A node is here once it has been
  // the source of an edge or read through successors(); a node that is only a target is not,
  // until the sort reads its successors.
  OrderedMap<std::vector<std::string>> graph;
  // Edges into each node.
  OrderedMap<std::int64_t> in_degree;
  // The order found by the last sort; empty until then.
  std::vector<std::string> top_order;

  // The successors of `node`, adding it with none when absent.
  std::vector<std::string>& successors(std::string_view node) { return graph[node]; }

  void add_edge(std::string_view u, std::string_view v);

  // Kahn's sort: a first-in-first-out queue seeded with the nodes of `graph` whose in-degree is 0,
  // in the order they entered `graph`; a successor joins the queue when its in-degree reaches 0.
  // Consumes the in-degrees, so a graph is sorted once. Raises "WENDRAL-1110"
  // "Workflow Initialization Error" "The graph has at least one cycle." when some node is never
  // ready.
  void topological_sort();

  // The nodes whose successors contain `node`, in the order of `graph`.
  std::vector<std::string> predecessors(std::string_view node) const;

  // {"graph": {...}, "in_degree": {...}, "top_order": [...]}
  Json to_json() const;
};

}  // namespace wendral
