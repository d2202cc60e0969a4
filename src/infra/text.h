// Small text operations over bytes that every layer needs: trimming blanks and ASCII case
// folding. Non-ASCII bytes are left as they are. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace wendral {

// `text` without the ASCII whitespace (space, tab, newline, carriage return, form feed, vertical
// tab) at either end.
std::string_view trim(std::string_view text);

// `text` without spaces and tabs at either end: the optional whitespace around HTTP header values
// and their parts.
std::string_view trim_blanks(std::string_view text);

// `text` with the ASCII letters lower-cased.
std::string lower(std::string_view text);

}  // namespace wendral
