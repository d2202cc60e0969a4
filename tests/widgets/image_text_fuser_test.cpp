// The Image Text Fuser's composition: colours, emoji runs, text fitting, the resize methods, z
// order, alignment and decorations, the failures that skip a box or fail the call, and one
// golden picture of everything together.
#include "widgets/brannic_widgets/image_text_fuser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wendral_exception.h"
#include "image_test_support.h"
#include "infra/config_env.h"
#include "infra/uuid.h"
#include "utils/local_files.h"
#include "widgets/brannic_widgets/text_render.h"
#include "infra/log.h"

namespace wendral {
namespace {

using testing::dark;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ImageDirTest;
using testing::ink_box;
using testing::InkBox;
using testing::kDejaVuSans;
using testing::not_white;
using testing::solid;

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

// ---- colours ----

TEST(HexToRgb, ReadsSixAndEightDigitsAndArrays) {
  struct Case {
    Json value;
    Rgba expected;
  };
  const Case cases[] = {
      {"#ff000080", {255, 0, 0, 128}},           // alpha from the last pair
      {"00FF00", {0, 255, 0, 255}},              // no "#", upper case, opaque
      {"##0000ff", {0, 0, 255, 255}},            // every leading "#" goes
      {"ff-80 00", {255, 128, 0, 255}},          // separators are dropped before counting
      {Json::array({1, 2, 3}), {1, 2, 3, 255}},  // channel numbers used as they are
      {Json::array({1, 2, 3, 4}), {1, 2, 3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_to_rgb(c.value), c.expected) << dumps(c.value);
}

TEST(HexToRgb, AnotherLengthWarnsAndGivesBlack) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hex_to_rgb("#f00"), (Rgba{0, 0, 0, 255}));
  flush_log();  // lines are written by the log's own thread
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Warning: Invalid hex color format '#f00'. Using black."));
}

TEST(HexToRgb, NonHexadecimalLettersFailNamingTheValue) {
  for (const Json& bad : {Json("zz0000"), Json(12), Json::array({"a", 1, 2})}) {
    try {
      hex_to_rgb(bad);
      FAIL() << dumps(bad);
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("invalid colour")) << dumps(bad);
    }
  }
}

TEST(EmojiSource, EveryAcceptedNameIsKeptAndOthersMeanTwitter) {
  for (const char* name :
       {"HTTPBasedSource", "DiscordEmojiSourceMixin", "EmojiCDNSource", "TwitterEmojiSource",
        "AppleEmojiSource", "GoogleEmojiSource", "MicrosoftEmojiSource", "FacebookEmojiSource",
        "MessengerEmojiSource", "EmojidexEmojiSource", "JoyPixelsEmojiSource", "SamsungEmojiSource",
        "WhatsAppEmojiSource", "MozillaEmojiSource", "OpenmojiEmojiSource", "TwemojiEmojiSource",
        "FacebookMessengerEmojiSource", "Twemoji", "Openmoji"})
    EXPECT_EQ(get_emoji_source(name), name);
  EXPECT_EQ(get_emoji_source("NoSuchSource"), "TwitterEmojiSource");
  EXPECT_EQ(get_emoji_source(3), "TwitterEmojiSource");
}

// ---- emoji runs ----

TEST(SplitEmoji, SequencesStayWholeAndCountTheirEmojiCharacters) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, int>> runs;  // (text, emoji characters); 0 for text
  };
  const Case cases[] = {
      {"hi \xF0\x9F\x98\x80!", {{"hi ", 0}, {"\xF0\x9F\x98\x80", 1}, {"!", 0}}},
      // man ZWJ woman ZWJ girl: one picture, three emoji characters
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       {{"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 3}}},
      // a flag is two regional indicators
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", {{"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2}}},
      // thumbs up with a skin tone: the modifier counts as an emoji character too
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2}}},
      // keycap one; a bare digit and a heart with its selector
      {"1\xEF\xB8\x8F\xE2\x83\xA3 1 \xE2\x9D\xA4\xEF\xB8\x8F",
       {{"1\xEF\xB8\x8F\xE2\x83\xA3", 0}, {" 1 ", 0}, {"\xE2\x9D\xA4\xEF\xB8\x8F", 1}}},
      {"plain", {{"plain", 0}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, int>> got;
    for (const TextRun& run : split_emoji(c.text))
      got.emplace_back(run.text, run.emoji ? run.emoji_characters : 0);
    EXPECT_EQ(got, c.runs) << c.text;
  }
  EXPECT_EQ(strip_emoji("a\xF0\x9F\x98\x80 b"), "a b");
}

