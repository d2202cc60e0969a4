// A loopback fake of a ComfyUI server with the Wendral plugin, for tests: HTTP and WebSocket on
// one port, as the real server has them. POST /prompt queues a run and answers {"prompt_id"}
// (or the scripted rejection); the run's messages then go over the WebSocket the client opened
// with the same clientId: a binary preview frame, another run's completion, progress of two steps,
// the executing node and the completion ("executing" with node null). GET /history/<id> gives the
// scripted status and outputs, GET /view the files the test added, and the plugin's
// /wendral/check_exist, /wendral/export and /wendral/inspect_version answer from the script.
// Runs on 127.0.0.1 at a free port from construction to destruction; every member may be called
// from any thread while it runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "infra/json.h"

namespace wendral::testing {

// How the WebSocket of a run ends when it does not end normally.
enum class SocketDrop {
  none,         // the run completes
  close_frame,  // after the progress messages the server closes the socket politely
  hang_up,      // after the progress messages the connection is cut without a close frame
};

struct ComfyCall {
  std::string method;
  std::string target;  // path and query as sent
  Json body;           // parsed JSON body, or null
};

class FakeComfyUI {
 public:
  FakeComfyUI();
  ~FakeComfyUI();
  FakeComfyUI(const FakeComfyUI&) = delete;
  FakeComfyUI& operator=(const FakeComfyUI&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>": the value of a task's "api" or COMFYUI_API.
  std::string api() const;

  // The answer of the next /prompt calls: a status other than 200 with its body text.
  // status 200 (the default) queues the run.
  void set_prompt_reply(int status, std::string body);
  // The history entry of every run: "status" and "outputs".
  void set_history(Json status, Json outputs);
  // A file that /view serves.
  void add_file(const std::string& folder_type, const std::string& subfolder,
                const std::string& filename, std::string bytes);
  // A file of `size` bytes (byte i is i % 251 within each MiB) that /view makes as it sends it,
  // so that a test can serve a large media output without holding it.
  void add_large_file(const std::string& folder_type, const std::string& subfolder,
                      const std::string& filename, std::size_t size);
  void set_socket_drop(SocketDrop drop);
  // /wendral/check_exist: the status and, for 200, "exist".
  void set_check_exist(int status, bool exist);
  void set_export_reply(Json reply);

  std::vector<ComfyCall> calls() const;
  // The bodies of the queued prompts, in order.
  std::vector<Json> prompts() const;
  // The client ids that opened a WebSocket, in order.
  std::vector<std::string> socket_clients() const;

 private:
  struct Impl;  // the Beast server and the script; kept out of this header
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendral::testing
