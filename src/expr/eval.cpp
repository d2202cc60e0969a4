/*
 * Evaluates parsed expression trees. Interp holds the tree, the context JSON, per-slot globals
 * that are resolved lazily and cached (resolved_: 0 not yet tried, 1 found, 2 absent), and
 * locals_, a stack of (slot, value) bindings searched newest first. Comprehension targets and
 * assignment expressions push onto that stack. eval dispatches on node kind. Operator trees go to
 * an explicit-stack loop, and attribute, subscript and call chains go to an iterative walk, so
 * these never deepen C++ recursion. Comprehensions run eagerly by recursing over their clauses.
 * Generator expressions instead become GeneratorObj iterators that share the Interp and swap their
 * own bindings in on each next().
 */
#include "expr/eval.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "expr/call.h"
#include "expr/error.h"
#include "expr/format.h"
#include "expr/node_count.h"
#include "expr/operators.h"
#include "expr/repr.h"
#include "infra/json_values.h"

namespace wendral::expr {

namespace {

// Returns the kModule id of a module name, or 0 when the name is not a module.
int module_of(std::string_view name) {
  if (name == "json") return kModuleJson;
  if (name == "time") return kModuleTime;
  if (name == "random") return kModuleRandom;
  return 0;
}

// A generator expression: evaluated lazily, one element per next(), under its evaluation's
// deadline wherever it is consumed.
struct GeneratorObj : IteratorObj {
  // Keeps the Interp, and through it the tree that node points into, alive as long as the
  // generator.
  std::shared_ptr<Interp> interp;
  const Node* node = nullptr;
  // The generator's own bindings, moved into the interpreter only while next() runs.
  Interp::Locals locals;
  // One cursor per for clause. Only the levels up to the current one are engaged.
  std::vector<std::optional<Cursor>> cursors;
  // For each level, the size of the bindings where its target's assignments begin. Returning to a
  // level truncates the bindings back to it.
  std::vector<size_t> marks;
  size_t level = 0;
  bool started = false;
  bool done = false;

  const char* type_name() const override { return "generator"; }

  bool next(Value& out) override {
    if (done) return false;
    std::optional<LimitScope> scope;
    // When no limit scope is active, as when the generator is consumed outside its evaluation, the
    // interpreter's own limits are installed for this step.
    if (current_limits() == nullptr) scope.emplace(interp->limits());
    // Run with this generator's bindings; give the interpreter its own back afterwards.
    Interp::Locals saved = std::move(interp->locals());
    interp->locals() = std::move(locals);
    // The destructor runs on return and on throw alike, so the generator's bindings are saved back
    // and the interpreter's restored even when an error escapes.
    struct Restore {
      GeneratorObj* g;
      Interp::Locals& saved;
      ~Restore() {
        g->locals = std::move(g->interp->locals());
        g->interp->locals() = std::move(saved);
      }
    } restore{this, saved};
    try {
      return advance(out);
    } catch (...) {
      done = true;
      throw;
    }
  }

