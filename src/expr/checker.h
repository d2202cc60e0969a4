// The safety check of a parsed expression: one rule per node kind, applied from the root and
// only into the parts each rule names (the root rule for attribute objects, the bindings of
// comprehensions). A node kind without a rule fails. Pure; any thread.
#pragma once

#include <vector>

#include "expr/ast.h"

namespace wendral::expr {

// `known[slot]`: the tree's name of that slot is a name of the evaluation.
bool check_tree(const Ast& ast, const std::vector<bool>& known);

// The names of the allowed functions table (a bare callee must be one of them).
bool is_allowed_function(std::string_view name);

}  // namespace wendral::expr
