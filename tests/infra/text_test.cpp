// Trimming and ASCII case folding: which bytes each trim removes, and that only ASCII letters fold.
#include "infra/text.h"

#include <gtest/gtest.h>

namespace wendral {
namespace {

TEST(TextTest, TrimRemovesAsciiWhitespaceAndTrimBlanksOnlySpacesAndTabs) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::string_view blanks_trimmed;
  } cases[] = {
      {"  a b\t", "a b", "a b"},
      {"\r\n\f\va\v\f\n\r", "a", "\r\n\f\va\v\f\n\r"},  // line ends are no HTTP blanks
      {" \t \n", "", "\n"},
      {"", "", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_blanks(c.text), c.blanks_trimmed) << c.text;
  }
}

TEST(TextTest, LowerFoldsOnlyAsciiLetters) {
  EXPECT_EQ(lower("Content-TYPE: Ä9z"), "content-type: Ä9z");
  EXPECT_EQ(lower("\xC3\x84"), "\xC3\x84");
}

TEST(TextTest, ExcerptKeepsShortTextsAndCutsLongOnesOnACharacterWithTheCountCut) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(std::string(kExcerptBytes, 'a')), std::string(kExcerptBytes, 'a'));
  const std::string long_text(60 * 1024 * 1024, 'x');
  EXPECT_EQ(excerpt(long_text), std::string(kExcerptBytes, 'x') + "... (" +
                                    std::to_string(long_text.size() - kExcerptBytes) +
                                    " more bytes)");
  // "é" is two bytes; a cut between them would leave half a character.
  EXPECT_EQ(excerpt("ab\xC3\xA9" "cd", 3), "ab... (4 more bytes)");
  EXPECT_EQ(excerpt("ab\xC3\xA9" "cd", 4), "ab\xC3\xA9... (2 more bytes)");
}

}  // namespace
}  // namespace wendral