  bool advance(Value& out) {
    // Every child after the element is one for clause.
    size_t clauses = node->kids.size() - 1;
    Interp::Locals& bindings = interp->locals();
    if (!started) {
      started = true;
      level = 0;
      marks.assign(clauses, 0);
      // On the first call cursors[0] is already engaged by eval_comprehension, and level 0's
      // bindings start at the current size.
      marks[0] = bindings.size();
    } else {
      // Later calls resume at the innermost clause, where the previous element was produced.
      level = clauses - 1;
    }
    for (;;) {
      Value item;
      // An exhausted level drops its cursor and resumes the level outside it. Exhausting level 0
      // ends the generator.
      if (!cursors[level]->next(item)) {
        if (level == 0) {
          done = true;
          return false;
        }
        cursors[level].reset();
        --level;
        continue;
      }
      const Node* clause = node->kids[level + 1];
      // Truncating to the level's mark discards the previous item's bindings and any inner levels'
      // bindings before the new item is assigned.
      bindings.resize(marks[level]);
      interp->assign(clause->kids[0], item);
      bool pass = true;
      for (size_t k = 2; k < clause->kids.size() && pass; ++k)
        pass = truth(interp->eval(clause->kids[k]));
      if (!pass) continue;
      if (level + 1 == clauses) {
        out = interp->eval(node->kids[0]);
        return true;
      }
      ++level;
      marks[level] = bindings.size();
      // The next clause's iterable is evaluated with the outer targets already bound, as with
      // nested for loops. In (x*y for x in a for y in b), b is evaluated anew for each x.
      cursors[level].emplace(interp->eval(node->kids[level + 1]->kids[1]));
    }
  }
};

// int op int for the arithmetic that can neither overflow nor fail here; false leaves the
// operation (and its errors) to binary_op.
[[gnu::always_inline]] inline bool small_int_arith(Op op, const Value& a, const Value& b,
                                                   Value& out) {
  if (!a.is_small_int() || !b.is_small_int()) return false;
  int64_t x = a.as_int(), y = b.as_int(), r;
  switch (op) {
    case Op::add:
      if (__builtin_add_overflow(x, y, &r)) return false;
      break;
    case Op::sub:
      if (__builtin_sub_overflow(x, y, &r)) return false;
      break;
    case Op::mul:
      if (__builtin_mul_overflow(x, y, &r)) return false;
      break;
    case Op::mod:
      // y == -1 is left out because INT64_MIN % -1 and INT64_MIN / -1 overflow int64. The same
      // line applies to floordiv.
      if (y == 0 || y == -1) return false;
      r = x % y;
      // This adjustment gives the result the sign of the divisor. For -7 % 3, C++ gives -1; the
      // signs differ, so 3 is added, giving 2.
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      break;
    case Op::floordiv:
      if (y == 0 || y == -1) return false;
      r = x / y;
      // This rounds toward negative infinity. For -7 // 2, C++ gives -3; the remainder is nonzero
      // and the signs differ, so the result becomes -4.
      if (x % y != 0 && ((x < 0) != (y < 0))) --r;
      break;
    default:
      return false;
  }
  out = Value::integer(r);
  return true;
}

[[gnu::always_inline]] inline Value arith(Op op, const Value& a, const Value& b) {
  Value r;
  if (small_int_arith(op, a, b, r)) return r;
  return binary_op(op, a, b);
}

// Order and equality of two ints (or bools); other operands go to compare_op.
inline bool compare_values(Op op, const Value& a, const Value& b) {
  if (a.is_small_int() && b.is_small_int()) {
    int64_t x = a.as_int(), y = b.as_int();
    switch (op) {
      case Op::eq:
        return x == y;
      case Op::ne:
        return x != y;
      case Op::lt:
        return x < y;
      case Op::le:
        return x <= y;
      case Op::gt:
        return x > y;
      case Op::ge:
        return x >= y;
      default:
        break;
    }
  }
  return compare_op(op, a, b);
}

Value ascii_of(const Value& v) {
  std::string r = repr_of(v), out;
  for (size_t i = 0; i < r.size();) {
    unsigned char b = static_cast<unsigned char>(r[i]);
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    char32_t c = 0;
    // The lead byte gives the sequence length: 0xF0 and up is four bytes, 0xE0 and up is three,
    // and anything else is two.
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9, c becomes 0x03, then 0x03 << 6 | 0x29 = 0xE9, written as \xe9.
    c = b & (0x3F >> (len - 1));
    // A sequence cut short by the end of the text uses the bytes present. i still advances by the
    // full length.
    for (int k = 1; k < len && i + k < r.size(); ++k) c = (c << 6) | (r[i + k] & 0x3F);
    i += len;
    char buf[16];
    if (c < 0x100)
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
    else if (c < 0x10000)
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
    else
      std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(c));
    out += buf;
  }
  return make_str(std::move(out));
}

// null, bool, a number or a text: safe at any level within the depth limit.
inline bool is_plain_scalar(const Json& j) {
  auto t = j.type();
  return t == Json::value_t::null || t == Json::value_t::boolean ||
         t == Json::value_t::number_integer || t == Json::value_t::number_unsigned ||
         t == Json::value_t::number_float || t == Json::value_t::string;
}

}  // namespace

