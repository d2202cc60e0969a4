// Counts the nodes of a syntax tree the way the language's own tree walk does (operators and
// load contexts are nodes there, and the root counts too), for the 5000-node limit. Pure.
#pragma once

#include <cstddef>

#include "expr/ast.h"

namespace wendral::expr {

size_t count_nodes(const Node& root);

// Nodes on the longest path from `root` down to a leaf (operators and contexts not counted).
size_t tree_depth(const Node& root);

}  // namespace wendral::expr
