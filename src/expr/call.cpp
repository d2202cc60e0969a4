/*
 * Calls the three kinds of callable value and binds argument lists to parameter descriptions,
 * raising the embedded language's TypeError messages. call_value counts a tick and then dispatches
 * on the callee's type. A builtin gets the arguments as they are. A bound method also gets its
 * stored self. An unbound method descriptor takes its first positional argument as self, after
 * checking it against the owner type. bind fills one optional per parameter name, and the
 * conversion helpers turn an argument into an int64, a double or a text, or raise.
 */
#include "expr/call.h"

#include <cmath>
#include <cstring>

#include "expr/error.h"
#include "expr/ints.h"

namespace wendral::expr {

Value call_value(const Value& callee, Args& args) {
  tick();
  switch (callee.type()) {
    case Type::builtin:
      return callee.builtin_desc()->fn(args);
    case Type::bound_method: {
      auto* m = callee.as<BoundMethodObj>();
      return m->method->fn(m->self, args);
    }
    case Type::method_descriptor: {
      const MethodDesc* m = callee.method();
      if (args.pos.empty())
        type_error(std::string("unbound method ") + m->owner + "." + m->name +
                   "() needs an argument");
      Value self = args.pos.front();
      bool class_method = std::strcmp(m->name, "fromkeys") == 0;  // dict.fromkeys(iterable)
      // The owner must match the type name exactly. An "int" owner also accepts any value for
      // which is_int() holds, even when its type name differs.
      if (!class_method && std::strcmp(type_name(self), m->owner) != 0 &&
          !(std::strcmp(m->owner, "int") == 0 && self.is_int()))
        type_error(std::string("descriptor '") + m->name + "' for '" + m->owner +
                   "' objects doesn't apply to a '" + type_name(self) + "' object");
      // The self argument is removed from the caller's Args in place, so the method sees only the
      // arguments after it.
      args.pos.erase(args.pos.begin());
      return m->fn(self, args);
    }
    default:
      type_error(std::string("'") + type_name(callee) + "' object is not callable");
  }
}

Value call_value(const Value& callee, std::vector<Value> pos) {
  Args args;
  args.pos = std::move(pos);
  return call_value(callee, args);
}

void bind(const Params& p, Args& args, std::optional<Value>* out) {
  size_t count = p.names.size();
  // out must have room for p.names.size() entries. All of them start empty so that "not given" can
  // be read afterwards.
  for (size_t i = 0; i < count; ++i) out[i].reset();
  if (args.pos.size() > p.positional) {
    // For example, with positional and required both 2 and three arguments given, the message is
    // "takes exactly 2 arguments (3 given)".
    if (p.positional == p.required)
      type_error(std::string(p.fname) + "() takes exactly " + std::to_string(p.positional) +
                 " argument" + (p.positional == 1 ? "" : "s") + " (" +
                 std::to_string(args.pos.size()) + " given)");
    type_error(std::string(p.fname) + "() takes at most " + std::to_string(p.positional) +
               " argument" + (p.positional == 1 ? "" : "s") + " (" +
               std::to_string(args.pos.size()) + " given)");
  }
  for (size_t i = 0; i < args.pos.size(); ++i) out[i] = args.pos[i];
  if (!args.kw.empty() && !p.keywords)
    type_error(std::string(p.fname) + "() takes no keyword arguments");
  for (auto& [name, value] : args.kw) {
    size_t k = 0;
    // A linear search over the names. k ends at count when no name matches.
    for (const char* n : p.names) {
      if (name == n) break;
      ++k;
    }
    if (k == count)
      type_error("'" + name + "' is an invalid keyword argument for " + p.fname + "()");
    // A keyword whose slot was already filled by a positional argument is rejected, naming that
    // 1-based position.
    if (out[k])
      type_error(std::string("argument for ") + p.fname + "() given by name ('" + name +
                 "') and position (" + std::to_string(k + 1) + ")");
    out[k] = value;
  }
  size_t k = 0;
  for (const char* n : p.names) {
    // Only the first `required` names must be filled. Later ones may stay empty.
    if (k < p.required && !out[k])
      type_error(std::string(p.fname) + "() missing required argument '" + n + "' (pos " +
                 std::to_string(k + 1) + ")");
    ++k;
  }
}

int64_t to_index(const Value& v, const char* what) {
  if (!v.is_int())
    type_error(std::string("'") + type_name(v) + "' object cannot be interpreted as an integer");
  int64_t out;
  // An int that does not fit in int64 raises OverflowError rather than being truncated.
  if (!int_fits(v, out)) overflow_error("Python int too large to convert to C ssize_t");
  (void)what;
  return out;
}

double to_double(const Value& v, const char* fname) {
  if (v.is(Type::float_)) return v.as_float();
  if (v.is_int()) return int_to_double(v);
  type_error(std::string("must be real number, not ") + type_name(v));
  (void)fname;
}

const std::string& expect_str(const Value& v, const char* fname, const char* what) {
  if (!v.is(Type::str))
    type_error(std::string(fname) + "() " + what + " must be str, not " + type_name(v));
  return str_text(v);
}

}  // namespace wendral::expr
