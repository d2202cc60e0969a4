// Lays out and draws one line of text with colour emoji: the text runs in a TrueType font,
// each emoji sequence as a square picture of the font size cut from the colour emoji font's one
// fixed strike. A TextRenderer owns its FreeType library and the fonts it opened, so it belongs
// to one thread (one composition); make one per call.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "widgets/brannic_widgets/rgba_image.h"

namespace wendral {

// A piece of a line: plain text, or one emoji sequence (a ZWJ sequence, a flag, a keycap, a base
// with its modifiers and selectors).
struct TextRun {
  bool emoji = false;
  std::string text;
  int emoji_characters = 0;  // code points that are emoji in their own right
};

// Splits `text` into alternating text and emoji runs.
std::vector<TextRun> split_emoji(std::string_view text);

// `text` without its emoji sequences.
std::string strip_emoji(std::string_view text);

// The vertical measures of a font at one size, in pixels from the ascender line down.
struct FontMetrics {
  int ascender = 0;   // baseline below the ascender line
  int ay_height = 0;  // bottom minus top of the ink box of "Ay"
  int a_bottom = 0;   // bottom of the ink box of "A"
};

class TextRenderer {
 public:
  // `emoji_font`: the colour emoji font (opened only when some text holds emoji).
  explicit TextRenderer(std::filesystem::path emoji_font);
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  // Opens the font file (once) and sets its size in pixels. Throws std::runtime_error
  // "cannot load font file '<path>': <reason>" when it cannot be opened.
  void use_font(const std::filesystem::path& font, int size);

  // The rest work on the font and size of the last use_font.
  int size() const;
  FontMetrics metrics();
  // The advance of the whole text in the font, emoji characters drawn as whatever the font has.
  double plain_advance(std::string_view text);
  // The width as draw_line lays the runs out, emoji counted as squares of the font size, without
  // the spaces between runs.
  int layout_width(std::string_view text);
  // layout_width plus one pixel per emoji character: how wide a line really draws.
  int text_width(std::string_view text);

  // Draws `text` with its left edge at x and the font's ascender line at y, runs one pixel
  // apart, emoji moved down by `emoji_dy` pixels.
  void draw_line(RgbaImage& image, std::string_view text, int x, int y, Rgba colour, int emoji_dy);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wendral
