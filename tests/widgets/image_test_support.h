// Shared pieces of the image tool tests: a fresh working directory holding the fonts folder (with
// Debian's DejaVu fonts in it) and pictures written there, plain pictures to compose with, the
// box around pixels that differ from a background, and the golden picture comparison.
#pragma once

#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "infra/files.h"
#include "infra/uuid.h"
#include "widgets/brannic_widgets/image_io.h"
#include "widgets/brannic_widgets/rgba_image.h"

namespace wendral::testing {

namespace fs = std::filesystem;

inline constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

inline RgbaImage solid(int w, int h, Rgba colour) {
  RgbaImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = image.at(x, y);
      p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = colour.a;
    }
  return image;
}

// The smallest box holding every pixel for which `marked` is true; empty (x0 > x1) when none.
struct InkBox {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < x0; }
};
inline InkBox ink_box(const RgbaImage& image, const std::function<bool(Rgba)>& marked,
                      int x_from = 0, int y_from = 0, int x_to = -1, int y_to = -1) {
  InkBox box;
  if (x_to < 0) x_to = image.width;
  if (y_to < 0) y_to = image.height;
  for (int y = y_from; y < y_to; ++y)
    for (int x = x_from; x < x_to; ++x)
      if (marked(image.pixel(x, y))) {
        box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
      }
  return box;
}
inline bool dark(Rgba p) {
  return p.a > 128 && p.r < 100 && p.g < 100 && p.b < 100;
}
inline bool not_white(Rgba p) {
  return p.r < 200 || p.g < 200 || p.b < 200;
}

// Each test in a fresh data directory with the fonts folder holding "Sans.ttf" and "Bold.ttf".
class ImageDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("wendral_image_" + uuid4_hex());
    const fs::path fonts = dir_ / "tavrix/widgets/brannic_widgets/tools/fonts";
    fs::create_directories(fonts);
    fs::copy_file(kDejaVuSans, fonts / "Sans.ttf");
    fs::copy_file(kDejaVuBold, fonts / "Bold.ttf");
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Writes `image` as a PNG file at `name` in the working directory and gives the name back.
  static std::string put_png(const std::string& name, const RgbaImage& image) {
    write_file_atomic(name, encode_png(image));
    return name;
  }

  fs::path old_cwd_;
  fs::path dir_;
};

// How far `actual` is from the golden picture tests/widgets/golden/<name>: the share of pixels
// whose largest channel difference is over 48, or 1 when the sizes differ. With
// WENDRAL_UPDATE_GOLDEN=1 in the environment the golden picture is rewritten first (the test still
// compares, so a rewrite is only kept when someone looks at the new picture and commits it).
inline double golden_distance(const RgbaImage& actual, const std::string& name) {
  const fs::path golden = wendral::test::source_dir() / "tests/widgets/golden" / name;
  const char* update = std::getenv("WENDRAL_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") write_file_atomic(golden, encode_png(actual));
  RgbaImage expected = decode_image_file(golden);
  if (expected.width != actual.width || expected.height != actual.height) return 1;
  long differing = 0;
  for (int y = 0; y < actual.height; ++y)
    for (int x = 0; x < actual.width; ++x) {
      const std::uint8_t *a = actual.at(x, y), *e = expected.at(x, y);
      int worst = 0;
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a[c] - e[c]));
      if (worst > 48) ++differing;
    }
  return static_cast<double>(differing) / (static_cast<double>(actual.width) * actual.height);
}

}  // namespace wendral::testing
