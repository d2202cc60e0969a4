/*
 * Builds the evaluator's values, charging them to the thread's active limits, and gives them
 * Python-style len, truth, equality, hashing, ordering, dict access and iteration through Cursor.
 * A LimitScope puts a Limits object in a thread-local pointer for its lifetime; charge, spend,
 * tick and check_deadline all read that pointer and do nothing when it is null, so the same code
 * runs without limits outside an evaluation. Json arrays and objects are not copied up front:
 * from_json wraps them as views, and each read through a view (SeqAccess, dict_lookup, dict_items,
 * Cursor) converts one child at a time, with child_attr deciding its attribute flag. Owned dicts
 * and sets share HashTable, whose entries vector keeps insertion order while slots indexes it once
 * it passes eight entries. equal and hash_value agree on every hashable pair, which is why
 * integral floats hash as ints and ranges hash only the parts that equality looks at.
 */
#include "expr/value.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "expr/error.h"
#include "expr/ints.h"
#include "expr/limits.h"
#include "infra/json_values.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

// Spreads every input bit across the word, because HashTable keeps only the low bits of a hash;
// nearby inputs such as consecutive addresses or close float bit patterns would otherwise crowd
// the same slots.
uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ULL;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44dULL;
  x ^= x >> 33;
  return x;
}

// The seed keeps equal contents apart by kind (hash_value passes 1 for str and 2 for bytes), and
// the text's length goes to spend, so hashing a long text counts toward the deadline.
uint64_t bytes_hash(std::string_view s, uint64_t seed) {
  spend(s.size());
  uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return mix(h);
}

}  // namespace

// ---- limits

constinit thread_local Limits* detail::active_limits = nullptr;

// The out-of-line half of tick, run on every 64th step.
void detail::check_clock(const Limits& limits) {
  if (std::chrono::steady_clock::now() > limits.deadline) throw EvalTimeout();
}

// Remembers the outer pointer so scopes nest: the destructor puts it back, also while an exception
// unwinds. A nullptr argument turns accounting off for the scope.
LimitScope::LimitScope(Limits* limits) : previous_(detail::active_limits) {
  detail::active_limits = limits;
}
LimitScope::~LimitScope() {
  detail::active_limits = previous_;
}

// The per-result cap holds even with no active limits; the cumulative cap and the clock check
// apply only inside a LimitScope. charged only grows: freeing a value gives nothing back.
void charge(size_t bytes) {
  if (bytes > kMaxBytes) memory_error("result too large (over 64 MiB)");
  Limits* l = detail::active_limits;
  if (l == nullptr) return;
  l->charged += bytes;
  if (l->charged > kMaxEvaluationBytes) memory_error("evaluation allocated more than 512 MiB");
  // Building results takes time in proportion to their size: after every megabyte built, look
  // at the clock, however few steps the expression took.
  if (l->charged >= l->clock_check_at) {
    // The next look comes one MiB later: charged reaching 1,050,000 moves the threshold to
    // 2,098,576.
    l->clock_check_at = l->charged + (size_t{1} << 20);
    if (std::chrono::steady_clock::now() > l->deadline) throw EvalTimeout();
  }
}

// The same clock pattern as charge, but with a 4 MiB stride and no cap, so spent work is only
// timed and never refused.
void spend(size_t bytes) {
  Limits* l = detail::active_limits;
  if (l == nullptr) return;
  l->spent += bytes;
  if (l->spent < l->spent_check_at) return;
  // A single call larger than the stride still reads the clock once, then moves the threshold past
  // the new total.
  l->spent_check_at = l->spent + (size_t{1} << 22);
  if (std::chrono::steady_clock::now() > l->deadline) throw EvalTimeout();
}

void check_deadline() {
  Limits* l = detail::active_limits;
  if (l != nullptr && std::chrono::steady_clock::now() > l->deadline) throw EvalTimeout();
}

// ---- construction

