/*
 * Splits expression text into a vector of tokens in one forward pass. tokenize() walks the text by
 * byte and tries each form in a fixed order: blanks, comments, line continuations, line breaks,
 * numbers, names or string prefixes, string literals, then operators. A stack of open brackets
 * lets line breaks inside brackets be dropped and checks that closers match. String bodies are
 * decoded by decode_escapes unless the literal is raw or an f-string. Every failure is raised as a
 * SyntaxError through syntax_error, and the result always ends with one end token.
 */
#include "expr/lexer.h"

#include <algorithm>
#include <array>

#include "expr/error.h"
#include "expr/unicode.h"
#include "infra/encoding.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

// Once this many brackets are open at the same time, the next opener raises "too many nested
// parentheses".
constexpr int kMaxParenDepth = 200;

[[noreturn]] void syntax_error(std::string msg) {
  raise("SyntaxError", std::move(msg));
}

// is_keyword searches this list linearly. tokenize itself still emits keywords as name tokens.
constexpr std::array<std::string_view, 35> kKeywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

// Longest operators first.
constexpr std::array<std::string_view, 47> kOperators = {
    "**=", "//=", ">>=", "<<=", "...", "->", ":=", "**", "//", "<<", ">>", "<=",
    ">=",  "==",  "!=",  "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", "@=",
    "+",   "-",   "*",   "/",   "%",   "@",  "&",  "|",  "^",  "~",  "<",  ">",
    "(",   ")",   "[",   "]",   "{",   "}",  ",",  ":",  ".",  ";",  "="};

// ASCII letters and underscore. At 0x80 and above, any code point that unicode::is_alpha accepts.
bool ident_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return unicode::is_alpha(c);
}

// Beyond ASCII, accepts letters, digits and numerics, plus printable case-ignorable code points.
// 0xB7 is accepted explicitly in every case.
bool ident_continue(char32_t c) {
  if (c < 0x80) return ident_start(c) || (c >= '0' && c <= '9');
  return unicode::is_alpha(c) || unicode::is_decimal(c) || unicode::is_numeric(c) ||
         (unicode::is_case_ignorable(c) && c != 0xB7 && unicode::is_printable(c)) || c == 0xB7;
}

// Decodes the escapes of a non-raw literal body.
std::string decode_escapes(std::string_view body, bool is_bytes) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    // A backslash that is the last byte of the body has nothing to escape, so it is copied as is.
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = body[i + 1];
    i += 2;
    switch (e) {
      // A backslash followed by a line break joins the lines, so neither byte reaches the output.
      case '\n':
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\'':
        out.push_back('\'');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Takes up to three octal digits in total, so "\101" gives 65 and "\1018" gives 65
        // followed by '8'.
        unsigned v = unsigned(e - '0');
        for (int k = 0; k < 2 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++k)
          v = v * 8 + unsigned(body[i++] - '0');
        // Bytes keep only the low byte of the value, while text encodes the value as a code point
        // in UTF-8.
        if (is_bytes)
          out.push_back(char(v & 0xFF));
        else
          append_utf8(out, char32_t(v));
        break;
      }
      case 'x':
      case 'u':
      case 'U': {
        if (is_bytes && e != 'x') {
          out.push_back('\\');
          out.push_back(e);
          break;
        }
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          if (i >= body.size() || hex_digit_value(body[i]) < 0)
            syntax_error(std::string("(unicode error) truncated \\") + e + " escape");
          v = v * 16 + uint32_t(hex_digit_value(body[i++]));
        }
        if (is_bytes)
          out.push_back(char(v));
        else if (v > 0x10FFFF)
          syntax_error("(unicode error) illegal Unicode character");
        else
          append_utf8(out, char32_t(v));
        break;
      }
      // In text, \N{...} raises an error. In bytes it falls through to the default case and is
      // kept literally.
      case 'N':
        if (!is_bytes) syntax_error("(unicode error) named Unicode escapes are not supported");
        [[fallthrough]];
      // Unknown escapes keep their backslash, so "\q" stays as the two characters.
      default:
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

}  // namespace

