/*
 * Formats a time as local clock text with strftime; formatting fails when the result exceeds 63
 * bytes.
 */
#include "infra/local_time.h"

namespace wendral {

std::string local_time_text(std::time_t time, const char* format) {
  std::tm local{};
  localtime_r(&time, &local);
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, format, &local);
  return std::string(text, size);
}

}  // namespace wendral
