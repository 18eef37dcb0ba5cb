// The decoder against the same decoder with the straightforward paths
// (musicout_reference): on every stream, the same output bytes, the same
// messages and the same status, on one thread and on several. This proves
// that the fast paths and the threads change nothing; agreement with the
// standard is checked elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "decode_fast.h"
#include "stream_set.h"
#include "streamgen.h"
#include "support.h"

using namespace testing_support;

namespace {

using Stream = DecoderTestStream;
std::vector<Stream> streams() { return decoder_test_streams(); }

class ReferencePath : public ::testing::TestWithParam<Stream> {
 protected:
  // The code that musicout runs here: the processor's choice.
  static void SetUpTestSuite() {
    const auto name = [](CodeTarget target) {
      return target == CodeTarget::avx512 ? "avx512" : target == CodeTarget::avx2 ? "avx2" : "portable";
    };
    const DecodingPaths paths = paths_for_processor();
    std::printf("  musicout runs: synthesis %s, one-pass granules %s\n", name(paths.synthesis_target),
                name(paths.sample_target));
  }
};

TEST_P(ReferencePath, SameBytesMessagesAndStatus) {
  const Stream& s = GetParam();
  TempDir dir;
  const std::string in = dir.file("in.mp2");
  streamgen::save_binary(in, streamgen::build_stream(s.pieces()));
  // Both write to the same name, one after the other, so that the messages match.
  std::vector<std::string> args = s.options;
  args.push_back(in);
  args.push_back(dir.file("out.pcm"));
  RunOptions options;
  options.env["MPEGTABLES"] = tables_dir();
  options.env["MUSICOUT_THREADS"] = "1";
  RunResult reference = run(MUSICOUT_REFERENCE_BIN, args, options, std::string("musicout"));
  const auto reference_bytes = read_file(dir.file("out.pcm"));
  EXPECT_GT(reference_bytes.size(), 0u);
  for (const char* threads : {"1", "2", "3", "8"}) {
    options.env["MUSICOUT_THREADS"] = threads;
    RunResult fast = run(musicout_bin(), args, options, std::string("musicout"));
    const auto fast_bytes = read_file(dir.file("out.pcm"));
    EXPECT_EQ(fast.status, reference.status) << threads << " threads";
    EXPECT_EQ(fast.out, reference.out) << threads << " threads";
    EXPECT_EQ(fast.err, reference.err) << threads << " threads";
    EXPECT_TRUE(fast_bytes == reference_bytes) << "output bytes differ on " << threads << " threads";
  }
}

// Samples on standard output, mixed with the messages, on several threads;
// there a frame that fails its check repeats the last granule held, whose
// rows and channels come from the frames that last wrote each of them.
TEST(ReferencePath, StandardOutputOnThreadsTheSame) {
  using streamgen::Content;
  auto loud = generate_pieces(settings(2, 0, 0, 256, 48000, Content::loud, true, false, 80), 90);
  std::get<streamgen::Frame>(loud[40]).check = streamgen::CheckWord::wrong;
  // Four times: a stereo Layer II frame, whose rows 1 and 2 no Layer I frame
  // writes, 500 stereo Layer I frames (stretches that other workers decode,
  // whose warm ups no longer take the Layer II frame), and a stereo Layer II
  // frame that fails its check and repeats those rows.
  std::vector<streamgen::Piece> switches;
  for (int i = 0; i < 4; ++i) {
    const auto seed = static_cast<std::uint64_t>(81 + 3 * i);
    auto concealed = generate_pieces(settings(2, 0, 0, 192, 32000, Content::random, true, false, seed + 2), 1);
    std::get<streamgen::Frame>(concealed[0]).check = streamgen::CheckWord::wrong;
    for (const auto& part : {generate_pieces(settings(2, 0, 0, 192, 32000, Content::random, false, false, seed), 1),
                             generate_pieces(settings(1, 0, 0, 384, 32000, Content::random, false, false, seed + 1), 500),
                             concealed})
      switches.insert(switches.end(), part.begin(), part.end());
  }
  for (const auto& frames : {loud, switches}) {
    TempDir dir;
    const std::string in = dir.file("in.mp2");
    streamgen::save_binary(in, streamgen::build_stream(frames));
    RunOptions options;
    options.env["MPEGTABLES"] = tables_dir();
    options.env["MUSICOUT_THREADS"] = "1";
    const RunResult reference = run(MUSICOUT_REFERENCE_BIN, {in, "stdout"}, options, std::string("musicout"));
    ASSERT_EQ(reference.status, 0);
    for (const char* threads : {"2", "3", "8"}) {
      options.env["MUSICOUT_THREADS"] = threads;
      const RunResult fast = run(musicout_bin(), {in, "stdout"}, options, std::string("musicout"));
      EXPECT_EQ(fast.status, 0) << threads;
      EXPECT_TRUE(fast.out == reference.out) << "standard output differs on " << threads << " threads";
      EXPECT_EQ(fast.err, reference.err) << threads;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReferencePath, ::testing::ValuesIn(streams()),
                         [](const ::testing::TestParamInfo<Stream>& info) { return info.param.name; });

TEST(ReferencePath, BundledSampleDecodesTheSame) {
  TempDir dir;
  const std::string in = std::string(SOURCE_DIR) + "/samples/tune.mp2";
  RunOptions options;
  options.env["MPEGTABLES"] = tables_dir();
  RunResult fast = run(musicout_bin(), {in, dir.file("out.pcm")}, options, std::string("musicout"));
  const auto fast_bytes = read_file(dir.file("out.pcm"));
  options.env["MUSICOUT_THREADS"] = "1";
  RunResult reference = run(MUSICOUT_REFERENCE_BIN, {in, dir.file("out.pcm")}, options, std::string("musicout"));
  EXPECT_EQ(fast.out, reference.out);
  EXPECT_TRUE(fast_bytes == read_file(dir.file("out.pcm")));
}

}  // namespace
