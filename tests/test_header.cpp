// Frame header: decoding the 20 field bits, the derived parameters, the
// two-line print and the rate lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "decode.h"
#include "support.h"

using namespace testing_support;

namespace {

// Everything `write` prints to a stream.
std::string printed(const std::function<void(std::FILE*)>& write) {
  // A temporary file stands in for the console, because the printing code wants a FILE*. The same
  // handle is written and then read back, and fclose also deletes the file.
  std::FILE* file = std::tmpfile();
  write(file);
  std::string text;
  // A stream open for update must be repositioned between writing and reading. Without this the
  // read would also start at the end of the text and find nothing.
  std::rewind(file);
  // ch stays an int until after the EOF test, so a 0xFF byte is not taken for the end of the file.
  for (int ch = std::getc(file); ch != EOF; ch = std::getc(file)) text.push_back(static_cast<char>(ch));
  std::fclose(file);
  return text;
}

// The fields as they stand in the stream (layer code and protection bit as
// transmitted), in stream order.
struct StreamFields {
  // These are raw transmitted values, unlike FrameHeader's decoded ones: layer_code 3 means Layer
  // I, and protection_bit 0 means that a check word follows.
  std::uint32_t version, layer_code, protection_bit, bitrate_index, sampling_frequency, padding, private_bit, mode,
      mode_extension, copyright, original, emphasis;
};

// Packs the fields behind twelve sync bits. The widths below add up to 20, so the finished word
// has exactly 32 bits with the sync word on top. For example {1, 2, 0, 0xA, 0, 0, 0, 0, 0, 0, 1,
// 0} gives FF FC A0 04.
std::vector<std::uint8_t> header_bytes(const StreamFields& f) {
  std::uint32_t word = 0xFFF;
  // The mask keeps a value that is too wide from spilling into the fields already placed above it.
  const auto put = [&word](std::uint32_t value, int bits) { word = (word << bits) | (value & ((1u << bits) - 1)); };
  put(f.version, 1);
  put(f.layer_code, 2);
  put(f.protection_bit, 1);
  put(f.bitrate_index, 4);
  put(f.sampling_frequency, 2);
  put(f.padding, 1);
  put(f.private_bit, 1);
  put(f.mode, 2);
  put(f.mode_extension, 2);
  put(f.copyright, 1);
  put(f.original, 1);
  put(f.emphasis, 2);
  // Most significant byte first, the order in which the bit reader takes the bits.
  return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

// Writes `bytes` to a file and reads the sync word, the header and, for a
// protected frame, the check word back through the bit stream reader.
struct ReadBack {
  FrameHeader header;
  std::uint32_t sync = 0;
  // Stays empty for an unprotected frame, so a test can tell "no check word read" from a check
  // word of 0.
  std::optional<std::uint32_t> crc;
};

ReadBack read_back(std::vector<std::uint8_t> bytes) {
  TempDir dir;
  bytes.resize(bytes.size() + 8, 0x55);  // a tail of data behind the fields
  write_file(dir.file("frame.bin"), bytes);
  ReadBack result;
  // decode_info gets only setup, yet its results are read from result.header below: setup refers
  // to that header and does not hold a copy of it.
  FrameSetup setup{result.header, {}};
  // If opening the stream ended the run early, sync would keep its initial 0 and the callers'
  // check for 0xFFF would show it.
  capture([&] {
    BitStream stream;
    open_bit_stream_r(stream, dir.file("frame.bin"), 4096);
    // The sync word has to be consumed first, since decode_info starts at the version bit right
    // behind it.
    result.sync = getbits(stream, 12);
    decode_info(stream, setup);
    // The check word is the 16 bits directly after the header. Reading it for an unprotected frame
    // would eat payload instead, so the decoded flag decides.
    if (result.header.error_protection != 0) {
      std::uint32_t word = 0;
      buffer_CRC(stream, word);
      result.crc = word;
    }
    close_bit_stream_r(stream);
  });
  return result;
}

// ---------------------------------------------------------------------------
// decode_info and buffer_CRC

struct DecodeCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  StreamFields fields;
  // Equals 4 minus the transmitted code: code 3 gives 1, code 0 gives 4.
  std::int32_t layer;  // decoded
};

class DecodeInfo : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeInfo, ReadsEveryFieldInStreamOrder) {
  const DecodeCase& c = GetParam();
  const ReadBack got = read_back(header_bytes(c.fields));
  const StreamFields& f = c.fields;
  EXPECT_EQ(got.sync, 0xFFFu);
  EXPECT_EQ(got.header.version, static_cast<std::int32_t>(f.version));
  EXPECT_EQ(got.header.layer, c.layer);
  // The flag is the inverse of the transmitted bit. This and the layer are the only two fields
  // that decoding translates; the others come through unchanged.
  EXPECT_EQ(got.header.error_protection, f.protection_bit == 0 ? 1 : 0);
  EXPECT_EQ(got.header.bitrate_index, static_cast<std::int32_t>(f.bitrate_index));
  EXPECT_EQ(got.header.sampling_frequency, static_cast<std::int32_t>(f.sampling_frequency));
  EXPECT_EQ(got.header.padding, static_cast<std::int32_t>(f.padding));
  EXPECT_EQ(got.header.private_bit, static_cast<std::int32_t>(f.private_bit));
  EXPECT_EQ(got.header.mode, static_cast<std::int32_t>(f.mode));
  EXPECT_EQ(got.header.mode_extension, static_cast<std::int32_t>(f.mode_extension));
  EXPECT_EQ(got.header.copyright, static_cast<std::int32_t>(f.copyright));
  EXPECT_EQ(got.header.original, static_cast<std::int32_t>(f.original));
  EXPECT_EQ(got.header.emphasis, static_cast<std::int32_t>(f.emphasis));
}

