// Calling convention of the evaluator's callables: positional and keyword arguments, the
// descriptors of builtin functions and of methods, and binding arguments to parameters with the
// language's error messages. Descriptors are static tables, shared read-only by all threads.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expr/value.h"

namespace wendral::expr {

struct Args {
  std::vector<Value> pos;
  std::vector<std::pair<std::string, Value>> kw;
};

// The type an isinstance() test against a builtin checks, when the builtin is a type.
enum class TypeTag : uint8_t {
  none,
  int_,
  float_,
  bool_,
  str,
  list,
  tuple,
  set,
  dict,
  range,
  slice,
  enumerate,
  zip,
  reversed
};

struct Builtin {
  const char* name;
  Value (*fn)(Args& args);
  TypeTag type = TypeTag::none;
  const char* module = nullptr;  // "json", "time", "random" for module functions
};

struct MethodDesc {
  const char* name;
  const char* owner;  // the type name the method belongs to
  Value (*fn)(const Value& self, Args& args);
};

// Calls any callable value; TypeError "'x' object is not callable" otherwise.
Value call_value(const Value& callee, Args& args);
Value call_value(const Value& callee, std::vector<Value> pos);

// Parameters of a callable: names in order; the first `positional` may be given by position,
// the first `required` must be given.
struct Params {
  const char* fname;
  std::initializer_list<const char*> names;
  size_t required;
  size_t positional;
  bool keywords = true;  // false: no keyword arguments accepted at all
};

// Binds `args` to `params`; out[i] is empty when parameter i was not given.
void bind(const Params& params, Args& args, std::optional<Value>* out);

// Helpers for argument conversion with the language's messages.
int64_t to_index(const Value& v,
                 const char* what = nullptr);  // int kinds → int64; TypeError/OverflowError
double to_double(const Value& v, const char* fname);  // int or float → double; TypeError
const std::string& expect_str(const Value& v, const char* fname, const char* what = "argument");

// Method lookup on a value (str, list, tuple, dict, ...); nullptr when it has none of that name.
const MethodDesc* find_method(const Value& self, std::string_view name);
// Method lookup on a type object (str.join); nullptr when none.
const MethodDesc* find_type_method(TypeTag type, std::string_view name);
// The builtin of an allowed function name (the names table), or nullptr.
const Builtin* find_builtin(std::string_view name);
// Module attribute; nullptr when the module has none of that name.
const Builtin* find_module_function(int module_id, std::string_view name);
const char* module_name(int module_id);
constexpr int kModuleJson = 1, kModuleTime = 2, kModuleRandom = 3;
// The float constants pi and e.
bool find_constant(std::string_view name, Value& out);

}  // namespace wendral::expr
