#include "servers/http/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "infra/log.h"
#include "infra/trace.h"

namespace wendral::http {

namespace {

// A pool that grows when every thread is busy: an event stream holds its connection's thread
// for as long as the run lasts, so a fixed pool would let a hundred open streams block every
// other request. Threads above `min` leave after a minute without work.
class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  ElasticTaskQueue(std::size_t min_threads, std::size_t max_threads)
      : min_(std::max<std::size_t>(1, min_threads)), max_(std::max(min_, max_threads)) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < min_; ++i) spawn_locked();
  }

  ~ElasticTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    // Every queued job needs a thread of its own that is not already promised to another job.
    if (jobs_.size() > idle_ && live_ < max_) spawn_locked();
    work_.notify_one();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    shutdown_ = true;
    work_.notify_all();
    all_gone_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  void spawn_locked() {
    ++live_;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      bool woken = work_.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) {
        if (shutdown_ || (!woken && live_ > min_)) break;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A connection's failure must not take the pool thread (and the process) with it.
      }
      lock.lock();
    }
    --live_;
    all_gone_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t min_;
  std::size_t max_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

// The library listens with a backlog of 5, so a burst of connections (a page opening many event
// streams, a load test) overflows the accept queue and the kernel retries the handshakes after
// seconds. Re-listening on the bound socket raises the backlog.
class ListeningServer : public httplib::Server {
 public:
  void widen_backlog() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
};

bool expects_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Request to_request(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = remove_double_slashes(in.path);
  out.raw_target = in.target;
  if (auto q = in.target.find('?'); q != std::string::npos) out.query = in.target.substr(q + 1);
  for (const auto& [key, value] : in.params) out.query_params.emplace(key, value);
  for (const auto& [key, value] : in.headers) out.headers.emplace(key, value);
  out.body = in.body;
  for (const auto& [name, part] : in.files) {
    out.form.push_back(FormPart{part.name, part.content, part.filename, part.content_type});
  }
  out.remote_addr = in.remote_addr;
  out.remote_port = in.remote_port;
  // The client address as the forwarding proxy saw it (the service trusts every peer's header).
  if (auto forwarded = out.header("x-forwarded-for"); forwarded && !forwarded->empty()) {
    std::string first = forwarded->substr(0, forwarded->find(','));
    while (!first.empty() && first.front() == ' ') first.erase(first.begin());
    while (!first.empty() && first.back() == ' ') first.pop_back();
    if (!first.empty()) out.remote_addr = first;
  }
  return out;
}

void write_event_stream(Response& ours, httplib::Response& res) {
  auto queue = ours.stream;
  auto options = ours.stream_options;
  res.set_chunked_content_provider(
      ours.content_type,
      [queue, options](std::size_t, httplib::DataSink& sink) {
        SseFrame frame;
        switch (queue->pop(frame, options.heartbeat_after)) {
          case EventQueue::PopStatus::closed:
            sink.done();
            return true;
          case EventQueue::PopStatus::timeout:
            frame = options.heartbeat;
            break;
          case EventQueue::PopStatus::frame:
            break;
        }
        std::string text = format_sse_frame(frame);
        if (!sink.write(text.data(), text.size())) {
          queue->mark_disconnected();
          return false;
        }
        return true;
      },
      [queue](bool success) {
        if (!success) queue->mark_disconnected();
      });
}

bool write_file(Response& ours, httplib::Response& res) {
  auto in = std::make_shared<std::ifstream>(*ours.file, std::ios::binary);
  if (!*in) return false;
  std::error_code ec;
  auto size = std::filesystem::file_size(*ours.file, ec);
  if (ec) return false;
  res.set_content_provider(static_cast<std::size_t>(size), ours.content_type,
                           [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buffer[64 * 1024];
                             in->clear();
                             in->seekg(static_cast<std::streamoff>(offset));
                             while (length > 0) {
                               std::size_t want = std::min(length, sizeof(buffer));
                               in->read(buffer, static_cast<std::streamsize>(want));
                               std::size_t got = static_cast<std::size_t>(in->gcount());
                               if (got == 0) return false;
                               if (!sink.write(buffer, got)) return false;
                               length -= got;
                             }
                             return true;
                           });
  return true;
}