// Neighbouring fields get different values in every case, so that a field
// read at the wrong place or width shows.
INSTANTIATE_TEST_SUITE_P(
    Header, DecodeInfo,
    ::testing::Values(DecodeCase{"LayerCode3IsLayerI", {1, 3, 1, 0xA, 1, 0, 1, 2, 1, 0, 1, 3}, 1},
                      DecodeCase{"LayerCode2IsLayerII", {0, 2, 0, 0x5, 2, 1, 0, 1, 2, 1, 0, 1}, 2},
                      DecodeCase{"LayerCode1IsLayerIII", {1, 1, 1, 0xE, 0, 1, 1, 3, 3, 0, 0, 2}, 3},
                      DecodeCase{"LayerCode0IsLayer4", {0, 0, 0, 0xF, 3, 0, 0, 0, 0, 1, 1, 0}, 4}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The two bytes land at offset 4, ahead of the 0x55 tail that read_back adds, so a reader that is
// off by whole bytes would pick up header bits or 0x55 instead of 0xBEEF.
TEST(Header, ProtectedFrameCheckWordFollowsHeader) {
  std::vector<std::uint8_t> bytes = header_bytes({1, 2, 0, 0xA, 0, 0, 0, 0, 0, 0, 1, 0});
  bytes.push_back(0xBE);
  bytes.push_back(0xEF);
  const ReadBack got = read_back(bytes);
  EXPECT_EQ(got.header.error_protection, 1);
  ASSERT_TRUE(got.crc.has_value());
  EXPECT_EQ(*got.crc, 0xBEEFu);
}

// ---------------------------------------------------------------------------
// hdr_to_frps and js_bound

struct FrpsCase {
  const char* name;
  std::int32_t layer, mode, mode_extension;
  // Expected results. Without joint stereo the bound equals the sub-band limit, and the limit
  // differs from 32 only for Layer II, where the allocation table sets it.
  std::int32_t channels, sub_band_limit, joint_bound;
};

class HdrToFrps : public ::testing::TestWithParam<FrpsCase> {};

TEST_P(HdrToFrps, DerivesChannelsLimitAndBound) {
  const FrpsCase& c = GetParam();
  // Has to be in place before hdr_to_frps runs, because the Layer II cases pick an allocation
  // table there.
  TablesVariable tables(tables_dir());
  FrameHeader header;
  header.layer = c.layer;
  header.mode = c.mode;
  header.mode_extension = c.mode_extension;
  header.bitrate_index = 10;  // Layer II 192 kbit/s at 44.1 kHz: table 1, limit 30 in stereo
  FrameSetup setup{header, {}};
  // Values no case expects. A fresh setup already holds 32 for both, so without this the many
  // cases expecting 32 would pass even if hdr_to_frps wrote nothing.
  setup.joint_bound = -7;
  setup.sub_band_limit = -7;
  const Outcome run = capture([&] { hdr_to_frps(setup); });
  ASSERT_FALSE(run.status.has_value()) << run.err;
  EXPECT_EQ(setup.channels, c.channels);
  EXPECT_EQ(setup.sub_band_limit, c.sub_band_limit);
  EXPECT_EQ(setup.joint_bound, c.joint_bound);
}

INSTANTIATE_TEST_SUITE_P(
    Header, HdrToFrps,
    ::testing::Values(FrpsCase{"LayerISingleChannel", 1, 3, 2, 1, 32, 32},
                      FrpsCase{"LayerIStereo", 1, 0, 3, 2, 32, 32},
                      FrpsCase{"LayerIDualChannel", 1, 2, 0, 2, 32, 32},
                      FrpsCase{"LayerIJointExt0", 1, 1, 0, 2, 32, 4},
                      FrpsCase{"LayerIJointExt1", 1, 1, 1, 2, 32, 8},
                      FrpsCase{"LayerIJointExt2", 1, 1, 2, 2, 32, 12},
                      FrpsCase{"LayerIJointExt3", 1, 1, 3, 2, 32, 16},
                      FrpsCase{"LayerIIStereoTableLimit", 2, 0, 0, 2, 30, 30},
                      FrpsCase{"LayerIIJointExt2", 2, 1, 2, 2, 30, 12},
                      // 192 kbit/s in one channel is still table 1 at 44.1 kHz.
                      FrpsCase{"LayerIISingleChannel", 2, 3, 0, 1, 30, 30},
                      FrpsCase{"LayerIIIJointExt0", 3, 1, 0, 2, 32, 0},
                      FrpsCase{"LayerIIIJointExt1", 3, 1, 1, 2, 32, 4},
                      FrpsCase{"LayerIIIJointExt2", 3, 1, 2, 2, 32, 8},
                      FrpsCase{"LayerIIIJointExt3", 3, 1, 3, 2, 32, 16},
                      FrpsCase{"Layer4Stereo", 4, 0, 1, 2, 32, 32},
                      FrpsCase{"Layer4DualChannel", 4, 2, 1, 2, 32, 32},
                      FrpsCase{"Layer4SingleChannel", 4, 3, 1, 1, 32, 32}),
    [](const ::testing::TestParamInfo<FrpsCase>& info) { return std::string(info.param.name); });

// Layer 4 has no joint stereo bounds, so the run ends there, while the Layer4 cases above pass
// because their modes never need the lookup. capture turns the exit into a status the test can
// compare.
TEST(Header, JointStereoLayer4EndsWithStatusOne) {
  FrameHeader header;
  header.layer = 4;
  header.mode = 1;
  header.mode_extension = 2;
  FrameSetup setup{header, {}};
  const Outcome run = capture([&] { hdr_to_frps(setup); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "js_bound bad layer/modext (4/2)\n");
  EXPECT_EQ(run.out, "");
}

TEST(Header, JsBoundRefusesValuesOutsideItsTable) {
  // Layers below the table, then an extension past each end of 0 to 3.
  for (const auto& [layer, ext] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 1}, {2, 4}, {1, -1}}) {
    // The init-captures copy the values, since C++17 does not let a lambda capture structured
    // bindings by name.
    const Outcome run = capture([layer = layer, ext = ext] { js_bound(layer, ext); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "js_bound bad layer/modext (" + std::to_string(layer) + "/" + std::to_string(ext) + ")\n");
  }
}

// ---------------------------------------------------------------------------
// WriteHdr

TEST(WriteHdr, LayerIIFrameAfterItsTableLine) {
  TablesVariable tables(tables_dir());
  FrameHeader header;
  // Layer II, no CRC, 192 kbit/s, 44.1 kHz, joint stereo, bound 8.
  header.version = 1;
  header.layer = 2;
  header.bitrate_index = 10;
  header.mode = 1;
  header.mode_extension = 1;
  header.original = 1;
  header.emphasis = 3;
  FrameSetup setup{header, {}};
  // Must come before WriteHdr, which prints the limit, bound and channel count stored here. It is
  // captured because choosing a Layer II table prints a line of its own.
  const Outcome run = capture([&] { hdr_to_frps(setup); });
  EXPECT_EQ(run.out, "using bit allocation table alloc_1\n");
  EXPECT_EQ(printed([&](std::FILE* out) { WriteHdr(setup, out); }),
            "HDR:  s=FFF, id=1, l=2, ep=1, br=A, sf=0, pd=0, pr=0, m=1, js=1, c=0, o=1, e=3\n"
            "layer=II, tot bitrate=192, sfrq=44.1, mode=j-stereo, sblim=30, jsbd=8, ch=2\n");
}

struct PrintCase {
  const char* name;
  FrameHeader header;
  std::string text;
};

class WriteHdrPrint : public ::testing::TestWithParam<PrintCase> {};

// The case is const while setup needs a header it may write to, hence the copy. No case is Layer
// II, so no tables directory is set up; a Layer II case would need one.
TEST_P(WriteHdrPrint, PrintsTwoLines) {
  const PrintCase& c = GetParam();
  FrameHeader header = c.header;
  FrameSetup setup{header, {}};
  hdr_to_frps(setup);
  EXPECT_EQ(printed([&](std::FILE* out) { WriteHdr(setup, out); }), c.text);
}

// Fields: version, layer, error_protection, bitrate_index, sampling_frequency,
// padding, private_bit, mode, mode_extension, copyright, original, emphasis.
INSTANTIATE_TEST_SUITE_P(
    Header, WriteHdrPrint,
    ::testing::Values(
        PrintCase{"ProtectedLayerIShowsBitZero",
                  {1, 1, 1, 14, 1, 1, 1, 3, 0, 1, 0, 1},
                  "HDR:  s=FFF, id=1, l=1, ep=0, br=E, sf=1, pd=1, pr=1, m=3, js=0, c=1, o=0, e=1\n"
                  "layer=I, tot bitrate=448, sfrq=48.0, mode=single-ch, sblim=32, jsbd=32, ch=1\n"},
        PrintCase{"LayerIIIJointStereo",
                  {0, 3, 0, 1, 2, 0, 0, 1, 2, 0, 0, 0},
                  "HDR:  s=FFF, id=0, l=3, ep=1, br=1, sf=2, pd=0, pr=0, m=1, js=2, c=0, o=0, e=0\n"
                  "layer=III, tot bitrate=32, sfrq=32.0, mode=j-stereo, sblim=32, jsbd=8, ch=2\n"},
        PrintCase{"ReservedFrequencyIsZero",
                  {1, 1, 0, 0, 3, 0, 0, 2, 0, 0, 0, 2},
                  "HDR:  s=FFF, id=1, l=1, ep=1, br=0, sf=3, pd=0, pr=0, m=2, js=0, c=0, o=0, e=2\n"
                  "layer=I, tot bitrate=0, sfrq=0.0, mode=dual-ch, sblim=32, jsbd=32, ch=2\n"},
        // No table row for layer 4 and no column for index 15: "?" and 0.
        PrintCase{"Layer4PrintsQuestionMarkAndRateZero",
                  {1, 4, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0},
                  "HDR:  s=FFF, id=1, l=4, ep=1, br=5, sf=0, pd=0, pr=0, m=0, js=0, c=0, o=0, e=0\n"
                  "layer=?, tot bitrate=0, sfrq=44.1, mode=stereo, sblim=32, jsbd=32, ch=2\n"},
        PrintCase{"BitrateIndex15PrintsRateZero",
                  {1, 1, 0, 15, 0, 0, 0, 3, 0, 0, 0, 0},
                  "HDR:  s=FFF, id=1, l=1, ep=1, br=F, sf=0, pd=0, pr=0, m=3, js=0, c=0, o=0, e=0\n"
                  "layer=I, tot bitrate=0, sfrq=44.1, mode=single-ch, sblim=32, jsbd=32, ch=1\n"}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

// hdr_to_frps is not called, so sblim, jsbd and ch show the defaults of a fresh setup. The first
// line prints the raw values in hexadecimal (99 as 63, -3 as FFFFFFFD), while each lookup in the
// second falls back to "?" or 0.
TEST(WriteHdr, FieldsNoHeaderCanHoldStayInsideTheTables) {
  FrameHeader header{1, -3, 0, 99, -1, 0, 0, 7, 0, 0, 0, 0};
  FrameSetup setup{header, {}};
  EXPECT_EQ(printed([&](std::FILE* out) { WriteHdr(setup, out); }),
            "HDR:  s=FFF, id=1, l=FFFFFFFD, ep=1, br=63, sf=FFFFFFFF, pd=0, pr=0, m=7, js=0, c=0, o=0, e=0\n"
            "layer=?, tot bitrate=0, sfrq=0.0, mode=?, sblim=32, jsbd=32, ch=1\n");
}

// ---------------------------------------------------------------------------
// Lookups

TEST(Lookups, BitrateIndexFindsFirstMatchOrReports) {
  struct Case {
    int layer, rate, index;
  };
  std::int32_t index = 0;
  for (const Case& c : {Case{2, 192, 10}, Case{2, 0, 0}, Case{1, 448, 14}, Case{3, 40, 2}, Case{2, 384, 14}}) {
    const Outcome run = capture([&] { index = BitrateIndex(c.layer, c.rate); });
    EXPECT_EQ(index, c.index) << c.rate;
    EXPECT_EQ(run.err, "");
  }
  // A rate is legal only within its own layer: 40 is found for Layer III but not Layer I, and 384
  // for Layer II but not Layer III. Layers 0 and 4 have no rates at all, not even 0.
  for (const Case& c : {Case{1, 40, -1}, Case{2, 33, -1}, Case{3, 384, -1}, Case{4, 32, -1}, Case{0, 0, -1}}) {
    const Outcome run = capture([&] { index = BitrateIndex(c.layer, c.rate); });
    EXPECT_EQ(index, -1) << c.rate;
    EXPECT_EQ(run.err, "BitrateIndex: " + std::to_string(c.rate) + " (layer " + std::to_string(c.layer) +
                           ") is not a legal bitrate\n");
  }
}

TEST(Lookups, SmpFrqIndexKnowsThreeRates) {
  std::int32_t index = 0;
  for (const auto& [rate, expected] : std::vector<std::pair<long, int>>{{44100, 0}, {48000, 1}, {32000, 2}}) {
    const Outcome run = capture([&, rate = rate] { index = SmpFrqIndex(rate); });
    EXPECT_EQ(index, expected) << rate;
    EXPECT_EQ(run.err, "");
  }
  // Rates are in Hz, so 44 is refused. The last value does not fit in 32 bits and must still
  // appear in full in the message.
  for (const long rate : {0L, 44L, 22050L, -48000L, 4410000000L}) {
    const Outcome run = capture([&] { index = SmpFrqIndex(rate); });
    EXPECT_EQ(index, -1) << rate;
    EXPECT_EQ(run.err, "SmpFrqIndex: " + std::to_string(rate) + " is not a legal sample rate\n");
  }
}

// After blanks and at most one sign, the next character alone decides: a digit gives nonzero, and
// whatever follows it is ignored, as in "5abc".
TEST(Lookups, NumericQLooksAtOneCharacterAfterBlanksAndSign) {
  for (const char* text : {" \t\n\v\f\r-7", "5abc", "+0", "0", "-12x"}) EXPECT_NE(NumericQ(text), 0) << text;
  // A blank or second sign after the sign fails, as does a leading point. The last literal is
  // split so that the 1 is not read as part of the hex escape; its first byte is negative where
  // char is signed.
  for (const char* text : {"", "-", "+", "a1", "- 1", "+-1", " ", ".5", "\x80" "1"})
    EXPECT_EQ(NumericQ(text), 0) << text;
}

}  // namespace
