// Counts the nodes of a syntax tree the way the language's own tree walk does (operators and
// load contexts are nodes there, and the root counts too), for the 5000-node limit, and measures
// how deeply it nests. Iterative, so any tree the parser builds can be measured. Pure.
#pragma once

#include <cstddef>

#include "expr/ast.h"

namespace wendral::expr {

size_t count_nodes(const Node& root);

struct TreeShape {
  // Nodes on the longest path from the root down to a leaf (operators and contexts not counted).
  size_t depth = 0;
  // The most levels on one path that the evaluator enters through a C++ call: operators below
  // operators and the links of a chain (x.a.b()[0]) are evaluated in loops and do not count.
  size_t nesting = 0;
};

TreeShape tree_shape(const Node& root);

// Whether the evaluator takes `n` on its explicit operator stack.
inline bool is_operator_node(const Node* n) {
  return n != nullptr && (n->kind == NodeKind::binop || n->kind == NodeKind::unaryop);
}

// Attribute reads, subscripts and calls: the links of a chain, each applied to the value of the
// one below it (its chain object).
inline bool is_chain_link(const Node* n) {
  return n != nullptr && (n->kind == NodeKind::attribute || n->kind == NodeKind::subscript ||
                          n->kind == NodeKind::call);
}

// The node whose value a link applies to: a call's callee, or for a method call (its callee is
// an attribute, read by the call itself) the attribute's object.
inline const Node* chain_object(const Node* link) {
  const Node* below = link->kids[0];
  if (link->kind == NodeKind::call && below->kind == NodeKind::attribute) return below->kids[0];
  return below;
}

}  // namespace wendral::expr
