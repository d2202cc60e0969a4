#include "expr/node_count.h"

#include <algorithm>

namespace wendral::expr {

namespace {

size_t count(const Node* n) {
  if (n == nullptr) return 0;
  size_t total = 1;
  for (const Node* k : n->kids) total += count(k);
  switch (n->kind) {
    case NodeKind::name:
    case NodeKind::attribute:
    case NodeKind::subscript:
    case NodeKind::starred:
    case NodeKind::list:
    case NodeKind::tuple:
      total += 1;
      break;  // the load or store context
    case NodeKind::binop:
    case NodeKind::unaryop:
    case NodeKind::boolop:
      total += 1;
      break;  // the operator
    case NodeKind::compare:
      total += n->ops.size();
      break;
    case NodeKind::lambda:
      total += 1;
      break;  // the arguments record
    default:
      break;
  }
  return total;
}

size_t depth(const Node* n) {
  if (n == nullptr) return 0;
  size_t deepest = 0;
  for (const Node* k : n->kids) deepest = std::max(deepest, depth(k));
  return deepest + 1;
}

}  // namespace

size_t tree_depth(const Node& root) {
  return depth(&root);
}

size_t count_nodes(const Node& root) {
  return 1 + count(&root);
}  // 1: the expression root

}  // namespace wendral::expr