bool is_safe_json(const Json& value, int depth) {
  // Values nested more than 20 levels deep are refused.
  if (depth > 20) return false;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
    case Json::value_t::string:
      return true;
    case Json::value_t::binary:
      // Big integers are ints; an opaque handle is passed on but never looked into.
      return is_bigint(value) || is_opaque(value);
    case Json::value_t::array: {
      // Scalars one level down are safe while that level is within the limit.
      const bool scalars_ok = depth < 20;
      for (const Json& e : *value.get_ptr<const Json::array_t*>())
        if (!(scalars_ok && is_plain_scalar(e)) && !is_safe_json(e, depth + 1)) return false;
      return true;
    }
    case Json::value_t::object: {
      const bool scalars_ok = depth < 20;
      for (const auto& kv : *value.get_ptr<const Json::object_t*>())
        if (!(scalars_ok && is_plain_scalar(kv.second)) && !is_safe_json(kv.second, depth + 1))
          return false;
      return true;
    }
    // Any other JSON type is refused.
    default:
      return false;
  }
}

// globals_ and resolved_ hold one entry per name slot of the tree.
Interp::Interp(std::shared_ptr<const Ast> ast, const Json& context, bool modules_first,
               std::chrono::steady_clock::time_point deadline)
    : ast_(std::move(ast)),
      context_(context),
      modules_first_(modules_first),
      globals_(ast_->names.size()),
      resolved_(ast_->names.size(), 0) {
  limits_.deadline = deadline;
}

// The order is: a module name when modules_first_ is set, then a context key whose value passes
// is_safe_json, then a module name, then a builtin, then a constant. The outcome is cached for the
// slot, so each name is resolved at most once.
bool Interp::resolve_global(int32_t slot, Value& out) {
  uint8_t& state = resolved_[size_t(slot)];
  if (state == 0) {
    const std::string& name = ast_->names[size_t(slot)];
    int module = module_of(name);
    Value v;
    bool found = false;
    if (module && modules_first_) {
      v = Value::module(module);
      found = true;
    }
    if (!found && context_.is_object()) {
      auto it = context_.find(name);
      if (it != context_.end() && is_safe_json(*it)) {
        v = from_json(*it, it->is_object());
        found = true;
      }
    }
    if (!found && module) {
      v = Value::module(module);
      found = true;
    }
    if (!found) {
      if (const Builtin* b = find_builtin(name)) {
        v = Value::builtin(b);
        found = true;
      } else {
        found = find_constant(name, v);
      }
    }
    state = found ? 1 : 2;
    if (found) globals_[size_t(slot)] = std::move(v);
  }
  if (state == 2) return false;
  out = globals_[size_t(slot)];
  return true;
}

[[gnu::always_inline]] inline bool Interp::lookup(int32_t slot, Value& out) {
  // Bindings are searched newest first, so an inner binding of a slot hides outer ones and the
  // globals.
  for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
    if (it->first == slot) {
      out = it->second;
      return true;
    }
  }
  // Only slots not yet tried reach resolve_global. A slot cached as absent also goes there, and
  // resolve_global returns false at once.
  if (resolved_[size_t(slot)] == 1) {
    out = globals_[size_t(slot)];
    return true;
  }
  return resolve_global(slot, out);
}

// Where the value of a bound name or a plain constant is held; nullptr for other nodes and for
// names not yet resolved. Valid until the bindings change.
[[gnu::always_inline]] inline const Value* Interp::peek(const Node* n) {
  if (n->kind == NodeKind::name) {
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it)
      if (it->first == n->slot) return &it->second;
    return resolved_[size_t(n->slot)] == 1 ? &globals_[size_t(n->slot)] : nullptr;
  }
  // A constant with text, such as "...", is left to eval, which rejects Ellipsis.
  if (n->kind == NodeKind::constant && n->text.empty()) return &n->value;
  return nullptr;
}