// ---- text measures and fitting ----

class TextFitting : public ::testing::Test {
 protected:
  TextRenderer renderer_{emoji_font_path()};
};

TEST_F(TextFitting, AnEmojiIsASquareOfTheFontSizePlusOnePixel) {
  renderer_.use_font(kDejaVuSans, 40);
  EXPECT_EQ(renderer_.text_width("\xF0\x9F\x98\x80"), 41);
  const int word = renderer_.text_width("ab");
  EXPECT_EQ(renderer_.text_width("ab\xF0\x9F\x98\x80"), word + 41);
}

TEST_F(TextFitting, ShrinksUntilTheWrappedLinesFitTheHeight) {
  // Three words, each about 60 px wide at size 40: one to a line at the largest size, whose
  // three lines are too tall for 80 px, so the size drops until two lines fit.
  FittedText fitted = fit_text_to_box(renderer_, "word word word", 150, 80, kDejaVuSans, 40);
  ASSERT_TRUE(fitted.fits());
  EXPECT_LT(fitted.size, 40);
  renderer_.use_font(kDejaVuSans, fitted.size);
  const double line_height = renderer_.metrics().ay_height;
  EXPECT_DOUBLE_EQ(fitted.line_step, line_height * 1.2);
  EXPECT_LE(line_height * 1.2 * fitted.lines.size() - line_height * 0.2, 80);
  for (const std::string& line : fitted.lines) EXPECT_LE(renderer_.text_width(line), 150);
  // One size larger would not have fitted (the search goes down one size at a time).
  FittedText larger =
      fit_text_to_box(renderer_, "word word word", 150, 80, kDejaVuSans, fitted.size + 1);
  EXPECT_EQ(larger.size, fitted.size);
}

TEST_F(TextFitting, EdgeCasesOfTheWrap) {
  // A single word wider than the box even at size 10 fits nowhere.
  EXPECT_FALSE(fit_text_to_box(renderer_, "unbreakable", 20, 500, kDejaVuSans, 30).fits());
  // An empty text fits at once with no lines.
  FittedText empty = fit_text_to_box(renderer_, "  ", 100, 100, kDejaVuSans, 30);
  EXPECT_TRUE(empty.fits());
  EXPECT_TRUE(empty.lines.empty());
  // A wrapped word starts its line unmeasured: it stays even when wider than the box.
  FittedText wrapped = fit_text_to_box(renderer_, "a unbreakable", 40, 500, kDejaVuSans, 30);
  EXPECT_EQ(wrapped.size, 30);
  EXPECT_THAT(wrapped.lines, ElementsAre("a", "unbreakable"));
}

TEST_F(TextFitting, AMissingFontFailsNamingTheFile) {
  try {
    fit_text_to_box(renderer_, "x", 100, 100, "/nonexistent/font.ttf", 20);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot load font file '/nonexistent/font.ttf'"));
  }
}

// ---- resizing ----

TEST(ResizeImage, ContainShrinksAndCentresTheImage) {
  PlacedImage placed = resize_image(solid(100, 50, kRed), 0, 0, 50, 50, "contain", 0);
  EXPECT_EQ(placed.image.width, 50);
  EXPECT_EQ(placed.image.height, 25);
  EXPECT_EQ(placed.x, 0);
  EXPECT_EQ(placed.y, 12);
  // Never enlarged: a small image keeps its size and is centred.
  PlacedImage small = resize_image(solid(10, 10, kRed), 5, 5, 40, 40, "contain", 0);
  EXPECT_EQ(small.image.width, 10);
  EXPECT_EQ(small.x, 20);
}

