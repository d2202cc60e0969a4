/*
 * Splits UTF-8 text into plain and emoji runs, measures them and draws them onto an RgbaImage.
 * Plain runs are shaped with HarfBuzz and rasterised glyph by glyph with FreeType, their grey
 * coverage blended in the chosen colour. An emoji sequence is shaped in the colour emoji font, its
 * first glyph's BGRA bitmap turned into premultiplied RGBA, scaled to the font size and cached.
 * TextRenderer::State holds the FreeType library, the opened fonts keyed by path, the current font
 * set by use_font, one shared HarfBuzz buffer and the emoji caches; use_font must come before the
 * measuring and drawing calls.
 */
#include "widgets/brannic_widgets/text_render.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include "infra/utf8.h"

namespace wendral {

namespace {

// Emoji of the Basic Multilingual Plane (those with Emoji=Yes, digits, "#" and "*" left to
// keycaps), as [first, last] ranges in code point order.
constexpr std::pair<char32_t, char32_t> kBmpEmoji[] = {
    {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122},
    {0x2139, 0x2139}, {0x2194, 0x2199}, {0x21A9, 0x21AA}, {0x231A, 0x231B}, {0x2328, 0x2328},
    {0x23CF, 0x23CF}, {0x23E9, 0x23F3}, {0x23F8, 0x23FA}, {0x24C2, 0x24C2}, {0x25AA, 0x25AB},
    {0x25B6, 0x25B6}, {0x25C0, 0x25C0}, {0x25FB, 0x25FE}, {0x2600, 0x2604}, {0x260E, 0x260E},
    {0x2611, 0x2611}, {0x2614, 0x2615}, {0x2618, 0x2618}, {0x261D, 0x261D}, {0x2620, 0x2620},
    {0x2622, 0x2623}, {0x2626, 0x2626}, {0x262A, 0x262A}, {0x262E, 0x262F}, {0x2638, 0x263A},
    {0x2640, 0x2640}, {0x2642, 0x2642}, {0x2648, 0x2653}, {0x265F, 0x2660}, {0x2663, 0x2663},
    {0x2665, 0x2666}, {0x2668, 0x2668}, {0x267B, 0x267B}, {0x267E, 0x267F}, {0x2692, 0x2697},
    {0x2699, 0x2699}, {0x269B, 0x269C}, {0x26A0, 0x26A1}, {0x26A7, 0x26A7}, {0x26AA, 0x26AB},
    {0x26B0, 0x26B1}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26C8, 0x26C8}, {0x26CE, 0x26CF},
    {0x26D1, 0x26D1}, {0x26D3, 0x26D4}, {0x26E9, 0x26EA}, {0x26F0, 0x26F5}, {0x26F7, 0x26FA},
    {0x26FD, 0x26FD}, {0x2702, 0x2702}, {0x2705, 0x2705}, {0x2708, 0x270D}, {0x270F, 0x270F},
    {0x2712, 0x2712}, {0x2714, 0x2714}, {0x2716, 0x2716}, {0x271D, 0x271D}, {0x2721, 0x2721},
    {0x2728, 0x2728}, {0x2733, 0x2734}, {0x2744, 0x2744}, {0x2747, 0x2747}, {0x274C, 0x274C},
    {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2763, 0x2764}, {0x2795, 0x2797},
    {0x27A1, 0x27A1}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2934, 0x2935}, {0x2B05, 0x2B07},
    {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x3030, 0x3030}, {0x303D, 0x303D},
    {0x3297, 0x3297}, {0x3299, 0x3299},
};

constexpr char32_t kZwj = 0x200D;
constexpr char32_t kKeycap = 0x20E3;

// Everything from 0x1F000 to 0x1FAFF counts, regional indicators included, so a lone indicator
// with no partner still starts a sequence; below that, the BMP table is scanned linearly.
bool is_emoji_character(char32_t cp) {
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return true;  // pictographs, flags' letters, modifiers
  for (auto [first, last] : kBmpEmoji)
    if (cp >= first && cp <= last) return true;
  return false;
}

bool is_regional_indicator(char32_t cp) {
  return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}
