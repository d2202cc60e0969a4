#include "servers/http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <vector>

#include "infra/text.h"

namespace wendral::http {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;

namespace {

// The comma-separated elements of every value of a header, trimmed, empty ones left out.
std::vector<std::string> header_list(const HeaderMap& headers, const std::string& name) {
  std::vector<std::string> out;
  auto [begin, end] = headers.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    std::string_view value = it->second;
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = trim_blanks(value.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool has_token(const HeaderMap& headers, const std::string& name, std::string_view token) {
  for (const std::string& item : header_list(headers, name)) {
    if (lower(item) == token) return true;
  }
  return false;
}

// Any error code stops Beast's parser; the refusal set beside it says what the client is told.
const error_code kStop = beast_http::error::bad_value;

}  // namespace

bool WireRequest::wants_keep_alive() const {
  if (has_token(headers, "Connection", "close")) return false;
  if (minor_version == 0) return has_token(headers, "Connection", "keep-alive");
  return true;
}

bool WireRequest::expects_continue() const {
  auto it = headers.find("Expect");
  return minor_version >= 1 && it != headers.end() &&
         lower(trim_blanks(it->second)) == "100-continue";
}

struct RequestParser::Impl {
  enum class State { idle, head, head_done, body, done, refused };

  // Beast's parser with our callbacks: the head goes into `request`, body bytes to the sink or
  // to `request.body`. A new one per request (Beast's parsers are not reusable).
  class Beast : public beast_http::basic_parser<true> {
   public:
    explicit Beast(Impl& owner) : owner_(owner) {}

   private:
    void on_request_impl(beast_http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version, error_code&) override {
      owner_.request.method = std::string(method);
      owner_.request.target = std::string(target);
      owner_.request.minor_version = version == 10 ? 0 : 1;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
      ec = kStop;
    }
    void on_field_impl(beast_http::field, boost::beast::string_view name,
                       boost::beast::string_view value, error_code& ec) override {
      if (owner_.state != State::head) return;  // chunked trailers are read and dropped
      // Beast joins folded lines in a buffer of its own; unfolded values point into our input.
      if (!value.empty() &&
          (value.data() < owner_.input_begin || value.data() >= owner_.input_end)) {
        ec = owner_.stop(400, "Folded header lines are not supported");
        return;
      }
      if (++owner_.header_count > owner_.limits.max_header_count) {
        ec = owner_.stop(431, "More than " + std::to_string(owner_.limits.max_header_count) +
                                  " request headers");
        return;
      }
      owner_.request.headers.emplace(std::string(name), std::string(value));
    }
    void on_header_impl(error_code& ec) override { ec = owner_.check_head(); }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
      ec = owner_.deliver(std::string_view(body.data(), body.size()));
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                              error_code& ec) override {
      if (size > 0 && owner_.body_bytes + size > owner_.body_limit.max_bytes) {
        ec = owner_.stop(413, owner_.body_limit.too_large_detail);
      }
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code& ec) override {
      ec = owner_.deliver(std::string_view(body.data(), body.size()));
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Impl& owner_;
  };

  explicit Impl(Limits l) : limits(l) {}

  Limits limits;
  State state = State::idle;
  std::optional<Beast> beast;
  WireRequest request;
  Refusal refusal;
  bool refusal_set = false;
  BodyLimit body_limit;
  std::shared_ptr<BodySink> sink;
  std::size_t body_bytes = 0;
  std::size_t header_count = 0;
  std::size_t head_bytes = 0;  // head bytes consumed by earlier calls
  const char* input_begin = nullptr;
  const char* input_end = nullptr;

  error_code stop(int status, std::string detail) {
    refusal = Refusal{status, std::move(detail)};
    refusal_set = true;
    return kStop;
  }

  Status refuse(int status, std::string detail) {
    if (!refusal_set) stop(status, std::move(detail));
    state = State::refused;
    sink.reset();  // a sink removes what it wrote when it goes
    return Status::refused;
  }

  // Framing that a proxy and the studio could read differently is refused, as is an HTTP/1.1
  // request that does not name its host exactly once.
  error_code check_head() {
    const HeaderMap& headers = request.headers;
    std::size_t lengths = headers.count("Content-Length");
    if (headers.count("Transfer-Encoding") > 0) {
      if (lengths > 0) {
        return stop(400, "A request may not carry both Content-Length and Transfer-Encoding");
      }
      std::vector<std::string> codings = header_list(headers, "Transfer-Encoding");
      if (codings.size() != 1 || lower(codings.front()) != "chunked") {
        std::string named = codings.empty() ? "" : codings.back();
        return stop(501, "Transfer-Encoding '" + named + "' is not supported (only chunked)");
      }
      request.chunked = true;
    }
    if (lengths > 0 && beast->content_length()) {
      request.content_length = static_cast<std::size_t>(*beast->content_length());
    }
    std::size_t hosts = headers.count("Host");
    if (hosts > 1) return stop(400, "A request may carry only one Host header");
    if (hosts == 0 && request.minor_version == 1) {
      return stop(400, "An HTTP/1.1 request must carry a Host header");
    }
    return {};
  }

  error_code deliver(std::string_view bytes) {
    body_bytes += bytes.size();
    if (sink) {
      if (auto refused = sink->write(bytes)) return stop(refused->status, refused->detail);
      return {};
    }
    std::string& body = request.body;
    std::size_t need = body.size() + bytes.size();
    if (need > body.capacity()) {
      // Grow by doubling, but never past the declared length: a 50 MB body costs 50 MB here.
      std::size_t target = std::max(need, body.capacity() * 2);
      if (request.content_length)
        target = std::max(need, std::min(target, *request.content_length));
      body.reserve(target);
    }
    body.append(bytes);
    return {};
  }

  // The refusal for one of Beast's own errors.
  Status refuse_for(const error_code& ec, std::string_view input) {
    namespace e = beast_http;
    if (ec == e::error::header_limit) {
      return refuse(431, "Request headers are larger than " +
                             std::to_string(limits.max_header_bytes) + " bytes");
    }
    if (ec == e::error::bad_version) {
      // "GET / HTTP/2.0" names a version we do not speak; "GET /a b HTTP/1.1" is no request line.
      std::string_view line = input.substr(0, input.find("\r\n"));
      std::size_t sp1 = line.find(' ');
      std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos && line.find(' ', sp2 + 1) == std::string_view::npos &&
          line.substr(sp2 + 1, 5) == "HTTP/") {
        return refuse(
            505, "HTTP version '" + std::string(line.substr(sp2 + 1, 16)) + "' is not supported");
      }
      return refuse(400, "Malformed request line");
    }
    if (ec == e::error::bad_method || ec == e::error::bad_target) {
      return refuse(400, "Malformed request line");
    }
    if (ec == e::error::bad_content_length || ec == e::error::multiple_content_length) {
      if (request.headers.count("Transfer-Encoding") > 0) {
        return refuse(400, "A request may not carry both Content-Length and Transfer-Encoding");
      }
      return refuse(400, "Invalid Content-Length: one decimal length is allowed");
    }
    if (ec == e::error::bad_transfer_encoding) {
      if (request.headers.count("Content-Length") > 0) {
        return refuse(400, "A request may not carry both Content-Length and Transfer-Encoding");
      }
      return refuse(501, "Transfer-Encoding is not supported (only one chunked)");
    }
    if (ec == e::error::bad_chunk || ec == e::error::bad_chunk_extension) {
      return refuse(400, "Invalid chunked body framing");
    }
    if (ec == e::error::bad_field || ec == e::error::bad_value || ec == e::error::bad_line_ending) {
      return refuse(400, state == State::head ? "Malformed header line" : "Malformed chunked body");
    }
    return refuse(400, "Malformed request");
  }

  // One call of Beast's parser over the whole input, then one erase of what it took.
  Status put(std::string& input) {
    error_code ec;
    input_begin = input.data();
    input_end = input.data() + input.size();
    std::size_t used = beast->put(boost::asio::const_buffer(input.data(), input.size()), ec);
    input_begin = input_end = nullptr;
    if (refusal_set) return refuse(refusal.status, refusal.detail);
    if (ec && ec != beast_http::error::need_more) return refuse_for(ec, input);
    input.erase(0, used);
    if (state == State::head && !beast->is_header_done()) {
      // Beast bounds what one call sees; fields taken a few at a time are counted here.
      head_bytes += used;
      if (head_bytes + input.size() > limits.max_header_bytes) {
        return refuse(431, "Request headers are larger than " +
                               std::to_string(limits.max_header_bytes) + " bytes");
      }
    }
    return Status::incomplete;
  }
};

RequestParser::RequestParser() : RequestParser(Limits{}) {}
RequestParser::RequestParser(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestParser::~RequestParser() = default;

bool RequestParser::started() const {
  return impl_->state != Impl::State::idle;
}

bool RequestParser::in_body() const {
  return impl_->state == Impl::State::body && !impl_->beast->is_done();
}

std::size_t RequestParser::body_bytes() const {
  return impl_->body_bytes;
}

const WireRequest& RequestParser::head() const {
  return impl_->request;
}

const Refusal& RequestParser::refusal() const {
  return impl_->refusal;
}

WireRequest RequestParser::take() {
  Impl& s = *impl_;
  WireRequest out = std::move(s.request);
  out.sink = std::move(s.sink);
  s.request = WireRequest{};
  s.state = Impl::State::idle;
  s.beast.reset();
  s.body_limit = BodyLimit{};
  s.body_bytes = 0;
  s.header_count = 0;
  s.head_bytes = 0;
  return out;
}

void RequestParser::refuse_request(int status, const Json& detail) {
  Impl& s = *impl_;
  s.refusal_set = false;
  s.refuse(status, detail.is_string() ? detail.get<std::string>() : detail.dump());
  s.refusal.detail_json = detail;
}

bool RequestParser::limit_body(BodyLimit limit, std::shared_ptr<BodySink> sink) {
  Impl& s = *impl_;
  s.body_limit = std::move(limit);
  s.sink = std::move(sink);
  if (s.request.content_length && *s.request.content_length > s.body_limit.max_bytes) {
    s.refuse(413, s.body_limit.too_large_detail);
    return false;
  }
  s.beast->eager(true);         // from here on one call reads every byte that is there
  s.state = Impl::State::body;  // an empty body still passes the sink's finish
  return true;
}

RequestParser::Status RequestParser::parse(std::string& input) {
  Impl& s = *impl_;
  while (true) {
    switch (s.state) {
      case Impl::State::idle: {
        // Blank lines between requests are tolerated (some clients send one after a body).
        std::size_t skip = input.find_first_not_of("\r\n");
        if (skip == std::string::npos) {
          input.clear();
          return Status::incomplete;
        }
        input.erase(0, skip);
        s.beast.emplace(s);
        s.beast->header_limit(static_cast<std::uint32_t>(s.limits.max_header_bytes));
        s.beast->body_limit(boost::none);  // the caller's cap applies, with its own detail
        s.refusal_set = false;
        s.state = Impl::State::head;
        break;
      }
      case Impl::State::head: {
        if (Status status = s.put(input); status == Status::refused) return status;
        if (!s.beast->is_header_done()) return Status::incomplete;
        s.state = Impl::State::head_done;
        return Status::head_complete;
      }
      case Impl::State::head_done:
        // The caller set no limit: the body is read into memory without a cap.
        limit_body({});
        break;
      case Impl::State::body: {
        if (!s.beast->is_done()) {
          if (Status status = s.put(input); status == Status::refused) return status;
          if (!s.beast->is_done()) return Status::incomplete;
        }
        if (s.sink) {
          if (auto refused = s.sink->finish()) return s.refuse(refused->status, refused->detail);
        }
        s.state = Impl::State::done;
        return Status::complete;
      }
      case Impl::State::done:
        return Status::complete;
      case Impl::State::refused:
        return Status::refused;
    }
  }
}

}  // namespace wendral::http
