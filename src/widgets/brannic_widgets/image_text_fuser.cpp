/*
 * Turns a JSON document into a picture. Composer reads the title and each box into a list of
 * layers: one text layer per wrapped line, and image layers already rotated, resized and placed.
 * It then stable-sorts the layers by z and draws them over the template in that order. Fonts are
 * fitted per box by fit_text_to_box, pictures come from get_image and are cached per source for
 * one composition, and colours go through hex_to_rgb. A Composer holds a reference to its document
 * and moves its picture out in compose, so each serves one composition while the document lives.
 */
#include "widgets/brannic_widgets/image_text_fuser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/utf8.h"
#include "utils/local_files.h"
#include "widgets/brannic_widgets/image_io.h"
#include "widgets/brannic_widgets/text_render.h"

namespace wendral {

namespace {

namespace fs = std::filesystem;

// Relative to the working directory; font_file_path joins every non-absolute font name below it.
constexpr const char* kFontsFolder = "tavrix/widgets/brannic_widgets/tools/fonts";
constexpr const char* kDefaultEmojiFont = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
// The smallest size fit_text_to_box tries; text that would need a smaller size is not drawn.
constexpr int kSmallestSize = 10;
// The gap between lines as a fraction of the font's line height: with a height of 30 the gap is 6
// and each line steps 36.
constexpr double kLineSpacing = 0.2;
// Top of the title's first line.
constexpr int kTitleTop = 50;
// The height the title's lines must stack within, across the whole picture width.
constexpr int kTitleHeight = 50;
// No image box is drawn larger than this: a picture that size already takes a gigabyte.
constexpr int kLargestImageSide = 16384;

// The names get_emoji_source accepts, matched exactly and case-sensitively.
constexpr const char* kEmojiSources[] = {
    "HTTPBasedSource",
    "DiscordEmojiSourceMixin",
    "EmojiCDNSource",
    "TwitterEmojiSource",
    "AppleEmojiSource",
    "GoogleEmojiSource",
    "MicrosoftEmojiSource",
    "FacebookEmojiSource",
    "MessengerEmojiSource",
    "EmojidexEmojiSource",
    "JoyPixelsEmojiSource",
    "SamsungEmojiSource",
    "WhatsAppEmojiSource",
    "MozillaEmojiSource",
    "OpenmojiEmojiSource",
    "TwemojiEmojiSource",
    "FacebookMessengerEmojiSource",
    "Twemoji",
    "Openmoji",
};

// ---- reading the document ----

const Json& member(const Json& object, const char* key, const std::string& where) {
  // A key whose value is null counts as missing, so a document may write null instead of leaving a
  // field out.
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    throw std::runtime_error("the fuser config's " + where + " has no \"" + key + "\"");
  return *it;
}

// Only JSON numbers pass; a number written as text, such as "12", throws and the message quotes
// the value.
double number(const Json& value, const std::string& where) {
  if (value.is_number()) return value.get<double>();
  throw std::runtime_error("the fuser config's " + where + " must be a number, got " +
                           dumps(value));
}

// A two-number array ("position", "size").
std::pair<double, double> pair_of(const Json& box, const char* key, const std::string& where) {
  const Json& value = member(box, key, where);
  if (!value.is_array() || value.size() != 2)
    throw std::runtime_error("the fuser config's " + where + "." + key +
                             " must be an array of two numbers, got " + dumps(value));
  // Each element is checked on its own, so the message names the exact place, such as
  // boxes[2].size[1].
  return {number(value[0], where + "." + key + "[0]"), number(value[1], where + "." + key + "[1]")};
}

std::string text_of(const Json& value) {
  // Non-text values become their JSON spelling, so a number 42 given where text is expected reads
  // as "42".
  return value.is_string() ? value.get<std::string>() : dumps(value);
}

std::optional<double> optional_number(const Json& object, const char* key,
                                      const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return number(*it, where + "." + key);
}

// Null or missing gives no colour, which draw_text_layer reads as no outline.
std::optional<Rgba> optional_colour(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return hex_to_rgb(*it);
}

// A document's coordinate as whole pixels, truncated, kept far from the limits of int.
int pixels(double value) {
  // Clamping before the cast keeps a huge coordinate from overflowing int; truncation is toward
  // zero, so 12.9 becomes 12 and -0.5 becomes 0.
  return static_cast<int>(std::clamp(value, -1e8, 1e8));
}

// ---- layers ----

struct TextLayer {
  // One line ready to draw: a copy of its box's style with the line and its top-left position
  // filled in by line_layer.
  std::string line;
  fs::path font;
  // The pixel size chosen by fit_text_to_box.
  int size = 0;
  double x = 0, y = 0;
  Rgba colour;
  // When set, the line is first drawn four times in this colour, each copy shifted one pixel
  // diagonally.
  std::optional<Rgba> outline;
  bool underline = false;
  // Vertical shift passed to draw_line for emoji: the box's emoji_position_offset times the line
  // step.
  int emoji_dy = 0;
};

// Text when `text` is set, otherwise the placed picture in `image`; lower z is drawn first.
struct Layer {
  double z = 0;
  std::optional<TextLayer> text;
  PlacedImage image;
};

// The size of a picture shrunk to fit (w, h): aspect kept, never enlarged; the free side is the
// whole number next to the exact one whose aspect comes closer (the smaller on a tie).
std::pair<int, int> thumbnail_size(int width, int height, int w, int h) {
  // A picture that already fits keeps its size.
  if (w >= width && h >= height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  auto round_aspect = [](double value, auto key) {
    double lo = std::floor(value), hi = std::ceil(value);
    // Each candidate is scored by how far its aspect is from the picture's. The strict comparison
    // keeps the floor on a tie, and the result is at least 1.
    return std::max(static_cast<int>(key(hi) < key(lo) ? hi : lo), 1);
  };
  // A box relatively wider than the picture makes height the limit, otherwise width is. Example:
  // 300x200 into 100x100 has aspect 1.5 and 100/1.5 = 66.67; key(67) = 0.0075 beats key(66) =
  // 0.0152, giving 100x67.
  if (static_cast<double>(w) / h >= aspect)
    return {round_aspect(h * aspect, [&](double n) { return std::abs(aspect - n / h); }), h};
  return {w, round_aspect(w / aspect,
                          [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - w / n); })};
}

RgbaImage thumbnail(const RgbaImage& image, int w, int h) {
  // Box sides below 1 are raised to 1, so the aspect arithmetic never divides by zero.
  auto [tw, th] = thumbnail_size(image.width, image.height, std::max(w, 1), std::max(h, 1));
  return resize_lanczos(image, tw, th);
}

// Division rounding towards minus infinity: a picture larger than its box starts before it.
int floor_div(int a, int b) {
  // C++ integer division rounds toward zero, so -3/2 gives -1 there but -2 here.
  return static_cast<int>(std::floor(static_cast<double>(a) / b));
}

// The (w, h) region of `image` whose top-left corner is (left, top); outside is transparent.
RgbaImage crop(const RgbaImage& image, int left, int top, int w, int h) {
  RgbaImage out(std::max(w, 0), std::max(h, 0));
  for (int y = 0; y < out.height; ++y) {
    int sy = top + y;
    if (sy < 0 || sy >= image.height) continue;
    for (int x = 0; x < out.width; ++x) {
      int sx = left + x;
      if (sx < 0 || sx >= image.width) continue;
      std::copy_n(image.at(sx, sy), 4, out.at(x, y));
    }
  }
  return out;
}

// The resize methods on a premultiplied picture.
PlacedImage fit_resized(const RgbaImage& image, int x, int y, int w, int h,
                        std::string_view method) {
  // Fill stretches to the box and ignores aspect.
  if (method == "fill") return {resize_lanczos(image, std::max(w, 1), std::max(h, 1)), x, y};
  if (method == "contain") {
    RgbaImage fitted = thumbnail(image, w, h);
    // Contain centres the fitted picture in the box; an odd leftover of 5 puts 2 pixels on the
    // left.
    const int px = x + floor_div(w - fitted.width, 2), py = y + floor_div(h - fitted.height, 2);
    return {std::move(fitted), px, py};
  }
  // Any other method is cover, since resize_image has already rejected other names. The picture is
  // shrunk to fit twice the box and the box-sized middle is cut out: 1000x1000 into 100x50 shrinks
  // to 100x100 and keeps rows 25 to 74. A picture smaller than the box is not enlarged, so crop's
  // negative start leaves transparent margins.
  RgbaImage shrunk = thumbnail(image, 2 * w, 2 * h);
  return {crop(shrunk, floor_div(shrunk.width - w, 2), floor_div(shrunk.height - h, 2), w, h), x,
          y};
}

void draw_text_layer(RgbaImage& image, TextRenderer& renderer, const TextLayer& layer) {
  // The renderer keeps one current font, so it is set before any measuring or drawing of this
  // layer.
  renderer.use_font(layer.font, layer.size);
  const int x = pixels(layer.x), y = pixels(layer.y);
  if (layer.outline) {
    // The outline copies omit emoji and their shift, so only the glyphs get a halo.
    const std::string plain = strip_emoji(layer.line);
    for (auto [dx, dy] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {1, 1}})
      renderer.draw_line(image, plain, x + dx, y + dy, *layer.outline, 0);
  }
  // Drawn after the outline copies so the fill covers their centre.
  renderer.draw_line(image, layer.line, x, y, layer.colour, layer.emoji_dy);
  if (!layer.underline) return;
  // The underline sits two pixels below the font's a_bottom metric. It spans the line's advance,
  // end included, in the text colour at full alpha.
  const int underline_y = y + renderer.metrics().a_bottom + 2;
  const int end = x + static_cast<int>(std::lround(renderer.plain_advance(layer.line)));
  for (int px = x; px <= end; ++px) blend_pixel(image, px, underline_y, layer.colour, 255);
}

// One line of text in the style of its box, at (x, y).
Layer line_layer(const TextLayer& style, std::string line, double x, double y, double z) {
  // Starts from a copy of the style, so every line of a box keeps its font, size, colours,
  // underline and emoji shift; the image stays empty.
  TextLayer text = style;
  text.line = std::move(line);
  text.x = x;
  text.y = y;
  return Layer{z, std::move(text), {}};
}

// Collects layers from one document and draws them. The document is borrowed by reference and must
// outlive the Composer.
class Composer {
 public:
  // renderer_ is built with the emoji font path, which logs once per missing font.
  Composer(RgbaImage base, const Json& document)
      : image_(std::move(base)), document_(document), renderer_(emoji_font_path()) {}

