/*
 * Runs an httplib server on a free loopback port in its own thread, and every handler and setter
 * shares one mutex over the recorded calls, the per-path replies and the task table. A job post
 * either returns the fixed reply set for its path or creates a task. That task's RUNNING count is
 * copied from the path's script at that moment. /get_result then counts that copy down to zero and
 * finally answers the script's current final reply. The constructor returns only once the listener
 * is running, and the destructor stops the listener and joins its thread.
 */
#include "fakes/fake_assistant.h"

#include <httplib.h>

#include <stdexcept>

namespace wendral::testing {

FakeAssistant::FakeAssistant() : server_(std::make_unique<httplib::Server>()) {
  // Called only inside handlers that already hold mutex_, so it appends without locking; it
  // returns the record so /get_result can read the parsed task_id.
  auto record = [this](const httplib::Request& req) {
    AssistantCall call{req.path, req.get_header_value("Content-Type"), nullptr,
                       std::chrono::steady_clock::now()};
    if (auto parsed = try_parse_json(req.body)) call.body = *parsed;
    calls_.push_back(call);
    return call;
  };
  for (const char* path : {"/generate_reply", "/submit_feedback", "/check_ip"}) {
    server_->Post(path, [this, record](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      record(req);
      // A reply set with set_job_reply takes precedence: no task is created and next_task_ does
      // not advance.
      if (auto it = job_replies_.find(req.path); it != job_replies_.end()) {
        res.set_content(dumps(it->second), "application/json");
        return;
      }
      std::string id = "task-" + std::to_string(next_task_++);
      auto script = scripts_.find(req.path);
      // The RUNNING count is fixed here, so a set_result call made after a job was posted does not
      // change that task's count, although its final reply is looked up later. Ids run task-1,
      // task-2 and so on across all job paths.
      tasks_[id] = Task{req.path, script == scripts_.end() ? 0 : script->second.running};
      res.set_content(dumps(Json{{"task_id", id}}), "application/json");
    });
  }
  server_->Post("/get_result", [this, record](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    AssistantCall call = record(req);
    // A body that is not a JSON object, or lacks task_id, yields the empty id, which matches no
    // task and gets 404.
    std::string id = call.body.is_object() ? call.body.value("task_id", "") : "";
    auto task = tasks_.find(id);
    if (task == tasks_.end()) {
      res.status = 404;
      res.set_content(dumps(Json{{"status", "NOT_FOUND"}}), "application/json");
      return;
    }
    // Example: set_result(path, reply, 2) makes the first two polls answer RUNNING and every later
    // poll answer reply. The task is never removed, so polling after completion keeps answering
    // it.
    if (task->second.running > 0) {
      --task->second.running;
      res.set_content(dumps(Json{{"status", "RUNNING"}}), "application/json");
      return;
    }
    auto script = scripts_.find(task->second.path);
    Json reply = script == scripts_.end() ? Json{{"status", "SUCCESS"}, {"result", ""}}
                                          : script->second.final_reply;
    res.set_content(dumps(reply), "application/json");
  });
  // bind_to_any_port picks a free port and returns a non-positive value on failure, which the
  // check below turns into an exception.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake assistant cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the listener runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAssistant::~FakeAssistant() {
  server_->stop();
  thread_.join();
}

std::string FakeAssistant::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeAssistant::set_job_reply(const std::string& path, Json reply) {
  std::lock_guard lock(mutex_);
  job_replies_[path] = std::move(reply);
}

void FakeAssistant::set_result(const std::string& path, Json final_reply, int running) {
  std::lock_guard lock(mutex_);
  scripts_[path] = Script{std::move(final_reply), running};
}

std::vector<AssistantCall> FakeAssistant::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Filters by exact path and keeps arrival order; a path never called gives an empty vector.
std::vector<AssistantCall> FakeAssistant::calls_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<AssistantCall> matching;
  for (const AssistantCall& call : calls_)
    if (call.path == path) matching.push_back(call);
  return matching;
}

}  // namespace wendral::testing
