#include "expr/node_count.h"

#include <algorithm>
#include <vector>

namespace wendral::expr {

namespace {

// The context or operator nodes the language's tree has beside this one.
size_t extra_nodes(const Node& n) {
  switch (n.kind) {
    case NodeKind::name:
    case NodeKind::attribute:
    case NodeKind::subscript:
    case NodeKind::starred:
    case NodeKind::list:
    case NodeKind::tuple:
      return 1;  // the load or store context
    case NodeKind::binop:
    case NodeKind::unaryop:
    case NodeKind::boolop:
      return 1;  // the operator
    case NodeKind::compare:
      return n.ops.size();
    case NodeKind::lambda:
      return 1;  // the arguments record
    default:
      return 0;
  }
}

// Whether the evaluator reaches `kid` of `parent` without a C++ call of its own: an operator's
// operator operand, the next link down a chain, a method call's callee.
bool continues(const Node* parent, const Node* kid) {
  if (is_operator_node(parent)) return is_operator_node(kid);
  if (!is_chain_link(parent) || kid != parent->kids[0]) return false;
  if (parent->kind == NodeKind::call && kid->kind == NodeKind::attribute) return true;
  return is_chain_link(kid);
}

}  // namespace

size_t count_nodes(const Node& root) {
  size_t total = 1;  // the expression root
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* n = pending.back();
    pending.pop_back();
    total += 1 + extra_nodes(*n);
    for (const Node* k : n->kids)
      if (k != nullptr) pending.push_back(k);
  }
  return total;
}

TreeShape tree_shape(const Node& root) {
  struct Step {
    const Node* node;
    size_t depth;  // including this node
    size_t nesting;
  };
  TreeShape shape;
  std::vector<Step> pending{{&root, 1, 1}};
  while (!pending.empty()) {
    Step s = pending.back();
    pending.pop_back();
    shape.depth = std::max(shape.depth, s.depth);
    shape.nesting = std::max(shape.nesting, s.nesting);
    for (const Node* k : s.node->kids)
      if (k != nullptr)
        pending.push_back({k, s.depth + 1, s.nesting + (continues(s.node, k) ? 0 : 1)});
  }
  return shape;
}

}  // namespace wendral::expr
