#include "servers/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "infra/encoding.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/trace.h"
#include "infra/url.h"
#include "servers/http/multipart.h"
#include "servers/http/request_parser.h"
#include "servers/http/response_writer.h"
#include "servers/http/worker_pool.h"

namespace wendral::http {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 64 * 1024;
// A connection that keeps its socket full must not starve the others in one wake-up.
constexpr std::size_t kMaxReadPerWake = 1 << 20;
constexpr auto kSweepInterval = 250ms;
// After a refusal the client may still be sending: its bytes are read and dropped for a while,
// so that closing does not reset the connection before the client has read the answer.
constexpr auto kLinger = 5s;
constexpr double kMiB = 1024.0 * 1024.0;

struct EventLoop;

// One client connection. Owned by its event thread while it waits for a request, by one worker
// while that worker answers it; never by both at once.
struct Connection {
  int fd = -1;
  EventLoop* loop = nullptr;  // the event thread that reads it, for its whole life
  bool fresh = false;         // accepted by another event thread, not yet watched by its own
  std::string remote_addr;
  int remote_port = 0;
  std::string input;  // bytes read and not yet parsed (a pipelined next request)
  RequestParser parser;
  Clock::time_point deadline;
  std::size_t served = 0;
  Clock::time_point body_start;  // when the current body began
  double min_rate = 0;           // bytes per second the body must keep up after its grace
  bool counted = false;          // counted against its address's connection cap
  bool peer_closed = false;      // the client shut down its sending side
  bool watched = false;          // registered with epoll
  std::uint32_t events = 0;      // for these events
  bool closing = false;          // answering a refusal, or lingering before the close
  bool answering = false;        // sending an answer from the event thread; then reads on
  std::string output;            // the refusal's or answer's bytes not yet sent
  Request request;               // the current request's head, as the middleware left it
  bool immediate = false;        // its route answers at once: no hand-off to a worker
};
using ConnectionPtr = std::shared_ptr<Connection>;

std::string fresh_request_id() {
  TraceContext context;
  context.trace_id = new_trace_id();
  return context.trace_id_hex();
}

std::string megabytes_text(double mb) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", mb);
  return text;
}

double min_rate_bytes() {
  return setting_value(settings::kMinTransferRateKb) * 1024.0;
}

// The request target as its path and query, both still percent-encoded: decoding them is the
// middleware's (middleware.h).
void split_target(std::string_view target, std::string& path, std::string& query) {
  // The absolute form a client may send to a proxy: only the path and query matter here.
  std::string origin_form;
  if (!target.starts_with('/')) {
    if (auto url = parse_url(target)) {
      origin_form = url->target();
      target = origin_form;
    }
  }
  std::size_t question = target.find('?');
  path = std::string(target.substr(0, question));
  query.clear();
  if (question != std::string_view::npos) query = std::string(target.substr(question + 1));
}

std::pair<std::string, int> peer_address(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    return {text, ntohs(in.sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    return {text, ntohs(in6.sin6_port)};
  }
  return {"", 0};
}

bool is_loopback_address(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Each connection is a descriptor; the usual soft limit of 1024 would cap the studio far below
// its connection limit, so the soft limit is raised to the hard one.
std::size_t usable_connection_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  // Room for the files, pipes and client sockets that requests themselves open.
  std::size_t reserve = std::min<std::size_t>(256, limit.rlim_cur / 4);
  return std::min(wanted, static_cast<std::size_t>(limit.rlim_cur) - reserve);
}

// The request the router sees: its head as the middleware left it, with the body or the
// multipart parts (streamed to files already) of the wire request.
Request complete_request(Request&& head, WireRequest&& wire) {
  Request out = std::move(head);
  // The reader goes here: the request alone owns the upload files from now on.
  std::shared_ptr<BodySink> sink = std::move(wire.sink);
  if (auto* reader = dynamic_cast<MultipartReader*>(sink.get())) {
    out.form = reader->take_parts();
    out.uploads = reader->files();
  } else {
    out.body = std::move(wire.body);
  }
  return out;
}

// The machine's own names and addresses, answered as Host on a listener open to the network.
std::vector<std::string> local_names() {
  std::vector<std::string> names;
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
    names.push_back(lower(host));
    if (const char* dot = std::strchr(host, '.'))
      names.push_back(lower(std::string_view(host, static_cast<std::size_t>(dot - host))));
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* at = list; at; at = at->ifa_next) {
      if (!at->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (at->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, text,
                    sizeof(text));
        names.emplace_back(text);
      } else if (at->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(at->ifa_addr)->sin6_addr, text,
                    sizeof(text));
        std::string address = text;
        if (address.find('%') == std::string::npos) names.push_back("[" + lower(address) + "]");
      }
    }
    ::freeifaddrs(list);
  }
  return names;
}

