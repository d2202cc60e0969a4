// Formatting of values: the format-layout mini-language of format() and str.format, and the
// printf-style "%" operator of texts. str.format reaches neither attributes nor indexes of its
// arguments ("{0.x}", "{0[k]}"): a field names a whole argument. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "expr/call.h"
#include "expr/value.h"

namespace wendral::expr {

std::string format_value(const Value& v, std::string_view layout);
std::string format_text(std::string_view format, Args& args);
Value percent_format(std::string_view format, const Value& args);

}  // namespace wendral::expr
