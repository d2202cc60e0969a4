// Pages rendered from the web build, and the static build confined to its folder.
#include "servers/pages.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "infra/files.h"
#include "servers/http/server.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::TempCwdTest;

TEST(RenderPageTemplate, SubstitutesRequestExpressionsEscapedAndLeavesTheRest) {
  http::Request request;
  request.method = "GET";
  request.path = "/app/detail";
  request.raw_target = "/app/detail?id=a%3Cb";
  request.query = "id=a%3Cb";
  request.query_params.emplace("id", "a<b");
  request.headers.emplace("Host", "127.0.0.1:8099");
  std::string page =
      "<a href='{{ request.url }}'>{{request.url.path}}</a> {{ request.query_params['id'] }} "
      "{{ request.headers.get(\"host\") }} {{ request.headers['x-missing'] }}| {{ other }} "
      "{{ request.base_url }} {{ unterminated";
  EXPECT_EQ(render_page_template(page, request),
            "<a href='http://127.0.0.1:8099/app/detail?id=a%3Cb'>/app/detail</a> a&lt;b "
            "127.0.0.1:8099 | {{ other }} http://127.0.0.1:8099/ {{ unterminated");
}

TEST(RenderPageTemplate, TheBaseIsHttpOrHttpsAndAPlainHost) {
  // Only http(s) and a plain host with a port make it into a page's base: nothing a request
  // says can point the page's relative links at another kind of address.
  struct Case {
    http::HeaderMap headers;
    const char* base;
  } cases[] = {
      {{{"Host", "studio.local:8099"}, {"X-Forwarded-Proto", "HTTPS, http"}},
       "https://studio.local:8099/"},
      {{{"Host", "[::1]:8099"}}, "http://[::1]:8099/"},
      {{{"Host", "127.0.0.1:8099"}, {"X-Forwarded-Proto", "javascript"}}, "http://127.0.0.1:8099/"},
      {{{"Host", "a\"><script>x</script>"}}, "http://127.0.0.1/"},
      {{{"Host", "evil.example/path?"}}, "http://127.0.0.1/"},
      {{{"Host", "user@evil.example"}}, "http://127.0.0.1/"},
      {{}, "http://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = "GET";
    request.path = "/x";
    request.headers = c.headers;
    EXPECT_EQ(render_page_template("{{ request.base_url }}|{{ request.url }}", request),
              std::string(c.base) + "|" + c.base + "x");
  }
}

class StaticBuildTest : public TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    build_ = dir() / "web-build";
    write_file_atomic(build_ / "index.html", "index");
    write_file_atomic(build_ / "404.html", "not here");
    write_file_atomic(build_ / "assets/app.js", "js");
    write_file_atomic(build_ / "docs/index.html", "docs");
    write_file_atomic(build_ / "app.html", "app of {{ request.url.path }}");
    write_file_atomic(build_ / "workflow/detail.html", "wf");
    write_file_atomic(dir() / "secret.txt", "secret");
    fs::create_symlink(dir() / "secret.txt", build_ / "escape.txt");
    fs::create_directory_symlink(dir(), build_ / "up");
    write_file_atomic(dir() / "outside.html", "outside");
    fs::create_symlink(build_ / "assets/app.js", build_ / "inner-link.js");

    register_pages(router_, build_);
    router_.post("/api/list", [](const http::Request&, http::Response& res) { res.json(1); });
    router_.set_fallback(static_files_handler(build_));
    port_ = server_.start_in_background();
  }

  fs::path build_;
  http::Router router_;
  http::Server server_{router_};
  int port_ = 0;
};

TEST_F(StaticBuildTest, ServesFilesFoldersPagesAndTheNotFoundPage) {
  httplib::Client c("127.0.0.1", port_);
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/assets/app.js", 200, "js"},
      {"/index.html", 200, "index"},
      {"/docs/", 200, "docs"},
      {"/inner-link.js", 200, "js"},  // a link that stays inside is fine
      {"/app", 200, "app of /app"},   // routes win over the build
      {"/", 200, "app of /"},
      {"/workflow/detail", 200, "wf"},
      {"/about", 200, "\"About Page\""},
      {"/nothing.js", 404, "not here"},
      {"/api/list", 404, "not here"},       // a POST route answers GET through the build
      {"/escape.txt", 404, "not here"},     // symlink out of the build
      {"/up/secret.txt", 404, "not here"},  // folder symlink out of the build
      {"/../secret.txt", 404, "not here"},
      {"/%2e%2e/secret.txt", 404, "not here"},
      {"/assets/%2e%2e/%2e%2e/secret.txt", 404, "not here"},
      {"/assets/..%2f..%2fsecret.txt", 404, "not here"},
      {"/a%00b", 404, "not here"},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
  }
  auto folder = c.Get("/docs");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 307);
  EXPECT_EQ(folder->get_header_value("Location"), "/docs/");
  auto js = c.Get("/assets/app.js");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A page whose template is not in the build is a server error.
  auto missing = c.Get("/app/detail");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
}

