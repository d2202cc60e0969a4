/*
 * Reads single members of a JSON body with find, so an absent member is told apart from one whose
 * value is null, and throws the two kinds of errors described in the header.
 */
#include "servers/http/body_members.h"

#include <stdexcept>

#include "servers/http/response.h"

namespace wendral::http {

const Json& required_member(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end())
    throw std::runtime_error(std::string("missing request member '") + name + "'");
  return *it;
}

std::optional<Json> optional_member(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  return *it;
}

const std::string& text_member(const Json& value, const char* name) {
  if (!value.is_string()) {
    throw RequestValidationError({"body", name}, "str type expected", "type_error.str");
  }
  // The reference points into value and stays valid only while value lives.
  return value.get_ref<const std::string&>();
}

}  // namespace wendral::http