// Removes upload files that a process no longer running left behind (a crash mid-upload).
void remove_abandoned_uploads(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("upload_", 0) != 0) continue;
    std::size_t end = name.find('_', 7);
    if (end == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(name.substr(7, end - 7).c_str(), nullptr, 10));
    bool alive = pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
    if (!alive || pid == ::getpid()) {
      std::error_code removed;
      std::filesystem::remove(entry.path(), removed);
    }
  }
}

std::chrono::seconds whole_seconds(std::chrono::milliseconds ms) {
  return std::chrono::seconds(std::max<long long>(1, (ms.count() + 999) / 1000));
}

// What every event thread and worker shares.
struct ServerCore {
  ServerCore(const Router& r, ServerOptions o) : router(r), options(o) {}
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  const Router& router;
  ServerOptions options;
  std::size_t max_connections = 0;
  bool loopback = true;
  std::vector<std::string> own_names;  // for the Host check of a listener open to the network

  // Open connections per client address; event threads add, any thread removes.
  std::mutex clients_mutex;
  std::unordered_map<std::string, std::size_t> per_client;
  int port = -1;
  int listen_fd = -1;
  int spare_fd = -1;  // given up to accept (and refuse) a client when descriptors run out
  std::thread background;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::atomic<std::size_t> open_count{0};
  std::unique_ptr<WorkerPool> pool;
  // The first accepts every connection and deals them out in turn.
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::size_t next_loop = 0;  // first loop only

  // One client may not hold every connection slot: beyond its share it is answered 503.
  bool count_client(const std::string& address) {
    auto cap = static_cast<std::size_t>(setting_value(settings::kMaxConnectionsPerClient));
    std::lock_guard lock(clients_mutex);
    std::size_t& count = per_client[address];
    if (count >= cap) return false;
    ++count;
    return true;
  }

  void uncount_client(Connection& c) {
    if (!c.counted) return;
    c.counted = false;
    std::lock_guard lock(clients_mutex);
    auto it = per_client.find(c.remote_addr);
    if (it != per_client.end() && --it->second == 0) per_client.erase(it);
  }

  void close_socket(Connection& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    uncount_client(c);
    --open_count;
  }

  // How the response to `wire` is framed; counts the request against the connection's share.
  ResponseFraming framing_for(Connection& c, const WireRequest& wire) {
    ResponseFraming framing;
    framing.head = wire.method == "HEAD";
    framing.minor_version = wire.minor_version;
    if (auto range = wire.headers.find("Range"); range != wire.headers.end()) {
      framing.range = range->second;
    }
    ++c.served;
    framing.keep_alive = wire.wants_keep_alive() && !stopping &&
                         c.served < options.keep_alive_max_requests &&
                         !(c.peer_closed && c.input.empty());
    framing.keep_alive_timeout = whole_seconds(options.keep_alive_timeout);
    framing.response_timeout = std::chrono::milliseconds(
        static_cast<long long>(1000 * setting_value(settings::kResponseTimeoutS)));
    framing.min_rate = min_rate_bytes();
    return framing;
  }

  // ---- worker threads ----

  // Writes the response of a handled request on a worker, then hands the connection back to
  // the event thread (or closes it).
  void write(const ConnectionPtr& connection, Response& response, const ResponseFraming& framing) {
    Connection& c = *connection;
    SocketWriter out(c.fd, options.write_timeout);
    bool reusable = write_response(out, response, framing, stopping);
    if (reusable && !stopping) {
      give_back(connection);
      return;
    }
    if (framing.keep_alive || stopping) {
      close_socket(c);  // the write failed, or the server is going away
      return;
    }
    // Asked to close: shut our side and let the event thread read until the client closes, so
    // that unread bytes of the client do not reset the connection under our answer.
    ::shutdown(c.fd, SHUT_WR);
    c.closing = true;
    give_back(connection);
  }

