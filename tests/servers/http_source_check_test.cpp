// Who may drive the studio: requests with the headers real browsers send, from the studio's own
// editor, from other sites, and from DNS-rebinding pages, with and without the settings that
// admit a proxy.
#include <gtest/gtest.h>

#include "infra/config_env.h"
#include "servers/http/source_check.h"

namespace wendral::http {
namespace {

struct Case {
  const char* why;
  const char* method;
  const char* path;
  std::vector<std::pair<const char*, const char*>> headers;
  const char* refused_header;  // the header the 403 names, or null when the request passes
};

Request make_request(const Case& c) {
  Request request;
  request.method = c.method;
  request.path = c.path;
  for (const auto& [name, value] : c.headers) request.headers.emplace(name, value);
  return request;
}

void check(const std::vector<Case>& cases, const SourcePolicy& policy) {
  for (const Case& c : cases) {
    auto refusal = foreign_source_refusal(make_request(c), policy);
    if (!c.refused_header) {
      EXPECT_FALSE(refusal) << c.why << ": " << refusal.value_or("");
      continue;
    }
    ASSERT_TRUE(refusal) << c.why;
    EXPECT_EQ(refusal->rfind(c.refused_header, 0), 0u) << c.why << ": " << *refusal;
  }
}

TEST(SourceCheck, LoopbackStudioRefusesOtherSitesAndRebinding) {
  SourcePolicy policy{.loopback_listener = true};
  check(
      {
          // Scripts and command-line clients send no browser headers.
          {"curl", "POST", "/api/workflow/run", {{"Host", "127.0.0.1:8099"}}, nullptr},
          {"HTTP/1.0 without Host", "GET", "/healthz", {}, nullptr},
          // The editor's own fetches.
          {"editor fetch",
           "POST",
           "/api/workflow/run",
           {{"Host", "127.0.0.1:8099"},
            {"Origin", "http://127.0.0.1:8099"},
            {"Sec-Fetch-Site", "same-origin"},
            {"Sec-Fetch-Mode", "cors"}},
           nullptr},
          {"editor on localhost",
           "POST",
           "/api/settings/env/save",
           {{"Host", "localhost:8099"}, {"Origin", "http://LOCALHOST:8099"}},
           nullptr},
          {"editor on [::1]",
           "POST",
           "/api/list",
           {{"Host", "[::1]:8099"}, {"Origin", "http://[::1]:8099"}},
           nullptr},
          {"default port left out",
           "POST",
           "/api/list",
           {{"Host", "localhost"}, {"Origin", "http://localhost:80"}},
           nullptr},
          {"user typed the address",
           "GET",
           "/api/settings/env/load",
           {{"Host", "127.0.0.1:8099"}, {"Sec-Fetch-Site", "none"}},
           nullptr},
          // The attack of the issue: a text/plain POST from any site runs a snippet.
          {"cross-site text/plain POST",
           "POST",
           "/api/workflow/run",
           {{"Host", "127.0.0.1:8099"},
            {"Origin", "https://evil.example"},
            {"Content-Type", "text/plain;charset=UTF-8"},
            {"Sec-Fetch-Site", "cross-site"},
            {"Sec-Fetch-Mode", "no-cors"}},
           "Origin 'https://evil.example'"},
          {"same site, other port (a dev server)",
           "POST",
           "/api/list",
           {{"Host", "localhost:8099"},
            {"Origin", "http://localhost:3000"},
            {"Sec-Fetch-Site", "same-site"}},
           "Origin"},
          {"sandboxed or file page",
           "POST",
           "/api/list",
           {{"Host", "127.0.0.1:8099"}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
           "Origin 'null'"},
          // An <img src> GET carries no Origin, but Sec-Fetch-Site gives it away.
          {"cross-site image GET of restart",
           "GET",
           "/api/restart",
           {{"Host", "127.0.0.1:8099"},
            {"Sec-Fetch-Site", "cross-site"},
            {"Sec-Fetch-Mode", "no-cors"}},
           "Sec-Fetch-Site 'cross-site'"},
          {"cross-site navigation to an endpoint",
           "GET",
           "/api/restart",
           {{"Host", "127.0.0.1:8099"},
            {"Sec-Fetch-Site", "cross-site"},
            {"Sec-Fetch-Mode", "navigate"}},
           "Sec-Fetch-Site"},
          {"a link from another site opens the editor",
           "GET",
           "/workflow",
           {{"Host", "127.0.0.1:8099"},
            {"Sec-Fetch-Site", "cross-site"},
            {"Sec-Fetch-Mode", "navigate"}},
           nullptr},
          // DNS rebinding: the page's own name resolves to 127.0.0.1, so it is "same-origin".
          {"rebinding page reads the keys",
           "GET",
           "/api/settings/env/load",
           {{"Host", "evil.example:8099"},
            {"Origin", "http://evil.example:8099"},
            {"Sec-Fetch-Site", "same-origin"}},
           "Host 'evil.example:8099'"},
          {"rebinding without Origin",
           "GET",
           "/api/settings/env/load",
           {{"Host", "evil.example:8099"}},
           "Host"},
          {"a name that only starts like localhost",
           "GET",
           "/healthz",
           {{"Host", "localhost.evil.example:8099"}},
           "Host"},
          // The loopback rule is the resolver's: "127.1" is 127.0.0.1.
          {"short loopback address", "GET", "/healthz", {{"Host", "127.1:8099"}}, nullptr},
          {"a name that only starts like a loopback address",
           "GET",
           "/healthz",
           {{"Host", "127.0.0.1.nip.io:8099"}},
           "Host"},
      },
      policy);
}

TEST(SourceCheck, SettingsAdmitAProxyHostAndOrigin) {
  SourcePolicy policy{.loopback_listener = true,
                      .allowed_hosts = {"studio.internal", "edge.example:8443"},
                      .allowed_origins = {"https://proxy.example"}};
  check(
      {
          {"proxied editor",
           "POST",
           "/api/workflow/run",
           {{"Host", "studio.internal"},
            {"Origin", "https://proxy.example"},
            {"Sec-Fetch-Site", "cross-site"}},
           nullptr},
          {"proxy host on its port", "GET", "/healthz", {{"Host", "edge.example:8443"}}, nullptr},
          {"listed host on another port",
           "GET",
           "/healthz",
           {{"Host", "edge.example:9000"}},
           "Host"},
          {"unlisted host", "GET", "/healthz", {{"Host", "other.internal"}}, "Host"},
          {"unlisted origin through the proxy",
           "POST",
           "/api/list",
           {{"Host", "studio.internal"}, {"Origin", "https://evil.example"}},
           "Origin"},
      },
      policy);
}

TEST(SourceCheck, HostIsCheckedOnEveryListener) {
  // Listening on every interface: the machine's own names and addresses, and loopback names.
  SourcePolicy policy{.loopback_listener = false, .local_names = {"studio-box", "192.168.1.5"}};
  check(
      {
          {"LAN address",
           "POST",
           "/api/list",
           {{"Host", "192.168.1.5:8099"}, {"Origin", "http://192.168.1.5:8099"}},
           nullptr},
          {"machine name", "GET", "/healthz", {{"Host", "studio-box:8099"}}, nullptr},
          {"loopback", "GET", "/healthz", {{"Host", "127.0.0.1:8099"}}, nullptr},
          {"rebinding page whose Origin is its own Host",
           "POST",
           "/api/settings/env/load",
           {{"Host", "evil.example:8099"}, {"Origin", "http://evil.example:8099"}},
           "Host 'evil.example:8099'"},
          {"foreign page on the LAN",
           "POST",
           "/api/list",
           {{"Host", "192.168.1.5:8099"}, {"Origin", "https://evil.example"}},
           "Origin"},
      },
      policy);
}

// Browsers never send these; a client that does is not one of them and is refused.
TEST(SourceCheck, HostAndOriginAreParsedStrictly) {
  SourcePolicy policy{.loopback_listener = true};
  check(
      {
          {"user part", "GET", "/healthz", {{"Host", "127.0.0.1:18101@evil.com"}}, "Host"},
          {"name after the port",
           "GET",
           "/healthz",
           {{"Host", "localhost:18101.evil.com"}},
           "Host"},
          {"text after the bracket", "GET", "/healthz", {{"Host", "[::1].evil.com:18101"}}, "Host"},
          {"port not digits", "GET", "/healthz", {{"Host", "localhost:80a"}}, "Host"},
          {"empty port", "GET", "/healthz", {{"Host", "localhost:"}}, "Host"},
          {"IPv6 loopback with port", "GET", "/healthz", {{"Host", "[::1]:18101"}}, nullptr},
          {"https origin",
           "POST",
           "/api/list",
           {{"Host", "127.0.0.1:18101"}, {"Origin", "https://127.0.0.1:18101"}},
           "Origin"},
          {"ws origin",
           "POST",
           "/api/list",
           {{"Host", "127.0.0.1:18101"}, {"Origin", "ws://127.0.0.1:18101"}},
           "Origin"},
          {"origin with a user part",
           "POST",
           "/api/list",
           {{"Host", "127.0.0.1:18101"}, {"Origin", "http://127.0.0.1:18101@evil.com"}},
           "Origin"},
          {"origin with a path",
           "POST",
           "/api/list",
           {{"Host", "127.0.0.1:18101"}, {"Origin", "http://127.0.0.1:18101/x"}},
           "Origin"},
          {"own http origin",
           "POST",
           "/api/list",
           {{"Host", "127.0.0.1:18101"}, {"Origin", "http://127.0.0.1:18101"}},
           nullptr},
      },
      policy);
}

// Every local port is another application: same-site is foreign, whatever the method.
TEST(SourceCheck, SameSitePagesCannotActEvenWithGet) {
  SourcePolicy policy{.loopback_listener = true};
  const std::pair<const char*, const char*> host{"Host", "127.0.0.1:8099"};
  check(
      {
          {"<img> of restart from 127.0.0.1:3000",
           "GET",
           "/api/restart",
           {host, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
           "Sec-Fetch-Site 'same-site'"},
          {"<img> of the backup",
           "GET",
           "/api/app/backup",
           {host, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
           "Sec-Fetch-Site"},
          {"same-site POST without Origin",
           "POST",
           "/api/workflow/run",
           {host, {"Sec-Fetch-Site", "same-site"}},
           "Sec-Fetch-Site"},
          {"the editor itself",
           "GET",
           "/api/restart",
           {host, {"Sec-Fetch-Site", "same-origin"}},
           nullptr},
          {"typed in the address bar",
           "GET",
           "/api/restart",
           {host, {"Sec-Fetch-Site", "none"}},
           nullptr},
          {"curl", "GET", "/api/restart", {host}, nullptr},
          {"a link from a local page opens the editor",
           "GET",
           "/app",
           {host, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}},
           nullptr},
      },
      policy);
}

TEST(SourceCheck, PolicyListsComeFromTheSettings) {
  ScopedConfigValues settings({{"WENDRAL_ALLOWED_HOSTS", " Studio.Internal ,, edge:1 "},
                               {"WENDRAL_ALLOWED_ORIGINS", "https://Proxy.example/"}});
  SourcePolicy policy = current_source_policy(true);
  EXPECT_EQ(policy.allowed_hosts, (std::vector<std::string>{"studio.internal", "edge:1"}));
  EXPECT_EQ(policy.allowed_origins, (std::vector<std::string>{"https://proxy.example"}));
  settings.set("WENDRAL_ALLOWED_HOSTS", std::nullopt);
  EXPECT_TRUE(current_source_policy(true).allowed_hosts.empty());
}

}  // namespace
}  // namespace wendral::http
