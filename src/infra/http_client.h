// The studio's outgoing HTTP calls (libcurl): JSON, multipart uploads, streamed downloads and
// bodies read as they arrive (server-sent events among them).
// Every function may be called from any thread at once; each thread keeps its own connection
// cache. Each call is a client span of the calling thread's trace and carries the W3C trace
// headers to the peer. Proxies come from HTTP_PROXY/HTTPS_PROXY (read at each call, so a settings
// save takes effect), NO_PROXY is honoured and loopback addresses never go through a proxy.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"

namespace wendral {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  HttpHeaders headers;
  // Whole-transfer limit; zero means none (most platform calls have no time limit).
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection; zero keeps libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Ends a transfer once not one byte has moved for this long, the wait for the answer included
  // (checked about once a second, so it fires up to a second late); zero means never. Unlike
  // `timeout` it lets a long stream run for as long as it keeps sending.
  std::chrono::milliseconds idle_timeout{0};
  // Further attempts after a transport failure (no answer at all). An HTTP answer of any status
  // is never retried: the peer has seen the request.
  int max_retries = 0;
  // Wait before the first retry; doubled for each further one.
  std::chrono::milliseconds retry_backoff{500};
  bool follow_redirects = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;  // names in lower case, in arrival order

  bool ok() const { return status >= 200 && status < 300; }
  // The first header of that name (compared without regard to case), or "".
  std::string header(std::string_view name) const;
  // The body as JSON; throws nlohmann::json::parse_error when it is not.
  Json json() const;
};

// The request got no HTTP answer: refused connection, unknown host, time-out, broken transfer.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One part of a multipart/form-data body. With `file` set the bytes are streamed from disk and
// `data` is ignored; with an empty `filename` the part is a plain form field.
struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
  std::optional<std::filesystem::path> file;
};

// Any method with an optional body. Throws HttpTransportError when no answer arrives.
HttpResponse http_request(std::string_view method, const std::string& url, std::string_view body,
                          std::string_view content_type, const HttpOptions& options = {});

HttpResponse http_get(const std::string& url, const HttpOptions& options = {});

// POST with the Python json.dumps text of `body` and "Content-Type: application/json".
HttpResponse http_post_json(const std::string& url, const Json& body,
                            const HttpOptions& options = {});

HttpResponse http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                 const HttpOptions& options = {});

// GET streamed into `destination` (created or truncated; parent folders are made). Only a 2xx
// answer is written to the file; any other answer's text is in the response body and the file
// is left empty.
HttpResponse http_download(const std::string& url, const std::filesystem::path& destination,
                           const HttpOptions& options = {});

// Sees each piece of a 2xx answer's body as it arrives; returning false ends the transfer there.
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;

// Any method with an optional body, the body of a 2xx answer handed to `on_chunk` piece by piece
// as it arrives and not kept (the response's body stays empty); any other answer's body is kept
// in the response as usual and `on_chunk` is never called. A transfer that `on_chunk` ends early
// returns normally. Throws HttpTransportError when no answer arrives or the transfer breaks off
// before the body is complete, and rethrows what `on_chunk` throws once the transfer has stopped.
// A transfer that has delivered a piece is never retried.
HttpResponse http_stream(std::string_view method, const std::string& url, std::string_view body,
                         std::string_view content_type, const HttpChunkHandler& on_chunk,
                         const HttpOptions& options = {});

// One server-sent event: its "event" name ("message" when the stream names none), its data lines
// joined with line breaks, and its "id".
struct ServerSentEvent {
  std::string event = "message";
  std::string data;
  std::string id;
};

// Returning false hangs up.
using ServerSentEventHandler = std::function<bool(const ServerSentEvent& event)>;

// Decodes a text/event-stream body fed in pieces of any size: each complete event (ended by a
// blank line; lines end with LF, CRLF or CR) goes to the handler as soon as its blank line is
// fed; comment lines and events without data are skipped. One reader per stream, one thread.
class ServerSentEventReader {
 public:
  explicit ServerSentEventReader(ServerSentEventHandler on_event)
      : on_event_(std::move(on_event)) {}
  // False once the handler has asked to hang up.
  bool feed(std::string_view piece);

 private:
  bool take_line(std::string_view line);

  ServerSentEventHandler on_event_;
  std::string pending_;  // an incomplete line
  bool after_cr_ = false;
  ServerSentEvent event_;
  bool has_data_ = false;
};

// http_stream of a server-sent event stream: every event of a 2xx answer goes to `on_event` as
// soon as it is complete. Errors as for http_stream.
HttpResponse http_stream_events(std::string_view method, const std::string& url,
                                std::string_view body, std::string_view content_type,
                                const ServerSentEventHandler& on_event,
                                const HttpOptions& options = {});

// The proxy for `url` from the environment by its scheme (HTTPS_PROXY, HTTP_PROXY, then
// ALL_PROXY; upper or lower case); empty when none is set or the host is a loopback one. Hosts
// that NO_PROXY lists are matched by libcurl (CURLOPT_NOPROXY) and go direct all the same.
std::optional<std::string> proxy_for_url(std::string_view url);

}  // namespace wendral
