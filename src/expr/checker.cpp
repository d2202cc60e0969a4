/*
 * Decides whether a parsed tree may be evaluated by applying one rule per node kind from the root
 * down. A name passes when the evaluation knows it or when an enclosing comprehension binds it;
 * Checker keeps a per-slot count of those bindings while it checks a comprehension's parts. A bare
 * callee must appear in the allowed-function table. An attribute passes when the chain under it
 * leads to a name that passes. Kinds listed as refused, and any kind outside the switch, make the
 * whole check fail.
 */
#include "expr/checker.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace wendral::expr {

namespace {

// Exactly these 30 names may be called bare. is_allowed_function also accepts "e".
constexpr std::array<std::string_view, 30> kAllowedFunctions = {
    "abs",        "min",       "max",   "sum",   "round",  "len",      "pow",   "all",
    "any",        "int",       "float", "bool",  "str",    "list",     "tuple", "set",
    "dict",       "enumerate", "next",  "zip",   "sorted", "reversed", "range", "format",
    "isinstance", "slice",     "ceil",  "floor", "sqrt",   "pi"};

class Checker {
 public:
  // bound_ holds one counter per name slot, all starting at zero. known must have an entry for
  // every slot of ast.names.
  Checker(const Ast& ast, const std::vector<bool>& known)
      : known_(known), bound_(ast.names.size(), 0) {}

  bool check(const Node* n) {
    if (n == nullptr) return true;
    switch (n->kind) {
      case NodeKind::constant:
      case NodeKind::list:
      case NodeKind::tuple:
      case NodeKind::dict:
        return true;  // elements are not checked

      case NodeKind::name:
        return name_ok(n);

      case NodeKind::attribute:
        // Only the root of the attribute's object is checked here, through root_ok, not the object
        // as a whole.
        return root_ok(n->kids[0]);

      case NodeKind::call:
        return call_ok(n);

      case NodeKind::binop:
      case NodeKind::unaryop:
      case NodeKind::compare:
      case NodeKind::boolop:
      case NodeKind::ifexp:
        return true;  // operands are not checked

      case NodeKind::listcomp:
      case NodeKind::setcomp:
      case NodeKind::genexp:
        return comprehension_ok(n, 1);

      case NodeKind::dictcomp:
        return comprehension_ok(n, 2);

      case NodeKind::subscript:
        // x[i][j]...: every index, then the object under the last subscript (a loop, since
        // such chains run as long as the expression allows)
        for (; n->kind == NodeKind::subscript; n = n->kids[0])
          if (!check(n->kids[1])) return false;
        return check(n);

      case NodeKind::slice:
        return check(n->kids[0]) && check(n->kids[1]) && check(n->kids[2]);

      case NodeKind::set:
      case NodeKind::lambda:
      case NodeKind::fstring:
      case NodeKind::formatted:
      case NodeKind::starred:
      case NodeKind::namedexpr:
      case NodeKind::keyword:
      case NodeKind::comp_for:
        return false;
    }
    // Reached only for a kind value outside the listed enumerators.
    return false;
  }

 private:
  bool name_ok(const Node* n) const {
    // A slot passes when the evaluation knows its name or when at least one enclosing
    // comprehension target currently binds it.
    return known_[size_t(n->slot)] || bound_[size_t(n->slot)] > 0;
  }

  // The object of an attribute access: a name, or a chain of attributes, method calls and
  // subscripts that starts at one (followed down in a loop).
  bool root_ok(const Node* n) {
    for (;;) {
      switch (n->kind) {
        case NodeKind::name:
          return name_ok(n);
        case NodeKind::attribute:
        case NodeKind::subscript:
          n = n->kids[0];
          break;
        case NodeKind::call:
          // Inside a chain only method calls (x.m()) are followed, on to the method's object. A
          // call of anything else, as in f().a, fails.
          if (n->kids[0]->kind != NodeKind::attribute) return false;
          n = n->kids[0]->kids[0];
          break;
        default:
          return false;
      }
    }
  }

  bool call_ok(const Node* n) {
    const Node* callee = n->kids[0];
    bool callee_ok = false;
    // A bare name is judged by the table alone, whatever the known names hold. An attribute callee
    // goes through check, and so through root_ok. Any other callee fails.
    if (callee->kind == NodeKind::name)
      callee_ok = is_allowed_function(callee->text);
    else if (callee->kind == NodeKind::attribute)
      callee_ok = check(callee);
    if (!callee_ok) return false;
    for (size_t i = 1; i < n->kids.size(); ++i) {
      if (n->kids[i]->kind == NodeKind::keyword) continue;  // keyword arguments are not checked
      if (!check(n->kids[i])) return false;
    }
    return true;
  }

  // Counts rather than flags keep a name bound while an outer comprehension still binds it after
  // an inner one releases it. Starred and unpacking targets are followed into their parts.
  void bind(const Node* target, int delta) {
    switch (target->kind) {
      case NodeKind::name:
        bound_[size_t(target->slot)] += delta;
        break;
      case NodeKind::tuple:
      case NodeKind::list:
      case NodeKind::starred:
        for (const Node* k : target->kids) bind(k, delta);
        break;
      default:
        break;
    }
  }

  // kids[0..first_clause) are the element parts, the rest are for clauses.
  bool comprehension_ok(const Node* n, size_t first_clause) {
    // Every clause's target is bound before the element parts are checked, so the element can use
    // any loop variable.
    for (size_t i = first_clause; i < n->kids.size(); ++i) bind(n->kids[i]->kids[0], +1);
    bool ok = true;
    // The `&& ok` conditions stop checking at the first failure. The releasing loop at the end
    // does not depend on ok, so the counts always return to where they started.
    for (size_t i = 0; i < first_clause && ok; ++i) ok = check(n->kids[i]);
    for (size_t i = first_clause; i < n->kids.size() && ok; ++i) {
      const Node* clause = n->kids[i];
      // This extra +1 for the clause's own target is undone right after, leaving the counts
      // balanced.
      bind(clause->kids[0], +1);
      for (size_t k = 1; k < clause->kids.size() && ok; ++k) ok = check(clause->kids[k]);
      bind(clause->kids[0], -1);
    }
    for (size_t i = first_clause; i < n->kids.size(); ++i) bind(n->kids[i]->kids[0], -1);
    return ok;
  }

  const std::vector<bool>& known_;
  std::vector<int> bound_;
};

}  // namespace

bool is_allowed_function(std::string_view name) {
  return std::find(kAllowedFunctions.begin(), kAllowedFunctions.end(), name) !=
             kAllowedFunctions.end() ||
         name == "e";
}

bool check_tree(const Ast& ast, const std::vector<bool>& known) {
  Checker checker(ast, known);
  // An empty tree, a null root, passes.
  return checker.check(ast.root);
}

}  // namespace wendral::expr