// Names and plain constants, the operands of most operators, are read here without going
// through eval().
[[gnu::always_inline]] inline Value Interp::operand(const Node* n) {
  if (n->kind == NodeKind::name) {
    Value v;
    // A name that is not found falls through to eval, which raises the NameError.
    if (lookup(n->slot, v)) return v;
  } else if (n->kind == NodeKind::constant && n->text.empty()) {
    return n->value;
  }
  return eval(n);
}

// The element and conditions of a comprehension: an operator over names and constants is
// applied here, anything else goes through eval().
[[gnu::always_inline]] inline Value Interp::eval_fast(const Node* n) {
  if (n->kind == NodeKind::binop && !is_operator_node(n->kids[0]) &&
      !is_operator_node(n->kids[1])) {
    tick();
    // Bound names and constants are used where they are held.
    const Value* pa = peek(n->kids[0]);
    // Held values are used through pointers only when both operands are held. Otherwise both are
    // copied through operand.
    const Value* pb = pa ? peek(n->kids[1]) : nullptr;
    if (pb) return arith(n->op, *pa, *pb);
    Value a = operand(n->kids[0]);
    Value b = operand(n->kids[1]);
    return arith(n->op, a, b);
  }
  return operand(n);
}

std::vector<bool> Interp::known_names() {
  std::vector<bool> known(ast_->names.size());
  Value v;
  // Resolves every slot, so all globals are cached. The flags serve as check_tree's known names.
  for (size_t i = 0; i < known.size(); ++i) known[i] = resolve_global(int32_t(i), v);
  return known;
}

Value Interp::run() {
  // Bindings made by assignment expressions die with the evaluation (a generator bound there
  // would otherwise keep this Interp alive through its own reference).
  struct Clear {
    Locals& locals;
    ~Clear() { locals.clear(); }
  } clear{locals_};
  return eval(ast_->root);
}

void Interp::assign(const Node* target, const Value& value) {
  if (target->kind == NodeKind::name) {
    // A name always pushes a new binding rather than replacing one. Callers truncate locals_ to a
    // mark to undo it.
    locals_.emplace_back(target->slot, value);
    return;
  }
  if (target->kind != NodeKind::tuple && target->kind != NodeKind::list)
    raise("SyntaxError", "cannot assign to expression");
  // A value that is not obviously iterable is probed by constructing a Cursor, so that a failure
  // reports the unpacking error.
  if (!value.is(Type::iterator) && !has_length(value) && !value.is(Type::dict_view)) {
    try {
      Cursor probe(value);
    } catch (const EvalError&) {
      type_error(std::string("cannot unpack non-iterable ") + type_name(value) + " object");
    }
  }
  std::vector<Value> items = collect(value);
  const auto& targets = target->kids;
  // star ends at the last starred target, or at targets.size() when there is none.
  size_t star = targets.size();
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i]->kind == NodeKind::starred) star = i;
  if (star == targets.size()) {
    if (items.size() < targets.size())
      value_error("not enough values to unpack (expected " + std::to_string(targets.size()) +
                  ", got " + std::to_string(items.size()) + ")");
    if (items.size() > targets.size())
      value_error("too many values to unpack (expected " + std::to_string(targets.size()) + ")");
    for (size_t i = 0; i < targets.size(); ++i) assign(targets[i], items[i]);
    return;
  }
  // For a, *b, c = [1, 2, 3, 4]: star is 1, fixed is 2 and after is 1, so a = 1, b = [2, 3] and c
  // = items[3] = 4.
  size_t fixed = targets.size() - 1;
  if (items.size() < fixed)
    value_error("not enough values to unpack (expected at least " + std::to_string(fixed) +
                ", got " + std::to_string(items.size()) + ")");
  size_t after = targets.size() - star - 1;
  for (size_t i = 0; i < star; ++i) assign(targets[i], items[i]);
  std::vector<Value> middle(items.begin() + long(star), items.end() - long(after));
  assign(targets[star]->kids[0], make_list(std::move(middle)));
  for (size_t i = 0; i < after; ++i) assign(targets[star + 1 + i], items[items.size() - after + i]);
}

