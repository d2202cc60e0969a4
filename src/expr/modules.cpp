// The safe modules json, time and random: exactly the functions of their tables. The random
// functions share one process-wide generator behind a mutex.
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>

#include "expr/call.h"
#include "expr/error.h"
#include "expr/ints.h"
#include "expr/json_value.h"
#include "expr/operators.h"
#include "expr/repr.h"

namespace wendral::expr {

namespace {

using Opt = std::optional<Value>;

// ---- json

Value json_loads_fn(Args& a) {
  // Arguments are resolved by hand: at most one positional value, or the keyword 's' in its place;
  // 'strict' is accepted and ignored, and any other keyword raises a type error.
  if (a.pos.size() > 1)
    type_error("loads() takes 1 positional argument but " + std::to_string(a.pos.size()) +
               " were given");
  Value s;
  bool have = !a.pos.empty();
  if (have) s = a.pos[0];
  for (auto& [k, v] : a.kw) {
    if (k == "s") {
      // Supplying the text both positionally and as 's' is rejected, as is giving the 's' keyword
      // twice.
      if (have) type_error("loads() got multiple values for argument 's'");
      s = v;
      have = true;
    } else if (k != "strict") {
      type_error("loads() got an unsupported keyword argument '" + k + "'");
    }
  }
  if (!have) type_error("loads() missing 1 required positional argument: 's'");
  // Both str and bytes text go to the same json_loads parser; str values are read through
  // str_text, bytes through their raw byte string.
  if (s.is(Type::str)) return json_loads(str_text(s));
  if (s.is(Type::bytes)) return json_loads(s.as<BytesObj>()->s);
  type_error(std::string("the JSON object must be str, bytes or bytearray, not ") + type_name(s));
}

// Exactly one positional value is serialized; each keyword either sets a field of JsonDumpOptions,
// is ignored ('check_circular'), or raises an error.
Value json_dumps_fn(Args& a) {
  if (a.pos.size() != 1)
    type_error("dumps() takes 1 positional argument but " + std::to_string(a.pos.size()) +
               " were given");
  JsonDumpOptions o;
  bool separators_given = false;
  for (auto& [k, v] : a.kw) {
    if (k == "skipkeys")
      o.skipkeys = truth(v);
    else if (k == "ensure_ascii")
      o.ensure_ascii = truth(v);
    else if (k == "check_circular")
      continue;
    else if (k == "allow_nan")
      o.allow_nan = truth(v);
    else if (k == "sort_keys")
      o.sort_keys = truth(v);
    else if (k == "cls") {
      // 'cls' is tolerated only when it is None.
      if (!v.is_none()) type_error("dumps() cls is not supported");
    } else if (k == "default")
      o.default_fn = v;
    else if (k == "indent") {
      // indent=None leaves o.indent unset, so output stays on one line.
      if (v.is_none()) continue;
      if (v.is(Type::str))
        o.indent = str_text(v);
      else if (v.is_int()) {
        // An integer indent becomes that many spaces; a negative value clamps to zero, e.g. -3
        // gives an empty indent string that is still set, while 20000 fails before any allocation.
        int64_t n = to_index(v);
        if (n > 10000) memory_error("indent too large");
        o.indent = std::string(size_t(std::max<int64_t>(0, n)), ' ');
      } else
        type_error("indent must be an int or a str");
    } else if (k == "separators") {
      if (v.is_none()) continue;
      // Any collectable pair of two str values is accepted, e.g. (", ", ": "), in item-then-key
      // order.
      std::vector<Value> seps = collect(v);
      if (seps.size() != 2 || !seps[0].is(Type::str) || !seps[1].is(Type::str))
        value_error("separators must be a pair of texts");
      o.item_separator = str_text(seps[0]);
      o.key_separator = str_text(seps[1]);
      separators_given = true;
    } else {
      type_error("dumps() got an unexpected keyword argument '" + k + "'");
    }
  }
  // With an indent and no explicit separators, the item separator is forced to "," while the key
  // separator keeps its default.
  if (o.indent && !separators_given) o.item_separator = ",";
  return make_str(json_dumps(a.pos[0], o));
}

// ---- time

Value make_time(const std::tm& tm, bool utc) {
  // Converts a C tm into the nine-field time record plus zone name and UTC offset.
  auto* t = new TimeObj;
  // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024 and 1.
  t->fields[0] = tm.tm_year + 1900;
  t->fields[1] = tm.tm_mon + 1;
  t->fields[2] = tm.tm_mday;
  t->fields[3] = tm.tm_hour;
  t->fields[4] = tm.tm_min;
  t->fields[5] = tm.tm_sec;
  // C weeks start on Sunday = 0; the record starts on Monday = 0, so Sunday (0) maps to (0+6)%7 =
  // 6 and Monday (1) to 0.
  t->fields[6] = (tm.tm_wday + 6) % 7;
  t->fields[7] = tm.tm_yday + 1;
  // UTC records always report DST flag 0 and offset 0, whatever the tm holds.
  t->fields[8] = utc ? 0 : tm.tm_isdst;
  // A null tm_zone is stored as an empty string.
  t->zone = tm.tm_zone ? tm.tm_zone : "";
  t->gmtoff = utc ? 0 : tm.tm_gmtoff;
  return Value::heap(Type::time_record, t);
}

// Turns an optional seconds argument into time_t; an absent or None argument means the current
// time.
std::time_t seconds_arg(const Opt& v) {
  if (!v || v->is_none()) return std::time(nullptr);
  double d;
  if (v->is(Type::float_)) {
    d = v->as_float();
    if (std::isnan(d)) value_error("Invalid value NaN (not a number)");
    // Floats round toward negative infinity, so -1.5 becomes -2, not -1.
    d = std::floor(d);
  } else if (v->is_int()) {
    int64_t i;
    // Integers that do not fit int_fits' 64-bit output are reported as overflow rather than
    // truncated.
    if (!int_fits(*v, i)) overflow_error("timestamp out of range for platform time_t");
    return std::time_t(i);
  } else {
    type_error(std::string("'") + type_name(*v) + "' object cannot be interpreted as an integer");
  }
  // Floats beyond ±9e15 are refused before the cast to time_t.
  if (d > 9e15 || d < -9e15) overflow_error("timestamp out of range for platform time_t");
  return std::time_t(d);
}

Value time_convert(Args& a, bool utc) {
  Opt p[1];
  bind({utc ? "gmtime" : "localtime", {"seconds"}, 0, 1, false}, a, p);
  std::time_t t = seconds_arg(p[0]);
  std::tm tm{};
  // A null return from gmtime_r or localtime_r means the seconds value could not be broken down,
  // reported as overflow.
  if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr)
    overflow_error("timestamp out of range for platform time_t");
  return make_time(tm, utc);
}

Value time_gmtime(Args& a) {
  return time_convert(a, true);
}
Value time_localtime(Args& a) {
  return time_convert(a, false);
}

Value time_time(Args& a) {
  bind({"time", {}, 0, 0, false}, a, nullptr);
  // Wall-clock time since the epoch as fractional seconds.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return Value::real(std::chrono::duration<double>(now).count());
}

Value time_strftime(Args& a) {
  Opt p[2];
  bind({"strftime", {"format", "t"}, 1, 2, false}, a, p);
  const std::string& fmt = expect_str(*p[0], "strftime", "argument 1");
  std::tm tm{};
  // Without a time argument, the current local time is formatted.
  if (!p[1]) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &tm);
  } else {
    const Value& t = *p[1];
    if (!t.is(Type::time_record) && !t.is(Type::tuple))
      type_error("Tuple or struct_time argument required");
    // Both a time record and a plain tuple are read as a flat list of exactly nine values.
    std::vector<Value> f = collect(t);
    if (f.size() != 9)
      type_error("function takes exactly 9 arguments (" + std::to_string(f.size()) + " given)");
    int64_t v[9];
    for (int i = 0; i < 9; ++i) v[i] = to_index(f[size_t(i)]);
    // Zero month, day and day-of-year are treated as 1 before range checks, so (2024, 0, 0, ...)
    // formats as January 1.
    if (v[1] == 0) v[1] = 1;
    if (v[2] == 0) v[2] = 1;
    if (v[7] == 0) v[7] = 1;
    if (v[1] < 1 || v[1] > 12) value_error("month out of range");
    if (v[2] < 1 || v[2] > 31) value_error("day of month out of range");
    if (v[3] < 0 || v[3] > 23) value_error("hour out of range");
    if (v[4] < 0 || v[4] > 59) value_error("minute out of range");
    if (v[5] < 0 || v[5] > 61) value_error("seconds out of range");
    if (v[6] < 0) value_error("day of week out of range");
    if (v[7] < 1 || v[7] > 366) value_error("day of year out of range");
    // These bounds are the int limits shifted by 1900, so v[0] - 1900 always fits tm_year.
    if (v[0] < -2147481748 || v[0] > 2147485547) overflow_error("year out of range");
    tm.tm_year = int(v[0] - 1900);
    tm.tm_mon = int(v[1] - 1);
    tm.tm_mday = int(v[2]);
    tm.tm_hour = int(v[3]);
    tm.tm_min = int(v[4]);
    tm.tm_sec = int(v[5]);
    // Inverse of make_time's weekday shift: Monday-based 6 (Sunday) becomes (6+1)%7 = 0.
    tm.tm_wday = int((v[6] + 1) % 7);
    tm.tm_yday = int(v[7] - 1);
    // The DST flag clamps into -1..1, e.g. 5 becomes 1.
    tm.tm_isdst = int(v[8] < -1 ? -1 : v[8] > 1 ? 1 : v[8]);
    if (t.is(Type::time_record)) {
      // tm_zone only stores a pointer, so the zone text is copied into storage that outlives this
      // call and stays valid while strftime reads it.
      static thread_local std::string zone;
      zone = t.as<TimeObj>()->zone;
      tm.tm_zone = zone.c_str();
      tm.tm_gmtoff = t.as<TimeObj>()->gmtoff;
    }
  }
  // std::strftime returns 0 both for empty output and for a too-small buffer, so an empty format
  // is answered before the retry loop.
  if (fmt.empty()) return make_str(std::string());
  // An embedded null would silently cut the format at c_str().
  if (fmt.find('\0') != std::string::npos) value_error("embedded null character");
  // Buffers double from 256 bytes up to 1024 bytes per format character plus 256, stopping at
  // kMaxBytes; for "%Y" (size 2) the sizes tried are 256, 512, 1024 and 2048.
  for (size_t size = 256; size <= 1024 * fmt.size() + 256; size *= 2) {
    if (size > kMaxBytes) break;
    std::string buf(size, '\0');
    size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
    if (n > 0) {
      buf.resize(n);
      return make_str(std::move(buf));
    }
  }
  // A format that yields no output within every size tried formats as an empty string.
  return make_str(std::string());
}

