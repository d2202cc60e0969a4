/*
 * Runs a Boost.Beast server on a free loopback port. One thread accepts connections and starts a
 * worker thread for each. The worker reads one HTTP request and then either upgrades it to a
 * WebSocket session, streams a large generated file, or answers from the script and closes. All
 * scripted state, recorded calls and the per-client sessions live in Impl under one mutex. One
 * condition variable wakes sessions when queue() adds frames for their client or when the fake
 * stops. A prompt gets WebSocket messages only if a socket with its client_id is already open when
 * it is posted. Teardown sets stopping, wakes the accept call with a dummy connection and joins
 * every thread.
 */
#include "fakes/fake_comfyui.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "infra/encoding.h"

namespace wendral::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Splits the part after '?' on '&' and form-decodes each key and value. A key without '=' maps to
// "", a repeated key keeps its last value, and a target with no '?' gives an empty map. Example:
// "/view?filename=a.png&type=output" gives filename a.png and type output.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> query;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return query;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    query[wendral::form_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : wendral::form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

// One frame for a WebSocket session to send; `end` closes the session as the drop mode says.
struct Frame {
  // Selects a binary rather than a text WebSocket message; data is not sent for an end frame.
  bool binary = false;
  std::string data;
  bool end = false;
  SocketDrop drop = SocketDrop::none;
};

}  // namespace

struct FakeComfyUI::Impl {
  struct Session {
    std::deque<Frame> frames;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // by client id

  // Any status other than 200 makes queue() reject every prompt, with prompt_body as the raw
  // response body.
  int prompt_status = 200;
  std::string prompt_body;
  Json history_status = {
      {"status_str", "success"}, {"completed", true}, {"messages", Json::array()}};
  Json history_outputs = Json::object();
  // Keyed by folder type, subfolder and filename, matching the type, subfolder and filename query
  // parameters of /view.
  std::map<std::tuple<std::string, std::string, std::string>, std::string> files;
  // Files of a given size whose bytes are made as they are sent (a pattern), never held.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> large_files;
  SocketDrop drop = SocketDrop::none;
  int check_exist_status = 200;
  bool check_exist = true;
  Json export_reply = {{"success", false}, {"message", "no export scripted"}};
  int next_prompt = 1;
  std::vector<ComfyCall> calls;
  std::vector<Json> prompts;
  std::vector<std::string> socket_clients;