TEST(ResizeImage, CoverCutsTheCentreAndNeverEnlarges) {
  PlacedImage small = resize_image(solid(10, 10, kRed), 3, 4, 40, 40, "cover", 0);
  ASSERT_EQ(small.image.width, 40);
  ASSERT_EQ(small.image.height, 40);
  EXPECT_EQ(small.x, 3);
  EXPECT_EQ(small.y, 4);
  EXPECT_EQ(small.image.pixel(0, 0).a, 0);  // transparent border
  EXPECT_EQ(small.image.pixel(20, 20), kRed);
  EXPECT_EQ(ink_box(small.image, [](Rgba p) { return p.a > 0; }).x1 -
                ink_box(small.image, [](Rgba p) { return p.a > 0; }).x0 + 1,
            10);

  // 400 x 100 into 50 x 50: shrunk to fit (100, 100), i.e. 100 x 25, then the centre cut.
  RgbaImage wide = solid(400, 100, kBlue);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) std::copy_n(&kRed.r, 4, wide.at(x, y));
  PlacedImage cut = resize_image(wide, 0, 0, 50, 50, "cover", 0);
  ASSERT_EQ(cut.image.width, 50);
  EXPECT_EQ(cut.image.pixel(10, 25), kRed);
  EXPECT_EQ(cut.image.pixel(40, 25), kBlue);
  EXPECT_EQ(cut.image.pixel(25, 5).a, 0);  // above the 25-pixel-high strip
}

TEST(ResizeImage, FillScalesToExactlyTheBox) {
  PlacedImage filled = resize_image(solid(7, 3, kRed), 1, 2, 64, 16, "fill", 0);
  EXPECT_EQ(filled.image.width, 64);
  EXPECT_EQ(filled.image.height, 16);
  EXPECT_EQ(filled.image.pixel(32, 8), kRed);
  EXPECT_EQ(filled.x, 1);
}

TEST(ResizeImage, RotationIsCounterClockwiseOnAnEnlargedCanvas) {
  // Left half red, right half blue; a quarter turn to the left puts blue on top.
  RgbaImage image = solid(40, 20, kBlue);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) std::copy_n(&kRed.r, 4, image.at(x, y));
  PlacedImage turned = resize_image(image, 0, 0, 1000, 1000, "contain", 90);
  EXPECT_NEAR(turned.image.width, 20, 2);
  EXPECT_NEAR(turned.image.height, 40, 2);
  const int cx = turned.image.width / 2;
  EXPECT_EQ(turned.image.pixel(cx, 8), kBlue);
  EXPECT_EQ(turned.image.pixel(cx, turned.image.height - 8), kRed);
  // 45 degrees enlarges the canvas so no corner is cut, and the new corners are transparent.
  PlacedImage tilted = resize_image(solid(40, 40, kRed), 0, 0, 1000, 1000, "contain", 45);
  EXPECT_GE(tilted.image.width, 56);
  EXPECT_EQ(tilted.image.pixel(1, 1).a, 0);
}

TEST(ResizeImage, AnUnknownMethodIsTheFusersError) {
  try {
    resize_image(solid(4, 4, kRed), 0, 0, 4, 4, "stretch", 0);
    FAIL();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1115");
    EXPECT_EQ(e.error_head(), "Image-Text Fuser Error");
    EXPECT_EQ(e.msg(), "Invalid resize method. Choose 'cover', 'contain', or 'fill'.");
  }
}

// ---- composing ----

class Composing : public ImageDirTest {
 protected:
  // The document over a white template of the given size.
  RgbaImage compose(Json document, int w = 200, int h = 200) {
    document["template_path"] = put_png("template.png", solid(w, h, kWhite));
    return add_content_to_image(document);
  }
  static Json image_box(const std::string& image, Json position, Json size) {
    return Json{{"image", image}, {"position", position}, {"size", size}};
  }
};

TEST_F(Composing, LaterBoxesDrawOverEarlierOnesUnlessTheirZIndexSaysOtherwise) {
  put_png("red.png", solid(20, 20, kRed));
  put_png("blue.png", solid(20, 20, kBlue));
  Json red = image_box("red.png", {0, 0}, {20, 20});
  Json blue = image_box("blue.png", {0, 0}, {20, 20});
  EXPECT_EQ(compose({{"boxes", {red, blue}}}).pixel(10, 10), kBlue);
  red["z_index"] = 5;
  EXPECT_EQ(compose({{"boxes", {red, blue}}}).pixel(10, 10), kRed);
  // Equal z indexes keep the order of the document.
  red["z_index"] = 1;
  blue["z_index"] = 1;
  EXPECT_EQ(compose({{"boxes", {red, blue}}}).pixel(10, 10), kBlue);
}

