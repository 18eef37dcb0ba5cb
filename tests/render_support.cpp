/*
 * Turns pictures into pixels that tests can compare: an SVG is rendered to PNG by a child process,
 * and the PNG is then decoded here with zlib's inflate and hand-written row filters. render_svg
 * runs both steps in turn, while read_png also works alone on an existing file. A failure of
 * either step comes back as an empty optional with the reason in the caller's error string. The
 * fixture asks for the renderer's path before each test; that path is looked up once and shared by
 * all calls in the process.
 */
#include "render_support.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support.h"

namespace testing_support {

namespace {

// Each byte is widened to unsigned 32 bits before its shift, since a byte of 0x80 or more shifted
// by 24 as an int would run into the sign bit. The caller makes sure that four bytes are there.
std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

// Picks the neighbour nearest to a + b - c; ties go to a, then b, as PNG requires. With a=10,
// b=20, c=12, p is 18, the distances are 8, 2 and 6, and b wins.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return out << text;
}

Rgb parse_colour(const std::string& hex) {
  const auto byte = [&](std::size_t at) { return static_cast<int>(std::stoul(hex.substr(at, 2), nullptr, 16)); };
  return {byte(1), byte(3), byte(5)};
}

std::optional<Image> read_png(const std::string& path, std::string& error) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), signature, 8) != 0) {
    error = "not a PNG file";
    return std::nullopt;
  }
  Image image;
  int channels = 0;
  std::vector<std::uint8_t> compressed;
  // A chunk takes 12 bytes besides its data: length, type and a closing CRC, which is stepped over
  // without a check.
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::size_t length = big_endian(bytes, at);
    if (at + 12 + length > bytes.size()) break;
    const std::string type(bytes.begin() + static_cast<long>(at) + 4, bytes.begin() + static_cast<long>(at) + 8);
    const std::uint8_t* data = bytes.data() + at + 8;
    if (type == "IHDR") {
      image.width = static_cast<int>(big_endian(bytes, at + 8));
      image.height = static_cast<int>(big_endian(bytes, at + 12));
      const int depth = data[8], colour = data[9], interlace = data[12];
      // 0 marks an unsupported colour type here, and after the loop it means that no IHDR was met.
      channels = colour == 6 ? 4 : colour == 2 ? 3 : 0;
      if (depth != 8 || channels == 0 || interlace != 0) {
        error = "PNG not 8-bit RGB(A) without interlace";
        return std::nullopt;
      }
    } else if (type == "IDAT") {
      // The chunks together hold one zlib stream that may be split anywhere, so they are joined
      // before inflating.
      compressed.insert(compressed.end(), data, data + length);
    }
    at += 12 + length;
  }
  if (channels == 0) {
    error = "no IHDR";
    return std::nullopt;
  }
  const std::size_t stride = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(channels);
  // One filter byte precedes each row: 100 RGBA pixels take 401 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * static_cast<std::size_t>(image.height));
  uLongf raw_size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &raw_size, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK ||
      raw_size != raw.size()) {
    error = "cannot inflate the image data";
    return std::nullopt;
  }
  std::vector<std::uint8_t> previous(stride, 0), row(stride);
  image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* line = raw.data() + static_cast<std::size_t>(y) * (stride + 1);
    const int filter = line[0];
    for (std::size_t i = 0; i < stride; ++i) {
      // The left neighbour is the same channel one pixel back, already restored in row; before the
      // first pixel it counts as 0.
      const int a = i >= static_cast<std::size_t>(channels) ? row[i - static_cast<std::size_t>(channels)] : 0;
      const int b = previous[i];
      const int c = i >= static_cast<std::size_t>(channels) ? previous[i - static_cast<std::size_t>(channels)] : 0;
      const int x = line[1 + i];
      const int predicted = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? paeth(a, b, c)
                                          : 0;
      // The sum wraps modulo 256, as the filters need: 250 + 10 gives 4.
      row[i] = static_cast<std::uint8_t>(x + predicted);
    }
    const std::size_t first = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) * 3;
    for (std::size_t x = 0; x < static_cast<std::size_t>(image.width); ++x)
      for (std::size_t k = 0; k < 3; ++k)
        image.rgb[first + 3 * x + k] = row[x * static_cast<std::size_t>(channels) + k];
    previous = row;
  }
  return image;
}

const std::string& rsvg_convert() {
  // A later change of PATH has no effect, as the search runs only on the first call.
  static const std::string program = find_program("rsvg-convert");
  return program;
}

std::optional<Image> render_svg(const std::string& svg_path, const std::string& png_path, std::string& error) {
  // With an empty program path the exec fails in the child, so this arrives as status 127.
  const RunResult r = run(rsvg_convert(), {svg_path, "-o", png_path});
  if (r.status != 0) {
    error = "rsvg-convert failed with status " + std::to_string(r.status) + ": " + r.err;
    return std::nullopt;
  }
  return read_png(png_path, error);
}

int column_centre(const PictureLayout& layout, std::size_t column) {
  return layout.column_x(column) + layout.column_width / 2;
}

int spectrum_level_of(const Rgb& colour) {
  for (int level = 0; level < kPictureSpectrumLevels; ++level)
    if (parse_colour(picture_spectrum_colour(level)) == colour) return level;
  return -1;
}

// FAIL returns from SetUp at once, so the skip below is not reached in CI. Either way the test
// body does not run.
void RenderingTest::SetUp() {
  if (!rsvg_convert().empty()) return;
  if (running_in_ci()) FAIL() << "rsvg-convert (librsvg2-bin) is required in CI";
  GTEST_SKIP() << "rsvg-convert not installed: rendering of pictures not checked";
}

}  // namespace testing_support