  // stopping is checked after every accept, so the destructor's dummy connection ends the loop.
  // Accept errors are skipped and the loop waits again. Worker threads stay in workers until the
  // destructor joins them.
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code error;
      acceptor.accept(socket, error);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (error) continue;
      // The socket is moved into a shared_ptr captured by the worker, which moves it on into
      // serve.
      workers.emplace_back([this, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
        serve(std::move(*s));
      });
    }
  }

  // Handles exactly one request per connection. A plain response goes out with keep-alive off and
  // the socket shut down both ways, so the client sees the connection end after the body. A failed
  // read drops the connection without a reply.
  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    if (websocket::is_upgrade(request)) return serve_socket(std::move(socket), request);
    // Checked before answer(), so a key registered with add_large_file is streamed even if
    // add_file also has it.
    if (std::optional<std::size_t> size = large_file_size(request))
      return serve_large_file(std::move(socket), *size);
    http::response<http::string_body> response = answer(request);
    response.keep_alive(false);
    response.prepare_payload();
    http::write(socket, response, error);
    socket.shutdown(tcp::socket::shutdown_both, error);
  }

  // Matches only a GET /view whose type, subfolder and filename name a large file; absent
  // parameters count as empty strings. It records the call itself, because such requests never
  // reach answer().
  std::optional<std::size_t> large_file_size(const http::request<http::string_body>& request) {
    std::string target(request.target());
    if (request.method() != http::verb::get || target.substr(0, target.find('?')) != "/view")
      return std::nullopt;
    auto query = query_of(target);
    std::lock_guard lock(mutex);
    auto it = large_files.find({query["type"], query["subfolder"], query["filename"]});
    if (it == large_files.end()) return std::nullopt;
    calls.push_back({"GET", target, Json()});
    return it->second;
  }

  // Writes the status line and headers by hand so the body can go out in pieces without the whole
  // file ever being held. Example: a size of 2 MiB + 10 sends two full 1 MiB chunks and then the
  // first 10 bytes of the chunk, so the pattern restarts at each MiB. Any write error ends the
  // loop.
  static void serve_large_file(tcp::socket socket, std::size_t size) {
    beast::error_code error;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: " +
                       std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head), error);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
    for (std::size_t sent = 0; sent < size && !error;) {
      std::size_t n = std::min(chunk.size(), size - sent);
      asio::write(socket, asio::buffer(chunk.data(), n), error);
      sent += n;
    }
    socket.shutdown(tcp::socket::shutdown_both, error);
  }

  void serve_socket(tcp::socket socket, const http::request<http::string_body>& request) {
    std::string target(request.target());
    // A socket without clientId registers under the empty id.
    std::string client_id = query_of(target)["clientId"];
    auto session = std::make_shared<Session>();
    {
      std::lock_guard lock(mutex);
      calls.push_back({"GET", target, nullptr});
      socket_clients.push_back(client_id);
      // The session is published before the handshake, so any prompt posted from now on queues
      // frames for it. A later socket with the same client id replaces this one in the map, and
      // only the newest socket receives new frames.
      sessions[client_id] = session;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::error_code error;
    ws.accept(request, error);
    if (error) return;
    for (;;) {
      Frame frame;
      {
        std::unique_lock lock(mutex);
        // Blocks without the mutex until queue() adds frames or the destructor sets stopping;
        // stopping wins over frames still queued.
        changed.wait(lock, [&] { return stopping || !session->frames.empty(); });
        if (stopping) break;
        frame = std::move(session->frames.front());
        session->frames.pop_front();
      }
      // An end frame finishes the session. close_frame sends a WebSocket close with going_away,
      // and hang_up closes the TCP socket so the client gets no close frame.
      if (frame.end) {
        if (frame.drop == SocketDrop::close_frame)
          ws.close(websocket::close_code::going_away, error);
        if (frame.drop == SocketDrop::hang_up) ws.next_layer().close(error);
        break;
      }
      ws.binary(frame.binary);
      ws.write(asio::buffer(frame.data), error);
      if (error) break;
    }
    std::lock_guard lock(mutex);
    // Erases the entry only if it is still this session, so a newer socket with the same client id
    // keeps its registration.
    if (sessions[client_id] == session) sessions.erase(client_id);
  }

  static http::response<http::string_body> reply(int status, const std::string& body,
                                                 const std::string& type = "application/json") {
    // 11 is Beast's encoding of HTTP/1.1.
    http::response<http::string_body> response{static_cast<http::status>(status), 11};
    response.set(http::field::content_type, type);
    response.body() = body;
    return response;
  }

  // Records every request, unknown ones included, before dispatching on method and path; a body
  // that is not JSON is recorded as null.
  http::response<http::string_body> answer(const http::request<http::string_body>& request) {
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    std::string method(request.method_string());
    Json body = try_parse_json(request.body()).value_or(Json());
    std::unique_lock lock(mutex);
    calls.push_back({method, target, body});
    if (method == "POST" && path == "/prompt") return queue(body);
    if (method == "GET" && path.starts_with("/history/")) {
      // 9 is the length of "/history/", so the rest of the path is the prompt id. Any id, known or
      // not, gets an entry with the scripted status and outputs, keyed by that id.
      std::string id = wendral::form_decode(path.substr(9));
      Json entry = {
          {"prompt", Json::array()}, {"outputs", history_outputs}, {"status", history_status}};
      return reply(200, dumps(Json{{id, entry}}));
    }
    if (method == "GET" && path == "/view") {
      auto query = query_of(target);
      auto it = files.find({query["type"], query["subfolder"], query["filename"]});
      // A file that was never added answers 404 with an empty JSON object.
      if (it == files.end()) return reply(404, "{}");
      return reply(200, it->second, "application/octet-stream");
    }
    if (method == "POST" && path == "/wendral/check_exist")
      return reply(check_exist_status, dumps(Json{{"exist", check_exist}}));
    if (method == "POST" && path == "/wendral/export") return reply(200, dumps(export_reply));
    if (method == "POST" && path == "/wendral/inspect_version")
      return reply(200, R"({"comfyui": "0.3.10", "plugin": "1.2.0"})");
    return reply(404, R"({"error": "not found"})");
  }

  // Called with the mutex held.
  http::response<http::string_body> queue(const Json& body) {
    // The prompt is recorded even when it is then rejected, and a rejection does not use up a
    // prompt number.
    prompts.push_back(body);
    if (prompt_status != 200) return reply(prompt_status, prompt_body);
    std::string prompt_id = "prompt-" + std::to_string(next_prompt++);
    std::string client_id = body.value("client_id", "");
    // If no WebSocket with this client_id is open now, the run still answers with a prompt id, but
    // its socket messages are never sent.
    auto it = sessions.find(client_id);
    if (it != sessions.end()) {
      auto& frames = it->second->frames;
      auto text = [&](Json message) { frames.push_back({false, dumps(message)}); };
      // The length is passed explicitly because the payload begins with zero bytes, which would
      // end a C string. Clients must cope with this binary message before the text ones.
      frames.push_back({true, std::string("\x00\x00\x00\x01preview", 11)});
      text({{"type", "status"}, {"data", {{"status", {{"exec_info", {{"queue_remaining", 1}}}}}}}});
      // An executing message for another prompt id, so a client has to filter on its own prompt_id
      // rather than stop at any completion.
      text({{"type", "executing"}, {"data", {{"node", nullptr}, {"prompt_id", "someone-else"}}}});
      text({{"type", "progress"}, {"data", {{"value", 1}, {"max", 2}, {"prompt_id", prompt_id}}}});
      // With a drop mode set, the run stops after progress 1 of 2 and the session ends as that
      // mode says, so no completion is ever sent.
      if (drop != SocketDrop::none) {
        frames.push_back({false, "", true, drop});
      } else {
        text(
            {{"type", "progress"}, {"data", {{"value", 2}, {"max", 2}, {"prompt_id", prompt_id}}}});
        text({{"type", "executing"}, {"data", {{"node", "9"}, {"prompt_id", prompt_id}}}});
        text({{"type", "executing"}, {"data", {{"node", nullptr}, {"prompt_id", prompt_id}}}});
      }
      // Wakes the session thread waiting for frames.
      changed.notify_all();
    }
    // number is the counter after it was advanced: the first prompt gets the id prompt-1 and the
    // number 2.
    return reply(200, dumps(Json{{"prompt_id", prompt_id},
                                 {"number", next_prompt},
                                 {"node_errors", Json::object()}}));
  }
};

