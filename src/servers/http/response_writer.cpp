/*
 * Turns a filled Response into bytes on a socket. It writes a plain body with Content-Length, a
 * regular file through sendfile (honouring one byte range), or a server-sent event stream in
 * chunked framing. `write_response` first swaps a response whose headers could split the output
 * for a 500. For non-stream responses it then sets a write deadline of the response timeout plus
 * body size over the minimum rate, and dispatches. Each writer returns true only when every byte
 * went out and the connection may stay open. SocketWriter retries partial and interrupted writes,
 * polling for writability within its timeout and deadline.
 */
#include "servers/http/response_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "infra/log.h"

namespace wendral::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers the writer owns: a handler's value for them would contradict the framing.
bool is_framing_header(std::string_view name) {
  // A handler's Connection value is still read by Head before it skips these, so it can override
  // the computed Connection header.
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Connection") || iequals(name, "Keep-Alive");
}

// 1xx, 204 and 304 answers get no Content-Type, no Content-Length and no body bytes.
bool has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

struct Head {
  std::string text;
  std::string connection;  // a handler's own Connection header

  // The status is passed apart from `response.status` because `write_file` may answer 206 for a
  // 200 response. A handler's own Content-Type header wins over `content_type`, and "text/plain"
  // fills in when neither is set.
  Head(const Response& response, int status) {
    text = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) + "\r\n";
    bool has_type = false;
    for (const auto& [name, value] : response.headers) {
      if (iequals(name, "Connection")) connection = value;
      if (is_framing_header(name)) continue;
      has_type = has_type || iequals(name, "Content-Type");
      add(name, value);
    }
    if (!has_type && has_body(status)) {
      add("Content-Type", response.content_type.empty() ? "text/plain" : response.content_type);
    }
  }

  void add(std::string_view name, std::string_view value) {
    text.append(name);
    text.append(": ");
    text.append(value);
    text.append("\r\n");
  }

  // Run streams promise "Connection: keep-alive" whatever the client asked; the connection is
  // still closed afterwards when it must be.
  std::string finish(bool keep_alive, std::chrono::seconds keep_alive_timeout) {
    // A handler's Connection header beats the computed one, while Keep-Alive still follows
    // `keep_alive` alone. Whether the connection really stays open is decided by the writers'
    // return value, not by this header.
    add("Connection", !connection.empty() ? connection : keep_alive ? "keep-alive" : "close");
    if (keep_alive) add("Keep-Alive", "timeout=" + std::to_string(keep_alive_timeout.count()));
    text.append("\r\n");
    // Moving the text out leaves the Head empty, so `finish` is meant to be called once.
    return std::move(text);
  }
};

// For a HEAD request the Content-Length of the full body is still sent, but the body itself is
// not.
std::string plain_text(const Response& response, const ResponseFraming& framing) {
  Head head(response, response.status);
  if (has_body(response.status)) head.add("Content-Length", std::to_string(response.body.size()));
  std::string text = head.finish(framing.keep_alive, framing.keep_alive_timeout);
  if (!framing.head && has_body(response.status)) text += response.body;
  return text;
}

// A failed send returns false even when keep-alive was asked for, so the caller closes the
// connection.
bool write_plain(SocketWriter& out, Response& response, const ResponseFraming& framing) {
  return out.send_all(plain_text(response, framing)) && framing.keep_alive;
}

// A response whose headers cannot be sent becomes a 500 that names the header at fault (and
// keeps the request id when that one is sound).
void replace_unsafe_headers(Response& response) {
  auto unsafe = unsafe_header(response.headers);
  if (!unsafe) return;
  // A header built from request text must not split the response: nothing of it is sent.
  log_error("refused to send a response: " + *unsafe);
  // The request id is saved before the response is reset, so the 500 can still carry it.
  std::string request_id;
  if (auto it = response.headers.find("request-id"); it != response.headers.end()) {
    request_id = it->second;
  }
  // The replacement carries no stream, so the queue is marked disconnected to let its producer
  // stop.
  if (response.stream) response.stream->mark_disconnected();
  // A fresh Response also releases `keep_until_sent` and any file path.
  response = Response{};
  response.detail(500, "Internal Server Error: " + *unsafe);
  // The id is checked on its own. If it is itself the unsafe header, it is dropped so the 500
  // stays sendable.
  if (unsafe_header({{"request-id", request_id}})) request_id.clear();
  if (!request_id.empty()) response.set_header("request-id", request_id);
}

struct ByteRange {
  off_t start = 0;
  std::size_t length = 0;
};

