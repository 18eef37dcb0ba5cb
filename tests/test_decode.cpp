// Side information and sample decoding of Layer I and Layer II frames, fed
// from small bit fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "decode.h"
#include "support.h"

using namespace testing_support;

namespace {

// Fields of a fixture, most significant bit first, as they stand in a frame.
class Bits {
 public:
  // Appends the low `width` bits of the value, highest first, and drops higher bits without
  // notice; put(5, 3) appends 1, 0, 1. Returning the object lets calls be chained in the order in
  // which the fields are to be read.
  Bits& put(std::uint32_t value, int width) {
    for (int b = width - 1; b >= 0; --b) bits_.push_back(((value >> b) & 1u) != 0);
    return *this;
  }
  std::int32_t size() const { return static_cast<std::int32_t>(bits_.size()); }
  // Zero bytes after the fields keep the file binary and the reader on data.
  std::vector<std::uint8_t> bytes() const {
    // The bit count is rounded up to whole bytes before the spare ones are added: 30 bits give 4 +
    // 16 = 20 bytes. The unused low bits of a last partial byte stay zero.
    std::vector<std::uint8_t> out((bits_.size() + 7) / 8 + 16, 0);
    // Bit i goes to byte i / 8, counted from the top of that byte: bit 10 sets mask 0x20 of byte
    // 1.
    for (std::size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// A stream over the fixture; the folder must outlive it.
struct Fixture {
  // Declared before the stream because members are destroyed in reverse order: the destructor body
  // closes the stream first, and the folder goes last.
  TempDir dir;
  BitStream stream;
  // Writes the bits to a file and opens the stream on it, with nothing read yet, so positions
  // reported by sstell count from the first field. The buffer size of 4096 is far above the
  // largest fixture here, which is 34 bytes.
  explicit Fixture(const Bits& bits) {
    const std::string name = dir.file("frame.bin");
    write_file(name, bits.bytes());
    testing::internal::CaptureStdout();  // the reader names the file's kind
    open_bit_stream_r(stream, name, 4096);
    // Ends the capture and drops the text. Google Test allows one stdout capture at a time, so
    // each capture has to be closed before the next fixture opens its stream.
    testing::internal::GetCapturedStdout();
  }
  ~Fixture() { close_bit_stream_r(stream); }
};

FrameSetup make_setup(FrameHeader& header, int channels, int joint_bound, int sub_band_limit) {
  FrameSetup setup{header, nullptr, -1, channels, joint_bound, sub_band_limit};
  return setup;
}

// A Layer II table in the standard's pattern: 4-bit allocation codes below
// `limit`; code 1 is 3 levels grouped in 5 bits, 2 is 5 levels in 7 bits,
// 3 is 7 levels, 4 is 9 levels grouped in 10 bits, code k >= 5 is class k - 1
// with 2^(k-1) - 1 levels; code 15 of sub-band 0 is 65535 levels.
std::unique_ptr<AllocTable> make_table(int limit) {
  auto table = std::make_unique<AllocTable>();
  for (int sb = 0; sb < limit; ++sb) {
    // Entries are written as levels, code bits, grouping, quantizer class. Grouping 3 marks three
    // separate codes, and the 0 used here marks one code that holds three samples.
    auto& row = (*table)[sb];
    row[0].code_bits = 4;
    row[1] = {3, 5, 0, 0};
    row[2] = {5, 7, 0, 1};
    row[3] = {7, 3, 3, 2};
    row[4] = {9, 10, 0, 3};
    // For k = 5 this gives 15 levels in 4 bits, class 4; for k = 15 it gives 16383 levels in 14
    // bits, class 14.
    for (int k = 5; k < 16; ++k) row[k] = {(1 << (k - 1)) - 1, k - 1, 3, k - 1};
  }
  (*table)[0][15] = {65535, 16, 3, 16};
  return table;
}

// Sets each element of a two-level array (channel, sub-band) or a three-level one (channel, row or
// part, sub-band). Tests fill with a value that the decoder would not produce at the places
// checked, to tell a written element from one left alone.
template <class Array, class Value>
void fill_all(Array& array, Value value) {
  for (auto& a : array)
    for (auto& b : a) {
      // The loop variable is a reference, for which is_arithmetic is false, so decay_t is needed
      // to see the element type. With if constexpr only the branch that fits the array is
      // compiled: numbers have no fill, and inner arrays take no single number.
      if constexpr (std::is_arithmetic_v<std::decay_t<decltype(b)>>)
        b = value;
      else
        b.fill(value);
    }
}

// ---------------------------------------------------------------------------
// Constant tables

TEST(ScaleFactorTable, HoldsPrintedValuesAndMarksIndex63) {
  // The values follow 2^(1 - i/3), so three steps halve the factor: index 0 is 2, index 3 is 1,
  // index 6 is 0.5.
  EXPECT_EQ(multiple[0], 2.0);
  EXPECT_EQ(multiple[1], 1.5874010519682);
  EXPECT_EQ(multiple[2], 1.25992104989487);
  EXPECT_EQ(multiple[3], 1.0);
  EXPECT_EQ(multiple[4], 0.7937005259841);
  EXPECT_EQ(multiple[6], 0.5);
  EXPECT_EQ(multiple[48], 0.00003051757813);  // half up from 0.000030517578125
  EXPECT_EQ(multiple[62], 0.00000120155435);
  // Index 63 lies off the curve, which would give 2^-20 there. It is the index that sub-bands
  // without an allocation receive, and the loop below stops before it.
  EXPECT_EQ(multiple[63], 1e-20);
  for (int i = 0; i < 63; ++i) {
    // The bound is half a unit in the fourteenth decimal place. Index 48 misses the exact power by
    // just that half unit, so the added 1e-20 is needed to absorb the rounding of the stored
    // double.
    const long double exact = std::exp2l(1.0L - i / 3.0L);
    EXPECT_LE(std::fabs(static_cast<long double>(multiple[i]) - exact), 5e-15L + 1e-20L) << "index " << i;
  }
}

TEST(DequantizationTables, MatchQuantizerFormulasToElevenPlaces) {
  // Class q serves `levels` steps coded in x bits: C = 2^x / L, D = (2^x - L + 1) / 2^x.
  const std::array<int, 17> levels = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
  for (int q = 0; q < 17; ++q) {
    // Finds the smallest x with 2^x >= L. For 9 levels x is 4, which gives 16/9 for the first
    // table and (16 - 9 + 1)/16 = 0.5 for the second.
    int x = 0;
    while ((1 << x) < levels[q]) ++x;
    const double p = std::ldexp(1.0, x);
    // One unit in the eleventh place is allowed, so that both cut and rounded table entries pass.
    EXPECT_NEAR(c[q], p / levels[q], 1e-11) << "class " << q;
    EXPECT_NEAR(d[q], (p - levels[q] + 1) / p, 1e-11) << "class " << q;
  }
  // Cut, not rounded.
  EXPECT_EQ(c[3], 1.77777777777);
  EXPECT_EQ(c[4], 1.06666666666);
  // The exact value is 2/8192 = 0.000244140625, held here with its last place taken half up.
  EXPECT_EQ(d[13], 0.00024414063);
}

// ---------------------------------------------------------------------------
// Layer I

TEST(LayerIBitAlloc, JointBoundFourReadsEightCodesThenTwentyEightShared) {
  FrameHeader header;
  const FrameSetup setup = make_setup(header, 2, 4, 32);
  Bits bits;
  // Below the bound the two channels alternate within each sub-band. The codes sb and 15 - sb
  // differ in each sub-band, so swapped channels would be noticed.
  for (int sb = 0; sb < 4; ++sb) bits.put(sb, 4).put(15 - sb, 4);
  for (int sb = 4; sb < 32; ++sb) bits.put(sb % 16, 4);
  Fixture f(bits);
  AllocationArray allocation{};
  I_decode_bitalloc(f.stream, allocation, setup);
  // 4 sub-bands with 2 codes and 28 with one make 36 codes of 4 bits. Checking the position proves
  // that nothing beyond the fields was consumed.
  EXPECT_EQ(sstell(f.stream), 36 * 4);
  for (int sb = 0; sb < 4; ++sb) {
    EXPECT_EQ(allocation[0][sb], sb);
    EXPECT_EQ(allocation[1][sb], 15 - sb);
  }
  for (int sb = 4; sb < 32; ++sb) {
    EXPECT_EQ(allocation[0][sb], sb % 16) << sb;
    EXPECT_EQ(allocation[1][sb], sb % 16) << sb;
  }
}

TEST(LayerIScale, ReadsPerChannelWhereAllocatedElse63) {
  FrameHeader header;
  const FrameSetup setup = make_setup(header, 2, 4, 32);
  AllocationArray allocation{};
  allocation[0][0] = 3;   // channel 0 only
  allocation[1][1] = 5;   // channel 1 only
  allocation[0][20] = 2;  // shared above the bound: both copies read their own
  allocation[1][20] = 2;
  Bits bits;
  // The indexes stand in sub-band order, channel 0 before channel 1: 11 for (0,0), 22 for (1,1),
  // then 33 and 44 for the two channels of sub-band 20. Unallocated places have no field in the
  // stream.
  bits.put(11, 6).put(22, 6).put(33, 6).put(44, 6);
  Fixture f(bits);
  ScalefactorArray scalefactor;
  // The 7 lies outside the values expected in part 0, so it shows both that part 0 is written
  // throughout and that other parts are left alone.
  fill_all(scalefactor, 7);
  I_decode_scale(f.stream, allocation, scalefactor, setup);
  EXPECT_EQ(sstell(f.stream), 24);
  for (int sb = 0; sb < 32; ++sb) {
    const int want0 = sb == 0 ? 11 : sb == 20 ? 33 : 63;
    const int want1 = sb == 1 ? 22 : sb == 20 ? 44 : 63;
    EXPECT_EQ(scalefactor[0][0][sb], want0) << sb;
    EXPECT_EQ(scalefactor[1][0][sb], want1) << sb;
    EXPECT_EQ(scalefactor[0][1][sb], 7);  // parts 1 and 2 are not Layer I's
    EXPECT_EQ(scalefactor[1][2][sb], 7);
  }
}

TEST(LayerISamples, CodeWidthIsAllocationPlusOneAndSharedCodesAreReadOnce) {
  FrameHeader header;
  const FrameSetup setup = make_setup(header, 2, 4, 32);
  AllocationArray allocation{};
  allocation[0][0] = 15;  // the unused code: 16-bit samples
  allocation[1][0] = 1;
  allocation[1][3] = 4;
  allocation[0][10] = allocation[1][10] = 6;
  Bits bits;
  // Fields in reading order: allocation 15 takes 16 bits, 1 takes 2 bits, 4 takes 5 bits, and the
  // shared allocation 6 takes 7 bits once for both channels.
  bits.put(0xBEEF, 16).put(2, 2).put(21, 5).put(100, 7);
  Fixture f(bits);
  SampleCodeArray code;
  fill_all(code, 99u);
  I_buffer_sample(f.stream, code, allocation, setup);
  EXPECT_EQ(sstell(f.stream), 16 + 2 + 5 + 7);
  EXPECT_EQ(code[0][0][0], 0xBEEFu);
  EXPECT_EQ(code[1][0][0], 2u);
  EXPECT_EQ(code[1][0][3], 21u);
  EXPECT_EQ(code[0][0][10], 100u);
  EXPECT_EQ(code[1][0][10], 100u);
  // Sub-bands without an allocation are written as 0 and do not keep the earlier 99.
  EXPECT_EQ(code[0][0][3], 0u);
  EXPECT_EQ(code[0][0][31], 0u);
  EXPECT_EQ(code[0][1][0], 99u);  // rows 1 and 2 untouched
}

// An allocation a stands for codes of a + 1 bits. The expected fraction is compared exactly, so it
// must be written as an expression that rounds to the same double as the decoder's result.
struct LayerICase {
  int allocation;
  std::uint32_t code;
  double fraction;
};

class LayerIDequantize : public ::testing::TestWithParam<LayerICase> {};

TEST_P(LayerIDequantize, GivesStandardLevel) {
  FrameHeader header;
  const FrameSetup setup = make_setup(header, 1, 32, 32);
  AllocationArray allocation{};
  SampleCodeArray code{};
  FractionArray fraction;
  // The 5.0 separates a fraction that was set to zero (sub-band 8) from one that was never written
  // (channel 1).
  fill_all(fraction, 5.0);
  allocation[0][7] = GetParam().allocation;
  code[0][0][7] = GetParam().code;
  I_dequantize_sample(code, fraction, allocation, setup);
  EXPECT_EQ(fraction[0][0][7], GetParam().fraction);
  EXPECT_EQ(fraction[0][0][8], 0.0);  // no allocation
  EXPECT_EQ(fraction[1][0][7], 5.0);  // channel 1 not in use
}

// The top bit of the code is inverted and the result read as a two's complement fraction; then one
// step is added and the sum scaled. For allocation 3, code 10 is 1010, which becomes 0010 = 0.25;
// adding 0.125 and multiplying by 16/15 gives 0.4. Code 7 becomes 1111 = -0.125, and the added
// step brings it to 0.
INSTANTIATE_TEST_SUITE_P(Examples, LayerIDequantize,
                         ::testing::Values(LayerICase{3, 10, 0.4},               // (0.25 + 0.125) * 16/15
                                           LayerICase{3, 7, 0.0},                // the middle code
                                           LayerICase{3, 0, -0.875 * 16 / 15},   // the lowest level
                                           LayerICase{3, 15, 16.0 / 15.0},       // all ones: just above the top
                                           LayerICase{1, 2, 0.5 * 4 / 3},        // two-bit codes
                                           LayerICase{15, 0, (-1.0 + 1.0 / 32768) * 65536 / 65535}));

TEST(LayerIDenormalize, MultipliesByScaleFactorOfPartZero) {
  FrameHeader header;
  const FrameSetup setup = make_setup(header, 2, 32, 32);
  FractionArray fraction{};
  ScalefactorArray scalefactor{};
  fraction[0][0][0] = 0.75;
  scalefactor[0][0][0] = 63;
  fraction[1][0][5] = -0.25;
  scalefactor[1][0][5] = 0;
  fraction[1][0][6] = 0.3;
  scalefactor[1][0][6] = 3;
  // If part 1 were used by mistake, index 0 would double the value to 0.6; index 3 of part 0
  // multiplies by 1 and leaves 0.3.
  scalefactor[1][1][6] = 0;  // another part: not Layer I's
  I_denormalize_sample(fraction, scalefactor, setup);
  EXPECT_EQ(fraction[0][0][0], 0.75 * 1e-20);
  EXPECT_EQ(fraction[1][0][5], -0.5);
  EXPECT_EQ(fraction[1][0][6], 0.3);
}

// ---------------------------------------------------------------------------
// Layer II side information

TEST(LayerIIBitAlloc, LimitEightBoundSixteenReadsBothChannelsBelowLimitOnly) {
  FrameHeader header;
  // Built in a lambda so that the setup can be const although its table is assigned after
  // construction.
  const FrameSetup setup = [&] {
    FrameSetup s = make_setup(header, 2, 16, 8);
    s.alloc = make_table(8);
    return s;
  }();
  Bits bits;
  // The limit of 8 comes before the bound of 16, so no sub-band reaches the shared codes: each of
  // the eight has two.
  for (int sb = 0; sb < 8; ++sb) bits.put(sb + 1, 4).put(14 - sb, 4);
  Fixture f(bits);
  AllocationArray allocation;
  // Sub-bands from 8 up must be set to 0 by the reader, which a zeroed array would not show.
  fill_all(allocation, 9);
  II_decode_bitalloc(f.stream, allocation, setup);
  EXPECT_EQ(sstell(f.stream), 8 * 2 * 4);
  for (int sb = 0; sb < 32; ++sb) {
    EXPECT_EQ(allocation[0][sb], sb < 8 ? sb + 1 : 0) << sb;
    EXPECT_EQ(allocation[1][sb], sb < 8 ? 14 - sb : 0) << sb;
  }
}

TEST(LayerIIBitAlloc, CodesFromBoundToLimitAreReadOnceForBothChannels) {
  FrameHeader header;
  FrameSetup setup = make_setup(header, 2, 4, 8);
  setup.alloc = make_table(8);
  (*setup.alloc)[1][0].code_bits = 2;  // width comes from entry 0 of each row
  (*setup.alloc)[6][0].code_bits = 3;
  Bits bits;
  // Sub-bands 0 to 3 have a pair of codes each, with sub-band 1 using 2 bits; the next line holds
  // the single codes of sub-bands 4 to 7, with sub-band 6 using 3 bits.
  bits.put(1, 4).put(2, 4).put(3, 2).put(1, 2).put(5, 4).put(6, 4).put(7, 4).put(8, 4);
  bits.put(9, 4).put(10, 4).put(5, 3).put(12, 4);
  Fixture f(bits);
  AllocationArray allocation{};
  II_decode_bitalloc(f.stream, allocation, setup);
  EXPECT_EQ(sstell(f.stream), 6 * 4 + 2 * 2 + 3 * 4 + 3);
  const std::array<int, 8> want0 = {1, 3, 5, 7, 9, 10, 5, 12};
  const std::array<int, 8> want1 = {2, 1, 6, 8, 9, 10, 5, 12};
  for (int sb = 0; sb < 8; ++sb) {
    EXPECT_EQ(allocation[0][sb], want0[sb]) << sb;
    EXPECT_EQ(allocation[1][sb], want1[sb]) << sb;
  }
}

TEST(LayerIIBitAlloc, SingleChannelReadsOneCodePerSubBandAndLeavesChannelOne) {
  FrameHeader header;
  FrameSetup setup = make_setup(header, 1, 27, 27);
  setup.alloc = make_table(27);
  Bits bits;
  for (int sb = 0; sb < 27; ++sb) bits.put(sb % 16, 4);
  Fixture f(bits);
  AllocationArray allocation;
  // The 9 must be replaced in channel 0, also above the limit, and must survive in channel 1,
  // which a single-channel frame does not touch.
  fill_all(allocation, 9);
  II_decode_bitalloc(f.stream, allocation, setup);
  EXPECT_EQ(sstell(f.stream), 27 * 4);
  for (int sb = 0; sb < 32; ++sb) {
    EXPECT_EQ(allocation[0][sb], sb < 27 ? sb % 16 : 0) << sb;
    EXPECT_EQ(allocation[1][sb], 9) << sb;
  }
}

// One value of the selection field, the number of 6-bit scale factors that follow it, and the
// index each of the three parts ends up with.
struct ScfsiCase {
  std::uint32_t scfsi;
  int values_read;
  std::array<int, 3> parts;  // of the transmitted values 10, 20, 30
};

class LayerIIScaleSelection : public ::testing::TestWithParam<ScfsiCase> {};

TEST_P(LayerIIScaleSelection, PlacesTransmittedValuesInParts) {
  const ScfsiCase& k = GetParam();
  FrameHeader header;
  FrameSetup setup = make_setup(header, 1, 32, 4);
  setup.alloc = make_table(4);
  AllocationArray allocation{};
  // Only this sub-band is allocated, so the stream holds one selection field and its scale factors
  // and nothing else.
  allocation[0][2] = 5;
  Bits bits;
  bits.put(k.scfsi, 2);
  for (int v = 0; v < k.values_read; ++v) bits.put(10 * (v + 1), 6);
  Fixture f(bits);
  ScfsiArray scfsi{};
  ScalefactorArray scalefactor{};
  II_decode_scale(f.stream, scfsi, allocation, scalefactor, setup);
  EXPECT_EQ(sstell(f.stream), 2 + 6 * k.values_read);
  EXPECT_EQ(scfsi[0][2], static_cast<int>(k.scfsi));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(scalefactor[0][p][2], k.parts[p]) << "part " << p;
}

// Selection 0 sends a value for each part; 1 shares the first between parts 0 and 1; 2 sends one
// for all; 3 shares the second between parts 1 and 2. With selection 3 the values 10 and 20 thus
// become 10, 20, 20.
INSTANTIATE_TEST_SUITE_P(AllSelections, LayerIIScaleSelection,
                         ::testing::Values(ScfsiCase{0, 3, {10, 20, 30}}, ScfsiCase{1, 2, {10, 10, 20}},
                                           ScfsiCase{2, 1, {10, 10, 10}}, ScfsiCase{3, 2, {10, 20, 20}}));

TEST(LayerIIScale, AllSelectionFieldsComeBeforeAllScaleFactors) {
  FrameHeader header;
  FrameSetup setup = make_setup(header, 2, 30, 30);
  setup.alloc = make_table(30);
  AllocationArray allocation{};
  allocation[0][0] = 1;  // channel 0 only: one field, channel 1 gets 63
  allocation[0][29] = 2;
  allocation[1][29] = 3;
  Bits bits;
  bits.put(2, 2).put(1, 2).put(3, 2);  // scfsi of (0,0), (0,29), (1,29)
  bits.put(5, 6);                      // (0,0): one value
  bits.put(6, 6).put(7, 6);            // (0,29): scfsi 1
  bits.put(8, 6).put(9, 6);            // (1,29): scfsi 3
  Fixture f(bits);
  ScfsiArray scfsi;
  // Prefilled with nonzero values, so the zeros and 63s expected above the limit must come from
  // the call.
  fill_all(scfsi, 2);
  ScalefactorArray scalefactor;
  fill_all(scalefactor, 1);
  II_decode_scale(f.stream, scfsi, allocation, scalefactor, setup);
  EXPECT_EQ(sstell(f.stream), 3 * 2 + 5 * 6);
  EXPECT_EQ(scfsi[0][0], 2);
  EXPECT_EQ(scfsi[0][29], 1);
  EXPECT_EQ(scfsi[1][29], 3);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(scalefactor[0][p][0], 5);
    EXPECT_EQ(scalefactor[1][p][0], 63);
    EXPECT_EQ(scalefactor[0][p][29], p < 2 ? 6 : 7);
    EXPECT_EQ(scalefactor[1][p][29], p < 1 ? 8 : 9);
  }
  // Sub-bands at or above the limit: scfsi 0 and scale factor 63 in every part.
  for (int sb = 30; sb < 32; ++sb)
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(scfsi[ch][sb], 0);
      for (int p = 0; p < 3; ++p) EXPECT_EQ(scalefactor[ch][p][sb], 63);
    }
}

// ---------------------------------------------------------------------------
// Layer II samples

TEST(LayerIISamples, GroupedThreeLevelCode21GivesCodesZeroOneTwo) {
  FrameHeader header;
  FrameSetup setup = make_setup(header, 1, 32, 4);
  setup.alloc = make_table(4);
  AllocationArray allocation{};
  allocation[0][1] = 1;
  Bits bits;
  // A group code holds its first sample in the lowest base-3 digit: 21 = 0 + 1 * 3 + 2 * 9, so the
  // rows receive 0, 1 and 2.
  bits.put(21, 5);
  Fixture f(bits);
  SampleCodeArray code{};
  II_buffer_sample(f.stream, code, allocation, setup);
  EXPECT_EQ(sstell(f.stream), 5);
  EXPECT_EQ(code[0][0][1], 0u);
  EXPECT_EQ(code[0][1][1], 1u);
  EXPECT_EQ(code[0][2][1], 2u);

  FractionArray fraction{};
  II_dequantize_sample(code, allocation, fraction, setup);
  // Code 0 in 2 bits reads as -1 once its top bit is inverted; (-1 + 0.5) * 1.33333333333 gives
  // this value. The final 5 comes from the table constant having eleven decimals, so -2.0 / 3
  // would not compare equal.
  EXPECT_EQ(fraction[0][0][1], -0.666666666665);
  EXPECT_EQ(fraction[0][1][1], 0.0);
  EXPECT_EQ(fraction[0][2][1], 0.666666666665);
}

TEST(LayerIISamples, JointCodesReadOnceAndCopiedAndLimitGivesZeros) {
  FrameHeader header;
  FrameSetup setup = make_setup(header, 2, 2, 27);
  setup.alloc = make_table(27);
  AllocationArray allocation{};
  allocation[0][0] = 3;   // 7 levels, three 3-bit codes
  allocation[1][1] = 2;   // 5 levels grouped in 7 bits
  allocation[0][5] = allocation[1][5] = 4;  // 9 levels grouped in 10 bits, shared
  Bits bits;
  bits.put(1, 3).put(2, 3).put(6, 3);
  // The base-5 digits 4, 3, 2 make 69, and the base-9 digits 8, 0, 5 on the next line make 413.
  // The first digit is the code of row 0.
  bits.put(4 + 3 * 5 + 2 * 25, 7);
  bits.put(8 + 0 * 9 + 5 * 81, 10);
  Fixture f(bits);
  SampleCodeArray code;
  fill_all(code, 77u);
  II_buffer_sample(f.stream, code, allocation, setup);
  EXPECT_EQ(sstell(f.stream), 9 + 7 + 10);
  const std::array<std::uint32_t, 3> sb0 = {1, 2, 6}, sb1 = {4, 3, 2}, sb5 = {8, 0, 5};
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(code[0][row][0], sb0[row]);
    EXPECT_EQ(code[1][row][0], 0u);
    EXPECT_EQ(code[1][row][1], sb1[row]);
    EXPECT_EQ(code[0][row][5], sb5[row]);
    EXPECT_EQ(code[1][row][5], sb5[row]);
    for (int sb = 27; sb < 32; ++sb) {
      EXPECT_EQ(code[0][row][sb], 0u);
      EXPECT_EQ(code[1][row][sb], 0u);
    }
  }

