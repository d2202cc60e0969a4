// Which callers may drive the studio. A page of another site in the user's browser must not, nor
// a page on another local port: a request whose Origin is not the studio's own http:// address,
// or whose Sec-Fetch-Site is anything but same-origin or none (the address bar), is refused
// (links from elsewhere may still open the editor's pages); and so is a request whose Host is not
// one of the studio's names (a DNS-rebinding page addresses the studio under its own name):
// loopback names, and on a listener open to the network the machine's own names and addresses.
// Host and Origin are parsed strictly (a name or bracketed IPv6 literal, a port of digits, and
// nothing else). Requests without these browser headers (curl, scripts) pass.
// The extra hosts and origins a proxy needs come from the settings, read per request.
// Pure functions apart from reading the configuration snapshot; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/http/request.h"

namespace wendral::http {

struct SourcePolicy {
  bool loopback_listener = true;
  // A listener open to the network: the machine's names and addresses (lower case, IPv6 in
  // brackets), answered as well as the loopback names.
  std::vector<std::string> local_names;
  std::vector<std::string> allowed_hosts;    // lower case: "name" or "name:port"
  std::vector<std::string> allowed_origins;  // lower case: "scheme://host[:port]"
};

// The policy under the current settings WENDRAL_ALLOWED_HOSTS and WENDRAL_ALLOWED_ORIGINS
// (comma-separated lists).
SourcePolicy current_source_policy(bool loopback_listener,
                                   std::vector<std::string> local_names = {});

// The detail of the 403 answer for a request from a foreign source, naming the header and its
// value; empty when the request may pass.
std::optional<std::string> foreign_source_refusal(const Request& request,
                                                  const SourcePolicy& policy);

}  // namespace wendral::http
