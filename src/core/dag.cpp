/*
 * Holds a workflow's task graph as ordered successor lists plus in-degree counts, both filled by
 * add_edge. topological_sort runs Kahn's algorithm over them, consuming the counts and storing the
 * result in top_order. predecessors walks the same lists the other way, and to_json dumps all
 * three members.
 */
#include "core/dag.h"

#include <algorithm>
#include <deque>

#include "core/wendral_exception.h"

namespace wendral {

void DAG::add_edge(std::string_view u, std::string_view v) {
  graph[u].emplace_back(v);
  in_degree[v] += 1;
}

void DAG::topological_sort() {
  std::deque<std::string> queue;
  for (const auto& [node, successors] : graph) {
    // Reading a pure source through operator[] also adds it to in_degree with 0, so the seed order
    // follows graph's order.
    if (in_degree[node] == 0) queue.push_back(node);
  }
  std::vector<std::string> order;
  while (!queue.empty()) {
    std::string node = std::move(queue.front());
    queue.pop_front();
    // Reading the node's successors adds a node that was only a target; take a copy, since adding
    // may move the graph's storage.
    std::vector<std::string> next = graph[node];
    order.push_back(std::move(node));
    for (const auto& successor : next) {
      std::int64_t& degree = in_degree[successor];
      degree -= 1;
      if (degree == 0) queue.push_back(successor);
    }
  }
  // Nodes on a cycle never reach in-degree 0, so they never enter order; graph by now also holds
  // every target that was reached.
  if (order.size() != graph.size()) {
    throw WendralException(error_codes::kWorkflowInit, error_heads::kWorkflowInit,
                           "The graph has at least one cycle.");
  }
  top_order = std::move(order);
}

std::vector<std::string> DAG::predecessors(std::string_view node) const {
  std::vector<std::string> out;
  for (const auto& [candidate, successors] : graph) {
    if (std::find(successors.begin(), successors.end(), node) != successors.end()) {
      out.push_back(candidate);
    }
  }
  return out;
}

Json DAG::to_json() const {
  Json nodes = Json::object();
  for (const auto& [node, successors] : graph) nodes[node] = successors;
  Json degrees = Json::object();
  for (const auto& [node, degree] : in_degree) degrees[node] = degree;
  return {{"graph", std::move(nodes)}, {"in_degree", std::move(degrees)}, {"top_order", top_order}};
}

}  // namespace wendral
