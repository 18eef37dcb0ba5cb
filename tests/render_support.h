// Helpers of the tests that look at pictures: SVG files rendered to PNG by
// rsvg-convert, and PNG files as rsvg-convert writes them read into pixels
// (with zlib's inflate).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "picture.h"

namespace testing_support {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& c);
// "#rrggbb".
Rgb parse_colour(const std::string& hex);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top down
  Rgb at(int x, int y) const {
    const std::size_t i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// A PNG file of 8 bits per sample, RGB or RGBA, not interlaced; none, with
// `error` set, for anything else.
std::optional<Image> read_png(const std::string& path, std::string& error);

// rsvg-convert as found in PATH; empty without it.
const std::string& rsvg_convert();
// Renders the SVG file `svg_path` into `png_path` and reads it; none, with
// `error` set, when either step fails.
std::optional<Image> render_svg(const std::string& svg_path, const std::string& png_path, std::string& error);

// The centre of a picture column's cells.
int column_centre(const PictureLayout& layout, std::size_t column);
// The spectrogram level that a pixel shows, or -1 for a colour of no level.
int spectrum_level_of(const Rgb& colour);

// Tests that render need rsvg-convert: without it they are skipped with one
// line, except in CI where it must be there.
class RenderingTest : public testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace testing_support
