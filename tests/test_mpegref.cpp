// mpegref, the reference output at full resolution: one arithmetic with
// musicout (its 16-bit samples are mpegref's values S times 32768, truncated
// and clipped, on every test stream), the three formats, WAV files and their
// limits, and its command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "mpegref_output.h"
#include "pcmcompare.h"
#include "stream_set.h"
#include "support.h"

using namespace testing_support;

namespace {

// The sample stream that the tests here decode, by itself or as raw material. The expected counts
// further down rest on its 230 stereo frames of 1152 samples per channel, so another file in its
// place would need new numbers.
const std::string kTune = std::string(SOURCE_DIR) + "/samples/tune.mp2";

// Sets MPEGTABLES explicitly, so the outcome doesn't depend on the environment the tests are
// started from. Callers get their own copy and may add a working folder or a callback to it.
RunOptions with_tables() {
  RunOptions options;
  options.env["MPEGTABLES"] = tables_dir();
  return options;
}

// Covers the plain runs. Tests that need a working folder, their own tables or a callback during
// the run call run() directly with their own options.
RunResult run_mpegref(const std::vector<std::string>& args) {
  return run(MPEGREF_BIN, args, with_tables(), std::string("mpegref"));
}

// Reinterprets the file's bytes in the host's byte order, so it reads the little-endian formats
// correctly only on a little-endian host. Trailing bytes that don't fill a whole T are dropped: 10
// bytes read as float give 2 values.
template <class T>
std::vector<T> read_values(const std::string& path, std::size_t skip = 0) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  // The min keeps the unsigned subtraction from wrapping: a 3-byte file with a skip of 8 gives 0
  // values, not a huge count. The copy below is then not reached, so no pointer past the end is
  // formed.
  std::vector<T> values((bytes.size() - std::min(skip, bytes.size())) / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data() + skip, values.size() * sizeof(T));
  return values;
}

// musicout's conversion of S: times 32768, truncated toward zero, clipped.
std::int16_t sixteen_bits(double s) {
  // Truncation makes both signs move toward zero: an s that scales to -1.6 becomes -1, not -2.
  // Full scale, s = 1.0, scales to 32768 and is clipped to 32767, while -1.0 fits exactly as
  // -32768.
  const double x = std::trunc(s * 32768.0);
  // Must come before the clamp: every comparison with NaN is false, so clamp would hand the NaN
  // through, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0));
}

// Decodes `stream` with musicout to a headerless file and with mpegref as
// f64le, with the same options, and requires the same status and
// musicout's every sample to be mpegref's value converted.
void expect_one_arithmetic(const std::string& stream, const std::vector<std::string>& options, const TempDir& dir) {
  std::vector<std::string> args = options;
  args.push_back(stream);
  args.push_back(dir.file("out.pcm"));
  const RunResult ours = run(musicout_bin(), args, with_tables(), std::string("musicout"));
  std::vector<std::string> ref_args = {"--format", "f64le"};
  ref_args.insert(ref_args.end(), options.begin(), options.end());
  ref_args.push_back(stream);
  ref_args.push_back(dir.file("out.f64"));
  const RunResult ref = run_mpegref(ref_args);
  // The statuses are compared with each other, not with 0, so a stream that makes both programs
  // end with the same error status still passes here and goes on to the sample checks.
  EXPECT_EQ(ours.status, ref.status) << ours.out << ours.err << "\n---\n" << ref.out << ref.err;
  const auto pcm = read_values<std::int16_t>(dir.file("out.pcm"));
  const auto values = read_values<double>(dir.file("out.f64"));
  // Has to be an ASSERT, because the loop indexes both vectors with the one counter.
  ASSERT_EQ(pcm.size(), values.size());
  // Without this, two empty outputs would count as agreement.
  EXPECT_GT(pcm.size(), 0u);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    if (pcm[i] == sixteen_bits(values[i])) continue;
    // Only the first differing sample is described, since one wrong step could make thousands
    // differ. The total is reported after the loop.
    if (differ++ == 0)
      ADD_FAILURE() << "sample " << i << ": musicout " << pcm[i] << ", mpegref " << values[i] << " ("
                    << values[i] * 32768 << " x 32768)";
  }
  EXPECT_EQ(differ, 0u);
}

