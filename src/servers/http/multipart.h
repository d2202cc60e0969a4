// multipart/form-data request bodies (file uploads), read as they arrive: the boundary of the
// media type, and the named parts between its delimiters. File parts go to temporary files in an
// upload folder as their bytes come (plain fields stay in memory, capped), so an upload costs its
// size on disk and a bounded amount of memory: the reader keeps at most one piece of input plus
// the delimiter's length, a part's header block (16 KiB at most) and the plain fields (1 MiB
// each, 4 MiB together). The temporary files are removed when the last owner of the reader's
// `files()` lets go, however the request ended.
// One reader per request body; the free functions are pure and any thread may call them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "servers/http/request.h"
#include "servers/http/request_parser.h"

namespace wendral::http {

// A body that does not have the multipart shape; the message says what is wrong with it.
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the media type (before any parameter) is multipart/form-data.
bool is_multipart_form(std::string_view content_type);

// The "boundary" parameter of a Content-Type value, unquoted; empty when there is none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Temporary files of one request's upload; removed when this goes.
class UploadFiles {
 public:
  UploadFiles() = default;
  ~UploadFiles();
  UploadFiles(const UploadFiles&) = delete;
  UploadFiles& operator=(const UploadFiles&) = delete;
  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::filesystem::path> paths_;
};

class MultipartReader : public BodySink {
 public:
  struct Limits {
    std::size_t max_field_bytes = std::size_t{1} << 20;
    std::size_t max_fields_bytes = std::size_t{4} << 20;
    std::size_t max_part_head_bytes = 16 * 1024;
    std::size_t max_parts = 1000;
  };

  // File parts go to new files in `upload_folder` (which must exist); with an empty folder they
  // are kept in memory like fields, without the field caps (for callers that hold the body whole
  // already). `boundary` must not be empty.
  MultipartReader(std::string boundary, std::filesystem::path upload_folder);
  MultipartReader(std::string boundary, std::filesystem::path upload_folder, Limits limits);
  ~MultipartReader() override;

  // A refusal (400 for a malformed body, 413 for a field past its cap, 500 when the file cannot be
  // written) ends the request.
  std::optional<Refusal> write(std::string_view bytes) override;
  std::optional<Refusal> finish() override;

  // The parts in body order, once `finish` succeeded.
  std::vector<FormPart> take_parts() { return std::move(parts_); }
  // The owner of the parts' files: hand it to the request.
  std::shared_ptr<UploadFiles> files() const { return files_; }

 private:
  enum class State { preamble, after_delimiter, part_head, part_body, done };

  std::optional<Refusal> run();
  std::optional<Refusal> open_part(std::string_view head);
  std::optional<Refusal> emit(std::string_view bytes);
  std::optional<Refusal> close_part();
  Refusal malformed(const std::string& what) const;

  std::string boundary_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::filesystem::path folder_;
  Limits limits_;
  State state_ = State::preamble;
  std::string buffer_;  // bytes not yet consumed: never more than one write plus a delimiter
  std::vector<FormPart> parts_;
  std::size_t fields_bytes_ = 0;
  int fd_ = -1;  // the open file part's descriptor
  std::shared_ptr<UploadFiles> files_ = std::make_shared<UploadFiles>();
};

// The parts of a whole body in memory, in body order. Every part must name itself in
// Content-Disposition ("name"; a file part also has "filename", or "filename*" in RFC 5987 form),
// and the body must end with the closing delimiter, so a truncated upload is refused rather than
// saved short. Throws MultipartError.
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace wendral::http
