/*
 * Reads a multipart/form-data body incrementally with a state machine. `write` appends bytes to a
 * buffer and `run` consumes as much as it can, moving from the preamble to the delimiter line,
 * then the part's header block, then the part's body, until the closing delimiter. `open_part`
 * turns each header block into a FormPart, and for a file part with an upload folder it opens a
 * new file whose path is handed to the shared UploadFiles. `emit` sends body bytes to that file or
 * to memory under the field caps, and `close_part` closes the file at the next delimiter. `finish`
 * turns every state except done into a 400 refusal, and `parse_multipart` runs the same reader
 * over a whole body held in memory.
 */
#include "servers/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "infra/encoding.h"
#include "infra/log.h"
#include "infra/text.h"
#include "infra/uuid.h"

namespace wendral::http {

namespace {

// The value before the first ";" and the "name=value" parameters after it (names lower-cased,
// quoted values without their quotes). A ";" inside quotes does not split.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  // If a parameter is repeated, the first occurrence wins.
  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [key, text] : params) {
      if (key == name) return text;
    }
    return std::nullopt;
  }
};

// Only the main value and the parameter names are lower-cased; parameter values keep their case.
// For example, `Form-Data; name="a"; filename=X.png` gives value "form-data" with params name="a"
// and filename="X.png".
HeaderValue parse_header_value(std::string_view text) {
  HeaderValue out;
  std::size_t semi = text.find(';');
  out.value = lower(trim_blanks(text.substr(0, semi)));
  std::size_t pos = semi == std::string_view::npos ? text.size() : semi + 1;
  while (pos < text.size()) {
    std::size_t eq = text.find('=', pos);
    std::size_t next_semi = text.find(';', pos);
    // A segment with no "=" before its ";" is skipped whole, so `form-data; flag; name=a` still
    // finds name.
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
      // Text between the closing quote and the next ";" is dropped. An unclosed quote takes the
      // rest of the text as the value.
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

// "utf-8''na%C3%AFve.txt" (RFC 5987) -> "naïve.txt"; the text unchanged when it has no charset.
std::string decode_extended_value(const std::string& text) {
  // The charset and language before "''" are dropped without being checked; only what follows is
  // percent-decoded.
  std::size_t quote = text.find("''");
  if (quote == std::string::npos) return text;
  return percent_decode(std::string_view(text).substr(quote + 2));
}

// Blanks allowed after a delimiter, before its line ends.
constexpr std::size_t kMaxDelimiterPadding = 1024;

// The part's header block: its name, file name and media type.
FormPart parse_part_head(std::string_view head, std::size_t number) {
  // Lines are split on CRLF. Only Content-Type and Content-Disposition are read, and a later copy
  // of either overwrites the earlier one. When both are present, "filename*" takes precedence over
  // "filename".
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
  // A disposition whose name is empty is refused the same way as a part with no disposition at
  // all.
  if (!has_disposition || part.name.empty()) {
    throw MultipartError("malformed multipart body: part " + std::to_string(number) +
                         " has no Content-Disposition name");
  }
  return part;
}

// The shift rounds down: 1.5 MiB prints as "1 MiB".
std::string megabytes(std::size_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

// The value is lower-cased, so "Multipart/Form-Data; boundary=x" passes.
bool is_multipart_form(std::string_view content_type) {
  return parse_header_value(content_type).value == "multipart/form-data";
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto boundary = parse_header_value(content_type).param("boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

// The error_code overload keeps a missing or undeletable file from throwing out of the destructor.
UploadFiles::~UploadFiles() {
  for (const auto& path : paths_) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

MultipartReader::MultipartReader(std::string boundary, std::filesystem::path upload_folder)
    : MultipartReader(std::move(boundary), std::move(upload_folder), Limits{}) {}

// Because the delimiter includes its leading CRLF, the line break before a delimiter is never
// counted as part of the part's bytes.
MultipartReader::MultipartReader(std::string boundary, std::filesystem::path upload_folder,
                                 Limits limits)
    : boundary_(std::move(boundary)),
      delimiter_("\r\n--" + boundary_),
      folder_(std::move(upload_folder)),
      limits_(limits),
      // The first delimiter may open the body: it is read as if a line break came before it.
      buffer_("\r\n") {}

// This closes a file left open when the body stopped mid-part. Removing the file is left to
// UploadFiles.
MultipartReader::~MultipartReader() {
  if (fd_ >= 0) ::close(fd_);
}

Refusal MultipartReader::malformed(const std::string& what) const {
  return Refusal{400, "malformed multipart body: " + what};
}

std::optional<Refusal> MultipartReader::write(std::string_view bytes) {
  if (state_ == State::done) return std::nullopt;  // the epilogue is ignored
  buffer_.append(bytes);
  return run();
}

// A part still in its body has already been pushed by `open_part`, so it is numbered
// `parts_.size()`. Parts not yet opened are numbered `parts_.size() + 1`.
std::optional<Refusal> MultipartReader::finish() {
  switch (state_) {
    case State::done:
      return std::nullopt;
    case State::preamble:
      return malformed("boundary '" + boundary_ + "' not found");
    case State::after_delimiter:
      return malformed("a boundary line of part " + std::to_string(parts_.size() + 1) +
                       " does not end with CRLF");
    case State::part_head:
      return malformed("the headers of part " + std::to_string(parts_.size() + 1) + " do not end");
    case State::part_body:
      return malformed("part " + std::to_string(parts_.size()) + " is not closed by boundary '" +
                       boundary_ + "'");
  }
  return std::nullopt;
}

// Consumes what it can of `buffer_` and erases it once at the end, so a body costs linear time
// however it is split.
std::optional<Refusal> MultipartReader::run() {
  // `data` views `buffer_`, so `buffer_` must not change inside the loop; it is erased only after
  // the loop ends.
  std::size_t pos = 0;
  std::optional<Refusal> refused;
  const std::string_view data(buffer_);
  while (!refused) {
    if (state_ == State::preamble || state_ == State::part_body) {
      std::size_t found = data.find(delimiter_, pos);
      if (found == std::string_view::npos) {
        // Keep a tail that may be the start of a delimiter.
        std::size_t keep = std::min(data.size() - pos, delimiter_.size() - 1);
        std::size_t upto = data.size() - keep;
        // Bytes in the preamble are dropped; only a part body is emitted.
        if (state_ == State::part_body && upto > pos) refused = emit(data.substr(pos, upto - pos));
        pos = upto;
        break;
      }
      if (state_ == State::part_body) {
        refused = emit(data.substr(pos, found - pos));
        if (!refused) refused = close_part();
      }
      pos = found + delimiter_.size();
      state_ = State::after_delimiter;
    } else if (state_ == State::after_delimiter) {
      // Two bytes are needed to tell the closing "--" apart from padding or a CRLF.
      if (data.size() - pos < 2) break;
      if (data.substr(pos, 2) == "--") {
        state_ = State::done;  // the closing delimiter
        pos = data.size();
        break;
      }
      // Blanks may pad a delimiter line, a few of them: the same cap whatever the pieces.
      std::size_t text = data.find_first_not_of(" \t", pos);
      std::size_t blanks = (text == std::string_view::npos ? data.size() : text) - pos;
      if (blanks > kMaxDelimiterPadding) {
        refused = malformed("a boundary line of part " + std::to_string(parts_.size() + 1) +
                            " does not end with CRLF");
        break;
      }
      // The loop waits for more input when only blanks, or blanks plus one byte, are buffered.
      if (text == std::string_view::npos || data.size() - text < 2) break;
      if (data.substr(text, 2) != "\r\n") {
        refused = malformed("a boundary line of part " + std::to_string(parts_.size() + 1) +
                            " does not end with CRLF");
        break;
      }
      pos = text + 2;
      state_ = State::part_head;
    } else if (state_ == State::part_head) {
      if (data.size() - pos < 2) break;
      std::string_view head;
      if (data.substr(pos, 2) == "\r\n") {
        // An empty head reaches `open_part` and is refused there, because it has no
        // Content-Disposition name.
        pos += 2;  // a part without headers
      } else {
        // Refused only when no ending can still bring the block within its cap, so the
        // verdict does not depend on how the body was split.
        std::size_t end = data.find("\r\n\r\n", pos);
        // With no ending found, the last 3 buffered bytes could still begin "\r\n\r\n". The head
        // is therefore at least size − 3 bytes, which is past the cap once size ≥ cap + 4. With a
        // 16384-byte cap, 16387 buffered bytes still wait, while 16388 are refused.
        bool too_large = end == std::string_view::npos
                             ? data.size() - pos >= limits_.max_part_head_bytes + 4
                             : end - pos > limits_.max_part_head_bytes;
        if (too_large) {
          refused = malformed("the headers of part " + std::to_string(parts_.size() + 1) +
                              " are larger than " + std::to_string(limits_.max_part_head_bytes) +
                              " bytes");
          break;
        }
        if (end == std::string_view::npos) break;
        head = data.substr(pos, end - pos);
        pos = end + 4;
      }
      // If `open_part` refuses, the loop stops before anything is emitted, even though the state
      // has moved.
      refused = open_part(head);
      state_ = State::part_body;
    } else {
      pos = data.size();  // done: the epilogue is ignored
      break;
    }
  }
  // On a refusal the buffer is left unerased.
  if (refused) return refused;
  buffer_.erase(0, pos);
  return std::nullopt;
}

std::optional<Refusal> MultipartReader::open_part(std::string_view head) {
  // The count is checked before parsing, so with the default limit the 1001st part gets a 413.
  if (parts_.size() >= limits_.max_parts) {
    return Refusal{413,
                   "The upload has more than " + std::to_string(limits_.max_parts) + " form parts"};
  }
  try {
    parts_.push_back(parse_part_head(head, parts_.size() + 1));
  } catch (const MultipartError& e) {
    return Refusal{400, e.what()};
  }
  FormPart& part = parts_.back();
  // With no folder, file parts stay in memory, in `content`.
  if (part.filename.empty() || folder_.empty()) return std::nullopt;
  std::filesystem::path path =
      folder_ / ("upload_" + std::to_string(::getpid()) + "_" + uuid4_hex());
  // O_EXCL fails on an existing file instead of reusing it; mode 0600 limits the file to its
  // owner.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    log_error("cannot create the upload file " + path.string() + ": " + std::strerror(errno));
    return Refusal{500, "The upload could not be stored: the temporary folder is not writable"};
  }
  // The path is registered as soon as the file exists, so it is removed even if a later write
  // fails.
  files_->add(path);
  part.path = std::move(path);
  return std::nullopt;
}

std::optional<Refusal> MultipartReader::emit(std::string_view bytes) {
  FormPart& part = parts_.back();
  // `size` counts every byte of the part, whether it went to disk or to memory.
  part.size += bytes.size();
  if (fd_ < 0) {
    // Field caps apply only to plain fields of a reader with a folder. In-memory file parts and
    // folder-less readers are uncapped.
    bool field = part.filename.empty() && !folder_.empty();
    if (field) {
      fields_bytes_ += bytes.size();
      // Both checks use ">", so four fields of exactly 1 MiB pass, and one more field byte is
      // refused.
      if (part.size > limits_.max_field_bytes || fields_bytes_ > limits_.max_fields_bytes) {
        return Refusal{413, "Form field '" + part.name + "' is too large: fields may hold " +
                                megabytes(limits_.max_field_bytes) + " each and " +
                                megabytes(limits_.max_fields_bytes) + " together"};
      }
    }
    part.content.append(bytes);
    return std::nullopt;
  }
  // Partial writes are continued and EINTR is retried. A return of 0 counts as a failure so the
  // loop cannot spin.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_error("cannot write the upload file " + part.path.string() + ": " + std::strerror(errno));
      return Refusal{500, "The upload could not be stored: the disk may be full"};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<Refusal> MultipartReader::close_part() {
  if (fd_ < 0) return std::nullopt;
  // `fd_` is cleared before closing, so the destructor never closes the descriptor again, even
  // when `close` fails.
  int fd = fd_;
  fd_ = -1;
  // The error from `close` is checked because a delayed write failure can first surface there.
  if (::close(fd) != 0) {
    return Refusal{500, "The upload could not be stored: the disk may be full"};
  }
  return std::nullopt;
}

// The empty folder keeps file parts in memory. A refusal's detail becomes the exception message,
// and `finish` requires the closing delimiter.
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) throw MultipartError("malformed multipart body: the Content-Type has no boundary");
  MultipartReader reader(*boundary, {});
  auto refused = reader.write(body);
  if (!refused) refused = reader.finish();
  if (refused) throw MultipartError(refused->detail);
  return reader.take_parts();
}

}  // namespace wendral::http
