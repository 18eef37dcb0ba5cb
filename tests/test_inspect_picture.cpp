// The inspector's picture (--picture) as a process: built streams are walked,
// the SVG is rendered to PNG by rsvg-convert, and pixels are checked where
// the layout puts the rows of sub-bands, spectral lines and events and the
// columns of frames. The spectrogram shows the audio that musicout writes:
// decoded, or concealed as the decoder conceals it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "picture.h"
#include "render_support.h"
#include "streamgen.h"
#include "support.h"

using namespace testing_support;

namespace {

// Layer II at 48 kHz, 192 kbit/s (table 0, 27 sub-bands), and Layer I at 48 kHz, 384 kbit/s.
streamgen::Header layer2(int mode = 0, bool crc = false) { return header_of(2, 10, 1, mode, crc); }
streamgen::Header layer1(int mode = 0, bool crc = false) { return header_of(1, 12, 1, mode, crc); }

constexpr int kScalefactor = 6;

// A frame whose only samples are in sub-band `sb` of the channels in
// `channels` (bit 0: channel 0, bit 1: channel 1): allocation code 1, three
// levels, the codes 2 1 0 1 over and over. That is a cosine of a quarter of
// the sub-band rate, which the synthesis puts in the middle of the sub-band:
// at spectral line 16 sb + 8. In Layer II the smallest scale factor index,
// kScalefactor, is the last part's.
streamgen::Frame carrier_frame(const streamgen::Header& header, int sb, unsigned channels = 1) {
  streamgen::Frame f;
  f.header = header;
  const int rows = header.layer == 1 ? 1 : 3;
  for (int ch = 0; ch < 2; ++ch) {
    if (((channels >> ch) & 1u) == 0) continue;
    f.allocation[ch][sb] = 1;
    for (int part = 0; part < 3; ++part)
      f.scalefactor[ch][part][sb] = header.layer == 1 ? kScalefactor : kScalefactor + 2 - part;
    for (int g = 0; g < 12; ++g)
      for (int row = 0; row < rows; ++row) {
        constexpr std::array<std::uint32_t, 4> cosine = {2, 1, 0, 1};
        f.samples[g][ch][row][sb] = cosine[static_cast<std::size_t>((g * rows + row) % 4)];
      }
  }
  return f;
}

// A frame without samples: every allocation code 0.
streamgen::Frame silent_frame(const streamgen::Header& header) {
  streamgen::Frame f;
  f.header = header;
  return f;
}

struct Pictured {
  RunResult run;
  std::string svg;
  Image image;
  PictureLayout layout;
};

// Walks `pieces` with --picture (after `options`), renders the picture and
// checks that it has the size of the layout of `frames` frames of up to
// `channels` channels.
std::optional<Pictured> picture_of(const std::vector<streamgen::Piece>& pieces, std::uint64_t frames, int channels,
                                   std::vector<std::string> options = {"-s"}) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces));
  options.insert(options.end(), {"--picture", dir.file("out.svg"), dir.file("in.mp2")});
  Pictured p;
  p.run = run_inspect(options);
  EXPECT_EQ(p.run.status, 0) << p.run.out << p.run.err;
  std::string error;
  std::optional<Image> image = render_svg(dir.file("out.svg"), dir.file("out.png"), error);
  EXPECT_TRUE(image) << error;
  if (!image) return std::nullopt;
  p.svg = read_text(dir.file("out.svg"));
  p.image = std::move(*image);
  p.layout = picture_layout(frames, channels);
  EXPECT_EQ(p.image.width, p.layout.width);
  EXPECT_EQ(p.image.height, p.layout.height);
  if (p.image.width != p.layout.width || p.image.height != p.layout.height) return std::nullopt;
  return p;
}

// The spectrogram level at spectral line `line` in column `column`.
int level_at(const Pictured& p, std::size_t column, int line) {
  return spectrum_level_of(p.image.at(column_centre(p.layout, column), p.layout.line_y(line)));
}