Value make_str(std::string s) {
  // The extra 32 bytes stand for the object itself, so even an empty string charges something.
  charge(s.size() + 32);
  auto* o = new StrObj;
  // Eight bytes at a time: long context texts are converted on every read. A continuation
  // byte is 10xxxxxx; every other byte starts a code point.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t continuation = 0, i = 0, n = s.size();
  uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // high collects the OR of every byte, so one test at the end tells whether any byte had its
    // top bit set.
    high |= w;
    // Per byte, w << 1 moves bit 6 under bit 7, so the mask keeps bytes that are 10xxxxxx. For the
    // two bytes C3 A9 of "é", only A9 counts.
    if (w & kHigh) continuation += size_t(__builtin_popcountll(w & ~(w << 1) & kHigh));
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    high |= c;
    continuation += (c & 0xC0) == 0x80;
  }
  // Code points are bytes minus continuation bytes: "né" is 3 bytes with one continuation byte,
  // giving a length of 2.
  o->length = n - continuation;
  o->ascii = (high & kHigh) == 0;
  o->s = std::move(s);
  return Value::heap(Type::str, o);
}
Value make_str(std::string_view s) {
  return make_str(std::string(s));
}
Value make_str(const char* s) {
  return make_str(std::string(s));
}

Value make_bytes(std::string s) {
  charge(s.size() + 32);
  auto* o = new BytesObj;
  o->s = std::move(s);
  return Value::heap(Type::bytes, o);
}

// Charges one Value slot per item plus the same 32 bytes of overhead as make_str.
Value make_list(std::vector<Value> items) {
  charge(items.size() * sizeof(Value) + 32);
  auto* o = new SeqObj;
  o->items = std::move(items);
  return Value::heap(Type::list, o);
}

Value make_tuple(std::vector<Value> items) {
  charge(items.size() * sizeof(Value) + 32);
  auto* o = new SeqObj;
  o->items = std::move(items);
  return Value::heap(Type::tuple, o);
}

// Nothing is charged here; HashTable::put charges each entry as it is added.
Value make_dict() {
  return Value::heap(Type::dict, new DictObj);
}
Value make_set() {
  return Value::heap(Type::set, new SetObj);
}

// Only a zero step is refused. The bounds are kept as given, and length() works out how many
// values they give; a range running the wrong way is empty.
Value make_range(int64_t start, int64_t stop, int64_t step) {
  if (step == 0) value_error("range() arg 3 must not be zero");
  auto* o = new RangeObj;
  o->start = start;
  o->stop = stop;
  o->step = step;
  return Value::heap(Type::range, o);
}

Value make_slice(Value start, Value stop, Value step) {
  auto* o = new SliceObj;
  o->start = std::move(start);
  o->stop = std::move(stop);
  o->step = std::move(step);
  return Value::heap(Type::slice, o);
}

// Unsigned arithmetic keeps spans across the whole int64 range from overflowing. For start -5,
// stop 5, step 3: (10 - 1) / 3 + 1 = 4, giving the values -5, -2, 1, 4.
int64_t RangeObj::length() const {
  if (step > 0 && start < stop)
    return int64_t((uint64_t(stop) - uint64_t(start) - 1) / uint64_t(step) + 1);
  if (step < 0 && start > stop)
    return int64_t((uint64_t(start) - uint64_t(stop) - 1) / (uint64_t(0) - uint64_t(step)) + 1);
  return 0;
}

// Scalars become owned Values; arrays and objects become views that point at `j` itself.
Value from_json(const Json& j, bool attr) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value::boolean(*j.get_ptr<const Json::boolean_t*>());
    case Json::value_t::number_integer:
      return Value::integer(*j.get_ptr<const Json::number_integer_t*>());
    // A value above INT64_MAX becomes a GMP integer, imported from its single native 64-bit word.
    case Json::value_t::number_unsigned: {
      uint64_t u = *j.get_ptr<const Json::number_unsigned_t*>();
      if (u <= uint64_t(INT64_MAX)) return Value::integer(int64_t(u));
      mpz_class m;
      mpz_import(m.get_mpz_t(), 1, 1, sizeof u, 0, 0, &u);
      return make_int(m);
    }
    case Json::value_t::number_float:
      return Value::real(*j.get_ptr<const Json::number_float_t*>());
    case Json::value_t::string:
      return make_str(*j.get_ptr<const Json::string_t*>());
    case Json::value_t::array:
      return Value::json_view(&j, Type::json_list, attr);
    case Json::value_t::object:
      return Value::json_view(&j, Type::json_dict, attr);
    // Binary Json holds the encodings of infra/json_values.h: a big int kept as decimal text, or
    // an opaque handle, which never carries the attribute flag. Any other binary value reads as
    // None.
    case Json::value_t::binary:
      if (is_bigint(j)) return make_int(mpz_class(bigint_text(j), 10));
      if (is_opaque(j)) return Value::json_view(&j, Type::json_opaque, false);
      return Value();
    default:
      return Value();
  }
}

