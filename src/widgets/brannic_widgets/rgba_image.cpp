/*
 * Blends pictures held as straight 8-bit RGBA: single anti-aliased pixels of text ink, whole
 * layers pasted through their own alpha, and premultiplied pictures such as colour glyphs. The
 * compositing paths all end in the same floating-point "over" step, apart from the integer
 * shortcut for opaque destination pixels. Layers are clipped to the destination before their
 * loops, so the per-pixel code does no bounds checks. Premultiplied pictures are what the area
 * scaler averages and what composite_premultiplied reads.
 */
#include "widgets/brannic_widgets/rgba_image.h"

#include <algorithm>
#include <cmath>

namespace wendral {

namespace {

// Source pixel (colour and alpha in 0..1, straight) over a destination pixel, written back.
void over(std::uint8_t* dst, double sr, double sg, double sb, double sa) {
  // A fully transparent source changes nothing, and returning here also keeps oa above zero for
  // the divisions below.
  if (sa <= 0) return;
  double da = dst[3] / 255.0;
  // The resulting alpha: sa 0.5 over da 1 gives 1, and over da 0 gives 0.5.
  double oa = sa + da * (1 - sa);
  auto channel = [&](double s, std::uint8_t d) {
    // Each channel is the alpha-weighted mix divided by the new alpha, so the stored colour stays
    // straight.
    double v = (s * sa + d / 255.0 * da * (1 - sa)) / oa;
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
  };
  dst[0] = channel(sr, dst[0]);
  dst[1] = channel(sg, dst[1]);
  dst[2] = channel(sb, dst[2]);
  dst[3] = static_cast<std::uint8_t>(std::clamp(std::lround(oa * 255.0), 0L, 255L));
}

// The visible span [from, to) of a layer of `size` placed at `offset` within `limit`.
void clip(int offset, int size, int limit, int& from, int& to) {
  // E.g. offset -3, size 10, limit 5: from 3 and to 8, so layer columns 3..7 land on image columns
  // 0..4; a span with from >= to draws nothing.
  from = std::max(0, -offset);
  to = std::min(size, limit - offset);
}

}  // namespace

void blend_pixel(RgbaImage& image, int x, int y, Rgba colour, int coverage) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height || coverage <= 0) return;
  std::uint8_t* d = image.at(x, y);
  if (d[3] == 255) {
    // The common case of an opaque template, in integers: the same result as the general path.
    const int weight = colour.a * coverage;  // 0..255*255
    const int rest = 255 * 255 - weight;
    // 65025 is 255*255, and adding 32512, about half of it, rounds to nearest: red 255 at alpha
    // 255 and coverage 128 over 0 gives (255*32640 + 32512) / 65025 = 128.
    d[0] = static_cast<std::uint8_t>((colour.r * weight + d[0] * rest + 32512) / 65025);
    d[1] = static_cast<std::uint8_t>((colour.g * weight + d[1] * rest + 32512) / 65025);
    d[2] = static_cast<std::uint8_t>((colour.b * weight + d[2] * rest + 32512) / 65025);
    return;
  }
  double alpha = colour.a / 255.0 * coverage / 255.0;
  over(image.at(x, y), colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, alpha);
}

void composite_pasted_layer(RgbaImage& image, const RgbaImage& layer, int x, int y) {
  int x0, x1, y0, y1;
  clip(x, layer.width, image.width, x0, x1);
  clip(y, layer.height, image.height, y0, y1);
  for (int ly = y0; ly < y1; ++ly) {
    for (int lx = x0; lx < x1; ++lx) {
      const std::uint8_t* s = layer.at(lx, ly);
      // Transparent layer pixels are skipped and opaque ones copied, which is what the blend gives
      // at alpha 0 and 1.
      if (s[3] == 0) continue;
      std::uint8_t* d = image.at(x + lx, y + ly);
      if (s[3] == 255) {
        std::copy(s, s + 4, d);
        continue;
      }
      // The paste onto the transparent sheet: colour and alpha both weighted by the alpha.
      double a = s[3] / 255.0;
      // Alpha 128 gives a = 0.502 and pa = 64/255, so a half-transparent edge lands at about a
      // quarter opacity.
      double pr = std::lround(s[0] * a) / 255.0, pg = std::lround(s[1] * a) / 255.0,
             pb = std::lround(s[2] * a) / 255.0, pa = std::lround(s[3] * a) / 255.0;
      over(d, pr, pg, pb, pa);
    }
  }
}

