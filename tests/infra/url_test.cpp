// URLs taken apart (what reaches the host, the port and the request line, and what never does)
// and the one loopback test, each as a table of cases.
#include "infra/url.h"

#include <gtest/gtest.h>

namespace wendral {
namespace {

TEST(Url, PartsOfAbsoluteUrls) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
    const char* authority;
  };
  const Case cases[] = {
      {"http://example.com", "http", "example.com", "", "/", "example.com"},
      {"HTTPS://Example.COM:8443/a/b?x=1&y=%20", "https", "example.com", "8443", "/a/b?x=1&y=%20",
       "example.com:8443"},
      // User info is neither part of the host nor of what the server is sent.
      {"http://user:secret@example.com:81/x", "http", "example.com", "81", "/x", "example.com:81"},
      // The fragment stays with the client.
      {"ws://127.0.0.1:8188/ws?clientId=c#frag", "ws", "127.0.0.1", "8188", "/ws?clientId=c",
       "127.0.0.1:8188"},
      {"wss://h/?q", "wss", "h", "", "/?q", "h"},
      // A port equal to the scheme's own is left out of the authority.
      {"ws://h:80/", "ws", "h", "80", "/", "h"},
      // IPv6 literals lose their brackets in the host and get them back in the authority.
      {"http://[::1]:8080/p", "http", "::1", "8080", "/p", "[::1]:8080"},
      {"http://[2001:DB8::1]/", "http", "2001:db8::1", "", "/", "[2001:db8::1]"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target(), c.target) << c.text;
    EXPECT_EQ(url->authority(), c.authority) << c.text;
  }

  auto with_user = parse_url("http://user:secret@example.com/#top");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->user, "user");
  EXPECT_EQ(with_user->password, "secret");
  EXPECT_EQ(with_user->fragment, "top");
}

TEST(Url, EffectivePortFollowsTheScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/", "80"}, {"ws://h/", "80"},          {"https://h/", "443"},
      {"wss://h/", "443"}, {"http://h:8188/", "8188"}, {"git://h/", ""},
  };
  for (const auto& [text, port] : cases) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->effective_port(), port) << text;
  }
}

TEST(Url, TextsThatAreNotAbsoluteUrlsWithAHost) {
  const char* cases[] = {
      "",
      "example.com/path",      // no scheme
      "/relative/path",        //
      "http://",               // no host
      "http:///x",             //
      "http://h:99999/",       // port out of range
      "http://h:8o/",          // port not a number
      "http://[::1/",          // unbalanced bracket
      "http://exa mple.com/",  // blank
      "http://h/\r\nHost: x",  // control characters
  };
  for (const char* text : cases) EXPECT_FALSE(parse_url(text)) << text;
  EXPECT_FALSE(parse_url(std::string_view("http://h/\0x", 11))) << "embedded NUL";
}

// What traces keep of a URL never holds its credentials, its query or its fragment.
TEST(Url, RecordedUrlsLeaveSecretsOut) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@api.example.com:8443/v1/chat?key=sk-1#frag",
       "https://api.example.com:8443/v1/chat"},
      {"ws://127.0.0.1:8188/ws?clientId=abc", "ws://127.0.0.1:8188/ws"},
      {"http://[::1]:9/x", "http://[::1]:9/x"},
      {"http://token@h", "http://h/"},
      {"not a url?key=sk-1", "(not a URL)"},
  };
  for (const auto& [url, recorded] : cases) EXPECT_EQ(url_for_record(url), recorded) << url;
}

TEST(Url, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"app.localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      // Numeric forms the resolver reads as 127.x.y.z.
      {"127.1", true},
      {"2130706433", true},
      {"0x7f.0.0.1", true},
      {"0177.0.0.1", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"[::FFFF:7f00:1]", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"127.0.0", true},
      {"127.0.0.1.nip.io", false},
      {"[::2]", false},
      {"xlocalhost", false},
      {"localhost.example.com", false},
      {"notlocalhost", false},
      {"127.0.0.1 x", false},
      {"127.0.0.256", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

}  // namespace
}  // namespace wendral
