// multipart/form-data request bodies (file uploads): the boundary of the media type, and the
// named parts between its delimiters. Pure functions of their arguments; any thread may call them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "servers/http/request.h"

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

// The parts in body order. Every part must name itself in Content-Disposition ("name"; a file
// part also has "filename", or "filename*" in RFC 5987 form), and the body must end with the
// closing delimiter, so a truncated upload is refused rather than saved short.
// Throws MultipartError.
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace wendral::http
