// ValidationError: a document or request body that does not fit its record. Carries where the
// mismatch is (the field path, outermost first) and what was expected there, so that the HTTP layer
// can answer 422 naming the field. Immutable once thrown; copied freely.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace wendral {

class ValidationError : public std::exception {
 public:
  ValidationError(std::vector<std::string> location, std::string message);

  // Field names and array indexes from the outermost record down, e.g. {"blocks", "writer",
  // "mode"}.
  const std::vector<std::string>& location() const { return location_; }
  // The location joined with ".", e.g. "blocks.writer.mode"; empty for the value itself.
  std::string path() const;
  // What was expected, e.g. "expected string".
  const std::string& message() const { return message_; }
  // "<path>: <message>", or the message alone when the path is empty.
  const char* what() const noexcept override { return what_.c_str(); }

  // Puts `segment` in front of the location; for callers that know the enclosing field.
  void prepend(std::string_view segment);

 private:
  std::vector<std::string> location_;
  std::string message_;
  std::string what_;
};

}  // namespace wendral
