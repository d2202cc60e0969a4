// The language's text forms of values: repr (quotes chosen as the language does, escapes of
// non-printable characters) and str. Pure; any thread.
#pragma once

#include <string>

#include "expr/value.h"

namespace wendral::expr {

void repr_to(std::string& out, const Value& v);
void str_to(std::string& out, const Value& v);
std::string repr_of(const Value& v);
std::string str_of(const Value& v);
// The quoted form of a text.
void repr_text(std::string& out, std::string_view text);
std::string float_text(double d);

}  // namespace wendral::expr
