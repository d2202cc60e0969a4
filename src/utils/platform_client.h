// The client of the maker's platform (its open API): where requests go, which headers they carry,
// how inputs and results travel as JSON texts. Widgets that run platform widgets or workflows
// call these; the file store lives beside the other upload helpers in utils/local_files.h.
// Stateless: hosts and keys are read from the environment at each call (a settings save takes
// effect at once), so every function may be called from any thread.
//
// Hosts: the production host is BRANNIC_OPENAPI_HOST; widget, workflow and custom widget runs go
// to BRANNIC_OPENAPI_TEST_HOST instead when BRANNIC_DEPLOY is "TEST" (core/config.h). The older
// widget run and the file store always use the production host.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "infra/http_client.h"
#include "infra/json.h"
#include "utils/environ.h"

namespace wendral {

// Request paths of the open API.
namespace platform_paths {
inline constexpr const char* kWidgetRun = "/public/v2/widget/run";
inline constexpr const char* kCustomWidgetRun = "/public/v1/custom_widget/run";
}  // namespace platform_paths

// The header that carries the key of every call.
inline constexpr const char* kOpenApiKeyHeader = "x-brannic-openapi-key";

// BRANNIC_API_KEY. Throws std::runtime_error "BRANNIC_API_KEY is not set" when it is unset or
// empty, so a widget fails before any request.
std::string brannic_api_key();

// The run's "BRANNIC_HEADERS" map, or {} when the environment has none (or holds something that
// is not a map).
Json brannic_headers_of(const Environ& environ);

// The headers of a JSON call: the key, "Content-Type: application/json", then the run's extra
// headers (text values as they are, other values as JSON text). An extra header replaces one of
// the same name (compared without regard to case). Extra headers that would change how the
// request is framed or routed (Host, Content-Type, Content-Length, Transfer-Encoding, Connection)
// and names or values holding line breaks are left out: the map comes from an incoming request.
HttpHeaders platform_json_headers(const std::string& key, const Json& extra_headers);

// The answer of a call: its status and body, and the body parsed as JSON.
struct PlatformAnswer {
  long status = 0;
  std::string text;
  Json body;  // the parsed body
};

// POST {<id_key>: id, "input": <JSON text of input>} to `url` with the JSON call headers.
// Throws std::runtime_error when the answer is not JSON ("the platform answered with text that
// is not JSON (status <status>): <text>"), and HttpTransportError when no answer arrives (after
// `max_retries` further attempts with a doubling back-off starting at `backoff`).
PlatformAnswer post_platform_run(const std::string& url, std::string_view id_key,
                                 const std::string& id, const Json& input,
                                 const Json& extra_headers, int max_retries = 0,
                                 std::chrono::milliseconds backoff = std::chrono::milliseconds(0));

// The widget run (test host under BRANNIC_DEPLOY=TEST): {"widget_id", "input"}.
PlatformAnswer platform_widget_run(const std::string& widget_id, const Json& input,
                                   const Json& extra_headers);
// The custom widget run: {"widget_name", "input"}.
PlatformAnswer platform_custom_widget_run(const std::string& widget_name, const Json& input,
                                          const Json& extra_headers);

// The answer's "result" parsed from its JSON text (a result that is already structured is taken
// as it is). Throws std::runtime_error when it is missing or not JSON text.
Json parse_platform_result(const Json& answer);

}  // namespace wendral
