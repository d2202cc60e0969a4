#include "expr/search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wendral::expr {
namespace {

size_t naive_find(const std::string& hay, const std::string& needle, size_t from) {
  for (size_t k = from; k + needle.size() <= hay.size(); ++k)
    if (hay.compare(k, needle.size(), needle) == 0) return k;
  return TextSearch::npos;
}

size_t naive_rfind(const std::string& hay, const std::string& needle, size_t end) {
  for (size_t k = end + 1; k-- > 0;)
    if (k + needle.size() <= end && hay.compare(k, needle.size(), needle) == 0) return k;
  return TextSearch::npos;
}

// Texts over two or three letters are full of near matches, periodic needles and overlaps: the
// cases where a search that shifts too far misses a match. Every start and every end is tried.
TEST(TextSearch, AgreesWithNaiveSearchOnRepetitiveTexts) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    int letters = 2 + round % 2;
    auto text = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s.push_back(char('a' + rng() % letters));
      return s;
    };
    std::string hay = text(rng() % 48);
    std::string needle = round % 3 == 0 && !hay.empty()
                             ? hay.substr(rng() % hay.size(), 1 + rng() % 12)  // often present
                             : text(rng() % 10);
    if (round % 7 == 0) needle = std::string(1 + rng() % 6, 'a') + needle;  // long runs
    TextSearch fwd(needle, TextSearch::forward), back(needle, TextSearch::backward);
    size_t count = 0, expected_count = 0;
    for (size_t k = fwd.find(hay); k != TextSearch::npos && !needle.empty();
         k = fwd.find(hay, k + needle.size()))
      ++count;
    for (size_t k = naive_find(hay, needle, 0); k != TextSearch::npos && !needle.empty();
         k = naive_find(hay, needle, k + needle.size()))
      ++expected_count;
    ASSERT_EQ(count, expected_count) << hay << " / " << needle;
    if (!needle.empty()) {
      ASSERT_EQ(count_text(hay, needle), expected_count) << hay << " / " << needle;
    }
    for (size_t i = 0; i <= hay.size(); ++i) {
      ASSERT_EQ(fwd.find(hay, i), naive_find(hay, needle, i)) << hay << " / " << needle << " " << i;
      ASSERT_EQ(back.rfind(hay, i), naive_rfind(hay, needle, i))
          << hay << " / " << needle << " " << i;
    }
  }
}

// Long texts of near misses ("aaa...b" against runs of "a") defeat the quick scan, which then
// hands over to Two-Way part of the way through; results must not change at the handover.
TEST(TextSearch, AgreesWithNaiveSearchOnLongNearMisses) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::string hay;
    for (int i = 0; i < 20000; ++i) hay.push_back(rng() % 60 == 0 ? 'b' : 'a');
    std::string needle(60 + rng() % 300, 'a');
    needle[rng() % needle.size()] = 'b';
    if (round % 4 == 0) needle += needle;  // periodic
    TextSearch fwd(needle, TextSearch::forward), back(needle, TextSearch::backward);
    for (size_t from : {size_t(0), size_t(rng() % hay.size()), hay.size() / 2}) {
      ASSERT_EQ(fwd.find(hay, from), naive_find(hay, needle, from)) << round << " " << from;
      ASSERT_EQ(back.rfind(hay, hay.size() - from), naive_rfind(hay, needle, hay.size() - from))
          << round << " " << from;
    }
    size_t expected = 0;
    for (size_t k = naive_find(hay, needle, 0); k != TextSearch::npos;
         k = naive_find(hay, needle, k + needle.size()))
      ++expected;
    ASSERT_EQ(count_text(hay, needle), expected) << round;
  }
}

TEST(TextSearch, EdgesOfTheTexts) {
  EXPECT_EQ(find_text("abc", ""), 0u);
  EXPECT_EQ(find_text("abc", "", 3), 3u);
  EXPECT_EQ(find_text("abc", "", 4), TextSearch::npos);
  EXPECT_EQ(rfind_text("abc", ""), 3u);
  EXPECT_EQ(count_text("abc", ""), 4u);
  EXPECT_EQ(find_text("", "a"), TextSearch::npos);
  EXPECT_EQ(find_text("ab", "abc"), TextSearch::npos);
  EXPECT_EQ(rfind_text("ab", "abc"), TextSearch::npos);
  EXPECT_EQ(count_text("aaaa", "aa"), 2u);  // non-overlapping, from the left
  std::string bytes("\x00\xff\x80\x00\xff", 5);
  EXPECT_EQ(find_text(bytes, std::string("\xff\x80", 2)), 1u);  // bytes compare unsigned
  EXPECT_EQ(rfind_text(bytes, std::string("\x00\xff", 2)), 3u);
}

}  // namespace
}  // namespace wendral::expr
