/*
 * Runs one expression through a fixed series of gates before evaluating it. A text that reads as a
 * JSON object of plain data is returned as that object. Otherwise the code-point length, the
 * forbidden patterns, the parsed tree's node count, depth and nesting, and the name check are
 * tried in order. A refused text comes back as a str of the expression itself. Errors of an
 * accepted expression are logged with the context's keys and rethrown. Parsed trees are shared
 * between threads through a sharded cache guarded by one mutex per shard. The public entry points
 * differ only in module precedence, time limit and the optional `use` callback.
 */
#include "expr/safe_eval.h"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "expr/checker.h"
#include "expr/error.h"
#include "expr/eval.h"
#include "expr/json_value.h"
#include "expr/parser.h"
#include "expr/patterns.h"
#include "expr/repr.h"
#include "expr/unicode.h"
#include "infra/log.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

// Parsed trees of recently seen expression texts. Sharded so that threads rarely meet on a lock;
// a full shard is emptied (templates of a document repeat; old ones are cheap to parse again).
class ParseCache {
 public:
  // Looks up by string_view without building a string, as Hash and equal_to<> are both
  // transparent. The shared_ptr keeps a tree alive even if another thread clears the shard
  // afterwards.
  std::shared_ptr<const Ast> get(std::string_view text) {
    Shard& s = shard(text);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(text);
    return it == s.map.end() ? nullptr : it->second;
  }

  void put(std::string_view text, std::shared_ptr<const Ast> ast) {
    Shard& s = shard(text);
    std::lock_guard lock(s.mutex);
    // A full shard is cleared whole, not trimmed. emplace keeps an existing entry when two threads
    // put the same text.
    if (s.map.size() >= kPerShard) s.map.clear();
    s.map.emplace(std::string(text), std::move(ast));
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 256;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const Ast>, Hash, std::equal_to<>> map;
  };
  Shard& shard(std::string_view text) {
    // 16 shards of at most 256 entries bound the cache at 4096 trees.
    return shards_[std::hash<std::string_view>()(text) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

ParseCache& parse_cache() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static ParseCache cache;
  return cache;
}

// Two threads may both miss and parse the same text; either tree serves. A throwing parse caches
// nothing.
std::shared_ptr<const Ast> parse_cached(std::string_view text) {
  if (auto ast = parse_cache().get(text)) return ast;
  auto ast = parse_expression(text);
  parse_cache().put(text, ast);
  return ast;
}

// Counts every byte that is not a continuation byte (10xxxxxx): "é!" is 3 bytes and 2 code points.
size_t code_point_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The text trimmed of white space as the language's str.strip() sees it.
std::string_view strip(std::string_view s) {
  // ASCII white space is space, 9 to 13 and 0x1c to 0x1f. The back loop steps back over
  // continuation bytes to a lead byte before decoding.
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t k = b;
    char32_t c = decode_utf8(s, k);
    if (!(c < 0x80 ? (c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f))
                   : unicode::is_space(c)))
      break;
    b = k;
  }
  while (e > b) {
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t probe = k;
    char32_t c = decode_utf8(s, probe);
    if (!(c < 0x80 ? (c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f))
                   : unicode::is_space(c)))
      break;
    e = k;
  }
  return s.substr(b, e - b);
}

// Only the context's top-level keys are logged, never its values; a context that is not an object
// gives "[]".
std::string context_keys(const Json& context) {
  std::string out = "[";
  if (context.is_object()) {
    bool first = true;
    for (auto it = context.begin(); it != context.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      repr_text(out, it.key());
    }
  }
  return out + "]";
}

// The JSON shortcut: an expression that reads as a JSON object of plain data is that object.
bool json_shortcut(std::string_view expression, Value& out) {
  std::string_view t = strip(expression);
  // The brace test skips the parse for texts that cannot be objects.
  if (t.empty() || t.front() != '{' || t.back() != '}') return false;
  try {
    // The parse runs with a null limit scope, as no evaluation's limits exist yet.
    LimitScope no_limits(nullptr);
    Value v = json_loads(expression);
    // A JSON list, or a dict that fails is_safe_value, falls through to normal evaluation.
    if (v.is(Type::dict) && is_safe_value(v)) {
      out = std::move(v);
      return true;
    }
  } catch (const EvalError& e) {
    // Decode errors are expected, since most expressions are not JSON, so only other errors are
    // logged.
    if (e.kind() != "JSONDecodeError")
      log_warning("Error when trying to parse as JSON: " + e.message());
  }
  return false;
}