// An attribute-flagged object passes its flag to every child; a flagged array passes it only to
// elements that are objects.
bool child_attr(const Value& view, const Json& child) {
  if (!view.attr()) return false;
  if (view.is(Type::json_dict)) return true;
  return child.is_object();  // an array's object elements; a nested array is read by index only
}

// ---- HashTable

const HashTable::Entry* HashTable::find(const Value& key, uint64_t hash) const {
  // With no slots (eight or fewer entries), the table is scanned linearly, and the stored hash is
  // compared before the costlier equal.
  if (slots.empty()) {
    for (const Entry& e : entries)
      if (e.hash == hash && equal(e.key, key)) return &e;
    return nullptr;
  }
  // Linear probing from the hash's low bits. The loop always meets an empty slot (-1), because put
  // rebuilds before the entries fill more than half of the slots.
  size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    int32_t k = slots[i];
    if (k < 0) return nullptr;
    const Entry& e = entries[size_t(k)];
    if (e.hash == hash && equal(e.key, key)) return &e;
  }
}

void HashTable::put(const Value& key, uint64_t hash, const Value& value) {
  // An equal key already present keeps its original key object and its position; only the value
  // changes.
  if (const Entry* e = find(key, hash)) {
    const_cast<Entry*>(e)->value = value;
    return;
  }
  charge(sizeof(Entry) + 8);
  entries.push_back(Entry{key, value, hash});
  // The first rebuild happens when entry 9 arrives (slots is still empty, so 18 > 0). Later
  // rebuilds happen whenever the entries would fill more than half the slots. Otherwise the new
  // index is probed into place, if slots exist.
  if (entries.size() > 8 && entries.size() * 2 > slots.size()) {
    rebuild();
  } else if (!slots.empty()) {
    size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (slots[i] >= 0) i = (i + 1) & mask;
    slots[i] = int32_t(entries.size() - 1);
  }
}

// The slot count is the smallest power of two, at least 16, that reaches four times the entry
// count. With 9 entries that is 64 slots; the next rebuild comes at 33 entries (66 > 64) and gives
// 256. Entries are never removed, so every index stays valid.
void HashTable::rebuild() {
  size_t n = 16;
  while (n < entries.size() * 4) n <<= 1;
  slots.assign(n, -1);
  for (size_t k = 0; k < entries.size(); ++k) {
    size_t i = entries[k].hash & (n - 1);
    while (slots[i] >= 0) i = (i + 1) & (n - 1);
    slots[i] = int32_t(k);
  }
}

// ---- properties

const char* type_name(const Value& v) {
  // bool and big ints both report "int", and json views report as the list or dict they stand for.
  switch (v.type()) {
    case Type::none:
      return "NoneType";
    case Type::boolean:
      return "bool";
    case Type::int_:
    case Type::bigint:
      return "int";
    case Type::float_:
      return "float";
    case Type::str:
      return "str";
    case Type::bytes:
      return "bytes";
    case Type::list:
    case Type::json_list:
      return "list";
    case Type::tuple:
      return "tuple";
    case Type::dict:
    case Type::json_dict:
      return "dict";
    case Type::set:
      return "set";
    case Type::range:
      return "range";
    case Type::slice:
      return "slice";
    case Type::time_record:
      return "time.struct_time";
    case Type::iterator:
      return v.as<IteratorObj>()->type_name();
    case Type::dict_view: {
      auto k = v.as<DictViewObj>()->kind;
      return k == DictViewObj::keys     ? "dict_keys"
             : k == DictViewObj::values ? "dict_values"
                                        : "dict_items";
    }
    case Type::builtin:
      return "builtin_function_or_method";
    case Type::module:
      return "module";
    case Type::method_descriptor:
      return "method_descriptor";
    case Type::bound_method:
      return "builtin_function_or_method";
    case Type::json_opaque:
      return "object";
  }
  return "object";
}

