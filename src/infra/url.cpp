/*
 * Wraps libcurl's CURLU parser. parse_url sets the text on a handle freed by its deleter, reads
 * each part back through url_part, and stores scheme and host in lower case, with an IPv6 host
 * kept without brackets. The Url members rebuild the port, request target and authority from those
 * fields, and url_for_record joins them without the user, query or fragment. is_loopback_host
 * takes raw host text and tries the localhost names, inet_pton for IPv6 and inet_aton for IPv4.
 */
#include "infra/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>

#include "infra/text.h"

namespace wendral {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of the parsed URL; empty when the URL has none.
std::string url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  // Owning the libcurl string frees it with curl_free once the return value has been copied into
  // the std::string.
  std::unique_ptr<char, CurlTextDeleter> text(raw);
  return text.get();
}

// Empty for any other scheme, so effective_port gives empty and authority keeps any written port.
std::string default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

bool is_ipv4_loopback(const std::string& host) {
  // inet_aton is how the resolver reads a numeric host ("127.1" is 127.0.0.1), but glibc's also
  // accepts text after a blank; only digits, hex letters, "x" and dots get that far.
  if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string::npos)
    return false;
  in_addr address{};
  if (inet_aton(host.c_str(), &address) == 0) return false;
  // Example: "2130706433" is 0x7F000001 in host order, and its top byte is 127.
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool is_ipv6_loopback(const std::string& host) {
  in6_addr address{};
  if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

}  // namespace

std::string Url::effective_port() const {
  return port.empty() ? default_port(scheme) : port;
}

std::string Url::target() const {
  return query.empty() ? path : path + "?" + query;
}

std::string Url::authority() const {
  // A colon in the host marks an IPv6 address, stored without brackets, so they are put back.
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port.empty() || port == default_port(scheme)) return name;
  return name + ":" + port;
}

std::string url_for_record(std::string_view url) {
  std::optional<Url> parsed = parse_url(url);
  if (!parsed) return "(not a URL)";
  return parsed->scheme + "://" + parsed->authority() + parsed->path;
}

std::optional<Url> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // libcurl also takes "http:/h" and "http:///h" as http://h; here the authority must follow
  // exactly two slashes.
  const std::size_t slashes = text.find("://");
  if (slashes == std::string_view::npos || text.substr(slashes + 3).starts_with('/'))
    return std::nullopt;
  const std::string copy(text);  // the parser reads up to a NUL
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  Url url;
  url.scheme = lower(url_part(handle.get(), CURLUPART_SCHEME));
  url.host = lower(url_part(handle.get(), CURLUPART_HOST));
  // A bracketed host is unwrapped here, and authority adds the brackets back when it rebuilds the
  // name.
  if (url.host.size() > 1 && url.host.front() == '[' && url.host.back() == ']')
    url.host = url.host.substr(1, url.host.size() - 2);
  // Checked after unwrapping, so a bare "[]" also counts as no host.
  if (url.scheme.empty() || url.host.empty()) return std::nullopt;
  url.user = url_part(handle.get(), CURLUPART_USER);
  url.password = url_part(handle.get(), CURLUPART_PASSWORD);
  url.port = url_part(handle.get(), CURLUPART_PORT);
  url.path = url_part(handle.get(), CURLUPART_PATH);
  // An empty path becomes "/", so target never yields an empty request target.
  if (url.path.empty()) url.path = "/";
  url.query = url_part(handle.get(), CURLUPART_QUERY);
  url.fragment = url_part(handle.get(), CURLUPART_FRAGMENT);
  return url;
}

bool is_loopback_host(std::string_view host) {
  std::string name = lower(host);
  if (name.size() > 1 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // Only IPv6 text holds a colon; names and IPv4 forms go on to the checks below.
  if (name.find(':') != std::string::npos) return is_ipv6_loopback(name);
  if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is still localhost
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  return is_ipv4_loopback(name);
}

}  // namespace wendral
