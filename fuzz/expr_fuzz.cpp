// libFuzzer target for the expression parser and evaluator: any input text must parse or fail
// with a SyntaxError, and evaluate, refuse or fail with an evaluation error, within the time and
// memory limits; the result must convert to Json and to its text form. Build and run with
// scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "expr/convert.h"
#include "expr/error.h"
#include "expr/parser.h"
#include "expr/repr.h"
#include "expr/safe_eval.h"
#include "infra/json.h"
#include "infra/log.h"

namespace {

const wendral::Json& context() {
  static const wendral::Json c = wendral::parse_json(R"({
    "xs": [3, 1, 2], "s": "Hello, W\u00f6rld", "n": 7, "f": 2.5, "none": null, "flag": true,
    "d": {"a": 1, "b": [1, {"c": "x"}], "items": 2}, "nested": [[1, 2], [{"k": "v"}]],
    "big": 12345678901234567890, "empty": {}, "t": "{} {x}"
  })");
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendral::set_log_level(wendral::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace wendral::expr;
  try {
    parse_expression(text);
  } catch (const EvalError&) {
  }
  try {
    safe_eval_with_modules(
        text, context(),
        [](const Value& v) {
          wendral::Json j = to_json(v);
          std::string s = str_of(v);
          wendral::dumps(j);
        },
        0.05);
  } catch (const EvalError&) {
  }
  return 0;
}
