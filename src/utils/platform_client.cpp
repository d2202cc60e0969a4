/*
 * Sends run requests to the platform's open API and reads back their JSON answers.
 * post_platform_run takes the key from brannic_api_key, builds headers with platform_json_headers
 * (which screens the run's extra headers through frames_request and merges them with put_header),
 * posts a body whose input is itself JSON text, and parses the reply. The two run functions only
 * choose the host path and the name of the id field, and parse_platform_result unwraps the
 * answer's result.
 */
#include "utils/platform_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "core/config.h"
#include "infra/settings_registry.h"
#include "infra/text.h"

namespace wendral {

namespace {

// Expects a name already lower-cased by the caller, so "HOST" and "Host" are both caught.
bool frames_request(const std::string& lower_name) {
  return lower_name == "host" || lower_name == "content-length" || lower_name == "content-type" ||
         lower_name == "transfer-encoding" || lower_name == "connection";
}

// Drops every header whose name matches ignoring case, then appends the new one, so each name
// appears once and the last value wins; an extra "X-Brannic-OpenAPI-Key" thus replaces the key
// header set first.
void put_header(HttpHeaders& headers, const std::string& name, std::string value) {
  const std::string key = lower(name);
  std::erase_if(headers, [&](const auto& header) { return lower(header.first) == key; });
  headers.emplace_back(name, std::move(value));
}

}  // namespace

std::string brannic_api_key() {
  std::string key = setting_value(settings::kBrannicApiKey);
  if (key.empty()) throw std::runtime_error("BRANNIC_API_KEY is not set");
  return key;
}

Json brannic_headers_of(const Environ& environ) {
  Json headers = environ.get(environ_keys::kBrannicHeaders);
  return headers.is_object() ? headers : Json::object();
}

HttpHeaders platform_json_headers(const std::string& key, const Json& extra_headers) {
  HttpHeaders headers = {{kOpenApiKeyHeader, key}, {"Content-Type", "application/json"}};
  if (!extra_headers.is_object()) return headers;
  for (auto it = extra_headers.begin(); it != extra_headers.end(); ++it) {
    if (frames_request(lower(it.key()))) continue;
    // A value that is not text goes as its JSON text: 5 becomes "5", {"a":1} becomes {"a":1}.
    std::string value = it->is_string() ? it->get<std::string>() : dumps(*it);
    // A line break could start another header line and a colon in a name would split it, so such
    // entries are skipped.
    if (value.find_first_of("\r\n") != std::string::npos ||
        it.key().find_first_of("\r\n:") != std::string::npos)
      continue;
    put_header(headers, it.key(), std::move(value));
  }
  return headers;
}

PlatformAnswer post_platform_run(const std::string& url, std::string_view id_key,
                                 const std::string& id, const Json& input,
                                 const Json& extra_headers, int max_retries,
                                 std::chrono::milliseconds backoff) {
  std::string key = brannic_api_key();
  Json body = Json::object();
  body[std::string(id_key)] = id;
  // The input travels as a JSON string, not a nested object: {"a":1} is sent as "{\"a\":1}".
  body["input"] = dumps(input);
  HttpOptions options;
  options.headers = platform_json_headers(key, extra_headers);
  options.max_retries = max_retries;
  options.retry_backoff = backoff;
  HttpResponse response = http_request("POST", url, dumps(body), "application/json", options);
  // The status is not checked here: an error status still returns normally when its body is JSON,
  // so callers must look at `status`.
  PlatformAnswer answer{response.status, std::move(response.body), nullptr};
  auto parsed = try_parse_json(answer.text);
  if (!parsed)
    throw std::runtime_error("the platform answered with text that is not JSON (status " +
                             std::to_string(answer.status) + "): " + answer.text);
  answer.body = std::move(*parsed);
  return answer;
}

PlatformAnswer platform_widget_run(const std::string& widget_id, const Json& input,
                                   const Json& extra_headers) {
  return post_platform_run(openapi_host() + platform_paths::kWidgetRun, "widget_id", widget_id,
                           input, extra_headers);
}

PlatformAnswer platform_custom_widget_run(const std::string& widget_name, const Json& input,
                                          const Json& extra_headers) {
  return post_platform_run(openapi_host() + platform_paths::kCustomWidgetRun, "widget_name",
                           widget_name, input, extra_headers);
}

Json parse_platform_result(const Json& answer) {
  auto it = answer.is_object() ? answer.find("result") : answer.end();
  if (!answer.is_object() || it == answer.end())
    throw std::runtime_error("the platform's answer has no result: " + dumps(answer));
  // A text result is parsed once more: "{\"x\":1}" gives {"x":1}, while a plain text such as
  // "done" is not JSON and throws.
  if (!it->is_string()) return *it;
  auto parsed = try_parse_json(it->get_ref<const std::string&>());
  if (!parsed) throw std::runtime_error("the platform's result is not JSON text: " + dumps(*it));
  return *parsed;
}

}  // namespace wendral