// These count as emoji only when a keycap follows, so plain digits, '#' and '*' stay text.
bool is_keycap_base(char32_t cp) {
  return (cp >= '0' && cp <= '9') || cp == '#' || cp == '*';
}
// Code points that only modify the emoji before them.
bool is_emoji_continuation(char32_t cp) {
  return cp == 0xFE0F || cp == 0xFE0E || cp == kKeycap || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
         (cp >= 0xE0020 && cp <= 0xE007F);
}

struct CodePoint {
  char32_t cp;
  std::size_t begin, end;  // byte offsets
};

// Each entry keeps its byte span, so runs can be cut from the original text without re-encoding; a
// byte that does not decode becomes an entry one byte long.
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t begin = pos;
    char32_t cp = decode_utf8(text, pos);
    if (pos == begin) ++pos;  // never stall on a broken byte
    out.push_back({cp, begin, pos});
  }
  return out;
}

// The number of code points of the emoji sequence starting at i (0: none starts there).
std::size_t emoji_sequence_length(const std::vector<CodePoint>& cps, std::size_t i) {
  const std::size_t n = cps.size();
  auto cp = [&](std::size_t k) { return k < n ? cps[k].cp : char32_t{0}; };
  // E.g. '1' then the keycap gives 2, '1', 0xFE0F and the keycap give 3, and a digit alone gives
  // 0.
  if (is_keycap_base(cp(i))) {
    if (cp(i + 1) == kKeycap) return 2;
    if (cp(i + 1) == 0xFE0F && cp(i + 2) == kKeycap) return 3;
    return 0;
  }
  // Two regional indicators form a flag; a third starts the next pair.
  if (is_regional_indicator(cp(i)) && is_regional_indicator(cp(i + 1))) return 2;
  if (!is_emoji_character(cp(i))) return 0;
  std::size_t j = i + 1;
  // Continuations are taken one at a time, and a joiner is taken only together with the emoji
  // after it: emoji, joiner, emoji, continuation gives 4, while a trailing joiner is left to the
  // text that follows.
  while (j < n) {
    if (is_emoji_continuation(cp(j))) {
      ++j;
    } else if (cp(j) == kZwj && is_emoji_character(cp(j + 1))) {
      j += 2;
    } else {
      break;
    }
  }
  return j - i;
}

// Counts the code points in [from, to) that are emoji in their own right: a flag counts 2, while
// the digit of a keycap does not count.
int emoji_characters_of(const std::vector<CodePoint>& cps, std::size_t from, std::size_t to) {
  int count = 0;
  for (std::size_t k = from; k < to; ++k)
    if (is_emoji_character(cps[k].cp)) ++count;
  return count;
}

// Rounds a 26.6 fixed-point value up to whole pixels: 1000, which is 15.6 pixels, gives 16.
int ceil_pixels(FT_Pos value) {
  return static_cast<int>((value + 63) >> 6);
}

}  // namespace

// Consecutive plain code points merge into one run, while each emoji sequence gets its own, so two
// emoji in a row give two emoji runs; empty text gives no runs.
std::vector<TextRun> split_emoji(std::string_view text) {
  std::vector<CodePoint> cps = decode(text);
  std::vector<TextRun> runs;
  std::size_t i = 0;
  while (i < cps.size()) {
    std::size_t length = emoji_sequence_length(cps, i);
    if (length > 0) {
      std::size_t end = i + length;
      runs.push_back({true, std::string(text.substr(cps[i].begin, cps[end - 1].end - cps[i].begin)),
                      emoji_characters_of(cps, i, end)});
      i = end;
      continue;
    }
    // A new plain run opens only at the start or after an emoji run.
    if (runs.empty() || runs.back().emoji) runs.push_back({false, "", 0});
    runs.back().text.append(text.substr(cps[i].begin, cps[i].end - cps[i].begin));
    ++i;
  }
  return runs;
}

// Whatever sits between the emoji, including spaces around them, is kept.
std::string strip_emoji(std::string_view text) {
  std::string out;
  for (const TextRun& run : split_emoji(text))
    if (!run.emoji) out += run.text;
  return out;
}