const std::string& str_text(const Value& v) {
  return v.as<StrObj>()->s;
}

bool has_length(const Value& v) {
  switch (v.type()) {
    case Type::str:
    case Type::bytes:
    case Type::list:
    case Type::tuple:
    case Type::dict:
    case Type::set:
    case Type::range:
    case Type::json_list:
    case Type::json_dict:
    case Type::dict_view:
    case Type::time_record:
      return true;
    default:
      return false;
  }
}

// A str's length is the code-point count that make_str stored, not its byte count. A dict view
// reports its dict's size.
int64_t length(const Value& v) {
  switch (v.type()) {
    case Type::str:
      return int64_t(v.as<StrObj>()->length);
    case Type::bytes:
      return int64_t(v.as<BytesObj>()->s.size());
    case Type::list:
    case Type::tuple:
      return int64_t(v.as<SeqObj>()->items.size());
    case Type::dict:
      return int64_t(v.as<DictObj>()->table.size());
    case Type::set:
      return int64_t(v.as<SetObj>()->table.size());
    case Type::range:
      return v.as<RangeObj>()->length();
    case Type::json_list:
    case Type::json_dict:
      return int64_t(v.json()->size());
    case Type::dict_view:
      return length(v.as<DictViewObj>()->dict);
    case Type::time_record:
      return 9;
    default:
      type_error(std::string("object of type '") + type_name(v) + "' has no len()");
  }
}

// A big int is taken as true without its value being read. A kind with no length is always true.
bool truth_of_object(const Value& v) {
  switch (v.type()) {
    case Type::none:
      return false;
    case Type::boolean:
    case Type::int_:
      return v.as_int() != 0;
    case Type::bigint:
      return true;
    case Type::float_:
      return v.as_float() != 0.0;
    default:
      return has_length(v) ? length(v) != 0 : true;
  }
}

namespace {

// Comparisons of long texts (sorting copies of a 30 MB text) count as work done.
bool same_text(const std::string& a, const std::string& b) {
  // Texts of different sizes are refused before anything is charged to spend.
  if (a.size() != b.size()) return false;
  spend(a.size());
  return a == b;
}

int text_order(const std::string& a, const std::string& b) {
  // Only the shorter size is charged, the most bytes the comparison can read.
  spend(std::min(a.size(), b.size()));
  return a.compare(b);
}

bool is_seq_list(const Value& v) {
  return v.is(Type::list) || v.is(Type::json_list);
}

// Elements of a list, tuple or json_list by index.
struct SeqAccess {
  const Value& v;
  int64_t size() const { return length(v); }
  // Callers keep i below size(). A json_list element is converted on each call, so reading the
  // same index twice builds two Values.
  Value at(int64_t i) const {
    if (v.is(Type::json_list)) {
      const Json& c = (*v.json())[size_t(i)];
      return from_json(c, child_attr(v, c));
    }
    if (v.is(Type::time_record)) return Value::integer(v.as<TimeObj>()->fields[i]);
    return v.as<SeqObj>()->items[size_t(i)];
  }
};

bool is_tuple_like(const Value& v) {
  return v.is(Type::tuple) || v.is(Type::time_record);
}

// tick on each element, so comparing long or deeply nested sequences still stops at the deadline.
bool seq_equal(const Value& a, const Value& b) {
  SeqAccess x{a}, y{b};
  int64_t n = x.size();
  if (n != y.size()) return false;
  for (int64_t i = 0; i < n; ++i) {
    tick();
    if (!equal(x.at(i), y.at(i))) return false;
  }
  return true;
}

// Works for any mix of dict and json_dict. Keys are unique on both sides, so equal sizes plus
// every key of a found in b with an equal value means the same mapping.
bool dict_equal(const Value& a, const Value& b) {
  if (dict_size(a) != dict_size(b)) return false;
  for (auto& [k, v] : dict_items(a)) {
    tick();
    Value other;
    if (!dict_lookup(b, k, other) || !equal(v, other)) return false;
  }
  return true;
}

const HashTable& set_table(const Value& v) {
  return v.as<SetObj>()->table;
}

bool subset(const Value& a, const Value& b) {
  for (const auto& e : set_table(a).entries)
    if (!set_table(b).find(e.key, e.hash)) return false;
  return true;
}

}  // namespace