void write_response(Response& ours, httplib::Response& res) {
  res.status = ours.status;
  for (const auto& [name, value] : ours.headers) res.headers.emplace(name, value);
  if (ours.stream) {
    write_event_stream(ours, res);
  } else if (ours.file) {
    if (!write_file(ours, res)) {
      res.status = 404;
      res.set_content(response_json_text(Json{{"detail", "File not found"}}), "application/json");
    }
  } else {
    res.set_content(ours.body, ours.content_type.empty() ? "text/plain" : ours.content_type);
  }
}

}  // namespace

std::string remove_double_slashes(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') {
      out.push_back('/');
      ++i;  // the pair becomes one slash; scanning resumes after it
      continue;
    }
    out.push_back(path[i]);
  }
  return out;
}

struct Server::Impl {
  Impl(const Router& r, ServerOptions o) : router(r), options(o) {}

  const Router& router;
  ServerOptions options;
  ListeningServer server;
  int port = -1;
  std::thread background;

  void handle(const httplib::Request& in, httplib::Response& out) {
    Request request = to_request(in);
    TraceContext parent = extract_trace_context(
        [&](std::string_view name) { return request.header(name).value_or(""); });
    Span span(request.method + " " + request.path, SpanKind::server, parent);
    span.set_attribute("http.method", request.method);
    span.set_attribute("http.target", request.raw_target);
    request.trace = span.context();
    request.request_id = span.context().trace_id_hex();

    Response response;
    router.dispatch(request, response);
    if (response.status >= 500) span.set_failed();
    response.set_header("request-id", request.request_id);
    write_response(response, out);
  }

  void configure() {
    server.new_task_queue = [min = options.min_threads, max = options.max_threads] {
      return new ElasticTaskQueue(min, max);
    };
    server.set_tcp_nodelay(true);
    // SO_REUSEADDR only: with SO_REUSEPORT a second studio would bind the same busy port and
    // silently share its connections.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.set_payload_max_length(options.payload_max_bytes);
    server.set_read_timeout(options.read_timeout_seconds);
    server.set_write_timeout(options.write_timeout_seconds);
    server.set_keep_alive_timeout(options.keep_alive_timeout_seconds);
    server.set_keep_alive_max_count(options.keep_alive_max_requests);

    server.set_pre_routing_handler([this](const httplib::Request& in, httplib::Response& out) {
      auto& req = const_cast<httplib::Request&>(in);
      // A request without Content-Length or chunked encoding has no body; the library would
      // otherwise wait for the connection to close and answer 400 before any route runs.
      if (expects_body(req.method) && !req.has_header("Content-Length") &&
          req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos) {
        req.set_header("Content-Length", "0");
      }
      // Responses are not compressed: the editor talks to the studio on the local machine, and a
      // compressed event stream would hold frames back in the compressor.
      req.headers.erase("Accept-Encoding");
      // Requests without a body are complete already: answer them here, which spares the
      // library's per-request regular-expression route match.
      if (!expects_body(req.method)) {
        handle(req, out);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    auto handler = [this](const httplib::Request& in, httplib::Response& out) { handle(in, out); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
          out.status = 500;
          out.set_content(response_json_text(Json{{"detail", "Internal Server Error"}}),
                          "application/json");
        });
  }
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {
  impl_->configure();
}

Server::~Server() {
  stop();
  if (impl_->background.joinable()) impl_->background.join();
}

void Server::bind(const std::string& host, int port) {
  if (port == 0) {
    int bound = impl_->server.bind_to_any_port(host);
    if (bound < 0) throw std::runtime_error("cannot listen on " + host + ": no free port");
    impl_->port = bound;
    impl_->server.widen_backlog();
    return;
  }
  if (!impl_->server.bind_to_port(host, port)) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                             ": the port is already in use or the address is not available");
  }
  impl_->port = port;
  impl_->server.widen_backlog();
}

int Server::port() const {
  return impl_->port;
}

bool Server::listen() {
  if (impl_->port < 0) throw std::logic_error("Server::listen before bind");
  return impl_->server.listen_after_bind();
}

int Server::start_in_background(const std::string& host, int port) {
  bind(host, port);
  impl_->background = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return impl_->port;
}

void Server::stop() {
  if (impl_->server.is_running()) impl_->server.stop();
}

bool Server::running() const {
  return impl_->server.is_running();
}

}  // namespace wendral::http