Value Interp::eval(const Node* n) {
  switch (n->kind) {
    case NodeKind::constant:
      if (n->text == "...") type_error("Ellipsis is not supported");
      return n->value;

    case NodeKind::name: {
      Value v;
      if (!lookup(n->slot, v)) raise("NameError", "name '" + n->text + "' is not defined");
      return v;
    }

    case NodeKind::attribute:
    case NodeKind::subscript:
    case NodeKind::call:
      return eval_chain(n);

    case NodeKind::binop: {
      // Nested operators go to the explicit-stack evaluator.
      if (is_operator_node(n->kids[0]) || is_operator_node(n->kids[1])) return eval_operators(n);
      tick();
      Value a = operand(n->kids[0]);
      Value b = operand(n->kids[1]);
      return arith(n->op, a, b);
    }

    case NodeKind::unaryop:
      if (is_operator_node(n->kids[0])) return eval_operators(n);
      return unary_op(n->op, operand(n->kids[0]));

    case NodeKind::compare: {
      Value left = operand(n->kids[0]);
      for (size_t i = 0; i < n->ops.size(); ++i) {
        Value right = operand(n->kids[i + 1]);
        // For a < b < c, each operand is evaluated once, and evaluation stops at the first false
        // comparison without touching later operands.
        if (!compare_values(n->ops[i], left, right)) return Value::boolean(false);
        left = std::move(right);
      }
      return Value::boolean(true);
    }

    case NodeKind::boolop: {
      Value v = eval(n->kids[0]);
      for (size_t i = 1; i < n->kids.size(); ++i) {
        bool t = truth(v);
        // "and" returns the first falsy operand and "or" the first truthy one. Otherwise the last
        // operand's value is the result.
        if (n->op == Op::and_ ? !t : t) return v;
        v = eval(n->kids[i]);
      }
      return v;
    }

    case NodeKind::ifexp:
      return truth(eval(n->kids[0])) ? eval(n->kids[1]) : eval(n->kids[2]);

    case NodeKind::list:
    case NodeKind::tuple:
    case NodeKind::set:
      return eval_display(n);

    case NodeKind::dict: {
      Value d = make_dict();
      for (size_t i = 0; i + 1 < n->kids.size(); i += 2) {
        tick();
        // A null key marks **mapping unpacking, whose items are merged into the dict in order.
        if (n->kids[i] == nullptr) {
          Value m = eval(n->kids[i + 1]);
          if (!m.is(Type::dict) && !m.is(Type::json_dict))
            type_error(std::string("'") + type_name(m) + "' object is not a mapping");
          for (auto& [k, v] : dict_items(m)) dict_put(d, k, v);
          continue;
        }
        Value k = eval(n->kids[i]);
        Value v = eval(n->kids[i + 1]);
        dict_put(d, k, v);
      }
      return d;
    }

    case NodeKind::listcomp:
    case NodeKind::setcomp:
    case NodeKind::dictcomp:
    case NodeKind::genexp:
      return eval_comprehension(n);

    case NodeKind::slice: {
      Value a = n->kids[0] ? eval(n->kids[0]) : Value();
      Value b = n->kids[1] ? eval(n->kids[1]) : Value();
      Value c = n->kids[2] ? eval(n->kids[2]) : Value();
      return make_slice(std::move(a), std::move(b), std::move(c));
    }

    case NodeKind::fstring:
      return eval_fstring(n);

    case NodeKind::namedexpr: {
      Value v = eval(n->kids[1]);
      // The binding stays visible for the rest of the evaluation, until a comprehension truncates
      // to its mark or run() clears the bindings.
      locals_.emplace_back(n->kids[0]->slot, v);
      return v;
    }

    case NodeKind::starred:
      // Reached for a starred expression outside a display or a call's arguments.
      raise("SyntaxError", "can't use starred expression here");
    case NodeKind::lambda:
      raise("SyntaxError", "lambda is not supported");
    default:
      raise("SyntaxError", "invalid syntax");
  }
}

