// Code snippets: a user's JavaScript or Python text defining `main(params)`, run with the full
// rights of the process (documents holding them are trusted like programs). Safe to call from
// any thread; a snippet that never returns blocks only its caller (for the limits of Python
// snippets running side by side, see infra/python_runtime.h).
#pragma once

#include <string>

#include "infra/json.h"

namespace wendral {

class ValueScope;  // infra/json_values.h

// Runs the JavaScript snippet in a fresh context of the JavaScript worker and gives what
// `main(params)` returns. `params` reach it in JavaScript's forms (JsRuntime::call): a big
// integer as a string of its digits, NaN and the infinities as null, an opaque handle as its
// display text. Any failure of the snippet (syntax or run-time error, no `main`, a
// result without JSON form such as undefined) is logged and gives null. Throws JsError only when
// no JavaScript runtime can be started.
Json evaluate_js_code(const std::string& code_string, const Json& params);

// Runs the Python snippet's top-level code once, in a namespace of its own, then gives what
// `main(params)` returns, converted to JSON. `main` sees the snippet's own top-level names and
// the modules json, re and (when it is installed) numpy as np, bound before the snippet runs.
// Values without a JSON form (a set, bytes, a numpy array, any object) come back as opaque
// handles held by `scope` (the run's), and opaque handles in `params` reach `main` as the very
// objects they name; ints of any size stay exact. Without a scope such values take the forms of
// PyObjectHandle::to_json.
// An error before `main` is called (syntax, no `main`, the top-level code raising) is thrown as
// PythonError; an error inside `main` as WendralException "WENDRAL-1106" whose message is the
// error's text and whose traceback is Python's.
Json evaluate_python_code(const std::string& code_string, const Json& params,
                          ValueScope* scope = nullptr);

}  // namespace wendral