bool equal(const Value& a, const Value& b) {
  Type ta = a.type(), tb = b.type();
  // Every int kind, bool included, compares exactly, so True == 1 holds.
  if (a.is_int() && b.is_int()) return int_cmp(a, b) == 0;
  if (a.is_number() && b.is_number()) {
    if (ta == Type::float_ && tb == Type::float_) return a.as_float() == b.as_float();
    const Value& i = ta == Type::float_ ? b : a;
    double f = ta == Type::float_ ? a.as_float() : b.as_float();
    // A NaN equals no int.
    if (std::isnan(f)) return false;
    return int_cmp_float(i, f) == 0;
  }
  if (ta == Type::str && tb == Type::str) return same_text(str_text(a), str_text(b));
  if (ta == Type::bytes && tb == Type::bytes)
    return same_text(a.as<BytesObj>()->s, b.as<BytesObj>()->s);
  if (ta == Type::json_opaque && tb == Type::json_opaque) return *a.json() == *b.json();
  // A list and a json_list compare by content; the same object is equal to itself without being
  // walked.
  if (is_seq_list(a) && is_seq_list(b)) {
    if (a.identity() == b.identity()) return true;
    return seq_equal(a, b);
  }
  // A tuple and a time record compare by their elements, but neither ever equals a list.
  if (is_tuple_like(a) && is_tuple_like(b)) return seq_equal(a, b);
  bool da = ta == Type::dict || ta == Type::json_dict,
       db = tb == Type::dict || tb == Type::json_dict;
  if (da && db) return a.identity() == b.identity() || dict_equal(a, b);
  if (ta == Type::set && tb == Type::set) return length(a) == length(b) && subset(a, b);
  // Ranges are equal when they give the same values: same length; when non-empty, the same start;
  // with two or more values, the same step. So range(0, 3, 5) equals range(0, 1), both being just
  // 0.
  if (ta == Type::range && tb == Type::range) {
    auto *x = a.as<RangeObj>(), *y = b.as<RangeObj>();
    int64_t n = x->length();
    if (n != y->length()) return false;
    if (n == 0) return true;
    if (x->start != y->start) return false;
    return n == 1 || x->step == y->step;
  }
  if (ta == Type::slice && tb == Type::slice) {
    auto *x = a.as<SliceObj>(), *y = b.as<SliceObj>();
    return equal(x->start, y->start) && equal(x->stop, y->stop) && equal(x->step, y->step);
  }
  if (ta == Type::dict_view && tb == Type::dict_view) {
    auto *x = a.as<DictViewObj>(), *y = b.as<DictViewObj>();
    // Values views, and views of different kinds, are equal only when they are the same object.
    // Keys and items views compare as sets, so an items view with an unhashable value raises
    // TypeError here.
    if (x->kind != y->kind || x->kind == DictViewObj::values) return a.identity() == b.identity();
    std::vector<Value> xa = collect(a), yb = collect(b);
    if (xa.size() != yb.size()) return false;
    Value s = make_set();
    for (auto& e : yb) s.as<SetObj>()->table.put(e, hash_value(e), Value());
    for (auto& e : xa)
      if (!s.as<SetObj>()->table.find(e, hash_value(e))) return false;
    return true;
  }
  // Other kinds are equal only within the same type, and most of them only when they are the same
  // object.
  if (ta != tb) return false;
  switch (ta) {
    case Type::none:
      return true;
    case Type::builtin:
    case Type::method_descriptor:
      return a.identity() == b.identity();
    case Type::module:
      return a.module_id() == b.module_id();
    case Type::bound_method: {
      auto *x = a.as<BoundMethodObj>(), *y = b.as<BoundMethodObj>();
      // Two bound methods are equal when they share a descriptor and their self is the same
      // object.
      return x->method == y->method && x->self.identity() == y->self.identity();
    }
    default:
      return a.identity() == b.identity();
  }
}

