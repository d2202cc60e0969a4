#include "expr/convert.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "expr/error.h"
#include "expr/ints.h"
#include "expr/repr.h"
#include "infra/json_values.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

constexpr size_t kMaxElements = kMaxBytes / 16;

class Converter {
 public:
  Json convert(const Value& v, int depth) {
    if (++count_ > kMaxElements) memory_error("result too large to convert");
    if (depth > 1000)
      raise("RecursionError", "maximum recursion depth exceeded while converting a value");
    switch (v.type()) {
      case Type::none:
        return nullptr;
      case Type::boolean:
        return v.as_bool();
      case Type::int_:
        return v.as_int();
      case Type::bigint:
        // Exact (uint64 or a big integer), and not bound by the language's 4300-digit limit on
        // int-to-text conversion, which a value handed on never goes through.
        return make_integer(to_mpz(v).get_str(10));
      case Type::json_opaque:
        return *v.json();
      case Type::float_:
        return v.as_float();
      case Type::str:
        return str_text(v);
      case Type::bytes: {
        std::string out;
        const std::string& s = v.as<BytesObj>()->s;
        for (size_t i = 0; i < s.size();) append_utf8(out, decode_utf8(s, i));
        return out;
      }
      case Type::json_list:
      case Type::json_dict:
        count_ += v.json()->size();
        return *v.json();
      case Type::dict:
        return convert_dict(v.as<DictObj>()->table, depth);
      case Type::list:
      case Type::tuple:
        return convert_items(v.as<SeqObj>()->items, depth);
      case Type::set:
      case Type::range:
      case Type::iterator:
      case Type::dict_view:
      case Type::time_record: {
        Json out = Json::array();
        Cursor c(v);
        Value e;
        while (c.next(e)) out.push_back(convert(e, depth + 1));
        return out;
      }
      default:
        return repr_of(v);
    }
  }

 private:
  // An object's members are a vector that operator[] scans, so they are appended directly: keys
  // that are all texts are distinct; other keys may meet as texts (1 and "1"), and then the later
  // value takes the first one's place.
  Json convert_dict(const HashTable& table, int depth) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    bool texts_only = std::all_of(table.entries.begin(), table.entries.end(),
                                  [](const HashTable::Entry& e) { return e.key.is(Type::str); });
    std::unordered_map<std::string, size_t> seen;
    for (const auto& e : table.entries) {
      tick();
      std::string key = key_text(e.key);
      Json value = convert(e.value, depth + 1);
      if (!texts_only) {
        auto [it, fresh] = seen.emplace(key, members.size());
        if (!fresh) {
          (members.begin() + long(it->second))->second = std::move(value);
          continue;
        }
      }
      members.emplace_back(std::move(key), std::move(value));
    }
    return out;
  }

  // A list or tuple, into an array sized once; its plain elements are stored directly.
  Json convert_items(const std::vector<Value>& items, int depth) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(std::min(items.size(), kMaxElements));
    // Below the depth limit an element's own check cannot fail.
    const bool shallow = depth < 1000;
    for (const Value& e : items) {
      tick();
      Type t = e.type();
      bool plain = t == Type::none || t == Type::boolean || t == Type::int_ || t == Type::float_;
      if (!shallow || !plain) {
        elements.push_back(convert(e, depth + 1));
        continue;
      }
      if (++count_ > kMaxElements) memory_error("result too large to convert");
      if (t == Type::int_)
        elements.emplace_back(e.as_int());
      else if (t == Type::float_)
        elements.emplace_back(e.as_float());
      else if (t == Type::boolean)
        elements.emplace_back(e.as_bool());
      else
        elements.emplace_back(nullptr);
    }
    return out;
  }

  static std::string key_text(const Value& k) {
    if (k.is(Type::str)) return str_text(k);
    if (k.is(Type::boolean)) return k.as_bool() ? "true" : "false";
    if (k.is_none()) return "null";
    if (k.is_int()) return int_to_string(k);
    if (k.is(Type::float_)) return float_text(k.as_float());
    return repr_of(k);
  }

  size_t count_ = 0;
};

}  // namespace

Json to_json(const Value& v) {
  Converter c;
  return c.convert(v, 0);
}

}  // namespace wendral::expr
