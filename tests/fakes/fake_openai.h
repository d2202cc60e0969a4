// A loopback fake of OpenAI's chat completions API for tests: POST /v1/chat/completions records
// every call and answers from the script the test set. A request with "stream": true gets a
// server-sent event stream of chunks, one per scripted delta, then a closing chunk without content
// and "data: [DONE]" (with chunks that carry no choices when scripted); other requests get one
// completion (text or a tool call). The script can also
// answer an error status, break a stream off in the middle, hold the last delta back until the
// test releases it, or never answer at all.
// Runs on 127.0.0.1 at a free port from construction to destruction; every member may be called
// from any thread while it runs. The destructor releases whatever is held or silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/json.h"

namespace httplib {
class Server;
}

namespace wendral::testing {

struct ChatScript {
  int status = 200;
  std::string error_body;  // the body of a status other than 200
  // A completion: its message content, or with tool_arguments a tool call with that argument text.
  std::string content;
  std::optional<std::string> tool_arguments;
  // A stream: the content of each delta in order (null sends a delta without content).
  std::vector<Json> deltas;
  bool hold_last = false;  // the last delta waits for release_last() (at most 10 seconds)
  bool cut = false;        // the stream breaks off after the deltas, without closing
  bool silent = false;     // the request is never answered (until the fake stops)
  // Chunks and answers with "choices": [] as Azure OpenAI, OpenAI's usage report and vLLM send
  // them: a stream opens with one and ends with a usage chunk; a completion has no choice at all.
  bool empty_choices = false;
};

// One call as the fake received it.
struct ChatCall {
  std::map<std::string, std::string> headers;  // names in lower case
  Json body;                                   // the parsed request
};

class FakeOpenAI {
 public:
  FakeOpenAI();
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  // "http://127.0.0.1:<port>/v1", the value for OPENAI_BASE_URL.
  std::string base_url() const;
  // The script for the calls from now on.
  void script(ChatScript script);
  std::vector<ChatCall> calls() const;

  // Lets a held last delta go.
  void release_last();
  // True when a held delta went out because nobody released it in time.
  bool hold_timed_out() const;
  // When each streamed delta was handed to the connection, in order, across calls.
  std::vector<std::chrono::steady_clock::time_point> delta_times() const;

 private:
  bool wait_for_release();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ChatScript script_;
  std::vector<ChatCall> calls_;
  bool released_ = false;
  bool hold_timed_out_ = false;
  bool stopping_ = false;
  std::vector<std::chrono::steady_clock::time_point> delta_times_;
};

}  // namespace wendral::testing