uint64_t hash_value(const Value& v) {
  switch (v.type()) {
    case Type::none:
      return 0x5bd1e995ULL;
    case Type::boolean:
    case Type::int_:
    case Type::bigint:
      return int_hash(v);
    case Type::float_: {
      double f = v.as_float();
      // An integral float hashes as that int, so 2.0 and 2 agree as equal requires. Other floats,
      // infinities and NaN among them, hash their bit pattern.
      if (std::isfinite(f) && f == std::floor(f)) return int_hash(int_from_double(f));
      uint64_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return mix(bits);
    }
    case Type::str:
      return bytes_hash(str_text(v), 1);
    case Type::bytes:
      return bytes_hash(v.as<BytesObj>()->s, 2);
    case Type::tuple:
    case Type::time_record: {
      uint64_t h = 0x345678ULL;
      SeqAccess s{v};
      // Each element's hash is folded in, in order. Tuples and time records use the same formula,
      // so the two kinds agree wherever equal says they match.
      for (int64_t i = 0, n = s.size(); i < n; ++i) h = mix(h * 1000003ULL ^ hash_value(s.at(i)));
      return h;
    }
    case Type::range: {
      auto* r = v.as<RangeObj>();
      int64_t n = r->length();
      // This mirrors equal's rule: the start counts only when the range is non-empty, and the step
      // only when it has two or more values.
      return mix(uint64_t(n) * 31 + (n ? uint64_t(r->start) : 0) * 7 +
                 (n > 1 ? uint64_t(r->step) : 0));
    }
    case Type::builtin:
    case Type::method_descriptor:
    case Type::module:
      return mix(uint64_t(reinterpret_cast<uintptr_t>(v.identity())));
    case Type::iterator:
    case Type::bound_method:
      return mix(uint64_t(reinterpret_cast<uintptr_t>(v.object())));
    // Lists, dicts, sets, slices, json views, opaque handles and dict views fall here and raise
    // TypeError.
    default:
      type_error(std::string("unhashable type: '") + type_name(v) + "'");
  }
}

namespace {

bool apply(int c, CmpOp op) {
  switch (op) {
    case CmpOp::lt:
      return c < 0;
    case CmpOp::le:
      return c <= 0;
    case CmpOp::gt:
      return c > 0;
    case CmpOp::ge:
      return c >= 0;
  }
  return false;
}

const char* op_text(CmpOp op) {
  switch (op) {
    case CmpOp::lt:
      return "<";
    case CmpOp::le:
      return "<=";
    case CmpOp::gt:
      return ">";
    case CmpOp::ge:
      return ">=";
  }
  return "<";
}

// The first unequal pair of elements decides, through compare. If one sequence is a prefix of the
// other, the shorter one is smaller, so [1, 2] < [1, 2, 0].
bool seq_compare(const Value& a, CmpOp op, const Value& b) {
  SeqAccess x{a}, y{b};
  int64_t n = x.size(), m = y.size();
  for (int64_t i = 0; i < n && i < m; ++i) {
    tick();
    Value xi = x.at(i), yi = y.at(i);
    if (!equal(xi, yi)) return compare(xi, op, yi);
  }
  return apply(n < m ? -1 : (n > m ? 1 : 0), op);
}

}  // namespace

bool compare(const Value& a, CmpOp op, const Value& b) {
  Type ta = a.type(), tb = b.type();
  if (a.is_int() && b.is_int()) return apply(int_cmp(a, b), op);
  if (a.is_number() && b.is_number()) {
    // Plain IEEE comparisons, so any comparison involving NaN is false.
    if (ta == Type::float_ && tb == Type::float_) {
      double x = a.as_float(), y = b.as_float();
      switch (op) {
        case CmpOp::lt:
          return x < y;
        case CmpOp::le:
          return x <= y;
        case CmpOp::gt:
          return x > y;
        case CmpOp::ge:
          return x >= y;
      }
    }
    double f = ta == Type::float_ ? a.as_float() : b.as_float();
    if (std::isnan(f)) return false;
    // int_cmp_float orders the int against f, and the sign is flipped when the float is on the
    // left. For 2.5 < 3, int_cmp_float(3, 2.5) > 0 becomes negative, so lt holds.
    int c = ta == Type::float_ ? -int_cmp_float(b, f) : int_cmp_float(a, f);
    return apply(c, op);
  }
  if (ta == Type::str && tb == Type::str) return apply(text_order(str_text(a), str_text(b)), op);
  if (ta == Type::bytes && tb == Type::bytes)
    return apply(text_order(a.as<BytesObj>()->s, b.as<BytesObj>()->s), op);
  if (is_seq_list(a) && is_seq_list(b)) return seq_compare(a, op, b);
  if (is_tuple_like(a) && is_tuple_like(b)) return seq_compare(a, op, b);
  // Sets are ordered by inclusion. For two sets where neither contains the other, all four
  // operators give false.
  if (ta == Type::set && tb == Type::set) {
    switch (op) {
      case CmpOp::le:
        return subset(a, b);
      case CmpOp::lt:
        return length(a) < length(b) && subset(a, b);
      case CmpOp::ge:
        return subset(b, a);
      case CmpOp::gt:
        return length(a) > length(b) && subset(b, a);
    }
  }
  // Pairs that have no ordering, such as a list with a tuple or a str with an int, raise
  // TypeError.
  type_error(std::string("'") + op_text(op) + "' not supported between instances of '" +
             type_name(a) + "' and '" + type_name(b) + "'");
}

