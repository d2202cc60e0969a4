// Splits an expression text into tokens of the language's expression syntax: names and
// keywords, numbers, string literals (prefixes, triple quotes, escapes), operators. Line breaks
// inside brackets are joined; comments are skipped. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expr/value.h"

namespace wendral::expr {

enum class TokenKind : uint8_t { end, newline, name, number, string, op };

struct Token {
  TokenKind kind = TokenKind::end;
  uint32_t pos = 0;
  std::string_view text;  // source text (for op: the operator, for name: the identifier)
  // string literal: the decoded value (text for str, raw bytes for bytes)
  std::string value;
  bool is_bytes = false;
  bool is_fstring = false;

  bool is_op(std::string_view o) const { return kind == TokenKind::op && text == o; }
  bool is_keyword(std::string_view k) const { return kind == TokenKind::name && text == k; }
};

// SyntaxError (EvalError) on malformed input.
std::vector<Token> tokenize(std::string_view text);

bool is_keyword(std::string_view name);

}  // namespace wendral::expr
