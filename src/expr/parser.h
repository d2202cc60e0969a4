// Parses one expression of the language's expression syntax into a syntax tree, the way the
// language's own parser does in eval mode (a bare tuple "a, b" is one expression). Precedence
// climbing from one table of infix operators. Pure; any thread.
#pragma once

#include <memory>
#include <string_view>

#include "expr/ast.h"

namespace wendral::expr {

// SyntaxError (EvalError) on malformed input; RecursionError when nested too deeply.
std::shared_ptr<const Ast> parse_expression(std::string_view text);

}  // namespace wendral::expr
