// Interp: one evaluation of a checked syntax tree against the names of an evaluation (allowed
// functions, the json/time/random modules, the safe entries of a context Json read lazily).
// An Interp belongs to one thread at a time; generator values keep it alive and evaluate
// lazily under its deadline. The context Json must outlive every Value taken from it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "expr/ast.h"
#include "expr/limits.h"
#include "expr/value.h"

namespace wendral::expr {

class Interp : public std::enable_shared_from_this<Interp> {
 public:
  // `modules_first`: json, time and random hide context entries of those names (the template
  // path); otherwise context entries replace them.
  Interp(std::shared_ptr<const Ast> ast, const Json& context, bool modules_first,
         std::chrono::steady_clock::time_point deadline);

  // known[slot]: the tree's name of that slot is a name of the evaluation (for the checker).
  std::vector<bool> known_names();
  // Evaluates the whole tree. REQUIRES: a LimitScope over limits() on this thread.
  Value run();
  Limits* limits() { return &limits_; }

  // For generators: evaluate a node with a given set of comprehension bindings.
  using Locals = std::vector<std::pair<int32_t, Value>>;
  Value eval(const Node* n);
  void assign(const Node* target, const Value& value);
  Locals& locals() { return locals_; }
  const std::shared_ptr<const Ast>& ast() const { return ast_; }

 private:
  bool lookup(int32_t slot, Value& out);
  bool resolve_global(int32_t slot, Value& out);
  const Value* peek(const Node* n);
  Value operand(const Node* n);
  Value eval_fast(const Node* n);
  Value eval_operators(const Node* n);
  Value eval_chain(const Node* n);
  Value apply_link(const Node* n, Value object);
  // `target`: the callee's value, or for a method call (callee x.m) the value of x.
  Value eval_call(const Node* n, Value target);
  Value eval_comprehension(const Node* n);
  Value eval_fstring(const Node* n);
  void comprehension_loop(const Node* n, size_t first_clause, size_t clause, Value& result);
  void comprehension_element(const Node* n, Value& result);
  Value eval_display(const Node* n);

  std::shared_ptr<const Ast> ast_;
  const Json& context_;
  bool modules_first_;
  Limits limits_;
  std::vector<Value> globals_;
  std::vector<uint8_t> resolved_;  // 0 not yet, 1 found, 2 missing
  Locals locals_;
};

// is_safe_value over Json: plain data nested at most 20 levels.
bool is_safe_json(const Json& value, int depth = 0);

}  // namespace wendral::expr
