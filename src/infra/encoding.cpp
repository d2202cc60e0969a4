/*
 * Hex and percent-encoding helpers. decode walks the text once, turning each valid "%XX" into its
 * byte and, for forms, each "+" into a space. to_hex and percent_encode write each byte as two
 * digits by indexing a 16-character digit table with the byte's high and low halves.
 */
#include "infra/encoding.h"

namespace wendral {

namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%": for "a%4" the loop reaches i = 1 with size 3, so i + 2 =
    // 3 is not below 3 and the "%" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_digit_value(text[i + 1]);
      int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F", high 2 and low 15 give 47, the byte "/"; adding 2 here and 1 in the loop
        // resumes just past the escape.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kLowerDigits[bytes[i] >> 4]);
    out.push_back(kLowerDigits[bytes[i] & 0xf]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string percent_decode(std::string_view text) {
  return decode(text, false);
}

std::string form_decode(std::string_view text) {
  return decode(text, true);
}

std::string percent_encode(std::string_view text, std::string_view also_plain) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The c != 0 test makes a NUL byte always come out as "%00", even when also_plain holds a NUL.
    if (is_unreserved(c) || (c != 0 && also_plain.find(static_cast<char>(c)) != also_plain.npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Byte 0xE9 gives indices 14 and 9, written "%E9".
      out.push_back(kUpperDigits[c >> 4]);
      out.push_back(kUpperDigits[c & 0xf]);
    }
  }
  return out;
}

}  // namespace wendral
