// Agreement with independent decoders: real streams are decoded by musicout
// and by ffmpeg (mp1float / mp2float) and mpg123, both with float output, and
// compared sample by sample after the float reference is rounded and clipped
// to 16 bits. musicout truncates toward zero, so it may differ by about one
// step: the tolerance is a maximum difference of 2 LSB and an RMS difference
// below 1 LSB, at offset 0 and with equal sample counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pcmcompare.h"
#include "streamgen.h"
#include "support.h"

using namespace testing_support;

namespace {

// Missing peers skip the suite with one line, except in CI where they must be there.
bool peers_available(std::string& ffmpeg, std::string& mpg123) {
  ffmpeg = find_program("ffmpeg");
  mpg123 = find_program("mpg123");
  return !ffmpeg.empty() && !mpg123.empty();
}

const char* const kMissingPeers = "ffmpeg or mpg123 not installed: interoperability tests skipped";

struct Figures {
  PcmComparison ffmpeg;
  PcmComparison mpg123;
};

PcmData load(const std::string& path, PcmFormat format, int channels) {
  PcmData data;
  std::string error;
  EXPECT_TRUE(pcm_load(path, format, data, error)) << error;
  data.channels = channels;
  return data;
}

void expect_within_tolerance(const PcmComparison& r, const std::string& what) {
  EXPECT_EQ(r.offset, 0) << what;
  EXPECT_EQ(r.frames_a, r.frames_b) << what;
  EXPECT_GT(r.frames_a, 0u) << what;
  EXPECT_LE(r.max_lsb, 2) << what;
  EXPECT_LT(r.rms_lsb, 1.0) << what;
  std::printf("  %-40s max %d LSB, rms %.4f LSB over %zu frames\n", what.c_str(), r.max_lsb, r.rms_lsb,
              r.frames_a);
}

// Decodes `stream` with all three decoders and compares ours with each peer.
void compare_with_peers(const TempDir& dir, const std::string& stream, int layer, int channels,
                        const std::string& ffmpeg, const std::string& mpg123, const std::string& label) {
  const std::string ours = dir.file("ours.pcm");
  RunResult r = run_musicout({stream, ours});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string ff = dir.file("ffmpeg.f32");
  RunResult f = run(ffmpeg, {"-v", "error", "-y", "-c:a", layer == 1 ? "mp1float" : "mp2float", "-i", stream,
                             "-f", "f32le", ff});
  ASSERT_EQ(f.status, 0) << f.err;

  const std::string mp = dir.file("mpg123.f32");
  RunOptions to_file;
  to_file.stdout_path = mp;
  RunResult m = run(mpg123, {"-q", "-e", "f32", "-s", stream}, to_file);
  ASSERT_EQ(m.status, 0) << m.err;

  PcmData a = load(ours, PcmFormat::s16le, channels);
  PcmData b = load(ff, PcmFormat::f32le, channels);
  PcmData c = load(mp, PcmFormat::f32le, channels);
  expect_within_tolerance(pcm_compare(a, b, 8), label + " vs ffmpeg");
  expect_within_tolerance(pcm_compare(a, c, 8), label + " vs mpg123");
}

// Layer II from ffmpeg's own encoder: every rate, mono and stereo, and
// bitrates that select each of the four allocation tables.
struct EncodedCase {
  int rate;
  int channels;
  int kbps;
  int table;
};

// Encodes a tune of ffmpeg's (a decaying tone stepping through the
// semitones, a sweep and a little noise, 1.5 s) with ffmpeg's own Layer II
// encoder at the case's rate, channels and bitrate.
::testing::AssertionResult encode_with_ffmpeg(const std::string& ffmpeg, const EncodedCase& c,
                                              const std::string& stream) {
  const std::string tune =
      "aevalsrc=exprs='0.4*sin(2*PI*t*220*pow(2,floor(mod(t*6,12))/12))*exp(-2*mod(t,0.1667))"
      "+0.1*sin(2*PI*t*(1000+3000*t))+0.03*(random(0)-0.5)':s=" +
      std::to_string(c.rate) + ":d=1.5";
  const RunResult enc = run(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", tune, "-ac",
                                     std::to_string(c.channels), "-c:a", "mp2", "-b:a",
                                     std::to_string(c.kbps) + "k", stream});
  if (enc.status != 0) return ::testing::AssertionFailure() << "ffmpeg: " << enc.err;
  return ::testing::AssertionSuccess();
}

