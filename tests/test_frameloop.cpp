// The frame loop as a process: sync search, counters, the first header, the
// slot message, other layers passed over, the end of the run, concealment and
// output failures, on small streams from the test-stream builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "streamgen.h"
#include "support.h"

using namespace testing_support;
using streamgen::Bytes;

namespace {

streamgen::GeneratorSettings layer2_48k_192k(streamgen::Content content = streamgen::Content::tone) {
  streamgen::GeneratorSettings s;
  s.layer = 2;
  s.mode = 0;
  s.bitrate_kbps = 192;
  s.rate_hz = 48000;
  s.content = content;
  return s;
}

streamgen::RawFrame layer3_frame(bool crc = false) {
  streamgen::RawFrame raw;
  raw.header.layer = 3;
  raw.header.crc = crc;
  raw.header.bitrate_index = 9;       // 128 kbit/s
  raw.header.sampling_frequency = 0;  // 44.1 kHz
  raw.header.padding = 0;
  raw.payload = streamgen::junk_bytes(417 - 4 - (crc ? 2 : 0), 3);
  return raw;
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

struct Decoded {
  RunResult run;
  Bytes output;
};

Decoded decode(const TempDir& dir, const Bytes& stream, std::vector<std::string> options = {}) {
  streamgen::save_binary(dir.file("in.mp2"), stream);
  options.push_back(dir.file("in.mp2"));
  options.push_back(dir.file("out.pcm"));
  Decoded d;
  d.run = run_musicout(options);
  d.output = read_file(dir.file("out.pcm"));
  return d;
}

TEST(FrameLoop, EmptyFileEndsWithDefinedAverages) {
  TempDir dir;
  Decoded d = decode(dir, {});
  EXPECT_EQ(d.run.status, 0);
  const std::string in = dir.file("in.mp2");
  const std::string out = dir.file("out.pcm");
  EXPECT_EQ(d.run.out, "Input file = '" + in + "'  output file = '" + out + "'\n" + "the bit stream file " + in +
                           " is an ASCII file\n" + "Frame cannot be located\nInput stream may be empty\n" +
                           "Avg slots/frame = 0.000; b/smp = 0.00; br = 0.000 kbps\n" + "Decoding of \"" + in +
                           "\" is finished\n" + "The decoded PCM output file name is \"" + out + "\"\n");
  EXPECT_EQ(d.run.err, "");
  EXPECT_TRUE(d.output.empty());
}

TEST(FrameLoop, EmptyFileAiffHasOneChannelAndRateZero) {
  TempDir dir;
  Decoded d = decode(dir, {}, {"-A"});
  EXPECT_EQ(d.run.status, 0);
  const Bytes expected = {'F', 'O', 'R', 'M', 0, 0, 0, 46, 'A', 'I', 'F', 'F', 'S', 'S', 'N', 'D', 0, 0, 0, 8,
                          0,   0,   0,   0,   0, 0, 0, 0,  'C', 'O', 'M', 'M', 0,   0,   0,   18, 0, 1, 0,
                          0,   0,   0,   0,   16, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0};
  EXPECT_EQ(d.output, expected);
}

TEST(FrameLoop, Layer3OnlyStreamIsCountedButNotDecoded) {
  TempDir dir;
  std::vector<streamgen::Piece> pieces(6, layer3_frame());
  Decoded d = decode(dir, streamgen::build_stream(pieces));
  EXPECT_EQ(d.run.status, 0);
  EXPECT_NE(d.run.out.find("the bit stream file " + dir.file("in.mp2") + " is a BINARY file\n"
                           "HDR:  s=FFF, id=1, l=3, ep=1, br=9, sf=0, pd=0, pr=0, m=0, js=0, c=0, o=0, e=0\n"
                           "layer=III, tot bitrate=128, sfrq=44.1, mode=stereo, sblim=32, jsbd=32, ch=2\n"
                           "Frame cannot be located\nInput stream may be empty\n"
                           "Avg slots/frame = 0.000; b/smp = 0.00; br = 0.000 kbps\n"),
            std::string::npos)
      << d.run.out;
  EXPECT_EQ(d.run.out.find("HDR:"), d.run.out.rfind("HDR:"));
  EXPECT_EQ(d.run.err, counter_text(6));
  EXPECT_TRUE(d.output.empty());
}

TEST(FrameLoop, AveragesCountTheWholeStream) {
  // Five 576-byte frames: the reader ends 12 bits past the file's 2880 bytes.
  TempDir dir;
  Decoded d = decode(dir, streamgen::build_stream(pieces_of(generate_frames(layer2_48k_192k(), 5))));
  EXPECT_EQ(d.run.status, 0);
  EXPECT_NE(d.run.out.find("using bit allocation table alloc_0\n"
                           "HDR:  s=FFF, id=1, l=2, ep=1, br=A, sf=1, pd=0, pr=0, m=0, js=0, c=0, o=0, e=0\n"
                           "layer=II, tot bitrate=192, sfrq=48.0, mode=stereo, sblim=27, jsbd=27, ch=2\n"),
            std::string::npos)
      << d.run.out;
  EXPECT_NE(d.run.out.find("Avg slots/frame = 576.300; b/smp = 4.00; br = 192.100 kbps\n"), std::string::npos)
      << d.run.out;
  EXPECT_EQ(d.output.size(), 5u * 1152 * 2 * 2);
  EXPECT_EQ(d.run.err, counter_text(5));
}

TEST(FrameLoop, MixedLayersDecodeOnlyLayer2AndDivideByAllFrames) {
  TempDir dir;
  const auto frames = generate_frames(layer2_48k_192k(), 3);
  std::vector<streamgen::Piece> pieces = {frames[0], layer3_frame(), frames[1], layer3_frame(), layer3_frame(),
                                          frames[2]};
  const Bytes stream = streamgen::build_stream(pieces);
  Decoded d = decode(dir, stream);
  EXPECT_EQ(d.run.status, 0);
  EXPECT_EQ(d.output.size(), 3u * 1152 * 2 * 2);
  // All six frames are counted with the Layer II slot and frame sizes.
  char line[128];
  const double bits = 8.0 * static_cast<double>(stream.size()) + 12;
  std::snprintf(line, sizeof line, "Avg slots/frame = %.3f; b/smp = %.2f; br = %.3f kbps\n", bits / (6 * 8),
                bits / (6 * 1152), bits / (6 * 1152) * 48.0);
  EXPECT_NE(d.run.out.find(line), std::string::npos) << d.run.out;
  EXPECT_EQ(d.run.err, counter_text(6));
  // The same frames without the Layer III ones give the same samples.
  TempDir plain;
  Decoded only2 = decode(plain, streamgen::build_stream(pieces_of(frames)));
  EXPECT_EQ(only2.output, d.output);
}

TEST(FrameLoop, Layer1StretchesThatAreNotWholeSlotsAreReported) {
  TempDir dir;
  streamgen::GeneratorSettings s;
  s.layer = 1;
  s.bitrate_kbps = 384;
  s.rate_hz = 48000;  // 384 kbit/s at 48 kHz: 384-byte frames, 3072 bits
  s.content = streamgen::Content::tone;
  const auto frames = generate_frames(s, 4);
  std::vector<streamgen::Piece> pieces = {frames[0], streamgen::Junk{{1}}, frames[1], streamgen::Junk{{1, 2}},
                                          frames[2], streamgen::Junk{{1, 2, 3, 4}}, frames[3]};
  Decoded d = decode(dir, streamgen::build_stream(pieces));
  EXPECT_EQ(d.run.status, 0);
  // Each stretch is reported by the search that ends it, before the next counter.
  EXPECT_EQ(d.run.err, "{   0}\rGot 3080 bits = 96 slots plus 8\n{   1}\rGot 3088 bits = 96 slots plus 16\n"
                       "{   2}\r{   3}\r");
  EXPECT_EQ(d.output.size(), 4u * 384 * 2 * 2);
}

TEST(FrameLoop, CounterWidensPastFourDigits) {
  // Over ten thousand short frames: the counter's field grows with the count.
  TempDir dir;
  streamgen::GeneratorSettings s = layer2_48k_192k(streamgen::Content::tone);
  s.mode = 3;
  s.bitrate_kbps = 32;
  const int frames = 10003;
  Decoded d = decode(dir, streamgen::build_stream(pieces_of(generate_frames(s, frames))));
  EXPECT_EQ(d.run.status, 0);
  EXPECT_EQ(d.run.err, counter_text(frames));
  EXPECT_EQ(d.output.size(), static_cast<std::size_t>(frames) * 1152 * 2);
}

TEST(FrameLoop, Layer2StretchesOfAnyByteCountAreWholeSlots) {
  TempDir dir;
  const auto frames = generate_frames(layer2_48k_192k(), 2);
  std::vector<streamgen::Piece> pieces = {frames[0], streamgen::Junk{{1, 2, 3}}, frames[1]};
  Decoded d = decode(dir, streamgen::build_stream(pieces));
  EXPECT_EQ(d.run.err, counter_text(2));
}

TEST(FrameLoop, ProtectedLayer3FrameHasItsCheckWordRead) {
  // The two bytes behind a protected header are its check word, even when
  // they look like a sync word; unprotected, they are the next header.
  TempDir dir;
  Bytes protected_stream(40, 0);
  const Bytes start = {0xFF, 0xFA, 0x90, 0x00, /* check word or header: */ 0xFF, 0xFB, 0x90, 0x00};
  std::copy(start.begin(), start.end(), protected_stream.begin());
  Decoded a = decode(dir, protected_stream);
  EXPECT_EQ(a.run.err, counter_text(1));

  TempDir other;
  Bytes plain_stream = protected_stream;
  plain_stream[1] = 0xFB;
  Decoded b = decode(other, plain_stream);
  EXPECT_EQ(b.run.err, counter_text(2));
}

TEST(FrameLoop, JointStereoWithReservedLayerStopsTheRun) {
  TempDir dir;
  // Layer code 0, joint stereo, mode extension 2.
  const Bytes stream = {0xFF, 0xF9, 0x90, 0x60, 0, 0, 0, 0};
  Decoded d = decode(dir, stream);
  EXPECT_EQ(d.run.status, 1);
  EXPECT_EQ(d.run.err, "js_bound bad layer/modext (4/2)\n");
  // The same header in stereo passes: 32 sub-bands, nothing decoded.
  TempDir other;
  Decoded s = decode(other, {0xFF, 0xF9, 0x90, 0x20, 0, 0, 0, 0});
  EXPECT_EQ(s.run.status, 0);
  EXPECT_NE(s.run.out.find("HDR:  s=FFF, id=1, l=4, "), std::string::npos) << s.run.out;
  EXPECT_NE(s.run.out.find("sblim=32, jsbd=32, ch=2\n"), std::string::npos) << s.run.out;
}

Bytes frame_bytes_of_output(const Bytes& output, int frame, std::size_t frame_size) {
  return Bytes(output.begin() + static_cast<long>(frame * frame_size),
               output.begin() + static_cast<long>((frame + 1) * frame_size));
}

TEST(Concealment, WrongCheckWordRepeatsThePreviousFrame) {
  auto settings = layer2_48k_192k(streamgen::Content::random);
  settings.crc = true;
  auto frames = generate_frames(settings, 4);
  TempDir good_dir;
  Decoded good = decode(good_dir, streamgen::build_stream(pieces_of(frames)));
  frames[2].check = streamgen::CheckWord::wrong;
  TempDir bad_dir;
  Decoded bad = decode(bad_dir, streamgen::build_stream(pieces_of(frames)), {"-A"});
  ASSERT_EQ(bad.run.status, 0);
  const std::size_t frame_size = 1152 * 2 * 2;
  ASSERT_EQ(good.output.size(), 4 * frame_size);
  ASSERT_EQ(bad.output.size(), 54 + 4 * frame_size);
  // The AIFF samples are big-endian: swap to compare with the headerless run.
  Bytes samples(bad.output.begin() + 28, bad.output.end() - 26);
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
  EXPECT_EQ(frame_bytes_of_output(samples, 0, frame_size), frame_bytes_of_output(good.output, 0, frame_size));
  EXPECT_EQ(frame_bytes_of_output(samples, 1, frame_size), frame_bytes_of_output(good.output, 1, frame_size));
  EXPECT_EQ(frame_bytes_of_output(samples, 2, frame_size), frame_bytes_of_output(good.output, 1, frame_size));
  // The synthesis history runs on from frame 1, so frame 3 is not frame 3 of
  // the good run; it is what follows frame 1 directly.
  const Bytes frame_count_field(bad.output.end() - 16, bad.output.end() - 12);
  EXPECT_EQ(frame_count_field, (Bytes{0, 0, 0x12, 0}));  // 4 x 1152 sample frames
}

TEST(Concealment, FirstFrameFailingGivesSilence) {
  auto settings = layer2_48k_192k();
  settings.crc = true;
  auto frames = generate_frames(settings, 2);
  frames[0].check = streamgen::CheckWord::wrong;
  TempDir dir;
  Decoded d = decode(dir, streamgen::build_stream(pieces_of(frames)));
  ASSERT_EQ(d.run.status, 0);
  ASSERT_EQ(d.output.size(), 2u * 1152 * 4);
  EXPECT_EQ(Bytes(d.output.begin(), d.output.begin() + 1152 * 4), Bytes(1152 * 4, 0));
}

TEST(Concealment, ToStandardOutputRepeatsTheLastGranule) {
  auto settings = layer2_48k_192k();
  settings.crc = true;
  auto frames = generate_frames(settings, 3);
  frames[1].check = streamgen::CheckWord::wrong;
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces_of(frames)));
  RunOptions options;
  options.stdout_path = dir.file("captured");
  RunResult r = run_musicout({dir.file("in.mp2"), "stdout"}, options);
  ASSERT_EQ(r.status, 0);
  const Bytes captured = read_file(dir.file("captured"));
  // The data follows the setup lines and precedes the closing lines.
  std::string text(captured.begin(), captured.end());
  const std::string head = "sblim=27, jsbd=27, ch=2\n";
  const std::size_t start = text.find(head) + head.size();
  // The lines of the failed last search come before the final flush of the queue.
  const std::string last_search = "Frame cannot be located\nInput stream may be empty\n";
  const std::size_t search_at = text.find(last_search);
  ASSERT_NE(search_at, std::string::npos);
  // Frame 0 leaves 704 samples queued, the concealment flushes them, and the
  // repeat and frame 2 leave 1408 samples (2816 bytes) for the final flush.
  EXPECT_EQ(text.find("Avg slots") - search_at, last_search.size() + 2816u);
  text.erase(search_at, last_search.size());
  const std::size_t end = text.find("Avg slots/frame");
  ASSERT_NE(end, std::string::npos);
  ASSERT_EQ(end - start, 3u * 1152 * 4);
  EXPECT_NE(text.find("Decoding of \"" + dir.file("in.mp2") + "\" is finished\n"
                      "The decoded PCM output file name is \"stdout\"\n"),
            std::string::npos);
  // Frame 1 is twelve copies of frame 0's last granule (3 rows x 32 samples x 2 channels).
  const std::size_t granule = 3 * 32 * 4;
  const std::string last_granule = text.substr(start + 1152 * 4 - granule, granule);
  for (int piece = 0; piece < 12; ++piece)
    EXPECT_EQ(text.substr(start + 1152 * 4 + piece * granule, granule), last_granule) << piece;
}