// ---- random

std::mutex g_random_mutex;
// One generator, seeded once from std::random_device on first use; in this file it is reached only
// through random_double and random_below, both under g_random_mutex.
std::mt19937_64& generator() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

double random_double() {
  std::lock_guard lock(g_random_mutex);
  // The top 53 bits of the 64-bit output are scaled by 2^-53, giving a double in [0, 1) with every
  // value on an even grid.
  return double(generator()() >> 11) * (1.0 / 9007199254740992.0);
}

// Uniform integer in [0, n).
uint64_t random_below(uint64_t n) {
  // n must be at least 1, since n - 1 would wrap for 0; every caller in this file ensures that.
  std::lock_guard lock(g_random_mutex);
  std::uniform_int_distribution<uint64_t> d(0, n - 1);
  return d(generator());
}

Value rand_random(Args& a) {
  bind({"random", {}, 0, 0, false}, a, nullptr);
  return Value::real(random_double());
}

// Floats with an integral value are accepted (3.0 gives 3); fractional, infinite or NaN floats
// raise a value error naming the argument position.
int64_t int_arg(const Value& v, const char* fname, int pos) {
  if (v.is(Type::float_)) {
    double d = v.as_float();
    if (d != std::floor(d) || !std::isfinite(d))
      value_error(std::string("non-integer arg ") + std::to_string(pos) + " for " + fname + "()");
    return int64_t(d);
  }
  if (!v.is_int())
    type_error(std::string("'") + type_name(v) + "' object cannot be interpreted as an integer");
  int64_t out;
  if (!int_fits(v, out)) overflow_error("integers beyond 64 bits are not supported by random");
  return out;
}

