// The listener and its guards through the real binary: pages of other sites and DNS-rebinding
// pages cannot run code or read the keys, the settings admit a proxy, JSON bodies have a cap
// that a settings save moves, malformed uploads answer with a detail, the GET forms of the run
// endpoints read their body, and slow or half-closed clients are served without stalling others.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "code_task.h"
#include "event_stream_client.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Stored as a key in settings.json; no refused reply may contain it.
const char* kSecret = "sk-secret-4242";

// A connection from `from` (another loopback address is another client to the studio).
int connect_to(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to another loopback address before connect makes the connection come from that
  // address; sin_port left at zero lets the system pick a port.
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket and returns -1; callers check it with ASSERT_GE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the service sends on `fd` until it closes or `wait` passes.
std::string read_to_close(int fd, std::chrono::milliseconds wait) {
  std::string out;
  auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Each poll waits only what is left of the deadline, at least 1 ms; a zero timeout would
    // return at once and end the read early.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // recv returns 0 when the service has closed and a negative value on error; both end the read.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The resident memory of a process in bytes (VmRSS), 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid) {
  // Read from Linux's /proc status file of the process.
  auto status = try_read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  std::size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  // VmRSS is reported in kB: "VmRSS:   10240 kB" gives 10240 × 1024 = 10485760; stoul skips the
  // leading spaces and stops at " kB".
  return std::stoul(status->substr(at + 6)) * 1024;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test; partial sends loop until
    // every byte is out.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A Python task that leaves a file behind: proof that a request ran code.
Json marker_workflow(const fs::path& marker) {
  return {{"type", "workflow"},
          {"name", "marker"},
          {"blocks", Json::array({code_task("touch", "python",
                                            "def main(params):\n"
                                            "    open(params['path'], 'w').write('ran')\n"
                                            "    return 'ran'\n",
                                            {{"path", marker.string()}})})},
          {"outputs", {{"result", "{{touch.result}}"}}}};
}

// One service is shared by every test in this suite; TearDownTestSuite deletes it before its
// temporary folder, so the process stops before its data goes.
class HttpGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    // Written before start() so the service reads the key from its settings.
    write_file_atomic(data_dir() / "settings.json",
                      R"({"model_location": "models", "envs": {"OPENAI_API_KEY": ")" +
                          std::string(kSecret) + R"("}})");
    service_ = new ServiceProcess({.data_dir = data_dir()});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
  }
  static fs::path data_dir() { return tmp_->path() / "data"; }
  static int port() { return service_->port(); }
  // The Origin the studio's own pages send.
  static std::string own_origin() { return "http://127.0.0.1:" + std::to_string(port()); }

  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* HttpGuardTest::tmp_ = nullptr;
ServiceProcess* HttpGuardTest::service_ = nullptr;

