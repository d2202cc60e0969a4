// The HTTP listener: cpp-httplib underneath, our request pipeline on top. Every request passes,
// outermost first: a server span (tracing), the "request-id" header (the incoming W3C trace id,
// or a fresh one), the double-slash rewrite, then the router.
// Connections are served by a pool that grows on demand up to `max_threads`, so long-lived event
// streams (one thread each) never starve ordinary requests. `stop()` may be called from any
// thread; the Router must outlive the server and is not changed while it listens.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "servers/http/router.h"

namespace wendral::http {

struct ServerOptions {
  std::size_t min_threads = 8;     // kept alive while idle
  std::size_t max_threads = 1024;  // connections beyond this wait for a free thread
  std::size_t payload_max_bytes = std::size_t{1} << 30;  // larger bodies get 413
  std::time_t read_timeout_seconds = 30;
  std::time_t write_timeout_seconds = 30;
  std::time_t keep_alive_timeout_seconds = 5;
  std::size_t keep_alive_max_requests = 100000;  // the library's default of 5 forces reconnects
};

// "//" becomes "/" in one left-to-right pass ("///" becomes "//", as the editor's old server did).
std::string remove_double_slashes(const std::string& path);

class Server {
 public:
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket (SO_REUSEADDR only: a busy port fails instead of being shared).
  // Port 0 picks a free port. Throws std::runtime_error naming the address when it cannot bind.
  void bind(const std::string& host, int port);
  int port() const;

  // Serves until `stop()`; requires `bind` first. Returns false when the listener failed.
  bool listen();
  // Binds, then serves on a background thread (tests and embedders); returns the port.
  int start_in_background(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendral::http
