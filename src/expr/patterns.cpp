#include "expr/patterns.h"

#include <re2/re2.h>

#include <string>

namespace wendral::expr {

namespace {

// White space as the language's regular expressions define \s for text.
const char* kSpace =
    "[\\t\\n\\x0b\\x0c\\r\\x1c-\\x1f \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}]";

// One letter matched without regard to case, including the letters that fold onto ASCII
// letters there (dotted and dotless i, long s, the Kelvin sign).
std::string letter(char c) {
  char lower = char(c | 0x20), upper = char(lower - 32);
  std::string out = "[";
  out.push_back(lower);
  out.push_back(upper);
  if (lower == 'i') out += "\\x{130}\\x{131}";
  if (lower == 's') out += "\\x{17f}";
  if (lower == 'k') out += "\\x{212a}";
  out += "]";
  return out;
}

std::string word(std::string_view w) {
  std::string out;
  for (char c : w) out += letter(c);
  return out;
}

std::string build() {
  std::string space = kSpace;
  std::string call_of[] = {"eval",   "exec",    "compile", "open",   "globals",
                           "locals", "getattr", "setattr", "delattr"};
  std::string p = "__[a-zA-Z\\x{130}\\x{131}\\x{17f}\\x{212a}]*__";
  for (const std::string& w : call_of) p += "|" + word(w) + space + "*\\(";
  p += "|" + word("import") + space + "+";
  p += "|" + word("subprocess");
  p += "|" + word("sys") + "\\.";
  p += "|" + word("os") + "\\.";
  p += "|" + word("lambda");
  p += "|\\\\";
  return p;
}

const RE2& forbidden() {
  static const RE2 re(build(), [] {
    RE2::Options o;
    o.set_never_capture(true);
    o.set_log_errors(false);
    return o;
  }());
  return re;
}

}  // namespace

bool has_forbidden_pattern(std::string_view expression) {
  return RE2::PartialMatch(re2::StringPiece(expression.data(), expression.size()), forbidden());
}

}  // namespace wendral::expr