  RgbaImage compose() {
    get_emoji_source(document_.value("emoji_source", Json("TwitterEmojiSource")));
    // Boxes without a "font" use this name, resolved by font_file_path.
    default_font_ = text_of(document_.value("font", Json("Oswald-Regular.ttf")));
    // The title is read before the boxes, so without a z_index its lines get the lowest running z
    // values.
    if (auto it = document_.find("title"); it != document_.end() && !it->is_null()) add_title(*it);
    const Json& boxes = member(document_, "boxes", "document");
    if (!boxes.is_array())
      throw std::runtime_error("the fuser config's \"boxes\" must be an array, got " +
                               dumps(boxes));
    for (std::size_t i = 0; i < boxes.size(); ++i)
      add_box(boxes[i], "boxes[" + std::to_string(i) + "]");
    // Stable sorting keeps document order among equal z, so later boxes draw over earlier ones.
    // Example: a two-line title takes z 0 and 1 and the first box takes 2, while a box with
    // z_index -1 draws under all of them.
    std::stable_sort(layers_.begin(), layers_.end(),
                     [](const Layer& a, const Layer& b) { return a.z < b.z; });
    for (const Layer& layer : layers_) {
      if (layer.text) {
        draw_text_layer(image_, renderer_, *layer.text);
      } else {
        composite_pasted_layer(image_, layer.image.image, layer.image.x, layer.image.y);
      }
    }
    // Moving the picture out leaves the Composer empty, so compose is not called twice.
    return std::move(image_);
  }

