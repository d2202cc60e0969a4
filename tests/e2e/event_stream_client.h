// Reads a server-sent event stream of the real binary (a workflow or app run) frame by frame as
// it arrives, so a test can act while a run is still going. Header-only; each call uses a client
// of its own, so streams may be read from several threads at once.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "infra/json.h"

namespace wendral::testing {

// One frame: its event name, its data parsed as JSON, its text as received, and when it arrived.
struct Frame {
  std::string event;
  Json data;
  std::string raw;
  std::chrono::steady_clock::time_point at;
};

// What one streamed request received.
struct EventStream {
  bool transport_ok = false;
  int status = 0;
  httplib::Headers headers;
  std::string raw;  // everything received; the error body for a refused request
  std::vector<Frame> frames;
};

// Sees each frame as it arrives; returning false hangs up.
using FrameHandler = std::function<bool(const Frame&)>;

inline Frame parse_frame(const std::string& text) {
  Frame frame;
  frame.raw = text;
  frame.at = std::chrono::steady_clock::now();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("event: ", 0) == 0) frame.event = line.substr(7);
    if (line.rfind("data: ", 0) == 0) frame.data = Json::parse(line.substr(6));
  }
  return frame;
}

// Sends `method path` to the service on `port`, with `body` as JSON (no body when it is null),
// and reads the answer frame by frame until the stream ends, `on_frame` hangs up, or nothing
// arrives for `read_timeout`.
inline EventStream read_event_stream(int port, const std::string& method, const std::string& path,
                                     const Json& body, std::chrono::seconds read_timeout,
                                     const FrameHandler& on_frame = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(read_timeout);
  httplib::Request request;
  request.method = method;
  request.path = path;
  if (!body.is_null()) {
    request.body = body.dump();
    request.set_header("Content-Type", "application/json");
  }
  EventStream out;
  std::string pending;
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    out.raw.append(data, length);
    pending.append(data, length);
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      out.frames.push_back(parse_frame(pending.substr(0, end + 2)));
      pending.erase(0, end + 2);
      if (on_frame && !on_frame(out.frames.back())) return false;
    }
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  out.transport_ok = client.send(request, response, error);
  out.status = response.status;
  out.headers = response.headers;
  return out;
}

}  // namespace wendral::testing