  // The request, already admitted at its head (admit_head), goes through the router: its
  // middleware (tracing, request id) and then the route. The upload files of the request go
  // with it when this returns.
  void handle(Request request, Response& response) {
    try {
      router.dispatch(request, response);
    } catch (...) {
      response.detail(500, "Internal Server Error");
    }
  }

  void give_back(const ConnectionPtr& connection);
};

// One event thread: its epoll set, the connections it reads, and the connections workers hand
// back to it.
struct EventLoop {
  explicit EventLoop(ServerCore& server) : s(server) {}
  ~EventLoop() {
    for (int fd : {epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  ServerCore& s;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;  // all but the first, which runs on the thread that called listen()

  // This event thread only.
  std::unordered_map<int, ConnectionPtr> connections;
  Clock::time_point now;
  Clock::time_point last_refusal_log;

  // Connections that workers hand back, and that the first loop hands over.
  std::mutex returns_mutex;
  std::vector<ConnectionPtr> returns;
  bool loop_alive = false;

  bool run() {
    epoll_event events[256];
    Clock::time_point last_sweep = Clock::now();
    while (!s.stopping) {
      int n = ::epoll_wait(epoll_fd, events, 256, static_cast<int>(kSweepInterval.count()));
      if (n < 0 && errno != EINTR) {
        log_error(std::string("the listener failed: ") + std::strerror(errno));
        return false;
      }
      now = Clock::now();
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == s.listen_fd) {
          accept_all();
        } else if (fd == wake_fd) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto ignored = ::read(wake_fd, &count, sizeof(count));
          adopt_returned();
        } else if (auto it = connections.find(fd); it != connections.end()) {
          // A copy: handling the event may drop the map's entry.
          ConnectionPtr connection = it->second;
          on_event(connection, events[i].events);
        }
      }
      if (now - last_sweep >= kSweepInterval) {
        expire_overdue();
        last_sweep = now;
      }
    }
    return true;
  }