Value randrange_impl(int64_t start, int64_t stop, int64_t step) {
  if (step == 0) value_error("zero step for randrange()");
  // Width and count are computed in 128 bits so stop - start cannot overflow for extreme int64
  // bounds.
  __int128 width = __int128(stop) - start;
  // Ceiling division by step in either direction: (0, 10, 3) gives (10+2)/3 = 4 values 0,3,6,9;
  // (10, 0, -3) gives (-10-3+1)/-3 = 4 values 10,7,4,1.
  __int128 n = step > 0 ? (width + step - 1) / step : (width + step + 1) / step;
  if (n <= 0)
    value_error("empty range for randrange() (" + std::to_string(start) + ", " +
                std::to_string(stop) + ", " + std::to_string(step) + ")");
  if (n > __int128(UINT64_MAX)) overflow_error("range too large");
  // The chosen offset times step stays inside [start, stop), so the result fits int64.
  return Value::integer(int64_t(start + __int128(step) * __int128(random_below(uint64_t(n)))));
}

Value rand_randint(Args& a) {
  Opt p[2];
  bind({"randint", {"a", "b"}, 2, 2}, a, p);
  int64_t lo = int_arg(*p[0], "randrange", 1), hi = int_arg(*p[1], "randrange", 2);
  // The inclusive upper bound becomes stop = hi + 1, which cannot be formed for INT64_MAX.
  if (hi == INT64_MAX) overflow_error("integers beyond 64 bits are not supported by random");
  return randrange_impl(lo, hi + 1, 1);
}