// Converts one level only: the children stay views. Keys become str Values, and the dict keeps the
// view's attribute flag.
Value to_owned(const Value& v) {
  if (v.is(Type::json_list)) {
    std::vector<Value> items;
    items.reserve(v.json()->size());
    for (const Json& c : *v.json()) items.push_back(from_json(c, child_attr(v, c)));
    return make_list(std::move(items));
  }
  if (v.is(Type::json_dict)) {
    Value d = make_dict();
    auto* o = d.as<DictObj>();
    o->attr = v.attr();
    for (auto it = v.json()->begin(); it != v.json()->end(); ++it) {
      Value k = make_str(it.key());
      o->table.put(k, hash_value(k), from_json(it.value(), child_attr(v, it.value())));
    }
    return d;
  }
  return v;
}

bool dict_lookup(const Value& dict, const Value& key, Value& out) {
  // A json_dict only has string keys, so any other key is simply missing.
  if (dict.is(Type::json_dict)) {
    if (!key.is(Type::str)) {
      hash_value(key);  // an unhashable key is still an error
      return false;
    }
    const Json& j = *dict.json();
    auto it = j.find(str_text(key));
    if (it == j.end()) return false;
    out = from_json(*it, child_attr(dict, *it));
    return true;
  }
  const HashTable::Entry* e = dict.as<DictObj>()->table.find(key, hash_value(key));
  if (!e) return false;
  out = e->value;
  return true;
}

// Requires an owned dict; a json_dict has to go through to_owned before it can be written.
void dict_put(const Value& dict, const Value& key, const Value& value) {
  dict.as<DictObj>()->table.put(key, hash_value(key), value);
}

size_t dict_size(const Value& dict) {
  if (dict.is(Type::json_dict)) return dict.json()->size();
  return dict.as<DictObj>()->table.size();
}

// The children of a json_dict are converted anew on each call.
std::vector<std::pair<Value, Value>> dict_items(const Value& dict) {
  std::vector<std::pair<Value, Value>> out;
  if (dict.is(Type::json_dict)) {
    out.reserve(dict.json()->size());
    for (auto it = dict.json()->begin(); it != dict.json()->end(); ++it)
      out.emplace_back(make_str(it.key()), from_json(it.value(), child_attr(dict, it.value())));
    return out;
  }
  for (const auto& e : dict.as<DictObj>()->table.entries) out.emplace_back(e.key, e.value);
  return out;
}

// ---- iteration

Cursor::Cursor(const Value& iterable) : src_(iterable) {
  // Checks iterability at construction, so a value that cannot be iterated raises TypeError before
  // the first next.
  switch (iterable.type()) {
    case Type::list:
    case Type::tuple:
    case Type::str:
    case Type::bytes:
    case Type::range:
    case Type::json_dict:
    case Type::dict:
    case Type::set:
    case Type::time_record:
    case Type::iterator:
      return;
    case Type::json_list:
      // The elements are read straight from the array; the view's Json outlives the cursor.
      aux_ = const_cast<Json::array_t*>(iterable.json()->get_ptr<const Json::array_t*>());
      return;
    case Type::dict_view:
      return;
    default:
      type_error(std::string("'") + type_name(iterable) + "' object is not iterable");
  }
}