// Operators nest as deeply as the language allows (a sum of 1,600 terms, a run of 2,000 unary
// minus signs): a tree of them is evaluated in post-order with an explicit stack, left operand
// first, so that only the other kinds of nesting take C++ stack.
Value Interp::eval_operators(const Node* root) {
  struct Pending {
    const Node* node;
    // How many children of the node have been pushed or evaluated so far.
    size_t operands_done;
  };
  std::vector<Pending> pending{{root, 0}};
  std::vector<Value> values;
  while (!pending.empty()) {
    const Node* n = pending.back().node;
    size_t done = pending.back().operands_done;
    if (done < n->kids.size()) {
      ++pending.back().operands_done;
      const Node* next = n->kids[done];
      if (is_operator_node(next)) {
        pending.push_back({next, 0});
      } else {
        // Non-operator children are evaluated through operand and may recurse in the usual way.
        values.push_back(operand(next));
      }
      continue;
    }
    pending.pop_back();
    if (n->kind == NodeKind::binop) {
      tick();
      Value b = std::move(values.back());
      values.pop_back();
      // The right operand is popped and combined with the left one in place.
      values.back() = arith(n->op, values.back(), b);
    } else {
      values.back() = unary_op(n->op, values.back());
    }
  }
  // Exactly one value remains: the root's.
  return std::move(values.back());
}

// A chain of attribute reads, subscripts and calls (x.a.b()[0], f()()) is as long as the
// expression allows: it is walked down to its first object, which is evaluated, and its links
// are then applied upward in a loop.
Value Interp::eval_chain(const Node* top) {
  const Node* base = top;
  size_t length = 0;
  // length counts the links. base is the first node that is not a link.
  for (; is_chain_link(base); base = chain_object(base)) ++length;
  Value v = eval(base);
  // A single link needs no array.
  if (length == 1) return apply_link(top, std::move(v));
  // Up to eight links are kept on the stack, and longer chains use the vector.
  const Node* few[8];
  std::vector<const Node*> many;
  const Node** links = few;
  if (length > std::size(few)) {
    many.resize(length);
    links = many.data();
  }
  size_t i = 0;
  // Links are recorded from the top down and applied from the bottom up. For x.a[0](), the
  // attribute is applied first, then the subscript, then the call.
  for (const Node* n = top; n != base; n = chain_object(n)) links[i++] = n;
  while (i-- > 0) v = apply_link(links[i], std::move(v));
  return v;
}

// One link applied to the value of its chain object.
Value Interp::apply_link(const Node* n, Value object) {
  switch (n->kind) {
    case NodeKind::attribute:
      return get_attr(object, n->text);
    case NodeKind::subscript:
      // The index is evaluated after the object.
      return get_item(object, eval(n->kids[1]));
    default:
      return eval_call(n, std::move(object));
  }
}

Value Interp::eval_display(const Node* n) {
  std::vector<Value> items;
  items.reserve(n->kids.size());
  for (const Node* k : n->kids) {
    tick();
    // A starred element spreads every item of its iterable into the display.
    if (k->kind == NodeKind::starred) {
      std::vector<Value> more = collect(eval(k->kids[0]));
      items.insert(items.end(), more.begin(), more.end());
    } else {
      items.push_back(eval(k));
    }
  }
  if (n->kind == NodeKind::list) return make_list(std::move(items));
  if (n->kind == NodeKind::tuple) return make_tuple(std::move(items));
  Value s = make_set();
  for (auto& v : items) s.as<SetObj>()->table.put(v, hash_value(v), Value());
  return s;
}