class FfmpegEncoded : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(FfmpegEncoded, AgreesWithPeers) {
  std::string ffmpeg, mpg123;
  if (!peers_available(ffmpeg, mpg123)) {
    if (running_in_ci()) FAIL() << "ffmpeg and mpg123 are required in CI";
    GTEST_SKIP() << kMissingPeers;
  }
  const EncodedCase& c = GetParam();
  TempDir dir;
  const std::string stream = dir.file("in.mp2");
  ASSERT_TRUE(encode_with_ffmpeg(ffmpeg, c, stream));
  RunResult r = run_musicout({stream, dir.file("probe.pcm")});
  EXPECT_NE(r.out.find("using bit allocation table alloc_" + std::to_string(c.table) + "\n"), std::string::npos)
      << r.out;
  compare_with_peers(dir, stream, 2, c.channels, ffmpeg, mpg123,
                     std::to_string(c.rate) + " Hz " + std::to_string(c.channels) + " ch " +
                         std::to_string(c.kbps) + "k");
}

INSTANTIATE_TEST_SUITE_P(Layer2, FfmpegEncoded,
                         ::testing::Values(EncodedCase{44100, 2, 128, 0}, EncodedCase{48000, 1, 96, 0},
                                           EncodedCase{48000, 2, 384, 0}, EncodedCase{44100, 2, 192, 1},
                                           EncodedCase{32000, 2, 256, 1}, EncodedCase{44100, 1, 160, 1},
                                           EncodedCase{48000, 2, 64, 2}, EncodedCase{44100, 1, 32, 2},
                                           EncodedCase{32000, 2, 64, 3}, EncodedCase{32000, 1, 48, 3}));

// Streams from the project's builder: every mode and joint stereo bound,
// every allocation code of every table, scfsi 0 to 3 (the random content
// draws them), CRC-protected frames and loud content that clips.
struct BuiltCase {
  const char* name;
  streamgen::GeneratorSettings settings;
  int frames;
};

std::vector<BuiltCase> built_cases() {
  using streamgen::Content;
  std::vector<BuiltCase> cases = {
      {"L1_stereo", settings(1, 0, 0, 384, 44100), 40},
      {"L1_joint_bound4", settings(1, 1, 0, 256, 48000), 40},
      {"L1_joint_bound8", settings(1, 1, 1, 256, 48000), 40},
      {"L1_joint_bound12", settings(1, 1, 2, 320, 32000), 40},
      {"L1_joint_bound16", settings(1, 1, 3, 448, 44100), 40},
      {"L1_dual", settings(1, 2, 0, 320, 48000), 40},
      {"L1_mono", settings(1, 3, 0, 192, 44100), 40},
      {"L1_crc", settings(1, 0, 0, 384, 48000, Content::random, true), 40},
      {"L1_all_codes", settings(1, 0, 0, 448, 48000, Content::random, false, true), 60},
      {"L1_loud", settings(1, 0, 0, 384, 44100, Content::loud), 30},
      {"L2_stereo_table0", settings(2, 0, 0, 128, 44100, Content::random, false, true), 120},
      {"L2_stereo_table1", settings(2, 0, 0, 192, 44100, Content::random, false, true), 120},
      {"L2_stereo_table2", settings(2, 0, 0, 64, 48000, Content::random, false, true), 120},
      {"L2_stereo_table3", settings(2, 0, 0, 64, 32000, Content::random, false, true), 120},
      {"L2_joint_bound4", settings(2, 1, 0, 192, 48000), 40},
      {"L2_joint_bound8", settings(2, 1, 1, 192, 48000), 40},
      {"L2_joint_bound12", settings(2, 1, 2, 160, 44100), 40},
      {"L2_joint_bound16", settings(2, 1, 3, 256, 32000), 40},
      {"L2_dual", settings(2, 2, 0, 256, 48000), 40},
      {"L2_mono", settings(2, 3, 0, 96, 44100), 40},
      {"L2_crc", settings(2, 0, 0, 256, 48000, Content::random, true), 40},
      {"L2_loud", settings(2, 0, 0, 384, 48000, Content::loud), 30},
  };
  return cases;
}

