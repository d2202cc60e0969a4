// The HTTP/1.1 listener. A few event threads (epoll) read the headers and bodies of every
// connection; the first accepts them and deals them out in turn, and each connection stays with
// its event thread. A client that sends its request slowly thus holds no worker thread: a
// request must finish its headers within `header_timeout` of its first byte, a body may pause
// no longer than `body_idle_timeout` and, after that long, must keep up a minimum rate (setting
// WENDRAL_MIN_TRANSFER_RATE_KB), and idle connections close after `keep_alive_timeout`. One
// client address holds at most WENDRAL_MAX_CONNECTIONS_PER_CLIENT connections.
// When a request's headers are complete, before any body byte is read, the router's middleware
// and routes decide whether to read it at all and how much of it (router.h, middleware.h: the
// source check 403, the route and method 404/405, the media type 422/415, the body cap 413).
// Multipart uploads are streamed to temporary files in the upload folder (multipart.h) as they
// arrive; every other body is read into memory under its cap. Routes marked immediate (router.h)
// are answered by the event thread itself; other complete requests go to a worker pool that grows
// on demand up to `max_threads` (long-lived event streams hold one worker each), runs the router's
// middleware and route, and writes the response under a whole-response deadline
// (response_writer.h); after a keep-alive response the connection returns to the event thread with
// any pipelined bytes. `stop()` may be called from any thread; the Router must outlive the server
// and is not changed while it listens.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "servers/http/router.h"

namespace wendral::http {

struct ServerOptions {
  // Threads that read requests; two keep both cores of a small machine busy with small answers.
  std::size_t event_threads = 2;
  std::size_t min_threads = 8;     // kept alive while idle
  std::size_t max_threads = 1024;  // requests beyond this wait for a free thread
  // Open connections beyond this (or beyond what the process may open) are answered 503 and
  // closed at once.
  std::size_t max_connections = 10000;
  // multipart/form-data uploads; every other body is capped by the setting
  // WENDRAL_MAX_JSON_BODY_MB (64 by default), read per request. Larger bodies get 413.
  std::size_t payload_max_bytes = std::size_t{1} << 30;
  std::size_t max_header_bytes = 64 * 1024;            // request line and headers; beyond: 431
  std::chrono::milliseconds header_timeout{10000};     // from a request's first byte
  std::chrono::milliseconds body_idle_timeout{30000};  // longest pause inside a body
  std::chrono::milliseconds keep_alive_timeout{5000};  // idle between requests
  std::chrono::milliseconds write_timeout{30000};      // longest wait for a client to read
  std::size_t keep_alive_max_requests = 100000;
  // Where uploads are streamed; by default "temp/uploads" in the working directory (the data
  // directory). Files a dead process left there are removed when the server binds.
  std::filesystem::path upload_folder;
};

class Server {
 public:
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket (SO_REUSEADDR only: a busy port fails instead of being shared).
  // Port 0 picks a free port. Throws std::runtime_error naming the address when it cannot bind.
  // Requests must name a loopback Host, or on a listener open to the network one of the
  // machine's own names and addresses (source_check.h).
  void bind(const std::string& host, int port);
  int port() const;

  // Serves until `stop()`; requires `bind` first. Returns once every connection is closed and
  // every worker has finished; false when the listener failed.
  bool listen();
  // Binds, then serves on a background thread (tests and embedders); returns the port.
  int start_in_background(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  bool running() const;

  // Connections open right now (accepted and not yet closed), for tests and diagnostics.
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendral::http