// Binding port 0 lets the OS pick a free port, which is then read back. These Asio overloads throw
// on failure.
FakeComfyUI::FakeComfyUI() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

// The order matters. stopping and the notify end every WebSocket session. The dummy connection
// unblocks accept, so the accept thread sees stopping and exits, and only then is workers
// complete. Workers are swapped out and joined outside the lock, because a finishing session locks
// the mutex to drop its entry.
FakeComfyUI::~FakeComfyUI() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  // Wakes the blocking accept.
  {
    asio::io_context io;
    tcp::socket poke(io);
    beast::error_code ignored;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ignored);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
}

int FakeComfyUI::port() const {
  return impl_->port;
}
std::string FakeComfyUI::api() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Applies to every later /prompt until changed; setting status 200 resumes queuing runs.
void FakeComfyUI::set_prompt_reply(int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->prompt_status = status;
  impl_->prompt_body = std::move(body);
}

void FakeComfyUI::set_history(Json status, Json outputs) {
  std::lock_guard lock(impl_->mutex);
  impl_->history_status = std::move(status);
  impl_->history_outputs = std::move(outputs);
}

// Replaces any earlier bytes under the same key. The subfolder must match the request exactly,
// which means empty when the request gives none.
void FakeComfyUI::add_file(const std::string& folder_type, const std::string& subfolder,
                           const std::string& filename, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[{folder_type, subfolder, filename}] = std::move(bytes);
}

void FakeComfyUI::add_large_file(const std::string& folder_type, const std::string& subfolder,
                                 const std::string& filename, std::size_t size) {
  std::lock_guard lock(impl_->mutex);
  impl_->large_files[{folder_type, subfolder, filename}] = size;
}

// Read when a prompt is queued, so it affects only runs posted afterwards.
void FakeComfyUI::set_socket_drop(SocketDrop drop) {
  std::lock_guard lock(impl_->mutex);
  impl_->drop = drop;
}

void FakeComfyUI::set_check_exist(int status, bool exist) {
  std::lock_guard lock(impl_->mutex);
  impl_->check_exist_status = status;
  impl_->check_exist = exist;
}

void FakeComfyUI::set_export_reply(Json reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->export_reply = std::move(reply);
}

std::vector<ComfyCall> FakeComfyUI::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::vector<Json> FakeComfyUI::prompts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->prompts;
}

std::vector<std::string> FakeComfyUI::socket_clients() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->socket_clients;
}

}  // namespace wendral::testing
