// Agreement with independent decoders: real streams are decoded by musicout
// and by ffmpeg (mp1float / mp2float) and mpg123, both with float output, and
// compared sample by sample after the float reference is rounded and clipped
// to 16 bits. musicout truncates toward zero, so it may differ by about one
// step: the tolerance is a maximum difference of 2 LSB and an RMS difference
// below 1 LSB, at offset 0 and with equal sample counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pcmcompare.h"
#include "streamgen.h"
#include "support.h"

using namespace testing_support;

namespace {

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Missing peers skip the suite with one line, except in CI where they must be there.
bool peers_available(std::string& ffmpeg, std::string& mpg123) {
  ffmpeg = find_program("ffmpeg");
  mpg123 = find_program("mpg123");
  return !ffmpeg.empty() && !mpg123.empty();
}

bool running_in_ci() { return std::getenv("CI") != nullptr; }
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
  const std::string tune =
      "aevalsrc=exprs='0.4*sin(2*PI*t*220*pow(2,floor(mod(t*6,12))/12))*exp(-2*mod(t,0.1667))"
      "+0.1*sin(2*PI*t*(1000+3000*t))+0.03*(random(0)-0.5)':s=" +
      std::to_string(c.rate) + ":d=1.5";
  RunResult enc = run(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", tune, "-ac", std::to_string(c.channels),
                               "-c:a", "mp2", "-b:a", std::to_string(c.kbps) + "k", stream});
  ASSERT_EQ(enc.status, 0) << enc.err;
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

}  // namespace