  void accept_all() {
    while (true) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      int fd = ::accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) refuse_without_descriptor();
        return;  // EAGAIN: no more waiting
      }
      if (s.open_count >= s.max_connections) {
        refuse_busy(fd);
        continue;
      }
      auto [remote_addr, remote_port] = peer_address(addr);
      if (!s.count_client(remote_addr)) {
        refuse_client(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      auto connection = std::make_shared<Connection>();
      connection->fd = fd;
      connection->counted = true;
      connection->remote_addr = std::move(remote_addr);
      connection->remote_port = remote_port;
      connection->deadline = now + s.options.header_timeout;  // a client that never speaks
      ++s.open_count;
      EventLoop& owner = *s.loops[s.next_loop++ % s.loops.size()];
      connection->loop = &owner;
      if (&owner == this) {
        connections[fd] = connection;
        set_events(*connection, EPOLLIN);
      } else {
        connection->fresh = true;
        owner.give_back(connection);
      }
    }
  }

  void refuse_busy(int fd) {
    std::string text =
        detail_response_text(503,
                             "The studio has too many open connections (limit " +
                                 std::to_string(s.max_connections) + "); try again later",
                             fresh_request_id());
    [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    log_refusal("refused a connection: " + std::to_string(s.max_connections) + " are open");
  }

  void refuse_client(int fd) {
    auto cap = static_cast<std::size_t>(setting_value(settings::kMaxConnectionsPerClient));
    std::string text = detail_response_text(
        503,
        "Too many open connections from your address (limit " + std::to_string(cap) + ", setting " +
            settings::kMaxConnectionsPerClient.name() + "); try again later",
        fresh_request_id());
    [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    log_refusal("refused a connection: one client has " + std::to_string(cap) + " open");
  }

  // Out of descriptors: the waiting client would keep the listener readable forever, so one
  // spare descriptor is given up to accept it and answer 503.
  void refuse_without_descriptor() {
    if (s.spare_fd >= 0) {
      ::close(s.spare_fd);
      s.spare_fd = -1;
      int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) refuse_busy(fd);
      s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    log_refusal("the process has no file descriptor left for new connections");
  }

  // Refusals come in floods under attack: at most one log line a second.
  void log_refusal(const std::string& message) {
    if (now - last_refusal_log < 1s) return;
    last_refusal_log = now;
    log_warning(message);
  }

  void on_event(const ConnectionPtr& connection, std::uint32_t events) {
    if (connection->answering) {
      flush_answer(connection);
      return;
    }
    if (!connection->closing) {
      read_from(connection);
      return;
    }
    if (events & EPOLLOUT) flush_refusal(connection);
    if (connection->fd >= 0 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) drain(connection);
  }

  void read_from(const ConnectionPtr& connection) {
    char buffer[kReadChunk];
    std::size_t total = 0;
    while (total < kMaxReadPerWake) {
      ssize_t n = ::recv(connection->fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        connection->input.append(buffer, static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
        // A short read took everything there was: asking again would only say so (epoll
        // reports what arrives later, and the close, on the next round).
        if (static_cast<std::size_t>(n) < sizeof(buffer)) break;
        continue;
      }
      if (n == 0) {
        // A half-closed client still gets the answers to the requests it sent.
        connection->peer_closed = true;
        unwatch(*connection);  // a closed side stays readable: epoll would report it forever
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      close_connection(connection);
      return;
    }
    process_input(connection, total > 0);
  }

  void process_input(const ConnectionPtr& connection, bool progressed) {
    Connection& c = *connection;
    while (true) {
      bool was_started = c.parser.started();
      RequestParser::Status status = c.parser.parse(c.input);
      if (!was_started && c.parser.started()) c.deadline = now + s.options.header_timeout;
      switch (status) {
        case RequestParser::Status::incomplete:
          if (c.parser.in_body() && progressed) c.deadline = now + s.options.body_idle_timeout;
          if (c.peer_closed) {
            close_connection(connection);  // the request can never complete
          } else if (!c.watched) {
            set_events(c, EPOLLIN);
          }
          return;
        case RequestParser::Status::head_complete:
          if (!admit_head(c)) continue;  // refused on the next round
          if (c.parser.in_body()) {
            c.deadline = now + s.options.body_idle_timeout;
            c.body_start = now;
            c.min_rate = min_rate_bytes();
            if (c.parser.head().expects_continue() && c.input.empty()) send_continue(c);
          }
          continue;
        case RequestParser::Status::complete:
          if (!c.immediate) {
            dispatch(connection, c.parser.take());
            return;
          }
          if (!answer_now(connection, c.parser.take())) return;
          continue;  // answered in full: a pipelined request may follow
        case RequestParser::Status::refused:
          if (c.parser.refusal().status == 413) log_refusal(c.parser.refusal().detail);
          start_refusal(connection, c.parser.refusal().status, c.parser.refusal().json_detail());
          return;
      }
    }
  }

  // Decides on the head alone whether the body is read, how much of it, and where it goes; the
  // middleware decides the first two (router.h). False when the request is refused (its body is
  // never read).
  bool admit_head(Connection& c) {
    const WireRequest& wire = c.parser.head();
    Request& head = c.request;
    head = Request{};
    head.method = wire.method;
    head.raw_target = wire.target;
    split_target(wire.target, head.path, head.query);
    head.headers = wire.headers;
    head.remote_addr = c.remote_addr;
    head.remote_port = c.remote_port;
    HeadInfo info;
    info.has_body = wire.chunked || wire.content_length.value_or(0) > 0;
    info.content_length = wire.content_length;
    info.loopback_listener = s.loopback;
    info.local_names = &s.own_names;
    info.max_body_bytes = s.options.payload_max_bytes;
    if (info.has_body) {
      info.too_large_detail =
          (wire.content_length
               ? "Request body of " + std::to_string(*wire.content_length) + " bytes"
               : std::string("Request body")) +
          " is larger than the limit of " +
          megabytes_text(static_cast<double>(s.options.payload_max_bytes) / kMiB) + " MB";
    }
    if (auto refusal = s.router.refuse_head(head, info)) {
      if (refusal->status == 403) log_refusal("refused " + head.method + " " + head.path);
      c.parser.refuse_request(refusal->status, refusal->detail);
      return false;
    }
    c.immediate = info.immediate && !info.has_body;
    std::shared_ptr<BodySink> sink;
    auto type = head.header("Content-Type");
    if (type && is_multipart_form(*type)) {
      auto boundary = multipart_boundary(*type);
      if (!boundary) {
        c.parser.refuse_request(400, "malformed multipart body: the Content-Type has no boundary");
        return false;
      }
      sink = std::make_shared<MultipartReader>(*boundary, s.options.upload_folder);
    }
    BodyLimit limit{std::min(info.max_body_bytes, s.options.payload_max_bytes),
                    std::move(info.too_large_detail)};
    return c.parser.limit_body(std::move(limit), std::move(sink));
  }

  void send_continue(Connection& c) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    [[maybe_unused]] auto sent =
        ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void dispatch(const ConnectionPtr& connection, WireRequest wire) {
    Connection& c = *connection;
    unwatch(c);
    connections.erase(c.fd);
    ResponseFraming framing = s.framing_for(c, wire);
    Request request = complete_request(std::move(c.request), std::move(wire));
    s.pool->submit([this, connection, request = std::move(request), framing]() mutable {
      Response response;
      s.handle(std::move(request), response);
      s.write(connection, response, framing);
    });
  }

  // Answers a request whose route answers at once (RouteOptions::immediate) here on the event
  // thread, sparing the hand-off to a worker and back. The answer is sent without waiting: what
  // the socket does not take now is sent as the client reads, under the whole-response deadline.
  // True when the answer went out in full and the connection may read its next request now.
  bool answer_now(const ConnectionPtr& connection, WireRequest wire) {
    Connection& c = *connection;
    ResponseFraming framing = s.framing_for(c, wire);
    Response response;
    s.handle(complete_request(std::move(c.request), std::move(wire)), response);
    std::optional<std::string> text = plain_response_text(response, framing);
    if (!text) {
      // A file or a stream after all: a worker writes it, as any other answer.
      unwatch(c);
      connections.erase(c.fd);
      s.pool->submit([this, connection, response = std::move(response), framing]() mutable {
        s.write(connection, response, framing);
      });
      return false;
    }
    c.output = std::move(*text);
    if (!framing.keep_alive) {
      // Shut our side once sent, and read until the client closes (as after a refusal).
      c.closing = true;
      c.deadline = now + kLinger;
      flush_refusal(connection);
      return false;
    }
    c.answering = true;
    auto allowance = std::chrono::milliseconds(static_cast<long long>(
        1000.0 * static_cast<double>(c.output.size()) / std::max(1.0, framing.min_rate)));
    c.deadline = now + framing.response_timeout + allowance;
    return send_answer(connection);
  }

  // Sends what is left of an answer; true when all of it went out and the connection is back
  // to reading.
  bool send_answer(const ConnectionPtr& connection) {
    Connection& c = *connection;
    std::size_t sent = 0;
    while (sent < c.output.size()) {
      ssize_t n =
          ::send(c.fd, c.output.data() + sent, c.output.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.output.erase(0, sent);
        set_events(c, EPOLLOUT);
        return false;
      } else {
        close_connection(connection);
        return false;
      }
    }
    c.output.clear();
    c.answering = false;
    c.deadline = now + s.options.keep_alive_timeout;
    if (c.peer_closed) {
      unwatch(c);
    } else {
      set_events(c, EPOLLIN);
    }
    return true;
  }

  void flush_answer(const ConnectionPtr& connection) {
    if (send_answer(connection)) process_input(connection, false);
  }

  void start_refusal(const ConnectionPtr& connection, int status, const Json& detail) {
    connection->closing = true;
    connection->output = detail_response_text(status, detail, fresh_request_id());
    connection->deadline = now + kLinger;
    flush_refusal(connection);
  }

  void flush_refusal(const ConnectionPtr& connection) {
    Connection& c = *connection;
    while (!c.output.empty()) {
      ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.output.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        set_events(c, EPOLLIN | EPOLLOUT);
        return;
      } else {
        close_connection(connection);
        return;
      }
    }
    ::shutdown(c.fd, SHUT_WR);
    if (c.peer_closed) {
      close_connection(connection);
      return;
    }
    set_events(c, EPOLLIN);
  }

  // Reads and drops what a closing client still sends, until it closes too.
  void drain(const ConnectionPtr& connection) {
    char buffer[kReadChunk];
    std::size_t total = 0;
    while (total < kMaxReadPerWake) {
      ssize_t n = ::recv(connection->fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_connection(connection);
      return;
    }
  }

  void expire_overdue() {
    std::vector<ConnectionPtr> overdue;
    std::vector<ConnectionPtr> slow;
    for (const auto& [fd, connection] : connections) {
      if (now >= connection->deadline) {
        overdue.push_back(connection);
      } else if (too_slow(*connection)) {
        slow.push_back(connection);
      }
    }
    for (const ConnectionPtr& connection : slow) {
      start_refusal(connection, 408,
                    "The request body arrived slower than " +
                        megabytes_text(connection->min_rate / 1024.0) + " KB/s (setting " +
                        settings::kMinTransferRateKb.name() + ")");
    }
    for (const ConnectionPtr& connection : overdue) {
      Connection& c = *connection;
      if (c.closing || c.answering || !c.parser.started()) {
        // done lingering, a client that does not read its answer, or idle between requests
        close_connection(connection);
      } else if (c.parser.in_body()) {
        start_refusal(connection, 408,
                      "The request body stalled: no data for " +
                          std::to_string(whole_seconds(s.options.body_idle_timeout).count()) +
                          " s");
      } else {
        start_refusal(connection, 408,
                      "The request headers were not complete within " +
                          std::to_string(whole_seconds(s.options.header_timeout).count()) + " s");
      }
    }
  }

  // After the grace of one idle timeout, a body must have arrived at the minimum rate: a client
  // that sends a byte now and then cannot hold its connection for long.
  bool too_slow(const Connection& c) const {
    if (c.closing || !c.parser.in_body()) return false;
    auto elapsed = std::chrono::duration<double>(now - c.body_start) - s.options.body_idle_timeout;
    if (elapsed.count() <= 0) return false;
    return static_cast<double>(c.parser.body_bytes()) < elapsed.count() * c.min_rate;
  }

  void adopt_returned() {
    std::vector<ConnectionPtr> batch;
    {
      std::lock_guard lock(returns_mutex);
      batch.swap(returns);
    }
    for (const ConnectionPtr& connection : batch) {
      connections[connection->fd] = connection;
      if (connection->fresh) {  // dealt out by the first loop: wait for its first request
        connection->fresh = false;
        set_events(*connection, EPOLLIN);
        continue;
      }
      if (connection->closing) {
        connection->deadline = now + kLinger;
        if (connection->peer_closed) {
          close_connection(connection);
        } else {
          set_events(*connection, EPOLLIN);
        }
        continue;
      }
      connection->deadline = now + s.options.keep_alive_timeout;
      process_input(connection, false);  // a pipelined request may be waiting already
    }
  }

  void set_events(Connection& c, std::uint32_t events) {
    if (c.watched && c.events == events) return;
    c.events = events;
    epoll_event event{};
    event.events = events;
    event.data.fd = c.fd;
    ::epoll_ctl(epoll_fd, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event);
    c.watched = true;
  }

  void unwatch(Connection& c) {
    if (!c.watched) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
  }

  void close_connection(const ConnectionPtr& connection) {
    unwatch(*connection);
    connections.erase(connection->fd);
    s.close_socket(*connection);
  }

  void close_everything() {
    std::vector<ConnectionPtr> batch;
    {
      std::lock_guard lock(returns_mutex);
      loop_alive = false;
      batch.swap(returns);
    }
    for (const ConnectionPtr& connection : batch) s.close_socket(*connection);
    for (auto& [fd, connection] : connections) s.close_socket(*connection);
    connections.clear();
  }

  void give_back(const ConnectionPtr& connection) {
    std::lock_guard lock(returns_mutex);
    if (!loop_alive) {
      s.close_socket(*connection);
      return;
    }
    // One wake-up per batch: the event thread takes every returned connection at once.
    bool first = returns.empty();
    returns.push_back(connection);
    if (first) wake();
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof(one));
  }
};

ServerCore::~ServerCore() {
  for (int fd : {listen_fd, spare_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

void ServerCore::give_back(const ConnectionPtr& connection) {
  connection->loop->give_back(connection);
}

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() {
  stop();
  if (impl_->background.joinable()) impl_->background.join();
}

void Server::bind(const std::string& host, int port) {
  Impl& s = *impl_;
  std::string address = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
    throw std::runtime_error("cannot listen on " + address + ": unknown address");
  }
  int fd = -1;
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only: with SO_REUSEPORT a second studio would bind the same busy port and
    // silently share its connections.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    throw std::runtime_error(port == 0 ? "cannot listen on " + host + ": no free port"
                                       : "cannot listen on " + address +
                                             ": the port is already in use or the address is "
                                             "not available");
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  s.port = peer_address(bound).second;
  s.loopback = is_loopback_address(bound);
  if (!s.loopback) s.own_names = local_names();
  s.listen_fd = fd;
  if (s.options.upload_folder.empty()) {
    s.options.upload_folder = std::filesystem::current_path() / "temp" / "uploads";
  }
  std::error_code made;
  std::filesystem::create_directories(s.options.upload_folder, made);
  if (made) {
    ::close(fd);
    s.listen_fd = -1;
    throw std::runtime_error("cannot create the upload folder " + s.options.upload_folder.string() +
                             ": " + made.message());
  }
  remove_abandoned_uploads(s.options.upload_folder);
  s.max_connections = usable_connection_limit(s.options.max_connections);

  s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::size_t count = std::max<std::size_t>(1, s.options.event_threads);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<EventLoop>(s);
    loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->epoll_fd < 0 || loop->wake_fd < 0) {
      throw std::runtime_error(std::string("cannot listen on " + address + ": ") +
                               std::strerror(errno));
    }
    // Only the first loop accepts.
    for (int watched : {i == 0 ? s.listen_fd : -1, loop->wake_fd}) {
      if (watched < 0) continue;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = watched;
      ::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, watched, &event);
    }
    s.loops.push_back(std::move(loop));
  }
}

