// The forbidden patterns of expression texts: five regular expressions searched anywhere in the
// text without regard to letter case (with the language's own case and white-space classes, so
// "ſys." matches like "sys."). Compiled once; safe to call from any thread.
#pragma once

#include <string_view>

namespace wendral::expr {

bool has_forbidden_pattern(std::string_view expression);

}  // namespace wendral::expr
