/*
 * Checks the stream generator against literal field positions and values of the MPEG-1 audio
 * format. The layout tests fill a Frame, pass it to build_frame or build_stream and read the
 * fields back with bits_at, so each expected offset is the sum of the field widths before it.
 * crc_over recomputes the check word without using the generator's own code. The later tests draw
 * frames from a seeded Generator or run the mkstream program. The fixture sets MPEGTABLES before
 * each test body runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "streamgen.h"
#include "support.h"

namespace {

using streamgen::Bytes;
using streamgen::Frame;
using streamgen::Header;

class Streamgen : public ::testing::Test {
 protected:
  // The last argument 0 keeps a value of MPEGTABLES that is already in the environment, so the
  // tests can be run against another table directory.
  void SetUp() override { ::setenv("MPEGTABLES", testing_support::tables_dir().c_str(), 0); }
};

// `count` bits from bit position `pos` of `bytes`, most significant first.
std::uint32_t bits_at(const Bytes& bytes, long pos, int count) {
  std::uint32_t v = 0;
  // Position 0 is the 0x80 bit of byte 0 and position 10 the 0x20 bit of byte 1. at() throws for a
  // position behind the end, so a frame that is too short fails the test. A count above 32 would
  // push the first bits out of v.
  for (int i = 0; i < count; ++i, ++pos)
    v = (v << 1) | ((bytes.at(static_cast<std::size_t>(pos / 8)) >> (7 - pos % 8)) & 1U);
  return v;
}

// Reads single bits, so count may exceed the 32 bits that bits_at can return. A count of 0 gives
// true.
bool zero_bits(const Bytes& bytes, long pos, long count) {
  for (long i = 0; i < count; ++i)
    if (bits_at(bytes, pos + i, 1) != 0) return false;
  return true;
}

// CRC-16 of ISO/IEC 11172-3 (0x8005, preset 0xFFFF), one bit at a time over
// bit ranges [first, first + count) of the frame.
std::uint32_t crc_over(const Bytes& bytes, const std::vector<std::pair<long, long>>& ranges) {
  std::uint32_t reg = 0xFFFF;
  for (const auto& [first, count] : ranges)
    for (long pos = first; pos < first + count; ++pos) {
      // The top bit has to be read before the shift drops it. From the preset 0xFFFF, a first bit
      // of 1 matches the top bit and leaves 0xFFFE, while a 0 differs and gives 0xFFFE ^ 0x8005 =
      // 0x7FFB.
      const bool feedback = ((reg & 0x8000U) != 0) != (bits_at(bytes, pos, 1) != 0);
      reg = (reg << 1) & 0xFFFFU;
      if (feedback) reg ^= 0x8005U;
    }
  return reg;
}

// Fields without a parameter keep the defaults of Header, and tests set them afterwards. Mode 0 is
// stereo, 1 joint stereo, 2 dual channel and 3 mono.
Header header(int layer, bool crc, int bitrate_index, int sampling_frequency, int mode = 0) {
  Header h;
  h.layer = layer;
  h.crc = crc;
  h.bitrate_index = bitrate_index;
  h.sampling_frequency = sampling_frequency;
  h.mode = mode;
  return h;
}

struct HeaderCase {
  const char* name;
  Header header;
  // When empty, the length has to come from the header. A value sets the length directly, which
  // free format needs.
  std::optional<int> frame_bytes;
  std::array<std::uint8_t, 4> first_bytes;
  std::size_t length;
};

TEST_F(Streamgen, FrameHasHeaderBytesAndLengthOfItsFields) {
  std::vector<HeaderCase> cases;
  // 144 * 192000 / 48000 = 576 bytes. The protection bit is inverted: 0 announces a check word,
  // hence 0xFC here and 0xFD in the unprotected cases. 0xA4 is bit rate index 10, sampling
  // frequency 1, no padding.
  cases.push_back({"Layer II protected 192 kbit/s 48 kHz", header(2, true, 10, 1), {}, {0xFF, 0xFC, 0xA4, 0x00}, 576});
  {
    Header h = header(2, false, 8, 0, 1);
    h.mode_extension = 2;
    h.padding = 1;
    h.copyright = 1;
    h.original = 1;
    h.emphasis = 1;
    cases.push_back({"Layer II joint stereo 128 kbit/s 44.1 kHz padded", h, {}, {0xFF, 0xFD, 0x82, 0x6D}, 418});
  }
  {
    Header h = header(1, true, 12, 2, 3);
    h.private_bit = 1;
    cases.push_back({"Layer I protected mono 384 kbit/s 32 kHz", h, {}, {0xFF, 0xFE, 0xC9, 0xC0}, 576});
  }
  {
    Header h = header(1, false, 14, 0);
    h.padding = 1;
    cases.push_back({"Layer I 448 kbit/s 44.1 kHz padded", h, {}, {0xFF, 0xFF, 0xE2, 0x00}, 488});
  }
  cases.push_back({"Layer II free format", header(2, false, 0, 1), 700, {0xFF, 0xFD, 0x04, 0x00}, 700});
  {
    Header h = header(2, false, 10, 1);
    // Only the ID bit changes, 0xFD to 0xF5. The length stays 576, so bit rate and sampling
    // frequency are still looked up as for ID bit 1.
    h.version = 0;
    cases.push_back({"Layer II with ID bit 0", h, {}, {0xFF, 0xF5, 0xA4, 0x00}, 576});
  }
  // The header alone would give 128 bytes. 97 is not a multiple of the 4-byte slot, which shows
  // that an explicit length is taken as it stands.
  cases.push_back({"Layer I odd explicit length", header(1, false, 4, 1, 3), 97, {0xFF, 0xFF, 0x44, 0xC0}, 97});
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.header = c.header;
    f.frame_bytes = c.frame_bytes;
    const Bytes bytes = streamgen::build_frame(f);
    // Has to be an ASSERT, because the next line forms begin() + 4 and needs at least four bytes.
    ASSERT_EQ(bytes.size(), c.length);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Bytes(c.first_bytes.begin(), c.first_bytes.end()));
  }
}

// A frame with a few allocated sub-bands and scfsi values of every kind.
Frame protected_frame(int layer, int mode, int mode_extension) {
  Frame f;
  f.header = header(layer, true, layer == 1 ? 12 : 10, 1, mode);
  f.header.mode_extension = mode_extension;
  // The sub-bands are picked to tell the bounds apart: 0 lies below every bound used here, 5 is
  // joint for bound 4 but not for bound 8, and 26 is the last sub-band of Table 3-B.2a, where 3 is
  // the largest value of the 2-bit field.
  f.allocation[0][0] = 3;
  f.allocation[1][0] = 1;
  f.allocation[0][5] = 2;
  f.allocation[1][5] = 1;  // ignored when sub-band 5 is coded jointly
  f.allocation[1][20] = 1;
  f.allocation[0][15] = 1;
  f.allocation[0][26] = 3;
  f.scfsi[0][0] = 1;
  f.scfsi[1][0] = 2;
  f.scfsi[0][5] = 3;
  f.scfsi[1][5] = 0;
  f.scfsi[1][20] = 2;
  f.scfsi[0][26] = 1;
  f.scfsi[1][26] = 3;
  return f;
}

struct CrcCase {
  const char* name;
  Frame frame;
  long protected_bits;  // covered bits behind the check word
};

TEST_F(Streamgen, CheckWordIsTheCrcOverTheProtectedBits) {
  // Layer II at 192 kbit/s and 48 kHz stereo uses Table 3-B.2a: allocation
  // fields of 4 bits in sub-bands 0-10, 3 in 11-22, 2 in 23-26.
  const std::vector<CrcCase> cases = {
      {"Layer I stereo", protected_frame(1, 0, 0), 32 * 2 * 4},
      {"Layer I joint stereo, bound 8", protected_frame(1, 1, 1), 8 * 2 * 4 + 24 * 4},
      {"Layer I mono", protected_frame(1, 3, 0), 32 * 4},
      {"Layer II stereo, seven allocated", protected_frame(2, 0, 0), 2 * 88 + 7 * 2},
      // Bound 4: sub-bands 5, 15 and 26 are shared and carry scfsi for both
      // channels; channel 1's own code in sub-band 20 is not sent.
      {"Layer II joint stereo, bound 4", protected_frame(2, 1, 0), 4 * 2 * 4 + 7 * 4 + 12 * 3 + 4 * 2 + 8 * 2},
      {"Layer II mono", protected_frame(2, 3, 0), 88 + 4 * 2},
  };
  for (const CrcCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes good = streamgen::build_frame(c.frame);
    // The check word covers the last two header bytes (bits 16-31) and then the allocation, plus
    // scfsi in Layer II. It skips the first two header bytes and its own bits 32-47. Scale factors
    // and samples lie outside the range.
    const std::uint32_t expected = crc_over(good, {{16, 16}, {48, c.protected_bits}});
    EXPECT_EQ(bits_at(good, 32, 16), expected);

    Frame wrong = c.frame;
    wrong.check = streamgen::CheckWord::wrong;
    const Bytes bad = streamgen::build_frame(wrong);
    // A wrong check word differs from the right one in its lowest bit, so it can never match by
    // chance. The bytes from 6 on, behind the check word, must stay the same.
    EXPECT_EQ(bits_at(bad, 32, 16), expected ^ 1U);
    EXPECT_EQ(Bytes(bad.begin() + 6, bad.end()), Bytes(good.begin() + 6, good.end()));
  }
}

TEST_F(Streamgen, Layer2FieldsStandInDecoderOrderWithGroupedCodes) {
  // Mono 64 kbit/s at 48 kHz selects Table 3-B.2a: in sub-band 0, code 1 is the
  // grouped 3-level quantizer (5-bit group codes), code 2 the 7-level one (3 bits).
  Frame f;
  // 144 * 64000 / 48000 = 192 bytes. Without a check word the allocation starts right behind the
  // 32 header bits and ends at 32 + 88 = 120.
  f.header = header(2, false, 4, 1, 3);
  f.allocation[0][0] = 1;
  f.allocation[0][1] = 2;
  f.scfsi[0][0] = 2;
  f.scfsi[0][1] = 0;
  // The indices are channel, part, sub-band. With scfsi 2 only part 0 of sub-band 0 is sent;
  // sub-band 1 has scfsi 0 and sends all three parts, so 4 * 6 bits fill 124-147.
  f.scalefactor[0][0][0] = 17;
  f.scalefactor[0][0][1] = 5;
  f.scalefactor[0][1][1] = 6;
  f.scalefactor[0][2][1] = 7;
  // The indices are granule, channel, row, sub-band. A granule holds three successive samples of
  // each sub-band, and a grouped quantizer packs those three into one code.
  f.samples[0][0][0][0] = 0;
  f.samples[0][0][1][0] = 1;
  f.samples[0][0][2][0] = 2;
  f.samples[0][0][0][1] = 1;
  f.samples[0][0][1][1] = 2;
  f.samples[0][0][2][1] = 3;
  f.samples[11][0][0][0] = 2;
  const Bytes b = streamgen::build_frame(f);
  ASSERT_EQ(b.size(), 192U);
  EXPECT_EQ(bits_at(b, 32, 4), 1U);
  EXPECT_EQ(bits_at(b, 36, 4), 2U);
  EXPECT_TRUE(zero_bits(b, 40, 80));  // the other 25 allocation fields
  EXPECT_EQ(bits_at(b, 120, 2), 2U);
  EXPECT_EQ(bits_at(b, 122, 2), 0U);
  EXPECT_EQ(bits_at(b, 124, 6), 17U);
  EXPECT_EQ(bits_at(b, 130, 6), 5U);
  EXPECT_EQ(bits_at(b, 136, 6), 6U);
  EXPECT_EQ(bits_at(b, 142, 6), 7U);
  EXPECT_EQ(bits_at(b, 148, 5), 21U);  // 0 + 3 * 1 + 9 * 2
  // Sub-band 1 is not grouped, so its three codes 1, 2, 3 follow one another as 001 010 011.
  EXPECT_EQ(bits_at(b, 153, 9), 0b001010011U);
  const long granule_bits = 5 + 9;
  EXPECT_EQ(bits_at(b, 148 + 11 * granule_bits, 5), 2U);
  // frame_data_bits counts from the start of the frame, header included: 148 + 12 * 14 = 316 bits.
  EXPECT_EQ(streamgen::frame_data_bits(f), 148 + 12 * granule_bits);
}

TEST_F(Streamgen, Layer2SendsTheScaleFactorsThatScfsiDoesNotRepeat) {
  struct Case {
    int scfsi;
    std::array<std::int32_t, 3> parts;  // as the decoder is to end up with them
    std::vector<std::uint32_t> sent;
  };
  const std::vector<Case> cases = {
      {0, {10, 20, 30}, {10, 20, 30}},
      {1, {10, 10, 30}, {10, 30}},
      {2, {10, 10, 10}, {10}},
      {3, {10, 30, 30}, {10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("scfsi " + std::to_string(c.scfsi));
    Frame f;
    f.header = header(2, false, 4, 1, 3);  // mono, Table 3-B.2a: 88 allocation bits
    f.allocation[0][0] = 1;
    f.scfsi[0][0] = c.scfsi;
    for (int p = 0; p < 3; ++p) f.scalefactor[0][p][0] = c.parts[p];
    // This code marks where the samples begin. Finding group code 2 directly behind the last
    // expected scale factor shows that no further one was sent.
    f.samples[0][0][0][0] = 2;
    const Bytes b = streamgen::build_frame(f);
    EXPECT_EQ(bits_at(b, 120, 2), static_cast<std::uint32_t>(c.scfsi));
    // 32 header bits, 88 allocation bits and one 2-bit scfsi come first.
    long pos = 122;
    for (const std::uint32_t v : c.sent) {
      EXPECT_EQ(bits_at(b, pos, 6), v);
      pos += 6;
    }
    EXPECT_EQ(bits_at(b, pos, 5), 2U);
    EXPECT_EQ(streamgen::frame_data_bits(f), pos + 12 * 5);
  }
}

TEST_F(Streamgen, JointSubBandCarriesCodesOnceAndScaleFactorsPerChannel) {
  {
    SCOPED_TRACE("Layer I, bound 4");
    Frame f;
    // Mode extension 0 puts the bound at 4. Allocation then takes 4 * 2 * 4 bits below the bound
    // and 28 * 4 from it on, which ends at 32 + 32 + 112 = 176.
    f.header = header(1, false, 12, 1, 1);
    f.allocation[0][4] = 2;
    f.allocation[1][4] = 9;  // not sent: sub-band 4 is coded jointly
    f.scalefactor[0][0][4] = 10;
    f.scalefactor[1][0][4] = 20;
    f.samples[0][0][0][4] = 5;
    f.samples[0][1][0][4] = 3;  // not sent
    f.samples[1][0][0][4] = 6;
    const Bytes b = streamgen::build_frame(f);
    EXPECT_TRUE(zero_bits(b, 32, 32));  // sub-bands 0-3, both channels
    EXPECT_EQ(bits_at(b, 64, 4), 2U);
    EXPECT_TRUE(zero_bits(b, 68, 108));
    EXPECT_EQ(bits_at(b, 176, 6), 10U);
    EXPECT_EQ(bits_at(b, 182, 6), 20U);
    EXPECT_EQ(bits_at(b, 188, 3), 5U);
    EXPECT_EQ(bits_at(b, 191, 3), 6U);
    EXPECT_EQ(streamgen::frame_data_bits(f), 188 + 12 * 3);
  }
  {
    SCOPED_TRACE("Layer II, bound 4, Table 3-B.2a");
    Frame f;
    f.header = header(2, false, 10, 1, 1);
    f.allocation[0][4] = 1;  // 3 levels, 5-bit group codes
    f.allocation[1][4] = 9;  // not sent
    // scfsi is sent for both channels although they share one allocation. Channel 0 sends one
    // scale factor and channel 1 three, so 4 * 6 bits run from 140 to 164.
    f.scfsi[0][4] = 2;
    f.scfsi[1][4] = 0;
    f.scalefactor[0][0][4] = 10;
    f.scalefactor[1][0][4] = 20;
    f.scalefactor[1][1][4] = 21;
    f.scalefactor[1][2][4] = 22;
    f.samples[0][0][0][4] = 1;
    f.samples[0][1][0][4] = 2;  // not sent
    const Bytes b = streamgen::build_frame(f);
    EXPECT_TRUE(zero_bits(b, 32, 32));
    EXPECT_EQ(bits_at(b, 64, 4), 1U);
    EXPECT_TRUE(zero_bits(b, 68, 68));  // sub-bands 5-26, one field each
    EXPECT_EQ(bits_at(b, 136, 2), 2U);
    EXPECT_EQ(bits_at(b, 138, 2), 0U);
    EXPECT_EQ(bits_at(b, 140, 6), 10U);
    EXPECT_EQ(bits_at(b, 146, 6), 20U);
    EXPECT_EQ(bits_at(b, 152, 6), 21U);
    EXPECT_EQ(bits_at(b, 158, 6), 22U);
    EXPECT_EQ(bits_at(b, 164, 5), 1U);
    EXPECT_EQ(streamgen::frame_data_bits(f), 164 + 12 * 5);
  }
}

struct PaddingCase {
  const char* name;
  Header header;
  // Kept as a fraction in integers, so the expected length after many frames has no rounding
  // error.
  std::uint64_t bytes_per_second_num;  // frame length = num / den bytes on average
  std::uint64_t den;
  std::size_t short_length;
  std::size_t step;  // bytes a padded frame adds
};

TEST_F(Streamgen, AutomaticPaddingAccumulatesTheFractionAt44100Hz) {
  const std::vector<PaddingCase> cases = {
      {"Layer II 128 kbit/s", header(2, false, 8, 0), 144 * 128000, 44100, 417, 1},
      {"Layer I 32 kbit/s", header(1, false, 1, 0, 3), 4 * 12 * 32000, 44100, 32, 4},
      {"Layer II 192 kbit/s at 48 kHz", header(2, false, 10, 1), 144 * 192000, 48000, 576, 1},
  };
  for (const PaddingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<streamgen::Piece> pieces;
    for (int i = 0; i < 60; ++i) {
      Frame f;
      f.header = c.header;
      pieces.emplace_back(f);
    }
    const Bytes stream = streamgen::build_stream(pieces);
    std::size_t offset = 0;
    for (std::uint64_t n = 1; n <= 60; ++n) {
      // Guards the header bytes read below. If a length was off, the walk stops here or at the
      // sync byte check instead of reading past the stream.
      ASSERT_LT(offset + 4, stream.size());
      ASSERT_EQ(stream[offset], 0xFF);
      // The padding flag is read from the stream itself, so the walk also checks that each flag
      // agrees with the real frame length.
      const bool padded = (stream[offset + 2] & 2) != 0;
      offset += c.short_length + (padded ? c.step : 0);
      // The first n frames come as close to n times the mean length as whole slots allow.
      const std::uint64_t slot_units = n * c.bytes_per_second_num / c.den / c.step;
      EXPECT_EQ(offset, slot_units * c.step) << "after frame " << n;
    }
    EXPECT_EQ(offset, stream.size());
  }
}

TEST_F(Streamgen, HexTextHasTwoCapitalDigitsPerByteAndTheChosenLineBreaks) {
  const Bytes bytes = {0x00, 0xAB, 0xFF, 0x1C, 0x9E};
  // The default format writes one line without a line end. With a line length, every line is
  // terminated, including a short or exactly full last one, while empty input gives no line at
  // all.
  EXPECT_EQ(streamgen::to_hex_text(bytes), "00ABFF1C9E");
  EXPECT_EQ(streamgen::to_hex_text(bytes, {2, false}), "00AB\nFF1C\n9E\n");
  EXPECT_EQ(streamgen::to_hex_text(bytes, {5, true}), "00ABFF1C9E\r\n");
  EXPECT_EQ(streamgen::to_hex_text(bytes, {4, true}), "00ABFF1C\r\n9E\r\n");
  EXPECT_EQ(streamgen::to_hex_text({}, {4, false}), "");

  testing_support::TempDir dir;
  streamgen::save_hex(dir.file("s.hex"), bytes, {2, true});
  EXPECT_EQ(testing_support::read_text(dir.file("s.hex")), "00AB\r\nFF1C\r\n9E\r\n");
}

TEST_F(Streamgen, StreamHoldsExactlyTheBytesWritten) {
  EXPECT_EQ(streamgen::build_stream({}), Bytes{});
  EXPECT_EQ(streamgen::build_stream({streamgen::Junk{{1, 2, 3}}}), (Bytes{1, 2, 3}));

  // The ancillary bytes follow the audio data and the frame ends in zeros.
  Frame f;
  f.header = header(1, false, 1, 1, 3);  // 32 bytes
  f.ancillary = {0xA1, 0xB2};
  Frame last = f;
  // Header and mono allocation take 20 of the 32 bytes, so 12 is the largest ancillary size that
  // fits.
  last.ancillary = Bytes(12, 0x5A);  // fills the frame to its last byte
  testing_support::TempDir dir;
  streamgen::Writer writer;
  streamgen::open_writer(writer, dir.file("s.mp1"));
  streamgen::write_frame(writer, f);
  streamgen::write_bytes(writer, {7, 7, 7});
  streamgen::write_frame(writer, last);
  // close_writer reports the bytes written, 32 + 3 + 32. The file is read only after closing.
  EXPECT_EQ(streamgen::close_writer(writer), 67U);
  const Bytes b = testing_support::read_file(dir.file("s.mp1"));
  ASSERT_EQ(b.size(), 67U);
  EXPECT_EQ(b[20], 0xA1);  // 32 + 128 bits of header and allocation
  EXPECT_EQ(b[21], 0xB2);
  EXPECT_EQ(Bytes(b.begin() + 22, b.begin() + 32), Bytes(10, 0));
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 35), (Bytes{7, 7, 7}));
  EXPECT_EQ(b.back(), 0x5A);
}

TEST_F(Streamgen, TruncatedFrameKeepsItsFirstBytesOnly) {
  Frame f;
  f.header = header(2, true, 10, 1);
  f.allocation[0][0] = 15;
  const Bytes whole = streamgen::build_frame(f);
  // Set after the whole frame was built, so both builds differ in nothing but the cut. The header
  // still describes 576 bytes, yet the next piece follows at byte 100.
  f.cut_after = 100;
  // The body of a RawFrame goes out as given, without filling up to the length its header implies.
  // This is the way to put Layer III frames into a stream.
  streamgen::RawFrame after{header(3, false, 9, 1), {1, 2, 3}};
  const Bytes stream = streamgen::build_stream({f, after});
  ASSERT_EQ(stream.size(), 100U + 4 + 3);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 100), Bytes(whole.begin(), whole.begin() + 100));
  EXPECT_EQ(Bytes(stream.begin() + 100, stream.end()), (Bytes{0xFF, 0xFB, 0x94, 0x00, 1, 2, 3}));
}

struct RefusedCase {
  const char* name;
  Frame frame;
};

TEST_F(Streamgen, ValuesWithoutPlaceInTheStreamAreRefused) {
  std::vector<RefusedCase> cases;
  Frame base;
  // Valid as it stands, so each case below is refused for the values it changes.
  base.header = header(2, false, 10, 1);
  {
    Frame f = base;
    f.allocation[0][26] = 4;  // a 2-bit field
    cases.push_back({"allocation too wide", f});
  }
  {
    Frame f = base;
    f.header.layer = 1;
    f.allocation[0][3] = 1;
    // Scale factors have 6 bits, which end at 63.
    f.scalefactor[0][0][3] = 64;
    cases.push_back({"scale factor 64", f});
  }
  {
    Frame f = base;
    f.allocation[0][0] = 1;
    // Row 2 has weight 9 in the group code, so 9 * 4 = 36 exceeds the 31 that 5 bits can hold.
    f.samples[4][0][2][0] = 4;  // group code 36 in 5 bits
    cases.push_back({"group code too wide", f});
  }
  {
    Frame f = base;
    f.header.layer = 1;
    f.header.bitrate_index = 1;
    f.header.mode = 3;
    // Allocation 14 means 15-bit samples: 32 * 15 * 12 = 5760 bits of samples alone, against a
    // frame of 32 bytes.
    for (int sb = 0; sb < 32; ++sb) f.allocation[0][sb] = 14;
    cases.push_back({"data beyond the frame", f});
  }
  {
    Frame f = base;
    f.header.bitrate_index = 0;
    cases.push_back({"free format without a length", f});
  }
  {
    Frame f = base;
    f.header.mode_extension = 4;
    cases.push_back({"mode extension 4", f});
  }
  {
    Frame f = base;
    f.header.layer = 3;
    cases.push_back({"audio data for Layer III", f});
  }
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(streamgen::build_frame(c.frame), std::invalid_argument);
  }
}

struct GeneratorCase {
  int layer;
  int mode;
  int kbps;
  int hz;
  streamgen::Content content;
  bool all_codes;
};

TEST_F(Streamgen, GeneratedFramesAreLegalAndFitTheirFrames) {
  using streamgen::Content;
  const std::vector<GeneratorCase> cases = {
      {2, 0, 192, 48000, Content::random, false}, {2, 1, 128, 44100, Content::random, true},
      {2, 3, 32, 32000, Content::loud, false},    {2, 2, 384, 44100, Content::tone, false},
      {2, 1, 48, 48000, Content::random, true},   {1, 0, 384, 48000, Content::random, false},
      {1, 1, 256, 44100, Content::loud, true},    {1, 3, 32, 32000, Content::random, false},
  };
  for (const GeneratorCase& c : cases) {
    SCOPED_TRACE("layer " + std::to_string(c.layer) + " mode " + std::to_string(c.mode) + " " + std::to_string(c.kbps) +
                 " kbit/s " + std::to_string(c.hz) + " Hz");
    streamgen::GeneratorSettings settings;
    settings.layer = c.layer;
    settings.mode = c.mode;
    // Matters for the joint stereo cases only, where it sets the bound to 8.
    settings.mode_extension = 1;
    settings.bitrate_kbps = c.kbps;
    settings.rate_hz = c.hz;
    settings.crc = true;
    settings.content = c.content;
    settings.all_codes = c.all_codes;
    streamgen::Generator g;
    streamgen::start_generator(g, settings);
    const streamgen::FrameShape& s = g.shape;
    std::set<std::array<int, 3>> used;  // channel, sub-band, code
    std::vector<streamgen::Piece> pieces;
    for (int n = 0; n < 80; ++n) {
      const Frame f = streamgen::next_frame(g);
      for (int sb = 0; sb < s.sub_band_limit; ++sb)
        for (int ch = 0; ch < (sb < s.joint_bound ? s.channels : 1); ++ch) {
          const int a = f.allocation[ch][sb];
          const int widest = c.layer == 1 ? 14 : (1 << (*s.table)[sb][0].code_bits) - 1;
          ASSERT_GE(a, 0);
          ASSERT_LE(a, widest);
          used.insert({ch, sb, a});
          // In a joint sub-band this visits every channel with channel 0's allocation, since each
          // channel still has its own scale factors and scfsi.
          for (int k = ch; k < (sb < s.joint_bound ? ch + 1 : s.channels); ++k) {
            if (a == 0) continue;
            const std::uint32_t top =
                c.layer == 1 ? (1U << (a + 1)) - 2 : static_cast<std::uint32_t>((*s.table)[sb][a].levels - 1);
            // 62 is the last usable scale factor index; 63 would fit the 6 bits but is not legal.
            for (int p = 0; p < (c.layer == 1 ? 1 : 3); ++p) ASSERT_LE(f.scalefactor[k][p][sb], 62);
            if (c.layer == 2) {
              ASSERT_LE(f.scfsi[k][sb], 3);
            }
            for (const SampleCodeArray& granule : f.samples)
              for (int row = 0; row < (c.layer == 1 ? 1 : 3); ++row) ASSERT_LE(granule[ch][row][sb], top);
          }
        }
      pieces.emplace_back(f);
    }
    // build_frame refuses data that exceeds the frame, so a clean build shows that the bits were
    // allotted within the bit rate.
    EXPECT_NO_THROW(streamgen::build_stream(pieces));
    if (c.all_codes) {
      // With all_codes set, the 80 frames drawn above must be enough to use every allocation code
      // of every coded sub-band, 0 included.
      EXPECT_GE(g.covered_after, 1);
      for (int sb = 0; sb < s.sub_band_limit; ++sb)
        for (int ch = 0; ch < (sb < s.joint_bound ? s.channels : 1); ++ch) {
          const int widest = c.layer == 1 ? 14 : (1 << (*s.table)[sb][0].code_bits) - 1;
          for (int a = 0; a <= widest; ++a) EXPECT_EQ(used.count({ch, sb, a}), 1U) << ch << " " << sb << " " << a;
        }
    }
  }
}

TEST_F(Streamgen, GeneratorRepeatsItselfForOneSeedOnly) {
  // Each call starts a fresh generator, so no state carries over from one stream to the next and
  // only the seed can make them differ.
  auto stream = [](std::uint64_t seed) {
    streamgen::GeneratorSettings settings;
    settings.seed = seed;
    streamgen::Generator g;
    streamgen::start_generator(g, settings);
    std::vector<streamgen::Piece> pieces;
    for (int n = 0; n < 3; ++n) pieces.emplace_back(streamgen::next_frame(g));
    return streamgen::build_stream(pieces);
  };
  EXPECT_EQ(stream(5), stream(5));
  EXPECT_NE(stream(5), stream(6));
}

TEST_F(Streamgen, MkstreamWritesFramesJunkAndHexText) {
  testing_support::TempDir dir;
  const testing_support::RunResult binary =
      testing_support::run(MKSTREAM_BIN, {"-o", dir.file("s.mp1"), "--layer", "1", "--bitrate", "32", "--rate", "48000",
                                          "--mode", "mono", "--frames", "3", "--junk", "3", "--layer3-every", "2"});
  ASSERT_EQ(binary.status, 0) << binary.err;
  // Three 32-byte frames, junk between them, and a 96-byte Layer III frame after the second.
  const Bytes b = testing_support::read_file(dir.file("s.mp1"));
  ASSERT_EQ(b.size(), 3 * 32 + 2 * 3 + 96U);
  // Offset 67 is the end of the second frame, so the Layer III header 0xFF 0xFB must follow it
  // directly, before any junk.
  EXPECT_EQ(b[32 + 3 + 32], 0xFF);
  EXPECT_EQ(b[32 + 3 + 32 + 1], 0xFB);

  // Repeats the first run's options and adds the hex output. The comparison with the binary file
  // holds only if two runs with equal options produce the same bytes.
  const testing_support::RunResult hex = testing_support::run(
      MKSTREAM_BIN, {"-o", dir.file("s.hex"), "--layer", "1", "--bitrate", "32", "--rate", "48000", "--mode", "mono",
                     "--frames", "3", "--junk", "3", "--layer3-every", "2", "--hex", "--hex-line", "16"});
  ASSERT_EQ(hex.status, 0) << hex.err;
  EXPECT_EQ(testing_support::read_text(dir.file("s.hex")), streamgen::to_hex_text(b, {16, false}));
}

TEST_F(Streamgen, MkstreamRefusesBadArgumentsWithItsUsage) {
  testing_support::TempDir dir;
  // Covers a missing output file, values outside the tables, a negative and an overflowing count,
  // a reversed range, an option without its value and a number that is not finite.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--frames", "3"},
           {"-o", dir.file("x"), "--bitrate", "100"},
           {"-o", dir.file("x"), "--frames", "-1"},
           {"-o", dir.file("x"), "--frames", "99999999999999999999"},
           {"-o", dir.file("x"), "--rate", "22050"},
           {"-o", dir.file("x"), "--wrong-crc", "5-2"},
           {"-o", dir.file("x"), "--mode"},
           {"-o", dir.file("x"), "--seconds", "nan"},
       }) {
    // Both the exit status 1 and the program's prefix on the error output are required, so a crash
    // does not pass as a refusal.
    const testing_support::RunResult r = testing_support::run(MKSTREAM_BIN, args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_NE(r.err.find("mkstream: "), std::string::npos) << args.back();
  }
}

}  // namespace
