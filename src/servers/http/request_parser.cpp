#include "servers/http/request_parser.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "infra/text.h"

namespace wendral::http {

namespace {

constexpr std::size_t kMaxChunkSizeLine = 1024;

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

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

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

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

RequestParser::Status RequestParser::refuse(int status, std::string detail) {
  state_ = State::refused;
  refusal_ = Refusal{status, std::move(detail)};
  return Status::refused;
}

bool RequestParser::in_body() const {
  return state_ == State::fixed_body || state_ == State::chunk_size ||
         state_ == State::chunk_data || state_ == State::chunk_data_end ||
         state_ == State::trailers;
}

WireRequest RequestParser::take() {
  WireRequest out = std::move(request_);
  request_ = WireRequest{};
  state_ = State::idle;
  body_limit_ = BodyLimit{};
  scanned_ = 0;
  chunk_remaining_ = 0;
  trailer_bytes_ = 0;
  return out;
}

RequestParser::Status RequestParser::parse(std::string& input) {
  while (true) {
    switch (state_) {
      case State::idle: {
        // Blank lines between requests are tolerated (some clients send one after a body).
        std::size_t skip = input.find_first_not_of("\r\n");
        if (skip == std::string::npos) {
          input.clear();
          return Status::incomplete;
        }
        input.erase(0, skip);
        state_ = State::head;
        scanned_ = 0;
        break;
      }
      case State::head:
        return parse_head(input);
      case State::head_done:
        // The caller set no limit: the body is read without a cap.
        if (Status status = frame_body(); status != Status::incomplete) return status;
        break;
      case State::fixed_body:
        return parse_fixed_body(input);
      case State::chunk_size:
      case State::chunk_data:
      case State::chunk_data_end:
      case State::trailers:
        return parse_chunked_body(input);
      case State::done:
        return Status::complete;
      case State::refused:
        return Status::refused;
    }
  }
}

RequestParser::Status RequestParser::parse_head(std::string& input) {
  // The head ends at the first empty line ("\r\n\r\n", or "\n\n" from lenient clients).
  std::size_t i = scanned_;
  std::size_t block_end = std::string::npos;
  std::size_t consumed = 0;
  for (; i < input.size(); ++i) {
    if (input[i] != '\n') continue;
    if (i + 1 >= input.size()) break;
    if (input[i + 1] == '\n') {
      block_end = i;
      consumed = i + 2;
      break;
    }
    if (input[i + 1] == '\r') {
      if (i + 2 >= input.size()) break;
      if (input[i + 2] == '\n') {
        block_end = i;
        consumed = i + 3;
        break;
      }
    }
  }
  if (block_end == std::string::npos) {
    scanned_ = i;
    if (input.size() > limits_.max_header_bytes) {
      return refuse(431, "Request headers are larger than " +
                             std::to_string(limits_.max_header_bytes) + " bytes");
    }
    return Status::incomplete;
  }
  if (consumed > limits_.max_header_bytes) {
    return refuse(431, "Request headers are larger than " +
                           std::to_string(limits_.max_header_bytes) + " bytes");
  }
  bool ok = parse_head_block(std::string_view(input).substr(0, block_end));
  input.erase(0, consumed);
  if (!ok) return Status::refused;
  state_ = State::head_done;
  return Status::head_complete;
}

bool RequestParser::parse_head_block(std::string_view block) {
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t nl = block.find('\n');
    lines.push_back(strip_cr(block.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }

  std::string_view line = lines.front();
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    refuse(400, "Malformed request line");
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || has_control_char(target)) {
    refuse(400, "Malformed request line");
    return false;
  }
  if (version == "HTTP/1.1") {
    request_.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    request_.minor_version = 0;
  } else {
    refuse(version.substr(0, 5) == "HTTP/" ? 505 : 400,
           "HTTP version '" + std::string(version) + "' is not supported");
    return false;
  }
  request_.method = std::string(method);
  request_.target = std::string(target);

  if (lines.size() - 1 > limits_.max_header_count) {
    refuse(431, "More than " + std::to_string(limits_.max_header_count) + " request headers");
    return false;
  }
  for (std::size_t n = 1; n < lines.size(); ++n) {
    std::string_view header = lines[n];
    if (!header.empty() && (header.front() == ' ' || header.front() == '\t')) {
      refuse(400, "Folded header lines are not supported");
      return false;
    }
    std::size_t colon = header.find(':');
    std::string_view name = header.substr(0, colon);
    if (colon == std::string_view::npos || !is_token(name)) {
      refuse(400, "Malformed header line '" + std::string(header.substr(0, 64)) + "'");
      return false;
    }
    std::string_view value = trim_blanks(header.substr(colon + 1));
    if (has_control_char(value)) {
      refuse(400, "Control character in header '" + std::string(name) + "'");
      return false;
    }
    request_.headers.emplace(std::string(name), std::string(value));
  }
  return true;
}

bool RequestParser::limit_body(BodyLimit limit) {
  body_limit_ = std::move(limit);
  return frame_body() != Status::refused;
}

// Decides how the body is delimited. Both headers at once, or a coding other than "chunked",
// could let a proxy and the studio see different requests in the same bytes: refused.
RequestParser::Status RequestParser::frame_body() {
  std::vector<std::string> codings = header_list(request_.headers, "Transfer-Encoding");
  std::vector<std::string> lengths = header_list(request_.headers, "Content-Length");
  if (request_.headers.count("Transfer-Encoding") > 0) {
    if (!lengths.empty()) {
      return refuse(400, "A request may not carry both Content-Length and Transfer-Encoding");
    }
    if (codings.size() != 1 || lower(codings.front()) != "chunked") {
      std::string named = codings.empty() ? "" : codings.back();
      return refuse(501, "Transfer-Encoding '" + named + "' is not supported (only chunked)");
    }
    request_.chunked = true;
    state_ = State::chunk_size;
    return Status::incomplete;
  }
  if (request_.headers.count("Content-Length") > 0) {
    const std::string& first = lengths.empty() ? std::string() : lengths.front();
    bool digits = !first.empty() && first.size() <= 18 &&
                  first.find_first_not_of("0123456789") == std::string::npos;
    bool same = std::all_of(lengths.begin(), lengths.end(),
                            [&](const std::string& v) { return v == first; });
    if (!digits || !same) return refuse(400, "Invalid Content-Length '" + first + "'");
    request_.content_length = static_cast<std::size_t>(std::stoull(first));
    if (*request_.content_length > body_limit_.max_bytes) {
      return refuse(413, body_limit_.too_large_detail);
    }
    if (*request_.content_length > 0) {
      state_ = State::fixed_body;
      return Status::incomplete;
    }
  }
  state_ = State::done;
  return Status::complete;
}

void RequestParser::append_body(std::string_view bytes) {
  std::string& body = request_.body;
  std::size_t need = body.size() + bytes.size();
  if (need > body.capacity()) {
    // Grow by doubling, but never past the declared length: a 50 MB body costs 50 MB here.
    std::size_t target = std::max(need, body.capacity() * 2);
    if (request_.content_length)
      target = std::max(need, std::min(target, *request_.content_length));
    body.reserve(target);
  }
  body.append(bytes);
}

RequestParser::Status RequestParser::parse_fixed_body(std::string& input) {
  std::size_t remaining = *request_.content_length - request_.body.size();
  std::size_t take = std::min(remaining, input.size());
  append_body(std::string_view(input).substr(0, take));
  input.erase(0, take);
  if (request_.body.size() < *request_.content_length) return Status::incomplete;
  state_ = State::done;
  return Status::complete;
}

RequestParser::Status RequestParser::parse_chunked_body(std::string& input) {
  while (true) {
    switch (state_) {
      case State::chunk_size: {
        std::size_t nl = input.find('\n');
        if (nl == std::string::npos) {
          if (input.size() > kMaxChunkSizeLine) return refuse(400, "Chunk size line too long");
          return Status::incomplete;
        }
        std::string_view line = strip_cr(std::string_view(input).substr(0, nl));
        std::string_view size_text = trim_blanks(line.substr(0, line.find(';')));
        if (size_text.empty() || size_text.size() > 15 ||
            size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
          return refuse(400, "Invalid chunk size '" + std::string(size_text.substr(0, 32)) + "'");
        }
        std::size_t size = std::stoull(std::string(size_text), nullptr, 16);
        input.erase(0, nl + 1);
        if (size == 0) {
          state_ = State::trailers;
          break;
        }
        if (request_.body.size() + size > body_limit_.max_bytes) {
          return refuse(413, body_limit_.too_large_detail);
        }
        chunk_remaining_ = size;
        state_ = State::chunk_data;
        break;
      }
      case State::chunk_data: {
        std::size_t take = std::min(chunk_remaining_, input.size());
        append_body(std::string_view(input).substr(0, take));
        input.erase(0, take);
        chunk_remaining_ -= take;
        if (chunk_remaining_ > 0) return Status::incomplete;
        state_ = State::chunk_data_end;
        break;
      }
      case State::chunk_data_end: {
        if (input.empty()) return Status::incomplete;
        if (input[0] == '\r') {
          if (input.size() < 2) return Status::incomplete;
          if (input[1] != '\n') return refuse(400, "Chunk data not followed by CRLF");
          input.erase(0, 2);
        } else if (input[0] == '\n') {
          input.erase(0, 1);
        } else {
          return refuse(400, "Chunk data not followed by CRLF");
        }
        state_ = State::chunk_size;
        break;
      }
      case State::trailers: {
        // Trailer fields are read and dropped; they count against the header limit.
        std::size_t nl = input.find('\n');
        if (nl == std::string::npos) {
          if (trailer_bytes_ + input.size() > limits_.max_header_bytes) {
            return refuse(431, "Request trailers are larger than " +
                                   std::to_string(limits_.max_header_bytes) + " bytes");
          }
          return Status::incomplete;
        }
        bool last = strip_cr(std::string_view(input).substr(0, nl)).empty();
        trailer_bytes_ += nl + 1;
        input.erase(0, nl + 1);
        if (last) {
          state_ = State::done;
          return Status::complete;
        }
        break;
      }
      default:
        return Status::incomplete;
    }
  }
}

}  // namespace wendral::http