bool marked(const Pictured& p, std::size_t column, int kind) {
  const PictureLayout& l = p.layout;
  return p.image.at(column_centre(l, column), l.event_y(kind) + l.event_row_height / 2) ==
         parse_colour(picture_event_colour(kind));
}

using InspectPicture = RenderingTest;

template <typename Case>
class InspectPictureCases : public InspectPicture, public testing::WithParamInterface<Case> {};

// ---------------------------------------------------------------------------
// Heat maps and the decoded audio

struct CarrierCase {
  const char* name;
  streamgen::Header header;
  int sb;
  unsigned channels;  // carrying samples, as in carrier_frame
  unsigned lit;       // lit in the picture
};
void PrintTo(const CarrierCase& c, std::ostream* out) { *out << c.name; }

using InspectCarrier = InspectPictureCases<CarrierCase>;

// Samples in one sub-band light its row in both heat maps, for the channels
// that have them, in every column, and no other row; the decoded audio is
// bright in the middle of that sub-band and at the FFT's floor a sub-band
// away and further (nearer, the 2 dB steps of the scale factors between the
// parts leak a little), once the windows are past the sound's onset (the
// first window, of samples 0 to 767, leaks it everywhere).
TEST_P(InspectCarrier, LightsItsSubBandAndItsFrequencies) {
  const CarrierCase& c = GetParam();
  constexpr int frames = 12;
  const int channels = c.header.mode == 3 ? 1 : 2;
  std::vector<streamgen::Piece> pieces;
  for (int i = 0; i < frames; ++i) pieces.push_back(carrier_frame(c.header, c.sb, c.channels));
  const std::optional<Pictured> p = picture_of(pieces, frames, channels);
  ASSERT_TRUE(p);
  const PictureLayout& l = p->layout;
  ASSERT_EQ(l.columns, static_cast<std::size_t>(frames));
  const Rgb empty = parse_colour(kPictureEmptyCell);
  const Rgb code = parse_colour(picture_allocation_colour(1));
  const Rgb index = parse_colour(picture_scalefactor_colour(kScalefactor));
  const int centre = 16 * c.sb + 8;
  const std::size_t frame_samples = c.header.layer == 1 ? 384 : 1152;
  for (std::size_t col = 0; col < l.columns; ++col) {
    const int x = column_centre(l, col);
    for (int ch = 0; ch < channels; ++ch)
      for (int sb = 0; sb < 32; ++sb) {
        const bool lit = sb == c.sb && ((c.lit >> ch) & 1u) != 0;
        for (int dy = 0; dy < l.subband_height; ++dy) {
          ASSERT_EQ(p->image.at(x, l.subband_y(l.allocation_top, ch, sb) + dy), lit ? code : empty)
              << "allocation, column " << col << " channel " << ch << " sub-band " << sb;
          ASSERT_EQ(p->image.at(x, l.subband_y(l.scalefactor_top, ch, sb) + dy), lit ? index : empty)
              << "scale factor, column " << col << " channel " << ch << " sub-band " << sb;
        }
      }
    for (int line = 0; line < 512; line += 2) {
      const int level = level_at(*p, col, line);
      if (line == (centre & ~1)) {
        EXPECT_GE(level, 19) << "column " << col << " line " << line;
      } else if (std::abs(line - centre) >= 16 && col * frame_samples >= 768) {
        EXPECT_EQ(level, 0) << "column " << col << " line " << line;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InspectCarrier,
    testing::Values(CarrierCase{"layer2_stereo_left_0", layer2(), 0, 1, 1},
                    CarrierCase{"layer2_stereo_right_9", layer2(), 9, 2, 2},
                    CarrierCase{"layer2_stereo_both_20", layer2(), 20, 3, 3},
                    CarrierCase{"layer2_mono_last_of_the_table_26", layer2(3), 26, 1, 1},
                    // Above the bound the allocation is sent once, for both channels.
                    CarrierCase{"layer2_joint_above_the_bound_12", layer2(1), 12, 3, 3},
                    CarrierCase{"layer1_stereo_left_31", layer1(), 31, 1, 1},
                    CarrierCase{"layer1_mono_5", layer1(3), 5, 1, 1}),
    [](const testing::TestParamInfo<CarrierCase>& info) { return info.param.name; });

struct SilenceCase {
  const char* name;
  streamgen::Header header;
};
void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

using InspectSilence = InspectPictureCases<SilenceCase>;

// Frames without samples leave both heat maps at their background and the
// spectrogram at the FFT's floor, everywhere.
TEST_P(InspectSilence, LeavesTheHeatMapsEmpty) {
  const SilenceCase& c = GetParam();
  const std::vector<streamgen::Piece> pieces(10, silent_frame(c.header));
  const std::optional<Pictured> p = picture_of(pieces, 10, c.header.mode == 3 ? 1 : 2);
  ASSERT_TRUE(p);
  const PictureLayout& l = p->layout;
  const Rgb empty = parse_colour(kPictureEmptyCell);
  const Rgb floor = parse_colour(picture_spectrum_colour(0));
  for (int x = l.plot_left; x < l.plot_left + l.plot_width; ++x) {
    for (const int top : {l.allocation_top, l.scalefactor_top})
      for (int ch = 0; ch < l.channels; ++ch)
        for (int y = l.band_top(top, ch); y < l.band_top(top, ch) + l.band_height; ++y)
          ASSERT_EQ(p->image.at(x, y), empty) << "x " << x << " y " << y;
    for (int y = l.spectrum_top; y < l.spectrum_top + l.spectrum_height; ++y)
      ASSERT_EQ(p->image.at(x, y), floor) << "spectrogram x " << x << " y " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InspectSilence,
                         testing::Values(SilenceCase{"layer2_stereo", layer2()}, SilenceCase{"layer1_mono", layer1(3)}),
                         [](const testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

// The 440 Hz tone of the stream builder, decoded, is bright at its spectral
// line (440 Hz / (48000 Hz / 1024) = line 9.4) in every column, and dark from
// 3 kHz up (line 64).
TEST_F(InspectPicture, SpectrogramOfTheDecodedToneIsBrightAt440Hz) {
  constexpr int frames = 30;
  const std::optional<Pictured> p = picture_of(
      generate_pieces(settings(2, 0, 0, 192, 48000, streamgen::Content::tone), frames), frames, 2, {});
  ASSERT_TRUE(p);
  for (std::size_t col = 0; col < p->layout.columns; ++col) {
    EXPECT_GE(level_at(*p, col, 9), 19) << col;
    for (int line = 64; line < 512; line += 2) ASSERT_LE(level_at(*p, col, line), 2) << col << " line " << line;
  }
}

// Concealed frames show what was transmitted in the heat maps, but what the
// decoder writes in the spectrogram: silence for frames concealed before any
// output, else the previous frame's output again. Frames 0 to 2 and 10 to 14
// carry samples in sub-band 10 with wrong check words; the others the tone.
TEST_F(InspectPicture, ConcealedFramesAreMarkedAndSoundAsTheDecoderConcealsThem) {
  constexpr int frames = 25;
  const std::set<std::size_t> concealed = {0, 1, 2, 10, 11, 12, 13, 14};
  std::vector<streamgen::Piece> pieces = generate_pieces(settings(2, 0, 0, 192, 48000, streamgen::Content::tone, true),
                                                         frames);
  for (const std::size_t i : concealed) {
    streamgen::Frame f = carrier_frame(layer2(0, true), 10, 3);
    f.check = streamgen::CheckWord::wrong;
    pieces[i] = f;
  }
  const std::optional<Pictured> p = picture_of(pieces, frames, 2);
  ASSERT_TRUE(p);
  EXPECT_NE(p->run.out.find("\nCRC mismatches: 8\n"), std::string::npos) << p->run.out;
  const PictureLayout& l = p->layout;
  const Rgb empty = parse_colour(kPictureEmptyCell);
  for (std::size_t col = 0; col < l.columns; ++col) {
    const bool is_concealed = concealed.count(col) != 0;
    EXPECT_EQ(marked(*p, col, 5), is_concealed) << col;
    EXPECT_EQ(p->image.at(column_centre(l, col), l.subband_y(l.allocation_top, 1, 10)) != empty, is_concealed) << col;
    // Sub-band 10 (line 168) is never heard: far below the 19 and more of a
    // carrier there, though the clicks where the tone starts and where its
    // repeat joins leak a little into every line.
    EXPECT_LE(level_at(*p, col, 168), 12) << col;
  }
  // Silence before any output, the tone repeated inside the later run.
  for (const std::size_t col : {0u, 1u}) EXPECT_EQ(level_at(*p, col, 9), 0) << col;
  for (const std::size_t col : {11u, 12u, 13u}) EXPECT_GE(level_at(*p, col, 9), 19) << col;
}

// ---------------------------------------------------------------------------
// Events

struct EventCase {
  const char* name;
  std::function<std::vector<streamgen::Piece>()> stream;
  std::uint64_t frames;
  int kind;                          // PictureEvent bit number
  std::set<std::size_t> columns;     // where the mark must be, and only there
};
void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }

using InspectEvents = InspectPictureCases<EventCase>;

// Each event the inspector finds is marked at the column of the frame that
// has it, and nowhere else.
TEST_P(InspectEvents, MarkedAtTheFramesThatHaveThem) {
  const EventCase& c = GetParam();
  const std::optional<Pictured> p = picture_of(c.stream(), c.frames, 2);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->layout.columns, c.frames);
  for (std::size_t col = 0; col < p->layout.columns; ++col)
    EXPECT_EQ(marked(*p, col, c.kind), c.columns.count(col) != 0) << picture_event_name(c.kind) << ", column " << col;
}

std::vector<streamgen::Piece> carriers(const streamgen::Header& header, int count) {
  return std::vector<streamgen::Piece>(static_cast<std::size_t>(count), carrier_frame(header, 3, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InspectEvents,
    testing::Values(
        EventCase{"concealed",
                  [] {
                    std::vector<streamgen::Piece> pieces = carriers(layer2(0, true), 8);
                    std::get<streamgen::Frame>(pieces[5]).check = streamgen::CheckWord::wrong;
                    return pieces;
                  },
                  8, 5, {5}},
        // 192 kbit/s in two channels takes table 0, 64 kbit/s table 2.
        EventCase{"table_loaded_first_and_on_a_switch",
                  [] {
                    std::vector<streamgen::Piece> pieces = carriers(layer2(), 4);
                    for (const streamgen::Piece& piece : carriers(header_of(2, 4, 1, 0), 4)) pieces.push_back(piece);
                    return pieces;
                  },
                  8, 4, {0, 4}},
        // Three bytes more than whole 4-byte slots between frames 1 and 2.
        EventCase{"slot_distance",
                  [] {
                    std::vector<streamgen::Piece> pieces = carriers(layer1(), 6);
                    pieces.insert(pieces.begin() + 2, streamgen::Junk{{1, 2, 3}});
                    return pieces;
                  },
                  6, 6, {2}},
        EventCase{"clipped_last",
                  [] {
                    std::vector<streamgen::Piece> pieces = carriers(layer2(), 6);
                    pieces.push_back(generate_frames(settings(2, 0, 0, 192, 48000, streamgen::Content::loud), 1)[0]);
                    return pieces;
                  },
                  7, 7, {6}},
        // Frame 2's ancillary data ends in 0xFF: a sync pattern one byte
        // before the next frame, passed over at frame 2's announced end.
        EventCase{"sync_in_ancillary",
                  [] {
                    std::vector<streamgen::Piece> pieces = carriers(layer2(), 6);
                    std::get<streamgen::Frame>(pieces[2]).ancillary_end = {0x7F, 0xFF};
                    return pieces;
                  },
                  6, 8, {2}},
        // Found by the picture from the header codes that the inspector gives it.
        EventCase{"sampling_rate_change",
                  [] {
                    std::vector<streamgen::Piece> pieces = carriers(layer2(), 3);
                    for (const streamgen::Piece& piece : carriers(header_of(2, 10, 0, 0), 3)) pieces.push_back(piece);
                    return pieces;
                  },
                  6, 3, {3}}),
    [](const testing::TestParamInfo<EventCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Options and errors

// The picture does not depend on what else is shown: the sample codes kept
// for -S take the decoder's other steps, to the same audio. Layer I and II
// frames, one and two channels, a concealed frame; both spellings of the option.
TEST(InspectPictureFile, SameWithTheSummaryTheFramesAndTheSampleCodes) {
  TempDir dir;
  std::vector<streamgen::Piece> pieces = generate_pieces(settings(1, 0, 0, 384, 48000, streamgen::Content::random), 9);
  const auto mono = settings(2, 3, 0, 96, 48000, streamgen::Content::random, true);
  for (const streamgen::Piece& piece : generate_pieces(mono, 7)) pieces.push_back(piece);
  std::get<streamgen::Frame>(pieces[12]).check = streamgen::CheckWord::wrong;
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces));
  std::vector<std::string> svgs;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-s", "--picture", dir.file("a.svg")}, {"--picture=" + dir.file("a.svg")},
        {"-S", "--picture", dir.file("a.svg")}}) {
    std::vector<std::string> args = options;
    args.push_back(dir.file("in.mp2"));
    const RunResult r = run_inspect(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    svgs.push_back(read_text(dir.file("a.svg")));
  }
  ASSERT_NE(svgs[0].find("</svg>\n"), std::string::npos);
  EXPECT_NE(svgs[0].find("<title>" + dir.file("in.mp2") + " \u2014 Layer I \u2192 Layer II \u00b7 48 kHz \u00b7 stereo "
                         "\u2192 single channel \u00b7 "),
            std::string::npos)
      << svgs[0].substr(0, 600);
  EXPECT_EQ(svgs[1], svgs[0]);
  EXPECT_EQ(svgs[2], svgs[0]);
}

// A picture that cannot be created ends the run before the walk; the input
// is never written over; a stream that stops the walk still gets the picture
// of the frames before; input that is refused gets none.
TEST(InspectPictureFile, FilesThatCannotBeWrittenAndWalksThatStop) {
  TempDir dir;
  const streamgen::Bytes two_frames = streamgen::build_stream({carrier_frame(layer2(), 3), carrier_frame(layer2(), 3)});
  streamgen::save_binary(dir.file("in.mp2"), two_frames);

  const std::string missing = dir.file("none/out.svg");
  RunResult r = run_inspect({"-s", "--picture", missing, dir.file("in.mp2")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mpeginspect: cannot create " + missing + ": No such file or directory\n");
  EXPECT_EQ(r.out.find("frames:"), std::string::npos) << r.out;

  r = run_inspect({"--picture", dir.file("in.mp2"), dir.file("in.mp2")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mpeginspect: the picture " + dir.file("in.mp2") + " is the input file; it is left as it is\n");
  EXPECT_EQ(streamgen::load_file(dir.file("in.mp2")), two_frames);

  std::filesystem::create_directory(dir.file("folder"));
  r = run_inspect({"--picture", dir.file("refused.svg"), dir.file("folder")});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("refused.svg")));

  // Joint stereo with the reserved layer code stops the walk at frame 1.
  streamgen::RawFrame reserved;
  reserved.header = header_of(4, 5, 1, 1);
  reserved.payload = streamgen::junk_bytes(20, 1);
  streamgen::save_binary(dir.file("stops.mp2"), streamgen::build_stream({carrier_frame(layer2(), 3), reserved}));
  r = run_inspect({"-s", "--picture", dir.file("stops.svg"), dir.file("stops.mp2")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("stopped at frame 1 at byte 576 with exit status 1\n"), std::string::npos) << r.out;
  const std::string svg = read_text(dir.file("stops.svg"));
  EXPECT_NE(svg.find(" \u2014 Layer II \u00b7 48 kHz \u00b7 stereo \u00b7 192 kbit/s</title>"), std::string::npos)
      << svg.substr(0, 600);
  EXPECT_NE(svg.find("</svg>\n"), std::string::npos);
}

}  // namespace