TEST_F(HttpGuardTest, PagesOfOtherSitesCannotRunCodeOrReadKeys) {
  // The marker path lies outside the data directory; only a run of the workflow creates it.
  fs::path marker = tmp_->path() / "ran.txt";
  std::string run =
      dumps(Json{{"workflow", marker_workflow(marker)}, {"user_input", Json::object()}});
  std::string host = "127.0.0.1:" + std::to_string(port());
  struct Case {
    const char* why;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string content_type;
    int status;
    const char* detail;  // a text the refusal contains
  } cases[] = {
      // What a form or fetch(mode: "no-cors") on any site sends without a preflight.
      {"cross-site text/plain run",
       "POST",
       "/api/workflow/run",
       {{"Origin", "https://evil.example"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "no-cors"}},
       "text/plain;charset=UTF-8",
       403,
       "Origin 'https://evil.example'"},
      {"cross-site form run",
       "POST",
       "/api/workflow/run",
       {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       "application/x-www-form-urlencoded",
       403,
       "Origin"},
      // Even without the browser headers, a text/plain body is not taken as JSON.
      {"text/plain run without Origin",
       "POST",
       "/api/workflow/run",
       {},
       "text/plain",
       422,
       "is not JSON"},
      {"cross-site image GET of restart",
       "GET",
       "/api/restart",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       "",
       403,
       "Sec-Fetch-Site 'cross-site'"},
      // An <img> on a page of another local port (a dev server at 127.0.0.1:3000).
      {"same-site image GET of restart",
       "GET",
       "/api/restart",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       "",
       403,
       "Sec-Fetch-Site 'same-site'"},
      // A DNS-rebinding page addresses the studio by its own name and reads the answer.
      {"rebinding reads the keys",
       "GET",
       "/api/settings/env/load",
       {{"Host", "evil.example:" + std::to_string(port())}, {"Sec-Fetch-Site", "same-origin"}},
       "",
       403,
       "Host 'evil.example:"},
      {"rebinding POSTs JSON",
       "POST",
       "/api/settings/env/load",
       {{"Host", "evil.example:" + std::to_string(port())},
        {"Origin", "http://evil.example:" + std::to_string(port())}},
       "application/json",
       403,
       "Host"},
  };
  // Every case gets a fresh client; POST cases carry the run body, GET cases send none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto client = service_->client();
    httplib::Result res = c.method == "GET"
                              ? client.Get(c.path.c_str(), c.headers)
                              : client.Post(c.path.c_str(), c.headers, run, c.content_type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_THAT(res->body, HasSubstr(c.detail));
    EXPECT_THAT(res->body, ::testing::Not(HasSubstr(kSecret)));
  }
  // Gives a run that slipped through time to leave its marker before the check.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker)) << "a refused request ran code";
  EXPECT_TRUE(service_->running()) << "the restart was not triggered";

  // The studio's own editor: same origin, JSON, and it reads the settings.
  auto client = service_->client();
  // The same endpoint with the studio's own Origin answers 200 with the key, so the refusals above
  // came from the guards, not from the endpoint.
  JsonReply load = post_raw(client, "/api/settings/env/load", "",
                            {{"Origin", own_origin()}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(load.status, 200) << load.text;
  EXPECT_THAT(load.text, HasSubstr(kSecret));
  // The run body refused above, sent through read_event_stream, finishes with workflow_end and
  // creates the marker.
  EventStream ran = read_event_stream(port(), "POST", "/api/workflow/run", parse_json(run), 60s);
  ASSERT_FALSE(ran.frames.empty()) << ran.raw;
  EXPECT_EQ(ran.frames.back().event, "workflow_end");
  EXPECT_TRUE(fs::exists(marker)) << "the same request from a script runs";
}

TEST_F(HttpGuardTest, GetFormsOfTheRunEndpointsReadTheirBody) {
  Json workflow = {
      {"type", "workflow"},
      {"name", "double"},
      {"blocks",
       Json::array({code_task("double", "python", "def main(params):\n    return params['v'] * 2\n",
                              {{"v", "{{v}}"}})})},
      {"outputs", {{"v2", "{{double.result}}"}}}};
  // user_input v = 21 is doubled by the Python task, so output v2 must be 42.
  EventStream run = read_event_stream(port(), "GET", "/api/workflow/run",
                                      {{"workflow", workflow}, {"user_input", {{"v", 21}}}}, 60s);
  EXPECT_EQ(run.status, 200) << run.raw;
  ASSERT_FALSE(run.frames.empty()) << run.raw;
  EXPECT_EQ(run.frames.back().event, "workflow_end");
  EXPECT_EQ(run.frames.back().data["output"]["v2"], 42) << run.frames.back().raw;

  auto client = service_->client();
  Json automata = parse_json(R"({"type": "automata", "initial": "hello",
      "blocks": {"hello": {"render": {"text": "Hello there"}}}})");
  JsonReply bot = post_json(client, "/api/app/init_bot", {{"automata", automata}});
  ASSERT_TRUE(bot.body["session_id"].is_string()) << bot.text;
  // The session id from init_bot travels in the GET body; the first turn ends with state_exit
  // carrying the hello block's text.
  EventStream turn =
      read_event_stream(port(), "GET", "/api/app/run",
                        {{"session_id", bot.body["session_id"]}, {"messageType", -1}}, 60s);
  EXPECT_EQ(turn.status, 200) << turn.raw;
  ASSERT_FALSE(turn.frames.empty()) << turn.raw;
  EXPECT_EQ(turn.frames.back().event, "state_exit");
  EXPECT_EQ(turn.frames.back().data["server_message"]["text"], "Hello there");
}

TEST_F(HttpGuardTest, MalformedUploadsAnswerWithADetail) {
  auto client = service_->client();
  struct Case {
    const char* why;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"truncated upload", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nhalf"},
      {"no boundary", "multipart/form-data", "--XyZ--\r\n"},
  };
  for (const auto& c : cases) {
    JsonReply reply = post_raw(client, "/api/upload", c.body, {}, c.content_type);
    EXPECT_EQ(reply.status, 400) << c.why;
    ASSERT_TRUE(reply.body.contains("detail")) << c.why << ": " << reply.text;
    EXPECT_THAT(reply.body["detail"].get<std::string>(), HasSubstr("malformed multipart body"));
  }
  // Neither malformed upload left a.png behind; a well-formed one under the same name then lands
  // in input/.
  EXPECT_FALSE(fs::exists(data_dir() / "input" / "a.png"));
  JsonReply ok = upload(client, "a.png", "png bytes");
  EXPECT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body["file_path"], "input/a.png");
}

TEST_F(HttpGuardTest, SlowAndHalfClosedClientsDoNotStallOthers) {
  std::vector<int> slow;
  // 200 connections each send 24 bytes, a partial request line and header name, and stay open.
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /healthz HTTP/1.1\r\nHo", 24, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Each round feeds every slow client one more byte, then /healthz must still answer 200 within a
  // second.
  for (int round = 0; round < 3; ++round) {
    for (int fd : slow) ::send(fd, "s", 1, MSG_NOSIGNAL);
    auto asked = Clock::now();
    auto client = service_->client();
    JsonReply health = get(client, "/healthz");
    EXPECT_EQ(health.status, 200) << "while 200 clients send their headers a byte at a time";
    EXPECT_EQ(health.body["status"], "success");
    EXPECT_LT(Clock::now() - asked, 1s);
    std::this_thread::sleep_for(300ms);
  }
  for (int fd : slow) ::close(fd);

  // A half-closed client sends its whole request, then SHUT_WR; the service must still answer in
  // full before closing.
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_close(fd, 5s);
  ::close(fd);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\"status\":\"success\""));
}

