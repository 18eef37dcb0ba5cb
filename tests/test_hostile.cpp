// Hostile inputs and surroundings, run as a process: inputs without frames,
// damaged and reserved frames, a very long stream, files and folders that
// cannot be read or written, broken table files, absurd arguments and
// answers, closed standard streams. Each run must end with its defined
// status and message, and what was decoded before a failure must be in the
// output unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

// Decodes the file `input` to dir/out.pcm, options before the names.
Decoded decode_file(const TempDir& dir, const std::string& input, const std::vector<std::string>& options = {},
                    const RunOptions& run_options = {}) {
  std::vector<std::string> args = options;
  args.push_back(input);
  args.push_back(dir.file("out.pcm"));
  Decoded d;
  d.run = run_musicout(args, run_options);
  d.output = read_file(dir.file("out.pcm"));
  return d;
}

Decoded decode(const TempDir& dir, const Bytes& stream, const std::vector<std::string>& options = {},
               const RunOptions& run_options = {}) {
  streamgen::save_binary(dir.file("in.mp2"), stream);
  return decode_file(dir, dir.file("in.mp2"), options, run_options);
}

streamgen::GeneratorSettings settings_of(int layer, int kbps, int mode = 0,
                                         streamgen::Content content = streamgen::Content::random) {
  streamgen::GeneratorSettings s;
  s.layer = layer;
  s.bitrate_kbps = kbps;
  s.rate_hz = 48000;
  s.mode = mode;
  s.content = content;
  return s;
}

Bytes stream_of(const std::vector<streamgen::Frame>& frames) { return streamgen::build_stream(pieces_of(frames)); }

Bytes head(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(count, bytes.size())));
}

// A header and payload of a layer the decoder passes over (3 or the reserved 4).
streamgen::RawFrame raw_frame(int layer, int mode, int mode_extension, bool crc, std::size_t payload,
                              std::uint64_t seed) {
  streamgen::RawFrame raw;
  raw.header.layer = layer;
  raw.header.mode = mode;
  raw.header.mode_extension = mode_extension;
  raw.header.crc = crc;
  raw.header.bitrate_index = 9;
  raw.header.sampling_frequency = 1;
  raw.header.padding = 0;
  raw.payload = streamgen::junk_bytes(payload, seed);
  return raw;
}

// The last frame counter shown on standard error, or -1.
long last_counter(const std::string& err) {
  const std::size_t open = err.rfind('{');
  if (open == std::string::npos) return -1;
  return std::stol(err.substr(open + 1));
}

