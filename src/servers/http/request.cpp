#include "servers/http/request.h"

#include <algorithm>
#include <stdexcept>

#include "servers/http/response.h"

namespace wendral::http {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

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

const FormPart* Request::form_part(std::string_view name) const {
  for (const FormPart& part : form) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

std::optional<std::string> Request::form_field(std::string_view name) const {
  const FormPart* part = form_part(name);
  if (!part) return std::nullopt;
  return part->content;
}

const Json& Request::json() const {
  if (validated) return *validated;
  if (!parsed_json_) {
    if (body.empty()) {
      parsed_json_ = Json();
    } else {
      auto parsed = try_parse_json(body);
      if (!parsed) {
        throw RequestValidationError({Json("body")}, "JSON decode error", "json_invalid");
      }
      parsed_json_ = std::move(*parsed);
    }
  }
  return *parsed_json_;
}

std::string Request::base_url() const {
  std::string scheme = "http";
  if (auto proto = header("x-forwarded-proto"); proto && !proto->empty()) {
    scheme = proto->substr(0, proto->find(','));
  }
  std::string host = header("host").value_or("");
  if (host.empty()) host = "127.0.0.1";
  return scheme + "://" + host + "/";
}

std::string Request::url() const {
  std::string base = base_url();
  base.pop_back();  // the trailing "/"; the target starts with one
  std::string target = raw_target.empty() ? path : raw_target;
  return base + target;
}

}  // namespace wendral::http
