// The stream inspector as a process: the summary of a mixed stream, the
// per-frame dumps of built frames, binary and text input, the decoder's
// frames and only those, fatal headers, arguments and a missing input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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

RunOptions in_folder(const TempDir& dir) {
  RunOptions options;
  options.cwd = dir.path.string();
  return options;
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string without_first_line(const std::string& text) { return text.substr(text.find('\n') + 1); }

streamgen::RawFrame raw_frame(int layer, int bitrate_index, int mode, bool crc, std::size_t payload_bytes) {
  streamgen::RawFrame raw;
  raw.header = header_of(layer, bitrate_index, 0, mode, crc);
  raw.payload = streamgen::junk_bytes(payload_bytes, 7);
  return raw;
}

// A few allocated sub-bands with small codes, so that no sync pattern hides in the audio data.
streamgen::Frame quiet_frame(const streamgen::Header& header) {
  streamgen::Frame f;
  f.header = header;
  for (int ch = 0; ch < 2; ++ch) {
    f.allocation[ch][0] = 1;
    f.allocation[ch][2] = 2;
    for (int part = 0; part < 3; ++part) f.scalefactor[ch][part][0] = f.scalefactor[ch][part][2] = 20;
  }
  for (auto& granule : f.samples)
    for (int ch = 0; ch < 2; ++ch) granule[ch][0][0] = granule[ch][0][2] = 1;
  return f;
}

// The decoder's view of a stream: how many frames it counted, how many slot messages it gave.
struct DecoderCounts {
  int frames = 0;
  int slot_messages = 0;
};

DecoderCounts decoder_counts(const TempDir& dir, const std::string& input) {
  const RunResult r = run_musicout({input, dir.file("decoded.pcm")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::filesystem::remove(dir.file("decoded.pcm"));
  return {count_of(r.err, "}\r"), count_of(r.err, "Got ")};
}

TEST(Inspect, SummaryCountsLayersModesRatesCheckWordsAndOddStretches) {
  TempDir dir;
  streamgen::Frame first_layer1 = quiet_frame(header_of(1, 12, 1, 0, true));  // 384 kbit/s: 384-byte frames
  streamgen::Frame second_layer1 = quiet_frame(header_of(1, 12, 1, 1, true));
  second_layer1.header.mode_extension = 1;
  second_layer1.check = streamgen::CheckWord::wrong;
  const std::vector<streamgen::Piece> pieces = {
      first_layer1,
      streamgen::Junk{{1, 2, 3}},  // 387 bytes between the first two sync words
      second_layer1,
      quiet_frame(header_of(2, 10, 1, 0, false)),  // 192 kbit/s
      quiet_frame(header_of(2, 4, 1, 3, false)),   // 64 kbit/s
      raw_frame(3, 9, 0, true, 411),
      raw_frame(4, 5, 2, false, 100),
      quiet_frame(header_of(2, 10, 1, 0, false)),
  };
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces));

  const RunResult r = run_inspect({"-s", "in.mp2"}, in_folder(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "the bit stream file in.mp2 is a BINARY file\n"
            "using bit allocation table alloc_0\n"
            "frames: 7\n"
            "layer I frames: 2\n"
            "  modes: stereo=1 j-stereo=1\n"
            "  bitrates (kbit/s): 384=2\n"
            "layer II frames: 3\n"
            "  modes: stereo=2 single-ch=1\n"
            "  bitrates (kbit/s): 64=1 192=2\n"
            "layer III frames: 1\n"
            "  modes: stereo=1\n"
            "  bitrates (kbit/s): 128=1\n"
            "layer reserved frames: 1\n"
            "  modes: dual-ch=1\n"
            "  bitrates (kbit/s): idx5=1\n"
            "CRC-protected frames: 3\n"
            "CRC mismatches: 1\n"
            "distances not whole slots: 1\n"
            "ancillary data: 11800 bits\n"
            "bytes skipped between frames: 3\n"
            "sync patterns before announced frame ends: 0\n"
            "sampling rates (kHz): 44.1=2 48=5\n"
            "decoded audio: 4224 sample frames, 0.088 s\n"
            "bytes before the first frame: 0\n"
            "gaps between frames: 1\n"
            "  3 bytes at byte 384\n"
            "sampling rate changes: 2\n"
            "  frame 4 at byte 1539: 48 kHz -> 44.1 kHz\n"
            "  frame 6 at byte 2060: 44.1 kHz -> 48 kHz\n"
            "channel count changes: 2\n"
            "  frame 3 at byte 1347: 2 -> 1 channel\n"
            "  frame 4 at byte 1539: 1 -> 2 channels\n"
            "concealed frames (check word mismatches): 1\n"
            "  frame 1 at byte 387\n");
  // Nothing was written beside the input.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

  const DecoderCounts decoder = decoder_counts(dir, dir.file("in.mp2"));
  EXPECT_EQ(decoder.frames, 7);
  EXPECT_EQ(decoder.slot_messages, 1);
}

// One frame of each layer the dumps treat differently, with known side information.
struct BuiltStream {
  Bytes bytes;
  std::uint32_t layer2_check_word = 0;
};

constexpr int layer2_levels(int sb, int allocation) {
  // Table 3-B.2c (alloc_2): the sub-bands used below.
  if (sb == 1 && allocation == 4) return 15;
  if (allocation == 1) return 3;
  if (allocation == 2) return 5;
  if (allocation == 3) return 9;
  return 31;  // allocation 5 in sub-band 3
}

// Layer II code of granule g, row, sub-band and channel.
std::uint32_t layer2_code(int g, int row, int sb, int ch, int allocation) {
  return static_cast<std::uint32_t>((3 * g + row + sb + ch) % layer2_levels(sb, allocation));
}

streamgen::Frame layer2_frame() {
  // Joint stereo, bound 4, 64 kbit/s at 48 kHz: table 2 with 8 sub-bands.
  streamgen::Frame f;
  f.header = header_of(2, 4, 1, 1, true);
  f.header.mode_extension = 0;
  f.allocation[0] = {1, 4, 2, 0, 3};
  f.allocation[1] = {0, 2, 1, 5};
  f.scfsi[0] = {0, 1, 2, 0, 3};
  f.scfsi[1] = {0, 3, 0, 1, 2};
  auto& s0 = f.scalefactor[0];
  auto& s1 = f.scalefactor[1];
  s0[0][0] = 5, s0[1][0] = 17, s0[2][0] = 62;  // scfsi 0: three parts
  s0[0][1] = 9, s0[2][1] = 40;                 // scfsi 1: parts 0 and 2
  s0[0][2] = 33;                               // scfsi 2: part 0
  s0[0][4] = 1, s0[1][4] = 2;                  // scfsi 3: parts 0 and 1
  s1[0][1] = 20, s1[1][1] = 21;
  s1[0][2] = 0, s1[1][2] = 10, s1[2][2] = 59;
  s1[0][3] = 7, s1[2][3] = 8;
  s1[0][4] = 44;
  for (int g = 0; g < 12; ++g)
    for (int ch = 0; ch < 2; ++ch)
      for (int row = 0; row < 3; ++row)
        for (int sb = 0; sb < 5; ++sb)
          if (f.allocation[ch][sb] != 0)
            f.samples[g][ch][row][sb] = layer2_code(g, row, sb, ch, f.allocation[ch][sb]);
  return f;
}

streamgen::Frame layer1_frame() {
  // Single channel, 64 kbit/s at 48 kHz: 64 bytes.
  streamgen::Frame f;
  f.header = header_of(1, 2, 1, 3, false);
  f.allocation[0][0] = 3;  // codes of 4 bits
  f.allocation[0][5] = 1;  // codes of 2 bits
  f.scalefactor[0][0][0] = 12;
  f.scalefactor[0][0][5] = 3;
  for (int g = 0; g < 12; ++g) {
    f.samples[g][0][0][0] = static_cast<std::uint32_t>(g);
    f.samples[g][0][0][5] = static_cast<std::uint32_t>(g % 4);
  }
  return f;
}

BuiltStream dump_stream() {
  const Bytes layer2 = streamgen::build_frame(layer2_frame());
  BuiltStream built;
  built.layer2_check_word = static_cast<std::uint32_t>(layer2.at(4) << 8 | layer2.at(5));
  built.bytes = streamgen::build_stream({streamgen::Junk{{1, 2, 3, 4, 5}}, layer2_frame(), streamgen::Junk{{6, 7}},
                                         raw_frame(3, 9, 0, true, 30), layer1_frame()});
  return built;
}

std::string expected_dump(const BuiltStream& built, bool samples) {
  char crc_line[64];
  std::snprintf(crc_line, sizeof crc_line, "CRC  read=%04X, computed=%04X\n", built.layer2_check_word,
                built.layer2_check_word);
  std::string layer2_samples;
  std::string layer1_samples;
  if (samples) {
    const streamgen::Frame f = layer2_frame();
    for (int g = 0; g < 12; ++g)
      for (int row = 0; row < 3; ++row)
        for (int ch = 0; ch < 2; ++ch) {
          layer2_samples += "SMPL ";
          for (int sb = 0; sb < 5; ++sb) {
            // Above the bound channel 1 carries channel 0's allocation and codes.
            const int coded = sb >= 4 ? 0 : ch;
            if (f.allocation[coded][sb] != 0)
              layer2_samples += std::to_string(layer2_code(g, row, sb, coded, f.allocation[coded][sb])) + ":";
          }
          layer2_samples += ch == 0 ? "\t" : "\n";
        }
    for (int g = 0; g < 12; ++g)
      layer1_samples += "SMPL " + std::to_string(g) + ":" + std::to_string(g % 4) + ":\n";
  }
  // Sync words at bytes 5, 5 + 192 + 2 and 199 + 6 + 30. The Layer II
  // frame's data ends 932 bits after its sync word, 604 bits before its
  // announced end at byte 197; the Layer I frame's 244 bits after its sync
  // word, 268 bits before its end, the end of the input. The Layer III frame
  // announces 417 bytes and carries none of the ancillary data counted.
  return "frame 0 at byte 5\n"
         "using bit allocation table alloc_2\n"
         "HDR:  s=FFF, id=1, l=2, ep=0, br=4, sf=1, pd=0, pr=0, m=1, js=0, c=0, o=0, e=0\n"
         "layer=II, tot bitrate=64, sfrq=48.0, mode=j-stereo, sblim=8, jsbd=4, ch=2\n"
         "BITA 10422105-33000000\n"
         "SFSI 01320132\n"
         "SCFs  5-17-62; 9-40;33; 1- 2;\n"
         "20-21; 0-10-59; 7- 8;44;\n" +
         std::string(crc_line) + layer2_samples +
         "ANC  604 bits\n"
         "SKIP 2 bytes at byte 197\n"
         "frame 1 at byte 199\n"
         "HDR:  s=FFF, id=1, l=3, ep=0, br=9, sf=0, pd=0, pr=0, m=0, js=0, c=0, o=0, e=0\n"
         "layer=III, tot bitrate=128, sfrq=44.1, mode=stereo, sblim=32, jsbd=32, ch=2\n"
         "frame 2 at byte 235\n"
         "HDR:  s=FFF, id=1, l=1, ep=1, br=2, sf=1, pd=0, pr=0, m=3, js=0, c=0, o=0, e=0\n"
         "layer=I, tot bitrate=64, sfrq=48.0, mode=single-ch, sblim=32, jsbd=32, ch=1\n"
         "BITA 30000100000000000000000000000000\n"
         "SCFs 12; 3;\n" +
         layer1_samples + "ANC  268 bits\nend of stream after 3 frames\n";
}

TEST(Inspect, FramesShowOffsetsHeadersAndTheSideInformationBuilt) {
  TempDir dir;
  const BuiltStream built = dump_stream();
  ASSERT_EQ(built.bytes.size(), 235u + 64u);
  streamgen::save_binary(dir.file("in.mp2"), built.bytes);
  const RunResult r = run_inspect({dir.file("in.mp2")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "the bit stream file " + dir.file("in.mp2") + " is a BINARY file\n" + expected_dump(built, false));
}

TEST(Inspect, SampleOptionShowsEveryGranuleRowAndChannel) {
  TempDir dir;
  const BuiltStream built = dump_stream();
  streamgen::save_binary(dir.file("in.mp2"), built.bytes);
  for (const std::string option : {"-S", "--samples"}) {
    const RunResult r = run_inspect({option, dir.file("in.mp2")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_first_line(r.out), expected_dump(built, true)) << option;
  }
}

TEST(Inspect, HexadecimalTextGivesTheSameOutputAsTheBytes) {
  TempDir dir;
  const BuiltStream built = dump_stream();
  streamgen::save_binary(dir.file("in.mp2"), built.bytes);
  streamgen::save_hex(dir.file("in.hex"), built.bytes, {.bytes_per_line = 16, .crlf = true});
  for (const std::string option : {"-S", "-s"}) {
    const RunResult binary = run_inspect({option, dir.file("in.mp2")});
    const RunResult text = run_inspect({option, dir.file("in.hex")});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1),
              "the bit stream file " + dir.file("in.hex") + " is an ASCII file\n");
    EXPECT_EQ(without_first_line(text.out), without_first_line(binary.out)) << option;
    EXPECT_NE(text.out.find(option == "-s" ? "\nframes: 3\n" : "end of stream after 3 frames\n"), std::string::npos)
        << text.out;
  }
}

TEST(Inspect, SyncPatternInsideSampleCodesIsPassedOverLikeTheDecoderDoes) {
  // A single channel Layer I frame with one sub-band of 8-bit codes: they
  // start 6 bits into a byte, so the codes 0xBF, 0xFE put a byte-aligned
  // 0xFFF into the audio data. Read, they hide it; left unread (a wrong check
  // word), the next search finds it, in the decoder as in the inspector.
  for (const bool wrong_check_word : {false, true}) {
    TempDir dir;
    streamgen::Frame f;
    f.header = header_of(1, 2, 1, 3, true);
    f.check = wrong_check_word ? streamgen::CheckWord::wrong : streamgen::CheckWord::correct;
    f.allocation[0][0] = 7;
    f.scalefactor[0][0][0] = 30;
    for (int g = 0; g < 12; ++g) f.samples[g][0][0][0] = g % 2 == 0 ? 0xBF : 0xFE;
    streamgen::save_binary(dir.file("in.mp2"), streamgen::build_frame(f));

    const RunResult r = run_inspect({"-s", dir.file("in.mp2")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const DecoderCounts decoder = decoder_counts(dir, dir.file("in.mp2"));
    if (wrong_check_word)
      EXPECT_GT(decoder.frames, 1);
    else
      EXPECT_EQ(decoder.frames, 1);
    EXPECT_NE(r.out.find("\nframes: " + std::to_string(decoder.frames) + "\n"), std::string::npos) << r.out;
  }
}

// Ancillary data that ends in 0xFF forms a sync pattern one byte before the
// next frame: the inspector goes to the announced end, as the decoder does,
// and counts where that overruled a pattern. A gap of junk is skipped bytes.
TEST(Inspect, AnnouncedEndsOverruleSyncPatternsAndGapsAreSkipped) {
  TempDir dir;
  std::vector<streamgen::Piece> pieces;
  for (int i = 0; i < 6; ++i) {
    streamgen::Frame f = quiet_frame(header_of(2, 10, 1, 0, false));  // 192 kbit/s at 48 kHz: 576 bytes
    if (i < 5) f.ancillary_end = {0x7F, 0xFF};
    pieces.push_back(f);
  }
  pieces.insert(pieces.begin() + 3, streamgen::Junk{streamgen::junk_bytes(1000, 4)});
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces));
  const RunResult r = run_inspect({"-s", dir.file("in.mp2")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nframes: 6\n"), std::string::npos) << r.out;
  // Frame 2's announced end holds junk, so the search runs from its data end
  // through the junk (whose first byte is below 0xF0); at the four other
  // marked frames the announced end overruled the pattern.
  EXPECT_NE(r.out.find("\nbytes skipped between frames: 1000\nsync patterns before announced frame ends: 4\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(decoder_counts(dir, dir.file("in.mp2")).frames, 6);
}

// The summary's lines after its counts, from the line that ends the counts on.
std::string summary_details(const std::string& out) {
  const std::string last_count = "sync patterns before announced frame ends: ";
  const std::size_t at = out.find(last_count);
  return at == std::string::npos ? "" : out.substr(out.find('\n', at) + 1);
}

// An input without a frame is all leading bytes: as many as it holds, whether
// the search has read them before the second view did or not.
TEST(Inspect, InputWithoutAFrameIsAllLeadingBytes) {
  TempDir dir;
  for (const std::size_t size : {1u, 100u, 4096u, 4097u, 5000u}) {
    write_file(dir.file("junk.bin"), std::vector<std::uint8_t>(size, 0));
    const RunResult r = run_inspect({"-s", dir.file("junk.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nbytes before the first frame: " + std::to_string(size) + "\n"), std::string::npos)
        << size << ":\n" << r.out;
  }
}

// Two streams spliced: Layer II frames at 48 kHz, a gap of junk, frames at
// 44.1 kHz. The summary tells where the gap is and how long, where the rate
// changes, and times each frame's samples by that frame's rate.
TEST(Inspect, SummaryShowsWhereASplicedStreamHasItsGapAndRateChange) {
  TempDir dir;
  std::vector<streamgen::Piece> pieces;
  pieces.push_back(streamgen::Junk{streamgen::junk_bytes(7, 3)});
  for (int i = 0; i < 5; ++i) pieces.push_back(quiet_frame(header_of(2, 10, 1, 0, false)));  // 576 bytes
  pieces.push_back(streamgen::Junk{streamgen::junk_bytes(1000, 5)});
  for (int i = 0; i < 5; ++i) pieces.push_back(quiet_frame(header_of(2, 10, 0, 0, false)));  // 626 bytes
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces));

  const RunResult r = run_inspect({"-s", dir.file("in.mp2")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nframes: 10\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nbytes skipped between frames: 1000\n"), std::string::npos) << r.out;
  // 5 * 1152 / 48000 s + 5 * 1152 / 44100 s = 0.2506 s.
  EXPECT_EQ(summary_details(r.out),
            "sampling rates (kHz): 44.1=5 48=5\n"
            "decoded audio: 11520 sample frames, 0.251 s\n"
            "bytes before the first frame: 7\n"
            "gaps between frames: 1\n"
            "  1000 bytes at byte 2887\n"
            "sampling rate changes: 1\n"
            "  frame 5 at byte 3887: 48 kHz -> 44.1 kHz\n"
            "channel count changes: 0\n"
            "concealed frames (check word mismatches): 0\n");
  EXPECT_EQ(decoder_counts(dir, dir.file("in.mp2")).frames, 10);
}

// Long lists show their first ten items and count the others; every frame
// with a wrong check word is one the decoder conceals, and every stretch of
// junk after a frame is a gap, the one after the last frame too.
TEST(Inspect, SummaryListsTheFirstTenThenCountsTheRest) {
  TempDir dir;
  std::vector<streamgen::Piece> pieces;
  for (int i = 0; i < 12; ++i) {
    streamgen::Frame f = quiet_frame(header_of(2, 10, 1, 0, true));  // 576 bytes
    f.check = i == 4 ? streamgen::CheckWord::correct : streamgen::CheckWord::wrong;
    pieces.push_back(f);
    pieces.push_back(streamgen::Junk{{1, 2}});
  }
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream(pieces));
  const RunResult r = run_inspect({"-s", dir.file("in.mp2")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string gaps = "gaps between frames: 12\n";
  std::string concealed = "concealed frames (check word mismatches): 11\n";
  for (int i = 0; i < 10; ++i) gaps += "  2 bytes at byte " + std::to_string(578 * i + 576) + "\n";
  for (int i = 0; i <= 10; ++i)  // the first ten of frames 0 to 11 but 4
    if (i != 4) concealed += "  frame " + std::to_string(i) + " at byte " + std::to_string(578 * i) + "\n";
  EXPECT_NE(r.out.find(gaps + "  and 2 more\nsampling rate changes: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(concealed + "  and 1 more\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nCRC mismatches: 11\n"), std::string::npos) << r.out;
  // Concealed frames count in the decoded audio, as the decoder writes them.
  EXPECT_NE(r.out.find("\ndecoded audio: 13824 sample frames, 0.288 s\n"), std::string::npos) << r.out;
  EXPECT_EQ(run_musicout({dir.file("in.mp2"), dir.file("out.pcm")}).status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir.file("out.pcm")), 13824u * 2 * 2);
}

TEST(Inspect, CheckWordOfAProtectedLayer3FrameIsNotTakenForASyncWord) {
  // Behind a protected header the bytes FF FB are its check word; behind an
  // unprotected one they begin the next frame.
  for (const bool protected_frame : {true, false}) {
    TempDir dir;
    Bytes stream(40, 0);
    const Bytes headers = {0xFF, static_cast<std::uint8_t>(protected_frame ? 0xFA : 0xFB), 0x90, 0x00,
                           0xFF, 0xFB, 0x90, 0x00};
    std::copy(headers.begin(), headers.end(), stream.begin());
    streamgen::save_binary(dir.file("in.mp2"), stream);
    const RunResult r = run_inspect({"-s", dir.file("in.mp2")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(protected_frame ? "\nframes: 1\n" : "\nframes: 2\n"), std::string::npos) << r.out;
  }
}

TEST(Inspect, FatalHeaderStopsWithWhereAndTheSummarySoFar) {
  // Joint stereo with the reserved layer code has no joint-stereo bound.
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"),
                         streamgen::build_stream({quiet_frame(header_of(2, 10, 1, 0, false)), raw_frame(4, 5, 1, false, 20)}));
  const RunResult summary = run_inspect({"-s", dir.file("in.mp2")});
  EXPECT_EQ(summary.status, 1);
  EXPECT_EQ(summary.err, "js_bound bad layer/modext (4/0)\n");
  EXPECT_NE(summary.out.find("stopped at frame 1 at byte 576 with exit status 1\nframes: 1\nlayer I frames: 0\n"
                             "layer II frames: 1\n"),
            std::string::npos)
      << summary.out;

  const RunResult frames = run_inspect({dir.file("in.mp2")});
  EXPECT_EQ(frames.status, 1);
  EXPECT_NE(frames.out.find("frame 1 at byte 576\nstopped at frame 1 at byte 576 with exit status 1\n"),
            std::string::npos)
      << frames.out;
}

TEST(Inspect, MissingTableFileStopsAtTheFirstLayer2Frame) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), streamgen::build_stream({quiet_frame(header_of(2, 10, 1, 0, false))}));
  RunOptions options;
  options.env["MPEGTABLES"] = dir.file("none");
  const RunResult r = run(MPEGINSPECT_BIN, {"-s", dir.file("in.mp2")}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Please check bit allocation table alloc_0\nstopped at frame 0 at byte 0 with exit status 1\n"),
            std::string::npos)
      << r.out;
}

struct ArgumentCase {
  std::vector<std::string> args;
  std::string message;
};

class InspectArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(InspectArguments, PrintMessageAndUsageAndExitOne) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), {});
  const RunResult r = run_inspect(GetParam().args, in_folder(dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("mpeginspect: " + GetParam().message + "\nusage: mpeginspect [-s | -S] inputBS\n", 0), 0u)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InspectArguments,
    ::testing::Values(ArgumentCase{{}, "no input file"}, ArgumentCase{{"-s"}, "no input file"},
                      ArgumentCase{{"-x", "in.mp2"}, "unknown option -x"},
                      ArgumentCase{{"in.mp2", "--sum"}, "unknown option --sum"},
                      ArgumentCase{{"in.mp2", "out.pcm"}, "only one input file, not also out.pcm"},
                      ArgumentCase{{"-s", "-S", "in.mp2"}, "-s and -S exclude each other"},
                      ArgumentCase{{"in.mp2", "--picture"}, "--picture needs a file name"},
                      ArgumentCase{{"--picture=", "in.mp2"}, "--picture needs a file name"}));

TEST(Inspect, HelpGoesToStandardOutput) {
  const RunResult r = run_inspect({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: mpeginspect [-s | -S] inputBS\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Inspect, NameAfterDoubleDashMayBeginWithADash) {
  TempDir dir;
  streamgen::save_binary(dir.file("-s"), streamgen::build_stream({raw_frame(3, 9, 0, false, 30)}));
  const RunResult r = run_inspect({"--", "-s"}, in_folder(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("frame 0 at byte 0\nHDR:  s=FFF, id=1, l=3,"), std::string::npos) << r.out;
}

TEST(Inspect, MissingInputFile) {
  TempDir dir;
  const RunResult r = run_inspect({"-s", dir.file("absent.mp2")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Could not find \"" + dir.file("absent.mp2") + "\".\n");
  EXPECT_EQ(r.err, "");
}

// Input that is no regular file would be counted short (a pipe gives its
// bytes once, to the first of the reads) or block (a FIFO nobody writes): it
// is refused before it is opened, as musicout refuses it. The run is bounded
// by timeout(1), where there is one, so that a regression fails instead of
// hanging.
TEST(Inspect, InputThatIsNoRegularFileIsRefused) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder"));
  const std::string timeout = find_program("timeout");
  for (const std::string& name : {dir.file("fifo"), dir.file("folder"), std::string("/dev/null")}) {
    std::vector<std::string> args = {MPEGINSPECT_BIN, "-s", name};
    if (!timeout.empty()) args.insert(args.begin(), {timeout, "10"});
    const RunResult r = run(args.front(), {args.begin() + 1, args.end()});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "\"" + name + "\" is not a regular file.\n") << name;
    EXPECT_EQ(r.err, "") << name;
  }
}

// A read that fails looks like the end of the input to the reader; the run
// says so and fails, as musicout's does. /proc/self/mem is a regular file
// whose first page cannot be read.
TEST(Inspect, FailedReadIsReportedAndFails) {
  if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem to fail a read";
  const RunResult r = run_inspect({"-s", "/proc/self/mem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not read from \"/proc/self/mem\".\n");
  EXPECT_EQ(run_musicout({"/proc/self/mem", "/dev/null"}).status, 1);
}

TEST(Inspect, EmptyFileHasNoFrame) {
  TempDir dir;
  streamgen::save_binary(dir.file("in.mp2"), {});
  const RunResult r = run_inspect({dir.file("in.mp2")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(without_first_line(r.out), "no frame found\n");
}

}  // namespace