bool is_keyword(std::string_view name) {
  return std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end();
}

// Token text views point into `text`, so the caller's buffer must outlive the returned tokens.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::vector<char> brackets;
  size_t i = 0, n = text.size();
  auto push = [&](TokenKind kind, size_t start, size_t end) {
    Token t;
    t.kind = kind;
    t.pos = uint32_t(start);
    t.text = text.substr(start, end - start);
    out.push_back(std::move(t));
  };
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\f') {
      ++i;
      continue;
    }
    // Stops before the line break, so the next step can still emit a newline token for it.
    if (c == '#') {
      while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
      continue;
    }
    // Only a backslash followed by "\n" or "\r\n" joins lines. A backslash anywhere else outside a
    // string is an error.
    if (c == '\\') {
      size_t j = i + 1;
      if (j < n && text[j] == '\r') ++j;
      if (j < n && text[j] == '\n') {
        i = j + 1;
        continue;
      }
      syntax_error("unexpected character after line continuation character");
    }
    if (c == '\n' || c == '\r') {
      // A newline token is emitted only outside brackets and only after a token that is not itself
      // a newline. Leading and repeated blank lines therefore produce no token.
      if (brackets.empty() && !out.empty() && out.back().kind != TokenKind::newline)
        push(TokenKind::newline, i, i + 1);
      ++i;
      continue;
    }
    size_t start = i;
    // numbers
    if ((c >= '0' && c <= '9') ||
        (c == '.' && i + 1 < n && text[i + 1] >= '0' && text[i + 1] <= '9')) {
      // The 0x, 0o and 0b forms accept any hex digits and underscores here. The token is only a
      // span of text.
      if (c == '0' && i + 1 < n &&
          std::string_view("xXoObB").find(text[i + 1]) != std::string_view::npos) {
        i += 2;
        while (i < n && (hex_digit_value(text[i]) >= 0 || text[i] == '_')) ++i;
      } else {
        while (i < n && ((text[i] >= '0' && text[i] <= '9') || text[i] == '_')) ++i;
        if (i < n && text[i] == '.') {
          ++i;
          while (i < n && ((text[i] >= '0' && text[i] <= '9') || text[i] == '_')) ++i;
        }
        if (i < n && (text[i] == 'e' || text[i] == 'E')) {
          size_t j = i + 1;
          if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
          // The exponent is taken only if a digit follows the optional sign. In "1e" the number is
          // "1" and "e" becomes a name.
          if (j < n && text[j] >= '0' && text[j] <= '9') {
            i = j;
            while (i < n && ((text[i] >= '0' && text[i] <= '9') || text[i] == '_')) ++i;
          }
        }
        if (i < n && (text[i] == 'j' || text[i] == 'J')) ++i;
      }
      push(TokenKind::number, start, i);
      continue;
    }
    // names, keywords and prefixed strings
    size_t probe = i;
    char32_t cp = decode_utf8(text, probe);
    if (ident_start(cp)) {
      size_t j = probe;
      while (j < n) {
        size_t k = j;
        char32_t d = decode_utf8(text, k);
        if (!ident_continue(d)) break;
        j = k;
      }
      std::string_view word = text.substr(start, j - start);
      // A word of at most two characters that is directly followed by a quote may be a string
      // prefix, as in rb"x". In that case the name stops and a string literal follows.
      bool prefix = word.size() <= 2 && j < n && (text[j] == '\'' || text[j] == '"');
      if (prefix) {
        std::string lower;
        // Setting bit 0x20 lowercases ASCII letters, which lets one list serve both cases.
        for (char ch : word) lower.push_back(char(ch | 0x20));
        static const std::array<std::string_view, 11> kPrefixes = {"r",  "u",  "b", "f", "br", "rb",
                                                                   "fr", "rf", "R", "U", "B"};
        prefix = std::find(kPrefixes.begin(), kPrefixes.end(), lower) != kPrefixes.end();
      }
      if (!prefix) {
        i = j;
        push(TokenKind::name, start, i);
        continue;
      }
      i = j;  // the string literal follows
    } else if (cp >= 0x80) {
      // A non-ASCII code point that cannot start a name raises an error here. ASCII falls through
      // to the string and operator checks.
      syntax_error("invalid character in identifier");
    }
    if (i < n && (text[i] == '\'' || text[i] == '"')) {
      std::string_view prefix = text.substr(start, i - start);
      bool raw = false, bytes = false, fstr = false;
      // Each prefix letter sets a flag. "rb" and "br" therefore both mean raw bytes.
      for (char ch : prefix) {
        char l = char(ch | 0x20);
        raw |= l == 'r';
        bytes |= l == 'b';
        fstr |= l == 'f';
      }
      char q = text[i];
      bool triple = i + 2 < n && text[i + 1] == q && text[i + 2] == q;
      size_t body_start = i + (triple ? 3 : 1);
      size_t j = body_start;
      bool closed = false;
      while (j < n) {
        char d = text[j];
        // Skipping the byte after a backslash means an escaped quote never closes the literal.
        if (d == '\\') {
          j += 2;
          continue;
        }
        // A single-quoted literal may not span lines, so the break ends it as unterminated.
        if (!triple && (d == '\n' || d == '\r')) break;
        if (d == q && (!triple || (j + 2 < n && text[j + 1] == q && text[j + 2] == q))) {
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed || j > n)
        syntax_error(triple ? "unterminated triple-quoted string literal"
                            : "unterminated string literal");
      std::string_view body = text.substr(body_start, j - body_start);
      i = j + (triple ? 3 : 1);
      Token t;
      t.kind = TokenKind::string;
      t.pos = uint32_t(start);
      // The token text covers the prefix and both quotes. `value` holds only the body.
      t.text = text.substr(start, i - start);
      t.is_bytes = bytes;
      t.is_fstring = fstr;
      if (bytes) {
        for (unsigned char ch : body)
          if (ch >= 0x80) syntax_error("bytes can only contain ASCII literal characters");
      }
      // Raw literals and f-string bodies are kept undecoded. Escapes in f-strings are left for
      // whatever parses the body.
      t.value = raw || fstr ? std::string(body) : decode_escapes(body, bytes);
      out.push_back(std::move(t));
      continue;
    }
    // operators
    bool matched = false;
    // The first match wins and the list puts longer operators first. "**=" is therefore found
    // before "**" and "*".
    for (std::string_view op : kOperators) {
      if (text.substr(i, op.size()) == op) {
        if (op == "(" || op == "[" || op == "{") {
          if (brackets.size() >= size_t(kMaxParenDepth))
            syntax_error("too many nested parentheses");
          brackets.push_back(op[0]);
        } else if (op == ")" || op == "]" || op == "}") {
          char want = op == ")" ? '(' : op == "]" ? '[' : '{';
          if (brackets.empty()) syntax_error(std::string("unmatched '") + op[0] + "'");
          if (brackets.back() != want)
            syntax_error(std::string("closing parenthesis '") + op[0] +
                         "' does not match opening parenthesis '" + brackets.back() + "'");
          brackets.pop_back();
        }
        i += op.size();
        push(TokenKind::op, start, i);
        matched = true;
        break;
      }
    }
    if (!matched) syntax_error("invalid syntax");
  }
  // Reports the innermost bracket that was never closed.
  if (!brackets.empty()) syntax_error(std::string("'") + brackets.back() + "' was never closed");
  while (!out.empty() && out.back().kind == TokenKind::newline) out.pop_back();
  push(TokenKind::end, n, n);
  return out;
}

}  // namespace wendral::expr