Value Interp::eval_call(const Node* n, Value target) {
  tick();
  const Node* callee = n->kids[0];
  Value self;
  const MethodDesc* method = nullptr;
  Value fn;
  if (callee->kind == NodeKind::attribute) {
    self = std::move(target);
    bool key_attr = false;
    // For a dict value whose attr() is set, a key named like the method takes precedence over the
    // method, and the stored value is called.
    if ((self.is(Type::json_dict) || self.is(Type::dict)) && self.attr()) {
      Value dummy;
      key_attr = dict_lookup(self, make_str(callee->text), dummy);
    }
    // Modules and builtins are never searched for methods. Their attributes come from get_attr.
    if (!key_attr && self.type() != Type::module && !self.is(Type::builtin))
      method = find_method(self, callee->text);
    if (!method) fn = get_attr(self, callee->text);
  } else {
    fn = std::move(target);
  }
  Args args;
  args.pos.reserve(n->kids.size() - 1);
  for (size_t i = 1; i < n->kids.size(); ++i) {
    const Node* a = n->kids[i];
    if (a->kind == NodeKind::starred) {
      std::vector<Value> more = collect(eval(a->kids[0]));
      args.pos.insert(args.pos.end(), more.begin(), more.end());
    } else if (a->kind == NodeKind::keyword) {
      // An empty keyword name marks **mapping unpacking.
      if (!a->text.empty()) {
        for (auto& kv : args.kw)
          if (kv.first == a->text) raise("SyntaxError", "keyword argument repeated: " + a->text);
        args.kw.emplace_back(a->text, eval(a->kids[0]));
        continue;
      }
      Value m = eval(a->kids[0]);
      if (!m.is(Type::dict) && !m.is(Type::json_dict))
        type_error(std::string("argument after ** must be a mapping, not ") + type_name(m));
      for (auto& [k, v] : dict_items(m)) {
        if (!k.is(Type::str)) type_error("keywords must be strings");
        for (auto& kv : args.kw)
          if (kv.first == str_text(k))
            type_error("got multiple values for keyword argument '" + str_text(k) + "'");
        args.kw.emplace_back(str_text(k), v);
      }
    } else {
      args.pos.push_back(eval(a));
    }
  }
  // A method found by lookup is called with self directly, without building a bound method value.
  if (method) return method->fn(self, args);
  return call_value(fn, args);
}

Value Interp::eval_comprehension(const Node* n) {
  // Only the first iterable is evaluated now. The generator starts from a copy of the current
  // bindings.
  if (n->kind == NodeKind::genexp) {
    auto* g = new GeneratorObj;
    Value holder = Value::heap(Type::iterator, g);
    // shared_from_this requires that this Interp be owned by a std::shared_ptr.
    g->interp = shared_from_this();
    g->node = n;
    g->locals = locals_;
    g->cursors.resize(n->kids.size() - 1);
    g->cursors[0].emplace(eval(n->kids[1]->kids[1]));
    return holder;
  }
  size_t first = n->kind == NodeKind::dictcomp ? 2 : 1;
  Value result;
  if (n->kind == NodeKind::listcomp)
    result = make_list({});
  else if (n->kind == NodeKind::setcomp)
    result = make_set();
  else
    result = make_dict();
  // Every binding made by the loops is dropped afterwards.
  size_t mark = locals_.size();
  comprehension_loop(n, first, first, result);
  locals_.resize(mark);
  if (n->kind == NodeKind::listcomp) {
    // Give back what a filter left unused of the room taken up front.
    auto& items = result.as<SeqObj>()->items;
    // For example, with a capacity of 1024 and 10 elements kept, 1024 > 36, so the storage is
    // shrunk.
    if (items.capacity() > 2 * items.size() + 16) items.shrink_to_fit();
  }
  return result;
}

