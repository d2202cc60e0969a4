/*
 * Builds the standard middleware chain: four head steps that rewrite or refuse a request from its
 * head, sharing one HeadInfo, and two around steps that wrap the handler. decode_target normalises
 * the path and query, forwarded_client takes the client address from a proxy header, and
 * source_check refuses with 403. body_cap lowers max_body_bytes for bodies that are not multipart
 * and sets the message used when a body is too large. set_request_id reads request.trace, which
 * trace_request fills, so tracing is registered before it.
 */
#include "servers/http/middleware.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "infra/encoding.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/trace.h"
#include "servers/http/multipart.h"
#include "servers/http/source_check.h"

namespace wendral::http {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The status code as an integer attribute where spans take integers.
template <typename SpanType>
void record_status(SpanType& span, int status) {
  // A compile-time test: the status is recorded only when the span type accepts a 64-bit integer
  // attribute; otherwise nothing is recorded.
  if constexpr (requires(std::int64_t value) { span.set_attribute(std::string(), value); }) {
    span.set_attribute("http.response.status_code", std::int64_t{status});
  }
}

std::string megabytes_text(double mb) {
  char text[32];
  // %g gives the shortest form, so 2.5 prints as "2.5" and 100 as "100".
  std::snprintf(text, sizeof(text), "%g", mb);
  return text;
}

std::optional<HeadRefusal> decode_target(Request& head, HeadInfo&) {
  // Percent-decoding runs first, so an encoded "%2F%2F" also has its slashes merged. The query is
  // parsed only when present.
  head.path = remove_double_slashes(percent_decode(head.path));
  if (!head.query.empty()) head.query_params = parse_query(head.query);
  return std::nullopt;
}

std::optional<HeadRefusal> forwarded_client(Request& head, HeadInfo&) {
  auto forwarded = head.header("x-forwarded-for");
  if (!forwarded || forwarded->empty()) return std::nullopt;
  // Takes the first entry of the comma-separated list, trimmed: "client, proxy" gives "client". A
  // blank first entry keeps the connection's address.
  std::string first(trim_blanks(std::string_view(*forwarded).substr(0, forwarded->find(','))));
  if (!first.empty()) head.remote_addr = std::move(first);
  return std::nullopt;
}

std::optional<HeadRefusal> source_check(Request& head, HeadInfo& info) {
  static const std::vector<std::string> kNone;
  SourcePolicy policy =
      current_source_policy(info.loopback_listener, info.local_names ? *info.local_names : kNone);
  // A refusal text from foreign_source_refusal becomes a 403 answer.
  if (auto refusal = foreign_source_refusal(head, policy)) return HeadRefusal{403, *refusal};
  return std::nullopt;
}

// Uploads are streamed to files and keep the server's ceiling; every other body is read whole
// into memory and parsed as JSON, which costs several times its size, so it gets the setting's
// cap.
std::optional<HeadRefusal> body_cap(Request& head, HeadInfo& info) {
  if (!info.has_body) return std::nullopt;
  // The byte count appears in the message only when the request gave a Content-Length.
  std::string size = info.content_length
                         ? "Request body of " + std::to_string(*info.content_length) + " bytes"
                         : "Request body";
  auto type = head.header("Content-Type");
  if (type && is_multipart_form(*type)) {
    info.too_large_detail = size + " is larger than the upload limit of " +
                            megabytes_text(static_cast<double>(info.max_body_bytes) / kMiB) + " MB";
    return std::nullopt;
  }
  double mb = setting_value(settings::kMaxJsonBodyMb);
  // The setting is in MiB: 2 gives a cap of 2097152 bytes.
  auto cap = static_cast<std::size_t>(mb * kMiB);
  // The cap only ever lowers the server's limit; a setting above it leaves both the limit and the
  // default message unchanged.
  if (cap >= info.max_body_bytes) return std::nullopt;
  info.max_body_bytes = cap;
  info.too_large_detail = size + " is larger than the limit of " + megabytes_text(mb) +
                          " MB for JSON bodies (setting " + settings::kMaxJsonBodyMb.name() + ")";
  return std::nullopt;
}

void trace_request(Request& request, Response& response, const std::function<void()>& next) {
  TraceContext parent = extract_trace_context(
      [&](std::string_view name) { return request.header(name).value_or(""); });
  // The span is named from the method and decoded path and continues any trace context in the
  // incoming headers; its status is recorded after the handler returns, and 500 or above marks it
  // failed.
  Span span(request.method + " " + request.path, SpanKind::server, parent);
  span.set_attribute("http.method", request.method);
  span.set_attribute("http.target", request.raw_target);
  request.trace = span.context();
  next();
  record_status(span, response.status);
  if (response.status >= 500) span.set_failed();
}

void set_request_id(Request& request, Response& response, const std::function<void()>& next) {
  // The request id is the trace id in hex, so the two always match; the header is set after the
  // handler has run.
  request.request_id = request.trace.trace_id_hex();
  next();
  response.set_header("request-id", request.request_id);
}

}  // namespace

std::string remove_double_slashes(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Each adjacent pair becomes one slash in a single pass: "/x//y" gives "/x/y".
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') {
      out.push_back('/');
      ++i;  // the pair becomes one slash; scanning resumes after it
      continue;
    }
    out.push_back(path[i]);
  }
  return out;
}

void install_standard_middleware(Router& router) {
  router.use({.name = "target", .head = decode_target, .around = nullptr})
      .use({.name = "forwarded client", .head = forwarded_client, .around = nullptr})
      .use({.name = "source check", .head = source_check, .around = nullptr})
      .use({.name = "body cap", .head = body_cap, .around = nullptr})
      .use({.name = "tracing", .head = nullptr, .around = trace_request})
      .use({.name = "request id", .head = nullptr, .around = set_request_id});
}

}  // namespace wendral::http