void composite_premultiplied(RgbaImage& image, const RgbaImage& premultiplied, int x, int y) {
  int x0, x1, y0, y1;
  clip(x, premultiplied.width, image.width, x0, x1);
  clip(y, premultiplied.height, image.height, y0, y1);
  for (int ly = y0; ly < y1; ++ly) {
    for (int lx = x0; lx < x1; ++lx) {
      const std::uint8_t* s = premultiplied.at(lx, ly);
      if (s[3] == 0) continue;
      double a = s[3] / 255.0;
      // Dividing by a turns the premultiplied colour back into the straight colour that over
      // expects.
      over(image.at(x + lx, y + ly), s[0] / 255.0 / a, s[1] / 255.0 / a, s[2] / 255.0 / a, a);
    }
  }
}

void premultiply(RgbaImage& image) {
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    std::uint8_t* p = &image.pixels[i];
    const int a = p[3];
    if (a == 255) continue;
    // Adding 127 rounds to nearest: colour 200 at alpha 128 becomes 100.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
  }
}

void unpremultiply(RgbaImage& image) {
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    std::uint8_t* p = &image.pixels[i];
    const int a = p[3];
    if (a == 255) continue;
    // Alpha 0 leaves no colour to recover, so it becomes black; the min caps channels that exceed
    // their alpha at 255.
    for (int c = 0; c < 3; ++c)
      p[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, (p[c] * 255 + a / 2) / a));
  }
}

bool is_opaque(const RgbaImage& image) {
  // An empty picture counts as opaque.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4)
    if (image.pixels[i] != 255) return false;
  return true;
}

RgbaImage scale_premultiplied_area(const RgbaImage& source, int w, int h) {
  // Sizes below 1 are raised to 1, and an empty source yields a transparent picture of that size.
  RgbaImage out(std::max(w, 1), std::max(h, 1));
  if (source.width == 0 || source.height == 0) return out;
  double fx = static_cast<double>(source.width) / out.width;
  double fy = static_cast<double>(source.height) / out.height;
  for (int ty = 0; ty < out.height; ++ty) {
    double sy0 = ty * fy, sy1 = (ty + 1) * fy;
    for (int tx = 0; tx < out.width; ++tx) {
      double sx0 = tx * fx, sx1 = (tx + 1) * fx;
      double sum[4] = {0, 0, 0, 0}, weight = 0;
      for (int sy = static_cast<int>(sy0); sy < std::min<double>(std::ceil(sy1), source.height);
           ++sy) {
        // wy and wx are the overlap of one source pixel with the target's span: with fx 2.5,
        // target column 1 covers source 2.5..5, giving weights 0.5, 1 and 1.
        double wy = std::min<double>(sy + 1, sy1) - std::max<double>(sy, sy0);
        for (int sx = static_cast<int>(sx0); sx < std::min<double>(std::ceil(sx1), source.width);
             ++sx) {
          double wx = std::min<double>(sx + 1, sx1) - std::max<double>(sx, sx0);
          const std::uint8_t* p = source.at(sx, sy);
          for (int c = 0; c < 4; ++c) sum[c] += p[c] * wx * wy;
          weight += wx * wy;
        }
      }
      std::uint8_t* d = out.at(tx, ty);
      // Dividing by the summed weight makes this an area average; all four channels average alike,
      // which suits premultiplied input.
      for (int c = 0; c < 4; ++c)
        d[c] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[c] / weight), 0L, 255L));
    }
  }
  return out;
}

}  // namespace wendral