TEST_F(Composing, ABoxWithZIndexZeroGoesBetweenTheTitlesTwoLines) {
  // The title wraps to two lines (z 0 and 1). An opaque white box with z 0 comes after the
  // first line (same z, later in the document) and before the second.
  put_png("white.png", solid(300, 300, kWhite));
  Json title = {{"text", "Upper Lower"}, {"font", "Sans.ttf"}, {"font_size", 20}};
  Json doc = {{"title", title}, {"boxes", Json::array()}};
  RgbaImage plain = compose(doc, 90, 200);
  InkBox first = ink_box(plain, dark, 0, 0, 90, 72);
  InkBox second = ink_box(plain, dark, 0, 72, 90, 200);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_GE(first.y0, 50);
  EXPECT_NEAR((first.x0 + first.x1) / 2.0, 45, 3);  // each title line is centred
  EXPECT_NEAR((second.x0 + second.x1) / 2.0, 45, 3);

  Json cover = image_box("white.png", {0, 0}, {300, 300});
  cover["resize_method"] = "fill";
  cover["z_index"] = 0;
  doc["boxes"] = {cover};
  RgbaImage covered = compose(doc, 90, 200);
  EXPECT_TRUE(ink_box(covered, dark, 0, 0, 90, 72).empty());
  EXPECT_FALSE(ink_box(covered, dark, 0, 72, 90, 200).empty());

  // Without a z index, two boxes after the two title lines get 2 and 3: drawn after both lines.
  cover.erase("z_index");
  doc["boxes"] = {cover, cover};
  EXPECT_TRUE(ink_box(compose(doc, 90, 200), dark).empty());
}

