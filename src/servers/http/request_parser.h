// Incremental reading of HTTP/1.x requests off one connection: the request line, the header
// block, then the body (Content-Length or chunked), on Boost.Beast's parser (kept inside
// request_parser.cpp, the only file that includes Beast's HTTP headers). The server's event
// thread feeds it whatever bytes arrived; bytes past the end of a request stay in the input for
// the next one (pipelining). Once the head is read the caller decides, before any body byte is
// consumed, whether to read the body at all, how large it may be and where it goes (memory, or a
// BodySink such as the streaming multipart reader).
// One parser per connection; it is not shared between threads.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "servers/http/request.h"

namespace wendral::http {

// What the server answers instead of routing a request it will not read: {"detail": detail}
// with the status, and the connection is closed.
struct Refusal {
  Refusal() = default;
  Refusal(int status_code, std::string detail_text)
      : status(status_code), detail(std::move(detail_text)) {}

  int status = 400;
  std::string detail;
  Json detail_json;  // when not null, the detail as sent (a 422's list of fields)

  Json json_detail() const { return detail_json.is_null() ? Json(detail) : detail_json; }
};

// Where a body goes when it is not kept in memory. `write` and `finish` return a refusal when
// the bytes cannot be taken (a malformed upload); the request then ends with it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual std::optional<Refusal> write(std::string_view bytes) = 0;
  virtual std::optional<Refusal> finish() = 0;
};

// A request as it came off the wire: the target is still percent-encoded.
struct WireRequest {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.<minor_version>
  HeaderMap headers;
  std::string body;                           // when no sink took the body
  std::shared_ptr<BodySink> sink;             // the sink that took it, finished
  std::optional<std::size_t> content_length;  // when the body is framed by Content-Length
  bool chunked = false;

  // HTTP/1.1 keeps the connection unless the client says "close"; 1.0 only when it asks.
  bool wants_keep_alive() const;
  bool expects_continue() const;
};

// The most body bytes a request may carry, and the detail of the 413 beyond it.
struct BodyLimit {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::string too_large_detail;
};

class RequestParser {
 public:
  struct Limits {
    std::size_t max_header_bytes = 64 * 1024;  // request line and header block together
    std::size_t max_header_count = 100;
  };

  RequestParser();
  explicit RequestParser(Limits limits);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  enum class Status {
    incomplete,     // needs more bytes
    head_complete,  // the header block is read: call `limit_body` (or `refuse`), then `parse`
    complete,       // `take()` the request; the parser is ready for the next one
    refused,        // `refusal()` says why; the connection cannot continue
  };

  // Consumes bytes from the front of `input` (one erase per call, whatever the chunk count).
  Status parse(std::string& input);

  // REQUIRES: `parse` returned head_complete. Sets the body cap and, optionally, the sink the
  // body is written to. A declared Content-Length beyond the cap refuses the request at once
  // (returns false), before any body byte is read; a chunked body is refused as soon as it
  // grows past the cap.
  bool limit_body(BodyLimit limit, std::shared_ptr<BodySink> sink = nullptr);

  // Refuses the request whose head was just read; its body is never read.
  void refuse_request(int status, const Json& detail);

  // True once a byte of the current request arrived (leading blank lines do not count).
  bool started() const;
  // True while the body is being read.
  bool in_body() const;
  // Body bytes of the current request read so far.
  std::size_t body_bytes() const;
  const WireRequest& head() const;
  const Refusal& refusal() const;
  WireRequest take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendral::http