TEST(SubBandCut, ThirtyTwoEqualsNoCutAndOneKeepsOnlyTheLowest) {
  auto frames = generate_frames(layer2_48k_192k(streamgen::Content::random), 3);
  const Bytes stream = streamgen::build_stream(pieces_of(frames));
  TempDir a, b, c;
  Decoded plain = decode(a, stream);
  Decoded cut32 = decode(b, stream, {"-s", "32"});
  Decoded cut1 = decode(c, stream, {"-s1"});
  EXPECT_EQ(plain.output, cut32.output);
  EXPECT_NE(plain.output, cut1.output);
  // Only sub-band 0 reaches the synthesis: the same as a stream whose other
  // sub-bands carry nothing.
  for (auto& f : frames)
    for (int ch = 0; ch < 2; ++ch)
      for (int sb = 1; sb < 32; ++sb) f.allocation[ch][sb] = 0;
  TempDir e;
  Decoded low_only = decode(e, streamgen::build_stream(pieces_of(frames)));
  EXPECT_EQ(cut1.output, low_only.output);
}

TEST(OutputFailure, FullDiskIsReportedWithStatusTwo) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces_of(generate_frames(layer2_48k_192k(), 3))));
  RunResult r = run_musicout({dir.file("in.mp2"), "/dev/full"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Could not write to \"/dev/full\".\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("is finished"), std::string::npos);
}

TEST(OutputFailure, StandardOutputToFullDiskIsReported) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces_of(generate_frames(layer2_48k_192k(), 3))));
  RunOptions options;
  options.stdout_path = "/dev/full";
  RunResult r = run_musicout({dir.file("in.mp2"), "stdout"}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Could not write to \"stdout\".\n"), std::string::npos) << r.err;
}

}  // namespace
