/*
 * Generates version 1 and version 4 UUIDs with libuuid and formats them as lower-case text.
 */
#include "infra/uuid.h"

#include <uuid/uuid.h>

namespace wendral {

namespace {

std::string unparse(const uuid_t id) {
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

std::string uuid1_text() {
  uuid_t id;
  uuid_generate_time(id);
  return unparse(id);
}

std::string uuid4_text() {
  uuid_t id;
  uuid_generate_random(id);
  return unparse(id);
}

std::string uuid4_hex() {
  std::string text = uuid4_text();
  std::string out;
  out.reserve(32);
  for (char c : text) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

}  // namespace wendral
