// Byte encodings that the HTTP plumbing, tracing, hashing and the outside-server clients share:
// hexadecimal digits and URL percent-encoding. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendral {

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// `bytes` as lower-case hexadecimal, two digits a byte.
std::string to_hex(const unsigned char* bytes, std::size_t size);
std::string to_hex(std::string_view bytes);

// `text` with every "%XX" (hex digits of either case) replaced by its byte. A "%" that two hex
// digits do not follow stays as it is. The result may hold any byte, NUL and bad UTF-8 among them.
std::string percent_decode(std::string_view text);

// As percent_decode, and each "+" is a space: the form of HTML form bodies and query strings.
std::string form_decode(std::string_view text);

// `text` with each byte other than the ASCII letters and digits, "-", ".", "_", "~" and the
// characters of `also_plain` written as "%XX" with upper-case digits.
std::string percent_encode(std::string_view text, std::string_view also_plain = {});

}  // namespace wendral
