// The picture of a stream: synthetic records are drawn, the SVG is rendered
// to PNG by rsvg-convert, and pixels are checked where the layout puts the
// rows of sub-bands, spectral lines and events and the columns of frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "picture.h"
#include "render_support.h"
#include "support.h"

using namespace testing_support;

namespace {

// The tests that render need rsvg-convert (see RenderingTest).
using PictureRendering = RenderingTest;

template <typename Case>
class PictureCases : public PictureRendering, public testing::WithParamInterface<Case> {};

struct Rendered {
  std::string svg;
  Image image;
  PictureLayout layout;
};

// Writes the picture of `input`, renders it and checks that the picture has
// the layout's size.
std::optional<Rendered> render(const PictureInput& input) {
  TempDir dir;
  const std::string svg_path = dir.file("picture.svg");
  const std::string png_path = dir.file("picture.png");
  std::string error;
  EXPECT_TRUE(write_picture(input, svg_path, error)) << error;
  std::optional<Image> image = render_svg(svg_path, png_path, error);
  EXPECT_TRUE(image) << error;
  if (!image) return std::nullopt;
  int channels = 1;
  for (const PictureFrame& f : input.frames) channels = std::max(channels, f.channels);
  Rendered out{read_text(svg_path), std::move(*image), picture_layout(input.frames.size(), channels)};
  EXPECT_EQ(out.image.width, out.layout.width);
  EXPECT_EQ(out.image.height, out.layout.height);
  return out;
}

// ---------------------------------------------------------------------------
// Inputs

// Frame `index` of a Layer I (384 samples) or Layer II (1152) stream at 48 kHz.
PictureFrame frame_at(std::uint64_t index, int layer = 2, int channels = 2) {
  PictureFrame f;
  f.layer = layer;
  f.mode = channels == 2 ? 0 : 3;
  f.bitrate_index = 10;
  f.sampling_frequency = 1;
  f.channels = channels;
  f.has_side_info = true;
  for (auto& ch : f.scalefactor) ch.fill(63);
  f.samples = layer == 1 ? 384 : 1152;
  f.first_sample = index * f.samples;
  f.rate_hz = 48000.0;
  return f;
}

PictureInput stream_of(std::size_t frames, int layer = 2, int channels = 2) {
  PictureInput input;
  input.title = "test";
  input.audio_channels = channels;
  for (std::size_t i = 0; i < frames; ++i) input.frames.push_back(frame_at(i, layer, channels));
  return input;
}

// A sine of `line` cycles per 1024 samples (so centred on that spectral line).
double line_sine(int line, double amplitude, std::uint64_t n) {
  return amplitude * std::sin(2.0 * std::numbers::pi * line * static_cast<double>(n % 1024) / 1024.0);
}

std::int16_t pcm(double value) {
  return static_cast<std::int16_t>(std::clamp(std::lround(value * 32767.0), -32768L, 32767L));
}

// ---------------------------------------------------------------------------
// Heat maps

struct ToneCase {
  const char* name;
  int layer;
  int channels;
  int channel;  // of the tone
  int subband;
};
void PrintTo(const ToneCase& c, std::ostream* out) { *out << c.name; }

using PictureTone = PictureCases<ToneCase>;

// Allocation and scale factors only in one sub-band of one channel light that
// row in both heat maps, in every column, and no other row.
TEST_P(PictureTone, LightsOnlyItsRow) {
  const ToneCase& c = this->GetParam();
  PictureInput input = stream_of(40, c.layer, c.channels);
  for (PictureFrame& f : input.frames) {
    f.allocation[static_cast<std::size_t>(c.channel)][static_cast<std::size_t>(c.subband)] = 9;
    f.scalefactor[static_cast<std::size_t>(c.channel)][static_cast<std::size_t>(c.subband)] = 10;
  }
  const std::optional<Rendered> r = render(input);
  ASSERT_TRUE(r);
  const PictureLayout& l = r->layout;
  ASSERT_EQ(l.columns, 40u);
  ASSERT_EQ(l.channels, c.channels);
  const Rgb empty = parse_colour(kPictureEmptyCell);
  const Rgb code = parse_colour(picture_allocation_colour(9));
  const Rgb index = parse_colour(picture_scalefactor_colour(10));
  int lit = 0;
  for (std::size_t col = 0; col < l.columns; ++col) {
    const int x = column_centre(l, col);
    for (int ch = 0; ch < l.channels; ++ch) {
      for (int sb = 0; sb < 32; ++sb) {
        const bool tone = ch == c.channel && sb == c.subband;
        // Every pixel row of the sub-band's row, not only its middle.
        for (int dy = 0; dy < l.subband_height; ++dy) {
          const Rgb a = r->image.at(x, l.subband_y(l.allocation_top, ch, sb) + dy);
          const Rgb s = r->image.at(x, l.subband_y(l.scalefactor_top, ch, sb) + dy);
          ASSERT_EQ(a, tone ? code : empty) << "allocation, column " << col << " channel " << ch << " sub-band " << sb;
          ASSERT_EQ(s, tone ? index : empty) << "scale factor, column " << col << " channel " << ch << " sub-band " << sb;
          lit += tone;
        }
      }
    }
  }
  EXPECT_EQ(lit, 40 * l.subband_height);
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureTone,
                         testing::Values(ToneCase{"mono_layer1_lowest", 1, 1, 0, 0},
                                         ToneCase{"stereo_left_13", 2, 2, 0, 13},
                                         ToneCase{"stereo_right_13", 2, 2, 1, 13},
                                         ToneCase{"stereo_right_highest", 2, 2, 1, 31},
                                         ToneCase{"stereo_left_highest", 1, 2, 0, 31}),
                         [](const testing::TestParamInfo<ToneCase>& info) { return info.param.name; });

struct EmptyCase {
  const char* name;
  bool side_info;  // false: Layer III frames, nothing read and no audio
};
void PrintTo(const EmptyCase& c, std::ostream* out) { *out << c.name; }

using PictureEmpty = PictureCases<EmptyCase>;

// Silence (nothing allocated, zero audio) leaves the heat maps at their
// background and the spectrogram at the FFT's floor; frames whose side
// information was not read and that have no audio show as such.
TEST_P(PictureEmpty, LeavesTheBackground) {
  const EmptyCase& c = GetParam();
  PictureInput input = stream_of(30);
  if (c.side_info) {
    input.audio.assign(30 * 1152 * 2, 0);
  } else {
    for (PictureFrame& f : input.frames) {
      f.layer = 3;
      f.has_side_info = false;
      f.samples = 0;
      f.first_sample = 0;
    }
  }
  const std::optional<Rendered> r = render(input);
  ASSERT_TRUE(r);
  const PictureLayout& l = r->layout;
  const Rgb heat = parse_colour(c.side_info ? kPictureEmptyCell : kPictureNotRead);
  const Rgb spectrum = parse_colour(c.side_info ? picture_spectrum_colour(0) : kPictureEmptyCell);
  for (int x = l.plot_left; x < l.plot_left + l.plot_width; ++x) {
    for (const int top : {l.allocation_top, l.scalefactor_top}) {
      for (int ch = 0; ch < l.channels; ++ch) {
        for (int y = l.band_top(top, ch); y < l.band_top(top, ch) + l.band_height; ++y) {
          ASSERT_EQ(r->image.at(x, y), heat) << "x " << x << " y " << y;
        }
      }
    }
    for (int y = l.spectrum_top; y < l.spectrum_top + l.spectrum_height; ++y) {
      ASSERT_EQ(r->image.at(x, y), spectrum) << "spectrogram x " << x << " y " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureEmpty,
                         testing::Values(EmptyCase{"silence", true}, EmptyCase{"not_read", false}),
                         [](const testing::TestParamInfo<EmptyCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Events

struct EventCase {
  const char* name;
  std::size_t frame;
  int kind;
  void (*change)(PictureInput&, std::size_t frame);  // makes the event; null: the caller's bit
};
void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }

using PictureEvents = PictureCases<EventCase>;

// One frame's event shows as its kind's mark in its row at its column and
// nowhere else; header changes are found from the header codes.
TEST_P(PictureEvents, MarkOnlyAtItsColumn) {
  const EventCase& c = GetParam();
  PictureInput input = stream_of(50);
  if (c.change != nullptr) {
    c.change(input, c.frame);
  } else {
    input.frames[c.frame].events |= 1u << c.kind;
  }
  const std::optional<Rendered> r = render(input);
  ASSERT_TRUE(r);
  const PictureLayout& l = r->layout;
  for (std::size_t col = 0; col < l.columns; ++col) {
    for (int kind = 0; kind < kPictureEventKinds; ++kind) {
      const Rgb mark = parse_colour(picture_event_colour(kind));
      const Rgb seen = r->image.at(column_centre(l, col), l.event_y(kind) + l.event_row_height / 2);
      if (kind == c.kind && col == c.frame) {
        EXPECT_EQ(seen, mark) << picture_event_name(kind) << " at column " << col;
      } else {
        EXPECT_NE(seen, mark) << picture_event_name(kind) << " at column " << col;
      }
    }
  }
}

void switch_mode(PictureInput& input, std::size_t from) {
  for (std::size_t i = from; i < input.frames.size(); ++i) input.frames[i].mode = 1;
}
void one_rate(PictureInput& input, std::size_t at) {
  input.frames[at].sampling_frequency = 0;  // and back in the next frame: two changes
  input.frames[at].rate_hz = 44100.0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureEvents,
    testing::Values(EventCase{"concealed", 17, 5, nullptr}, EventCase{"clipped_first", 0, 7, nullptr},
                    EventCase{"sync_in_ancillary_last", 49, 8, nullptr}, EventCase{"table_reload", 3, 4, nullptr},
                    EventCase{"slot_distance", 25, 6, nullptr}, EventCase{"mode_change_found", 30, 1, switch_mode}),
    [](const testing::TestParamInfo<EventCase>& info) { return info.param.name; });

// A sampling frequency that changes for one frame marks that frame and the
// next, and the title says which rates.
TEST_F(PictureRendering, RateChangeInEventsAndTitle) {
  PictureInput input = stream_of(50);
  one_rate(input, 20);
  const std::optional<Rendered> r = render(input);
  ASSERT_TRUE(r);
  const PictureLayout& l = r->layout;
  const Rgb mark = parse_colour(picture_event_colour(3));
  for (std::size_t col = 0; col < l.columns; ++col) {
    const Rgb seen = r->image.at(column_centre(l, col), l.event_y(3) + l.event_row_height / 2);
    EXPECT_EQ(seen == mark, col == 20 || col == 21) << col;
  }
  EXPECT_NE(r->svg.find("<title>test \u2014 Layer II \u00b7 48 kHz \u2192 44.1 kHz \u2192 48 kHz \u00b7 stereo \u00b7 "
                        "192 kbit/s</title>"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Spectrogram

struct SineCase {
  const char* name;
  int channels;
  int left_line;   // 0: none
  int right_line;  // 0: none; negative: the left sine inverted
  int lowest_level;  // at the lines of the tones
};
void PrintTo(const SineCase& c, std::ostream* out) { *out << c.name; }

using PictureSpectrum = PictureCases<SineCase>;

// Sines centred on spectral lines are bright on the rows of those lines and
// the FFT's floor far from them; the spectrogram is of the mean of both
// channels, so a sine against its inverse vanishes.
TEST_P(PictureSpectrum, BrightAtTheLine) {
  const SineCase& c = GetParam();
  PictureInput input = stream_of(40, 2, c.channels);
  const std::uint64_t samples = 40 * 1152;
  for (std::uint64_t n = 0; n < samples; ++n) {
    const double left = c.left_line > 0 ? line_sine(c.left_line, 0.5, n) : 0.0;
    input.audio.push_back(pcm(left));
    if (c.channels == 2) {
      input.audio.push_back(pcm(c.right_line < 0 ? -left : c.right_line > 0 ? line_sine(c.right_line, 0.5, n) : 0.0));
    }
  }
  const std::optional<Rendered> r = render(input);
  ASSERT_TRUE(r);
  const PictureLayout& l = r->layout;
  std::set<int> tones;
  if (c.right_line >= 0) {
    if (c.left_line > 0) tones.insert(c.left_line);
    if (c.right_line > 0) tones.insert(c.right_line);
  }
  for (std::size_t col = 0; col < l.columns; ++col) {
    const int x = column_centre(l, col);
    for (int line = 0; line < 512; line += 2) {
      int distance = 1000;
      for (const int t : tones) distance = std::min(distance, std::abs(line - (t & ~1)));
      const int level = spectrum_level_of(r->image.at(x, l.line_y(line)));
      ASSERT_GE(level, 0) << "column " << col << " line " << line;
      if (distance == 0) {
        EXPECT_GE(level, c.lowest_level) << "column " << col << " line " << line;
      } else if (distance >= 16) {
        EXPECT_EQ(level, 0) << "column " << col << " line " << line;
      }
    }
  }
}

// A sine of amplitude 0.5 is at -6 dB (level 24); in one channel of two, the
// mean halves it to -12 dB (level 23).
INSTANTIATE_TEST_SUITE_P(Cases, PictureSpectrum,
                         testing::Values(SineCase{"mono_line_100", 1, 100, 0, 24},
                                         SineCase{"mono_line_3", 1, 3, 0, 24},
                                         SineCase{"mono_line_500", 1, 500, 0, 24},
                                         SineCase{"stereo_both_300", 2, 300, 300, 24},
                                         SineCase{"stereo_40_and_400", 2, 40, 400, 22},
                                         SineCase{"stereo_cancelled", 2, 200, -1, 0}),
                         [](const testing::TestParamInfo<SineCase>& info) { return info.param.name; });

// A tone in ten Layer I frames (384 samples, shorter than the hop) lights
// their columns at its line, every one of them, and not columns a window
// away or more.
TEST_F(PictureRendering, SpectrogramFollowsTheFrames) {
  PictureInput input = stream_of(40, 1, 1);
  for (std::uint64_t n = 0; n < 40 * 384; ++n) {
    input.audio.push_back(pcm(n >= 10 * 384 && n < 20 * 384 ? line_sine(64, 0.5, n) : 0.0));
  }
  const std::optional<Rendered> r = render(input);
  ASSERT_TRUE(r);
  const PictureLayout& l = r->layout;
  for (std::size_t col = 0; col < l.columns; ++col) {
    const int level = spectrum_level_of(r->image.at(column_centre(l, col), l.line_y(64)));
    if (col >= 10 && col < 20) {
      EXPECT_GE(level, 22) << col;
    } else if (col <= 6 || col >= 23) {
      EXPECT_EQ(level, 0) << col;
    }
  }
}

// ---------------------------------------------------------------------------
// Long streams

// 100 000 frames are summarised into columns of 64 frames, the cap held; a
// column shows the largest allocation, the smallest scale factor index and
// every event of its frames, and the file stays small.
TEST_F(PictureRendering, LongStreamIsSummarised) {
  PictureInput input = stream_of(100000);
  for (PictureFrame& f : input.frames) {
    f.allocation[0][2] = 1;
    f.scalefactor[0][2] = 40;
  }
  input.frames[77777].allocation[1][5] = 14;
  input.frames[12345].scalefactor[0][2] = 3;
  input.frames[54321].events |= kEventConcealed;
  const std::optional<Rendered> r = render(input);
  ASSERT_TRUE(r);
  const PictureLayout& l = r->layout;
  EXPECT_EQ(l.frames_per_column, 64u);
  EXPECT_EQ(l.columns, 1563u);
  EXPECT_LE(l.columns, kPictureMaxColumns);
  EXPECT_LT(r->svg.size(), 2u << 20);

  const Rgb empty = parse_colour(kPictureEmptyCell);
  const Rgb concealed = parse_colour(picture_event_colour(5));
  const std::size_t tone = l.frame_column(77777), loud = l.frame_column(12345), event = l.frame_column(54321);
  for (std::size_t col = 0; col < l.columns; ++col) {
    const int x = column_centre(l, col);
    EXPECT_EQ(r->image.at(x, l.subband_y(l.allocation_top, 1, 5)),
              col == tone ? parse_colour(picture_allocation_colour(14)) : empty)
        << col;
    EXPECT_EQ(r->image.at(x, l.subband_y(l.allocation_top, 0, 2)), parse_colour(picture_allocation_colour(1))) << col;
    EXPECT_EQ(r->image.at(x, l.subband_y(l.scalefactor_top, 0, 2)),
              parse_colour(picture_scalefactor_colour(col == loud ? 3 : 40)))
        << col;
  }
  // A mark is at least 3 pixels wide, here wider than a column.
  const int y = l.event_y(5) + l.event_row_height / 2;
  for (int x = l.plot_left; x < l.plot_left + l.plot_width; ++x) {
    const bool in_mark = x >= l.column_x(event) && x < l.column_x(event) + l.event_mark_width;
    EXPECT_EQ(r->image.at(x, y) == concealed, in_mark) << x;
  }
}

// The number of columns and the frames in each, around the cap.
TEST(Picture, ColumnsOfPowersOfTwoFrames) {
  struct Case {
    std::uint64_t frames, per_column;
    std::size_t columns;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{1600, 1, 1600}, Case{1601, 2, 801}, Case{3200, 2, 1600},
                        Case{3201, 4, 801}, Case{100000, 64, 1563}}) {
    const PictureLayout l = picture_layout(c.frames, 2);
    EXPECT_EQ(l.frames_per_column, c.per_column) << c.frames;
    EXPECT_EQ(l.columns, c.columns) << c.frames;
    EXPECT_GE(l.column_width, 1) << c.frames;
    EXPECT_EQ(l.plot_width, static_cast<int>(l.columns) * l.column_width) << c.frames;
    EXPECT_LE(l.plot_left + l.plot_width, l.width) << c.frames;
  }
}

// The worst case for the size: every cell of every heat map differs from its
// neighbours and the audio is white noise, in as many columns as allowed.
TEST(Picture, RandomContentStaysSmall) {
  PictureRecorder recorder;
  std::mt19937 random(5);
  std::vector<std::int16_t> audio(1152 * 2);
  for (std::uint64_t i = 0; i < kPictureMaxColumns; ++i) {
    PictureFrame f = frame_at(i);
    for (auto& ch : f.allocation) for (auto& a : ch) a = static_cast<std::uint8_t>(random() % 16);
    for (auto& ch : f.scalefactor) for (auto& s : ch) s = static_cast<std::uint8_t>(random() % 64);
    f.events = static_cast<unsigned>(random()) & 0x1ffu;
    recorder.add_frame(f);
    for (auto& s : audio) s = static_cast<std::int16_t>(random() >> 17);
    recorder.add_audio(audio.data(), audio.size(), 2);
  }
  const std::string svg = recorder.render("noise");
  EXPECT_LT(svg.size(), 3u << 20);
}

// ---------------------------------------------------------------------------
// Frame by frame

// The recorder draws the same picture however the frames and the audio
// interleave: all frames first, each frame with its audio, or the audio ahead
// in odd pieces; short streams and ones summarised into columns of 4 frames.
TEST(Picture, SameWhateverTheOrderOfArrival) {
  for (const std::size_t frames : {std::size_t{57}, std::size_t{3500}}) {
    PictureInput input = stream_of(frames, 1, 2);
    std::mt19937 random(9);
    for (std::size_t i = 0; i < frames; ++i) {
      input.frames[i].allocation[i % 2][i % 32] = static_cast<std::uint8_t>(1 + i % 15);
      if (i % 50 == 7) input.frames[i].events |= kEventClipped;
    }
    for (std::uint64_t n = 0; n < frames * 384; ++n) {
      const int line = 1 + static_cast<int>((n / 5000) % 500);
      input.audio.push_back(pcm(line_sine(line, 0.3, n)));
      input.audio.push_back(static_cast<std::int16_t>(random() >> 20));
    }
    const std::string whole = picture_svg(input);

    PictureRecorder each;
    for (std::size_t i = 0; i < frames; ++i) {
      each.add_frame(input.frames[i]);
      each.add_audio(input.audio.data() + i * 768, 768, 2);
    }
    EXPECT_EQ(each.render(input.title), whole) << frames << " frames, each with its audio";

    PictureRecorder ahead;
    std::size_t given = 0, frame = 0;
    while (given < input.audio.size() || frame < frames) {
      const std::size_t piece = std::min<std::size_t>(2 * (1 + random() % 3000), input.audio.size() - given);
      ahead.add_audio(input.audio.data() + given, piece, 2);
      given += piece;
      for (int k = 0; k < 3 && frame < frames; ++k) ahead.add_frame(input.frames[frame++]);
    }
    EXPECT_EQ(ahead.render(input.title), whole) << frames << " frames, audio ahead";
  }
}

// ---------------------------------------------------------------------------
// Text and errors

// The title is escaped, bytes that are no UTF-8 are replaced, and the file
// stays valid XML for any header codes and values.
TEST_F(PictureRendering, HostileTitleAndFields) {
  PictureInput input = stream_of(6);
  input.title = std::string("<a&b> \"q\" 'x' \x01\xff\xc3\x28 \xed\xa0\x80 \xef\xbf\xbe ok \xc3\xa9");
  input.frames[1].layer = 9;
  input.frames[2].mode = -4;
  input.frames[2].channels = 7;
  input.frames[3].bitrate_index = 99;
  input.frames[3].rate_hz = std::nan("");
  input.frames[4].allocation[1][31] = 200;
  input.frames[4].scalefactor[0][0] = 255;
  input.frames[5].events = ~0u;
  input.frames[5].samples = UINT64_MAX;
  input.frames[5].first_sample = UINT64_MAX - 3;
  input.audio.assign(6 * 1152 * 2, 1000);
  const std::optional<Rendered> r = render(input);
  ASSERT_TRUE(r);
  EXPECT_NE(r->svg.find("&lt;a&amp;b&gt; &quot;q&quot; &apos;x&apos; ???" "( ??? ??? ok \xc3\xa9"), std::string::npos);
  const PictureLayout& l = r->layout;
  EXPECT_EQ(r->image.at(column_centre(l, 4), l.subband_y(l.allocation_top, 1, 31)),
            parse_colour(picture_allocation_colour(15)));
  EXPECT_EQ(r->image.at(column_centre(l, 4), l.subband_y(l.scalefactor_top, 0, 0)), parse_colour(kPictureEmptyCell));
}

TEST(Picture, Errors) {
  std::string error;
  PictureInput input = stream_of(3);
  EXPECT_FALSE(write_picture(input, "/nonexistent-folder/picture.svg", error));
  EXPECT_NE(error.find("/nonexistent-folder/picture.svg"), std::string::npos) << error;

  input.audio.assign(12, 0);
  input.audio_channels = 3;
  TempDir dir;
  error.clear();
  EXPECT_FALSE(write_picture(input, dir.file("p.svg"), error));
  EXPECT_NE(error.find("3 channels"), std::string::npos) << error;

  PictureRecorder recorder;
  EXPECT_FALSE(recorder.add_audio(input.audio.data(), input.audio.size(), 0));
  EXPECT_TRUE(recorder.add_audio(input.audio.data(), input.audio.size(), 2));
}

}  // namespace
