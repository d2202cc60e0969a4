// The JavaScript path of `{{ }}` templates, used instead of the restricted evaluator when the
// expression language is "js". Runs in the shared JsRuntime; safe from any thread.
#pragma once

#include <string>

#include "infra/json.h"

namespace wendral {

// Evaluates `expression` with the entries of the object `context` as parameters, in order, and
// returns its value. An empty expression gives "". Any failure (a context name that is not a
// JavaScript identifier, a syntax or run-time error, a value without JSON form, a missing
// runtime) raises WendralException "WENDRAL-1107".
Json evaluate_expression_js(const std::string& expression, const Json& context);

// "'a', 'b'": the context's names as the error messages of expression evaluation list them.
std::string context_keys_text(const Json& context);

}  // namespace wendral
