// Absolute URLs taken apart by libcurl's URL parser, so that every caller sees the same scheme,
// host, port and path for the same text; and the one test of whether a host is this machine.
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendral {

struct Url {
  std::string scheme;    // lower case
  std::string user;      // as written (still percent-encoded); empty when none
  std::string password;  // as written; empty when none
  std::string host;      // lower case; an IPv6 address without its brackets
  std::string port;      // digits as written; empty when the URL names none
  std::string path;      // as written, "/" when empty
  std::string query;     // without its "?"
  std::string fragment;  // without its "#"

  // The port that is used: the written one, else the scheme's own (80 for http and ws, 443 for
  // https and wss); empty for other schemes without one.
  std::string effective_port() const;
  // What a request line sends: the path, then "?" and the query when there is one. Never the
  // fragment, which stays with the client.
  std::string target() const;
  // The host as a Host header or an authority names it: an IPv6 address in brackets, ":port"
  // only when a port was written and differs from the scheme's own.
  std::string authority() const;
};

// `text` taken apart when it is an absolute URL with a host ("scheme://host..."); empty for
// anything else: no scheme, no host, blanks or control characters, a port that is not a number
// up to 65535, an unbalanced IPv6 bracket.
std::optional<Url> parse_url(std::string_view text);

// `url` as traces and logs may keep it: scheme, authority and path only. The user name and
// password, the query (which often carries keys) and the fragment are left out; a text that is not
// an absolute URL gives "(not a URL)".
std::string url_for_record(std::string_view url);

// Whether `host` names this machine: "localhost" or a name under ".localhost" (a final dot
// allowed), an IPv4 address in 127.0.0.0/8 written in any form the resolver accepts ("127.1",
// "0x7f.0.0.1", "2130706433"), "::1" or an IPv4-mapped loopback address (brackets allowed).
// Compared without regard to case.
bool is_loopback_host(std::string_view host);

}  // namespace wendral