class BuilderStreams : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(BuilderStreams, AgreeWithPeers) {
  std::string ffmpeg, mpg123;
  if (!peers_available(ffmpeg, mpg123)) {
    if (running_in_ci()) FAIL() << "ffmpeg and mpg123 are required in CI";
    GTEST_SKIP() << kMissingPeers;
  }
  const BuiltCase& c = GetParam();
  TempDir dir;
  const std::string stream = dir.file("in.mp" + std::to_string(c.settings.layer));
  streamgen::Generator gen;
  streamgen::start_generator(gen, c.settings);
  streamgen::Writer writer;
  streamgen::open_writer(writer, stream);
  for (int i = 0; i < c.frames; ++i) streamgen::write_frame(writer, streamgen::next_frame(gen));
  streamgen::close_writer(writer);
  if (c.settings.all_codes) {
    EXPECT_GE(gen.covered_after, 0) << "not every allocation code was used";
  }
  const int channels = c.settings.mode == 3 ? 1 : 2;
  RunResult r = run_musicout({stream, dir.file("probe.pcm")});
  if (c.settings.content == streamgen::Content::loud) {
    EXPECT_NE(r.out.find("clipped\n"), std::string::npos);
  }
  compare_with_peers(dir, stream, c.settings.layer, channels, ffmpeg, mpg123, c.name);
}