enum class RangeAnswer { whole, part, unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; several ranges or anything malformed is
// answered with the whole file, as the Range rules allow.
RangeAnswer parse_range(const std::string& header, std::size_t size, ByteRange& range) {
  const std::string prefix = "bytes=";
  // A header without the "bytes=" prefix is ignored and the whole file is sent.
  if (header.compare(0, prefix.size(), prefix) != 0) return RangeAnswer::whole;
  std::string spec = header.substr(prefix.size());
  // Spaces are stripped, so "bytes= 0 - 99" reads as "0-99".
  spec.erase(std::remove(spec.begin(), spec.end(), ' '), spec.end());
  std::size_t dash = spec.find('-');
  if (spec.find(',') != std::string::npos || dash == std::string::npos) return RangeAnswer::whole;
  std::string first = spec.substr(0, dash);
  std::string last = spec.substr(dash + 1);
  auto digits = [](const std::string& s) {
    // Keeping numbers under 19 digits keeps `stoull` from throwing out_of_range; a longer number
    // answers with the whole file.
    return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (first.empty()) {
    if (!digits(last)) return RangeAnswer::whole;
    std::size_t suffix = std::stoull(last);
    // Worked example: "bytes=-500" on a 1200-byte file gives start 700, length 500. "bytes=-5000"
    // clamps to the whole file, still sent as a 206 part.
    if (suffix == 0 || size == 0) return RangeAnswer::unsatisfiable;
    suffix = std::min(suffix, size);
    range = {static_cast<off_t>(size - suffix), suffix};
    return RangeAnswer::part;
  }
  if (!digits(first) || (!last.empty() && !digits(last))) return RangeAnswer::whole;
  std::size_t start = std::stoull(first);
  // An open end means the last byte: "bytes=100-" on 1200 bytes ends at 1199. With size 0 this
  // wraps, but the `start >= size` check returns before `end` is used.
  std::size_t end = last.empty() ? size - 1 : std::stoull(last);
  if (start >= size) return RangeAnswer::unsatisfiable;
  // A reversed range such as "500-100" is malformed and answered with the whole file, not with
  // 416.
  if (end < start) return RangeAnswer::whole;
  // "bytes=100-5000" on a 1200-byte file is cut to 100-1199, length 1100.
  end = std::min(end, size - 1);
  range = {static_cast<off_t>(start), end - start + 1};
  return RangeAnswer::part;
}

bool write_file(SocketWriter& out, Response& response, const ResponseFraming& framing) {
  int fd = ::open(response.file->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // A missing file, a directory or any other non-regular file is answered with a plain 404.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    response.detail(404, "File not found");
    return write_plain(out, response, framing);
  }
  auto size = static_cast<std::size_t>(info.st_size);
  ByteRange range{0, size};
  int status = response.status;
  // Ranges apply only to 200 responses; a handler that set another status sends the whole file
  // under that status.
  RangeAnswer answer = framing.range && status == 200 ? parse_range(*framing.range, size, range)
                                                      : RangeAnswer::whole;
  if (answer == RangeAnswer::unsatisfiable) {
    ::close(fd);
    response.detail(416, "Range Not Satisfiable");
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return write_plain(out, response, framing);
  }
  if (answer == RangeAnswer::part) status = 206;
  Head head(response, status);
  head.add("Accept-Ranges", "bytes");
  if (answer == RangeAnswer::part) {
    head.add("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                  std::to_string(range.start + range.length - 1) + "/" +
                                  std::to_string(size));
  }
  head.add("Content-Length", std::to_string(range.length));
  bool ok = out.send_all(head.finish(framing.keep_alive, framing.keep_alive_timeout));
  // A HEAD request gets only the headers, including the Content-Length of the range.
  if (ok && !framing.head) ok = out.send_file(fd, range.start, range.length);
  ::close(fd);
  return ok && framing.keep_alive;
}

std::string chunk(const std::string& data) {
  char size[24];
  // The size is in hex: "hello" becomes "5\r\nhello\r\n".
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

bool write_event_stream(SocketWriter& out, Response& response, const ResponseFraming& framing,
                        const std::atomic<bool>& stopping) {
  auto queue = response.stream;
  const EventStreamOptions& options = response.stream_options;
  // HTTP/1.0 has no chunked framing: the stream ends by closing the connection.
  bool chunked = framing.minor_version >= 1;
  // An HTTP/1.0 stream can only end by closing, so keep-alive requires chunked framing.
  bool keep_alive = framing.keep_alive && chunked;
  Head head(response, response.status);
  if (chunked) head.add("Transfer-Encoding", "chunked");
  bool sent = out.send_all(head.finish(keep_alive, framing.keep_alive_timeout));
  // After a failed head write or a HEAD request no events are read, so the queue is marked
  // disconnected to stop its producer.
  if (!sent || framing.head) {
    queue->mark_disconnected();
    return sent && keep_alive;
  }
  while (true) {
    SseFrame frame;
    // `pop` waits up to `heartbeat_after`. On timeout the configured heartbeat frame is sent,
    // which keeps the connection from idling and reveals a dead peer through a failed send.
    EventQueue::PopStatus status = queue->pop(frame, options.heartbeat_after);
    // `stopping` is checked only after `pop` returns, so a shutdown waits at most one heartbeat
    // interval per stream.
    if (status == EventQueue::PopStatus::closed || stopping) {
      if (status != EventQueue::PopStatus::closed) queue->mark_disconnected();
      // A chunked stream ends with the zero-length chunk; an HTTP/1.0 stream returns false so the
      // close marks its end.
      return chunked ? out.send_all("0\r\n\r\n") && keep_alive : false;
    }
    if (status == EventQueue::PopStatus::timeout) frame = options.heartbeat;
    std::string text = format_sse_frame(frame);
    if (!out.send_all(chunked ? chunk(text) : text)) {
      queue->mark_disconnected();
      return false;
    }
  }
}

}  // namespace

bool SocketWriter::wait_writable() {
  pollfd p{fd_, POLLOUT, 0};
  while (true) {
    auto wait = timeout_;
    // Each poll waits at most `timeout_`, shortened to what remains of the deadline plus 1 ms. The
    // millisecond cast truncates, and without the extra millisecond it could yield a zero wait
    // before the deadline.
    if (deadline_ != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      wait = std::min(wait, left + std::chrono::milliseconds(1));
    }
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that times out (n == 0) or reports an error or hangup fails the write.
    return n > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
  }
}

bool SocketWriter::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full socket buffer waits for room instead of spinning; a wait that fails ends the write.
      if (!wait_writable()) return false;
    } else {
      // n == 0 or any other errno is a failure.
      return false;
    }
  }
  return true;
}

