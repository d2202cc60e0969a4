#include "servers/http/source_check.h"

#include <algorithm>
#include <cctype>

#include "infra/config_env.h"
#include "infra/text.h"

namespace wendral::http {

namespace {

constexpr const char* kAllowedHostsSetting = "WENDRAL_ALLOWED_HOSTS";
constexpr const char* kAllowedOriginsSetting = "WENDRAL_ALLOWED_ORIGINS";

// "a, B ,c/" -> {"a", "b", "c"}: entries compare without case, and an origin copied from the
// address bar may carry a trailing slash.
std::vector<std::string> setting_list(const char* name) {
  std::vector<std::string> out;
  std::string_view text;
  std::optional<std::string> value = config_env(name);
  if (value) text = *value;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string item = lower(trim(text.substr(0, comma)));
    while (!item.empty() && item.back() == '/') item.pop_back();
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

struct HostPort {
  std::string host;  // lower case, IPv6 literals with their brackets
  std::string port;  // empty when absent
};

// "Name:8099" -> {"name", "8099"}; "[::1]:80" -> {"[::1]", "80"}.
HostPort split_host_port(std::string_view authority) {
  std::string text = lower(trim(authority));
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos) return {text, ""};
    std::string port =
        text.size() > close + 2 && text[close + 1] == ':' ? text.substr(close + 2) : "";
    return {text.substr(0, close + 1), port};
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || text.find(':') != colon) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

// "host:port" without the scheme's default port, so "http://localhost:80" and a Host of
// "localhost" name the same address.
std::string authority_of(const HostPort& at, std::string_view scheme) {
  bool default_port =
      (scheme == "http" && at.port == "80") || (scheme == "https" && at.port == "443");
  if (at.port.empty() || default_port) return at.host;
  return at.host + ":" + at.port;
}

std::optional<std::string> host_refusal(const Request& request, const SourcePolicy& policy) {
  if (!policy.loopback_listener) return std::nullopt;
  auto host = request.header("Host");
  if (!host) return std::nullopt;  // HTTP/1.0 clients; a browser always sends one
  HostPort at = split_host_port(*host);
  if (is_loopback_host(at.host) || listed(policy.allowed_hosts, at.host) ||
      listed(policy.allowed_hosts, authority_of(at, ""))) {
    return std::nullopt;
  }
  return "Host '" + *host +
         "' is not allowed: the studio listens on a loopback address and answers loopback names "
         "only (list further hosts in the setting " +
         kAllowedHostsSetting + ")";
}

std::optional<std::string> origin_refusal(const Request& request, const SourcePolicy& policy) {
  auto origin_header = request.header("Origin");
  if (!origin_header) return std::nullopt;
  std::string origin = lower(trim(*origin_header));
  if (listed(policy.allowed_origins, origin)) return std::nullopt;
  std::size_t scheme_end = origin.find("://");
  if (origin != "null" && scheme_end != std::string::npos) {
    std::string scheme = origin.substr(0, scheme_end);
    HostPort at = split_host_port(origin.substr(scheme_end + 3));
    bool plain = at.host.find('/') == std::string::npos && !at.host.empty();
    auto host = request.header("Host");
    if (plain && host && authority_of(at, scheme) == authority_of(split_host_port(*host), scheme)) {
      return std::nullopt;  // the studio's own page
    }
  }
  return "Origin '" + *origin_header +
         "' is not allowed: the studio answers its own pages only (list further origins in the "
         "setting " +
         kAllowedOriginsSetting + ")";
}

// A link from another site to one of the studio's pages opens the editor; it cannot read the
// page, and no page has an effect. Endpoints under /api/ never take such a navigation.
bool is_page_navigation(const Request& request) {
  bool read_only = request.method == "GET" || request.method == "HEAD";
  return read_only && request.header("Sec-Fetch-Mode").value_or("") == "navigate" &&
         request.path.rfind("/api/", 0) != 0;
}

std::optional<std::string> fetch_site_refusal(const Request& request, const SourcePolicy& policy) {
  auto site = request.header("Sec-Fetch-Site");
  if (!site || lower(trim(*site)) != "cross-site") return std::nullopt;
  // An origin the settings allow is cross-site by nature (an editor served by a proxy).
  auto origin = request.header("Origin");
  if (origin && listed(policy.allowed_origins, lower(trim(*origin)))) return std::nullopt;
  if (is_page_navigation(request)) return std::nullopt;
  return "Sec-Fetch-Site '" + *site +
         "' is not allowed: the studio refuses requests from pages of other sites (list their "
         "origins in the setting " +
         kAllowedOriginsSetting + ")";
}

}  // namespace

SourcePolicy current_source_policy(bool loopback_listener) {
  return SourcePolicy{loopback_listener, setting_list(kAllowedHostsSetting),
                      setting_list(kAllowedOriginsSetting)};
}

std::optional<std::string> foreign_source_refusal(const Request& request,
                                                  const SourcePolicy& policy) {
  if (auto refusal = host_refusal(request, policy)) return refusal;
  if (auto refusal = origin_refusal(request, policy)) return refusal;
  return fetch_site_refusal(request, policy);
}

bool is_loopback_host(std::string_view host) {
  std::string name = lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is still localhost
  if (name == "localhost" || name == "::1" || name == "[::1]") return true;
  if (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0) return true;
  return is_ipv4_loopback(name);
}

}  // namespace wendral::http
