#include "widgets/brannic_widgets/image_io.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vips/vips8>

namespace wendral {

namespace {

using vips::VImage;

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("wendral")) throw std::runtime_error("libvips could not start");
    // The studio's pictures are small and many runs share the machine: no cache of operations.
    vips_cache_set_max(0);
  });
}

// Files are read top to bottom once, straight into memory: an image loaded this way cannot be
// turned, but every transformation here works on the copy in memory.
vips::VOption* sequential() {
  return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL);
}

// Any image as four 8-bit sRGB bands, the last alpha.
VImage normalise(VImage image) {
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
      image.interpretation() != VIPS_INTERPRETATION_B_W)
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  const bool alpha = image.has_alpha();
  const int colour_bands = image.bands() - (alpha ? 1 : 0);
  VImage colour = image.extract_band(0, VImage::option()->set("n", colour_bands));
  if (colour_bands == 1) colour = colour.bandjoin({colour, colour});
  if (colour.bands() > 3) colour = colour.extract_band(0, VImage::option()->set("n", 3));
  VImage rgba =
      alpha ? colour.bandjoin(image.extract_band(image.bands() - 1)) : colour.bandjoin_const({255});
  return rgba.cast(VIPS_FORMAT_UCHAR);
}

RgbaImage to_rgba(VImage image) {
  if (image.bands() != 4 || image.format() != VIPS_FORMAT_UCHAR ||
      image.interpretation() != VIPS_INTERPRETATION_sRGB)
    image = normalise(image);
  RgbaImage out(image.width(), image.height());
  // Written straight into the picture's pixels, without a buffer of libvips's own between.
  VImage target = VImage::new_from_memory(out.pixels.data(), out.pixels.size(), out.width,
                                          out.height, 4, VIPS_FORMAT_UCHAR);
  image.write(target);
  return out;
}

VImage from_rgba(const RgbaImage& image) {
  return VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()),
                                 image.pixels.size(), image.width, image.height, 4,
                                 VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

template <class F>
auto vips_call(const std::string& what, F&& f) {
  start_vips();
  try {
    return f();
  } catch (const vips::VError& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
}

}  // namespace

RgbaImage decode_image_file(const std::filesystem::path& path) {
  return vips_call("cannot read image file '" + path.string() + "'",
                   [&] { return to_rgba(VImage::new_from_file(path.c_str(), sequential())); });
}

RgbaImage decode_image_bytes(std::string_view bytes) {
  return vips_call("cannot read image bytes", [&] {
    return to_rgba(VImage::new_from_buffer(bytes.data(), bytes.size(), "", sequential()));
  });
}

std::string encode_png(const RgbaImage& image) {
  return vips_call("cannot write PNG", [&] {
    void* buffer = nullptr;
    std::size_t size = 0;
    from_rgba(image).write_to_buffer(".png", &buffer, &size);
    std::string png(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return png;
  });
}

RgbaImage rotate_counter_clockwise(const RgbaImage& image, double degrees) {
  return vips_call("cannot rotate image", [&] {
    // libvips turns clockwise for a positive angle.
    VImage turned = from_rgba(image).rotate(
        -degrees, VImage::option()
                      ->set("interpolate", vips::VInterpolate::new_from_name("bicubic"))
                      ->set("background", std::vector<double>{0, 0, 0, 0}));
    return to_rgba(turned);
  });
}

RgbaImage resize_lanczos(const RgbaImage& image, int w, int h) {
  if (w == image.width && h == image.height) return image;
  return vips_call("cannot resize image", [&] {
    VImage scaled =
        from_rgba(image).resize(static_cast<double>(w) / image.width,
                                VImage::option()
                                    ->set("vscale", static_cast<double>(h) / image.height)
                                    ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Rounding inside the resize may leave a pixel more or less: pin the exact size.
    if (scaled.width() != w || scaled.height() != h)
      scaled = scaled.embed(0, 0, w, h, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return to_rgba(scaled);
  });
}

}  // namespace wendral