Value rand_randrange(Args& a) {
  Opt p[3];
  bind({"randrange", {"start", "stop", "step"}, 1, 3}, a, p);
  int64_t start = int_arg(*p[0], "randrange", 1);
  // With one argument, randrange(n) draws from [0, n); passing step while stop is missing or None
  // is an error.
  if (!p[1] || p[1]->is_none()) {
    if (p[2]) type_error("Missing a non-None stop argument");
    return randrange_impl(0, start, 1);
  }
  int64_t stop = int_arg(*p[1], "randrange", 2);
  int64_t step = p[2] ? int_arg(*p[2], "randrange", 3) : 1;
  return randrange_impl(start, stop, step);
}

// Only these types count as a population for sample(); dicts and sets are refused.
bool is_sequence(const Value& v) {
  switch (v.type()) {
    case Type::list:
    case Type::tuple:
    case Type::str:
    case Type::range:
    case Type::json_list:
    case Type::bytes:
      return true;
    default:
      return false;
  }
}

Value rand_choice(Args& a) {
  Opt p[1];
  bind({"choice", {"seq"}, 1, 1}, a, p);
  const Value& seq = *p[0];
  // Mappings and sets are rejected even though they have a length, because indexing them by
  // position is not supported here.
  if (seq.is(Type::dict) || seq.is(Type::json_dict) || seq.is(Type::set) || !has_length(seq))
    type_error(std::string("'") + type_name(seq) + "' object is not subscriptable");
  int64_t n = length(seq);
  if (n == 0) index_error("Cannot choose from an empty sequence");
  return get_item(seq, Value::integer(int64_t(random_below(uint64_t(n)))));
}

Value rand_uniform(Args& a) {
  Opt p[2];
  bind({"uniform", {"a", "b"}, 2, 2}, a, p);
  double lo = to_double(*p[0], "uniform"), hi = to_double(*p[1], "uniform");
  return Value::real(lo + (hi - lo) * random_double());
}

