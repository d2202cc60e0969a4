#include "utils/script_eval.h"

#include <mutex>
#include <optional>

#include "core/wendral_exception.h"
#include "infra/js_runtime.h"
#include "infra/log.h"
#include "infra/python_runtime.h"

namespace wendral {

namespace {

// Failures of the runtime itself, as opposed to failures of the snippet: these are not the
// snippet's fault and must not turn into a quiet null.
bool is_runtime_unavailable(const JsError& e) {
  std::string_view what = e.what();
  return what.starts_with("cannot start the JavaScript runtime") ||
         what.starts_with("cannot create pipe for JavaScript runtime");
}

// The modules bound for every Python snippet, imported once. Never destroyed: handles released
// during the process's exit would have to take the interpreter lock.
struct SnippetModules {
  PyObjectHandle json;
  PyObjectHandle re;
  std::optional<PyObjectHandle> np;
};

const SnippetModules& snippet_modules() {
  static const SnippetModules* modules = [] {
    auto& python = PythonRuntime::instance();
    auto* m = new SnippetModules{python.import_module("json"), python.import_module("re"), {}};
    try {
      m->np = python.import_module("numpy");
    } catch (const PythonError& e) {
      log_info(std::string("numpy is not available to Python snippets: ") + e.what());
    }
    return m;
  }();
  return *modules;
}

}  // namespace

Json evaluate_js_code(const std::string& code_string, const Json& params) {
  // The snippet's text sits inside the wrapper, so `main` may be declared in any form JavaScript
  // allows there; a missing "result" member means main gave undefined or a function.
  std::string source = "function evaluateExpression(params) {\n" + code_string +
                       "\nconst __wendral_result = {result: main(params)};\n"
                       "return JSON.stringify(__wendral_result);\n}\n";
  try {
    Json text = JsRuntime::instance().call(source, "evaluateExpression", Json::array({params}));
    if (!text.is_string()) throw JsError("the snippet's result has no JSON form");
    auto parsed = try_parse_json(text.get_ref<const std::string&>());
    if (!parsed || !parsed->is_object() || !parsed->contains("result")) {
      throw JsError("the snippet's result has no JSON form");
    }
    return (*parsed)["result"];
  } catch (const JsError& e) {
    if (is_runtime_unavailable(e)) throw;
    log_warning(std::string("JavaScript snippet failed: ") + e.what());
    return nullptr;
  }
}

Json evaluate_python_code(const std::string& code_string, const Json& params, ValueScope* scope) {
  const SnippetModules& modules = snippet_modules();
  auto& python = PythonRuntime::instance();
  // The snippet's dozen steps under one hold of the interpreter lock.
  PythonRuntime::Hold hold;

  // A fresh namespace per call: nothing one run defines leaks into the next. main's globals are
  // this namespace, so main also sees the snippet's own imports and helper functions (and can
  // call itself), as a JavaScript snippet's main does.
  PyObjectHandle ns = python.new_namespace();
  ns.set_item("__name__", PyObjectHandle::from_json("__snippet__"));
  ns.set_item("json", modules.json);
  ns.set_item("re", modules.re);
  if (modules.np) ns.set_item("np", *modules.np);

  python.run_code(code_string, "<snippet>", ns);
  PyObjectHandle main = ns.get_item("main");
  if (main.empty()) {
    throw PythonError("NameError", "name 'main' is not defined",
                      "NameError: name 'main' is not defined\n");
  }
  if (!main.is_callable()) {
    std::string message = "main is not a function but " + main.type_name();
    throw PythonError("TypeError", message, "TypeError: " + message + "\n");
  }

  PyObjectHandle result;
  try {
    result = main.call({PyObjectHandle::from_json(params)});
  } catch (const PythonError& e) {
    throw WendralException(error_codes::kCodeExecution, error_heads::kCodeExecution, e.message(),
                           e.traceback());
  }
  return result.to_json(scope);
}

}  // namespace wendral
