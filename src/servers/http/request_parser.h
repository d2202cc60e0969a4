// Incremental reading of HTTP/1.x requests off one connection: the request line, the header
// block, then the body (Content-Length or chunked). The server's event thread feeds it whatever
// bytes arrived; bytes past the end of a request stay in the input for the next one (pipelining).
// One parser per connection; it is not shared between threads.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "servers/http/request.h"

namespace wendral::http {

// What the server answers instead of routing a request it will not read: {"detail": detail}
// with the status, and the connection is closed.
struct Refusal {
  int status = 400;
  std::string detail;
};

// A request as it came off the wire: the target is still percent-encoded.
struct WireRequest {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.<minor_version>
  HeaderMap headers;
  std::string body;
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

  RequestParser() = default;
  explicit RequestParser(Limits limits) : limits_(limits) {}

  enum class Status {
    incomplete,     // needs more bytes
    head_complete,  // the header block is read: call `limit_body`, then `parse` again
    complete,       // `take()` the request; the parser is ready for the next one
    refused,        // `refusal()` says why; the connection cannot continue
  };

  // Consumes bytes from the front of `input`.
  Status parse(std::string& input);

  // REQUIRES: `parse` returned head_complete. Sets the body cap. A declared Content-Length
  // beyond it refuses the request at once (returns false), before any body byte is read; a
  // chunked body is refused as soon as it grows past the cap.
  bool limit_body(BodyLimit limit);

  // True once a byte of the current request arrived (leading blank lines do not count).
  bool started() const { return state_ != State::idle; }
  // True while the body is being read.
  bool in_body() const;
  const WireRequest& head() const { return request_; }
  const Refusal& refusal() const { return refusal_; }
  WireRequest take();

 private:
  enum class State {
    idle,
    head,
    head_done,
    fixed_body,
    chunk_size,
    chunk_data,
    chunk_data_end,
    trailers,
    done,
    refused
  };

  Status refuse(int status, std::string detail);
  Status parse_head(std::string& input);
  bool parse_head_block(std::string_view block);
  Status frame_body();
  Status parse_fixed_body(std::string& input);
  Status parse_chunked_body(std::string& input);
  void append_body(std::string_view bytes);

  Limits limits_;
  State state_ = State::idle;
  WireRequest request_;
  Refusal refusal_;
  BodyLimit body_limit_;
  std::size_t scanned_ = 0;          // head bytes already searched for the blank line
  std::size_t chunk_remaining_ = 0;  // bytes left in the current chunk
  std::size_t trailer_bytes_ = 0;
};

}  // namespace wendral::http
