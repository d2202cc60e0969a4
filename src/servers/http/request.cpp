/*
 * Implements the lookups on Request and its body helpers. Header names compare case-insensitively
 * through an ASCII-only comparator, form lookups scan parts in body order, JSON is parsed lazily
 * and cached in `parsed_json_`, and the request URL is rebuilt from the forwarded headers.
 */
#include "servers/http/request.h"

#include <algorithm>
#include <stdexcept>

#include "infra/encoding.h"
#include "infra/text.h"
#include "servers/http/response.h"

namespace wendral::http {

namespace {

// Only ASCII letters change; other bytes pass through, whatever the locale.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Characters are compared after lower-casing, so "Content-Type" and "content-type" are the same
// key.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

bool Request::has_header(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  auto it = query_params.find(std::string(name));
  if (it == query_params.end()) return std::nullopt;
  return it->second;
}

const std::string& Request::path_param(const std::string& name) const {
  return path_params.at(name);
}

// The first part with the name, in body order, is returned; later duplicates are not reachable
// here.
const FormPart* Request::form_part(std::string_view name) const {
  for (const FormPart& part : form) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

// A file part stored on disk has empty `content`, so it yields an empty string rather than none.
std::optional<std::string> Request::form_field(std::string_view name) const {
  const FormPart* part = form_part(name);
  if (!part) return std::nullopt;
  return part->content;
}

const Json& Request::json() const {
  // A validated record takes precedence over the raw body.
  if (validated) return *validated;
  if (!parsed_json_) {
    auto type = header("Content-Type");
    // A blank Content-Type is treated like an absent one.
    if (type && !trim_blanks(*type).empty() && !is_json_media_type(*type)) {
      throw RequestValidationError(
          {Json("body")},
          "Content-Type '" + *type + "' is not JSON: send the body as application/json",
          "content_type");
    }
    if (body.empty()) {
      parsed_json_ = Json();
    } else {
      auto parsed = try_parse_json(body);
      if (!parsed) {
        throw RequestValidationError({Json("body")}, "JSON decode error", "json_invalid");
      }
      // A successful parse is cached. A failure is not, so every call throws again.
      parsed_json_ = std::move(*parsed);
    }
  }
  return *parsed_json_;
}

// Empty pairs are skipped, and a pair with no "=" gets an empty value: "a=1&&b" gives {a: "1", b:
// ""}. "=x" gives the empty key.
std::multimap<std::string, std::string> parse_query(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      out.emplace(form_decode(pair.substr(0, eq)), form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

bool is_json_media_type(std::string_view content_type) {
  std::string type(trim_blanks(content_type.substr(0, content_type.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(), lower);
  if (type == "application/json") return true;
  // The type is lower-cased first, so "Application/Vnd.Api+JSON; charset=utf-8" passes, while
  // "text/x+json" fails the "application/" prefix.
  return type.rfind("application/", 0) == 0 && type.size() > 5 &&
         type.compare(type.size() - 5, 5, "+json") == 0;
}

std::string Request::base_url() const {
  std::string scheme = "http";
  if (auto proto = header("x-forwarded-proto"); proto && !proto->empty()) {
    // Only the first element of X-Forwarded-Proto is kept, untrimmed: "https, http" gives "https".
    scheme = proto->substr(0, proto->find(','));
  }
  std::string host = header("host").value_or("");
  // The fallback host carries no port.
  if (host.empty()) host = "127.0.0.1";
  return scheme + "://" + host + "/";
}

std::string Request::url() const {
  std::string base = base_url();
  base.pop_back();  // the trailing "/"; the target starts with one
  // When `raw_target` is empty, the decoded path is used and the query is lost.
  std::string target = raw_target.empty() ? path : raw_target;
  return base + target;
}

}  // namespace wendral::http
