/*
 * Evaluates a template expression as JavaScript. It builds a function whose parameters are the
 * context's names, calls it in the shared runtime with the context's values as arguments, and
 * reads the value back from the JSON text the function returns. Every failure becomes one
 * expression-evaluation exception that names the expression and the context keys.
 */
#include "utils/expression_js.h"

#include <chrono>

#include "core/wendral_exception.h"
#include "expr/safe_eval.h"
#include "infra/js_runtime.h"
#include "infra/log.h"

namespace wendral {

namespace {

// The restricted evaluator's own bound on one expression.
constexpr auto kExpressionTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
    std::chrono::duration<double>(expr::kTimeLimitSeconds));

// The detail goes only to the log. The raised message shows just the expression and the context's
// names.
WendralException evaluation_error(const std::string& expression, const Json& context,
                                  const std::string& detail) {
  log_warning("expression: " + expression + ": " + detail);
  return WendralException(error_codes::kExpressionEvaluation, error_heads::kExpressionEvaluation,
                          "Error evaluating expression '" + expression + "'. context keys: [" +
                              context_keys_text(context) + "]");
}

}  // namespace

// A context that is not an object gives an empty list.
std::string context_keys_text(const Json& context) {
  std::string out;
  if (!context.is_object()) return out;
  for (const auto& [key, value] : context.items()) {
    if (!out.empty()) out += ", ";
    out += "'" + key + "'";
  }
  return out;
}

Json evaluate_expression_js(const std::string& expression, const Json& context) {
  // An empty expression returns before any runtime call.
  if (expression.empty()) return "";
  std::string params;
  Json args = Json::array();
  if (context.is_object()) {
    for (const auto& [key, value] : context.items()) {
      // Names are spliced into the function's source, so only plain identifiers may pass.
      if (!is_js_identifier(key)) {
        throw evaluation_error(expression, context, "invalid parameter name '" + key + "'");
      }
      if (!params.empty()) params += ", ";
      params += key;
      args.push_back(value);
    }
  }
  // For context {"a":1,"b":2} and expression a+b this builds function evaluateExpression(a, b)
  // returning JSON.stringify({result: (a+b\n)}), which yields {"result":3} and so 3. The newline
  // before ')' keeps a trailing // comment in the expression from swallowing the closing brackets.
  std::string source = "function evaluateExpression(" + params +
                       ") {\n  const __wendral_result = {result: (" + expression +
                       "\n)};\n  return JSON.stringify(__wendral_result);\n}\n";
  try {
    // The run is bounded by the same time limit as the restricted evaluator.
    Json text = JsRuntime::instance().call(source, "evaluateExpression", args, kExpressionTimeout);
    if (!text.is_string()) throw JsError("the expression has no JSON form");
    auto parsed = try_parse_json(text.get_ref<const std::string&>());
    // A result JSON.stringify leaves out, such as undefined, yields "{}" with no "result" key and
    // lands here.
    if (!parsed || !parsed->contains("result")) throw JsError("the expression has no JSON form");
    return (*parsed)["result"];
  } catch (const JsError& e) {
    throw evaluation_error(expression, context, e.what());
  }
}

}  // namespace wendral
