// The frame loop goes on at the end that each header announces when a sync
// word stands there: ancillary data that ends in 0xFF (energy levels, DAB's
// F-PAD) and sync patterns inside Layer III frames are passed over. Where no
// sync word stands at the announced end, the search runs from where the frame
// ended, as before. And the AIFF headers of streams whose channel count
// changes, or that end with a frame of another layer, describe the samples as
// written.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common.h"
#include "streamgen.h"
#include "support.h"

using namespace testing_support;
using streamgen::Bytes;

namespace {

struct Decoded {
  RunResult run;
  Bytes output;
};

// Decodes `stream` (as raw bytes, or as hexadecimal text when `hex`) from in.mp2 to out.pcm in `dir`.
Decoded decode(const TempDir& dir, const Bytes& stream, bool hex = false, std::vector<std::string> options = {}) {
  if (hex)
    streamgen::save_hex(dir.file("in.mp2"), stream, {16, true});
  else
    streamgen::save_binary(dir.file("in.mp2"), stream);
  options.push_back(dir.file("in.mp2"));
  options.push_back(dir.file("out.pcm"));
  Decoded d;
  d.run = run_musicout(options);
  d.output = read_file(dir.file("out.pcm"));
  return d;
}

// Standard output with the folder's name taken out, so that two runs in two folders compare.
std::string messages_of(const Decoded& d, const TempDir& dir) {
  std::string text = d.run.out;
  const std::string folder = dir.path.string();
  for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
    text.erase(at, folder.size());
  return text;
}

std::string counter_text(int frames) {
  std::string text;
  char line[32];
  for (int i = 0; i < frames; ++i) {
    std::snprintf(line, sizeof line, "{%4d}\r", i);
    text += line;
  }
  return text;
}

streamgen::GeneratorSettings tone(int layer, int mode, int kbps, int rate) {
  return settings(layer, mode, 0, kbps, rate, streamgen::Content::tone);
}

// ---------------------------------------------------------------------------
// Ancillary data at the end of the frame

struct AncillaryCase {
  const char* name;
  streamgen::GeneratorSettings settings;
  Bytes ending;  // the last bytes of every frame
  bool hex;
};

class AncillaryEnding : public ::testing::TestWithParam<AncillaryCase> {};

// A last ancillary byte of 0xFF and the next frame's first bits look like a
// sync word one byte early. The stream decodes exactly as the same frames
// with zeros in their place. (The last frame has no next frame to confirm
// its announced end, so its ancillary data is searched as before; it ends
// in zeros here.)
TEST_P(AncillaryEnding, IsPassedOverLikeAnyAncillaryData) {
  const AncillaryCase& c = GetParam();
  const int frames = 8;
  std::vector<streamgen::Frame> plain = generate_frames(c.settings, frames);
  for (auto& frame : plain) frame.ancillary_end = Bytes(c.ending.size(), 0);
  std::vector<streamgen::Frame> marked = plain;
  for (int i = 0; i + 1 < frames; ++i) marked[static_cast<std::size_t>(i)].ancillary_end = c.ending;

  TempDir plain_dir, marked_dir;
  const Decoded expected = decode(plain_dir, streamgen::build_stream(pieces_of(plain)), c.hex);
  const Decoded d = decode(marked_dir, streamgen::build_stream(pieces_of(marked)), c.hex);
  ASSERT_EQ(expected.run.status, 0) << expected.run.out << expected.run.err;
  EXPECT_EQ(d.run.status, 0) << d.run.out << d.run.err;
  EXPECT_EQ(d.run.err, counter_text(frames));
  EXPECT_EQ(messages_of(d, marked_dir), messages_of(expected, plain_dir));
  EXPECT_GT(d.output.size(), 0u);
  EXPECT_TRUE(d.output == expected.output) << "output differs";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AncillaryEnding,
    ::testing::Values(AncillaryCase{"layer2_stereo_FF", tone(2, 0, 192, 48000), {0xFF}, false},
                      AncillaryCase{"layer2_stereo_FF_text", tone(2, 0, 192, 48000), {0xFF}, true},
                      AncillaryCase{"layer2_mono_energy", tone(2, 3, 128, 44100), {0x7F, 0xFF, 0x00, 0x7F, 0xFF}, false},
                      AncillaryCase{"layer2_run_of_FF", tone(2, 1, 320, 48000), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
                      AncillaryCase{"layer2_run_of_FF_text", tone(2, 1, 320, 48000), {0xFF, 0xFF, 0xFF}, true},
                      AncillaryCase{"layer1_FF", tone(1, 0, 384, 48000), {0x12, 0xFF}, false},
                      AncillaryCase{"layer1_FF_text", tone(1, 0, 384, 48000), {0xFF, 0xFF}, true}),
    [](const ::testing::TestParamInfo<AncillaryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Frames of another layer

// A Layer III frame at 128 kbit/s and 44.1 kHz: 417 bytes, its payload junk
// with a sync word and a plausible header at a byte boundary inside.
streamgen::RawFrame layer3_with_sync_inside() {
  streamgen::RawFrame raw;
  raw.header.layer = 3;
  raw.header.bitrate_index = 9;
  raw.header.sampling_frequency = 0;
  raw.header.padding = 0;
  raw.payload = streamgen::junk_bytes(417 - 4, 21);
  const Bytes inside = {0xFF, 0xFD, 0x94, 0x04};  // Layer II, 48 kHz, 160 kbit/s
  for (std::size_t i = 0; i < inside.size(); ++i) raw.payload[100 + i] = inside[i];
  return raw;
}

TEST(OtherLayers, SyncPatternInsideALayer3FrameIsPassedOver) {
  const auto frames = generate_frames(tone(2, 0, 192, 48000), 4);
  std::vector<streamgen::Piece> pieces = {layer3_with_sync_inside()};
  for (const auto& frame : frames) pieces.push_back(frame);
  pieces.insert(pieces.begin() + 3, layer3_with_sync_inside());
  TempDir dir, plain_dir;
  const Decoded d = decode(dir, streamgen::build_stream(pieces));
  const Decoded expected = decode(plain_dir, streamgen::build_stream(pieces_of(frames)));
  EXPECT_EQ(d.run.status, 0);
  EXPECT_EQ(d.run.err, counter_text(6));
  EXPECT_TRUE(d.output == expected.output) << "output differs";
}

// Layer III frames with sync patterns inside, and no Layer I or II frame:
// nothing is decoded and nothing is written. At the end of the input no next
// frame confirms the last frame's announced end, and the search runs through
// that frame as before: its sync pattern is found and taken for a frame.
TEST(OtherLayers, Layer3OnlyStreamGivesNoSamples) {
  std::vector<streamgen::Piece> pieces(20, layer3_with_sync_inside());
  streamgen::RawFrame last = layer3_with_sync_inside();
  pieces.push_back(last);
  last.payload = streamgen::junk_bytes(last.payload.size(), 22);
  pieces.push_back(last);
  TempDir dir;
  const Decoded d = decode(dir, streamgen::build_stream(pieces));
  EXPECT_EQ(d.run.status, 0);
  EXPECT_EQ(d.run.err, counter_text(22));
  EXPECT_TRUE(d.output.empty());

  pieces.pop_back();
  TempDir ending_dir;
  const Decoded ending = decode(ending_dir, streamgen::build_stream(pieces));
  EXPECT_EQ(ending.run.err.substr(0, counter_text(22).size()), counter_text(22));
}

// ---------------------------------------------------------------------------
// Where the announced end holds no sync word, the search runs from where the frame ended

class JunkBetweenFrames : public ::testing::TestWithParam<bool> {};

// 5000 bytes of junk lie between frames 1 and 2; the frames after it end in
// 0xFF again, and are found at their announced ends, also in text form,
// whose look-ahead reads through the junk.
TEST_P(JunkBetweenFrames, IsSearchedThroughAndTheFramesAfterItGoOnAtTheirEnds) {
  const bool hex = GetParam();
  auto frames = generate_frames(tone(2, 0, 192, 48000), 6);
  std::vector<streamgen::Frame> marked = frames;
  for (std::size_t i = 2; i + 1 < marked.size(); ++i) marked[i].ancillary_end = {0xFF};
  for (std::size_t i = 2; i + 1 < frames.size(); ++i) frames[i].ancillary_end = {0x00};
  std::vector<streamgen::Piece> pieces = pieces_of(marked);
  pieces.insert(pieces.begin() + 2, streamgen::Junk{streamgen::junk_bytes(5000, 5)});
  TempDir dir, plain_dir;
  const Decoded d = decode(dir, streamgen::build_stream(pieces), hex);
  const Decoded expected = decode(plain_dir, streamgen::build_stream(pieces_of(frames)), hex);
  EXPECT_EQ(d.run.status, 0);
  EXPECT_EQ(d.run.err, counter_text(6));
  EXPECT_TRUE(d.output == expected.output) << "output differs";
  // The junk counts in the stream's average: 6 frames of 576 bytes and 12 bits past the end.
  char line[128];
  const double bits = 8.0 * (6 * 576 + 5000) + 12;
  std::snprintf(line, sizeof line, "Avg slots/frame = %.3f;", bits / (6 * 8));
  EXPECT_NE(d.run.out.find(line), std::string::npos) << d.run.out;
}

INSTANTIATE_TEST_SUITE_P(Forms, JunkBetweenFrames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "text" : "bytes"; });

// With junk after a frame whose ancillary data ends in 0xFF, nothing stands
// at the announced end, so the search runs as without the look-ahead and
// meets the false sync word: the known limit of the rule (a spliced capture).
TEST(NoSyncAtTheAnnouncedEnd, FalseSyncBeforeJunkIsStillFound) {
  auto frames = generate_frames(tone(2, 0, 192, 48000), 3);
  frames[1].ancillary_end = {0xFF};
  std::vector<streamgen::Piece> pieces = pieces_of(frames);
  pieces.insert(pieces.begin() + 2, streamgen::Junk{{0xF4, 0x11, 0x22}});
  TempDir dir;
  const Decoded d = decode(dir, streamgen::build_stream(pieces));
  // The false header (FF F4 11: ID 0, Layer II, 32 kbit/s at 44.1 kHz) is
  // taken for a frame, which loads its own allocation table.
  EXPECT_NE(d.run.out.find("using bit allocation table alloc_2\n"), std::string::npos) << d.run.out;
}

// ---------------------------------------------------------------------------
// The input's position past 2^32 bits

// 600 MiB of zeros (a sparse file) before the frames: the sync words stand
// beyond the reach of the 32-bit bit count, and the frames still go on at
// their announced ends.
TEST(LongInput, AnnouncedEndsAreFoundPastTheThirtyTwoBitCount) {
  auto frames = generate_frames(tone(2, 0, 192, 48000), 4);
  for (auto& frame : frames) frame.ancillary_end = {0xFF};
  const Bytes stream = streamgen::build_stream(pieces_of(frames));
  TempDir dir;
  const std::string in = dir.file("in.mp2");
  {
    std::FILE* file = std::fopen(in.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, 600L << 20, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), file), stream.size());
    std::fclose(file);
  }
  const RunResult r = run_musicout({in, dir.file("out.pcm")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, counter_text(4));
  TempDir plain_dir;
  for (auto& frame : frames) frame.ancillary_end = {0};
  const Decoded expected = decode(plain_dir, streamgen::build_stream(pieces_of(frames)));
  EXPECT_TRUE(read_file(dir.file("out.pcm")) == expected.output) << "output differs";

  // The averages count every bit of the input, 600 MiB of zeros too: the
  // stream's bit count is past 2^32. The plain stream gives how many bits
  // the last search reads beyond the input's length; the long one reads as
  // many.
  const auto averages = [](std::uint64_t bits) {
    const double slots = static_cast<double>(bits) / (4.0 * 8.0);
    const double per_sample = static_cast<double>(bits) / (4.0 * 1152.0);
    char line[128];
    std::snprintf(line, sizeof line, "Avg slots/frame = %.3f; b/smp = %.2f; br = %.3f kbps\n", slots, per_sample,
                  per_sample * 48.0);
    return std::string(line);
  };
  std::optional<std::int64_t> overhang;
  for (std::int64_t extra = -64; extra <= 64 && !overhang; ++extra)
    if (expected.run.out.find(averages(8 * stream.size() + extra)) != std::string::npos) overhang = extra;
  ASSERT_TRUE(overhang.has_value()) << expected.run.out;
  const std::uint64_t long_bits = 8 * ((600ULL << 20) + stream.size()) + *overhang;
  EXPECT_NE(r.out.find(averages(long_bits)), std::string::npos) << r.out << "expected " << averages(long_bits);
  // The same on one thread (the run above took several: the input is long).
  RunOptions one_thread;
  one_thread.env.emplace("MUSICOUT_THREADS", std::string("1"));
  const RunResult sequential = run_musicout({in, dir.file("out.pcm")}, one_thread);
  EXPECT_EQ(sequential.out, r.out);
}

// ---------------------------------------------------------------------------
// AIFF headers of the samples as written

struct AiffLayout {
  std::uint32_t form_size = 0;
  std::uint32_t sound_size = 0;
  std::uint32_t common_at = 0;  // where "COMM" stands
  int channels = 0;
  std::uint32_t sample_frames = 0;
  double rate = 0.0;
};

std::uint32_t big_endian_32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Reads the headers back with the shared reader, and the layout from the bytes.
AiffLayout layout_of(const std::string& path) {
  AiffLayout layout;
  const Bytes bytes = read_file(path);
  if (bytes.size() < 54) return layout;
  layout.form_size = big_endian_32(bytes, 4);
  layout.sound_size = big_endian_32(bytes, 16);
  const std::string text(bytes.begin(), bytes.end());
  layout.common_at = static_cast<std::uint32_t>(text.rfind("COMM"));
  std::FILE* file = std::fopen(path.c_str(), "rb");
  AiffInfo info;
  if (file != nullptr && aiff_read_headers(file, info) == 28) {
    layout.channels = info.numChannels;
    layout.sample_frames = info.numSampleFrames;
    layout.rate = info.sampleRate;
  }
  if (file != nullptr) std::fclose(file);
  return layout;
}

// Headerless output turned big-endian: the sample data of the AIFF file.
Bytes swapped(Bytes pcm) {
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) std::swap(pcm[i], pcm[i + 1]);
  return pcm;
}

// Streams are built when a test runs, not when the tests are listed: Layer II
// frames need the table files.
struct SwitchCase {
  const char* name;
  std::function<std::vector<streamgen::Piece>()> pieces;
  int status;
  int channels;  // of the last frame that gave samples
  double rate;
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

std::vector<streamgen::Piece> stereo() { return generate_pieces(tone(2, 0, 192, 48000), 3); }
std::vector<streamgen::Piece> mono() { return generate_pieces(tone(2, 3, 96, 48000), 2); }
std::vector<streamgen::Piece> mono_layer1_44k() { return generate_pieces(tone(1, 3, 192, 44100), 2); }

// A Layer III frame in single channel mode at 32 kHz, 128 kbit/s: 576 bytes.
std::vector<streamgen::Piece> layer3_mono_32k() {
  streamgen::RawFrame layer3;
  layer3.header.layer = 3;
  layer3.header.mode = 3;
  layer3.header.bitrate_index = 9;
  layer3.header.sampling_frequency = 2;
  layer3.header.padding = 0;
  layer3.payload = streamgen::junk_bytes(576 - 4, 8);
  return {layer3};
}

// Joint stereo with the reserved layer code ends the run.
std::vector<streamgen::Piece> fatal_header() { return {streamgen::Junk{{0xFF, 0xF9, 0x90, 0x60, 0, 0, 0, 0}}}; }

template <class... Parts>
std::function<std::vector<streamgen::Piece>()> joined(Parts... parts) {
  return [=] {
    std::vector<streamgen::Piece> all;
    for (const auto& part : {parts()...}) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
}

std::vector<SwitchCase> switch_cases() {
  return {
      {"stereo_then_mono", joined(stereo, mono), 0, 1, 48000.0},
      {"mono_then_stereo", joined(mono, stereo), 0, 2, 48000.0},
      {"layer2_then_layer1_at_44k", joined(stereo, mono_layer1_44k), 0, 1, 44100.0},
      {"ending_with_layer3", joined(stereo, layer3_mono_32k), 0, 2, 48000.0},
      {"stereo_mono_then_fatal_stop", joined(stereo, mono, fatal_header), 1, 1, 48000.0},
  };
}

class ChannelSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(ChannelSwitch, AiffHeadersDescribeTheBytesWritten) {
  const SwitchCase& c = GetParam();
  TempDir raw_dir, aiff_dir;
  const Bytes stream = streamgen::build_stream(c.pieces());
  const Decoded raw = decode(raw_dir, stream);
  const Decoded aiff = decode(aiff_dir, stream, false, {"-A"});
  ASSERT_EQ(aiff.run.status, c.status) << aiff.run.out << aiff.run.err;
  const auto data = static_cast<std::uint32_t>(raw.output.size());
  ASSERT_GT(data, 0u);
  const AiffLayout layout = layout_of(aiff_dir.file("out.pcm"));
  EXPECT_EQ(layout.sound_size, data + 8);
  EXPECT_EQ(layout.form_size, data + 46);
  EXPECT_EQ(layout.common_at, 28 + data);
  EXPECT_EQ(aiff.output.size(), 54u + data);
  EXPECT_EQ(layout.channels, c.channels);
  EXPECT_EQ(layout.sample_frames, data / (2 * static_cast<std::uint32_t>(c.channels)));
  EXPECT_EQ(layout.rate, c.rate);
  ASSERT_GE(aiff.output.size(), 28u + data);
  EXPECT_TRUE(Bytes(aiff.output.begin() + 28, aiff.output.begin() + 28 + data) == swapped(raw.output))
      << "sample data differs from the headerless output";

  // An independent reader agrees.
  const std::string ffprobe = find_program("ffprobe");
  if (ffprobe.empty()) {
    if (running_in_ci()) FAIL() << "ffprobe (ffmpeg) is required in CI";
    GTEST_SKIP() << "ffprobe not installed: the AIFF file was not read by another program";
  }
  const RunResult probe = run(ffprobe, {"-v", "error", "-show_entries", "stream=channels,sample_rate,duration_ts",
                                        "-of", "default=noprint_wrappers=1", aiff_dir.file("out.pcm")});
  EXPECT_EQ(probe.status, 0) << probe.err;
  char expected[128];
  std::snprintf(expected, sizeof expected, "sample_rate=%d\nchannels=%d\nduration_ts=%u\n", static_cast<int>(c.rate),
                c.channels, data / (2 * static_cast<unsigned>(c.channels)));
  EXPECT_EQ(probe.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, ChannelSwitch, ::testing::ValuesIn(switch_cases()),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

}  // namespace
