// A loopback fake of the maker's assistant service for tests: the job paths ("/generate_reply",
// "/submit_feedback", "/check_ip") record every call and answer a fresh task id, and
// "/get_result" answers "RUNNING" as often as the test asked for that job's path, then the final
// reply the test set for it ({"status": "SUCCESS", "result": ""} until one is set).
// Runs on 127.0.0.1 at a free port from construction to destruction; every member may be called
// from any thread while it runs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/json.h"

namespace httplib {
class Server;
}

namespace wendral::testing {

// One call as the fake received it.
struct AssistantCall {
  std::string path;
  std::string content_type;
  Json body;  // the parsed request (null when it was not JSON)
  std::chrono::steady_clock::time_point at;
};

class FakeAssistant {
 public:
  FakeAssistant();
  ~FakeAssistant();
  FakeAssistant(const FakeAssistant&) = delete;
  FakeAssistant& operator=(const FakeAssistant&) = delete;

  // "http://127.0.0.1:<port>", the value for WENDRAL_ASSISTANT_URL.
  std::string url() const;

  // Posting a job at `path` answers `reply` instead of a task id.
  void set_job_reply(const std::string& path, Json reply);
  // The jobs of `path` answer "RUNNING" `running` times, then `final_reply`.
  void set_result(const std::string& path, Json final_reply, int running = 0);

  std::vector<AssistantCall> calls() const;
  std::vector<AssistantCall> calls_to(const std::string& path) const;

 private:
  struct Task {
    std::string path;
    int running = 0;
  };
  struct Script {
    Json final_reply;
    int running = 0;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<AssistantCall> calls_;
  std::map<std::string, Json> job_replies_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, Task> tasks_;
  int next_task_ = 1;
};

}  // namespace wendral::testing
