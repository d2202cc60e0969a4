// The real binary: start-up in a fresh data directory, packaged resources, pages and the static
// build, the browser opener, a busy port and a second start over the same data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "service_process.h"
#include "support/test_paths.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;

// Creates the missing parent folders. Binary mode writes the text byte for byte, including the
// non-UTF-8 bytes used in the version tests.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A first start in an empty data directory should create the project folders and the default
// settings files. It should also serve pages whose <base> points at the studio's root.
TEST(Foundation, FirstStartPreparesTheTreeAndServesPages) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  ServiceProcess service({.data_dir = data});
  ASSERT_TRUE(service.start()) << service.output();

  for (const char* folder : {"input", "output", "models", "data/workflow", "data/app",
                             "data/runs/app", "data/runs/workflow", "data/comfy_workflow"}) {
    EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
  }
  // Compared as exact text, so the key order and the spacing of the default settings are part of
  // what is checked.
  EXPECT_EQ(read_text(data / "settings.json"), R"({"model_location": "models", "envs": {}})");
  EXPECT_EQ(read_text(data / "models/model_status.json"), "{}");

  auto c = service.client();
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  auto home = c.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The base href carries the full address with the actual port, so relative links resolve against
  // the studio's root.
  EXPECT_NE(home->body.find("<base href=\"" + base + "/\">"), std::string::npos) << home->body;

  auto detail = c.Get("/workflow/detail?id=w1");
  ASSERT_TRUE(detail);
  // The page is rendered: its links resolve from the studio's root, not from /workflow/.
  EXPECT_NE(detail->body.find("<base href=\"" + base + "/\">"), std::string::npos) << detail->body;
  // An unreplaced "{{" would show that the page template was served without being rendered.
  EXPECT_EQ(detail->body.find("{{"), std::string::npos) << detail->body;

  // A doubled leading slash should still reach the about route. Every reply carries a request-id
  // made of 32 lowercase hex digits.
  auto about = c.Get("//about");
  ASSERT_TRUE(about);
  EXPECT_EQ(about->body, "\"About Page\"");
  EXPECT_TRUE(std::regex_match(about->get_header_value("request-id"), std::regex("[0-9a-f]{32}")));

  auto index = c.Get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto missing = c.Get("/no/such/page");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("There is nothing at this address."), std::string::npos);
  // Rendered too: its links lead to the studio's pages, not to /no/such/app.
  EXPECT_NE(missing->body.find("<base href=\"" + base + "/\">"), std::string::npos)
      << missing->body;
  EXPECT_EQ(index->body.find("{{"), std::string::npos) << index->body;
}

// The paths try to climb out of the build folder by plain "..", percent-encoded dots and slashes
// in either case, an encoded backslash, a NUL before an extension, and absolute paths. Each must
// give 404, and no body may hold text from CMakeCache.txt, CMakeLists.txt or /etc/passwd.
TEST(Foundation, StaticBuildNeverLeavesItsFolder) {
  TempDir tmp;
  ServiceProcess service({.data_dir = tmp.path() / "data"});
  ASSERT_TRUE(service.start()) << service.output();
  auto c = service.client();
  // The build lives in build/web-build; its neighbours (the build folder, the checkout) must
  // stay out of reach.
  const char* hostile[] = {
      "/../CMakeCache.txt",   "/%2e%2e/CMakeCache.txt",   "/%2E%2E/CMakeCache.txt",
      "/..%2fCMakeCache.txt", "/%2e%2e%2fCMakeCache.txt", "/app/../../CMakeCache.txt",
      "//..//CMakeCache.txt", "/..%5cCMakeCache.txt",     "/%2e%2e/%2e%2e/CMakeLists.txt",
      "/index.html%00.png",   "/%2fetc%2fpasswd",         "/etc/passwd",
  };
  for (const char* path : hostile) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find("CMAKE_"), std::string::npos) << path;
    EXPECT_EQ(res->body.find("cmake_minimum_required"), std::string::npos) << path;
    EXPECT_EQ(res->body.find("root:"), std::string::npos) << path;
  }
}

