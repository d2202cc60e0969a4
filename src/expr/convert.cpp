#include "expr/convert.h"

#include <nlohmann/json.hpp>

#include "expr/error.h"
#include "expr/ints.h"
#include "expr/repr.h"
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
      case Type::bigint: {
        mpz_class m = to_mpz(v);
        if (mpz_sgn(m.get_mpz_t()) > 0 && mpz_sizeinbase(m.get_mpz_t(), 2) <= 64) {
          uint64_t u = 0;
          mpz_export(&u, nullptr, -1, sizeof u, 0, 0, m.get_mpz_t());
          return u;
        }
        try {
          return int_to_double(v);
        } catch (const EvalError&) {
          return int_to_string(v);  // beyond the float range: its digits
        }
      }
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
      case Type::dict: {
        Json out = Json::object();
        for (const auto& e : v.as<DictObj>()->table.entries)
          out[key_text(e.key)] = convert(e.value, depth + 1);
        return out;
      }
      case Type::list:
      case Type::tuple:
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