INSTANTIATE_TEST_SUITE_P(Built, BuilderStreams, ::testing::ValuesIn(built_cases()),
                         [](const ::testing::TestParamInfo<BuiltCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Layer II from Debian's twolame, an encoder nobody here wrote: energy levels
// (the peak levels that broadcast playout shows, in the last bytes of every
// frame), CRC protection, and DAB-style ancillary data (ScF-CRC and F-PAD at
// each frame's end, written here into the bytes that twolame -R reserves).
// The frames' last bytes are often 0xFF, which with the next frame's first
// bits looks like a sync word one byte early. Compared with mpg123's 16-bit
// output, which rounds where musicout truncates: equal sample counts and at
// most 1 LSB apart on every sample.

struct TwolameCase {
  const char* name;
  int rate;
  int channels;
  std::vector<std::string> options;
  bool dab = false;        // fill the reserved bytes of each frame but the last with ScF-CRC and F-PAD bytes
  bool ends_in_ff = true;  // the stream must hold frames that end in 0xFF
};

void PrintTo(const TwolameCase& c, std::ostream* out) { *out << c.name; }

// Frame lengths from the headers, for the standard's bitrates.
std::vector<std::size_t> frame_ends(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at + 4 <= bytes.size() && bytes[at] == 0xFF && bytes[at + 1] >= 0xF0;) {
    streamgen::Header h;
    h.layer = 4 - ((bytes[at + 1] >> 1) & 3);
    h.bitrate_index = bytes[at + 2] >> 4;
    h.sampling_frequency = (bytes[at + 2] >> 2) & 3;
    const int length = streamgen::nominal_frame_bytes(h, (bytes[at + 2] >> 1) & 1);
    at += static_cast<std::size_t>(length);
    ends.push_back(at);
  }
  return ends;
}

// Encodes with twolame (`options`, as for a TwolameCase) a tune made by
// ffmpeg: a tone stepping through the semitones at `amplitude` of full scale
// (beyond 1: clipped to full scale) and a quiet sweep, `seconds` long.
::testing::AssertionResult encode_with_twolame(const TempDir& dir, const std::string& ffmpeg,
                                               const std::string& twolame, int rate, int channels,
                                               const std::vector<std::string>& options, const char* amplitude,
                                               const char* seconds, const std::string& stream) {
  const std::string tune = std::string("aevalsrc=exprs='") + amplitude +
                           "*sin(2*PI*t*220*pow(2,floor(mod(t*6,12))/12))+0.1*sin(2*PI*t*(1000+3000*t))':s=" +
                           std::to_string(rate) + ":d=" + seconds;
  const std::string wav = dir.file("in.wav");
  const RunResult enc = run(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", tune, "-ac", std::to_string(channels),
                                     "-c:a", "pcm_s16le", wav});
  if (enc.status != 0) return ::testing::AssertionFailure() << "ffmpeg: " << enc.err;
  std::vector<std::string> args = {"--quiet"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(wav);
  args.push_back(stream);
  const RunResult two = run(twolame, args);
  if (two.status != 0) return ::testing::AssertionFailure() << "twolame: " << two.out << two.err;
  return ::testing::AssertionSuccess();
}

class TwolameEncoded : public ::testing::TestWithParam<TwolameCase> {};

TEST_P(TwolameEncoded, AgreesWithMpg123WithinOneStep) {
  const std::string ffmpeg = find_program("ffmpeg");
  const std::string mpg123 = find_program("mpg123");
  const std::string twolame = find_program("twolame");
  if (ffmpeg.empty() || mpg123.empty() || twolame.empty()) {
    if (running_in_ci()) FAIL() << "ffmpeg, mpg123 and twolame are required in CI";
    GTEST_SKIP() << "ffmpeg, mpg123 or twolame not installed: twolame streams skipped";
  }
  const TwolameCase& c = GetParam();
  TempDir dir;
  // A tune loud enough to reach full scale in every frame, where the peak levels read 0x7FFF.
  const std::string stream = dir.file("in.mp2");
  ASSERT_TRUE(encode_with_twolame(dir, ffmpeg, twolame, c.rate, c.channels, c.options, "1.5", "3", stream));

  std::vector<std::uint8_t> bytes = read_file(stream);
  const std::vector<std::size_t> ends = frame_ends(bytes);
  ASSERT_GT(ends.size(), 10u);
  ASSERT_EQ(ends.back(), bytes.size()) << "the frames do not follow one another";
  if (c.dab) {
    // ScF-CRC (4 bytes) and F-PAD (2 bytes) in the 6 reserved bytes, which twolame leaves 0.
    const std::array<std::uint8_t, 6> tail = {0x5A, 0x3C, 0xFF, 0x10, 0x00, 0xFF};
    for (std::size_t i = 0; i + 1 < ends.size(); ++i)
      for (std::size_t k = 0; k < tail.size(); ++k) bytes[ends[i] - tail.size() + k] = tail[k];
    write_file(stream, bytes);
  }
  std::size_t false_syncs = 0;
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) false_syncs += bytes[ends[i] - 1] == 0xFF ? 1 : 0;
  if (c.ends_in_ff) {
    EXPECT_GT(false_syncs, ends.size() / 2) << "too few frames end in 0xFF to show the case";
  }

  const std::string ours = dir.file("ours.pcm");
  RunResult r = run_musicout({stream, ours});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string theirs = dir.file("mpg123.pcm");
  RunOptions to_file;
  to_file.stdout_path = theirs;
  RunResult m = run(mpg123, {"-q", "-s", stream}, to_file);
  ASSERT_EQ(m.status, 0) << m.err;
  PcmData a = load(ours, PcmFormat::s16le, c.channels);
  PcmData b = load(theirs, PcmFormat::s16le, c.channels);
  const PcmComparison cmp = pcm_compare(a, b, 8);
  EXPECT_EQ(cmp.offset, 0);
  EXPECT_EQ(cmp.frames_a, cmp.frames_b);
  EXPECT_EQ(cmp.frames_a, 1152 * (ends.size()));
  EXPECT_LE(cmp.max_lsb, 1);
  std::printf("  %-32s %zu frames (%zu ending in 0xFF), max %d LSB, rms %.4f LSB\n", c.name, ends.size(), false_syncs,
              cmp.max_lsb, cmp.rms_lsb);
}

