// The WebSocket client's failures: an address it cannot use and a server that is not there fail
// at once with WebSocketError (the exchange itself is covered against the fake ComfyUI server);
// opening a socket is traced like any outgoing call.
#include "infra/websocket_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/trace.h"

namespace wendral {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(WebSocketClientTest, UnusableAddressesAndAbsentServersFailAtOnce) {
  for (const std::string url :
       {"http://127.0.0.1:1/ws", "ws:///ws", "127.0.0.1:8188", "ws://127.0.0.1:99999/ws"}) {
    EXPECT_THAT([&] { WebSocketClient client(url); },
                ::testing::ThrowsMessage<WebSocketError>(HasSubstr(url)))
        << url;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws?clientId=c";
  EXPECT_THAT([&] { WebSocketClient client(url); },
              ::testing::ThrowsMessage<WebSocketError>(HasSubstr("cannot open WebSocket " + url)));
}

// A loopback socket listening on a free port, closed with the object.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;

  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The upgrade request the client sends for `url`, where "PORT" stands for a loopback listener
// that reads the request and hangs up without answering.
std::string upgrade_request_for(std::string url) {
  Listener listener;
  url.replace(url.find("PORT"), 4, std::to_string(listener.port));
  std::string upgrade;
  std::thread server([fd = listener.fd, &upgrade] {
    int client = ::accept(fd, nullptr, nullptr);
    char buffer[4096];
    while (upgrade.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      upgrade.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(client);
  });
  EXPECT_THROW(WebSocketClient client(url), WebSocketError);
  server.join();
  return upgrade;
}

// The request line names only the path and query: the user name, password and fragment of the
// address go neither into the host the client connects to nor to the server.
TEST(WebSocketClientTest, TheUpgradeRequestCarriesNeitherUserInfoNorFragment) {
  std::string upgrade = upgrade_request_for("ws://user:secret@127.0.0.1:PORT/ws?clientId=c#part");
  EXPECT_THAT(upgrade, StartsWith("GET /ws?clientId=c HTTP/1.1\r\n"));
  EXPECT_THAT(upgrade, HasSubstr("Host: 127.0.0.1:"));
  EXPECT_THAT(upgrade, Not(HasSubstr("secret")));
  EXPECT_THAT(upgrade, Not(HasSubstr("part")));

  EXPECT_THAT(upgrade_request_for("ws://127.0.0.1:PORT?clientId=c"),
              StartsWith("GET /?clientId=c HTTP/1.1\r\n"));
}

// A wss address whose server hangs up during the TLS handshake fails instead of waiting.
TEST(WebSocketClientTest, ATlsHandshakeThatBreaksOffFails) {
  Listener listener;
  std::thread server([fd = listener.fd] {
    int client = ::accept(fd, nullptr, nullptr);
    char buffer[256];
    (void)::recv(client, buffer, sizeof buffer, 0);  // the ClientHello
    ::close(client);
  });
  const std::string url = "wss://127.0.0.1:" + std::to_string(listener.port) + "/ws";
  EXPECT_THROW(WebSocketClient client(url), WebSocketError);
  server.join();
}

// The upgrade request carries the caller's trace, and the attempt is a client span of it.
TEST(WebSocketClientTest, OpeningASocketIsAClientSpanThatCarriesTheTrace) {
  std::mutex mutex;
  std::vector<SpanData> spans;
  set_span_sink([&](const SpanData& span) {
    std::lock_guard lock(mutex);
    spans.push_back(span);
  });
  TraceContext parent;
  std::string upgrade;
  {
    Span request("request", SpanKind::server);
    parent = request.context();
    upgrade = upgrade_request_for("ws://127.0.0.1:PORT/ws?clientId=c");
  }
  set_span_sink(nullptr);

  std::lock_guard lock(mutex);
  ASSERT_EQ(spans.size(), 2u);
  const SpanData& call = spans[0];
  EXPECT_EQ(call.kind, SpanKind::client);
  EXPECT_EQ(call.context.trace_id, parent.trace_id);
  EXPECT_EQ(call.parent_span_id, parent.span_id);
  EXPECT_TRUE(call.failed);
  EXPECT_THAT(upgrade, HasSubstr("traceparent: " + format_traceparent(call.context)));
}

}  // namespace
}  // namespace wendral
