/*
 * Builds the error's what() text from its location and message, and rebuilds that text whenever a
 * caller prepends an enclosing field.
 */
#include "core/validation_error.h"

namespace wendral {

ValidationError::ValidationError(std::vector<std::string> location, std::string message)
    : location_(std::move(location)), message_(std::move(message)) {
  what_ = location_.empty() ? message_ : path() + ": " + message_;
}

std::string ValidationError::path() const {
  std::string out;
  for (const auto& segment : location_) {
    if (!out.empty()) out += '.';
    out += segment;
  }
  return out;
}

void ValidationError::prepend(std::string_view segment) {
  location_.insert(location_.begin(), std::string(segment));
  // After a prepend the location is never empty, so the "<path>: " form always applies. For
  // example, {"mode"} prepended with "writer" gives "writer.mode: expected string".
  what_ = path() + ": " + message_;
}

}  // namespace wendral
