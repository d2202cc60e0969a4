#include "servers/http/source_check.h"

#include <algorithm>
#include <cctype>

#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/url.h"

namespace wendral::http {

namespace {

// "a, B ,c/" -> {"a", "b", "c"}: entries compare without case, and an origin copied from the
// address bar may carry a trailing slash.
std::vector<std::string> setting_list(ListSetting setting) {
  std::vector<std::string> out;
  for (const std::string& entry : setting_value(setting)) {
    std::string item = lower(entry);
    while (!item.empty() && item.back() == '/') item.pop_back();
    if (!item.empty()) out.push_back(std::move(item));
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

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// "Name:8099" -> {"name", "8099"}; "[::1]:80" -> {"[::1]", "80"}. Strict: a name of letters,
// digits, '-', '_' and '.', or an IPv6 literal in brackets; a port of digits; nothing else
// (no user part, nothing after "]" but the port). Anything else is empty.
std::optional<HostPort> parse_authority(std::string_view authority) {
  std::string text = lower(authority);
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close < 3) return std::nullopt;
    std::string_view inside = std::string_view(text).substr(1, close - 1);
    if (inside.find_first_not_of("0123456789abcdef:.") != std::string_view::npos) {
      return std::nullopt;
    }
    out.host = text.substr(0, close + 1);
    rest = std::string_view(text).substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), is_name_char)) {
      return std::nullopt;
    }
    rest = colon == std::string::npos ? std::string_view() : std::string_view(text).substr(colon);
  }
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    if (rest.front() != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    out.port = std::string(port);
  }
  return out;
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
  auto host = request.header("Host");
  if (!host) return std::nullopt;  // HTTP/1.0 clients; HTTP/1.1 without Host never gets here
  auto at = parse_authority(*host);
  if (!at) return "Host '" + *host + "' is not a host name with an optional port";
  if (is_loopback_host(at->host) || listed(policy.local_names, at->host) ||
      listed(policy.allowed_hosts, at->host) ||
      listed(policy.allowed_hosts, authority_of(*at, ""))) {
    return std::nullopt;
  }
  return "Host '" + *host + "' is not allowed: the studio answers " +
         (policy.loopback_listener ? "loopback names" : "this machine's own names and addresses") +
         " only (list further hosts in the setting " + settings::kAllowedHosts.name() + ")";
}

std::optional<std::string> origin_refusal(const Request& request, const SourcePolicy& policy) {
  auto origin_header = request.header("Origin");
  if (!origin_header) return std::nullopt;
  std::string origin = lower(trim(*origin_header));
  if (listed(policy.allowed_origins, origin)) return std::nullopt;
  // The studio serves plain HTTP: its own pages have the origin http://<its Host>.
  constexpr std::string_view kScheme = "http://";
  if (origin.rfind(kScheme, 0) == 0) {
    auto at = parse_authority(std::string_view(origin).substr(kScheme.size()));
    auto host = request.header("Host");
    auto host_at = host ? parse_authority(*host) : std::nullopt;
    if (at && host_at && authority_of(*at, "http") == authority_of(*host_at, "http")) {
      return std::nullopt;  // the studio's own page
    }
  }
  return "Origin '" + *origin_header +
         "' is not allowed: the studio answers its own pages only (list further origins in the "
         "setting " +
         settings::kAllowedOrigins.name() + ")";
}

// A link from another site to one of the studio's pages opens the editor; it cannot read the
// page, and no page has an effect. Endpoints under /api/ never take such a navigation.
bool is_page_navigation(const Request& request) {
  bool read_only = request.method == "GET" || request.method == "HEAD";
  return read_only && request.header("Sec-Fetch-Mode").value_or("") == "navigate" &&
         request.path.rfind("/api/", 0) != 0;
}

// Every local port is another application (a dev server, a notebook, ComfyUI), so "same-site"
// is as foreign as "cross-site": only the studio's own pages ("same-origin"), the address bar
// ("none") and clients without browser headers may drive it, whatever the method (a GET of
// /api/restart or /api/app/backup acts too).
std::optional<std::string> fetch_site_refusal(const Request& request, const SourcePolicy& policy) {
  auto site_header = request.header("Sec-Fetch-Site");
  if (!site_header) return std::nullopt;
  std::string site = lower(trim(*site_header));
  if (site == "same-origin" || site == "none") return std::nullopt;
  // An origin the settings allow is another site by nature (an editor served by a proxy).
  auto origin = request.header("Origin");
  if (origin && listed(policy.allowed_origins, lower(trim(*origin)))) return std::nullopt;
  if (is_page_navigation(request)) return std::nullopt;
  return "Sec-Fetch-Site '" + *site_header +
         "' is not allowed: the studio refuses requests from pages of other sites and other "
         "local ports (list their origins in the setting " +
         settings::kAllowedOrigins.name() + ")";
}

}  // namespace

SourcePolicy current_source_policy(bool loopback_listener, std::vector<std::string> local_names) {
  return SourcePolicy{loopback_listener, std::move(local_names),
                      setting_list(settings::kAllowedHosts),
                      setting_list(settings::kAllowedOrigins)};
}

std::optional<std::string> foreign_source_refusal(const Request& request,
                                                  const SourcePolicy& policy) {
  if (auto refusal = host_refusal(request, policy)) return refusal;
  if (auto refusal = origin_refusal(request, policy)) return refusal;
  return fetch_site_refusal(request, policy);
}

}  // namespace wendral::http
