// Values of the evaluator: the language's data kinds (None, bool, int, float, str, bytes, list,
// tuple, dict, set, range, slice, time record, iterators, callables) in one 16-byte handle.
// Heap kinds carry atomic reference counts, so constants of a cached syntax tree may be copied
// from any thread; a container is only changed by the evaluation that built it. Context data
// enters as views (json_list, json_dict) of the caller's Json and is converted as it is read, so
// a Value that holds a view is valid only while that Json lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expr/limits.h"

namespace wendral::expr {

using Json = nlohmann::ordered_json;

// Kinds that live on the heap come last (from bigint on).
enum class Type : uint8_t {
  none,
  boolean,
  int_,
  float_,
  builtin,
  module,
  method_descriptor,
  json_list,
  json_dict,
  // An opaque handle (infra/json_values.h) of the caller's Json: passed on as it is, never looked
  // into, so a foreign object can go from one task to the next through a template.
  json_opaque,
  bigint,
  str,
  bytes,
  list,
  tuple,
  dict,
  set,
  range,
  slice,
  time_record,
  iterator,
  dict_view,
  bound_method,
};

struct Object {
  mutable std::atomic<int32_t> refs{1};
  virtual ~Object() = default;
};

struct Builtin;     // call.h
struct MethodDesc;  // call.h

class Value {
 public:
  Value() noexcept : type_(Type::none), flag_(0) { u_.i = 0; }
  ~Value() { release(); }
  Value(const Value& o) noexcept : type_(o.type_), flag_(o.flag_), u_(o.u_) { retain(); }
  Value(Value&& o) noexcept : type_(o.type_), flag_(o.flag_), u_(o.u_) { o.type_ = Type::none; }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      o.retain();
      release();
      type_ = o.type_;
      flag_ = o.flag_;
      u_ = o.u_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      type_ = o.type_;
      flag_ = o.flag_;
      u_ = o.u_;
      o.type_ = Type::none;
    }
    return *this;
  }

  static Value boolean(bool b) {
    Value v;
    v.type_ = Type::boolean;
    v.u_.i = b ? 1 : 0;
    return v;
  }
  static Value integer(int64_t i) {
    Value v;
    v.type_ = Type::int_;
    v.u_.i = i;
    return v;
  }
  static Value real(double d) {
    Value v;
    v.type_ = Type::float_;
    v.u_.f = d;
    return v;
  }
  // Adopts the one reference `o` was created with.
  static Value heap(Type t, Object* o) {
    Value v;
    v.type_ = t;
    v.u_.o = o;
    return v;
  }
  static Value builtin(const Builtin* b) {
    Value v;
    v.type_ = Type::builtin;
    v.u_.p = b;
    return v;
  }
  static Value module(int id) {
    Value v;
    v.type_ = Type::module;
    v.u_.i = id;
    return v;
  }
  static Value method_descriptor(const MethodDesc* m) {
    Value v;
    v.type_ = Type::method_descriptor;
    v.u_.p = m;
    return v;
  }
  // A view of a Json array or object. `attr`: for an object, its keys read as attributes; for
  // an array, its object elements do.
  static Value json_view(const Json* j, Type t, bool attr) {
    Value v;
    v.type_ = t;
    v.flag_ = attr ? 1 : 0;
    v.u_.p = j;
    return v;
  }

  Type type() const { return type_; }
  bool is(Type t) const { return type_ == t; }
  bool is_none() const { return type_ == Type::none; }
  bool is_heap() const { return type_ >= Type::bigint; }
  // bool, int and big int: the language's int kinds (bool is an int).
  bool is_int() const {
    return type_ == Type::int_ || type_ == Type::boolean || type_ == Type::bigint;
  }
  bool is_small_int() const { return type_ == Type::int_ || type_ == Type::boolean; }
  bool is_number() const { return is_int() || type_ == Type::float_; }

  bool as_bool() const { return u_.i != 0; }
  int64_t as_int() const { return u_.i; }  // REQUIRES: is_small_int()
  double as_float() const { return u_.f; }
  template <class T>
  T* as() const {
    return static_cast<T*>(u_.o);
  }
  Object* object() const { return u_.o; }
  const Json* json() const { return static_cast<const Json*>(u_.p); }
  const Builtin* builtin_desc() const { return static_cast<const Builtin*>(u_.p); }
  const MethodDesc* method() const { return static_cast<const MethodDesc*>(u_.p); }
  int module_id() const { return static_cast<int>(u_.i); }
  bool attr() const { return flag_ != 0; }
  const void* identity() const { return u_.p; }

 private:
  void retain() const {
    if (is_heap()) u_.o->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (is_heap() && u_.o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete u_.o;
  }

  Type type_;
  uint8_t flag_;
  union {
    int64_t i;
    double f;
    Object* o;
    const void* p;
  } u_;
};

struct StrObj : Object {
  std::string s;      // UTF-8
  size_t length = 0;  // code points
  bool ascii = true;
};

struct BytesObj : Object {
  std::string s;
};

// list and tuple
struct SeqObj : Object {
  std::vector<Value> items;
};

// Insertion-ordered hash table of dicts and sets; entries are never removed.
struct HashTable {
  struct Entry {
    Value key;
    Value value;
    uint64_t hash;
  };
  std::vector<Entry> entries;
  std::vector<int32_t> slots;  // index into entries, -1 empty; built once entries grow past 8