TEST_F(StaticBuildTest, PagesOfTheBuildAreRenderedWhereverTheyAreServed) {
  // Stand-ins that link relative to the studio's root, as the packaged build does.
  const std::string page = R"(<base href="{{ request.base_url }}"><a href="app">{{ request.url }})";
  write_file_atomic(build_ / "404.html", "missing: " + page);
  write_file_atomic(build_ / "docs/index.html", "docs: " + page);
  write_file_atomic(build_ / "help.html", "help: " + page);
  write_file_atomic(build_ / "assets/raw.txt", "{{ request.base_url }}");
  httplib::Client c("127.0.0.1", port_);
  const std::string root = "http://127.0.0.1:" + std::to_string(port_) + "/";
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      // The not-found page of a nested address links to the root, not to /no/such/app.
      {"/no/such/page?q=1", 404,
       "missing: <base href=\"" + root + "\"><a href=\"app\">" + root + "no/such/page?q=1"},
      {"/docs/", 200, "docs: <base href=\"" + root + "\"><a href=\"app\">" + root + "docs/"},
      {"/help.html", 200,
       "help: <base href=\"" + root + "\"><a href=\"app\">" + root + "help.html"},
      {"/assets/raw.txt", 200, "{{ request.base_url }}"},  // other files go as they are
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
    if (k.status == 404)
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(StaticBuildTest, HashedAssetsAreKeptForGoodAndTheRestRevalidated) {
  write_file_atomic(build_ / "assets/main-BhOVFKiE.js", "hashed");
  httplib::Client c("127.0.0.1", port_);
  struct Case {
    const char* path;
    const char* cache_control;
    bool file_validators;  // ETag and Last-Modified of the file, or only the ETag of a rendering
  } cases[] = {
      {"/assets/main-BhOVFKiE.js", "public, max-age=31536000, immutable", true},
      {"/assets/app.js", "no-cache", true},  // no hash in its name
      {"/inner-link.js", "no-cache", true},
      {"/app", "no-cache", false},
      {"/workflow/detail", "no-cache", false},
      {"/index.html", "no-cache", false},
  };
  for (const auto& k : cases) {
    auto first = c.Get(k.path);
    ASSERT_TRUE(first) << k.path;
    ASSERT_EQ(first->status, 200) << k.path;
    EXPECT_EQ(first->get_header_value("Cache-Control"), k.cache_control) << k.path;
    std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty()) << k.path;
    EXPECT_EQ(first->has_header("Last-Modified"), k.file_validators) << k.path;

    // The same validator back: 304 without a body; a stale one, or a weak form of another
    // tag: the whole answer again.
    auto again = c.Get(k.path, {{"If-None-Match", "\"stale\", " + etag}});
    ASSERT_TRUE(again) << k.path;
    EXPECT_EQ(again->status, 304) << k.path;
    EXPECT_EQ(again->body, "") << k.path;
    EXPECT_EQ(again->get_header_value("ETag"), etag) << k.path;
    EXPECT_EQ(again->get_header_value("Cache-Control"), k.cache_control) << k.path;
    auto weak = c.Get(k.path, {{"If-None-Match", "W/" + etag}});
    EXPECT_EQ(weak->status, 304) << k.path;
    auto stale = c.Get(k.path, {{"If-None-Match", "\"stale\""}});
    EXPECT_EQ(stale->status, 200) << k.path;
    EXPECT_EQ(stale->body, first->body) << k.path;
  }
  // A rendered page's tag follows its text: the same template rendered for "/" is another page.
  auto here = c.Get("/app");
  auto there = c.Get("/", {{"If-None-Match", here->get_header_value("ETag")}});
  EXPECT_EQ(there->status, 200);
  EXPECT_EQ(there->body, "app of /");
  EXPECT_NE(there->get_header_value("ETag"), here->get_header_value("ETag"));
}

TEST_F(StaticBuildTest, LastModifiedAnswersConditionalRequestsWithoutATag) {
  httplib::Client c("127.0.0.1", port_);
  auto first = c.Get("/assets/app.js");
  std::string modified = first->get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(c.Get("/assets/app.js", {{"If-Modified-Since", modified}})->status, 304);
  EXPECT_EQ(
      c.Get("/assets/app.js", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}})->status,
      200);
  EXPECT_EQ(c.Get("/assets/app.js", {{"If-Modified-Since", "yesterday"}})->status, 200);
  // If-None-Match decides when both are sent.
  EXPECT_EQ(c.Get("/assets/app.js", {{"If-Modified-Since", modified}, {"If-None-Match", "\"x\""}})
                ->status,
            200);
  // The file changed: its validators change with it.
  write_file_atomic(build_ / "assets/app.js", "js, changed");
  auto changed = c.Get("/assets/app.js", {{"If-None-Match", first->get_header_value("ETag")}});
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "js, changed");
}