 private:
  void add_title(const Json& title) {
    const std::string where = "title";
    if (!title.is_object())
      throw std::runtime_error("the fuser config's title must be an object, got " + dumps(title));
    const std::string text = text_of(member(title, "text", where));
    const fs::path font = font_file_path(text_of(member(title, "font", where)));
    // font_size is truncated to int; a value below 10 lets fit_text_to_box find no size, and the
    // title is skipped.
    const int largest =
        static_cast<int>(number(member(title, "font_size", where), where + ".font_size"));
    TextLayer style{.font = font,
                    .colour = hex_to_rgb(title.value("color", Json("000000FF"))),
                    .outline = optional_colour(title, "outline_color")};
    const std::optional<double> z = optional_number(title, "z_index", where);
    // The title box is the full picture width by 50 pixels.
    FittedText fitted = fit_text_to_box(renderer_, text, image_.width, kTitleHeight, font, largest);
    // A title that does not fit is left out silently, unlike a text box, which logs a warning.
    if (!fitted.fits()) return;
    style.size = fitted.size;
    renderer_.use_font(font, fitted.size);
    for (std::size_t i = 0; i < fitted.lines.size(); ++i) {
      // Each line is centred on the picture by its advance at the fitted size set just above.
      const double advance = renderer_.plain_advance(fitted.lines[i]);
      layers_.push_back(line_layer(style, fitted.lines[i], (image_.width - advance) / 2,
                                   kTitleTop + i * fitted.line_step, z.value_or(running_z_)));
      ++running_z_;
    }
  }