// One opened font file with its HarfBuzz view.
struct OpenFont {
  FT_Face face = nullptr;
  hb_font_t* hb = nullptr;
  int size = 0;
};

// Shaping uses HarfBuzz's own reading of the font (advances in 26.6 pixels once the scale is
// set), which needs no glyph loading; FreeType only rasterises. The HarfBuzz face takes a
// reference of its own to the FreeType face; the caller's is dropped in State::close.
OpenFont open_font(FT_Face face) {
  // The HarfBuzz face holds its own reference on face, and dropping hb_face here leaves it owned
  // by the hb_font alone; size 0 marks that no size is set yet.
  hb_face_t* hb_face = hb_ft_face_create_referenced(face);
  OpenFont font{face, hb_font_create(hb_face), 0};
  hb_face_destroy(hb_face);
  return font;
}

struct TextRenderer::State {
  std::filesystem::path emoji_path;
  FT_Library library = nullptr;
  // std::map keeps its entries in place, so current and the references returned by emoji_picture
  // survive later insertions.
  std::map<std::filesystem::path, OpenFont> fonts;
  OpenFont* current = nullptr;
  OpenFont emoji;
  // Set on the first attempt whether or not it succeeds, so a missing emoji font is probed only
  // once.
  bool emoji_tried = false;
  // Emoji pictures scaled to a size, premultiplied: (sequence, size) -> picture.
  std::map<std::pair<std::string, int>, RgbaImage> emoji_pictures;
  hb_buffer_t* buffer = nullptr;

  ~State() {
    // Faces and HarfBuzz fonts are released before the FreeType library they came from.
    for (auto& [path, font] : fonts) close(font);
    close(emoji);
    if (buffer) hb_buffer_destroy(buffer);
    if (library) FT_Done_FreeType(library);
  }
  static void close(OpenFont& font) {
    if (font.hb) hb_font_destroy(font.hb);
    if (font.face) FT_Done_Face(font.face);
    // Resetting to empty makes a second close, or closing an emoji font that never opened, do
    // nothing.
    font = {};
  }

  // Shapes `text` with `font`; the buffer holds the glyphs afterwards.
  void shape(OpenFont& font, std::string_view text) {
    // The one buffer is reused by every shape, so its glyph infos and positions must be read
    // before the next call.
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0,
                       static_cast<int>(text.size()));
    // Direction, script and language are guessed from the text itself.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font.hb, buffer, nullptr, 0);
  }

  OpenFont* emoji_font() {
    if (!emoji_tried) {
      emoji_tried = true;
      FT_Face face = nullptr;
      if (FT_New_Face(library, emoji_path.c_str(), 0, &face) == 0) {
        // Selects the first fixed strike; a bitmap-only font has no size to load glyphs at without
        // one.
        if (face->num_fixed_sizes > 0) FT_Select_Size(face, 0);
        emoji = open_font(face);
      }
    }
    return emoji.face ? &emoji : nullptr;
  }

  // The emoji sequence at the fixed strike, premultiplied RGBA (empty when the font lacks it).
  RgbaImage emoji_strike(std::string_view sequence) {
    OpenFont* font = emoji_font();
    if (!font) return {};
    shape(*font, sequence);
    unsigned count = 0;
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    // Only the first glyph is used, and glyph 0 means the font has no glyph for the sequence.
    if (count == 0 || infos[0].codepoint == 0) return {};
    if (FT_Load_Glyph(font->face, infos[0].codepoint, FT_LOAD_COLOR) != 0) return {};
    // Outline glyphs are rendered here, while bitmap glyphs already come rendered.
    if (font->face->glyph->format != FT_GLYPH_FORMAT_BITMAP &&
        FT_Render_Glyph(font->face->glyph, FT_RENDER_MODE_NORMAL) != 0)
      return {};
    const FT_Bitmap& bitmap = font->face->glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0) return {};
    RgbaImage out(static_cast<int>(bitmap.width), static_cast<int>(bitmap.rows));
    for (int y = 0; y < out.height; ++y) {
      const unsigned char* row = bitmap.buffer + y * bitmap.pitch;
      for (int x = 0; x < out.width; ++x) {
        std::uint8_t* d = out.at(x, y);
        // FreeType's BGRA order is swapped to RGBA; the values stay premultiplied.
        d[0] = row[x * 4 + 2];
        d[1] = row[x * 4 + 1];
        d[2] = row[x * 4 + 0];
        d[3] = row[x * 4 + 3];
      }
    }
    return out;
  }

  // The emoji picture at `size` wide (the strike scaled: the font has only the one size).
  const RgbaImage& emoji_picture(const std::string& sequence, int size) {
    auto key = std::make_pair(sequence, size);
    auto it = emoji_pictures.find(key);
    if (it != emoji_pictures.end()) return it->second;
    RgbaImage strike = emoji_strike(sequence);
    RgbaImage scaled;
    if (strike.width > 0) {
      // The height keeps the strike's aspect ratio, rounded up: a 136 by 128 strike at size 20
      // becomes 20 by 19.
      int height =
          static_cast<int>(std::ceil(static_cast<double>(strike.height) / strike.width * size));
      scaled = scale_premultiplied_area(strike, size, height);
    }
    // Empty pictures are cached too, so a sequence the font lacks is shaped only once per size.
    return emoji_pictures.emplace(key, std::move(scaled)).first->second;
  }
};

