// Small text operations over bytes that every layer needs: trimming blanks, ASCII case folding
// and short excerpts of inputs for messages. Non-ASCII bytes are left as they are. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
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

// How much of an input an error answer or a log line quotes.
inline constexpr std::size_t kExcerptBytes = 300;

// `text` as a message may quote it: whole when it is at most `limit` bytes, else its first
// `limit` bytes (shortened to end on a whole UTF-8 character) followed by
// "... (<n> more bytes)". An input can be megabytes long; a message that echoes it whole fills
// answers and logs with it.
std::string excerpt(std::string_view text, std::size_t limit = kExcerptBytes);

}  // namespace wendral
