#include "infra/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "../fakes/loopback_server.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "infra/trace.h"
#include "infra/uuid.h"

namespace wendral {
namespace {

using testing::LoopbackServer;
using testing::RawRequest;
using testing::RawResponse;

// Sets the proxy variables of the configuration for one test (the others unset) and puts the
// old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      config_.set(name, std::nullopt);
    }
    for (const auto& [k, v] : values) config_.set(k, v);
  }

 private:
  ScopedConfigValues config_;
};

fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("wendral_http_" + uuid4_hex());
  fs::create_directories(dir);
  return dir;
}

TEST(HttpClient, JsonRoundTripWithHeadersAndStatus) {
  ScopedEnv env({});
  LoopbackServer server([](const RawRequest& r) {
    if (r.target == "/missing") return RawResponse{.status = 404, .body = "{\"detail\": \"no\"}"};
    return RawResponse{.status = 201, .body = "{\"echo\": " + r.body + "}"};
  });
  HttpOptions options;
  options.headers = {{"x-brannic-openapi-key", "K"}};
  HttpResponse created = http_post_json(server.url("/run"), Json{{"a", 1}, {"b", "é"}}, options);
  EXPECT_EQ(created.status, 201);
  EXPECT_TRUE(created.ok());
  EXPECT_EQ(created.json()["echo"]["b"], "é");
  EXPECT_EQ(created.header("Content-Type"), "application/json");
  RawRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "{\"a\": 1, \"b\": \"\\u00e9\"}");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-brannic-openapi-key"), "K");
  for (const auto& [name, value] : sent.headers) EXPECT_NE(name, "expect") << "Expect: " << value;

  HttpResponse missing = http_get(server.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.body, "{\"detail\": \"no\"}");
  EXPECT_EQ(server.requests().at(1).method, "GET");
}

TEST(HttpClient, MultipartStreamsFilesAndFields) {
  ScopedEnv env({});
  fs::path dir = temp_dir();
  std::string bytes("\x89PNG\r\n\0binary", 14);
  write_file_atomic(dir / "photo.png", bytes);
  LoopbackServer server([](const RawRequest&) { return RawResponse{.body = "{}"}; });
  std::vector<MultipartPart> parts = {{.name = "file",
                                       .filename = "renamed.png",
                                       .content_type = "image/png",
                                       .file = dir / "photo.png"},
                                      {.name = "note", .data = "hello"}};
  EXPECT_EQ(http_post_multipart(server.url("/store"), parts).status, 200);
  auto form = testing::parse_multipart(server.requests().at(0));
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0].name, "file");
  EXPECT_EQ(form[0].filename, "renamed.png");
  EXPECT_EQ(form[0].content_type, "image/png");
  EXPECT_EQ(form[0].data, bytes);
  EXPECT_EQ(form[1].name, "note");
  EXPECT_EQ(form[1].filename, "");
  EXPECT_EQ(form[1].data, "hello");
  EXPECT_THROW(http_post_multipart(server.url("/store"),
                                   {{.name = "file", .filename = "x", .file = dir / "absent.png"}}),
               HttpTransportError);
  fs::remove_all(dir);
}

TEST(HttpClient, DownloadWritesOnlySuccessfulAnswers) {
  ScopedEnv env({});
  fs::path dir = temp_dir();
  std::string big(300000, 'x');
  LoopbackServer server([&](const RawRequest& r) {
    if (r.target == "/big.bin")
      return RawResponse{.content_type = "application/octet-stream", .body = big};
    return RawResponse{.status = 404, .content_type = "text/plain", .body = "gone"};
  });
  HttpResponse ok = http_download(server.url("/big.bin"), dir / "sub" / "big.bin");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(read_file(dir / "sub" / "big.bin"), big);

  HttpResponse missing = http_download(server.url("/nothing"), dir / "sub" / "big.bin");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "gone");
  EXPECT_EQ(fs::file_size(dir / "sub" / "big.bin"), 0u);
  fs::remove_all(dir);
}

TEST(HttpClient, RetriesTransportFailuresWithGrowingBackoff) {
  ScopedEnv env({});
  std::atomic<int> calls{0};
  LoopbackServer server([&](const RawRequest&) {
    if (++calls <= 2) return RawResponse{.hang_up = true};
    return RawResponse{.body = "{\"ok\": true}"};
  });
  HttpOptions options;
  options.max_retries = 2;
  options.retry_backoff = std::chrono::milliseconds(40);
  auto start = std::chrono::steady_clock::now();
  HttpResponse response = http_get(server.url("/flaky"), options);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_GE(elapsed, std::chrono::milliseconds(40 + 80));

  calls = -10;  // every attempt now fails
  options.max_retries = 1;
  EXPECT_THROW(http_get(server.url("/flaky"), options), HttpTransportError);
  EXPECT_EQ(calls.load(), -8);
}

