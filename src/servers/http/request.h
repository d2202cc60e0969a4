// The request an endpoint handler sees: method, routed path, path and query parameters, headers
// (looked up without regard to case), the raw body, multipart fields and files, the request id
// and the trace context it runs under. Built by the server for one request and read by one
// handler thread; handlers get it as const.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "infra/trace.h"

namespace wendral::http {

// Header names compare without regard to ASCII case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// One part of a multipart/form-data body. `filename` is empty for plain fields. Plain fields are
// kept in `content`; the server writes file parts to a temporary file as they arrive and names
// it in `path` (then `content` is empty). The file lives as long as the request.
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
  std::filesystem::path path;  // the part's bytes on disk, when not in `content`
  std::size_t size = 0;        // the part's length in bytes, wherever it is
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string path;        // decoded, after the double-slash rewrite
  std::string raw_target;  // the request target as sent (path and query, undecoded)
  std::string query;       // the text after "?" as sent, without the "?"
  std::multimap<std::string, std::string> query_params;  // decoded
  std::map<std::string, std::string> path_params;        // from the matched route pattern
  HeaderMap headers;
  std::string body;
  std::vector<FormPart> form;     // multipart/form-data parts, in body order
  std::shared_ptr<void> uploads;  // owns the parts' temporary files: removed when it goes
  std::string remote_addr;
  int remote_port = 0;
  std::string request_id;  // 32 lowercase hex digits; also sent as the "request-id" header
  TraceContext trace;      // the request's server span; current on the handler's thread

  // The header's first value, or empty when absent.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first value of a query parameter, or empty when absent.
  std::optional<std::string> query_param(std::string_view name) const;
  // A path parameter of the matched pattern; throws std::out_of_range for an undeclared name.
  const std::string& path_param(const std::string& name) const;

  // A multipart part by name (a file or a plain field), or null.
  const FormPart* form_part(std::string_view name) const;
  // A plain field's text (a file part kept in memory: its content), or empty when absent.
  std::optional<std::string> form_field(std::string_view name) const;

  // The body as JSON. A route that declares a JSON body gets it validated before the handler;
  // otherwise this parses on demand and throws RequestValidationError (422, field "body") when
  // it is not JSON, or when the request names a media type other than JSON: a browser sends
  // text/plain and form bodies across sites without asking first. No media type at all passes
  // (command-line clients).
  // An empty body reads as null.
  const Json& json() const;

  // Set by the router when the route's validator ran (the validated, defaulted record).
  std::optional<Json> validated;
  mutable std::optional<Json> parsed_json_;

  // "http://host:port/path?query" as the browser addressed it, for page templates.
  std::string url() const;
  std::string base_url() const;
};

// "a=1&b=x%20y&c" -> {a: "1", b: "x y", c: ""}, in order.
std::multimap<std::string, std::string> parse_query(std::string_view query);

// True for application/json and every "+json" media type (parameters such as charset ignored).
bool is_json_media_type(std::string_view content_type);

}  // namespace wendral::http
