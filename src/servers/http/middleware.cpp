#include "servers/http/middleware.h"

#include <cstdint>
#include <string>

#include "infra/trace.h"
#include "servers/http/source_check.h"

namespace wendral::http {

namespace {

// The status code as an integer attribute where spans take integers.
template <typename SpanType>
void record_status(SpanType& span, int status) {
  if constexpr (requires(std::int64_t value) { span.set_attribute(std::string(), value); }) {
    span.set_attribute("http.response.status_code", std::int64_t{status});
  }
}

}  // namespace

void install_standard_middleware(Router& router) {
  router.use({.name = "source check",
              .head = [](const Request& head, const HeadInfo& info) -> std::optional<HeadRefusal> {
                static const std::vector<std::string> kNone;
                SourcePolicy policy = current_source_policy(
                    info.loopback_listener, info.local_names ? *info.local_names : kNone);
                if (auto refusal = foreign_source_refusal(head, policy)) {
                  return HeadRefusal{403, *refusal};
                }
                return std::nullopt;
              },
              .around = nullptr});
  router.use(
      {.name = "tracing",
       .head = nullptr,
       .around = [](Request& request, Response& response, const std::function<void()>& next) {
         TraceContext parent = extract_trace_context(
             [&](std::string_view name) { return request.header(name).value_or(""); });
         Span span(request.method + " " + request.path, SpanKind::server, parent);
         span.set_attribute("http.method", request.method);
         span.set_attribute("http.target", request.raw_target);
         request.trace = span.context();
         next();
         record_status(span, response.status);
         if (response.status >= 500) span.set_failed();
       }});
  router.use(
      {.name = "request id",
       .head = nullptr,
       .around = [](Request& request, Response& response, const std::function<void()>& next) {
         request.request_id = request.trace.trace_id_hex();
         next();
         response.set_header("request-id", request.request_id);
       }});
}

}  // namespace wendral::http