// `use`, when given, receives the value while the evaluation's limits still hold; a time-out
// there also turns into the expression's text.
Value evaluate(std::string_view expression, const Json& context, bool modules_first,
               double time_limit, const ValueUse* use = nullptr) {
  // A refusal is also handed to `use`, so callers get one path for both results.
  auto refuse = [&]() {
    Value text = make_str(expression);
    if (use) (*use)(text);
    return text;
  };
  Value shortcut;
  // The shortcut comes before the length and pattern checks and applies no deadline.
  if (json_shortcut(expression, shortcut)) {
    if (use) (*use)(shortcut);
    return shortcut;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(time_limit));
  size_t length = code_point_length(expression);
  if (length > kMaxExpressionLength) {
    log_warning("Expression too long: " + std::to_string(length) + " chars");
    return refuse();
  }
  if (has_forbidden_pattern(expression)) {
    log_warning("Dangerous pattern detected in expression: " + std::string(expression));
    log_warning("Expression failed security pre-check");
    return refuse();
  }
  try {
    std::shared_ptr<const Ast> ast = parse_cached(expression);
    // Too many nodes refuses; excess depth or nesting below raises a RecursionError instead.
    if (ast->node_count > kMaxNodes) {
      log_warning("Expression too complex: " + std::to_string(ast->node_count) + " nodes");
      return refuse();
    }
    // Deeper trees are beyond what the language's compiler accepts.
    if (ast->depth > kMaxTreeDepth)
      raise("RecursionError", "maximum recursion depth exceeded during compilation");
    // What the evaluator enters by recursion is bounded for the sake of the C++ stack.
    if (ast->nesting > kMaxNesting) raise("RecursionError", "maximum recursion depth exceeded");
    // The interpreter is built before the check because check_tree needs its known names.
    auto interp = std::make_shared<Interp>(ast, context, modules_first, deadline);
    if (!check_tree(*ast, interp->known_names())) {
      log_warning("Unsafe expression detected: " + std::string(expression));
      return refuse();
    }
    // `use` runs inside the scope, so a time-out while converting the result reaches the
    // EvalTimeout handler, which calls `use` again with the text.
    LimitScope scope(interp->limits());
    Value result = interp->run();
    if (use) (*use)(result);
    return result;
  } catch (const EvalTimeout&) {
    log_warning("Expression timed out: " + std::string(expression));
    return refuse();
  } catch (const EvalError& e) {
    log_warning("Expression evaluation error: " + std::string(expression) + ", error: " + e.what() +
                ", context: " + context_keys(context));
    throw;
  }
}

bool safe_value_depth(const Value& v, int depth) {
  // A value more than 20 levels below the starting depth fails, so a scalar inside 21 nested lists
  // fails from depth 0.
  if (depth > 20) return false;
  switch (v.type()) {
    case Type::none:
    case Type::boolean:
    case Type::int_:
    case Type::bigint:
    case Type::float_:
    case Type::str:
      return true;
    case Type::list:
    case Type::tuple:
      for (const Value& e : v.as<SeqObj>()->items)
        if (!safe_value_depth(e, depth + 1)) return false;
      return true;
    case Type::dict:
      for (const auto& e : v.as<DictObj>()->table.entries)
        if (!e.key.is(Type::str) || !safe_value_depth(e.value, depth + 1)) return false;
      return true;
    case Type::json_list:
    case Type::json_dict:
    case Type::json_opaque:
      return is_safe_json(*v.json(), depth);
    default:
      return false;
  }
}

}  // namespace

Value safe_eval(std::string_view expression, const Json& context) {
  // Without modules first, context entries named json, time or random take their place.
  return evaluate(expression, context, false, kTimeLimitSeconds);
}

Value safe_eval_with_modules(std::string_view expression, const Json& context) {
  return evaluate(expression, context, true, kTimeLimitSeconds);
}

Value safe_eval_with_modules(std::string_view expression, const Json& context,
                             double time_limit_seconds) {
  return evaluate(expression, context, true, time_limit_seconds);
}

void safe_eval_with_modules(std::string_view expression, const Json& context, const ValueUse& use,
                            double time_limit_seconds) {
  // The result reaches the caller only through `use`.
  evaluate(expression, context, true, time_limit_seconds, &use);
}

bool is_safe_value(const Json& value, int depth) {
  return is_safe_json(value, depth);
}
bool is_safe_value(const Value& value, int depth) {
  return safe_value_depth(value, depth);
}

}  // namespace wendral::expr
