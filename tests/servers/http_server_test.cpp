// The listener's connection handling, driven over raw sockets: slow and idle clients, half-closed
// clients, pipelining, body framings, HEAD and HTTP/1.0, the body caps, the connection cap and
// the refusals that come before routing. Deadlines are shortened through ServerOptions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/config_env.h"
#include "infra/encoding.h"
#include "servers/http/middleware.h"
#include "servers/http/router.h"
#include "servers/http/server.h"

namespace wendral::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One client socket with blocking helpers; every wait is bounded.
class RawClient {
 public:
  // `from` binds the client to another loopback address (another client, as the server sees it).
  explicit RawClient(int port, const char* from = nullptr, int receive_buffer = 0) {
    // The receive buffer is set before connect so it applies to the new connection. A small buffer
    // lets the server's send side fill up.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    // Binding to another loopback address before connect makes this client show up at the server
    // with a different peer address.
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded, not thrown, so tests can assert on connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal. The result is
  // true only if one call took every byte.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `done(received)` holds, the peer closes, or `wait` passes.
  template <typename Done>
  std::string read_until(Done done, std::chrono::milliseconds wait = 5s) {
    // Each poll waits only for the time left, so the whole read stays within `wait`. Zero or an
    // error from recv marks the peer closed and ends reading.
    auto deadline = Clock::now() + wait;
    while (!done(received_) && !peer_closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        peer_closed_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  // Everything until the server closes the connection.
  std::string read_to_close(std::chrono::milliseconds wait = 5s) {
    // The predicate never holds, so reading ends only at close or timeout.
    return read_until([](const std::string&) { return false; }, wait);
  }
  // Reads until `count` complete responses with a Content-Length arrived.
  std::string read_responses(int count, std::chrono::milliseconds wait = 5s) {
    return read_until(
        [count](const std::string& text) { return complete_responses(text) >= count; }, wait);
  }
  bool peer_closed() const { return peer_closed_; }
  const std::string& received() const { return received_; }

  // Responses are walked by head end plus Content-Length, and a head without that header counts as
  // body length 0. Interim 100 responses are skipped, and a response whose body has not fully
  // arrived ends the count. For example, a 100 Continue head followed by a 200 with Content-Length
  // 2 and body "hi" counts as 1.
  static int complete_responses(const std::string& text) {
    int count = 0;
    std::size_t pos = 0;
    while (true) {
      std::size_t head_end = text.find("\r\n\r\n", pos);
      if (head_end == std::string::npos) return count;
      std::string head = text.substr(pos, head_end - pos);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        // 16 is the length of "Content-Length: ". The match is case-sensitive, as this server
        // writes it.
        length = std::stoul(head.substr(at + 16));
      }
      if (head.find("HTTP/1.1 100") == 0) length = 0;
      if (text.size() < head_end + 4 + length) return count;
      pos = head_end + 4 + length;
      if (head.find("HTTP/1.1 100") != 0) ++count;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::string received_;
};

int status_of(const std::string& response) {
  // The status sits at offset 9, after "HTTP/1.x ". An empty reply, as from a silently closed
  // connection, gives 0.
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  // With several responses in the text, everything after the first head is returned, later
  // responses included.
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Routes are registered before start. handled_ counts only handlers that actually ran, so tests
  // can show a refusal came before routing.
  HttpServerTest() {
    install_standard_middleware(router_);
    router_.get("/ping", [](const Request&, Response& res) { res.json("pong"); });
    router_.route({"GET", "POST"}, "/echo", [this](const Request& req, Response& res) {
      ++handled_;
      res.json(Json{{"method", req.method}, {"body", req.body}});
    });
    router_.post("/json", [this](const Request& req, Response& res) {
      const Json& body = req.json();
      ++handled_;
      res.json(body);
    });
    router_.post("/upload",
                 [](const Request& req, Response& res) {
                   const FormPart* file = req.form_part("file");
                   // A missing file part is answered with size 0 rather than an error.
                   res.json(Json{{"size", file ? file->size : 0}});
                 },
                 {.accepts_uploads = true});
  }

  // Tests that add their own routes do so before calling start, since the Server is built from the
  // router here.
  void start(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(router_, options);
    port_ = server_->start_in_background();
  }

  // Waits until the server's count of open connections reaches `n`.
  bool wait_for_open_connections(std::size_t n, std::chrono::milliseconds wait = 3s) {
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      if (server_->open_connections() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  // The counter is atomic because handlers run on server threads while the test thread reads it.
  std::atomic<int> handled_{0};
};

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(HttpServerTest, SlowHeaderClientsHoldNoThreadAndAreCutAtTheDeadline) {
  // Two workers at most: if a trickling client held one, /ping would wait behind them.
  start({.min_threads = 1, .max_threads = 2, .header_timeout = 1s});
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHo");
  }
  RawClient silent(port_);  // connects and never sends a byte

  auto started = Clock::now();
  std::string trickle = "st: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  std::size_t sent = 0;
  int pings = 0;
  while (Clock::now() - started < 1500ms) {
    // Each round gives every slow client one more byte, cycling through `trickle`. Bytes keep
    // arriving but the head never ends, so only a deadline on the whole head can cut them.
    for (auto& client : slow) client->send(trickle.substr(sent % trickle.size(), 1));
    ++sent;
    auto asked = Clock::now();
    RawClient probe(port_);
    probe.send(kPing);
    std::string answer = probe.read_responses(1, 2s);
    EXPECT_EQ(status_of(answer), 200) << "while 200 clients trickle";
    // Each probe must be answered within 1 s while the slow clients are open, and at least five
    // probes must fit in the 1.5 s.
    EXPECT_LT(Clock::now() - asked, 1s);
    ++pings;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(pings, 5);

  // Each trickling request passed its deadline: answered 408 with a JSON detail, then closed.
  for (auto& client : slow) {
    std::string answer = client->read_to_close(2s);
    ASSERT_TRUE(client->peer_closed());
    EXPECT_EQ(status_of(answer), 408) << answer;
    EXPECT_NE(body_of(answer).find("\"detail\":\"The request headers were not complete within 1 s"),
              std::string::npos)
        << answer;
  }
  // A client that never spoke is closed without an answer.
  EXPECT_EQ(silent.read_to_close(2s), "");
  EXPECT_TRUE(silent.peer_closed());
}

TEST_F(HttpServerTest, StalledBodyAndIdleKeepAliveAreClosed) {
  start({.body_idle_timeout = 1s, .keep_alive_timeout = 1s});
  RawClient stalled(port_);
  // Only 3 of the 10 declared body bytes are sent, so the body goes idle past its 1 s timeout.
  stalled.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc");
  RawClient idle(port_);
  idle.send(kPing);
  // The idle client has had its answer and now sits on a keep-alive connection with nothing
  // pending.
  EXPECT_EQ(status_of(idle.read_responses(1)), 200);

  auto started = Clock::now();
  std::string answer = stalled.read_to_close(3s);
  EXPECT_EQ(status_of(answer), 408) << answer;
  EXPECT_NE(answer.find("The request body stalled"), std::string::npos);
  idle.read_to_close(3s);
  EXPECT_TRUE(idle.peer_closed()) << "idle keep-alive connection closes after its timeout";
  // Both closes must happen within 2.5 s of each other's start, and handled_ stays 0: the stalled
  // POST never reached /echo.
  EXPECT_LT(Clock::now() - started, 2500ms);
  EXPECT_EQ(handled_.load(), 0);
}

// The absolute form a proxy client sends is routed by its path; its user part is no path.
TEST_F(HttpServerTest, AnAbsoluteFormTargetIsRoutedByItsPath) {
  start();
  // The second target carries user info, a port and a query. Only its path should decide the
  // route.
  for (const char* target : {"http://127.0.0.1/ping", "http://user:pw@127.0.0.1:1/ping?x=1"}) {
    RawClient client(port_);
    client.send(std::string("GET ") + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = client.read_to_close(3s);
    EXPECT_EQ(status_of(answer), 200) << target << ": " << answer;
  }
}

TEST_F(HttpServerTest, HalfClosedClientsGetTheirAnswers) {
  start();
  struct Case {
    const char* why;
    std::string requests;
    int responses;
  } cases[] = {
      {"one GET", kPing, 1},
      {"a POST with its body",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi", 1},
      {"two pipelined requests", kPing + "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2},
  };
  // Each client half-closes right after sending. Complete requests must still be answered and
  // counted before the server closes.
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.requests);
    client.shutdown_write();
    std::string answer = client.read_to_close(3s);
    EXPECT_TRUE(client.peer_closed()) << c.why;
    EXPECT_EQ(RawClient::complete_responses(answer), c.responses) << c.why << ": " << answer;
    EXPECT_EQ(status_of(answer), 200) << c.why;
  }
  // A request cut short by the half-close can never complete: closed without an answer.
  RawClient cut(port_);
  // The request ends mid-header, so after the half-close it can never complete, and no answer is
  // written.
  cut.send("GET /ping HTTP/1.1\r\nHost");
  cut.shutdown_write();
  EXPECT_EQ(cut.read_to_close(3s), "");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  RawClient client(port_);
  // Three framings in one send: a fixed length, a chunked GET and another fixed length. The bodies
  // must come back in the order sent.
  client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\none" +
              std::string("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                          "chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n") +
              "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nthree");
  std::string answer = client.read_responses(3);
  auto first = answer.find("\"one\"");
  auto second = answer.find("\"two\"");
  auto third = answer.find("\"three\"");
  ASSERT_NE(third, std::string::npos) << answer;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(answer.find("{\"method\":\"GET\",\"body\":\"two\"}"), std::string::npos)
      << "a GET body is read like any other";
  // The connection stays open after the three answers, since none asked to close.
  EXPECT_FALSE(client.peer_closed());
}

TEST_F(HttpServerTest, HeadAndHttp10) {
  auto queue = std::make_shared<EventQueue>();
  router_.get("/stream", [queue](const Request&, Response& res) { res.event_stream(queue); });
  start();
  RawClient client(port_);
  client.send("HEAD /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // A HEAD answer has a head only, so reading stops at the blank line instead of counting
  // responses.
  std::string head = client.read_until(
      [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(status_of(head), 200);
  // 6 is the length of the GET body "\"pong\"".
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << "the length GET would send";
  EXPECT_EQ(body_of(head), "");
  client.send(kPing);  // the connection is still in step after a HEAD
  std::size_t head_size = head.size();
  // Counting starts after the HEAD answer. Its Content-Length of 6 with no body would otherwise
  // make complete_responses wait for six bytes that never come.
  std::string both = client.read_until([head_size](const std::string& t) {
    return RawClient::complete_responses(t.substr(head_size)) >= 1;
  });
  EXPECT_EQ(body_of(both.substr(head_size)), "\"pong\"");

  RawClient old(port_);
  old.send("GET /ping HTTP/1.0\r\n\r\n");
  std::string answer = old.read_to_close();
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(old.peer_closed());

  RawClient streamed(port_);
  streamed.send("GET /stream HTTP/1.0\r\n\r\n");
  // The event is pushed and the queue closed after the request is sent. The stream ends when the
  // queue closes, which lets read_to_close return.
  queue->push({"node_end", Json::object()});
  queue->close();
  std::string stream = streamed.read_to_close();
  // An HTTP/1.0 stream is sent without chunked framing and ended by closing the connection.
  EXPECT_EQ(stream.find("Transfer-Encoding"), std::string::npos) << "no chunks for HTTP/1.0";
  EXPECT_EQ(body_of(stream), "event: node_end\ndata: {}\n\n");
}

TEST_F(HttpServerTest, JsonBodiesOverTheSettingAreRefusedWithoutReadingThem) {
  ScopedConfigValues settings;
  settings.set("WENDRAL_MAX_JSON_BODY_MB", "0.001");  // 1048 bytes
  // payload_max_bytes 4096 is the upload cap. JSON bodies use the much smaller setting above.
  start({.payload_max_bytes = 4096});
  const std::string detail_start = "{\"detail\":\"Request body";

  // The declared length alone is enough: 413 before any body byte, then the connection closes.
  RawClient declared(port_);
  // Only the head is sent. The 2000 declared bytes are over the JSON limit, so the answer and the
  // close come without the body.
  declared.send(
      "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
      "2000\r\n\r\n");
  std::string answer = declared.read_to_close();
  EXPECT_EQ(status_of(answer), 413);
  EXPECT_EQ(body_of(answer).rfind(detail_start, 0), 0u) << answer;
  EXPECT_NE(answer.find("limit of 0.001 MB for JSON bodies (setting WENDRAL_MAX_JSON_BODY_MB)"),
            std::string::npos)
      << answer;

  // A client that waits for "100 Continue" gets the 413 instead and never sends the body.
  RawClient expecting(port_);
  expecting.send(
      "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\nExpect: "
      "100-continue\r\n\r\n");
  EXPECT_EQ(status_of(expecting.read_to_close()), 413);

  // A chunked body is cut when it passes the limit.
  RawClient chunked(port_);
  // 0x400 is 1024 bytes, within the limit. The second size line would bring the total to 2048, and
  // the body is cut there.
  chunked.send(
      "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
      std::string(1024, ' ') + "\r\n400\r\n");
  EXPECT_EQ(status_of(chunked.read_to_close()), 413);

  // Within the limit a 100-continue client is invited to send its body.
  RawClient small(port_);
  small.send(
      "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
      "7\r\n"
      "Expect: 100-continue\r\n\r\n");
  // 25 bytes is exactly "HTTP/1.1 100 Continue\r\n\r\n", sent before the client's body.
  EXPECT_EQ(small.read_until([](const std::string& t) { return t.size() >= 25; }),
            "HTTP/1.1 100 Continue\r\n\r\n");
  small.send("[1,2,3]");
  EXPECT_NE(small.read_responses(1).find("\r\n\r\n[1,2,3]"), std::string::npos) << small.received();
  // Only the small request reached the handler. Every refused body stopped before routing.
  EXPECT_EQ(handled_.load(), 1);

  // Uploads keep their own, larger cap.
  std::string form =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" +
      std::string(3000, 'x') + "\r\n--B--\r\n";
  RawClient upload(port_);
  upload.send(
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=B\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form);
  std::string uploaded = upload.read_responses(1);
  EXPECT_EQ(body_of(uploaded), "{\"size\":3000}") << uploaded;
  RawClient too_big(port_);
  too_big.send(
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=B\r\n"
      "Content-Length: 5000\r\n\r\n");
  std::string refused = too_big.read_to_close();
  EXPECT_EQ(status_of(refused), 413);
  EXPECT_NE(refused.find("upload limit"), std::string::npos) << refused;
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreRefusedCleanly) {
  start({.max_connections = 5});
  std::vector<std::unique_ptr<RawClient>> open;
  // Each connection gets one answered ping, so all five are open and counted before the sixth
  // connects.
  for (int i = 0; i < 5; ++i) {
    open.push_back(std::make_unique<RawClient>(port_));
    open.back()->send(kPing);
    EXPECT_EQ(status_of(open.back()->read_responses(1)), 200);
  }
  RawClient sixth(port_);
  // The sixth sends nothing. The cap refuses it on accept with a 503 and a close.
  std::string refused = sixth.read_to_close();
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_NE(body_of(refused).find("too many open connections (limit 5)"), std::string::npos);

  // Dropping one client frees a slot once the server has seen the close, which is what the wait
  // confirms.
  open.pop_back();
  ASSERT_TRUE(wait_for_open_connections(4));
  RawClient again(port_);
  again.send(kPing);
  EXPECT_EQ(status_of(again.read_responses(1)), 200);
}

TEST_F(HttpServerTest, EveryRefusalAnswersWithAJsonDetail) {
  start();
  struct Case {
    const char* why;
    std::string request;
    int status;
    const char* detail;  // the start of the detail text
  } cases[] = {
      {"malformed request line", "NOT HTTP\r\n\r\n", 400, "Malformed request line"},
      {"smuggling framing",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400, "A request may not carry both"},
      {"unsupported coding",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "Transfer-Encoding 'gzip'"},
      {"headers too large",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431,
       "Request headers are larger"},
      {"malformed multipart",
       "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
       "boundary=B\r\n"
       "Content-Length: 9\r\n\r\n--B\r\nhalf",
       400, "malformed multipart body"},
      {"multipart without boundary",
       "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "multipart/form-data\r\nContent-Length: 3\r\n\r\nabc",
       400, "malformed multipart body: the Content-Type has no boundary"},
      {"text/plain body on a JSON endpoint",
       "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: "
       "2\r\n\r\n{}",
       422, ""},
      {"form body on a JSON endpoint",
       "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=1",
       422, ""},
      {"foreign page",
       "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
       "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       403, "Origin 'https://evil.example' is not allowed"},
      {"rebinding host", "GET /ping HTTP/1.1\r\nHost: evil.example:8099\r\n\r\n", 403,
       "Host 'evil.example:8099' is not allowed"},
  };
  // Every refusal must be JSON with a request-id header, so the standard middleware's header is
  // added even when routing never runs.
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.request);
    std::string answer = client.read_responses(1);
    EXPECT_EQ(status_of(answer), c.status) << c.why << ": " << answer;
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << c.why;
    EXPECT_NE(answer.find("request-id: "), std::string::npos) << c.why;
    Json body = parse_json(body_of(answer));
    ASSERT_TRUE(body.contains("detail")) << c.why << ": " << answer;
    // A 422 detail is a list of validation entries located at the body. The other refusals give a
    // detail string starting with the listed prefix.
    if (c.status == 422) {
      EXPECT_EQ(body["detail"][0]["loc"], Json::array({"body"})) << c.why;
      EXPECT_NE(body["detail"][0]["msg"].get<std::string>().find("is not JSON"), std::string::npos)
          << c.why;
    } else {
      EXPECT_EQ(body["detail"].get<std::string>().rfind(c.detail, 0), 0u)
          << c.why << ": " << answer;
    }
  }
  // None of the refused requests ran a handler.
  EXPECT_EQ(handled_.load(), 0);

  // JSON under any JSON media type, or with no media type at all (curl -X POST), is read.
  for (const char* type : {"Content-Type: application/json; charset=utf-8\r\n", ""}) {
    RawClient client(port_);
    client.send(std::string("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\n") + type +
                "Content-Length: 4\r\n\r\n[42]");
    EXPECT_EQ(body_of(client.read_responses(1)), "[42]") << type;
  }
}

TEST_F(HttpServerTest, FilesAreSentWholeOrByOneRange) {
  auto path = std::filesystem::temp_directory_path() /
              ("wendral-range-" + std::to_string(::getpid()) + ".txt");
  // The file holds ten bytes, so every range below is measured against size 10.
  std::ofstream(path) << "0123456789";
  router_.get("/file", [path](const Request&, Response& res) { res.send_file(path); });
  start();
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {nullptr, 200, "0123456789", nullptr},         {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"}, {"bytes=0-1,4-5", 200, "0123456789", nullptr},
      {"bytes=10-", 416, nullptr, "bytes */10"},
  };
  RawClient client(port_);  // one keep-alive connection for every case
  std::size_t seen = 0;
  int count = 0;
  for (const auto& c : cases) {
    std::string request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.range) request += std::string("Range: ") + c.range + "\r\n";
    client.send(request + "\r\n");
    // The count grows on the one connection, and substr(seen) keeps only the newest answer.
    std::string answer = client.read_responses(++count).substr(seen);
    seen += answer.size();
    EXPECT_EQ(status_of(answer), c.status) << (c.range ? c.range : "none");
    if (c.body) {
      EXPECT_EQ(body_of(answer), c.body) << c.range;
    }
    if (c.content_range) {
      EXPECT_NE(answer.find(std::string("Content-Range: ") + c.content_range), std::string::npos)
          << answer;
    }
  }
  std::filesystem::remove(path);
}

TEST_F(HttpServerTest, StopEndsOpenStreamsAndConnectionsPromptly) {
  auto queue = std::make_shared<EventQueue>();
  router_.get("/stream", [queue](const Request&, Response& res) { res.event_stream(queue); });
  start();
  RawClient streaming(port_);
  // The stream's head is read but its queue is never closed, so the stream stays open until stop.
  streaming.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  streaming.read_until(
      [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
  RawClient idle(port_);
  idle.send(kPing);
  idle.read_responses(1);
  RawClient half(port_);
  // A third client has sent only part of a request line.
  half.send("GET /pi");

  auto started = Clock::now();
  server_->stop();
  // reset waits for the listener to finish, so the 3 s bound covers the stream, the idle
  // connection and the partial request.
  server_.reset();  // joins the listener: every connection and worker is done
  EXPECT_LT(Clock::now() - started, 3s);
  streaming.read_to_close(1s);
  EXPECT_TRUE(streaming.peer_closed());
  // The queue reports disconnected once the stream is gone.
  EXPECT_TRUE(queue->disconnected()) << "the run's producer must not block on a gone stream";
  idle.read_to_close(1s);
  EXPECT_TRUE(idle.peer_closed());
}

TEST_F(HttpServerTest, RequestsAreRefusedOnTheirHeadBeforeAnyBodyByte) {
  router_.post("/record",
               [this](const Request&, Response& res) {
                 ++handled_;
                 res.json(1);
               },
               {.body = [](const Json& body) { return body; }});
  start();
  // Every case declares 100 MB and sends no body, so any answer must come from the head alone.
  const std::string big = "Content-Length: 104857600\r\n";  // 100 MB, never sent
  struct Case {
    const char* why;
    std::string head;
    int status;
    const char* detail;
  } cases[] = {
      {"cross-site upload",
       "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
       "Content-Type: multipart/form-data; boundary=B\r\n" +
           big,
       403, "Origin"},
      {"same-site page on another port",
       "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\n"
       "Content-Type: multipart/form-data; boundary=B\r\n" +
           big,
       403, "Sec-Fetch-Site"},
      {"unknown route", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 404, "Not Found"},
      {"wrong method", "PUT /json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 405, "Method"},
      {"upload to a JSON route",
       "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
       "boundary=B\r\n" +
           big,
       415, "POST /json does not take multipart uploads"},
      {"text body to a route with a JSON record",
       "POST /record HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" + big, 422,
       nullptr},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    // Expect: 100-continue is added to every head. The refusal must replace the 100, and the
    // connection must close since the body was never read.
    client.send(c.head + "Expect: 100-continue\r\n\r\n");
    std::string answer = client.read_to_close(3s);
    EXPECT_EQ(status_of(answer), c.status) << c.why << ": " << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.why;
    EXPECT_TRUE(client.peer_closed()) << c.why;
    // A case without a detail text expects the 422 form: a list whose first entry is located at
    // the body.
    Json detail = parse_json(body_of(answer))["detail"];
    if (c.detail) {
      EXPECT_NE(detail.get<std::string>().find(c.detail), std::string::npos) << c.why << answer;
    } else {
      EXPECT_EQ(detail[0]["loc"], Json::array({"body"})) << answer;
    }
  }
  // No handler ran, not even for /record.
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(HttpServerTest, ResponseHeadersWithLineBreaksAreNeverSent) {
  router_.get("/redirect", [](const Request& req, Response& res) {
    res.status = 302;
    // A Location built from request text: "%0d%0a" decodes to a line break.
    res.headers.emplace("Location", "/next?" + percent_decode(req.query));
  });
  router_.get("/bad-name", [](const Request&, Response& res) {
    // Here the line break is in the header name rather than the value.
    res.headers.emplace("X-A\r\nSet-Cookie", "x");
    res.json(1);
  });
  start();
  for (const char* target : {"/redirect?a%0d%0aSet-Cookie:%20session=evil", "/bad-name"}) {
    RawClient client(port_);
    client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string answer = client.read_responses(1);
    // Both responses become a 500 without the injected header, yet keep the request-id.
    EXPECT_EQ(status_of(answer), 500) << answer;
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
    EXPECT_NE(answer.find("request-id: "), std::string::npos) << answer;
  }
  RawClient fine(port_);
  fine.send("GET /redirect?plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // A query without line breaks passes through to Location unchanged.
  EXPECT_NE(fine.read_responses(1).find("Location: /next?plain\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, SlowReaderIsCutAtTheWholeResponseDeadline) {
  // The response deadline is 1 s, and a transfer rate no client can reach keeps the rate from
  // ending the response first.
  ScopedConfigValues settings(
      {{"WENDRAL_RESPONSE_TIMEOUT_S", "1"}, {"WENDRAL_MIN_TRANSFER_RATE_KB", "1000000"}});
  // 64 MiB cannot pass through a 4096-byte receive buffer read in small sips within 1 s.
  router_.get("/big", [](const Request&, Response& res) { res.text(std::string(64 << 20, 'x')); });
  // A long per-write wait: only the whole-response deadline can cut the reader in time.
  start({.write_timeout = 30s});
  RawClient reader(port_, nullptr, 4096);
  reader.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto asked = Clock::now();
  // It reads a little now and then, never enough to finish.
  bool closed = false;
  while (Clock::now() - asked < 8s && !closed) {
    reader.read_until([](const std::string& t) { return t.size() > 0; }, 100ms);
    // The connection is known to be cut once the server's open count drops to zero.
    closed = server_->open_connections() == 0;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(closed) << "the slow reader still holds its connection";
  // Cutting within 5 s shows the 1 s response deadline acted, not the 30 s write timeout.
  EXPECT_LT(Clock::now() - asked, 5s);
  RawClient other(port_);
  other.send(kPing);
  EXPECT_EQ(status_of(other.read_responses(1)), 200);
}

TEST_F(HttpServerTest, BodiesBelowTheMinimumRateAreCutAfterTheirGrace) {
  ScopedConfigValues settings;
  settings.set("WENDRAL_MIN_TRANSFER_RATE_KB", "1");
  start({.body_idle_timeout = 700ms});
  RawClient trickle(port_);
  // 100,000 bytes are declared, and only single bytes follow.
  trickle.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n");
  auto started = Clock::now();
  // A byte every 200 ms never pauses for the idle timeout, but 5 B/s is far below 1 KB/s.
  while (trickle.received().empty() && !trickle.peer_closed() && Clock::now() - started < 6s) {
    trickle.send("x");
    trickle.read_until([](const std::string& t) { return !t.empty(); }, 200ms);
  }
  std::string answer = trickle.read_to_close(1s);
  EXPECT_EQ(status_of(answer), 408) << answer;
  EXPECT_NE(answer.find("slower than 1 KB/s (setting WENDRAL_MIN_TRANSFER_RATE_KB)"),
            std::string::npos)
      << answer;
  // Cutting within 3 s shows the rate is judged after a short grace, not at the end of the body.
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(HttpServerTest, OneClientCannotHoldEveryConnection) {
  ScopedConfigValues settings;
  settings.set("WENDRAL_MAX_CONNECTIONS_PER_CLIENT", "20");
  start({.max_connections = 100});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    // Each held connection sends 1 of 1,000,000 body bytes, so all twenty stay open in their
    // bodies.
    held.back()->send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nx");
  }
  ASSERT_TRUE(wait_for_open_connections(20));
  RawClient twenty_first(port_);
  // The twenty-first connection from the same address is refused on accept with a 503.
  std::string refused = twenty_first.read_to_close();
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_NE(
      refused.find("from your address (limit 20, setting WENDRAL_MAX_CONNECTIONS_PER_CLIENT)"),
      std::string::npos)
      << refused;
  RawClient other(port_, "127.0.0.2");
  other.send(kPing);
  EXPECT_EQ(status_of(other.read_responses(1)), 200) << "another client is still served";
  held.pop_back();
  ASSERT_TRUE(wait_for_open_connections(20));
  RawClient again(port_);
  again.send(kPing);
  EXPECT_EQ(status_of(again.read_responses(1)), 200) << "a freed slot is usable again";
}

TEST_F(HttpServerTest, ImmediateRoutesAnswerInOrderAndNeverWaitOnTheirReader) {
  ScopedConfigValues settings(
      {{"WENDRAL_RESPONSE_TIMEOUT_S", "1"}, {"WENDRAL_MIN_TRANSFER_RATE_KB", "1000000"}});
  // immediate routes are answered on the thread that reads, as the test's comments say. /now
  // echoes its query as text.
  router_.get("/now", [](const Request& req, Response& res) { res.text(req.query); },
              {.immediate = true});
  router_.get("/bulk", [](const Request&, Response& res) { res.text(std::string(256 << 10, 'x')); },
              {.immediate = true});
  start();

  // Answered on the thread that reads, pipelined between requests that a worker answers: the
  // order holds, and a last "Connection: close" closes after its answer.
  {
    RawClient mixed(port_);
    mixed.send("GET /now?first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
               std::string("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\n"
                           "second") +
               "GET /now?third HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answers = mixed.read_to_close(3s);
    EXPECT_TRUE(mixed.peer_closed());
    EXPECT_EQ(RawClient::complete_responses(answers), 3) << answers;
    // The immediate answers carry text bodies and the worker's answer is JSON, so their positions
    // show the order.
    auto first = answers.find("\r\n\r\nfirst");
    auto second = answers.find("\"second\"");
    auto third = answers.find("\r\n\r\nthird");
    ASSERT_NE(third, std::string::npos) << answers;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(answers.find("request-id: "), std::string::npos) << "the middleware ran";
  }

  // A client that asks for many answers and reads none fills its socket; the others are still
  // answered at once, and it is cut at the whole-response deadline.
  RawClient hoarder(port_, nullptr, 4096);
  std::string asks;
  // 200 requests for 256 KiB each queue 50 MiB of answers for a client with a 4096-byte buffer
  // that reads nothing.
  for (int i = 0; i < 200; ++i) asks += "GET /bulk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(hoarder.send(asks));
  auto asked = Clock::now();
  // The pause lets the server fill the hoarder's socket before the other clients ask.
  std::this_thread::sleep_for(200ms);
  for (const std::string& ask :
       {std::string("GET /now?quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kPing}) {
    RawClient other(port_, "127.0.0.2");
    other.send(ask);
    auto sent = Clock::now();
    EXPECT_EQ(status_of(other.read_responses(1, 2s)), 200) << ask;
    EXPECT_LT(Clock::now() - sent, 1s) << ask;
  }
  bool cut = false;
  while (!cut && Clock::now() - asked < 6s) {
    std::this_thread::sleep_for(50ms);
    // Only the hoarder's connection can remain open here, so a count of zero means the response
    // deadline cut it.
    cut = server_->open_connections() == 0;
  }
  EXPECT_TRUE(cut) << "the reader that never reads still holds its connection";
}

TEST_F(HttpServerTest, MiddlewareDecidesOnTheHeadWhatBodyIsRead) {
  // After the standard steps: it sees the decoded path and lowers the body cap for one route.
  std::string seen_path;
  router_.use({.name = "small bodies",
               .head = [&](Request& head, HeadInfo& info) -> std::optional<HeadRefusal> {
                 // The hook receives the path already percent-decoded, so "/e%63ho" is compared as
                 // "/echo".
                 seen_path = head.path;
                 if (head.path == "/echo") {
                   // The cap and its detail are set per request in HeadInfo, which only this route
                   // receives.
                   info.max_body_bytes = 8;
                   info.too_large_detail = "echo takes 8 bytes at most";
                 }
                 return std::nullopt;
               },
               .around = nullptr});
  start();
  RawClient big(port_);
  // 9 declared bytes are one over the route's cap of 8, so the body is refused on its head.
  big.send("POST /e%63ho HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\n");
  std::string refused = big.read_to_close(3s);
  EXPECT_EQ(status_of(refused), 413) << refused;
  EXPECT_NE(refused.find("echo takes 8 bytes at most"), std::string::npos) << refused;
  EXPECT_EQ(seen_path, "/echo");
  EXPECT_EQ(handled_.load(), 0);
  RawClient small(port_);
  // Exactly 8 bytes is within the cap and reaches the handler.
  small.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8\r\n\r\n12345678");
  EXPECT_EQ(status_of(small.read_responses(1)), 200);
}

}  // namespace
}  // namespace wendral::http
