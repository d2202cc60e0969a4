#include "infra/js_runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "infra/config_env.h"
#include "infra/settings_registry.h"
#include "infra/subprocess.h"

namespace wendral {

namespace {

// The worker's program. Requests arrive on stdin, answers leave on fd 3, so that anything a
// snippet prints (console output goes to stderr) can never corrupt the protocol.
constexpr const char* kWorkerScript = R"JS(
'use strict';
const vm = require('vm');
const fs = require('fs');
const util = require('util');
const readline = require('readline');
const sandboxConsole = {};
for (const k of ['log', 'info', 'warn', 'error', 'debug']) {
  sandboxConsole[k] = (...a) => process.stderr.write(util.format(...a) + '\n');
}
const rl = readline.createInterface({input: process.stdin, terminal: false});
rl.on('line', (line) => {
  let req;
  try { req = JSON.parse(line); } catch (e) { return; }
  let out;
  try {
    const ctx = vm.createContext({console: sandboxConsole});
    const opts = req.timeout_ms ? {timeout: req.timeout_ms} : {};
    vm.runInContext(req.source, ctx, opts);
    // Functions declared with const/let are not properties of the context: look them up by name.
    const fn = vm.runInContext('typeof ' + req.fn + ' === "function"', ctx);
    if (!fn) throw new ReferenceError(req.fn + ' is not defined');
    ctx.__wendral_args = JSON.stringify(req.args);
    const value = vm.runInContext(req.fn + '(...JSON.parse(__wendral_args))', ctx, opts);
    out = JSON.stringify({ok: true, value: value === undefined ? null : value});
    if (out === undefined) throw new TypeError('result has no JSON form');
  } catch (e) {
    let msg;
    try { msg = String(e && e.stack ? e.stack : e); } catch (e2) { msg = 'error'; }
    out = JSON.stringify({ok: false, error: msg});
  }
  fs.writeSync(3, out + '\n');
});
rl.on('close', () => process.exit(0));
)JS";

}  // namespace

struct JsRuntime::Worker {
  pid_t pid = -1;
  int in_fd = -1;   // we write requests here
  int out_fd = -1;  // we read answers here
  std::string buffer;
  std::uint64_t config_generation = 0;  // of the configuration its environment was built from

  ~Worker() {
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  bool write_line(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(in_fd, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::optional<std::string> read_line() {
    while (true) {
      size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(out_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
};

struct JsRuntime::Pool {
  std::string node;
  size_t max_workers;
  std::mutex mutex;
  std::condition_variable idle_cv;
  std::vector<std::unique_ptr<Worker>> idle;
  size_t live = 0;

  std::unique_ptr<Worker> spawn() {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
      throw JsError("cannot create pipe for JavaScript runtime");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      throw JsError("cannot create pipe for JavaScript runtime");
    }
    auto config = config_snapshot();
    // The request on the child's stdin, its answers on descriptor 3; nothing else of ours.
    const Spawned child = spawn_process({.argv = {node, "-e", kWorkerScript},
                                         .environment = child_environment(*config),
                                         .descriptors = {{0, in_pipe[0]}, {3, out_pipe[1]}},
                                         .close_from = 4});
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (!child.started()) {
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      throw JsError("cannot start the JavaScript runtime '" + node +
                    "': " + std::strerror(child.error));
    }
    auto w = std::make_unique<Worker>();
    w->pid = child.pid;
    w->in_fd = in_pipe[1];
    w->out_fd = out_pipe[0];
    w->config_generation = config->generation;
    return w;
  }

  std::unique_ptr<Worker> acquire() {
    std::unique_lock lock(mutex);
    retire_outdated_locked(lock);
    idle_cv.wait(lock, [&] { return !idle.empty() || live < max_workers; });
    if (!idle.empty()) {
      auto w = std::move(idle.back());
      idle.pop_back();
      return w;
    }
    ++live;
    lock.unlock();
    try {
      return spawn();
    } catch (...) {
      lock.lock();
      --live;
      idle_cv.notify_one();
      throw;
    }
  }

  // Idle workers started before the configuration last changed (a settings save) are ended, so
  // the next call gets a worker whose environment holds the new values.
  // REQUIRES: `lock` holds `mutex`; it is released while the old processes are reaped.
  void retire_outdated_locked(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t generation = config_snapshot()->generation;
    std::vector<std::unique_ptr<Worker>> outdated;
    for (auto& w : idle) {
      if (w->config_generation != generation) outdated.push_back(std::move(w));
    }
    if (outdated.empty()) return;
    std::erase(idle, nullptr);
    live -= outdated.size();
    idle_cv.notify_all();
    lock.unlock();
    outdated.clear();
    lock.lock();
  }

  void release(std::unique_ptr<Worker> w) {
    std::lock_guard lock(mutex);
    if (w) {
      idle.push_back(std::move(w));
    } else {
      --live;  // the worker died or was dropped
    }
    idle_cv.notify_one();
  }
};

JsRuntime& JsRuntime::instance() {
  static JsRuntime runtime(setting_value(settings::kNode));
  return runtime;
}

JsRuntime::JsRuntime(std::string node_executable, size_t max_workers)
    : pool_(std::make_unique<Pool>()) {
  // A worker that dies makes our next write fail with EPIPE instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);
  pool_->node = std::move(node_executable);
  pool_->max_workers = max_workers;
}

JsRuntime::~JsRuntime() = default;

bool is_js_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Json JsRuntime::call(const std::string& source, const std::string& function_name, const Json& args,
                     std::optional<std::chrono::milliseconds> timeout) {
  if (!is_js_identifier(function_name)) throw JsError("invalid function name: " + function_name);
  Json request = {{"source", source}, {"fn", function_name}, {"args", args}};
  if (timeout) request["timeout_ms"] = timeout->count();
  // JavaScript's JSON has no NaN or Infinity (its own JSON.stringify writes null for them) and
  // its numbers would round a big integer, which therefore arrives as a string of its digits;
  // an opaque handle arrives as its display text.
  std::string line = dumps(
      request,
      DumpOptions{.ensure_ascii = false, .non_finite_as_null = true, .bigint_as_string = true});
  line.push_back('\n');

  auto worker = pool_->acquire();
  std::optional<std::string> answer;
  if (worker->write_line(line)) answer = worker->read_line();
  if (!answer) {
    pool_->release(nullptr);  // `worker` is destroyed here, reaping the process
    throw JsError("the JavaScript runtime exited during the call");
  }
  pool_->release(std::move(worker));
  auto reply = try_parse_json(*answer);
  if (!reply || !reply->is_object()) throw JsError("malformed answer from the JavaScript runtime");
  if (!reply->value("ok", false)) throw JsError(reply->value("error", std::string("error")));
  return (*reply)["value"];
}

}  // namespace wendral