  const Entry* find(const Value& key, uint64_t hash) const;
  // Adds the key, or replaces the value of an equal key (which keeps its first position).
  void put(const Value& key, uint64_t hash, const Value& value);
  size_t size() const { return entries.size(); }

 private:
  void rebuild();
};

struct DictObj : Object {
  HashTable table;
  bool attr = false;  // keys read as attributes (a context object)
};

struct SetObj : Object {
  HashTable table;
};

struct RangeObj : Object {
  int64_t start = 0, stop = 0, step = 1;
  int64_t length() const;
  int64_t at(int64_t i) const { return start + i * step; }
};

struct SliceObj : Object {
  Value start, stop, step;
};

// The time module's struct_time.
struct TimeObj : Object {
  int64_t fields[9] = {};
  std::string zone;
  int64_t gmtoff = 0;
};

struct IteratorObj : Object {
  // Sets `out` to the next element; false when exhausted.
  virtual bool next(Value& out) = 0;
  virtual const char* type_name() const = 0;
};

struct DictViewObj : Object {
  enum Kind { keys, values, items };
  Value dict;  // dict or json_dict
  Kind kind = keys;
};

struct BoundMethodObj : Object {
  Value self;
  const MethodDesc* method = nullptr;
};

// ---- construction (charges the evaluation's memory budget where one is active)
Value make_str(std::string s);
Value make_str(std::string_view s);
Value make_str(const char* s);
Value make_bytes(std::string s);
Value make_list(std::vector<Value> items);
Value make_tuple(std::vector<Value> items);
Value make_dict();
Value make_set();
Value make_range(int64_t start, int64_t stop, int64_t step);
Value make_slice(Value start, Value stop, Value step);
// A Json value as seen by the evaluator: scalars converted, arrays and objects as views.
Value from_json(const Json& j, bool attr);
// The attribute flag an element of a view gets.
bool child_attr(const Value& view, const Json& child);

// ---- properties shared by every stage
const char* type_name(const Value& v);
// truth() of the kinds other than None, bool and int.
bool truth_of_object(const Value& v);
inline bool truth(const Value& v) {
  if (v.is_small_int()) return v.as_int() != 0;
  if (v.is_none()) return false;
  return truth_of_object(v);
}
bool equal(const Value& a, const Value& b);
// The language's hash of a hashable value (equal values hash alike); TypeError when unhashable.
uint64_t hash_value(const Value& v);
enum class CmpOp { lt, le, gt, ge };
bool compare(const Value& a, CmpOp op, const Value& b);
inline bool less(const Value& a, const Value& b) {
  return compare(a, CmpOp::lt, b);
}
// len(); TypeError when v has none.
int64_t length(const Value& v);
bool has_length(const Value& v);
// A json view turned into an owned list or dict (one level); other values unchanged.
Value to_owned(const Value& v);
const std::string& str_text(const Value& v);  // REQUIRES: v.is(Type::str)

// Dict access for dict and json_dict; nullptr-like empty optional when missing.
bool dict_lookup(const Value& dict, const Value& key, Value& out);
void dict_put(const Value& dict, const Value& key, const Value& value);
size_t dict_size(const Value& dict);
// The entries of a dict or json_dict, in order.
std::vector<std::pair<Value, Value>> dict_items(const Value& dict);

// Iteration without allocation for the common kinds; other iterables go through an iterator.
class Cursor {
 public:
  explicit Cursor(const Value& iterable);
  bool next(Value& out);
  // Elements left when the iterable knows its length without being walked (a list, tuple,
  // context array or range); 0 otherwise.
  size_t size_hint() const;

 private:
  bool next_other(Value& out);

  Value src_;
  Value iter_;
  int64_t pos_ = 0;
  size_t byte_ = 0;
  void* aux_ = nullptr;
};

// Collects an iterable into a vector (checks the deadline and memory caps as it goes).
std::vector<Value> collect(const Value& iterable);

// ---- the active evaluation's limits (thread-local; none outside an evaluation)
// Throws EvalTimeout when the deadline has passed; cheap enough for every loop step (the clock
// is read every 64 steps).
inline void tick() {
  Limits* l = detail::active_limits;
  if (l != nullptr && (++l->ticks & 63) == 0) detail::check_clock(*l);
}
// Charges bytes against the evaluation's memory cap; MemoryError when over.
void charge(size_t bytes);
// Accounts for work that builds no result (a search or hash over a long text, a big-number
// division): after every few megabytes of it, looks at the clock, so a run of such operations
// stops near the deadline however few steps it takes.
void spend(size_t bytes);
// Looks at the clock now: before and after single operations that may take milliseconds.
void check_deadline();
// Largest text or list an operation may build.
constexpr size_t kMaxBytes = size_t{64} << 20;
constexpr size_t kMaxIntDigits = 1000000;

inline bool Cursor::next(Value& out) {
  if (src_.is(Type::list) || src_.is(Type::tuple)) {
    tick();
    // Read through the object each step: the list may grow while it is walked.
    const auto& items = src_.as<SeqObj>()->items;
    if (size_t(pos_) >= items.size()) return false;
    out = items[size_t(pos_++)];
    return true;
  }
  return next_other(out);
}

}  // namespace wendral::expr