// The first service is stopped before the snapshot is taken. The second start and its env load
// must leave every file in the tree as it was.
TEST(Foundation, SecondStartChangesNothingOnDisk) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  {
    ServiceProcess first({.data_dir = data});
    ASSERT_TRUE(first.start()) << first.output();
  }
  auto before = snapshot_tree(data);
  {
    ServiceProcess second({.data_dir = data});
    ASSERT_TRUE(second.start()) << second.output();
    auto res = second.client().Post("/api/settings/env/load");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(snapshot_tree(data), before);
}

// The second studio must exit with code 1 and name the busy address. The first must keep
// answering.
TEST(Foundation, BusyPortFailsWithAClearMessage) {
  TempDir tmp;
  ServiceProcess first({.data_dir = tmp.path() / "one"});
  ASSERT_TRUE(first.start()) << first.output();
  ServiceProcess second({.data_dir = tmp.path() / "two", .port = first.port()});
  second.spawn();
  auto code = second.wait();
  ASSERT_TRUE(code) << "the second studio kept running on a busy port";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.output().find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << second.output();
  // The first one still answers.
  EXPECT_TRUE(first.client().Get("/about"));
}

// "--po" is a prefix of "--port", and it is refused with usage code 2. Since settings.json is
// absent, nothing was prepared on disk.
TEST(Foundation, CommandLineTakesFullNamesOnly) {
  TempDir tmp;
  ServiceProcess service(
      {.data_dir = tmp.path() / "data", .args = std::vector<std::string>{"--po", "1234"}});
  service.spawn();
  auto code = service.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2);
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "settings.json"));
}

// The values cover just over the range (65536 and 70000), a negative number, letters, trailing
// letters, empty text, exponent notation, and a number too large for a long.
TEST(Foundation, PortMustBeAPortNumber) {
  // Each refused before anything starts, with the usage error's code and the value named; a
  // port out of range must not pass for a busy one.
  for (const char* port : {"70000", "65536", "-1", "abc", "80x", "", "1e3", "99999999999"}) {
    TempDir tmp;
    ServiceProcess service(
        {.data_dir = tmp.path() / "data", .args = std::vector<std::string>{"--port", port}});
    service.spawn();
    auto code = service.wait();
    ASSERT_TRUE(code) << port;
    EXPECT_EQ(*code, 2) << port << ": " << service.output();
    EXPECT_NE(service.output().find(std::string("--port: ") + port +
                                    " is not a port number (0 to 65535)"),
              std::string::npos)
        << port << ": " << service.output();
    EXPECT_EQ(service.output().find("cannot listen"), std::string::npos) << service.output();
    EXPECT_FALSE(fs::exists(tmp.path() / "data" / "settings.json")) << port;
  }
}

// The project root is taken relative to the data directory. The default "data" project tree must
// not be created beside it.
TEST(Foundation, ProjectRootOptionMovesTheProjectTree) {
  TempDir tmp;
  int port = free_port();
  ServiceProcess service(
      {.data_dir = tmp.path() / "data",
       .args = std::vector<std::string>{"--port", std::to_string(port), "--project_root",
                                        "projects/mine", "--disable_auto_launch"},
       .port = port});
  ASSERT_TRUE(service.start()) << service.output();
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data/projects/mine/runs/workflow"));
  EXPECT_FALSE(fs::exists(tmp.path() / "data/data"));
  EXPECT_NE(service.output().find("current project root: projects/mine"), std::string::npos);
}

// The browser is opened through xdg-open on PATH; a stand-in records each call.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "bin");
    write_text(tmp_.path() / "bin/xdg-open",
               "#!/bin/sh\necho \"$@\" >> '" + (tmp_.path() / "opened.txt").string() + "'\n");
    fs::permissions(tmp_.path() / "bin/xdg-open", fs::perms::owner_all);
  }
  std::string path_with_opener() const {
    return (tmp_.path() / "bin").string() + ":" + std::getenv("PATH");
  }
  TempDir tmp_;
};

TEST_F(BrowserTest, OpensTheRootPageOncePerStart) {
  int port = free_port();
  ServiceProcess service({.data_dir = tmp_.path() / "data",
                          .env = {{"PATH", path_with_opener()}},
                          .args = std::vector<std::string>{"--port", std::to_string(port)},
                          .port = port});
  ASSERT_TRUE(service.start()) << service.output();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(tmp_.path() / "opened.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The extra 300 ms lets a second call arrive before the check. The file must then hold exactly
  // one line with the root address.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_text(tmp_.path() / "opened.txt"),
            "http://127.0.0.1:" + std::to_string(port) + "/\n");
}

