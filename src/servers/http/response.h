// The response a handler fills, and the two error styles of the endpoints.
// Style one: an HTTP status with the JSON body {"detail": ...} (throw HttpError, or call
// `detail`). Style two: status 200 with {"success": false, "message": ..., "message_detail": ...}
// (call `failure`). A handler fills one Response on its own thread; nothing here is shared.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/json.h"
#include "servers/http/event_stream.h"
#include "servers/http/request.h"

namespace wendral::http {

// Thrown by handlers (or validators) to answer with `status` and {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail);
  int status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  int status_;
  Json detail_;
};

// Thrown by request validators: answered with 422 and a FastAPI-style detail naming the field:
// {"detail": [{"loc": ["body", <path parts>...], "msg": message, "type": type}]}.
class RequestValidationError : public std::runtime_error {
 public:
  RequestValidationError(std::vector<Json> loc, std::string message,
                         std::string type = "value_error");
  const std::vector<Json>& loc() const { return loc_; }
  const std::string& message() const { return message_; }
  const std::string& type() const { return type_; }
  Json detail() const;

 private:
  std::vector<Json> loc_;
  std::string message_;
  std::string type_;
};

// The JSON text of response bodies: what the browser editor was written against (compact
// separators "," and ":", non-ASCII characters kept as they are).
std::string response_json_text(const Json& value);

struct Response {
  int status = 200;
  HeaderMap headers;
  std::string content_type;
  std::string body;
  // When set, the file is sent (streamed) instead of `body`.
  std::optional<std::filesystem::path> file;
  // Released with the response, once it is written or the write is broken off: lets a handler
  // own what a streamed file needs (a temporary folder) until the stream is over.
  std::shared_ptr<void> keep_until_sent;
  // When set, the response is a server-sent event stream drained from this queue.
  std::shared_ptr<EventQueue> stream;
  EventStreamOptions stream_options;

  void set_header(const std::string& name, std::string value);

  // A JSON body (response_json_text) with the given status.
  void json(const Json& value, int status = 200);
  // {"detail": detail} with the status.
  void detail(int status, const Json& detail);
  // 200 {"success": false, "message": message, "message_detail": message_detail}; the detail
  // member is left out when not given.
  void failure(const std::string& message, std::optional<std::string> message_detail = {});
  void text(std::string body, std::string content_type = "text/plain; charset=utf-8",
            int status = 200);
  void html(std::string body, int status = 200);
  // Sends a file with the content type guessed from its extension unless one is given.
  void send_file(std::filesystem::path path, std::string content_type = "");
  // Starts a "text/event-stream" response with the headers run streams carry (no caching,
  // keep-alive, permissive CORS).
  void event_stream(std::shared_ptr<EventQueue> queue, EventStreamOptions options = {});
};

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string content_type_for(const std::filesystem::path& path);

}  // namespace wendral::http
