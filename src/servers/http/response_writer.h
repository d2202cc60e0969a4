// Writing a filled Response onto a connection's socket, on the worker thread that handled the
// request: the status line and headers, then the body, a file (one byte range when asked), or an
// event stream drained from its queue in chunks with a heartbeat after every idle interval.
// The socket stays non-blocking (the event thread reads it between requests); writes wait for
// room up to a timeout, and a whole response (headers and body; not an event stream, which lives
// as long as its run) must be read within a deadline that grows with its size, so a client that
// reads slowly costs its worker no longer than that. Header names must be tokens and values may
// not hold CR, LF or NUL: a response that breaks this is replaced by a 500, never sent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "servers/http/response.h"

namespace wendral::http {

class SocketWriter {
 public:
  using Clock = std::chrono::steady_clock;
  SocketWriter(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  // No write may wait past this point (none by default).
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // False when the peer went away or did not make room within the timeout.
  bool send_all(std::string_view bytes);
  bool send_file(int file_fd, off_t offset, std::size_t length);

 private:
  bool wait_writable();

  int fd_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// How the request asked to be answered.
struct ResponseFraming {
  bool head = false;                 // HEAD: headers only
  int minor_version = 1;             // HTTP/1.0 gets no chunked stream
  bool keep_alive = true;            // the connection stays open afterwards
  std::optional<std::string> range;  // the Range header, honoured for files
  std::chrono::seconds keep_alive_timeout{5};
  // The whole response must be read within `response_timeout` plus its size at `min_rate`
  // bytes per second; event streams are bounded per write only.
  std::chrono::milliseconds response_timeout{60000};
  double min_rate = 32 * 1024;
};

// Why the headers of a response cannot be sent (a name that is no token, a value with CR, LF or
// NUL), naming the header; empty when they can.
std::optional<std::string> unsafe_header(const HeaderMap& headers);

// Writes `response`. Returns true when everything was written and the connection may carry
// another request (false also when the framing asked to close, or an HTTP/1.0 stream ended).
// An event stream ends early when `stopping` becomes true; a client that went away marks its
// queue disconnected so the producer never blocks on it.
bool write_response(SocketWriter& out, Response& response, const ResponseFraming& framing,
                    const std::atomic<bool>& stopping);

// The bytes `write_response` would send for a response held in memory (no file, no event
// stream), after the same header check; nullopt for files and streams, which only
// `write_response` writes. The connection may carry another request afterwards when
// `framing.keep_alive`.
std::optional<std::string> plain_response_text(Response& response, const ResponseFraming& framing);

// A complete response with the JSON body {"detail": detail}, the "request-id" header and
// "Connection: close", for the refusals the server answers before a request is routed.
std::string detail_response_text(int status, const Json& detail, const std::string& request_id);

// "OK", "Not Found", ... ("Unknown" for codes without a name here).
const char* status_reason(int status);

}  // namespace wendral::http