TextRenderer::TextRenderer(std::filesystem::path emoji_font) : state_(std::make_unique<State>()) {
  state_->emoji_path = std::move(emoji_font);
  // If this throws, state_ is destroyed with library still null, and ~State skips it.
  if (FT_Init_FreeType(&state_->library) != 0) throw std::runtime_error("FreeType could not start");
  state_->buffer = hb_buffer_create();
}

// Defined here, where State is complete, as destroying the unique_ptr requires.
TextRenderer::~TextRenderer() = default;

void TextRenderer::use_font(const std::filesystem::path& font, int size) {
  auto it = state_->fonts.find(font);
  // Each file is opened once per renderer, and its face and HarfBuzz font stay open until the
  // renderer is destroyed.
  if (it == state_->fonts.end()) {
    FT_Face face = nullptr;
    FT_Error error = FT_New_Face(state_->library, font.c_str(), 0, &face);
    if (error != 0) {
      const char* reason = FT_Error_String(error);
      throw std::runtime_error("cannot load font file '" + font.string() +
                               "': " + (reason ? reason : "error " + std::to_string(error)));
    }
    it = state_->fonts.emplace(font, open_font(face)).first;
  }
  OpenFont& open = it->second;
  // Resizing is skipped when the size is unchanged, since each face keeps one size at a time.
  if (open.size != size) {
    // FreeType is given at least 1 pixel, and HarfBuzz gets the size times 64 so its advances come
    // in the same 26.6 units.
    if (FT_Set_Pixel_Sizes(open.face, 0, static_cast<FT_UInt>(std::max(size, 1))) != 0)
      throw std::runtime_error("font file '" + font.string() + "' has no size " +
                               std::to_string(size));
    hb_font_set_scale(open.hb, size * 64, size * 64);
    hb_font_set_ppem(open.hb, static_cast<unsigned>(size), static_cast<unsigned>(size));
    open.size = size;
  }
  state_->current = &open;
}

int TextRenderer::size() const {
  // Needs an earlier use_font, since current starts null.
  return state_->current->size;
}

FontMetrics TextRenderer::metrics() {
  OpenFont& font = *state_->current;
  FontMetrics m;
  m.ascender = ceil_pixels(font.face->size->metrics.ascender);
  // The ink box of a shaped string, with each glyph rendered and placed against the ascender line:
  // ascender 16, bitmap_top 12 and 12 rows give top 4 and bottom 16.
  auto ink = [&](std::string_view text, int& top, int& bottom) {
    top = INT32_MAX;
    bottom = INT32_MIN;
    state_->shape(font, text);
    unsigned count = 0;
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(state_->buffer, &count);
    for (unsigned i = 0; i < count; ++i) {
      if (FT_Load_Glyph(font.face, infos[i].codepoint, FT_LOAD_RENDER) != 0) continue;
      FT_GlyphSlot slot = font.face->glyph;
      if (slot->bitmap.rows == 0) continue;
      top = std::min(top, m.ascender - slot->bitmap_top);
      bottom =
          std::max(bottom, m.ascender - slot->bitmap_top + static_cast<int>(slot->bitmap.rows));
    }
    // With no visible glyph, top stays above bottom and the box collapses to 0..0.
    if (top > bottom) top = bottom = 0;
  };
  int top = 0, bottom = 0;
  // "Ay" spans from the top of the capital to the descender, and "A" alone gives the bottom of ink
  // that sits on the baseline.
  ink("Ay", top, bottom);
  m.ay_height = bottom - top;
  ink("A", top, bottom);
  m.a_bottom = bottom;
  return m;
}