TEST_F(Composing, TextIsPlacedByItsAlignment) {
  struct Case {
    const char* text_align;
    const char* vertical_align;
    // Expected ink edges inside the 200 x 100 box at (50, 50), within a few pixels.
    int left, right, top, bottom;  // -1: not checked
  };
  const Case cases[] = {
      {"left", "top", 50, -1, 50, -1},
      {"right", "bottom", -1, 250, -1, 150},
      {"center", "center", -1, -1, -1, -1},  // anything else centres
      {"middle", "whatever", -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    Json box = {{"text", "Hi"},
                {"font", "Sans.ttf"},
                {"font_size", 40},
                {"position", {50, 50}},
                {"size", {200, 100}},
                {"text_align", c.text_align},
                {"vertical_align", c.vertical_align}};
    InkBox ink = ink_box(compose({{"boxes", {box}}}, 300, 200), dark);
    ASSERT_FALSE(ink.empty()) << c.text_align;
    if (c.left >= 0) {
      EXPECT_NEAR(ink.x0, c.left, 5) << c.text_align;
    }
    if (c.right >= 0) {
      EXPECT_NEAR(ink.x1, c.right, 5) << c.text_align;
    }
    // Text hangs from the ascender line, which sits above the capitals.
    if (c.top >= 0) {
      EXPECT_NEAR(ink.y0, c.top + 5, 5) << c.vertical_align;
    }
    if (c.bottom >= 0) {
      EXPECT_NEAR(ink.y1, c.bottom, 8) << c.vertical_align;
    }
    if (c.left < 0 && c.right < 0) {
      EXPECT_NEAR((ink.x0 + ink.x1) / 2.0, 150, 4) << c.text_align;
    }
    if (c.top < 0 && c.bottom < 0) {
      EXPECT_NEAR((ink.y0 + ink.y1) / 2.0, 100, 6);
    }
  }
}

TEST_F(Composing, OutlineUnderlineAndColourAreDrawn) {
  Json box = {{"text", "Hi"},         {"font", "Sans.ttf"},     {"font_size", 40},
              {"position", {0, 0}},   {"size", {200, 100}},     {"color", "#FFFFFF"},
              {"text_align", "left"}, {"vertical_align", "top"}};
  // White text on white shows nothing; a black outline shows the letters' edges.
  EXPECT_TRUE(ink_box(compose({{"boxes", {box}}}), not_white).empty());
  box["outline_color"] = "000000";
  InkBox outline = ink_box(compose({{"boxes", {box}}}), dark);
  ASSERT_FALSE(outline.empty());
  EXPECT_LE(outline.x0, 4);

  // Underline: a full row of the text colour below the letters, as long as the advance.
  Json under = {{"text", "Hi"},         {"font", "Sans.ttf"},   {"font_size", 40},
                {"position", {10, 10}}, {"size", {200, 100}},   {"color", "ff0000"},
                {"underline", true},    {"text_align", "left"}, {"vertical_align", "top"}};
  RgbaImage drawn = compose({{"boxes", {under}}});
  TextRenderer renderer(emoji_font_path());
  renderer.use_font(kDejaVuSans, 40);
  const int row = 10 + renderer.metrics().a_bottom + 2;
  const int end = 10 + static_cast<int>(std::lround(renderer.plain_advance("Hi")));
  for (int x = 10; x <= end; ++x) EXPECT_EQ(drawn.pixel(x, row), kRed) << x;
  EXPECT_EQ(drawn.pixel(end + 2, row), kWhite);
}

TEST_F(Composing, EmojiAreDrawnInColourAndMovedByTheOffset) {
  auto yellow = [](Rgba p) { return p.r > 200 && p.g > 150 && p.b < 100; };
  Json box = {{"text", "\xF0\x9F\x98\x80"}, {"font", "Sans.ttf"}, {"font_size", 40},
              {"position", {0, 0}},         {"size", {200, 200}}, {"vertical_align", "top"}};
  InkBox plain = ink_box(compose({{"boxes", {box}}}), yellow);
  ASSERT_FALSE(plain.empty()) << "the emoji was not drawn in colour";
  EXPECT_NEAR(plain.x1 - plain.x0 + 1, 40, 6);
  box["emoji_position_offset"] = 1.0;
  InkBox moved = ink_box(compose({{"boxes", {box}}}), yellow);
  EXPECT_GT(moved.y0 - plain.y0, 20);
}

TEST_F(Composing, BoxesThatCannotBeDrawnAreSkipped) {
  put_png("red.png", solid(20, 20, kRed));
  write_file_atomic("corrupt.png", "not a picture");
  Json doc = {{"boxes",
               {image_box("missing.png", {0, 0}, {20, 20}),
                image_box("corrupt.png", {0, 0}, {20, 20}),
                {{"text", "unbreakable"},
                 {"font", "Sans.ttf"},
                 {"font_size", 20},
                 {"position", {0, 0}},
                 {"size", {20, 20}}},
                {{"text", ""},
                 {"font", "Sans.ttf"},
                 {"font_size", 20},
                 {"position", {0, 0}},
                 {"size", {20, 20}}},
                {{"image", "red.png"},
                 {"position", {0, 0}},
                 {"size", {20, 20}},
                 {"resize_method", "squash"}},
                image_box("red.png", {0, 0}, {0, 20}),
                image_box("red.png", {0, 0}, {1e12, 20}),
                {{"position", {0, 0}}, {"size", {20, 20}}}}}};  // neither text nor image
  ::testing::internal::CaptureStderr();
  RgbaImage out = compose(doc);
  flush_log();  // lines are written by the log's own thread
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ink_box(out, not_white).empty());
  EXPECT_THAT(log, HasSubstr("Error processing image missing.png: cannot read image"));
  EXPECT_THAT(log, HasSubstr("Error processing image corrupt.png: cannot read image file"));
  EXPECT_THAT(log, HasSubstr("Warning: Text 'unbreakable' doesn't fit in the box even at 1pt "
                             "size."));
  EXPECT_THAT(log, HasSubstr("Error processing image red.png: Invalid resize method."));
  EXPECT_THAT(log, HasSubstr("Error processing image red.png: the box size 0 x 20 must be"));
  EXPECT_THAT(log, HasSubstr("the box size 100000000 x 20 must be"));
}