INSTANTIATE_TEST_SUITE_P(
    Layer2, TwolameEncoded,
    ::testing::Values(TwolameCase{"energy_48k_stereo_320k", 48000, 2, {"-E", "-b", "320"}},
                      TwolameCase{"energy_44k_mono_128k", 44100, 1, {"-E", "-m", "m", "-b", "128"}},
                      TwolameCase{"energy_joint_crc_48k_192k", 48000, 2, {"-E", "-p", "-m", "j", "-b", "192"}},
                      TwolameCase{"energy_32k_stereo_256k", 32000, 2, {"-E", "-b", "256"}},
                      TwolameCase{"crc_44k_stereo_224k", 44100, 2, {"-p", "-b", "224"}, false, false},
                      TwolameCase{"dab_48k_stereo_192k", 48000, 2, {"-R", "48", "-b", "192"}, true},
                      TwolameCase{"dab_crc_48k_mono_96k", 48000, 1, {"-R", "48", "-p", "-m", "m", "-b", "96"}, true}),
    [](const ::testing::TestParamInfo<TwolameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Full accuracy against mpegref: the values S before the 16-bit conversion
// (f64), compared at full resolution. mpg123's and ffmpeg's float outputs
// must meet the full-accuracy criterion of ISO/IEC 11172-4; musicout's 16-bit
// output, truncated, is of limited accuracy only: about 0.58 LSB RMS and less
// than 1 LSB at most, against the reference clipped to [-1, 1 - 2^-15].

void expect_full_accuracy(const PcmComparison& r, const std::string& what) {
  EXPECT_EQ(r.offset, 0) << what;
  EXPECT_EQ(r.frames_a, r.frames_b) << what;
  EXPECT_TRUE(r.full_accuracy) << what << ": max " << r.max_diff_lsb << " LSB, rms " << r.rms_lsb << " LSB";
  std::printf("  %-44s max %.4f LSB, rms %.5f LSB\n", what.c_str(), r.max_diff_lsb, r.rms_lsb);
}

// `stream` decoded by mpegref, mpg123, ffmpeg and musicout; the three compared with mpegref.
// `natural`: encoded from a signal, where the truncation error is spread
// evenly over a step (0.577 LSB RMS); built streams of random codes, full
// scale or silence have many values on or beyond a step.
void compare_with_mpegref(const TempDir& dir, const std::string& stream, int layer, int channels,
                          const std::string& ffmpeg, const std::string& mpg123, const std::string& label,
                          bool natural = true) {
  RunOptions tables;
  tables.env["MPEGTABLES"] = tables_dir();
  const std::string ref = dir.file("ref.f64");
  RunResult m = run(MPEGREF_BIN, {"--format", "f64le", stream, ref}, tables);
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  const std::string ours = dir.file("ours.pcm");
  ASSERT_EQ(run_musicout({stream, ours}).status, 0);
  const std::string ff = dir.file("ffmpeg.f32");
  RunResult f = run(
      ffmpeg, {"-v", "verbose", "-y", "-c:a", layer == 1 ? "mp1float" : "mp2float", "-i", stream, "-f", "f32le", ff});
  ASSERT_EQ(f.status, 0) << f.err;
  // ffmpeg's demuxer may take the first frame for junk (it says so at the
  // verbose level); it is then compared with mpegref on the rest of the stream.
  std::string ff_reference = ref;
  const std::string skipping = "Skipping ";
  const std::size_t junk = f.err.find(" bytes of junk at 0.");
  if (junk != std::string::npos) {
    const std::size_t from = f.err.rfind(skipping, junk);
    ASSERT_NE(from, std::string::npos);
    const std::size_t bytes = std::stoul(f.err.substr(from + skipping.size(), junk - from - skipping.size()));
    if (bytes > 0) {
      std::printf("  %-44s ffmpeg skips the first %zu bytes as junk: compared from there on\n", label.c_str(), bytes);
      const std::vector<std::uint8_t> whole = read_file(stream);
      ASSERT_LT(bytes, whole.size());
      write_file(dir.file("rest.mp2"),
                 std::vector<std::uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(bytes), whole.end()));
      ff_reference = dir.file("rest.f64");
      ASSERT_EQ(run(MPEGREF_BIN, {"--format", "f64le", dir.file("rest.mp2"), ff_reference}, tables).status, 0);
    }
  }
  const std::string mp = dir.file("mpg123.f32");
  RunOptions to_file;
  to_file.stdout_path = mp;
  RunResult g = run(mpg123, {"-q", "-e", "f32", "-s", stream}, to_file);
  ASSERT_EQ(g.status, 0) << g.err;

  const PcmData reference = load(ref, PcmFormat::f64le, channels);
  expect_full_accuracy(pcm_compare_full(load(mp, PcmFormat::f32le, channels), reference, 8), label + " mpg123");
  expect_full_accuracy(
      pcm_compare_full(load(ff, PcmFormat::f32le, channels), load(ff_reference, PcmFormat::f64le, channels), 8),
      label + " ffmpeg");
  const PcmComparison r = pcm_compare_full(load(ours, PcmFormat::s16le, channels), reference, 8);
  EXPECT_EQ(r.offset, 0) << label;
  EXPECT_EQ(r.frames_a, r.frames_b) << label;
  EXPECT_LT(r.max_diff_lsb, 1.0) << label;
  EXPECT_TRUE(r.limited_accuracy) << label;
  if (natural) {
    EXPECT_FALSE(r.full_accuracy) << label;
    EXPECT_NEAR(r.rms_lsb, 0.577, 0.03) << label;
  }
  std::printf("  %-44s max %.6f LSB, rms %.5f LSB\n", (label + " musicout").c_str(), r.max_diff_lsb, r.rms_lsb);
}

TEST(FullAccuracy, PeersOnTheComplianceSet) {
  std::string ffmpeg, mpg123;
  if (!peers_available(ffmpeg, mpg123)) {
    if (running_in_ci()) FAIL() << "ffmpeg and mpg123 are required in CI";
    GTEST_SKIP() << kMissingPeers;
  }
  TempDir dir;
  const std::string set = dir.file("set");
  RunOptions tables;
  tables.env["MPEGTABLES"] = tables_dir();
  const RunResult made = run(MKSTREAM_BIN, {"--compliance-set", set}, tables);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string manifest = read_text(set + "/MANIFEST");
  std::size_t streams = 0;
  std::size_t at = 0;
  while (at < manifest.size()) {
    const std::size_t end = manifest.find('\n', at);
    const std::string line = manifest.substr(at, end - at);
    at = end == std::string::npos ? manifest.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    // file, layer, mode, ...
    const std::size_t tab = line.find('\t');
    const std::string file = line.substr(0, tab);
    const int layer = line[tab + 1] - '0';
    const bool mono = line.find("\tmono\t") != std::string::npos;
    SCOPED_TRACE(file);
    compare_with_mpegref(dir, set + "/" + file, layer, mono ? 1 : 2, ffmpeg, mpg123, file, false);
    ++streams;
  }
  EXPECT_GE(streams, 20u);
  const std::string tune = std::string(SOURCE_DIR) + "/samples/tune.mp2";
  compare_with_mpegref(dir, tune, 2, 2, ffmpeg, mpg123, "tune.mp2");
}

TEST(FullAccuracy, PeersOnFfmpegAndTwolameStreams) {
  std::string ffmpeg, mpg123;
  const std::string twolame = find_program("twolame");
  if (!peers_available(ffmpeg, mpg123) || twolame.empty()) {
    if (running_in_ci()) FAIL() << "ffmpeg, mpg123 and twolame are required in CI";
    GTEST_SKIP() << "ffmpeg, mpg123 or twolame not installed: full-accuracy tests on encoded streams skipped";
  }
  const std::vector<EncodedCase> encoded = {
      {44100, 2, 128, 0}, {48000, 1, 96, 0}, {32000, 2, 256, 1}, {48000, 2, 64, 2}, {32000, 1, 48, 3}};
  TempDir dir;
  for (const EncodedCase& c : encoded) {
    const std::string stream = dir.file("ffmpeg.mp2");
    ASSERT_TRUE(encode_with_ffmpeg(ffmpeg, c, stream));
    compare_with_mpegref(dir, stream, 2, c.channels, ffmpeg, mpg123,
                         "ffmpeg " + std::to_string(c.rate) + " Hz " + std::to_string(c.channels) + " ch " +
                             std::to_string(c.kbps) + "k");
  }
  struct TwolameStream {
    const char* name;
    int rate;
    int channels;
    std::vector<std::string> options;
  };
  const std::vector<TwolameStream> twolame_streams = {
      {"twolame 48 kHz stereo 320k energy", 48000, 2, {"-E", "-b", "320"}},
      {"twolame 44.1 kHz joint 192k crc", 44100, 2, {"-p", "-m", "j", "-b", "192"}},
      {"twolame 32 kHz mono 96k", 32000, 1, {"-m", "m", "-b", "96"}},
  };
  for (const TwolameStream& c : twolame_streams) {
    const std::string stream = dir.file("twolame.mp2");
    ASSERT_TRUE(encode_with_twolame(dir, ffmpeg, twolame, c.rate, c.channels, c.options, "1.2", "2", stream));
    // Loud enough to clip: the clipped samples differ by less than a step.
    compare_with_mpegref(dir, stream, 2, c.channels, ffmpeg, mpg123, c.name, false);
  }
}

}  // namespace