double TextRenderer::plain_advance(std::string_view text) {
  state_->shape(*state_->current, text);
  unsigned count = 0;
  hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(state_->buffer, &count);
  long total = 0;
  // Advances are 26.6 fixed point: three glyphs advancing 640 each give 30.0 pixels.
  for (unsigned i = 0; i < count; ++i) total += positions[i].x_advance;
  return total / 64.0;
}

int TextRenderer::layout_width(std::string_view text) {
  int width = 0;
  for (const TextRun& run : split_emoji(text))
    width += run.emoji ? size() : static_cast<int>(std::lround(plain_advance(run.text)));
  return width;
}

int TextRenderer::text_width(std::string_view text) {
  int emoji = 0;
  for (const TextRun& run : split_emoji(text)) emoji += run.emoji_characters;
  // At size 20, "hi" plus one pictograph gives round(advance of "hi") + 20 + 1.
  return layout_width(text) + emoji;
}

void TextRenderer::draw_line(RgbaImage& image, std::string_view text, int x, int y, Rgba colour,
                             int emoji_dy) {
  OpenFont& font = *state_->current;
  // The baseline lies the rounded-up ascender below y, the same rule that metrics uses.
  const int baseline = y + ceil_pixels(font.face->size->metrics.ascender);
  for (const TextRun& run : split_emoji(text)) {
    if (run.emoji) {
      // The picture's top sits at the ascender line plus emoji_dy; a sequence the emoji font lacks
      // leaves a blank square of the same advance.
      const RgbaImage& picture = state_->emoji_picture(run.text, font.size);
      if (picture.width > 0) composite_premultiplied(image, picture, x, y + emoji_dy);
      x += font.size + 1;
      continue;
    }
    state_->shape(font, run.text);
    unsigned count = 0;
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(state_->buffer, &count);
    hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(state_->buffer, &count);
    long pen = 0;
    for (unsigned i = 0; i < count; ++i) {
      // The pen stays in 26.6 units, so rounding errors do not add up across glyphs; HarfBuzz
      // offsets point up while image rows grow down, hence the subtraction for y.
      const int gx = x + static_cast<int>(std::lround((pen + positions[i].x_offset) / 64.0));
      const int gy = baseline - static_cast<int>(std::lround(positions[i].y_offset / 64.0));
      pen += positions[i].x_advance;
      if (FT_Load_Glyph(font.face, infos[i].codepoint, FT_LOAD_RENDER) != 0) continue;
      FT_GlyphSlot slot = font.face->glyph;
      const FT_Bitmap& bitmap = slot->bitmap;
      // Only 8-bit grey coverage is blended, each byte acting as one pixel's coverage; glyphs that
      // fail to load or come in another mode are skipped.
      if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
      // bitmap_left and bitmap_top place the bitmap against the pen point, with bitmap_top
      // counting up from the baseline.
      for (unsigned row = 0; row < bitmap.rows; ++row) {
        const unsigned char* line = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
        for (unsigned col = 0; col < bitmap.width; ++col)
          blend_pixel(image, gx + slot->bitmap_left + static_cast<int>(col),
                      gy - slot->bitmap_top + static_cast<int>(row), colour, line[col]);
      }
    }
    // Text runs, like emoji runs, end one pixel before the next begins.
    x += static_cast<int>(std::lround(pen / 64.0)) + 1;
  }
}

}  // namespace wendral