bool SocketWriter::send_file(int file_fd, off_t offset, std::size_t length) {
  while (length > 0) {
    // `sendfile` advances `offset` itself. At most 1 MiB is sent per call.
    ssize_t n = ::sendfile(fd_, file_fd, &offset, std::min<std::size_t>(length, 1 << 20));
    if (n > 0) {
      length -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable()) return false;
    } else {
      return false;  // an error, or the file shrank under us
    }
  }
  return true;
}

std::optional<std::string> unsafe_header(const HeaderMap& headers) {
  // Letters, digits and these symbols are the characters allowed in a header-name token.
  auto token_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) {
      return std::string("a response header name is not a token");
    }
    // The view has an explicit length of 3, so the NUL is part of the set rather than ending the
    // literal.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "the value of the response header '" + name + "' holds a line break or NUL";
    }
  }
  return std::nullopt;
}

// Stream responses return before the deadline is set, so an event stream is bounded only by the
// poll timeout of each write.
bool write_response(SocketWriter& out, Response& response, const ResponseFraming& framing,
                    const std::atomic<bool>& stopping) {
  replace_unsafe_headers(response);
  if (response.stream) return write_event_stream(out, response, framing, stopping);
  auto bytes = static_cast<double>(response.body.size());
  if (response.file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*response.file, ec);
    if (!ec) bytes = static_cast<double>(size);
  }
  // Worked example: a 1,000,000-byte body at a `min_rate` of 100,000 bytes/s adds 10,000 ms. The
  // `max(1.0, ...)` guards against a zero or negative rate.
  auto allowance = std::chrono::milliseconds(
      static_cast<long long>(1000.0 * bytes / std::max(1.0, framing.min_rate)));
  out.set_deadline(SocketWriter::Clock::now() + framing.response_timeout + allowance);
  if (response.file) return write_file(out, response, framing);
  return write_plain(out, response, framing);
}

// File and stream responses return nullopt because they must be written to the socket directly.
std::optional<std::string> plain_response_text(Response& response, const ResponseFraming& framing) {
  replace_unsafe_headers(response);
  if (response.stream || response.file) return std::nullopt;
  return plain_text(response, framing);
}

// The answer always closes the connection: `finish(false, ...)` sends "Connection: close" and no
// Keep-Alive.
std::string detail_response_text(int status, const Json& detail, const std::string& request_id) {
  Response response;
  response.detail(status, detail);
  response.set_header("request-id", request_id);
  Head head(response, status);
  head.add("Content-Length", std::to_string(response.body.size()));
  return head.finish(false, std::chrono::seconds(0)) + response.body;
}

const char* status_reason(int status) {
  static constexpr std::pair<int, const char*> kReasons[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  // This is a linear scan; a status missing from the table gets the reason "Unknown".
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "Unknown";
}

}  // namespace wendral::http