TEST_F(HttpGuardTest, UploadsStreamToDiskAndForeignOnesAreRefusedAtTheirHead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // Baseline resident memory, taken before either upload.
  std::size_t before = resident_bytes(service_->pid());
  ASSERT_GT(before, 0u);

  // A page of another site posts 200 MB (multipart needs no preflight): refused on the head.
  int foreign = connect_to(port());
  ASSERT_GE(foreign, 0);
  // The head declares 200 MiB (209715200 = 200 × 1048576) from a foreign Origin; the 403 must come
  // from the head alone.
  std::string head = "POST /api/upload HTTP/1.1\r\n" + host +
                     "Origin: https://evil.example\r\n"
                     "Content-Type: multipart/form-data; boundary=B\r\n"
                     "Content-Length: 209715200\r\n\r\n";
  ASSERT_TRUE(send_all(foreign, head));
  std::string refused = read_to_close(foreign, 3s);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 403 "));
  EXPECT_THAT(refused, HasSubstr("Origin 'https://evil.example'"));
  // Whatever of the body still arrives is dropped, not kept.
  std::string junk(1 << 20, 'j');
  // Up to 50 MiB of junk; the loop stops early once send fails because the service has closed.
  for (int i = 0; i < 50 && send_all(foreign, junk); ++i) {
  }
  ::close(foreign);
  // Memory grew by less than 16 MiB, so the junk was not buffered.
  EXPECT_LT(resident_bytes(service_->pid()), before + (16u << 20));

  // 256 MB from the command line: streamed to disk with flat memory, kept whole in input/.
  constexpr std::size_t kSize = std::size_t{256} << 20;
  std::string part_head =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  std::string tail = "\r\n--B--\r\n";
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  // Content-Length covers the part head, the 256 MiB of data and the closing tail.
  ASSERT_TRUE(send_all(fd, "POST /api/upload HTTP/1.1\r\n" + host +
                               "Content-Type: multipart/form-data; boundary=B\r\n"
                               "Content-Length: " +
                               std::to_string(part_head.size() + kSize + tail.size()) + "\r\n\r\n" +
                               part_head));
  std::size_t peak = 0;
  std::string block(1 << 20, 'u');
  for (std::size_t sent = 0; sent < kSize; sent += block.size()) {
    ASSERT_TRUE(send_all(fd, block)) << "after " << sent;
    // sent grows by 1 MiB, so memory is sampled at 0, 16, 32 … 240 MiB, 16 samples in all.
    if (sent % (16 << 20) == 0) peak = std::max(peak, resident_bytes(service_->pid()));
  }
  ASSERT_TRUE(send_all(fd, tail));
  std::string answer = read_to_close(fd, 60s);
  ::close(fd);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr("\"file_path\":\"input/big.bin\""));
  EXPECT_EQ(fs::file_size(data_dir() / "input" / "big.bin"), kSize);
  // The peak stays under the baseline plus 64 MiB while 256 MiB passed through.
  EXPECT_LT(peak, before + (64u << 20)) << "before " << before << ", peak " << peak;
  // An empty temp/uploads shows the streamed file did not stay in the upload area.
  EXPECT_TRUE(fs::is_empty(data_dir() / "temp" / "uploads")) << "no upload file is left";
  // Removed so later tests in the suite start from a clean input folder.
  fs::remove(data_dir() / "input" / "big.bin");
}

