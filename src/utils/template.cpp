/*
 * Renders `{{ }}` templates: find_templates locates them, strip trims each expression, and
 * evaluate_expression sends it to the restricted evaluator or the JavaScript one. A text that is
 * exactly one template yields the value itself; in a mixed text each template's whole match is
 * replaced by the value's text form. The language is read from ".env" once, at start, and
 * calc_expression wraps rendering with the `strict` and `check_valid` switches that decide whether
 * a failure throws, becomes null or gives back the input.
 */
#include "utils/template.h"

#include <algorithm>

#include "core/wendral_exception.h"
#include "expr/convert.h"
#include "expr/error.h"
#include "expr/repr.h"
#include "expr/safe_eval.h"
#include "expr/unicode.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/utf8.h"
#include "utils/dotenv.h"
#include "utils/expression_js.h"

namespace wendral {

namespace {

// ".env" is read relative to the working directory; without the key the setting's fallback
// applies.
std::string read_language() {
  auto env = read_dotenv(".env");
  auto it = env.find(settings::kExpressionLanguage.name());
  return it == env.end() ? settings::kExpressionLanguage.spec->fallback : it->second;
}

// Read when the process starts, as the setting is documented.
const std::string g_language = read_language();

bool is_space(char32_t c) {
  return c < 0x80 ? (c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f))
                  : expr::unicode::is_space(c);
}

// The language's str.strip().
std::string_view strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t k = b;
    if (!is_space(decode_utf8(s, k))) break;
    b = k;
  }
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the last code point's lead byte and
  // decodes from there: for "x" then U+3000 (bytes E3 80 80), k moves 3, 2, 1, the space is
  // decoded and e becomes 1, leaving "x".
  while (e > b) {
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t probe = k;
    if (!is_space(decode_utf8(s, probe))) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// Lists the context's keys in the object's order, then json, time and random unless the context
// already has them; for {"a":1} the names are a, json, time and random, each written by repr_text.
std::string context_names(const Json& context) {
  std::string out;
  bool first = true;
  auto add = [&](const std::string& name) {
    if (!first) out += ", ";
    first = false;
    expr::repr_text(out, name);
  };
  if (context.is_object())
    for (auto it = context.begin(); it != context.end(); ++it) add(it.key());
  for (const char* module : {"json", "time", "random"})
    if (!context.is_object() || !context.contains(module)) add(module);
  return out;
}

[[noreturn]] void expression_error(const std::string& expression, const Json& context) {
  throw WendralException(error_codes::kExpressionEvaluation, error_heads::kExpressionEvaluation,
                         "Error evaluating expression '" + expression + "'. context keys: [" +
                             context_names(context) + "]");
}

// One expression in Python mode. Returns false for a null result (check_valid false or None).
// `text` receives the value's text form when asked for, `json` its Json.
bool eval_python(const std::string& expression, const Json& context, bool check_valid, Json* json,
                 std::string* text) {
  // The callback stores the Json even for None but the text only for a value that is not None. On
  // an EvalError the warning is always logged; check_valid turns it into a WendralException,
  // otherwise the result is null.
  bool found = false;
  try {
    expr::safe_eval_with_modules(expression, context, [&](const expr::Value& v) {
      if (json) *json = expr::to_json(v);
      found = !v.is_none();
      if (text && found) *text = expr::str_of(v);
    });
    return found;
  } catch (const expr::EvalError& e) {
    log_warning("Error evaluating expression '" + expression + "': " + e.message());
    if (check_valid) expression_error(expression, context);
    if (json) *json = nullptr;
    return false;
  }
}

// Evaluates one expression and gives its text form; false when the value is null.
bool eval_to_text(const std::string& expression, const Json& context, const std::string& language,
                  bool check_valid, std::string& text) {
  if (language == "python") return eval_python(expression, context, check_valid, nullptr, &text);
  Json v = evaluate_expression(expression, context, language, check_valid);
  if (v.is_null()) return false;
  text = text_form(v);
  return true;
}

// The longest text a mixed template renders to: a template written many times over a long value
// must not exhaust memory.
constexpr size_t kMaxRenderedBytes = size_t{64} << 20;

// Replaces every occurrence; false (and no change) when the result would pass the size cap.
bool replace_all(std::string& text, const std::string& from, const std::string& to) {
  size_t count = 0;
  for (size_t k = text.find(from); k != std::string::npos; k = text.find(from, k + from.size()))
    ++count;
  if (count == 0) return true;
  // The growth per occurrence is compared with the room left divided by the count, which cannot
  // overflow as a product could: a 1 MiB text with 100 occurrences each growing by 1 MiB has about
  // 645 KB of room per occurrence, so it is refused.
  if (to.size() > from.size() &&
      (to.size() - from.size()) >
          (kMaxRenderedBytes - std::min(text.size(), kMaxRenderedBytes)) / count)
    return false;
  std::string out;
  out.reserve(text.size() + count * to.size());
  size_t pos = 0;
  for (size_t k = text.find(from); k != std::string::npos; k = text.find(from, pos)) {
    out.append(text, pos, k - pos);
    out += to;
    pos = k + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

const std::string& expression_language() {
  return g_language;
}

std::vector<TemplateMatch> find_templates(std::string_view text) {
  std::vector<TemplateMatch> out;
  size_t pos = 0;
  for (;;) {
    size_t start = text.find("{{", pos);
    if (start == std::string_view::npos) return out;
    // The lazy group takes at least one character and stops at the first "}}" after it; the
    // closing run of braces belongs to the match, all but its last two to the group.
    size_t close = text.find("}}", start + 3);
    if (close == std::string_view::npos) return out;
    size_t end = close;
    while (end < text.size() && text[end] == '}') ++end;
    // For "{{a}}}" the whole match is all six characters and the expression is "a}", as the
    // regular expression's backtracking gives.
    out.push_back(TemplateMatch{start, end, start + 2, end - 2});
    pos = end;
  }
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return expr::str_of(expr::from_json(value, false));
}

Json evaluate_expression_python(const std::string& expression, const Json& context,
                                bool check_valid) {
  Json out;
  eval_python(expression, context, check_valid, &out, nullptr);
  return out;
}

Json evaluate_expression(const std::string& expression, const Json& context,
                         const std::string& language, bool check_valid) {
  if (language == "python") return evaluate_expression_python(expression, context, check_valid);
  if (language == "js") return evaluate_expression_js(expression, context);
  throw NotImplementedError("Expression language '" + language + "' is not implemented");
}

Json evaluate_expressions_with_context(const std::string& text, const Json& context,
                                       const std::string& language, bool check_valid) {
  std::vector<TemplateMatch> matches = find_templates(text);
  if (matches.empty()) return text;
  // A single template filling the whole text gives the value with its own type: "{{ 1 + 1 }}"
  // gives 2, not "2", and a null result stays null instead of leaving the template in the text.
  if (matches.size() == 1 && text.size() >= 4 && text.compare(0, 2, "{{") == 0 &&
      text.compare(text.size() - 2, 2, "}}") == 0) {
    std::string expression(strip(std::string_view(text).substr(2, text.size() - 4)));
    return evaluate_expression(expression, context, language, check_valid);
  }
  std::string out = text;
  for (const TemplateMatch& m : matches) {
    // replace_all changes every copy of this exact template text, so a repeated template is
    // rendered at its first match and later identical matches find nothing left to replace.
    std::string whole = text.substr(m.begin, m.end - m.begin);
    std::string expression(
        strip(std::string_view(text).substr(m.inner_begin, m.inner_end - m.inner_begin)));
    std::string value;
    // A null value leaves the template written as it was.
    if (!eval_to_text(expression, context, language, check_valid, value)) continue;
    // Past the size cap the template stays unrendered; with check_valid the whole rendering fails
    // instead.
    if (!replace_all(out, whole, value)) {
      log_warning("Error evaluating expression '" + expression +
                  "': rendered text larger than 64 MiB");
      if (check_valid) expression_error(expression, context);
    }
  }
  return out;
}

Json evaluate_expressions_with_context(const std::string& text, const Json& context) {
  return evaluate_expressions_with_context(text, context, expression_language());
}

Json calc_expression(const Json& expression, const Json& ctx, bool strict, bool check_valid) {
  return calc_expression_in(expression, ctx, expression_language(), strict, check_valid);
}

Json calc_expression_in(const Json& expression, const Json& ctx, const std::string& language,
                        bool strict, bool check_valid) {
  if (!expression.is_string()) return expression;
  const std::string& text = expression.get_ref<const std::string&>();
  // Both markers must appear for any evaluation: "{{a" comes back unchanged.
  if (text.find("{{") == std::string::npos || text.find("}}") == std::string::npos)
    return expression;
  try {
    return evaluate_expressions_with_context(text, ctx, language, check_valid);
  } catch (const WendralException&) {
    if (!strict) return expression;
    throw;
  }
}

}  // namespace wendral
