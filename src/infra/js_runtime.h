// JsRuntime: JavaScript through long-lived Node.js worker processes (the `vm` module), spoken to
// in JSON lines over pipes. Each call runs a source text in a fresh context and calls one named
// function in it with JSON arguments. Safe to call from many threads at once: every call borrows
// a worker of its own (the pool grows to a cap), so a call that never returns blocks only its
// caller. A worker that dies is replaced on the next call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace wendral {

// A failure of the JavaScript side: a syntax or run-time error, a time-out, a missing runtime,
// or a worker that died during the call. what() holds the runtime's message.
class JsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsRuntime {
 public:
  // The process-wide runtime. The node executable is the configuration's WENDRAL_NODE, else
  // "node" on PATH. Workers get the configuration as their environment; idle workers started
  // before the configuration changed are replaced, so a call sees the values of its time.
  static JsRuntime& instance();

  explicit JsRuntime(std::string node_executable, size_t max_workers = 16);
  ~JsRuntime();
  JsRuntime(const JsRuntime&) = delete;
  JsRuntime& operator=(const JsRuntime&) = delete;

  // Runs `source` in a new context, then calls `function_name(...args)` there and returns its
  // value (null for undefined). `args` must be a JSON array; what JavaScript's values cannot
  // hold arrives in a form they can: a big integer as the string of its digits (BigInt() of it
  // is exact), NaN and the infinities as null (as JSON.stringify writes them), an opaque handle
  // as its display text. With a timeout, both steps are abandoned with a JsError once it
  // passes. Throws JsError on any failure.
  Json call(const std::string& source, const std::string& function_name, const Json& args,
            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  struct Worker;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// True for a plain ASCII JavaScript identifier (letters, digits, "_" and "$", not starting with a
// digit): the only names that may be spliced into a source text.
bool is_js_identifier(std::string_view name);

}  // namespace wendral