// In-place Fisher–Yates shuffle over a list's items.
Value rand_shuffle(Args& a) {
  Opt p[1];
  bind({"shuffle", {"x"}, 1, 1}, a, p);
  const Value& x = *p[0];
  if (x.is(Type::json_list)) return Value();  // context data is never changed
  if (!x.is(Type::list))
    type_error(std::string("'") + type_name(x) + "' object does not support item assignment");
  auto& items = x.as<SeqObj>()->items;
  // Each step swaps position i-1 with a uniform index in [0, i), and tick() runs once per swap.
  for (size_t i = items.size(); i > 1; --i) {
    tick();
    std::swap(items[i - 1], items[random_below(i)]);
  }
  return Value();
}

Value rand_sample(Args& a) {
  Opt p[3];
  bind({"sample", {"population", "k", "counts"}, 2, 2}, a, p);
  if (p[2] && !p[2]->is_none()) type_error("sample() counts are not supported");
  if (!is_sequence(*p[0]))
    type_error("Population must be a sequence.  For dicts or sets, use sorted(d).");
  // k must lie in [0, n]; sampling from an empty population with k = 0 returns an empty list.
  int64_t n = length(*p[0]);
  int64_t k = to_index(*p[1]);
  if (k < 0 || k > n) value_error("Sample larger than population or is negative");
  std::vector<int64_t> idx;
  std::vector<Value> out;
  out.reserve(size_t(k));
  // The index table holds one int64 per population element and is capped by kMaxBytes.
  if (n <= int64_t(kMaxBytes / sizeof(int64_t))) {
    idx.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) idx[size_t(i)] = i;
  } else {
    memory_error("population too large");
  }
  // Partial Fisher–Yates on indices: step i swaps a random index from [i, n) into slot i, so the k
  // results are distinct positions, taken in drawn order.
  for (int64_t i = 0; i < k; ++i) {
    tick();
    size_t j = size_t(i) + size_t(random_below(uint64_t(n - i)));
    std::swap(idx[size_t(i)], idx[j]);
    out.push_back(get_item(*p[0], Value::integer(idx[size_t(i)])));
  }
  return make_list(std::move(out));
}

Value rand_choices(Args& a) {
  Opt p[4];
  bind({"choices", {"population", "weights", "cum_weights", "k"}, 1, 2}, a, p);
  std::vector<Value> pop = collect(*p[0]);
  // k defaults to 1, and a negative k is treated as 0.
  int64_t k = p[3] ? to_index(*p[3]) : 1;
  if (k < 0) k = 0;
  if (uint64_t(k) > kMaxBytes / sizeof(Value)) memory_error("result too large (over 64 MiB)");
  std::vector<Value> out;
  out.reserve(size_t(k));
  bool has_w = p[1] && !p[1]->is_none(), has_cw = p[2] && !p[2]->is_none();
  if (!has_w && !has_cw) {
    // An empty population is an error only when something must be drawn; k = 0 returns [].
    if (pop.empty() && k > 0) index_error("Cannot choose from an empty sequence");
    for (int64_t i = 0; i < k; ++i) out.push_back(pop[random_below(pop.size())]);
    return make_list(std::move(out));
  }
  if (has_w && has_cw) type_error("Cannot specify both weights and cumulative weights");
  std::vector<double> cum;
  if (has_cw) {
    // Cumulative weights are used as given; plain weights are summed into running totals, so
    // weights [1, 3] become [1, 4].
    for (const Value& w : collect(*p[2])) cum.push_back(to_double(w, "choices"));
  } else {
    double total = 0;
    for (const Value& w : collect(*p[1])) {
      total += to_double(w, "choices");
      cum.push_back(total);
    }
  }
  // The weight count is compared before the emptiness check, so mismatched empty inputs report the
  // count error.
  if (cum.size() != pop.size()) value_error("The number of weights does not match the population");
  if (pop.empty()) index_error("Cannot choose from an empty sequence");
  double total = cum.back();
  // Written as a negated comparison so a NaN total is also rejected.
  if (!(total > 0.0)) value_error("Total of weights must be greater than zero");
  if (!std::isfinite(total)) value_error("Total of weights must be finite");
  for (int64_t i = 0; i < k; ++i) {
    double r = random_double() * total;
    // The search skips the last total, so j never passes the final element even if rounding makes
    // r reach total; with cum [1, 4] and r = 2.5, j is 1.
    size_t j = size_t(std::upper_bound(cum.begin(), cum.end() - 1, r) - cum.begin());
    out.push_back(pop[j]);
  }
  return make_list(std::move(out));
}

