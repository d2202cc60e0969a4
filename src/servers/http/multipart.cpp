#include "servers/http/multipart.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "infra/text.h"

namespace wendral::http {

namespace {

// The value before the first ";" and the "name=value" parameters after it (names lower-cased,
// quoted values without their quotes). A ";" inside quotes does not split.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [key, text] : params) {
      if (key == name) return text;
    }
    return std::nullopt;
  }
};

HeaderValue parse_header_value(std::string_view text) {
  HeaderValue out;
  std::size_t semi = text.find(';');
  out.value = lower(trim_blanks(text.substr(0, semi)));
  std::size_t pos = semi == std::string_view::npos ? text.size() : semi + 1;
  while (pos < text.size()) {
    std::size_t eq = text.find('=', pos);
    std::size_t next_semi = text.find(';', pos);
    if (eq == std::string_view::npos || (next_semi != std::string_view::npos && next_semi < eq)) {
      pos = next_semi == std::string_view::npos ? text.size() : next_semi + 1;
      continue;  // a parameter without a value
    }
    std::string key = lower(trim_blanks(text.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      // Browsers send a quote inside a name as %22 and never escape with a backslash: it is part
      // of the name (a Windows path like "..\x.png" must reach the upload's own checks).
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) value.push_back(text[pos]);
      std::size_t after = text.find(';', pos);
      pos = after == std::string_view::npos ? text.size() : after + 1;
    } else {
      std::size_t end = text.find(';', pos);
      value = std::string(trim_blanks(text.substr(pos, end - pos)));
      pos = end == std::string_view::npos ? text.size() : end + 1;
    }
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "utf-8''na%C3%AFve.txt" (RFC 5987) -> "naïve.txt"; the text unchanged when it has no charset.
std::string decode_extended_value(const std::string& text) {
  std::size_t quote = text.find("''");
  if (quote == std::string::npos) return text;
  std::string out;
  for (std::size_t i = quote + 2; i < text.size(); ++i) {
    int hi = 0;
    int lo = 0;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

FormPart parse_part(std::string_view head, std::string_view content, std::size_t number) {
  FormPart part;
  bool has_disposition = false;
  while (!head.empty()) {
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      throw MultipartError("malformed multipart body: part " + std::to_string(number) +
                           " has a header line without ':'");
    }
    std::string name = lower(trim_blanks(line.substr(0, colon)));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (name == "content-type") {
      part.content_type = std::string(value);
    } else if (name == "content-disposition") {
      HeaderValue disposition = parse_header_value(value);
      has_disposition = true;
      part.name = disposition.param("name").value_or("");
      if (auto extended = disposition.param("filename*")) {
        part.filename = decode_extended_value(*extended);
      } else {
        part.filename = disposition.param("filename").value_or("");
      }
    }
  }
  if (!has_disposition || part.name.empty()) {
    throw MultipartError("malformed multipart body: part " + std::to_string(number) +
                         " has no Content-Disposition name");
  }
  part.content = std::string(content);
  return part;
}

}  // namespace

bool is_multipart_form(std::string_view content_type) {
  return parse_header_value(content_type).value == "multipart/form-data";
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto boundary = parse_header_value(content_type).param("boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) throw MultipartError("malformed multipart body: the Content-Type has no boundary");
  const std::string delimiter = "--" + *boundary;
  const std::string next_delimiter = "\r\n" + delimiter;

  // The first delimiter opens the body or follows a preamble line.
  std::size_t pos = 0;
  if (body.substr(0, delimiter.size()) != delimiter) {
    pos = body.find(next_delimiter);
    if (pos == std::string_view::npos) {
      throw MultipartError("malformed multipart body: boundary '" + *boundary + "' not found");
    }
    pos += 2;
  }

  std::vector<FormPart> parts;
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter; an epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") {
      throw MultipartError("malformed multipart body: a boundary line of part " +
                           std::to_string(parts.size() + 1) + " does not end with CRLF");
    }
    pos += 2;
    std::size_t content_start = 0;
    std::string_view head;
    if (body.substr(pos, 2) == "\r\n") {
      content_start = pos + 2;  // a part without headers
    } else {
      std::size_t head_end = body.find("\r\n\r\n", pos);
      if (head_end == std::string_view::npos) {
        throw MultipartError("malformed multipart body: the headers of part " +
                             std::to_string(parts.size() + 1) + " do not end");
      }
      head = body.substr(pos, head_end - pos);
      content_start = head_end + 4;
    }
    std::size_t end = body.find(next_delimiter, content_start);
    if (end == std::string_view::npos) {
      throw MultipartError("malformed multipart body: part " + std::to_string(parts.size() + 1) +
                           " is not closed by boundary '" + *boundary + "'");
    }
    parts.push_back(
        parse_part(head, body.substr(content_start, end - content_start), parts.size() + 1));
    pos = end + 2;
  }
}

}  // namespace wendral::http