TEST_F(StaticBuildTest, StoredCompressedCopiesAreChosenByAcceptEncoding) {
  write_file_atomic(build_ / "assets/big-AAAAAAAA.js", "plain");
  write_file_atomic(build_ / "assets/big-AAAAAAAA.js.gz", "gzip bytes");
  write_file_atomic(build_ / "assets/big-AAAAAAAA.js.br", "brotli bytes");
  write_file_atomic(build_ / "assets/gz-only.css", "css");
  write_file_atomic(build_ / "assets/gz-only.css.gz", "css gzip");
  // A copy that leads out of the build is never sent.
  fs::create_symlink(dir() / "secret.txt", build_ / "assets/app.js.gz");
  httplib::Client c("127.0.0.1", port_);
  c.set_decompress(false);
  struct Case {
    const char* path;
    const char* accept_encoding;  // nullptr: no header
    const char* body;
    const char* coding;  // Content-Encoding, "" for none
  } cases[] = {
      {"/assets/big-AAAAAAAA.js", "gzip, deflate, br", "brotli bytes", "br"},
      {"/assets/big-AAAAAAAA.js", "gzip", "gzip bytes", "gzip"},
      {"/assets/big-AAAAAAAA.js", "br;q=0, gzip;q=0.5", "gzip bytes", "gzip"},
      {"/assets/big-AAAAAAAA.js", "*", "brotli bytes", "br"},
      {"/assets/big-AAAAAAAA.js", "*, br;q=0", "gzip bytes", "gzip"},
      {"/assets/big-AAAAAAAA.js", "identity", "plain", ""},
      {"/assets/big-AAAAAAAA.js", "gzip;q=0, br;q=0", "plain", ""},
      {"/assets/big-AAAAAAAA.js", "GZIP;Q=1", "gzip bytes", "gzip"},
      {"/assets/big-AAAAAAAA.js", "gzip;q=nonsense", "plain", ""},
      {"/assets/big-AAAAAAAA.js", nullptr, "plain", ""},
      {"/assets/gz-only.css", "br, gzip", "css gzip", "gzip"},
      {"/assets/app.js", "gzip", "js", ""},
      // The copies are files of the build too, sent as they are when named.
      {"/assets/gz-only.css.gz", "gzip", "css gzip", ""},
  };
  for (const auto& k : cases) {
    httplib::Headers headers;
    if (k.accept_encoding) headers.emplace("Accept-Encoding", k.accept_encoding);
    auto res = c.Get(k.path, headers);
    std::string label = std::string(k.path) + " " + (k.accept_encoding ? k.accept_encoding : "-");
    ASSERT_TRUE(res) << label;
    EXPECT_EQ(res->status, 200) << label;
    EXPECT_EQ(res->body, k.body) << label;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), k.coding) << label;
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << label;
  }
  // The original's type, whichever copy is sent; each copy has a tag of its own.
  auto br = c.Get("/assets/big-AAAAAAAA.js", {{"Accept-Encoding", "br"}});
  auto gz = c.Get("/assets/big-AAAAAAAA.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(br->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(br->get_header_value("ETag"), gz->get_header_value("ETag"));
  EXPECT_EQ(c.Get("/assets/big-AAAAAAAA.js",
                  {{"Accept-Encoding", "gzip"}, {"If-None-Match", br->get_header_value("ETag")}})
                ->status,
            200);
}

TEST_F(StaticBuildTest, TheBuildIsFoundBesideTheProgramOrAmongTheResources) {
  fs::path program = dir() / "prefix/bin";
  fs::path resources = dir() / "prefix/share/wendral";
  fs::create_directories(program);
  fs::create_directories(resources);
  // None yet: the folder beside the program is the one named.
  EXPECT_EQ(find_web_build(program, resources), program / "web-build");
  fs::create_directories(resources / "build/web-build");  // the checkout's build folder
  EXPECT_EQ(find_web_build(program, resources), resources / "build/web-build");
  fs::create_directories(resources / "web-build");  // installed beside the resources
  EXPECT_EQ(find_web_build(program, resources), resources / "web-build");
  fs::create_directories(program / "web-build");  // the program's own build folder
  EXPECT_EQ(find_web_build(program, resources), program / "web-build");
}

TEST_F(StaticBuildTest, ResolveInsideRefusesEscapes) {
  EXPECT_TRUE(resolve_inside(build_, "assets/app.js"));
  EXPECT_TRUE(resolve_inside(build_, "/missing/file.js"));  // inside, just absent
  for (const char* bad : {"../secret.txt", "assets/../../secret.txt", "escape.txt", "up/secret.txt",
                          "a\\..\\..\\secret.txt"}) {
    EXPECT_FALSE(resolve_inside(build_, bad)) << bad;
  }
}

}  // namespace
}  // namespace wendral