std::string closing_lines(const std::string& input, const std::string& output) {
  return "Decoding of \"" + input + "\" is finished\nThe decoded PCM output file name is \"" + output + "\"\n";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool running_as_root() { return geteuid() == 0; }

// A copy of the source table folder, for damaging one file of it.
struct TableCopy {
  TempDir dir;
  TableCopy() {
    for (const char* name : {"alloc_0", "alloc_1", "alloc_2", "alloc_3", "dewindow"})
      std::filesystem::copy_file(tables_dir() + "/" + name, dir.file(name));
  }
  RunOptions options() const {
    RunOptions o;
    o.env["MPEGTABLES"] = dir.path.string();
    return o;
  }
};

// ---------------------------------------------------------------------------
// Inputs without a single frame

struct NoFrameCase {
  const char* name;
  Bytes bytes;
  const char* format;  // "BINARY" or "ASCII"
};

class NoFrame : public ::testing::TestWithParam<NoFrameCase> {};

TEST_P(NoFrame, EndsWithTheSearchLinesZeroAveragesAndNoSamples) {
  const NoFrameCase& c = GetParam();
  TempDir dir;
  const std::string in = dir.file("in"), out = dir.file("out.pcm");
  streamgen::save_binary(in, c.bytes);
  Decoded d = decode_file(dir, in);
  EXPECT_EQ(d.run.status, 0);
  EXPECT_EQ(d.run.out, "Input file = '" + in + "'  output file = '" + out + "'\nthe bit stream file " + in + " is " +
                           (std::string(c.format) == "ASCII" ? "an " : "a ") + c.format +
                           " file\nFrame cannot be located\nInput stream may be empty\n"
                           "Avg slots/frame = 0.000; b/smp = 0.00; br = 0.000 kbps\n" +
                           closing_lines(in, out));
  EXPECT_EQ(d.run.err, "");
  EXPECT_TRUE(d.output.empty());
  // As AIFF: the 54 bytes of an empty sound.
  TempDir aiff;
  streamgen::save_binary(aiff.file("in"), c.bytes);
  Decoded a = decode_file(aiff, aiff.file("in"), {"-A"});
  EXPECT_EQ(a.run.status, 0);
  EXPECT_EQ(a.output.size(), 54u);
}

Bytes false_syncs_only() {
  // 0xFF before bytes below 0xF0 is no sync word, nor is a sync pattern that
  // begins inside a byte (0x0F 0xFF 0x00).
  Bytes bytes;
  for (int i = 0; i < 500; ++i) {
    bytes.push_back(0xFF);
    bytes.push_back(static_cast<std::uint8_t>(i % 0xF0));
    bytes.push_back(0x0F);
  }
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, NoFrame,
    ::testing::Values(NoFrameCase{"Empty", {}, "ASCII"},
                      NoFrameCase{"Garbage", streamgen::junk_bytes(5000, 11), "BINARY"},
                      NoFrameCase{"FalseSyncWords", false_syncs_only(), "BINARY"},
                      NoFrameCase{"ZeroBytes", Bytes(10000, 0), "BINARY"},
                      NoFrameCase{"HexTextOfGarbage", Bytes{'0', '1', '2', '3', 'A', 'B', '\r', '\n', 'C', 'D'},
                                  "ASCII"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Bytes that are all sync words

TEST(AllOnes, EveryByteStartsALayerOneFrameOfSilence) {
  // 0xFF everywhere: Layer I, no check word, bitrate index 15, the reserved
  // sampling frequency, single channel, allocation 15 (16-bit codes) and scale
  // factor index 63 in every sub-band. Such a frame takes 32 + 128 + 192 +
  // 12 * 32 * 16 = 6496 bits, 812 bytes, and is silence.
  TempDir dir;
  Decoded d = decode(dir, Bytes(812 * 10, 0xFF), {"-A"});
  EXPECT_EQ(d.run.status, 0);
  EXPECT_TRUE(contains(d.run.out,
                       "HDR:  s=FFF, id=1, l=1, ep=1, br=F, sf=3, pd=1, pr=1, m=3, js=3, c=1, o=1, e=3\n"
                       "layer=I, tot bitrate=0, sfrq=0.0, mode=single-ch, sblim=32, jsbd=32, ch=1\n"))
      << d.run.out;
  EXPECT_EQ(last_counter(d.run.err), 9);
  EXPECT_TRUE(contains(d.run.out, "Avg slots/frame = 203.037; b/smp = 16.92; br = 0.000 kbps\n")) << d.run.out;
  ASSERT_EQ(d.output.size(), 54u + 10 * 384 * 2);
  EXPECT_EQ(Bytes(d.output.begin() + 28, d.output.end() - 26), Bytes(10 * 384 * 2, 0));
  // One channel, 3840 sample frames, and a rate of 0 (the reserved index).
  EXPECT_EQ(Bytes(d.output.end() - 18, d.output.end()),
            (Bytes{0, 1, 0, 0, 0x0F, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// False sync words and reserved values between sound frames

TEST(FalseSync, HeadersOfOtherLayersInGarbageLeaveTheFramesAsTheyAre) {
  const auto frames = generate_frames(settings_of(2, 192), 4);
  TempDir clean_dir;
  Decoded clean = decode(clean_dir, stream_of(frames));
  ASSERT_EQ(clean.run.status, 0);

  // Garbage around sync words whose headers name Layer III or the reserved
  // layer (not in joint stereo), with and without a check word.
  std::vector<streamgen::Piece> pieces;
  pieces.push_back(streamgen::Junk{streamgen::junk_bytes(37, 1)});
  pieces.push_back(raw_frame(3, 0, 0, false, 20, 2));
  pieces.push_back(frames[0]);
  pieces.push_back(raw_frame(4, 0, 0, false, 300, 3));
  pieces.push_back(frames[1]);
  pieces.push_back(streamgen::Junk{Bytes{0xFF, 0x00, 0xFF, 0xEF, 0x0F, 0xFF, 0x00}});
  pieces.push_back(raw_frame(4, 2, 3, true, 9, 4));
  pieces.push_back(raw_frame(3, 1, 2, true, 50, 5));
  pieces.push_back(frames[2]);
  pieces.push_back(frames[3]);
  pieces.push_back(streamgen::Junk{streamgen::junk_bytes(20, 6)});
  TempDir dir;
  Decoded d = decode(dir, streamgen::build_stream(pieces));
  EXPECT_EQ(d.run.status, 0);
  EXPECT_EQ(d.output, clean.output);
  EXPECT_EQ(last_counter(d.run.err), 7);  // eight headers, four of them false
  EXPECT_FALSE(contains(d.run.err, "js_bound"));
  // The first header printed is the first false one.
  EXPECT_TRUE(contains(d.run.out, "HDR:  s=FFF, id=1, l=3, ")) << d.run.out;
}

TEST(ReservedLayer, InJointStereoStopsTheRunAndKeepsTheFramesBeforeIt) {
  const auto frames = generate_frames(settings_of(2, 192), 4);
  const std::vector<streamgen::Frame> first_three(frames.begin(), frames.begin() + 3);
  TempDir clean_dir;
  Decoded clean = decode(clean_dir, stream_of(first_three));
  ASSERT_EQ(clean.output.size(), 3u * 1152 * 4);

  std::vector<streamgen::Piece> pieces = pieces_of(first_three);
  pieces.push_back(raw_frame(4, 1, 2, false, 100, 7));
  pieces.push_back(frames[3]);
  const Bytes stream = streamgen::build_stream(pieces);
  TempDir dir;
  Decoded d = decode(dir, stream);
  EXPECT_EQ(d.run.status, 1);
  EXPECT_TRUE(contains(d.run.err, "{   2}\rjs_bound bad layer/modext (4/2)\n")) << d.run.err;
  EXPECT_FALSE(contains(d.run.out, "is finished"));
  EXPECT_EQ(d.output, clean.output);

  // As AIFF the three frames make a complete file.
  TempDir aiff;
  Decoded a = decode(aiff, stream, {"-A"});
  EXPECT_EQ(a.run.status, 1);
  ASSERT_EQ(a.output.size(), 54u + 3 * 1152 * 4);
  EXPECT_EQ(Bytes(a.output.end() - 16, a.output.end() - 12), (Bytes{0, 0, 0x0D, 0x80}));  // 3456 sample frames
}

// Frames whose header carries a reserved or unusual value the decoder
// accepts, against the same frames with ordinary values. At 64 kbit/s stereo
// and 48 kHz (32 per channel) the table is alloc_2, as it is for bitrate
// index 0 and 15 and for the reserved sampling frequency.
struct HeaderVariant {
  const char* name;
  int bitrate_index;
  int sampling_frequency;
  const char* header_text;
  const char* averages;
};

class ReservedValues : public ::testing::TestWithParam<HeaderVariant> {};

TEST_P(ReservedValues, DecodeLikeTheOrdinaryFrames) {
  const HeaderVariant& v = GetParam();
  auto frames = generate_frames(settings_of(2, 64), 3);
  TempDir plain_dir;
  Decoded plain = decode(plain_dir, stream_of(frames));
  ASSERT_EQ(plain.run.status, 0);
  for (auto& f : frames) {
    f.frame_bytes = streamgen::nominal_frame_bytes(f.header, 0);
    f.header.padding = 0;
    f.header.bitrate_index = v.bitrate_index;
    f.header.sampling_frequency = v.sampling_frequency;
  }
  TempDir dir;
  Decoded d = decode(dir, stream_of(frames), {"-A"});
  EXPECT_EQ(d.run.status, 0);
  EXPECT_TRUE(contains(d.run.out, "using bit allocation table alloc_2\n")) << d.run.out;
  EXPECT_TRUE(contains(d.run.out, v.header_text)) << d.run.out;
  EXPECT_TRUE(contains(d.run.out, v.averages)) << d.run.out;
  ASSERT_EQ(d.output.size(), 54 + plain.output.size());
  Bytes samples(d.output.begin() + 28, d.output.end() - 26);
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
  EXPECT_EQ(samples, plain.output);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ReservedValues,
    ::testing::Values(
        HeaderVariant{"FreeFormat", 0, 1, "layer=II, tot bitrate=0, sfrq=48.0, mode=stereo, sblim=8, jsbd=8, ch=2\n",
                      "br = 64.167 kbps\n"},
        HeaderVariant{"BitrateIndex15", 15, 1,
                      "layer=II, tot bitrate=0, sfrq=48.0, mode=stereo, sblim=8, jsbd=8, ch=2\n", "br = 64.167 kbps\n"},
        HeaderVariant{"ReservedSamplingFrequency", 4, 3,
                      "layer=II, tot bitrate=64, sfrq=0.0, mode=stereo, sblim=8, jsbd=8, ch=2\n",
                      "br = 0.000 kbps\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReservedValues, ReservedSamplingFrequencyGivesAnAiffRateOfZero) {
  auto frames = generate_frames(settings_of(2, 64), 1);
  frames[0].frame_bytes = 192;
  frames[0].header.sampling_frequency = 3;
  TempDir dir;
  Decoded d = decode(dir, stream_of(frames), {"-A"});
  ASSERT_EQ(d.run.status, 0);
  EXPECT_EQ(Bytes(d.output.end() - 10, d.output.end()), Bytes(10, 0));
}

TEST(LayerThreeStretch, LayerTwoFramesAfterItDecodeAsOnTheirOwn) {
  const auto frames = generate_frames(settings_of(2, 192), 3);
  TempDir alone_dir;
  Decoded alone = decode(alone_dir, stream_of(frames));
  ASSERT_EQ(alone.run.status, 0);

  std::vector<streamgen::Piece> pieces;
  for (int i = 0; i < 3000; ++i) pieces.push_back(raw_frame(3, i % 4, i % 4, i % 3 == 0, 410, 100 + i));
  for (const auto& f : frames) pieces.push_back(f);
  TempDir dir;
  Decoded d = decode(dir, streamgen::build_stream(pieces));
  EXPECT_EQ(d.run.status, 0);
  EXPECT_EQ(d.output, alone.output);
  EXPECT_EQ(last_counter(d.run.err), 3002);
  EXPECT_FALSE(contains(d.run.err, "Got ")) << "no slot size before the first Layer II frame";
  EXPECT_TRUE(contains(d.run.out, "HDR:  s=FFF, id=1, l=3, ")) << d.run.out;
  EXPECT_TRUE(contains(d.run.out, "using bit allocation table alloc_0\n"));
}

// ---------------------------------------------------------------------------
// Damaged ends

struct CutCase {
  const char* name;
  int layer;
  int kbps;
  std::size_t keep;  // bytes kept of the last frame
  int output_frames;  // frames in the output
};

class CutLastFrame : public ::testing::TestWithParam<CutCase> {};

// A frame cut short is decoded from what the reader gives; everything before
// it stays as the whole stream gives it.
TEST_P(CutLastFrame, KeepsEveryCompleteFrame) {
  const CutCase& c = GetParam();
  const auto frames = generate_frames(settings_of(c.layer, c.kbps), 4);
  const Bytes whole = stream_of(frames);
  TempDir whole_dir;
  Decoded full = decode(whole_dir, whole);
  ASSERT_EQ(full.run.status, 0);
  const std::size_t frame_output = (c.layer == 1 ? 384 : 1152) * 4;
  ASSERT_EQ(full.output.size(), 4 * frame_output);

  const std::size_t last_start = stream_of({frames[0], frames[1], frames[2]}).size();
  TempDir dir;
  Decoded d = decode(dir, head(whole, last_start + c.keep));
  EXPECT_EQ(d.run.status, 0);
  EXPECT_TRUE(contains(d.run.out, closing_lines(dir.file("in.mp2"), dir.file("out.pcm")))) << d.run.out;
  ASSERT_EQ(d.output.size(), static_cast<std::size_t>(c.output_frames) * frame_output);
  EXPECT_EQ(head(d.output, 3 * frame_output), head(full.output, 3 * frame_output));
}

INSTANTIATE_TEST_SUITE_P(Hostile, CutLastFrame,
                         ::testing::Values(CutCase{"LayerTwoInItsData", 2, 192, 100, 4},
                                           CutCase{"LayerTwoAfterItsHeader", 2, 192, 4, 4},
                                           CutCase{"LayerOneInItsData", 1, 384, 60, 4},
                                           // Inside the header: the missing bits are
                                           // zeros of the fresh buffer. Three bytes keep
                                           // the fields that matter.
                                           CutCase{"LayerTwoAfterThreeHeaderBytes", 2, 192, 3, 4},
                                           // Two bytes leave layer II, free format,
                                           // 44.1 kHz, stereo: one more frame (alloc_2).
                                           CutCase{"LayerTwoAfterTwoHeaderBytes", 2, 192, 2, 4},
                                           // One byte is no sync word.
                                           CutCase{"LayerTwoAfterOneHeaderByte", 2, 192, 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A long stream

struct LongRun {
  RunResult run;
  std::uintmax_t output_size = 0;
  long frames = 0;
};

LongRun decode_generated(const TempDir& dir, double seconds) {
  const std::string in = dir.file("in.mp2"), out = dir.file("out.pcm");
  RunResult made = run(MKSTREAM_BIN,
                       {"-o", in, "--layer", "2", "--mode", "mono", "--bitrate", "384", "--tone", "--seconds",
                        std::to_string(seconds), "--tables", tables_dir()});
  EXPECT_EQ(made.status, 0) << made.err;
  LongRun r;
  r.frames = static_cast<long>(std::filesystem::file_size(in) / 1152);  // 384 kbit/s at 48 kHz
  RunOptions watched;
  watched.watch_memory = true;
  // Two threads: the frames in flight are bounded by the thread count, and
  // how many of them a run reaches at its worst depends on how the machine
  // schedules it; with two the bound (some 2 MiB) is small enough for the
  // comparison below to tell growth from scheduling.
  watched.env.emplace("MUSICOUT_THREADS", std::string("2"));
  r.run = run_musicout({in, out}, watched);
  r.output_size = std::filesystem::file_size(out);
  return r;
}

TEST(LongStream, SixtyFourMegabytesInFlatMemoryWithTheCounterRunning) {
  // The smaller stream is long enough to fill the frames that the threaded
  // decoder keeps in flight, as the larger one does.
  TempDir small_dir;
  const LongRun small = decode_generated(small_dir, 175.0);  // 8 MiB: 7292 frames of 24 ms
  TempDir big_dir;
  const LongRun big = decode_generated(big_dir, 1398.2);  // 64 MiB: 58259 frames
  ASSERT_EQ(small.run.status, 0) << small.run.out;
  ASSERT_EQ(big.run.status, 0) << big.run.out;
  EXPECT_GE(big.frames * 1152, 64L << 20);
  EXPECT_EQ(big.output_size, static_cast<std::uintmax_t>(big.frames) * 1152 * 2);
  EXPECT_EQ(last_counter(big.run.err), big.frames - 1);
  EXPECT_TRUE(contains(big.run.err, "{9999}\r{10000}\r")) << "five-digit counters follow four-digit ones";
  EXPECT_TRUE(contains(big.run.out, "Avg slots/frame = 1152.000; b/smp = 8.00; br = 384.000 kbps\n")) << big.run.out;
  // The peak resident memory does not grow with the stream (but for the
  // address sanitizer, whose quarantine keeps freed memory up to its size).
  if (!address_sanitizer) {
    EXPECT_LE(big.run.max_rss_kb, small.run.max_rss_kb + 2048)
        << "8 MiB: " << small.run.max_rss_kb << " KiB, 64 MiB: " << big.run.max_rss_kb << " KiB";
    EXPECT_LT(big.run.max_rss_kb, 16 * 1024);
  }
}

// ---------------------------------------------------------------------------
// Inputs and outputs that cannot be used

// The input is read twice (the format test, then the decoding): only a
// regular file gives the same bytes both times and comes to an end.
TEST(InputFile, FolderPipeOrDeviceIsRefused) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  for (const std::string& input : {dir.file("folder"), dir.file("pipe"), std::string("/dev/zero")}) {
    Decoded d = decode_file(dir, input);
    EXPECT_EQ(d.run.status, 1) << input;
    EXPECT_TRUE(contains(d.run.out, "\"" + input + "\" is not a regular file.\n")) << d.run.out;
    EXPECT_FALSE(contains(d.run.out, "is finished")) << d.run.out;
  }
  // Refused before anything is created: no default output beside the folder.
  RunOptions in_dir;
  in_dir.cwd = dir.path.string();
  RunResult r = run_musicout({"folder"}, in_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("folder.snd")));
}

// When neither the input nor the output can be had, the input is named.
TEST(InputFile, MissingInputIsReportedBeforeAnOutputThatCannotBeCreated) {
  TempDir dir;
  RunResult r = run_musicout({dir.file("none.mp2"), dir.file("missing/out.pcm")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Could not find \"" + dir.file("none.mp2") + "\".\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Could not create")) << r.out;
}

TEST(InputFile, ReadErrorIsNotTheEndOfTheStream) {
  // Reading /proc/self/mem at offset 0 fails (nothing is mapped there).
  TempDir dir;
  Decoded d = decode_file(dir, "/proc/self/mem");
  EXPECT_EQ(d.run.status, 1);
  EXPECT_TRUE(contains(d.run.err, "Could not read from \"/proc/self/mem\".\n")) << d.run.err;
  EXPECT_FALSE(contains(d.run.out, "is finished")) << d.run.out;
}

TEST(InputFile, MissingOrForbiddenCannotBeFound) {
  TempDir dir;
  Decoded missing = decode_file(dir, dir.file("none.mp2"));
  EXPECT_EQ(missing.run.status, 1);
  EXPECT_TRUE(contains(missing.run.out, "Could not find \"" + dir.file("none.mp2") + "\".\n"));
  if (running_as_root()) GTEST_SKIP() << "permissions do not stop root";
  streamgen::save_binary(dir.file("locked.mp2"), stream_of(generate_frames(settings_of(2, 192), 1)));
  std::filesystem::permissions(dir.file("locked.mp2"), std::filesystem::perms::none);
  Decoded locked = decode_file(dir, dir.file("locked.mp2"));
  EXPECT_EQ(locked.run.status, 1);
  EXPECT_TRUE(contains(locked.run.out, "Could not find \"" + dir.file("locked.mp2") + "\".\n"));
}

TEST(OutputFile, InAMissingOrReadOnlyFolderCannotBeCreated) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), stream_of(generate_frames(settings_of(2, 192), 1)));
  // Nothing can be created in /proc, not even by root, and a folder is no file.
  for (const std::string& out : {dir.file("missing/out.pcm"), std::string("/proc/self/out.pcm"), dir.path.string()}) {
    RunResult r = run_musicout({dir.file("in.mp2"), out});
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_TRUE(contains(r.out, "Could not create \"" + out + "\".\n")) << r.out;
  }
  if (running_as_root()) GTEST_SKIP() << "permissions do not stop root";
  std::filesystem::create_directory(dir.file("read-only"));
  std::filesystem::permissions(dir.file("read-only"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  RunResult r = run_musicout({dir.file("in.mp2"), dir.file("read-only/out.pcm")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Could not create \"" + dir.file("read-only/out.pcm") + "\".\n")) << r.out;
}

TEST(OutputFile, FullDiskFailsWithStatusTwoInEveryForm) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), stream_of(generate_frames(settings_of(2, 192), 2)));
  streamgen::save_binary(dir.file("empty.mp2"), {});
  struct Form {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Form> forms = {
      {{dir.file("in.mp2"), "/dev/full"}, "Could not write to \"/dev/full\".\n"},
      {{"-A", dir.file("in.mp2"), "/dev/full"}, "Could not write to \"/dev/full\".\n"},
      {{"-A", dir.file("empty.mp2"), "/dev/full"}, "Could not write AIFF headers to \"/dev/full\"\n"},
  };
  for (const Form& form : forms) {
    RunResult r = run_musicout(form.args);
    EXPECT_EQ(r.status, 2) << form.args[0];
    EXPECT_TRUE(contains(r.out + r.err, form.message)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "is finished"));
  }
}

// ---------------------------------------------------------------------------
// Table files

TEST(TableFolder, MissingFolderStopsAtTheFirstFrameThatNeedsATable) {
  TempDir dir;
  streamgen::save_binary(dir.file("two.mp2"), stream_of(generate_frames(settings_of(2, 192), 2)));
  streamgen::save_binary(dir.file("one.mp2"), stream_of(generate_frames(settings_of(1, 384), 2)));
  RunOptions options;
  options.env["MPEGTABLES"] = dir.file("no-such-folder");
  RunResult two = run_musicout({dir.file("two.mp2"), dir.file("two.pcm")}, options);
  EXPECT_EQ(two.status, 1);
  EXPECT_TRUE(contains(two.out, "Please check bit allocation table alloc_0\n")) << two.out;
  EXPECT_EQ(two.err, "OpenTable: could not find " + dir.file("no-such-folder") + "/alloc_0\nCheck MPEGTABLES directory '" +
                         dir.file("no-such-folder") + "'\n");
  RunResult one = run_musicout({dir.file("one.mp2"), dir.file("one.pcm")}, options);
  EXPECT_EQ(one.status, 1);
  EXPECT_TRUE(contains(one.out, "Please check synthesis window table 'dewindow'\n")) << one.out;
}

TEST(TableFolder, MissingAllocationTableKeepsTheLayerOneFramesBeforeIt) {
  const auto layer1 = generate_frames(settings_of(1, 384), 3);
  TempDir clean_dir;
  Decoded clean = decode(clean_dir, stream_of(layer1));
  ASSERT_EQ(clean.output.size(), 3u * 384 * 4);

  TableCopy tables;
  std::filesystem::remove(tables.dir.file("alloc_0"));
  std::vector<streamgen::Piece> pieces = pieces_of(layer1);
  for (const auto& f : generate_frames(settings_of(2, 192), 2)) pieces.push_back(f);
  TempDir dir;
  Decoded d = decode(dir, streamgen::build_stream(pieces), {}, tables.options());
  EXPECT_EQ(d.run.status, 1);
  EXPECT_TRUE(contains(d.run.out, "Please check bit allocation table alloc_0\n")) << d.run.out;
  EXPECT_EQ(d.output, clean.output);
}

struct TableFault {
  const char* name;
  const char* file;
  std::string content;
  std::string message;  // on standard output; {} stands for the file's path
};

class BrokenTable : public ::testing::TestWithParam<TableFault> {};

TEST_P(BrokenTable, EndsWithItsMessageAndStatusOne) {
  const TableFault& f = GetParam();
  TableCopy tables;
  write_text(tables.dir.file(f.file), f.content);
  std::string message = f.message;
  if (const auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, tables.dir.file(f.file));
  // alloc_0 serves Layer II stereo at 192 kbit/s and 48 kHz; Layer I needs only the window.
  const bool window = std::string(f.file) == "dewindow";
  TempDir dir;
  Decoded d = decode(dir, stream_of(generate_frames(window ? settings_of(1, 384) : settings_of(2, 192), 2)), {},
                     tables.options());
  EXPECT_EQ(d.run.status, 1);
  EXPECT_TRUE(contains(d.run.out, message)) << d.run.out;
  EXPECT_FALSE(contains(d.run.out, "is finished")) << d.run.out;
}

std::string alloc_text(const std::string& body) { return "27\n" + body; }

INSTANTIATE_TEST_SUITE_P(
    Hostile, BrokenTable,
    ::testing::Values(
        TableFault{"EmptyAllocationFile", "alloc_0", "", "Bit allocation table {}, line 1: no sub-band limit\n"},
        TableFault{"LimitNotANumber", "alloc_0", "x27\n", "Bit allocation table {}, line 1: not a number\n"},
        TableFault{"LimitOutOfRange", "alloc_0", "33\n", "Bit allocation table {}, line 1: sub-band limit 33 not 1..32\n"},
        TableFault{"HugeNumber", "alloc_0", "99999999999\n", "Bit allocation table {}, line 1: number out of range\n"},
        TableFault{"FiveNumbers", "alloc_0", alloc_text("0 0 0 4 0\n"),
                   "Bit allocation table {}, line 2: fewer than six numbers\n"},
        TableFault{"TextInANumber", "alloc_0", alloc_text("0 0 0x 4 0 0\n"),
                   "Bit allocation table {}, line 2: not a number\n"},
        TableFault{"SubBandOutOfRange", "alloc_0", alloc_text("32 0 0 4 0 0\n"),
                   "Bit allocation table {}, line 2: sub-band 32 not 0..31\n"},
        TableFault{"NegativeCode", "alloc_0", alloc_text("0 -1 0 4 0 0\n"),
                   "Bit allocation table {}, line 2: allocation code -1 not 0..15\n"},
        TableFault{"LongLine", "alloc_0", alloc_text(std::string(100, ' ') + "0 0 0 4 0 0\n"),
                   "Bit allocation table {}, line 2: line too long\n"},
        TableFault{"WideAllocationCode", "alloc_0", alloc_text("0 0 0 5 0 0\n"),
                   "Bit allocation table {}, line 2: allocation code width 5 not 0..4\n"},
        TableFault{"CodeNotSet", "alloc_0", alloc_text("0 0 0 1 0 0\n"),
                   "Bit allocation table {}, line 2: allocation code 1 of sub-band 0 not set\n"},
        TableFault{"TwoLevels", "alloc_0", alloc_text("0 0 0 1 0 0\n0 1 2 2 3 0\n"),
                   "Bit allocation table {}, line 3: levels 2 below 3\n"},
        TableFault{"WideSampleCode", "alloc_0", alloc_text("0 0 0 1 0 0\n0 1 3 17 3 0\n"),
                   "Bit allocation table {}, line 3: code bits 17 not 0..16\n"},
        TableFault{"QuantizationClass17", "alloc_0", alloc_text("0 0 0 1 0 0\n0 1 3 5 5 17\n"),
                   "Bit allocation table {}, line 3: quantization class 17 not 0..16\n"},
        TableFault{"BinaryJunk", "alloc_0", std::string("27\n\x01\x02\x00\xff", 7),
                   "Bit allocation table {}, line 2: not a number\n"},
        TableFault{"EmptyWindowFile", "dewindow", "", "Check index in synthesis window table\n"},
        TableFault{"WindowIndexWrong", "dewindow", "D[4] = 0 D[1] = 0 D[2] = 0 D[3] = 0\n\n",
                   "Check index in synthesis window table\n"},
        TableFault{"WindowWithoutSeparators", "dewindow",
                   "D[0] = 0 D[1] = 0 D[2] = 0 D[3] = 0\nD[4] = 0 D[5] = 0 D[6] = 0 D[7] = 0\n",
                   "Check index in synthesis window table\n"},
        TableFault{"WindowCoefficientText", "dewindow", "D[0] = zero D[1] = 0 D[2] = 0 D[3] = 0\n\n",
                   "Bad coefficient in synthesis window table, record 0\n"},
        TableFault{"WindowCoefficientNotANumber", "dewindow", "D[0] = nan D[1] = 0 D[2] = 0 D[3] = 0\n\n",
                   "Bad coefficient in synthesis window table, record 0\n"},
        TableFault{"WindowCut", "dewindow", "D[0] = 0 D[1] = 0 D[2] = 0 D[3] = 0\n\n",
                   "Check index in synthesis window table\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Arguments and answers

class BandValue : public ::testing::TestWithParam<const char*> {};

TEST_P(BandValue, OutOfRangeEndsWithTheBandMessageAndUsage) {
  TempDir dir;
  const std::string value = GetParam();
  RunResult r = run_musicout({"-s", value, dir.file("in.mp2")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("musicout: -s band " + value + " not 1..32\nusage: musicout ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Hostile, BandValue,
                         ::testing::Values("-1", "-2147483648", "-2147483649", "2147483647", "2147483648",
                                           "4294967297", "99999999999999999999999999999999", "+33", " 0"));

TEST(LongNames, ThousandsOfCharactersAreKeptWhole) {
  TempDir dir;
  const std::string long_input = dir.file(std::string(200, 'i')) + "/" + std::string(5000, 'n');
  RunResult missing = run_musicout({long_input, dir.file("out.pcm")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.out, "Could not find \"" + long_input + "\".\n"));

  streamgen::save_binary(dir.file("in.mp2"), stream_of(generate_frames(settings_of(2, 192), 1)));
  const std::string long_output = dir.file(std::string(3000, 'o'));  // longer than a file name may be
  RunResult too_long = run_musicout({dir.file("in.mp2"), long_output});
  EXPECT_EQ(too_long.status, 1);
  EXPECT_TRUE(contains(too_long.out, "Could not create \"" + long_output + "\".\n"));

  // A deep path of many short names, far beyond 81 characters, works.
  std::string deep = dir.path.string();
  for (int i = 0; i < 40; ++i) deep += "/folder" + std::to_string(i);
  std::filesystem::create_directories(deep);
  RunResult ok = run_musicout({dir.file("in.mp2"), deep + "/out.pcm"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(std::filesystem::file_size(deep + "/out.pcm"), 1152u * 4);
  EXPECT_TRUE(contains(ok.out, closing_lines(dir.file("in.mp2"), deep + "/out.pcm")));
}

TEST(LongAnswers, ThousandsOfCharactersInEveryAnswer) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), stream_of(generate_frames(settings_of(2, 192), 1)));
  RunOptions options;
  options.cwd = dir.path.string();
  const std::string long_input = std::string(10000, 'i');
  options.stdin_text = long_input + "\n\n" + "y" + std::string(20000, 'e') + "\n" + "n" + std::string(20000, 'o') + "\n";
  RunResult missing = run_musicout({}, options);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.out, ">>> Encoded file name is: " + long_input + " \n"));
  EXPECT_TRUE(contains(missing.out, "<iiiiiiiii.snd>"));
  EXPECT_TRUE(contains(missing.out, ">>> An AIFF compatible sound file will be written\n"));
  EXPECT_TRUE(contains(missing.out, "Could not find \"" + long_input + "\".\n"));

  const std::string long_output = std::string(20000, 'x') + ".pcm";
  options.stdin_text = "in.mp2\n" + long_output + "\n" + std::string(20000, 'n') + "\n" + std::string(20000, 'n') + "\n";
  RunResult uncreatable = run_musicout({}, options);
  EXPECT_EQ(uncreatable.status, 1);
  EXPECT_TRUE(contains(uncreatable.out, ">>> A non-headered PCM sound file will be written\n"));
  EXPECT_TRUE(contains(uncreatable.out, "Could not create \"" + long_output + "\".\n"));
}

// ---------------------------------------------------------------------------
// Closed standard streams

// Runs the decoder through the shell with `redirection` applied to it.
RunResult run_with(const std::string& redirection, const std::vector<std::string>& args,
                   const RunOptions& options = {}) {
  std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" " + redirection, musicout_bin()};
  words.insert(words.end(), args.begin(), args.end());
  RunOptions with_tables = options;
  with_tables.env["MPEGTABLES"] = tables_dir();
  return run("/bin/sh", words, with_tables);
}

TEST(ClosedStreams, StandardInputClosedDuringTheQuestions) {
  TempDir dir;
  RunOptions options;
  options.cwd = dir.path.string();
  RunResult closed = run_with("<&-", {}, options);
  EXPECT_EQ(closed.status, 1);
  EXPECT_TRUE(contains(closed.err, "standard input ended before an answer was given\n")) << closed.err;
  options.stdin_text = "in.mp2\nout.pcm\n";  // ends before the AIFF question
  RunResult ended = run_musicout({}, options);
  EXPECT_EQ(ended.status, 1);
  EXPECT_TRUE(contains(ended.out, "Do you wish to write an AIFF compatible sound file ? (y/<n>) : "));
  EXPECT_EQ(ended.err, "musicout: standard input ended before an answer was given\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(ClosedStreams, ClosedStandardOutputLeavesTheSamplesAlone) {
  TempDir dir;
  const Bytes stream = stream_of(generate_frames(settings_of(2, 192), 3));
  TempDir plain_dir;
  Decoded plain = decode(plain_dir, stream);
  ASSERT_EQ(plain.run.status, 0);
  streamgen::save_binary(dir.file("in.mp2"), stream);
  // No message may land in the output file.
  RunResult r = run_with(">&- 2>&-", {dir.file("in.mp2"), dir.file("out.pcm")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("out.pcm")), plain.output);
  // Samples for a closed standard output are lost: that is a failure.
  RunResult to_stdout = run_with(">&-", {dir.file("in.mp2"), "stdout"});
  EXPECT_EQ(to_stdout.status, 2);
  EXPECT_TRUE(contains(to_stdout.err, "Could not write to \"stdout\".\n")) << to_stdout.err;
}

}  // namespace