bool Cursor::next_other(Value& out) {
  tick();
  switch (src_.type()) {
    case Type::str: {
      const std::string& s = str_text(src_);
      if (byte_ >= s.size()) return false;
      size_t start = byte_;
      // decode_utf8 moves byte_ past one code point, which is handed out as a new one-character
      // str.
      decode_utf8(s, byte_);
      out = make_str(std::string_view(s).substr(start, byte_ - start));
      return true;
    }
    case Type::bytes: {
      const std::string& s = src_.as<BytesObj>()->s;
      if (byte_ >= s.size()) return false;
      out = Value::integer(static_cast<unsigned char>(s[byte_++]));
      return true;
    }
    case Type::range: {
      auto* r = src_.as<RangeObj>();
      if (pos_ >= r->length()) return false;
      out = Value::integer(r->at(pos_++));
      return true;
    }
    case Type::json_list: {
      const auto& items = *static_cast<const Json::array_t*>(aux_);
      if (size_t(pos_) >= items.size()) return false;
      const Json& c = items[size_t(pos_++)];
      // Integer elements bypass from_json's switch. Other elements get the same attribute flag
      // that child_attr would give them.
      if (c.is_number_integer())
        out = Value::integer(*c.get_ptr<const Json::number_integer_t*>());
      else
        out = from_json(c, c.is_object() && src_.attr());
      return true;
    }
    case Type::json_dict: {
      const Json& j = *src_.json();
      if (size_t(pos_) >= j.size()) return false;
      // The ordered object is read by position, and pos_ counts the entries already handed out.
      const auto& entry = *(j.get_ref<const Json::object_t&>().begin() + pos_++);
      out = make_str(entry.first);
      return true;
    }
    case Type::dict:
    case Type::set: {
      const HashTable& t =
          src_.is(Type::dict) ? src_.as<DictObj>()->table : src_.as<SetObj>()->table;
      // entries is read by position on each step, so entries added during the walk are reached as
      // well; since none are removed, positions stay valid.
      if (size_t(pos_) >= t.size()) return false;
      out = t.entries[size_t(pos_++)].key;
      return true;
    }
    case Type::time_record: {
      if (pos_ >= 9) return false;
      out = Value::integer(src_.as<TimeObj>()->fields[pos_++]);
      return true;
    }
    case Type::iterator:
      return src_.as<IteratorObj>()->next(out);
    case Type::dict_view: {
      auto* view = src_.as<DictViewObj>();
      const Value& d = view->dict;
      // The dict's size is read again on each step; an items view builds a new two-tuple per
      // element.
      if (size_t(pos_) >= dict_size(d)) return false;
      Value key, value;
      if (d.is(Type::json_dict)) {
        const auto& entry = *(d.json()->get_ref<const Json::object_t&>().begin() + pos_++);
        key = make_str(entry.first);
        value = from_json(entry.second, child_attr(d, entry.second));
      } else {
        const auto& e = d.as<DictObj>()->table.entries[size_t(pos_++)];
        key = e.key;
        value = e.value;
      }
      if (view->kind == DictViewObj::keys)
        out = std::move(key);
      else if (view->kind == DictViewObj::values)
        out = std::move(value);
      else
        out = make_tuple({std::move(key), std::move(value)});
      return true;
    }
    default:
      return false;
  }
}

size_t Cursor::size_hint() const {
  switch (src_.type()) {
    case Type::list:
    case Type::tuple:
      return src_.as<SeqObj>()->items.size() - size_t(pos_);
    case Type::json_list:
      return static_cast<const Json::array_t*>(aux_)->size() - size_t(pos_);
    case Type::range:
      return size_t(src_.as<RangeObj>()->length() - pos_);
    default:
      return 0;
  }
}

// Values with a known length charge and reserve their full size up front.
std::vector<Value> collect(const Value& iterable) {
  std::vector<Value> out;
  if (has_length(iterable)) {
    int64_t n = length(iterable);
    charge(size_t(n) * sizeof(Value));
    out.reserve(size_t(n));
  }
  Cursor c(iterable);
  Value v;
  while (c.next(v)) {
    // This test holds before the 1024th, 2048th… push, so each 1024 elements collected charge
    // another 1024 slots on top of any up-front charge; an iterator of unknown length is thus
    // billed as it grows.
    if ((out.size() & 1023) == 1023) charge(1024 * sizeof(Value));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace wendral::expr