  void add_box(const Json& box, const std::string& where) {
    if (!box.is_object())
      throw std::runtime_error("the fuser config's " + where + " must be an object, got " +
                               dumps(box));
    // Position and size are required for every box, even one with neither text nor image.
    const auto [x, y] = pair_of(box, "position", where);
    const auto [w, h] = pair_of(box, "size", where);
    // The counter rises for every box, drawn or not, so default z values follow document position.
    const double z = optional_number(box, "z_index", where).value_or(running_z_);
    ++running_z_;
    // A box with both keys is a text box; one with neither draws nothing.
    if (box.contains("text")) {
      add_text_box(box, where, x, y, w, h, z);
    } else if (box.contains("image")) {
      add_image_box(box, x, y, w, h, z);
    }
  }

  void add_text_box(const Json& box, const std::string& where, double x, double y, double w,
                    double h, double z) {
    // "text" is present here: add_box calls this only after contains("text").
    const std::string text = text_of(box.at("text"));
    const int largest =
        static_cast<int>(number(member(box, "font_size", where), where + ".font_size"));
    const fs::path font = font_file_path(text_of(box.value("font", Json(default_font_))));
    // Only JSON true turns underline on; the text "true" or the number 1 does not.
    TextLayer style{.font = font,
                    .colour = hex_to_rgb(box.value("color", Json("000000FF"))),
                    .outline = optional_colour(box, "outline_color"),
                    .underline = box.value("underline", Json(false)) == Json(true)};
    FittedText fitted = fit_text_to_box(renderer_, text, pixels(w), pixels(h), font, largest);
    // Empty or whitespace-only text fits with no lines and is skipped with the same warning.
    if (!fitted.fits() || fitted.lines.empty()) {
      log_warning("Warning: Text '" + text + "' doesn't fit in the box even at 1pt size.");
      return;
    }
    style.size = fitted.size;
    const double offset = optional_number(box, "emoji_position_offset", where).value_or(0);
    // Example: an offset of 0.1 with a line step of 36 gives a 3-pixel emoji shift, truncated
    // toward zero.
    style.emoji_dy = static_cast<int>(offset * fitted.line_step);
    // The block counts a full step per line, trailing spacing included: 3 lines at step 36 give
    // 108.
    const double block = fitted.lines.size() * fitted.line_step;
    const std::string vertical = text_of(box.value("vertical_align", Json("center")));
    const std::string horizontal = text_of(box.value("text_align", Json("center")));
    // Any vertical_align other than top or bottom centres the block, and any text_align other than
    // left or right centres each line.
    double top = y + (h - block) / 2;
    if (vertical == "top") top = y;
    if (vertical == "bottom") top = y + h - block;
    renderer_.use_font(font, fitted.size);
    for (std::size_t i = 0; i < fitted.lines.size(); ++i) {
      const std::string& line = fitted.lines[i];
      // Alignment uses text_width at the fitted size set just above.
      const int width = renderer_.text_width(line);
      const double left = horizontal == "left"    ? x
                          : horizontal == "right" ? x + w - width
                                                  : x + (w - width) / 2;
      layers_.push_back(line_layer(style, line, left, top + i * fitted.line_step, z));
    }
  }

  void add_image_box(const Json& box, double x, double y, double w, double h, double z) {
    const std::string source = text_of(box.at("image"));
    try {
      // resize_image takes its picture by value, so the cached picture is copied and stays
      // unchanged for other boxes.
      PlacedImage placed =
          resize_image(cached_image(source), pixels(x), pixels(y), pixels(w), pixels(h),
                       text_of(box.value("resize_method", Json("contain"))),
                       number(box.value("rotation", Json(0)), "image box rotation"));
      layers_.push_back(Layer{z, std::nullopt, std::move(placed)});
    } catch (const std::exception& e) {
      log_error("Error processing image " + source + ": " + e.what());
    }
  }

  // Boxes often repeat a picture (a logo, an avatar): each source is read once per composition.
  const RgbaImage& cached_image(const std::string& source) {
    auto it = images_.find(source);
    // A source whose get_image throws is not stored, so a later box naming it tries again. The
    // returned reference stays valid because std::map never moves its elements.
    if (it == images_.end()) it = images_.emplace(source, get_image(source)).first;
    return it->second;
  }

  RgbaImage image_;
  const Json& document_;
  // Decoded pictures keyed by the source text as written in the document.
  std::map<std::string, RgbaImage> images_;
  TextRenderer renderer_;
  std::string default_font_;
  std::vector<Layer> layers_;
  // Default z for the next title line or box.
  double running_z_ = 0;
};

}  // namespace

Rgba hex_to_rgb(const Json& value) {
  // For arrays, a missing alpha stays 255, and each channel is clamped and then truncated: [300,
  // -5, 10.7] gives 255, 0, 10, 255.
  if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
    std::uint8_t channels[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_number())
        throw std::runtime_error("invalid colour " + dumps(value) + ": channels must be numbers");
      channels[i] = static_cast<std::uint8_t>(std::clamp(value[i].get<double>(), 0.0, 255.0));
    }
    return {channels[0], channels[1], channels[2], channels[3]};
  }
  if (!value.is_string())
    throw std::runtime_error("invalid colour " + dumps(value) +
                             ": expected a hexadecimal text or an array of channels");
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  std::string digits;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < rest.size();) {
    std::size_t begin = pos;
    // A whole UTF-8 sequence counts as one character but adds several bytes to digits, which the
    // size check below then rejects.
    char32_t cp = decode_utf8(rest, pos);
    // Ensures the loop advances when decoding consumes nothing.
    if (pos == begin) ++pos;
    // ASCII punctuation and spaces are skipped anywhere, so "ff-00-aa" reads as ff00aa.
    if (cp < 0x80 && !std::isalnum(static_cast<unsigned char>(cp))) continue;
    digits.append(rest.substr(begin, pos - begin));
    ++count;
  }
  // Length is checked before content, so "#ggg" gives black with a warning while "#gggggg" throws.
  if (count != 6 && count != 8) {
    log_warning("Warning: Invalid hex color format '" + text + "'. Using black.");
    return {0, 0, 0, 255};
  }
  if (digits.size() != count || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      }))
    throw std::runtime_error("invalid colour '" + text + "': not hexadecimal");
  auto channel = [&](std::size_t i) {
    return static_cast<std::uint8_t>(std::stoi(digits.substr(i * 2, 2), nullptr, 16));
  };
  // Example: "#ff00aa" gives 255, 0, 170 with alpha 255.
  return {channel(0), channel(1), channel(2), count == 8 ? channel(3) : std::uint8_t{255}};
}

// Returns the matching entry's own string; the comparison is exact, so "twitteremojisource" falls
// back to the default.
std::string get_emoji_source(const Json& name) {
  if (name.is_string())
    for (const char* source : kEmojiSources)
      if (name.get_ref<const std::string&>() == source) return source;
  return "TwitterEmojiSource";
}

fs::path emoji_font_path() {
  fs::path font = setting_value(settings::kEmojiFont);
  std::error_code ec;
  // The path is returned even when it is not a regular file; the error_code overload keeps a
  // failing check from throwing.
  if (!fs::is_regular_file(font, ec)) {
    // Without the font emoji are drawn as nothing at all; say so once per font named.
    static std::mutex mutex;
    static std::set<fs::path> warned;
    std::lock_guard lock(mutex);
    if (warned.insert(font).second)
      log_warning("the emoji font " + excerpt(font.native()) +
                  " (setting WENDRAL_EMOJI_FONT) is not a readable file; emoji are left out of "
                  "rendered text");
  }
  return font;
}

fs::path font_file_path(std::string_view name) {
  fs::path path(name);
  // An absolute name is used as given; any other is joined below kFontsFolder as written.
  if (path.is_absolute()) return path;
  return fs::path(kFontsFolder) / path;
}

FittedText fit_text_to_box(TextRenderer& renderer, std::string_view text, int width, int height,
                           const fs::path& font, int largest) {
  std::vector<std::string> words;
  // Words are split on ASCII whitespace byte by byte, so any run of spaces, tabs or newlines
  // becomes a single space between words on a line.
  for (std::size_t pos = 0; pos < text.size();) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > pos) words.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  // No words gives no lines but a positive size, so fits() is true with nothing to draw.
  if (words.empty()) return FittedText{{}, std::max(largest, 1), 0};
  // Sizes are tried from largest downward; a largest below 10 skips the loop and returns size 0.
  for (int size = largest; size >= kSmallestSize; --size) {
    renderer.use_font(font, size);
    std::vector<std::string> lines;
    std::string current;
    bool failed = false;
    for (const std::string& word : words) {
      std::string joined = current.empty() ? word : current + " " + word;
      // Greedy wrap: a word joins the current line while the joined text stays within the width.
      if (renderer.text_width(joined) <= width) {
        current = std::move(joined);
        continue;
      }
      // A word too wide on its own for an empty line rules out this size.
      if (current.empty()) {
        failed = true;
        break;
      }
      // The word starts the next line unmeasured: it is measured when the next word joins it.
      lines.push_back(std::move(current));
      current = word;
    }
    if (failed) continue;
    if (!current.empty()) lines.push_back(std::move(current));
    const double line_height = renderer.metrics().ay_height;
    const double spacing = kLineSpacing * line_height;
    // n lines need n steps minus one gap: with a line height of 30, a gap of 6 and 3 lines, 36*3-6
    // = 102 must not exceed the height.
    if ((line_height + spacing) * lines.size() - spacing <= height)
      return FittedText{std::move(lines), size, line_height + spacing};
  }
  // Size 0: nothing fits at 10 or above.
  return {};
}

RgbaImage get_image(std::string_view path) {
  const std::string source(trim(path));
  // The prefix test runs on the trimmed text and matches "https" as well.
  if (source.rfind("http", 0) == 0) {
    const std::string failure = "Failed to download image from url: " + source;
    HttpResponse response;
    try {
      response = http_get(source);
    } catch (const HttpTransportError& e) {
      // Transport failures and bad statuses both become runtime_error naming the URL.
      throw std::runtime_error(failure + " (" + e.what() + ")");
    }
    if (!response.ok())
      throw std::runtime_error(failure + " (status " + std::to_string(response.status) + ")");
    return decode_image_bytes(response.body);
  }
  // Anything else must pass usable_local_file; the message quotes only an excerpt of the path.
  std::optional<fs::path> file = usable_local_file(source);
  if (!file)
    throw std::runtime_error("cannot read image '" + excerpt(source) + "': there is no such file, or " +
                             kLocalFileRule + " (or give a URL)");
  return decode_image_file(*file);
}

PlacedImage resize_image(RgbaImage image, int x, int y, int w, int h, std::string_view method,
                         double rotation) {
  // The method is checked before the size, so an unknown method raises the coded WendralException.
  if (method != "cover" && method != "contain" && method != "fill")
    throw WendralException(error_codes::k1115, "Image-Text Fuser Error",
                           "Invalid resize method. Choose 'cover', 'contain', or 'fill'.");
  if (w <= 0 || h <= 0 || w > kLargestImageSide || h > kLargestImageSide)
    throw std::runtime_error("the box size " + std::to_string(w) + " x " + std::to_string(h) +
                             " must be between 1 and " + std::to_string(kLargestImageSide) +
                             " pixels a side");
  // Turned and scaled premultiplied, as one pass: an opaque picture that is not turned needs
  // neither the multiplication nor the division.
  const bool straight = rotation == 0 && is_opaque(image);
  if (!straight) premultiply(image);
  // Rotation comes before fitting, so the box holds the enlarged rotated canvas, transparent
  // corners included.
  if (rotation != 0) image = rotate_counter_clockwise(image, rotation);
  PlacedImage placed = fit_resized(image, x, y, w, h, method);
  // Divided back only when multiplied above, so an opaque unturned picture keeps its exact
  // colours.
  if (!straight) unpremultiply(placed.image);
  return placed;
}

RgbaImage add_content_to_image(RgbaImage base, const Json& document) {
  if (!document.is_object())
    throw std::runtime_error("the fuser config must be a JSON object, got " + dumps(document));
  // The temporary Composer borrows the document only for this call.
  return Composer(std::move(base), document).compose();
}

RgbaImage add_content_to_image(const Json& document) {
  if (!document.is_object())
    throw std::runtime_error("the fuser config must be a JSON object, got " + dumps(document));
  // The template is loaded the way an image box's picture is: from a URL or a usable local file.
  RgbaImage base = get_image(text_of(member(document, "template_path", "document")));
  return add_content_to_image(std::move(base), document);
}

}  // namespace wendral
