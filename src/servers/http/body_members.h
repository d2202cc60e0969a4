// Members of a JSON request body that a handler reads itself, for the endpoints that declare no
// body record: a missing member the endpoint cannot do without fails with status 500, a member of
// the wrong kind with 422 naming it. Pure functions of their arguments; any thread may call them.
#pragma once

#include <optional>
#include <string>

#include "infra/json.h"

namespace wendral::http {

// The member `name` of `body`; throws std::runtime_error "missing request member '<name>'"
// (answered 500) when absent.
const Json& required_member(const Json& body, const char* name);

// The member `name` of `body`, or empty when absent.
std::optional<Json> optional_member(const Json& body, const char* name);

// `value`, the member `name`, as a text; throws RequestValidationError (422 at ["body", name],
// "str type expected") for anything else.
const std::string& text_member(const Json& value, const char* name);

}  // namespace wendral::http