Value rand_gauss(Args& a) {
  Opt p[2];
  bind({"gauss", {"mu", "sigma"}, 0, 2}, a, p);
  double mu = p[0] ? to_double(*p[0], "gauss") : 0.0,
         sigma = p[1] ? to_double(*p[1], "gauss") : 1.0;
  // Box–Muller transform: 1 - u1 lies in (0, 1], so the logarithm is always finite.
  double u1 = random_double(), u2 = random_double();
  double z = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2 * M_PI * u2);
  return Value::real(mu + z * sigma);
}

Value rand_triangular(Args& a) {
  Opt p[3];
  bind({"triangular", {"low", "high", "mode"}, 0, 3}, a, p);
  double low = p[0] ? to_double(*p[0], "triangular") : 0.0;
  double high = p[1] ? to_double(*p[1], "triangular") : 1.0;
  double u = random_double();
  double c = 0.5;
  if (p[2] && !p[2]->is_none()) {
    // Equal bounds return low at once, avoiding division by zero when placing the mode.
    if (high == low) return Value::real(low);
    // c is the mode's relative position; without a mode it stays at the midpoint 0.5.
    c = (to_double(*p[2], "triangular") - low) / (high - low);
  }
  // Draws above c are mirrored, flipping u, c and the bounds, so one square-root formula covers
  // both sides of the mode.
  if (u > c) {
    u = 1.0 - u;
    c = 1.0 - c;
    std::swap(low, high);
  }
  return Value::real(low + (high - low) * std::sqrt(u * c));
}

// Each module exposes only the functions listed in its table; lookup never reaches anything else.
const Builtin kJson[] = {{"loads", json_loads_fn, TypeTag::none, "json"},
                         {"dumps", json_dumps_fn, TypeTag::none, "json"}};
const Builtin kTime[] = {{"time", time_time, TypeTag::none, "time"},
                         {"strftime", time_strftime, TypeTag::none, "time"},
                         {"gmtime", time_gmtime, TypeTag::none, "time"},
                         {"localtime", time_localtime, TypeTag::none, "time"}};
const Builtin kRandom[] = {{"random", rand_random, TypeTag::none, "random"},
                           {"randint", rand_randint, TypeTag::none, "random"},
                           {"choice", rand_choice, TypeTag::none, "random"},
                           {"randrange", rand_randrange, TypeTag::none, "random"},
                           {"uniform", rand_uniform, TypeTag::none, "random"},
                           {"shuffle", rand_shuffle, TypeTag::none, "random"},
                           {"sample", rand_sample, TypeTag::none, "random"},
                           {"choices", rand_choices, TypeTag::none, "random"},
                           {"gauss", rand_gauss, TypeTag::none, "random"},
                           {"triangular", rand_triangular, TypeTag::none, "random"}};

// Linear scan by name; the first matching entry is returned, or nullptr when none matches.
template <size_t N>
const Builtin* find_in(const Builtin (&table)[N], std::string_view name) {
  for (const Builtin& b : table)
    if (name == b.name) return &b;
  return nullptr;
}

}  // namespace

// Chooses the table by module id; unknown ids find nothing.
const Builtin* find_module_function(int module_id, std::string_view name) {
  switch (module_id) {
    case kModuleJson:
      return find_in(kJson, name);
    case kModuleTime:
      return find_in(kTime, name);
    case kModuleRandom:
      return find_in(kRandom, name);
    default:
      return nullptr;
  }
}

// Display name for a module id, with "?" for ids outside the three modules.
const char* module_name(int module_id) {
  switch (module_id) {
    case kModuleJson:
      return "json";
    case kModuleTime:
      return "time";
    case kModuleRandom:
      return "random";
    default:
      return "?";
  }
}

}  // namespace wendral::expr