// The first service gets no --port argument and is expected to open nothing. The second has a PATH
// holding only an empty folder, so no opener can be found, yet the studio must still start and
// answer.
TEST_F(BrowserTest, DisabledLaunchOpensNothingAndAMissingOpenerIsNoFailure) {
  ServiceProcess disabled(
      {.data_dir = tmp_.path() / "data", .env = {{"PATH", path_with_opener()}}});
  ASSERT_TRUE(disabled.start()) << disabled.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(tmp_.path() / "opened.txt"));
  disabled.stop();

  int port = free_port();
  fs::create_directories(tmp_.path() / "empty");
  ServiceProcess no_browser({.data_dir = tmp_.path() / "data",
                             .env = {{"PATH", (tmp_.path() / "empty").string()}},
                             .args = std::vector<std::string>{"--port", std::to_string(port)},
                             .port = port});
  ASSERT_TRUE(no_browser.start()) << no_browser.output();
  EXPECT_TRUE(no_browser.client().Get("/about"));
}

// Without a data_dir the binary picks its own. XDG_DATA_HOME is used when set; when it is empty,
// HOME/.local/share/wendral is used instead.
TEST(DataDirectory, FollowsXdgDataHomeAndFallsBackWhenItIsEmpty) {
  TempDir tmp;
  {
    ServiceProcess xdg({.env = {{"HOME", (tmp.path() / "home").string()},
                                {"XDG_DATA_HOME", (tmp.path() / "xdg").string()}}});
    ASSERT_TRUE(xdg.start()) << xdg.output();
    EXPECT_TRUE(fs::exists(tmp.path() / "xdg/wendral/settings.json"));
  }
  ServiceProcess empty({.env = {{"HOME", (tmp.path() / "home").string()}, {"XDG_DATA_HOME", ""}}});
  ASSERT_TRUE(empty.start()) << empty.output();
  EXPECT_TRUE(fs::exists(tmp.path() / "home/.local/share/wendral/settings.json"));
  EXPECT_NE(empty.output().find("Working directory set to: " +
                                (tmp.path() / "home/.local/share/wendral").string()),
            std::string::npos);
}

// Packaged resources from a small resource folder of the test's own.
class ResourcesTest : public ::testing::Test {
 protected:
  // Each test gets its own resource folder, pointed to by WENDRAL_RESOURCE_DIR. The export key is
  // copied from the source tree because the service needs a real one to start.
  void SetUp() override {
    res_ = tmp_.path() / "res";
    data_ = tmp_.path() / "data";
    write_text(res_ / "VERSION", "1.0.0\n");
    write_text(res_ / "assets/templates/app/t1/latest/automata.json", "{}");
    // The service does not start without a real export key.
    write_text(res_ / "assets/public_key.pem", key_);
    write_text(res_ / "custom_widgets/README.md", "packaged readme");
    write_text(res_ / "custom_widgets/pkg/widget.py", "packaged widget");
    write_text(res_ / "model_info.json", R"({"models": []})");
    write_text(res_ / "custom_widget_info.json", R"({"widgets": []})");
  }

  // The service is started, then stopped when it goes out of scope at return. Only its output is
  // kept for the caller to search.
  std::string start_once() {
    ServiceProcess service({.data_dir = data_, .env = {{"WENDRAL_RESOURCE_DIR", res_.string()}}});
    EXPECT_TRUE(service.start()) << service.output();
    // (The pages come from the build folder beside the binary, whatever the resource folder
    // holds; their serving is tested with the pages.)
    return service.output();
  }

  TempDir tmp_;
  fs::path res_;
  fs::path data_;
  const std::string key_ = read_text(wendral::test::source_dir() / "assets/public_key.pem");
};

