// Character classes and case maps of text values (Unicode 14.0, as the language release the
// evaluator follows). Pure table look-ups; any thread.
#pragma once

#include <string>

namespace wendral::expr::unicode {

bool is_space(char32_t c);
bool is_alpha(char32_t c);
bool is_decimal(char32_t c);
bool is_digit(char32_t c);
bool is_numeric(char32_t c);
bool is_printable(char32_t c);
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);
bool is_lower(char32_t c);
bool is_upper(char32_t c);
// Appends the full mapping (which may be several characters, as "ß" → "SS").
void append_upper(std::string& out, char32_t c);
void append_lower(std::string& out, char32_t c);
void append_title(std::string& out, char32_t c);
// The decimal digit value of c (0-9), or -1.
int decimal_value(char32_t c);

}  // namespace wendral::expr::unicode