TEST_F(Composing, DocumentFaultsFailTheCallNamingWhatIsWrong) {
  struct Case {
    Json document;
    const char* message;
  };
  const Json text_box = {{"text", "a"},
                         {"font", "Sans.ttf"},
                         {"font_size", 20},
                         {"position", {0, 0}},
                         {"size", {50, 50}}};
  Json no_size = text_box;
  no_size.erase("size");
  Json no_font_size = text_box;
  no_font_size.erase("font_size");
  Json missing_font = text_box;
  missing_font["font"] = "Nope.ttf";
  Json bad_colour = text_box;
  bad_colour["color"] = "#gg0000";
  const Case cases[] = {
      {{{"template_path", "template.png"}}, "has no \"boxes\""},
      {{{"boxes", Json::array()}}, "has no \"template_path\""},
      {{{"template_path", "nothere.png"}, {"boxes", Json::array()}},
       "cannot read image 'nothere.png'"},
      {{{"template_path", "template.png"}, {"boxes", {no_size}}}, "boxes[0] has no \"size\""},
      {{{"template_path", "template.png"}, {"boxes", {no_font_size}}},
       "boxes[0] has no \"font_size\""},
      {{{"template_path", "template.png"}, {"boxes", {missing_font}}},
       "cannot load font file 'tavrix/widgets/brannic_widgets/tools/fonts/Nope.ttf'"},
      {{{"template_path", "template.png"}, {"boxes", {bad_colour}}}, "invalid colour '#gg0000'"},
      // The document's default font is used by boxes that name none; it is not shipped.
      {{{"template_path", "template.png"},
        {"boxes", {{{"text", "a"}, {"font_size", 20}, {"position", {0, 0}}, {"size", {50, 50}}}}}},
       "Oswald-Regular.ttf"},
  };
  put_png("template.png", solid(50, 50, kWhite));
  for (const Case& c : cases) {
    try {
      add_content_to_image(c.document);
      ADD_FAILURE() << dumps(c.document);
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(Composing, LocalImagesOutsideTheDataDirectoryAreNotRead) {
  const fs::path outside = fs::temp_directory_path() / ("wendral_outside_" + uuid4_hex() + ".png");
  write_file_atomic(outside, encode_png(solid(10, 10, kRed)));
  ::testing::internal::CaptureStderr();
  RgbaImage out = compose({{"boxes", {image_box(outside.string(), {0, 0}, {10, 10})}}});
  flush_log();  // lines are written by the log's own thread
  const std::string log = ::testing::internal::GetCapturedStderr();
  fs::remove(outside);
  EXPECT_EQ(out.pixel(5, 5), kWhite);
  EXPECT_THAT(log, HasSubstr("Error processing image " + outside.string()));
  EXPECT_THAT(log, HasSubstr(kLocalFileRule));
}

TEST(EmojiFont, AMissingFontIsLoggedOnceAndNotSilently) {
  ScopedConfigValues config;
  const std::string missing = "/nonexistent/wendral-" + uuid4_hex() + ".ttf";
  config.set("WENDRAL_EMOJI_FONT", missing);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(emoji_font_path(), fs::path(missing));
  EXPECT_EQ(emoji_font_path(), fs::path(missing));
  flush_log();  // the log's own thread writes the lines
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string warning = "the emoji font " + missing + " (setting WENDRAL_EMOJI_FONT)";
  ASSERT_THAT(log, HasSubstr(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning));  // once, not per text drawn
}

TEST_F(Composing, GoldenPictureOfEverythingTogether) {
  RgbaImage photo = solid(120, 80, kBlue);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 120; ++x) {
      std::uint8_t* p = photo.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 2), p[1] = static_cast<std::uint8_t>(y * 3);
    }
  put_png("photo.png", photo);
  RgbaImage background = solid(400, 300, {240, 230, 200, 255});
  const Json doc = {
      {"template_path", put_png("template.png", background)},
      {"title",
       {{"text", "Golden Title"}, {"font", "Bold.ttf"}, {"font_size", 36}, {"color", "#202060"}}},
      {"boxes",
       {{{"text", "Outlined words wrap \xF0\x9F\x98\x80 here"},
         {"font", "Sans.ttf"},
         {"font_size", 40},
         {"position", {20, 110}},
         {"size", {180, 120}},
         {"color", "ffffff"},
         {"outline_color", "#000000"},
         {"text_align", "left"},
         {"emoji_position_offset", 0.1}},
        {{"text", "under \xE2\x9D\xA4\xEF\xB8\x8F"},
         {"font", "Sans.ttf"},
         {"font_size", 24},
         {"position", {20, 240}},
         {"size", {180, 50}},
         {"underline", true},
         {"color", "#AA0000"},
         {"vertical_align", "bottom"}},
        {{"image", "photo.png"},
         {"position", {220, 100}},
         {"size", {160, 90}},
         {"resize_method", "cover"},
         {"rotation", 15}},
        {{"image", "photo.png"},
         {"position", {220, 200}},
         {"size", {160, 90}},
         {"resize_method", "contain"},
         {"z_index", -1}},
        {{"text", "right"},
         {"font", "Sans.ttf"},
         {"font_size", 30},
         {"position", {220, 200}},
         {"size", {160, 90}},
         {"color", "#00ff0080"},
         {"text_align", "right"}}}}};
  RgbaImage out = add_content_to_image(doc);
  EXPECT_LT(testing::golden_distance(out, "fuser_composite.png"), 0.01);
}

}  // namespace
}  // namespace wendral
