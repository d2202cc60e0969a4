// The WebSocket client's failures: an address it cannot use and a server that is not there fail
// at once with WebSocketError (the exchange itself is covered against the fake ComfyUI server).
#include "infra/websocket_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace wendral {
namespace {

using ::testing::HasSubstr;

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
  for (const std::string url : {"http://127.0.0.1:1/ws", "ws:///ws", "127.0.0.1:8188"}) {
    EXPECT_THAT([&] { WebSocketClient client(url); },
                ::testing::ThrowsMessage<WebSocketError>(HasSubstr(url)))
        << url;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws?clientId=c";
  EXPECT_THAT([&] { WebSocketClient client(url); },
              ::testing::ThrowsMessage<WebSocketError>(HasSubstr("cannot open WebSocket " + url)));
}

// A wss address whose server hangs up during the TLS handshake fails instead of waiting.
TEST(WebSocketClientTest, ATlsHandshakeThatBreaksOffFails) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([fd] {
    int client = ::accept(fd, nullptr, nullptr);
    char buffer[256];
    (void)::recv(client, buffer, sizeof buffer, 0);  // the ClientHello
    ::close(client);
  });
  const std::string url = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws";
  EXPECT_THROW(WebSocketClient client(url), WebSocketError);
  server.join();
  ::close(fd);
}

}  // namespace
}  // namespace wendral
