// A minimal HTTP/1.1 server on 127.0.0.1 for tests of layers that do not link cpp-httplib.
// Header-only; each connection is answered by a handler on a thread of its own and closed after
// one exchange. Requests are recorded in arrival order; `requests()` may be read from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wendral::testing {

// One request as serve() parsed it from the socket.
struct RawRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when the client talks to a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Linear search by exact name, so callers must pass lower-case names. The first match wins, and
  // a missing header gives "".
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
};

// What a Handler returns. serve() writes it with Content-Length and Connection: close.
struct RawResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // The delay also applies before a hang-up.
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang_up = false;                // close the connection without any answer
};

// The parts of a multipart/form-data body, enough to check what a client sent.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

// Takes everything after "boundary=" in the content-type header as the boundary; with no boundary
// it returns nothing. Each part is a delimiter, CRLF, header lines up to a blank line, then data
// up to CRLF plus the next delimiter. Parsing stops at the closing delimiter or at the first
// incomplete part, and returns the parts found so far.
inline std::vector<FormPart> parse_multipart(const RawRequest& request) {
  std::vector<FormPart> parts;
  std::string type = request.header("content-type");
  size_t b = type.find("boundary=");
  if (b == std::string::npos) return parts;
  // For example, boundary=abc means each part starts at "--abc" and the body ends at "--abc--".
  std::string boundary = "--" + type.substr(b + 9);
  const std::string& body = request.body;
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    // A delimiter followed by "--" closes the body.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(pos, head_end - pos);
    size_t next = body.find("\r\n" + boundary, head_end + 4);
    if (next == std::string::npos) break;
    FormPart part;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    // Returns the text between the double quotes after key=, or "" when the key is absent.
    auto quoted = [&](const std::string& key) {
      size_t k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      size_t start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    part.name = quoted("name");
    part.filename = quoted("filename");
    std::string lowered = head;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t ct = lowered.find("content-type:");
    if (ct != std::string::npos) {
      // 13 is the length of "content-type:". The value is cut from the original head, so its case
      // is kept.
      size_t start = head.find_first_not_of(' ', ct + 13);
      part.content_type = head.substr(start, head.find("\r\n", start) - start);
    }
    parts.push_back(std::move(part));
    // next points at the CRLF before the delimiter. Skipping 2 bytes lands on the delimiter for
    // the next round.
    pos = next + 2;
  }
  return parts;
}

class LoopbackServer {
 public:
  using Handler = std::function<RawResponse(const RawRequest&)>;

  // Binds port 0 on loopback so the system picks a free port, which getsockname then reads back.
  // The acceptor starts at once.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("loopback server cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    // Set stopping_ first: the acceptor notices it within one 50 ms poll once the socket is
    // closed.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After the acceptor is joined, no worker can be added. Workers are then joined outside the
    // lock, each after its handler and any delay finish.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout makes the loop recheck stopping_ at least that often.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      // One thread per connection, kept until destruction.
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  // Returns false on end of stream or error, leaving the buffer unchanged.
  static bool read_more(int fd, std::string& buffer) {
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void serve(int client) {
    std::string data;
    size_t head_end;
    // Reads until the end of the headers is buffered. A connection that closes before then is
    // dropped and not recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(client, data)) return void(::close(client));
    RawRequest request;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // In "POST /x HTTP/1.1" the target is the text between the first and the last space.
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header lines start after the request line. A head with no CRLF has no headers.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Leading spaces of the value are skipped; the rest is kept as sent.
        size_t v = line.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
      }
      pos = end + 2;
    }
    data.erase(0, head_end + 4);
    std::string length = request.header("content-length");
    // Reads until content-length bytes have arrived or the peer closes. The body is cut to
    // whatever arrived, at most that length.
    if (!length.empty()) {
      size_t want = std::stoul(length);
      while (data.size() < want)
        if (!read_more(client, data)) break;
      request.body = data.substr(0, want);
    } else if (request.header("transfer-encoding") == "chunked") {
      size_t at = 0;
      for (;;) {
        size_t eol;
        while ((eol = data.find("\r\n", at)) == std::string::npos)
          if (!read_more(client, data)) return void(::close(client));
        size_t size = std::stoul(data.substr(at, eol - at), nullptr, 16);
        while (data.size() < eol + 2 + size + 2)
          if (!read_more(client, data)) return void(::close(client));
        if (size == 0) break;
        request.body.append(data, eol + 2, size);
        at = eol + 2 + size + 2;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so requests() shows it even while the handler or the
      // delay is still going.
      requests_.push_back(request);
    }
    RawResponse response = handler_(request);
    if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);
    if (!response.hang_up) {
      // The reason phrase is always "X".
      std::string out = "HTTP/1.1 " + std::to_string(response.status) +
                        " X\r\nContent-Type: " + response.content_type +
                        "\r\nContent-Length: " + std::to_string(response.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + response.body;
      size_t sent = 0;
      while (sent < out.size()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. A failed send ends the write, and
        // the socket is closed anyway.
        ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(client);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<RawRequest> requests_;
};

}  // namespace wendral::testing
