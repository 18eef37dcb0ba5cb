// The optimised decoder against the same decoder with the straightforward
// synthesis (musicout_reference): on every stream, the same output bytes, the
// same messages and the same status. This proves that the fast path changes
// nothing; agreement with the standard is checked elsewhere.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "streamgen.h"
#include "support.h"

using namespace testing_support;

namespace {

// Streams are built when a test runs, not when the tests are listed: Layer II
// frames need the table files.
struct Stream {
  std::string name;
  std::function<std::vector<streamgen::Piece>()> pieces;
  std::vector<std::string> options;
};

void PrintTo(const Stream& stream, std::ostream* out) { *out << stream.name; }

std::vector<Stream> streams() {
  using streamgen::Content;
  std::vector<Stream> list;
  int seed = 1;
  for (int layer : {1, 2})
    for (int mode : {0, 1, 2, 3})
      for (Content content : {Content::random, Content::loud, Content::tone}) {
        const int kbps = layer == 1 ? (mode == 3 ? 192 : 384) : (mode == 3 ? 96 : 192);
        const int ext = mode == 1 ? seed % 4 : 0;
        const auto s = settings(layer, mode, ext, kbps, 48000, content, seed % 2 == 0, false,
                                static_cast<std::uint64_t>(seed));
        list.push_back({"layer" + std::to_string(layer) + "_mode" + std::to_string(mode) + "_content" +
                            std::to_string(static_cast<int>(content)),
                        [s] { return generate_pieces(s, 12); }, {}});
        ++seed;
      }
  // Every allocation table, every code.
  for (const auto& [kbps, rate] : std::vector<std::pair<int, int>>{{128, 44100}, {192, 44100}, {64, 48000}, {64, 32000}})
    list.push_back({"all_codes_" + std::to_string(kbps) + "_" + std::to_string(rate),
                    [kbps = kbps, rate = rate] {
                      return generate_pieces(settings(2, 0, 0, kbps, rate, Content::random, false, true, 5), 60);
                    },
                    {}});
  // Concealment, a cut, AIFF, and a stream that mixes layers with junk.
  list.push_back({"concealed_aiff",
                  [] {
                    auto frames = generate_pieces(settings(2, 0, 0, 256, 48000, Content::random, true, false, 9), 8);
                    std::get<streamgen::Frame>(frames[3]).check = streamgen::CheckWord::wrong;
                    return frames;
                  },
                  {"-A"}});
  list.push_back({"cut_band_5",
                  [] { return generate_pieces(settings(2, 0, 0, 256, 48000, Content::random, false, false, 10), 8); },
                  {"-s", "5"}});
  list.push_back({"mixed_layers_and_junk",
                  [] {
                    auto mixed = generate_pieces(settings(1, 0, 0, 384, 44100, Content::loud, false, false, 11), 4);
                    auto more = generate_pieces(settings(2, 1, 2, 224, 44100, Content::random, false, false, 12), 4);
                    mixed.push_back(streamgen::Junk{streamgen::junk_bytes(77, 3)});
                    mixed.insert(mixed.end(), more.begin(), more.end());
                    return mixed;
                  },
                  {}});
  return list;
}

class ReferencePath : public ::testing::TestWithParam<Stream> {};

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
  RunResult fast = run(musicout_bin(), args, options, std::string("musicout"));
  const auto fast_bytes = read_file(dir.file("out.pcm"));
  RunResult reference = run(MUSICOUT_REFERENCE_BIN, args, options, std::string("musicout"));
  const auto reference_bytes = read_file(dir.file("out.pcm"));
  EXPECT_EQ(fast.status, reference.status);
  EXPECT_EQ(fast.out, reference.out);
  EXPECT_EQ(fast.err, reference.err);
  EXPECT_GT(fast_bytes.size(), 0u);
  EXPECT_TRUE(fast_bytes == reference_bytes) << "output bytes differ";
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
  RunResult reference = run(MUSICOUT_REFERENCE_BIN, {in, dir.file("out.pcm")}, options, std::string("musicout"));
  EXPECT_EQ(fast.out, reference.out);
  EXPECT_TRUE(fast_bytes == read_file(dir.file("out.pcm")));
}

}  // namespace