// Every stream of the end-to-end tests (AIFF output left out: the samples go
// to a headerless file), the tune, and concealment where less than a frame's
// worth of output lies before the failed frame, or output of another shape.
std::vector<DecoderTestStream> one_arithmetic_streams() {
  using streamgen::Content;
  std::vector<DecoderTestStream> list = decoder_test_streams();
  for (DecoderTestStream& s : list) std::erase(s.options, std::string("-A"));
  const auto joined = [](std::vector<std::vector<streamgen::Piece>> parts) {
    std::vector<streamgen::Piece> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // Gives piece i a wrong check word, which is what calls for concealment. Piece i must hold a
  // Frame, and i counts over the joined list, not within one part.
  const auto wrong = [](std::vector<streamgen::Piece>& pieces, std::size_t i) {
    std::get<streamgen::Frame>(pieces[i]).check = streamgen::CheckWord::wrong;
  };
  // The very first frame fails, so no output at all precedes it. The lambdas here capture by value
  // because they run inside the tests, long after this function and its local helpers are gone.
  list.push_back({"first_frame_concealed",
                  [=] {
                    auto all = generate_pieces(settings(2, 0, 0, 192, 48000, Content::random, true, false, 90), 6);
                    wrong(all, 0);
                    return all;
                  },
                  {}});
  // Piece 1 is the first stereo frame. Only one mono frame lies before it, 1152 values, where a
  // stereo Layer II frame needs 2304.
  list.push_back({"one_mono_frame_then_a_concealed_stereo_frame",
                  [=] {
                    auto all =
                        joined({generate_pieces(settings(2, 3, 0, 96, 48000, Content::loud, true, false, 91), 1),
                                generate_pieces(settings(2, 0, 0, 192, 48000, Content::random, true, false, 92), 4)});
                    wrong(all, 1);
                    return all;
                  },
                  {}});
  list.push_back({"layer2_then_a_concealed_layer1_frame",
                  [=] {
                    auto all =
                        joined({generate_pieces(settings(2, 0, 0, 192, 48000, Content::loud, false, false, 93), 3),
                                generate_pieces(settings(1, 0, 0, 384, 48000, Content::random, true, false, 94), 5)});
                    wrong(all, 3);
                    wrong(all, 4);
                    return all;
                  },
                  {"-s", "12"}});
  // The empty generator is the sign for the test body to decode kTune instead of a built stream.
  list.push_back({"tune", {}, {}});
  return list;
}

// Each parameter carries a name, a generator of pieces and the options given to both programs.
class OneArithmetic : public ::testing::TestWithParam<DecoderTestStream> {};

TEST_P(OneArithmetic, MusicoutIsMpegrefTruncatedAndClipped) {
  const DecoderTestStream& s = GetParam();
  TempDir dir;
  std::string in = kTune;
  // An empty function object tests false, which leaves `in` at the sample file. Otherwise the
  // stream is built here, within its own test.
  if (s.pieces) {
    in = dir.file("in.mp2");
    streamgen::save_binary(in, streamgen::build_stream(s.pieces()));
  }
  expect_one_arithmetic(in, s.options, dir);
}

// The stream names become test names, so they must be unique and consist of letters, digits and
// underscores only, or gtest rejects them.
INSTANTIATE_TEST_SUITE_P(Streams, OneArithmetic, ::testing::ValuesIn(one_arithmetic_streams()),
                         [](const ::testing::TestParamInfo<DecoderTestStream>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The formats

TEST(MpegrefFormats, ConversionsRoundAsDocumentedAtTheEdges) {
  // One unit of the 24-bit output, 2^-23. A value of 1.0 is 8388608 units, one more than the
  // largest s24 word, while -1.0 is exactly the smallest.
  constexpr double step = 1.0 / 8388608.0;
  struct Case {
    double value;
    std::int32_t s24;
    int clips;
  };
  // Clipping is judged after rounding, which is why values a quarter unit beyond either end don't
  // count. The row for 2.5 units tells rounding away from zero, 3, from rounding to even, 2.
  // Infinity counts as a clip; NaN becomes 0 and doesn't.
  const Case cases[] = {
      {0.0, 0, 0},
      {0.5 * step, 1, 0},  // ties away from zero
      {-0.5 * step, -1, 0},
      {2.5 * step, 3, 0},
      {0.49 * step, 0, 0},
      {8388606.5 * step, 8388607, 0},
      {8388607.25 * step, 8388607, 0},  // rounds to the largest value: no clip
      {8388607.5 * step, 8388607, 1},   // would round to 2^23
      {1.0, 8388607, 1},
      {-1.0, -8388608, 0},
      {-8388608.25 * step, -8388608, 0},
      {-8388608.5 * step, -8388608, 1},  // would round to -2^23 - 1
      {-3.0, -8388608, 1},
      {std::numeric_limits<double>::infinity(), 8388607, 1},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
  };
  for (const Case& c : cases) {
    // The conversion adds to a counter it takes by reference, so a fresh 0 for each case makes the
    // result that value's own.
    int clips = 0;
    EXPECT_EQ(value_to_s24(c.value, clips), c.s24) << c.value;
    EXPECT_EQ(clips, c.clips) << c.value;
  }
  EXPECT_EQ(value_to_f32(0.1), 0.1f);
  // Floats just above 1 are 2^-23 apart, so an excess of 2^-30 is far below half a step and
  // vanishes. The next line shows the same excess on top of one whole step.
  EXPECT_EQ(value_to_f32(1.0 + 0x1p-30), 1.0f);  // to nearest
  EXPECT_EQ(value_to_f32(1.0 + 0x1p-23 + 0x1p-30), 1.0f + 0x1p-23f);
  EXPECT_EQ(value_to_f32(2.5), 2.5f);  // never clipped
  // The halfway point between FLT_MAX and 2^128 is 0x1.ffffffp127. This value lies just below it
  // and rounds down to FLT_MAX; the halfway point itself, on the next line, is a tie that goes to
  // infinity.
  EXPECT_EQ(value_to_f32(0x1.fffffefp127), FLT_MAX);
  EXPECT_EQ(value_to_f32(0x1.ffffffp127), std::numeric_limits<float>::infinity());
  EXPECT_EQ(value_to_f32(-1e300), -std::numeric_limits<float>::infinity());
}

// The three formats of one loud stream (S beyond full scale) hold the same
// values: f32 and s24 are the f64 values converted.
TEST(MpegrefFormats, EachFormatHoldsTheF64ValuesConverted) {
  TempDir dir;
  const std::string in = dir.file("loud.mp2");
  streamgen::save_binary(in, streamgen::build_stream(generate_pieces(
                                 settings(2, 0, 0, 384, 48000, streamgen::Content::loud, false, false, 3), 6)));
  ASSERT_EQ(run_mpegref({"--format", "f64le", in, dir.file("x.f64")}).status, 0);
  // No --format is given, so the size and value checks below also require f32le to be the default.
  const RunResult f32 = run_mpegref({in, dir.file("x.f32")});
  ASSERT_EQ(f32.status, 0) << f32.err;
  EXPECT_EQ(f32.out.find("clipped"), std::string::npos) << "float output never clips";
  // Uses the joined spelling --format=F, where the other runs pass the value as a separate
  // argument.
  const RunResult s24 = run_mpegref({"--format=s24le", in, dir.file("x.s24")});
  ASSERT_EQ(s24.status, 0) << s24.err;
  EXPECT_NE(s24.out.find(" samples clipped\n"), std::string::npos) << s24.out;

  const auto values = read_values<double>(dir.file("x.f64"));
  const auto floats = read_values<float>(dir.file("x.f32"));
  const auto bytes = read_file(dir.file("x.s24"));
  ASSERT_EQ(floats.size(), values.size());
  ASSERT_EQ(bytes.size(), 3 * values.size());
  std::size_t beyond = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(floats[i], static_cast<float>(values[i])) << i;
    int clips = 0;
    // Puts the three little-endian bytes in the top of a 32-bit word, then shifts right by 8 so
    // that the sign bit is copied down. Bytes 00 00 80 become 0x80000000 and then -8388608;
    // without the detour they would read as +8388608.
    const std::int32_t word = static_cast<std::int32_t>(static_cast<std::uint32_t>(
                                  bytes[3 * i] << 8 | bytes[3 * i + 1] << 16 | bytes[3 * i + 2] << 24)) >>
                              8;
    ASSERT_EQ(word, value_to_s24(values[i], clips)) << i;
    // Counts the values that s24 may have to clip. A stream without them would leave the
    // comparison blind to clipping.
    beyond += std::fabs(values[i]) > 1.0 ? 1 : 0;
  }
  EXPECT_GT(beyond, 0u) << "the stream must reach beyond full scale";
}

// ---------------------------------------------------------------------------
// WAV files

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Each byte is widened to 32 unsigned bits before the shift, since a byte of 0x80 or more
  // shifted by 24 as an int would reach the sign bit. The index isn't checked: the caller must
  // know that at + 3 lies within the file.
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
unsigned u16_at(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | b[at + 1] << 8; }

TEST(MpegrefWav, HeadersStateTheFormatAndTheSamplesFollowThem) {
  struct Case {
    const char* format;
    unsigned tag;
    unsigned bits;
    std::size_t header;  // bytes before the samples
    PcmResolution resolution;
  };
  // The float header is 12 bytes of RIFF and WAVE, 26 of fmt chunk with its extension size, 12 of
  // fact chunk and 8 of data chunk head, 58 in all. The integer one has a 24-byte fmt chunk and no
  // fact: 12 + 24 + 8 = 44.
  const Case cases[] = {
      {"f32le", 3, 32, 58, PcmResolution::f32},
      {"f64le", 3, 64, 58, PcmResolution::f64},
      {"s24le", 1, 24, 44, PcmResolution::s24},
  };
  TempDir dir;
  const std::string in = dir.file("in.mp1");
  streamgen::save_binary(in, streamgen::build_stream(generate_pieces(settings(1, 3, 0, 192, 32000), 7)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string raw = dir.file(std::string("x.") + c.format);
    const std::string wav = dir.file(std::string("x_") + c.format + ".WAV");  // the extension in any case
    ASSERT_EQ(run_mpegref({"--format", c.format, in, raw}).status, 0);
    ASSERT_EQ(run_mpegref({"--format", c.format, in, wav}).status, 0);
    const auto samples = read_file(raw);
    const auto file = read_file(wav);
    // Must hold before the fixed offsets below are read. No pad byte enters the sum, as even the
    // s24 data has an even length, 2688 * 3 = 8064 bytes.
    ASSERT_EQ(file.size(), c.header + samples.size());
    EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
    EXPECT_EQ(u32_at(file, 4), file.size() - 8);
    EXPECT_EQ(std::memcmp(file.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u16_at(file, 20), c.tag);
    EXPECT_EQ(u16_at(file, 22), 1u);      // channels
    EXPECT_EQ(u32_at(file, 24), 32000u);  // rate
    // Bytes per second for one channel: 128000 for f32, 256000 for f64 and 96000 for s24.
    EXPECT_EQ(u32_at(file, 28), 32000u * c.bits / 8);
    EXPECT_EQ(u16_at(file, 32), c.bits / 8);  // block align
    EXPECT_EQ(u16_at(file, 34), c.bits);
    if (c.tag == 3) {
      EXPECT_EQ(u16_at(file, 36), 0u);  // no extension
      EXPECT_EQ(std::memcmp(file.data() + 38, "fact", 4), 0);
      EXPECT_EQ(u32_at(file, 42), 4u);
      EXPECT_EQ(u32_at(file, 46), 7u * 384);  // sample frames
    }
    // The data chunk's name and size are the last 8 header bytes, so they are found from the
    // header's length: at 36 and 40 for s24, at 50 and 54 for the float formats.
    EXPECT_EQ(std::memcmp(file.data() + c.header - 8, "data", 4), 0);
    EXPECT_EQ(u32_at(file, c.header - 4), samples.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), file.begin() + static_cast<std::ptrdiff_t>(c.header)));
    PcmData data;
    std::string error;
    // Loads the file with automatic format detection, so the header alone has to tell the reader
    // the resolution.
    ASSERT_TRUE(pcm_load(wav, PcmFormat::automatic, data, error)) << error;
    EXPECT_EQ(data.resolution, c.resolution);
    EXPECT_EQ(data.channels, 1);
    EXPECT_EQ(data.values.size(), 7u * 384);
  }
}

// A WAV file holds one channel count: the run stops before the frame that
// changes it, with a message and status 2, and leaves a valid file of the
// frames before. Headerless output takes the whole stream.
TEST(MpegrefWav, AChangeOfChannelCountEndsTheFileBeforeIt) {
  TempDir dir;
  const std::string in = dir.file("in.mp2");
  // Three mono frames followed by two stereo ones; the WAV file may hold only the first 3 * 1152
  // values.
  auto pieces = generate_pieces(settings(2, 3, 0, 96, 48000), 3);
  const auto stereo = generate_pieces(settings(2, 0, 0, 192, 48000), 2);
  pieces.insert(pieces.end(), stereo.begin(), stereo.end());
  streamgen::save_binary(in, streamgen::build_stream(pieces));

  const RunResult r = run_mpegref({in, dir.file("out.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("The stream changes from 1 to 2 channels; a WAV file holds one channel count."),
            std::string::npos)
      << r.err;
  PcmData data;
  std::string error;
  ASSERT_TRUE(pcm_load(dir.file("out.wav"), PcmFormat::automatic, data, error)) << error;
  EXPECT_EQ(data.channels, 1);
  EXPECT_EQ(data.values.size(), 3u * 1152);
  const auto file = read_file(dir.file("out.wav"));
  // The RIFF size must be right even though the run ended with an error status.
  EXPECT_EQ(u32_at(file, 4), file.size() - 8);

  const RunResult whole = run_mpegref({in, dir.file("out.f32")});
  EXPECT_EQ(whole.status, 0) << whole.err;
  // Four bytes for each of 3456 mono and 4608 stereo values, 32256 in all.
  EXPECT_EQ(read_file(dir.file("out.f32")).size(), 4u * (3 * 1152 + 2 * 2304));
}

// A stream without any frame still gives a WAV file that readers take: one
// channel, no samples, and a rate of 44100 Hz, not 0.
TEST(MpegrefWav, AStreamWithoutFramesGivesAValidEmptyFile) {
  TempDir dir;
  // An empty file, and 300 bytes that can't contain a frame: 0x11 never has two set bits in a row,
  // and a syncword needs a long run of them.
  for (const std::size_t size : {0u, 300u}) {
    write_file(dir.file("in.mp2"), std::vector<std::uint8_t>(size, 0x11));
    for (const char* format : {"f32le", "s24le"}) {
      const std::string wav = dir.file(std::string("out_") + format + ".wav");
      ASSERT_EQ(run_mpegref({"--format", format, dir.file("in.mp2"), wav}).status, 0);
      PcmData data;
      std::string error;
      ASSERT_TRUE(pcm_load(wav, PcmFormat::automatic, data, error)) << size << " " << format << ": " << error;
      EXPECT_EQ(data.channels, 1);
      EXPECT_EQ(data.sample_rate, 44100.0);
      EXPECT_TRUE(data.samples.empty());
    }
  }
}

// The RIFF size (file less 8 bytes, with the pad byte of odd data) may reach
// 4294967295 and not pass it; 58 header bytes for float, 44 for s24.
TEST(MpegrefWav, RoomIsDecidedExactlyAtTheRiffLimit) {
  // `data` is the number of sample bytes already in the file and `more` the number about to be
  // added.
  struct Case {
    ValueFormat format;
    std::uint64_t data;
    std::uint64_t more;
    bool room;
  };
  constexpr std::uint64_t frame = 2 * 1152 * 4;  // a stereo Layer II frame of f32
  // For float the RIFF size is 50 + data. That leaves 4294967245 bytes, but an odd length needs a
  // pad byte, so the largest that fits is 4294967244. For s24 it is 36 + data: 4294967259 fails
  // for the same reason and 4294967258 fits. The last row is over the limit before anything is
  // added.
  const Case cases[] = {
      {ValueFormat::f32le, 0, frame, true},
      {ValueFormat::f32le, 4294967244 - frame - 2, frame, true},  // just below
      {ValueFormat::f32le, 4294967244 - frame, frame, true},      // RIFF size 4294967294
      {ValueFormat::f32le, 4294967244 - frame + 2, frame, false},
      {ValueFormat::f32le, 0, 4294967245, false},  // 4294967295 with its pad byte one more
      {ValueFormat::f64le, 4294967244, 0, true},
      {ValueFormat::s24le, 4294967258 - 3456, 3456, true},  // RIFF size 4294967294
      {ValueFormat::s24le, 4294967258 - 3454, 3456, false},
      {ValueFormat::s24le, 0, 4294967259, false},
      {ValueFormat::s24le, 1ull << 40, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(wav_has_room(c.format, c.data, c.more), c.room) << c.data << " + " << c.more;
  EXPECT_EQ(wav_header_bytes(ValueFormat::f32le), 58u);
  EXPECT_EQ(wav_header_bytes(ValueFormat::s24le), 44u);
}

// ---------------------------------------------------------------------------
// The command line

TEST(MpegrefCommandLine, UsageErrorsTakeOneLineAndPointToHelp) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows also cover an option after the file names, the joined form -s0, and -A, which
  // musicout accepts and mpegref doesn't.
  const Case cases[] = {
      {{}, "no input and output file"},
      {{kTune}, "no output file"},
      {{kTune, "a", "b"}, "excess argument b"},
      {{"--format", "s16le", kTune, "a"}, "--format needs f32le, f64le or s24le, not \"s16le\""},
      {{kTune, "a", "--format"}, "--format needs a value"},
      {{"-s", "33", kTune, "a"}, "-s needs a sub-band from 1 to 32, not \"33\""},
      {{"-s0", kTune, "a"}, "-s needs a sub-band from 1 to 32, not \"0\""},
      {{"-A", kTune, "a"}, "unknown option -A"},
  };
  for (const Case& c : cases) {
    RunOptions options = with_tables();
    // The cases name their output "a" without a folder. Running in the temporary folder makes the
    // check after the loop look where a stray file would appear.
    options.cwd = dir.path.string();
    const RunResult r = run(MPEGREF_BIN, c.args, options, std::string("mpegref"));
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "mpegref: " + c.message + "\nTry 'mpegref --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
  const RunResult help = run_mpegref({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(help.out.rfind("usage: mpegref [--format F] [-s sb] inputBS outFILE\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(MpegrefCommandLine, InputsThatCannotBeDecodedLeaveNoOutput) {
  TempDir dir;
  // These refusals are printed on standard output, unlike the usage errors, which go to standard
  // error and leave standard output empty.
  const RunResult missing = run_mpegref({dir.file("none.mp2"), dir.file("out.f32")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("Could not find \"" + dir.file("none.mp2") + "\".\n"), std::string::npos);
  const RunResult folder = run_mpegref({dir.path.string(), dir.file("out.f32")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.out.find("is not a regular file."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.f32")));
  // Works on a copy, so that a failure here can't destroy the sample. The refusal has to come
  // before the output is opened for writing, as that would empty the input.
  write_file(dir.file("same.mp2"), read_file(kTune));
  const RunResult same = run_mpegref({dir.file("same.mp2"), dir.file("same.mp2")});
  EXPECT_EQ(same.status, 1);
  EXPECT_TRUE(read_file(dir.file("same.mp2")) == read_file(kTune));
  // The parent folders don't exist, so the output can't be created although the input is fine.
  const RunResult unwritable = run_mpegref({kTune, dir.file("no/such/folder.f32")});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.out.find("Could not create"), std::string::npos);
}

TEST(MpegrefCommandLine, ATableFileAsTheOutputIsRefusedAndLeftAsItIs) {
  TempDir dir;
  // The tables are copied and MPEGTABLES points to the copy, so a run that did overwrite its table
  // would damage only the temporary folder.
  const std::string tables = dir.file("t");
  std::filesystem::copy(tables_dir(), tables);
  const std::vector<std::uint8_t> before = read_file(tables + "/dewindow");
  RunOptions options;
  options.env["MPEGTABLES"] = tables;
  const RunResult r = run(MPEGREF_BIN, {kTune, tables + "/dewindow"}, options, std::string("mpegref"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Output file \"" + tables + "/dewindow\" is the table file"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(tables + "/dewindow") == before);
}

// An interrupted run leaves a WAV file whose header describes the values written.
TEST(MpegrefWav, AnInterruptedRunLeavesACompleteFile) {
  TempDir dir;
  const std::string in = dir.file("long.mp2");
  const std::vector<std::uint8_t> tune = read_file(kTune);
  std::vector<std::uint8_t> stream;
  // Forty tunes in a row would give about 85 MB of float samples, which leaves time for the signal
  // to arrive in the middle of the run.
  for (int i = 0; i < 40; ++i) stream.insert(stream.end(), tune.begin(), tune.end());
  write_file(in, stream);
  const std::string out = dir.file("out.wav");
  RunOptions options = with_tables();
  // Waits until the output reaches 1 MiB, so that samples are certainly in the file, then sends
  // the signal. The error_code overload is needed because the file may not exist yet at the first
  // polls. The wait is bounded, 100000 sleeps of 200 microseconds or about 20 seconds, after which
  // the signal is sent anyway.
  options.while_running = [&](int pid) {
    std::error_code error;
    for (int i = 0; i < 100000; ++i) {
      const auto size = std::filesystem::file_size(out, error);
      if (!error && size >= (1 << 20)) break;
      usleep(200);
    }
    kill(pid, SIGTERM);
  };
  const RunResult r = run(MPEGREF_BIN, {in, out}, options, std::string("mpegref"));
  ASSERT_EQ(r.status, 128 + SIGTERM) << r.out;
  EXPECT_EQ(r.out.find("Decoding of"), std::string::npos);
  const std::vector<std::uint8_t> bytes = read_file(out);
  ASSERT_GT(bytes.size(), 44u);
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
  };
  EXPECT_EQ(u32(4) + 8u, bytes.size());  // the RIFF size covers the file
  // The data chunk ends the file, and holds whole sample frames of two float channels.
  const std::string text(bytes.begin(), bytes.end());
  // The header comes before the samples, so the first match is the chunk's name. Adding 8 skips
  // the name and the size field to reach the first sample.
  const std::size_t data = text.find("data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(data + 8 + u32(data + 4), bytes.size());
  // Two channels of 4 bytes make 8 bytes per sample frame; any remainder would mean the header
  // counts half a frame.
  EXPECT_EQ(u32(data + 4) % 8, 0u);
  // The bound takes 200 frames per tune instead of 230, about 74 MB, so a run that finished in
  // spite of the signal fails here.
  EXPECT_LT(u32(data + 4), 40u * 200 * 1152 * 8);  // stopped well before the end
}

// The lines of the shared steps (the header, the table) are musicout's.
TEST(MpegrefCommandLine, PrintsTheSharedLinesAsMusicoutDoes) {
  TempDir dir;
  const RunResult ours = run(musicout_bin(), {kTune, dir.file("a.pcm")}, with_tables(), std::string("musicout"));
  const RunResult ref = run_mpegref({kTune, dir.file("a.f32")});
  ASSERT_EQ(ref.status, 0) << ref.err;
  // Both programs decode the same file, and each line is looked for in both outputs, so a change
  // of wording in only one of them fails.
  for (const std::string line : {"using bit allocation table alloc_0\n", "HDR:  s=FFF, id=1, l=2,"}) {
    EXPECT_NE(ours.out.find(line), std::string::npos) << ours.out;
    EXPECT_NE(ref.out.find(line), std::string::npos) << ref.out;
  }
  // The count is of single values over both channels, 529920, not of the 264960 sample frames.
  const std::string closing = dir.file("a.f32") + "\" holds " + std::to_string(230 * 1152 * 2) + " samples\n";
  EXPECT_NE(ref.out.find(closing), std::string::npos) << ref.out;
}

}  // namespace