// One element of a comprehension whose loops have all bound their targets.
[[gnu::always_inline]] inline void Interp::comprehension_element(const Node* n, Value& result) {
  if (n->kind == NodeKind::listcomp) {
    auto& items = result.as<SeqObj>()->items;
    // Memory for 1024 more elements is charged each time the size reaches 1023 modulo 1024, before
    // the push.
    if ((items.size() & 1023) == 1023) charge(1024 * sizeof(Value));
    items.push_back(eval_fast(n->kids[0]));
  } else if (n->kind == NodeKind::setcomp) {
    Value v = eval(n->kids[0]);
    result.as<SetObj>()->table.put(v, hash_value(v), Value());
  } else {
    Value k = eval(n->kids[0]);
    Value v = eval(n->kids[1]);
    dict_put(result, k, v);
  }
}

void Interp::comprehension_loop(const Node* n, size_t first, size_t clause, Value& result) {
  const Node* c = n->kids[clause];
  const Node* target = c->kids[0];
  const bool last = clause + 1 == n->kids.size();
  // This clause's iterable is evaluated again each time an outer loop reaches it.
  Value iterable = eval(c->kids[1]);
  Cursor cur(iterable);
  // A list built by a single loop has at most as many elements as its iterable: room for them
  // (up to a bound) is taken at once.
  if (n->kind == NodeKind::listcomp && clause == first && last)
    result.as<SeqObj>()->items.reserve(std::min<size_t>(cur.size_hint(), 1024));
  // A context array is read here, as the cursor would read it, without a call per element.
  const Json::array_t* elements =
      iterable.is(Type::json_list) ? iterable.json()->get_ptr<const Json::array_t*>() : nullptr;
  size_t index = 0;
  auto next = [&](Value& out) {
    if (elements == nullptr) return cur.next(out);
    // Each element of a context array counts a tick, as the cursor's reads would.
    tick();
    if (index >= elements->size()) return false;
    const Json& e = (*elements)[index++];
    // Integers are built directly; other elements go through from_json.
    if (e.is_number_integer())
      out = Value::integer(*e.get_ptr<const Json::number_integer_t*>());
    else
      out = from_json(e, iterable.attr() && e.is_object());
    return true;
  };
  size_t mark = locals_.size();
  Value item;
  while (next(item)) {
    // Each element starts from the bindings the loop started with; a single name rebinds its
    // slot in place.
    if (target->kind == NodeKind::name && locals_.size() > mark &&
        locals_[mark].first == target->slot) {
      if (locals_.size() > mark + 1) locals_.resize(mark + 1);
      locals_[mark].second = std::move(item);
    } else {
      locals_.resize(mark);
      assign(target, item);
    }
    bool pass = true;
    // The conditions are the clause's children from index 2 on.
    for (size_t k = 2; k < c->kids.size() && pass; ++k) pass = truth(eval_fast(c->kids[k]));
    if (!pass) continue;
    if (last)
      comprehension_element(n, result);
    else
      comprehension_loop(n, first, clause + 1, result);
  }
  // The loop's bindings are dropped before returning to the outer clause.
  locals_.resize(mark);
}

Value Interp::eval_fstring(const Node* n) {
  std::string out;
  for (const Node* part : n->kids) {
    if (part->kind == NodeKind::constant) {
      out += str_text(part->value);
      continue;
    }
    Value v = eval(part->kids[0]);
    // "r", "s" and "a" select the repr, str and ascii conversions before formatting.
    if (part->text == "r")
      v = make_str(repr_of(v));
    else if (part->text == "s")
      v = make_str(str_of(v));
    else if (part->text == "a")
      v = ascii_of(v);
    // The format spec is itself an f-string, evaluated recursively.
    std::string layout = part->kids[1] ? str_text(eval_fstring(part->kids[1])) : std::string();
    out += format_value(v, layout);
    // The size is checked after each part, so the text can exceed the cap by at most one part
    // before the MemoryError is raised.
    if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
  }
  return make_str(std::move(out));
}

}  // namespace wendral::expr