TEST(HttpClient, ErrorStatusesAreNotRetried) {
  ScopedEnv env({});
  LoopbackServer server([](const RawRequest&) { return RawResponse{.status = 503}; });
  HttpOptions options;
  options.max_retries = 3;
  options.retry_backoff = std::chrono::milliseconds(1);
  EXPECT_EQ(http_get(server.url("/"), options).status, 503);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TimeoutAndRefusedConnectionAreTransportErrors) {
  ScopedEnv env({});
  LoopbackServer slow([](const RawRequest&) {
    return RawResponse{.body = "{}", .delay = std::chrono::milliseconds(600)};
  });
  HttpOptions options;
  options.timeout = std::chrono::milliseconds(100);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_get(slow.url("/"), options), HttpTransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  int dead_port;
  {
    LoopbackServer gone([](const RawRequest&) { return RawResponse{}; });
    dead_port = gone.port();
  }
  try {
    http_get("http://127.0.0.1:" + std::to_string(dead_port) + "/x");
    ADD_FAILURE() << "a refused connection must throw";
  } catch (const HttpTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("/x"), std::string::npos);
  }
}

TEST(HttpClient, ProxyChoiceFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> proxy;
  };
  const std::string p = "http://proxy:3128";
  const std::vector<Case> cases = {
      {{}, "http://example.com/", std::nullopt},
      {{{"HTTP_PROXY", p}}, "http://example.com/", p},
      {{{"http_proxy", p}}, "http://example.com/", p},
      {{{"HTTP_PROXY", p}}, "https://example.com/", std::nullopt},
      {{{"HTTPS_PROXY", p}}, "https://example.com/a", p},
      {{{"ALL_PROXY", p}}, "https://example.com/", p},
      {{{"HTTP_PROXY", p}}, "http://127.0.0.1:8099/", std::nullopt},
      {{{"HTTP_PROXY", p}}, "http://localhost/", std::nullopt},
      {{{"HTTP_PROXY", p}}, "http://[::1]:80/", std::nullopt},
      {{{"HTTP_PROXY", p}}, "http://127.1/", std::nullopt},
      {{{"HTTP_PROXY", p}}, "http://user:secret@localhost:81/x", std::nullopt},
      {{{"HTTP_PROXY", p}}, "http://user@EXAMPLE.com:81/x", p},
      {{{"HTTP_PROXY", p}}, "not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(proxy_for_url(c.url), c.proxy) << c.url;
  }
}

TEST(HttpClient, RequestsGoThroughTheProxyButLoopbackNever) {
  LoopbackServer proxy(
      [](const RawRequest&) { return RawResponse{.body = "{\"via\": \"proxy\"}"}; });
  LoopbackServer direct(
      [](const RawRequest&) { return RawResponse{.body = "{\"via\": \"direct\"}"}; });
  ScopedEnv env({{"HTTP_PROXY", proxy.url()}});
  EXPECT_EQ(http_get("http://studio.example/api/x").json()["via"], "proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://studio.example/api/x");
  EXPECT_EQ(http_get(direct.url("/y")).json()["via"], "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// NO_PROXY is matched by libcurl. 0.0.0.0 is not a loopback name, so only NO_PROXY keeps it from
// the proxy, yet a connection to it reaches this machine's listener.
TEST(HttpClient, HostsThatNoProxyListsGoDirect) {
  LoopbackServer proxy(
      [](const RawRequest&) { return RawResponse{.body = "{\"via\": \"proxy\"}"}; });
  LoopbackServer direct(
      [](const RawRequest&) { return RawResponse{.body = "{\"via\": \"direct\"}"}; });
  const std::string url = "http://0.0.0.0:" + std::to_string(direct.port()) + "/x";
  struct Case {
    std::map<std::string, std::string> env;
    std::string via;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", proxy.url()}}, "proxy"},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "0.0.0.0"}}, "direct"},
      {{{"HTTP_PROXY", proxy.url()}, {"no_proxy", "example.com, 0.0.0.0"}}, "direct"},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "*"}}, "direct"},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "0.0.0.1,example.com"}}, "proxy"},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(http_get(url).json()["via"], c.via) << ::testing::PrintToString(c.env);
  }
}

TEST(HttpClient, ConcurrentCallersAndTracePropagation) {
  ScopedEnv env({});
  LoopbackServer server([](const RawRequest& r) {
    return RawResponse{.body = "{\"n\": " + r.target.substr(1) + "}"};
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        int n = t * 100 + i;
        if (http_get(server.url("/" + std::to_string(n))).json()["n"] == n) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);

  // A call made inside a request's trace joins it: same trace id, a span of its own.
  auto parent = parse_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  ASSERT_TRUE(parent);
  {
    ScopedTraceContext scope(*parent);
    http_get(server.url("/1"));
  }
  auto sent = parse_traceparent(server.requests().back().header("traceparent"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->trace_id_hex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_NE(sent->span_id_hex(), "b7ad6b7169203331");
}

}  // namespace
}  // namespace wendral
