// Reading, transforming and writing the image tools' pictures with libvips, kept behind plain
// RgbaImage values so no other file needs the library's headers. libvips starts once per process
// on first use; every function may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "widgets/brannic_widgets/rgba_image.h"

namespace wendral {

// Any format libvips reads (PNG, JPEG, WebP, GIF, ...) converted to 8-bit sRGB with alpha
// (opaque when the file has none). Throws std::runtime_error naming the file or "image bytes".
RgbaImage decode_image_file(const std::filesystem::path& path);
RgbaImage decode_image_bytes(std::string_view bytes);

// The PNG file of `image`.
std::string encode_png(const RgbaImage& image);

// Both take and give premultiplied pictures (see premultiply in rgba_image.h), so a caller that
// turns and then scales multiplies once and divides once.

// `image` turned `degrees` counter-clockwise with bicubic resampling on a canvas enlarged to hold
// all of it; the corners it uncovers are transparent.
RgbaImage rotate_counter_clockwise(const RgbaImage& premultiplied, double degrees);

// `image` scaled to exactly (w, h) with Lanczos resampling.
RgbaImage resize_lanczos(const RgbaImage& premultiplied, int w, int h);

}  // namespace wendral
