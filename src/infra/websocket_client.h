// A blocking WebSocket client (ws:// and wss://) for servers that report progress over a socket,
// such as ComfyUI's "/ws". One connection per object, used by one thread at a time; objects on
// different threads are independent. The implementation (Boost.Beast) stays in the source file:
// its headers are the slowest of the build.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace wendral {

// The connection could not be made, broke, or was closed by the peer.
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WebSocketMessage {
  bool is_text = true;  // false: a binary frame
  std::string data;
};

class WebSocketClient {
 public:
  // Connects and completes the handshake for `url` ("ws://host[:port]/path?query" or "wss://...";
  // wss checks the server's certificate against the system's roots). Throws WebSocketError.
  explicit WebSocketClient(const std::string& url);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next whole message, waiting as long as it takes. Throws WebSocketError when the peer
  // closes the socket or the connection breaks, so a wait never outlives its server.
  WebSocketMessage read();

  // Sends a text message. Throws WebSocketError.
  void write_text(const std::string& text);

  // Ends the connection without waiting for the peer; errors are ignored. The destructor does
  // the same.
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendral
