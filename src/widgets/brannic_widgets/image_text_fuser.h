// The Image Text Fuser's composition: a template picture with text boxes (wrapped and shrunk to
// fit, aligned, outlined, underlined, with colour emoji) and image boxes (rotated and resized)
// drawn over it in z order. Plain functions; each call owns everything it opens, so any thread
// may compose.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "widgets/brannic_widgets/rgba_image.h"

namespace wendral {

class TextRenderer;

// A colour from a document value: "RRGGBB" or "RRGGBBAA" (leading "#" characters and anything
// that is not a letter or digit removed first); another length logs a warning and gives opaque
// black; an array of 3 or 4 channel numbers is used as it is. Throws std::runtime_error naming
// the value when it holds a non-hexadecimal letter or is neither a text nor such an array.
Rgba hex_to_rgb(const Json& value);

// The emoji image set a document names: one of the accepted source names, "TwitterEmojiSource"
// for any other value.
std::string get_emoji_source(const Json& name);

// The colour emoji font: WENDRAL_EMOJI_FONT, or Debian's Noto Color Emoji.
std::filesystem::path emoji_font_path();

// Where a font named in a document is read: an absolute path as it is, anything else below the
// fonts folder of the working directory.
std::filesystem::path font_file_path(std::string_view name);

// Lines of `text` fitted into a box: the largest size from `largest` down to 10 at which the
// words wrap to lines no wider than `width` whose stacked height fits `height`.
struct FittedText {
  std::vector<std::string> lines;
  int size = 0;          // 0 when nothing fits
  double line_step = 0;  // line height plus spacing
  bool fits() const { return size > 0; }
};
FittedText fit_text_to_box(TextRenderer& renderer, std::string_view text, int width, int height,
                           const std::filesystem::path& font, int largest);

// The picture at `path`: a text starting with "http" (after trimming) is downloaded, anything
// else must be a usable local file. Throws std::runtime_error naming the path or URL.
RgbaImage get_image(std::string_view path);

// An image box's picture turned, resized by `method` ("cover", "contain", "fill") into
// (w, h), and where it goes. Throws WendralException "WENDRAL-1115" for another method.
struct PlacedImage {
  RgbaImage image;
  int x = 0, y = 0;
};
PlacedImage resize_image(RgbaImage image, int x, int y, int w, int h, std::string_view method,
                         double rotation);

// The template named by the document's "template_path" with the document's title and boxes drawn
// over it. Throws for a document that is not a fuser document (naming the missing field), a font
// that cannot be loaded, a bad colour or a template that cannot be read.
RgbaImage add_content_to_image(const Json& document);
// The same over an already loaded template.
RgbaImage add_content_to_image(RgbaImage base, const Json& document);

}  // namespace wendral