// With the same version, a missing custom widget file comes back, while the user's edited README,
// model_info.json and extra asset are kept. A version change replaces the assets folder, removing
// mine.txt, yet still keeps the README. A missing VERSION file triggers an update.
TEST_F(ResourcesTest, CopiedByTheirRulesAcrossStartsAndVersions) {
  std::string first = start_once();
  EXPECT_NE(first.find("Assets directory missing. Will create it."), std::string::npos) << first;
  EXPECT_EQ(read_text(data_ / "assets/public_key.pem"), key_);
  EXPECT_EQ(read_text(data_ / "custom_widgets/pkg/widget.py"), "packaged widget");
  EXPECT_EQ(read_text(data_ / "model_info.json"), R"({"models": []})");
  EXPECT_EQ(read_text(data_ / "custom_widget_info.json"), R"({"widgets": []})");
  EXPECT_EQ(read_text(data_ / "VERSION"), "1.0.0\n");

  // The user's changes between starts.
  fs::remove(data_ / "custom_widgets/pkg/widget.py");
  write_text(data_ / "custom_widgets/README.md", "my notes");
  write_text(data_ / "model_info.json", R"({"models": ["mine"]})");
  write_text(data_ / "assets/mine.txt", "added by the user");

  std::string second = start_once();
  EXPECT_NE(second.find("Assets directory already up to date (version 1.0.0)"), std::string::npos)
      << second;
  EXPECT_EQ(read_text(data_ / "custom_widgets/pkg/widget.py"), "packaged widget");
  EXPECT_EQ(read_text(data_ / "custom_widgets/README.md"), "my notes");
  EXPECT_EQ(read_text(data_ / "model_info.json"), R"({"models": ["mine"]})");
  EXPECT_TRUE(fs::exists(data_ / "assets/mine.txt"));

  write_text(res_ / "VERSION", "1.1.0");
  write_text(res_ / "assets/public_key.pem", "new key\n" + key_);
  std::string third = start_once();
  EXPECT_NE(third.find("Version changed from 1.0.0 to 1.1.0. Will update assets."),
            std::string::npos)
      << third;
  EXPECT_FALSE(fs::exists(data_ / "assets/mine.txt"));
  EXPECT_EQ(read_text(data_ / "assets/public_key.pem"), "new key\n" + key_);
  EXPECT_EQ(read_text(data_ / "VERSION"), "1.1.0");
  EXPECT_EQ(read_text(data_ / "custom_widgets/README.md"), "my notes");

  fs::remove(data_ / "VERSION");
  std::string fourth = start_once();
  EXPECT_NE(fourth.find("Version file missing. Will update assets."), std::string::npos);
}

// Each unreadable VERSION is logged with the reason and then rewritten with the packaged
// "1.0.0\n".
TEST_F(ResourcesTest, AnUnreadableStoredVersionIsLoggedSafelyAndReplaced) {
  start_once();
  // A folder in place of the file: the read error is logged, the start goes on, and the file
  // comes back.
  fs::remove(data_ / "VERSION");
  write_text(data_ / "VERSION/inside.txt", "x");
  std::string folder = start_once();
  EXPECT_NE(folder.find("Error reading version file: [Errno 21] Is a directory: '" +
                        (data_ / "VERSION").string() + "'. Will update assets."),
            std::string::npos)
      << folder;
  EXPECT_NE(folder.find("Updating assets directory..."), std::string::npos);
  EXPECT_EQ(read_text(data_ / "VERSION"), "1.0.0\n");

  // Bytes that are not UTF-8 (and a terminal escape after them) are described, never written.
  write_text(data_ / "VERSION", "1.0\xff\x1b[2J\n");
  std::string bad = start_once();
  EXPECT_NE(bad.find("Error reading version file: 'utf-8' codec can't decode byte 0xff in "
                     "position 3. Will update assets."),
            std::string::npos)
      << bad;
  // The raw 0xff byte and the escape byte must not reach the log; the bytes are only described
  // there.
  EXPECT_EQ(bad.find('\xff'), std::string::npos);
  EXPECT_EQ(bad.find('\x1b'), std::string::npos);
  EXPECT_EQ(read_text(data_ / "VERSION"), "1.0.0\n");

  // Valid text with control characters reaches the log escaped.
  write_text(data_ / "VERSION", "0.9\x1b[2J");
  std::string escaped = start_once();
  // Readable text with a control character is logged with the character escaped as \x1b, and the
  // raw byte never appears.
  EXPECT_NE(escaped.find("Version changed from 0.9\\x1b[2J to 1.0.0. Will update assets."),
            std::string::npos)
      << escaped;
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace wendral::testing