int Server::port() const {
  return impl_->port;
}

bool Server::listen() {
  Impl& s = *impl_;
  if (s.listen_fd < 0) throw std::logic_error("Server::listen before bind");
  s.pool = std::make_unique<WorkerPool>(s.options.min_threads, s.options.max_threads);
  for (auto& loop : s.loops) {
    std::lock_guard lock(loop->returns_mutex);
    loop->loop_alive = true;
    loop->now = Clock::now();
  }
  std::atomic<bool> others_ok{true};
  for (std::size_t i = 1; i < s.loops.size(); ++i) {
    s.loops[i]->thread = std::thread([&s, &others_ok, i] {
      if (!s.loops[i]->run()) others_ok = false;
    });
  }
  s.running = true;
  bool ok = s.loops[0]->run();
  // The first loop ends on stop() or a failure; the others must end with it.
  s.stopping = true;
  for (auto& loop : s.loops) {
    loop->wake();
    if (loop->thread.joinable()) loop->thread.join();
  }
  for (auto& loop : s.loops) loop->close_everything();
  ::close(s.listen_fd);
  s.listen_fd = -1;
  s.pool->shutdown();  // streams notice `stopping` within their heartbeat interval
  s.running = false;
  return ok && others_ok;
}

int Server::start_in_background(const std::string& host, int port) {
  bind(host, port);
  impl_->background = std::thread([this] { listen(); });
  while (!impl_->running && !impl_->stopping) std::this_thread::sleep_for(1ms);
  return impl_->port;
}

void Server::stop() {
  impl_->stopping = true;
  for (auto& loop : impl_->loops) loop->wake();
}

bool Server::running() const {
  return impl_->running;
}

std::size_t Server::open_connections() const {
  return impl_->open_count;
}

}  // namespace wendral::http