  FractionArray fraction;
  fill_all(fraction, 3.0);
  II_dequantize_sample(code, allocation, fraction, setup);
  // Shared codes give the same fraction in both channels.
  for (int row = 0; row < 3; ++row) EXPECT_EQ(fraction[0][row][5], fraction[1][row][5]);
  EXPECT_EQ(fraction[0][0][5], 0.5 * 1.77777777777);  // 9 levels: 4-bit samples, code 8 is the middle
  for (int sb = 27; sb < 32; ++sb)
    for (int ch = 0; ch < 2; ++ch)
      for (int row = 0; row < 3; ++row) EXPECT_EQ(fraction[ch][row][sb], 0.0);

  // Denormalization stops at the limit too.
  ScalefactorArray scalefactor{};
  // Planted in the first sub-band at the limit, after the zeros there have been checked. All scale
  // factor indexes are 0, which means a factor of 2, so scaling past the limit would turn it into
  // 1.5.
  fraction[1][2][27] = 0.75;
  II_denormalize_sample(fraction, scalefactor, setup, 0);
  EXPECT_EQ(fraction[1][2][27], 0.75);
  // Code 3 is 011, which becomes 111 = -0.25 with its top bit inverted. The last factor 2.0 is
  // scale factor index 0.
  EXPECT_EQ(fraction[1][1][1], 2.0 * ((-0.25 + 0.5) * 1.6));  // 5 levels: code 3 of 3 bits
}

struct LayerIICase {
  int allocation;  // in sub-band 0 of make_table
  std::uint32_t code;
  double fraction;
};

class LayerIIDequantize : public ::testing::TestWithParam<LayerIICase> {};

TEST_P(LayerIIDequantize, GivesClassLevel) {
  FrameHeader header;
  FrameSetup setup = make_setup(header, 1, 32, 1);
  setup.alloc = make_table(1);
  AllocationArray allocation{};
  SampleCodeArray code{};
  allocation[0][0] = GetParam().allocation;
  // The code is placed in the middle row, the one whose fraction is checked below.
  code[0][1][0] = GetParam().code;
  FractionArray fraction{};
  II_dequantize_sample(code, allocation, fraction, setup);
  EXPECT_EQ(fraction[0][1][0], GetParam().fraction);
}

// Allocation 4 has 4-bit codes, so code 15 becomes 0111 = 0.875 before 0.5 is added. In the last
// case 0x7FFF becomes -1/32768, and the added constant is that step rounded to eleven places, so
// the middle code of the 65535 levels gives a tiny positive fraction and not zero.
INSTANTIATE_TEST_SUITE_P(
    Examples, LayerIIDequantize,
    ::testing::Values(LayerIICase{1, 0, -0.5 * 1.33333333333},
                      LayerIICase{1, 3, 1.0 * 1.33333333333},  // above the 3 levels, from a group code over 26
                      LayerIICase{4, 15, (0.875 + 0.5) * 1.77777777777},
                      LayerIICase{5, 0, (-1.0 + 0.125) * 1.06666666666},
                      LayerIICase{15, 0xFFFF, ((1.0 - 1.0 / 32768) + 0.00003051758) * 1.00001525902},
                      LayerIICase{15, 0x7FFF, (-1.0 / 32768 + 0.00003051758) * 1.00001525902}));

TEST(LayerIIDenormalize, PartOneScalesAllThreeRowsOfGranulesFourToSeven) {
  FrameHeader header;
  FrameSetup setup = make_setup(header, 2, 32, 8);
  FractionArray fraction{};
  ScalefactorArray scalefactor{};
  for (int row = 0; row < 3; ++row) {
    fraction[0][row][7] = 0.25 * (row + 1);
    fraction[1][row][0] = -0.5;
  }
  // Each part gets a different index, so using the wrong one shows: for channel 0 part 1
  // multiplies by 1e-20, while parts 0 and 2 would double or halve.
  scalefactor[0][0][7] = 0;
  scalefactor[0][1][7] = 63;
  scalefactor[0][2][7] = 6;
  scalefactor[1][0][0] = 6;
  // Index 3 is a factor of 1, so channel 1 must come out unchanged at -0.5.
  scalefactor[1][1][0] = 3;
  scalefactor[1][2][0] = 0;
  II_denormalize_sample(fraction, scalefactor, setup, 1);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(fraction[0][row][7], 0.25 * (row + 1) * 1e-20);
    EXPECT_EQ(fraction[1][row][0], -0.5);
  }
}

}  // namespace
