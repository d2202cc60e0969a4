// Hex digits, percent-encoding and UTF-8 validity: the small codecs every layer shares.
#include "infra/encoding.h"

#include <gtest/gtest.h>

#include "infra/utf8.h"

namespace wendral {
namespace {

TEST(Encoding, Hex) {
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(to_hex(""), "");
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(Encoding, PercentDecoding) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // text, percent_decode, form_decode
      {"/api/files/x%20y+z.png", "/api/files/x y+z.png", "/api/files/x y z.png"},
      {"h%C3%a9", "h\xC3\xA9", "h\xC3\xA9"},
      // A broken escape stays as it was sent.
      {"a+b%2", "a+b%2", "a b%2"},
      {"%zz%41", "%zzA", "%zzA"},
      {"100%", "100%", "100%"},
      {"%2B", "+", "+"},
  };
  for (const auto& [text, decoded, form] : cases) {
    EXPECT_EQ(percent_decode(text), decoded) << text;
    EXPECT_EQ(form_decode(text), form) << text;
  }
  EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
}

TEST(Encoding, PercentEncoding) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d&e=f%"), "a%20b%2Fc%3Fd%26e%3Df%25");
  EXPECT_EQ(percent_encode("h\xC3\xA9\n"), "h%C3%A9%0A");
  EXPECT_EQ(percent_encode("org/model name", "/"), "org/model%20name");
  EXPECT_EQ(percent_encode(std::string_view("\0", 1), std::string_view("\0", 1)), "%00");
  const std::string every_byte = [] {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    return all;
  }();
  EXPECT_EQ(percent_decode(percent_encode(every_byte)), every_byte);
}

TEST(Encoding, Utf8Validity) {
  const std::pair<std::string, std::optional<size_t>> cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\xEF\xBF\xBD", std::nullopt},  // U+FFFD itself is a character
      {"ab\xC3", 2},                   // cut short
      {"a\x80", 1},                    // stray continuation byte
      {"\xC0\xAF", 0},                 // overlong "/"
      {"x\xED\xA0\x80", 1},            // surrogate
      {"\xF4\x90\x80\x80", 0},         // past U+10FFFF
      {"\xFF", 0},
  };
  for (const auto& [text, at] : cases) {
    EXPECT_EQ(invalid_utf8_at(text), at) << ::testing::PrintToString(text);
    EXPECT_EQ(is_valid_utf8(text), !at.has_value()) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace wendral