// 10,000 connections from one address that each declare a body and trickle it: the studio still
// answers another client at once.
TEST_F(HttpGuardTest, OneAddressCannotHoldTheStudio) {
  std::vector<int> held;
  // Each connection declares a body of 1,000,000 bytes and sends only "[".
  const std::string head =
      "POST /api/list HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n[";
  for (int i = 0; i < 10000; ++i) {
    int fd = connect_to(port());
    // Stops if connect fails; the count then falls short and the check below reports it.
    if (fd < 0) break;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    held.push_back(fd);
  }
  EXPECT_EQ(held.size(), 10000u);
  for (int round = 0; round < 3; ++round) {
    // MSG_DONTWAIT keeps a full send buffer on any held connection from blocking the test.
    for (int fd : held) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    int other = connect_to(port(), "127.0.0.2");
    ASSERT_GE(other, 0);
    auto asked = Clock::now();
    std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send_all(other, request);
    std::string answer = read_to_close(other, 5s);
    ::close(other);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << "round " << round;
    EXPECT_LT(Clock::now() - asked, 2s);
  }
  // Past its share, the address was answered 503 at once.
  std::string refused = read_to_close(held.back(), 2s);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(refused, HasSubstr("from your address"));
  for (int fd : held) ::close(fd);
}

TEST(HttpSettingsTest, SettingsAdmitAProxyAndMoveTheJsonBodyCap) {
  TempDir tmp;
  // Allowed hosts, allowed origins and a 1 MB body cap are set through the environment.
  ServiceProcess service({.data_dir = tmp.path() / "data",
                          .env = {{"WENDRAL_ALLOWED_HOSTS", "studio.internal"},
                                  {"WENDRAL_ALLOWED_ORIGINS", "https://proxy.example"},
                                  {"WENDRAL_MAX_JSON_BODY_MB", "1"}}});
  ASSERT_TRUE(service.start()) << service.output();
  auto client = service.client();

  // Host and Origin both come from the allowed lists, so the request passes even though it is
  // marked cross-site.
  JsonReply proxied = get(client, "/api/settings/env/load",
                          {{"Host", "studio.internal"},
                           {"Origin", "https://proxy.example"},
                           {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(proxied.status, 200) << proxied.text;
  // A Host outside the list is refused even for /healthz.
  EXPECT_EQ(get(client, "/healthz", {{"Host", "other.internal"}}).status, 403);

  // A 2 MB save is refused with the limit and the setting named, and writes nothing.
  Json big = {
      {"flow_id", "big"},
      {"workflow",
       {{"type", "workflow"}, {"name", "big"}, {"context", {{"blob", std::string(2 << 20, 'x')}}}}},
      {"config", Json::object()},
      {"reactflow", Json::object()}};
  JsonReply refused = post_json(client, "/api/workflow/save", big);
  EXPECT_EQ(refused.status, 413) << refused.text;
  EXPECT_THAT(refused.body["detail"].get<std::string>(),
              HasSubstr("limit of 1 MB for JSON bodies (setting WENDRAL_MAX_JSON_BODY_MB)"));
  // The refused save created no workflow folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "data" / "workflow" / "big"));

  // The cap is read per request: a settings save raises it at once.
  JsonReply saved = post_json(
      client, "/api/settings/env/save",
      {{"model_location", "models"},
       {"envs", Json::array({Json{{"key", "WENDRAL_MAX_JSON_BODY_MB"}, {"value", "4"}}})}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  JsonReply accepted = post_json(client, "/api/workflow/save", big);
  EXPECT_EQ(accepted.status, 200) << accepted.text;
  EXPECT_EQ(accepted.body["success"], true);
}

}  // namespace
}  // namespace wendral::testing
