// `{{ }}` templates: finding them in a text, evaluating their expressions (the restricted
// evaluator, or JavaScript when the ".env" setting EXPRESSON_LANGUAGE says "js"), and rendering
// a whole-text template as its value or a mixed text as text. Safe from any thread; the
// expression language is read once at process start.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"

namespace wendral {

// Evaluates every template inside `expression` when it is a text holding both "{{" and "}}";
// returns any other value unchanged. `strict` false: a WendralException returns `expression`
// unchanged. `check_valid` false: a failing expression counts as null.
Json calc_expression(const Json& expression, const Json& ctx, bool strict = true,
                     bool check_valid = true);

// calc_expression in a given expression language instead of the configured one.
Json calc_expression_in(const Json& expression, const Json& ctx, const std::string& language,
                        bool strict = true, bool check_valid = true);

// Template rendering of a text (whole-text template keeps its value's type).
Json evaluate_expressions_with_context(const std::string& text, const Json& context,
                                       const std::string& language, bool check_valid = true);
Json evaluate_expressions_with_context(const std::string& text, const Json& context);

// One expression in the given language; "python" or "js", anything else NotImplementedError.
Json evaluate_expression(const std::string& expression, const Json& context,
                         const std::string& language, bool check_valid = true);
Json evaluate_expression_python(const std::string& expression, const Json& context,
                                bool check_valid = true);

// The configured expression language ("python" by default).
const std::string& expression_language();

// An expression language other than "python" and "js"; not a WendralException, so no flag of
// calc_expression turns it into a value.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One template of a text: [begin, end) is the whole match, [inner_begin, inner_end) the
// expression between the braces.
struct TemplateMatch {
  size_t begin, end, inner_begin, inner_end;
};
// The templates of a text, in order, exactly as the regular expression \{\{([\s\S]+?\}*)\}\}
// finds them.
std::vector<TemplateMatch> find_templates(std::string_view text);

// The text form of a value in mixed text (the language's str()).
std::string text_form(const Json& value);

}  // namespace wendral
