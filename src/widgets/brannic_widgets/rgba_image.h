// An 8-bit RGBA picture in memory (straight, not premultiplied, alpha) and the few ways the image
// tools put one picture onto another. A plain value: each thread works on its own pictures.
#pragma once

#include <cstdint>
#include <vector>

namespace wendral {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes a pixel

  RgbaImage() = default;
  RgbaImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0) {}

  std::uint8_t* at(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
  const std::uint8_t* at(int x, int y) const {
    return &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
  }
  Rgba pixel(int x, int y) const {
    const std::uint8_t* p = at(x, y);
    return {p[0], p[1], p[2], p[3]};
  }
};

// Draws `colour`, weighted by `coverage` (0..255), over one pixel of `image` ("over" compositing;
// the pixel keeps its alpha where the ink is transparent). Pixels outside are ignored.
void blend_pixel(RgbaImage& image, int x, int y, Rgba colour, int coverage);

// Composites `layer` over `image` with its top-left corner at (x, y), as a picture pasted through
// its own alpha onto a transparent sheet the size of `image` and that sheet composited over it:
// the paste multiplies a pixel's colour and alpha by its alpha once more, so half-transparent
// edges come out fainter than plain "over" would draw them. Parts outside `image` are cut off.
void composite_pasted_layer(RgbaImage& image, const RgbaImage& layer, int x, int y);

// Composites a premultiplied RGBA picture (as FreeType gives colour glyphs, in RGBA order) over
// `image` at (x, y).
void composite_premultiplied(RgbaImage& image, const RgbaImage& premultiplied, int x, int y);

// Colour multiplied by alpha in place, and back. Resampling a premultiplied picture keeps
// transparent pixels from lending their colour to their neighbours.
void premultiply(RgbaImage& image);
void unpremultiply(RgbaImage& image);
// True when every pixel is opaque (premultiplied and straight are then the same).
bool is_opaque(const RgbaImage& image);

// A premultiplied picture scaled to exactly (w, h) by averaging the source area under each
// target pixel; good for the large reductions of emoji bitmaps.
RgbaImage scale_premultiplied_area(const RgbaImage& source, int w, int h);

}  // namespace wendral
