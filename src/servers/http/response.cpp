/*
 * Implements the Response fillers, the two exception types handlers throw, and the compact JSON
 * text of response bodies. Each filler sets the status, the content type and one payload, and
 * clears the others: `json` and `text` drop the file and stream, `send_file` drops the body and
 * stream, and `event_stream` drops the body and file. So whichever filler ran last decides what
 * the writer sends. `detail` and `failure` build their objects and go through `json`, so every
 * JSON body shares the formatting of `response_json_text`.
 */
#include "servers/http/response.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace wendral::http {

// The what() message is the detail itself when it is a string, and its dumped JSON text otherwise,
// so an object detail still logs as readable text.
HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : dumps(detail)),
      status_(status),
      detail_(std::move(detail)) {}

RequestValidationError::RequestValidationError(std::vector<Json> loc, std::string message,
                                               std::string type)
    : std::runtime_error(message),
      loc_(std::move(loc)),
      message_(std::move(message)),
      type_(std::move(type)) {}

// Wraps one item in an array, so a validation refusal names exactly one field. For loc
// {"body","name"} the detail is [{"type":"value_error","loc":["body","name"],"msg":message}].
Json RequestValidationError::detail() const {
  Json item = Json::object();
  item["type"] = type_;
  item["loc"] = Json(loc_);
  item["msg"] = message_;
  return Json::array({item});
}

std::string response_json_text(const Json& value) {
  DumpOptions options;
  options.ensure_ascii = false;
  options.item_separator = ",";
  options.key_separator = ":";
  // Browsers read answers with a strict JSON parser: a stored NaN or infinity is sent as null.
  options.non_finite_as_null = true;
  return dumps(value, options);
}

// Erasing first turns this into a replacement: `emplace` alone would keep the old entry under the
// same name.
void Response::set_header(const std::string& name, std::string value) {
  headers.erase(name);
  headers.emplace(name, std::move(value));
}

// Resetting file and stream makes a JSON body win over an earlier `send_file` or `event_stream` on
// the same response.
void Response::json(const Json& value, int status_code) {
  status = status_code;
  content_type = "application/json";
  body = response_json_text(value);
  file.reset();
  stream.reset();
}

void Response::detail(int status_code, const Json& detail_value) {
  Json out = Json::object();
  out["detail"] = detail_value;
  json(out, status_code);
}

// The status is always 200, because this style reports failure in the body. `message_detail` is
// left out rather than sent as null when not given.
void Response::failure(const std::string& message, std::optional<std::string> message_detail) {
  Json out = Json::object();
  out["success"] = false;
  out["message"] = message;
  if (message_detail) out["message_detail"] = *message_detail;
  json(out, 200);
}

void Response::text(std::string text_body, std::string type, int status_code) {
  status = status_code;
  content_type = std::move(type);
  body = std::move(text_body);
  file.reset();
  stream.reset();
}

void Response::html(std::string text_body, int status_code) {
  text(std::move(text_body), "text/html; charset=utf-8", status_code);
}

// The status is forced to 200, so a status set earlier is lost. An empty type means the type is
// guessed from the path's extension.
void Response::send_file(std::filesystem::path path, std::string type) {
  status = 200;
  content_type = type.empty() ? content_type_for(path) : std::move(type);
  body.clear();
  file = std::move(path);
  stream.reset();
}

// Every header is set through `set_header`, so it replaces a value the handler set earlier. The
// writer's head builder sends this Connection value in place of its own choice.
void Response::event_stream(std::shared_ptr<EventQueue> queue, EventStreamOptions options) {
  status = 200;
  content_type = "text/event-stream";
  body.clear();
  file.reset();
  stream = std::move(queue);
  stream_options = std::move(options);
  set_header("Connection", "keep-alive");
  set_header("Content-Encoding", "none");
  set_header("Cache-Control", "no-cache");
  set_header("Access-Control-Allow-Origin", "*");
  set_header("Access-Control-Allow-Methods", "*");
  set_header("Access-Control-Allow-Headers", "*");
  set_header("Access-Control-Allow-Credentials", "true");
}

std::string content_type_for(const std::filesystem::path& path) {
  static const std::unordered_map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".avif", "image/avif"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  };
  // Lowercasing lets "photo.JPG" match ".jpg". Only the last extension counts ("a.tar.gz" looks up
  // ".gz"). A name without an extension yields an empty string, which falls back to
  // application/octet-stream.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace wendral::http
