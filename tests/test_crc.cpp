#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common.h"

namespace {

// A bit sequence in stream order and its CRC-16 (0x8005, preset 0xFFFF)
// computed one bit at a time, as a reference independent of update_CRC.
struct Bits {
  std::vector<bool> bits;
  // Appends the low width bits of value, highest first: put(5, 4) adds 0, 1, 0, 1. A width of 0
  // adds nothing.
  void put(std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bits.push_back(((value >> i) & 1U) != 0);
  }
  std::uint32_t crc() const {
    std::uint32_t reg = 0xFFFF;
    for (const bool bit : bits) {
      // The bit leaving the register is combined with the incoming one before the shift. From
      // 0xFFFF, a 0 bit gives feedback and 0xFFFE ^ 0x8005 = 0x7FFB; a 1 bit gives none and leaves
      // 0xFFFE.
      const bool feedback = ((reg & 0x8000U) != 0) != bit;
      reg = (reg << 1) & 0xFFFFU;
      if (feedback) reg ^= 0x8005U;
    }
    return reg;
  }
};

// Byte-wise table-driven CRC-16, a second reference for long random inputs.
std::uint32_t table_crc(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t reg = n << 8;
    // Bits pushed above the sixteenth are left in place here and dropped by the cast below; the
    // test looks at bit 15 alone. For n = 1 seven shifts give 0x8000 and the eighth leaves 0x8005.
    for (int i = 0; i < 8; ++i) reg = (reg & 0x8000U) ? (reg << 1) ^ 0x8005U : reg << 1;
    table[n] = static_cast<std::uint16_t>(reg);
  }
  std::uint32_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) crc = ((crc << 8) ^ table[((crc >> 8) ^ byte) & 0xFF]) & 0xFFFF;
  return crc;
}

FrameHeader sample_header(int mode, int mode_extension) {
  FrameHeader header;
  header.layer = 2;
  header.error_protection = 1;
  header.bitrate_index = 0xB;
  header.sampling_frequency = 1;
  header.padding = 1;
  header.private_bit = 0;
  header.mode = mode;
  header.mode_extension = mode_extension;
  header.copyright = 1;
  header.original = 0;
  header.emphasis = 3;
  return header;
}

// Puts the 16 header bits that the CRC covers. layer and error_protection are left out because
// they belong to the part of the header before them, which is not covered.
void put_header(Bits& bits, const FrameHeader& h) {
  bits.put(h.bitrate_index, 4);
  bits.put(h.sampling_frequency, 2);
  bits.put(h.padding, 1);
  bits.put(h.private_bit, 1);
  bits.put(h.mode, 2);
  bits.put(h.mode_extension, 2);
  bits.put(h.copyright, 1);
  bits.put(h.original, 1);
  bits.put(h.emphasis, 2);
}

// Distinct allocation codes in both channels, so that a code fed from the
// wrong channel or a code fed twice changes the word.
AllocationArray layer_one_allocation() {
  AllocationArray allocation{};
  for (int sb = 0; sb < 32; ++sb) {
    allocation[0][sb] = (sb * 7 + 3) % 16;
    allocation[1][sb] = (sb * 5 + 11) % 16;
  }
  return allocation;
}

}  // namespace

// The nine digits are the customary check input for CRCs. The literal fixes polynomial, preset and
// bit order without relying on the two references above.
TEST(UpdateCrc, AsciiDigitsGiveTheCheckValue) {
  std::uint32_t crc = 0xFFFF;
  for (const char digit : std::string("123456789")) update_CRC(static_cast<std::uint8_t>(digit), 8, crc);
  EXPECT_EQ(crc, 0xAEE7U);
}

TEST(UpdateCrc, ZeroLengthChangesNothing) {
  std::uint32_t crc = 0x1234;
  update_CRC(0xFFFFFFFF, 0, crc);
  EXPECT_EQ(crc, 0x1234U);
}

TEST(UpdateCrc, FeedsOnlyTheLowBitsOfData) {
  std::uint32_t with_high = 0xFFFF;
  std::uint32_t without = 0xFFFF;
  update_CRC(0xFFFFFFF5, 4, with_high);
  update_CRC(0x5, 4, without);
  EXPECT_EQ(with_high, without);
}

TEST(UpdateCrc, RandomChunksMatchTableDrivenReference) {
  const unsigned seed = 20240611;
  std::mt19937 random(seed);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> bytes(1 + random() % 300);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    Bits all;
    for (const auto byte : bytes) all.put(byte, 8);
    // Feed the same bits in chunks of 1 to 32 bits, across byte borders.
    std::uint32_t crc = 0xFFFF;
    std::size_t at = 0;
    while (at < all.bits.size()) {
      // The second bound keeps the last chunk inside the sequence. A full 32-bit chunk gets no
      // garbage below: it has no room for any, and shifting a 32-bit value by 32 is undefined.
      const std::size_t width = std::min<std::size_t>(1 + random() % 32, all.bits.size() - at);
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < width; ++i) value = (value << 1) | (all.bits[at + i] ? 1U : 0U);
      // Garbage above the width must be ignored.
      if (width < 32) value |= static_cast<std::uint32_t>(random()) << width;
      update_CRC(value, static_cast<std::int32_t>(width), crc);
      at += width;
    }
    ASSERT_EQ(crc, table_crc(bytes)) << "seed " << seed << " round " << round;
    ASSERT_EQ(crc, all.crc());
  }
}

struct LayerOneCase {
  const char* name;
  int mode;
  int mode_extension;
  int channels;
  int joint_bound;
};

class LayerOneCrc : public testing::TestWithParam<LayerOneCase> {};

TEST_P(LayerOneCrc, CoversHeaderAndEachCarriedAllocationCode) {
  const LayerOneCase& c = GetParam();
  FrameHeader header = sample_header(c.mode, c.mode_extension);
  header.layer = 1;
  const FrameSetup setup{header, nullptr, -1, c.channels, c.joint_bound, 32};
  const AllocationArray allocation = layer_one_allocation();

  Bits expected;
  put_header(expected, header);
  int codes = 0;
  for (int sb = 0; sb < 32; ++sb) {
    expected.put(allocation[0][sb], 4);
    ++codes;
    if (c.channels == 2 && sb < c.joint_bound) {
      expected.put(allocation[1][sb], 4);
      ++codes;
    }
  }
  ASSERT_EQ(expected.bits.size(), 16U + 4U * codes);

  // Starts at 0 rather than 0xFFFF, so the word matches only if I_CRC_calc sets the preset itself.
  std::uint32_t crc = 0;
  I_CRC_calc(setup, allocation, crc);
  EXPECT_EQ(crc, expected.crc());
}

// The names become part of the test names, so they may hold only letters, digits and underscores
// and must differ from one another.
INSTANTIATE_TEST_SUITE_P(Modes, LayerOneCrc,
                         testing::Values(LayerOneCase{"SingleChannel", 3, 0, 1, 32},
                                         LayerOneCase{"Stereo", 0, 0, 2, 32},
                                         LayerOneCase{"JointStereoBound8", 1, 1, 2, 8},
                                         LayerOneCase{"JointStereoBound4", 1, 0, 2, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayerOneCrcChannels, SingleChannelIgnoresTheSecondChannel) {
  FrameHeader header = sample_header(3, 0);
  header.layer = 1;
  const FrameSetup setup{header, nullptr, -1, 1, 32, 32};
  AllocationArray allocation = layer_one_allocation();
  std::uint32_t before = 0;
  I_CRC_calc(setup, allocation, before);
  allocation[1].fill(9);
  std::uint32_t after = 0;
  I_CRC_calc(setup, allocation, after);
  EXPECT_EQ(before, after);
}

namespace {

// Allocation code widths like those of a Layer II table with 27 sub-bands;
// the rows above the limit are zero.
std::unique_ptr<AllocTable> layer_two_table() {
  // make_unique zeroes the table, which gives rows 27 to 31 their width of 0. The others are 4
  // bits wide up to row 10, 3 up to row 22 and 2 up to row 26.
  auto table = std::make_unique<AllocTable>();
  for (int sb = 0; sb < 27; ++sb) (*table)[sb][0].code_bits = sb < 11 ? 4 : sb < 23 ? 3 : 2;
  return table;
}

struct LayerTwoFrame {
  FrameHeader header;
  // Initialised from header, which must therefore be declared first. The tests assign header later
  // and pass only setup to II_CRC_calc, so setup has to refer to this header and not keep its own.
  FrameSetup setup{header, layer_two_table(), 0, 2, 32, 27};
  AllocationArray allocation{};
  ScfsiArray scfsi{};
};

// Every field in stream order, for the sub-bands below `limit`.
std::uint32_t layer_two_reference(const LayerTwoFrame& f, int limit) {
  Bits bits;
  put_header(bits, f.header);
  for (int sb = 0; sb < limit; ++sb) {
    const int width = (*f.setup.alloc)[sb][0].code_bits;
    bits.put(f.allocation[0][sb], width);
    if (f.setup.channels == 2 && sb < f.setup.joint_bound) bits.put(f.allocation[1][sb], width);
  }
  // A second pass, because the scfsi codes follow all the allocation codes. A channel with
  // allocation 0 sends none; above the joint bound the two channels still send one each.
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < f.setup.channels; ++ch)
      if (f.allocation[ch][sb] != 0) bits.put(f.scfsi[ch][sb], 2);
  return bits.crc();
}

}  // namespace

TEST(LayerTwoCrc, StereoCoversAllocationsThenScfsiOfAllocatedSubBands) {
  LayerTwoFrame f;
  f.header = sample_header(0, 0);
  for (int sb = 0; sb < 27; ++sb) {
    const int width = (*f.setup.alloc)[sb][0].code_bits;
    // The modulus keeps the code within its row's width. It also yields some zeros, as in sub-band
    // 5 where 16 % 16 = 0, so skipped scfsi codes are covered too.
    f.allocation[0][sb] = (sb * 3 + 1) % (1 << width);
    f.allocation[1][sb] = (sb * 5 + 2) % (1 << width);
    f.scfsi[0][sb] = sb % 4;
    f.scfsi[1][sb] = (sb + 2) % 4;
  }
  std::uint32_t crc = 0;
  II_CRC_calc(f.setup, f.allocation, f.scfsi, crc);
  EXPECT_EQ(crc, layer_two_reference(f, 27));
}

TEST(LayerTwoCrc, SubBandAllocatedInOneChannelAddsThatChannelsScfsiAlone) {
  LayerTwoFrame f;
  f.header = sample_header(0, 0);
  f.allocation[1][5] = 3;  // only channel 1 of sub-band 5 carries samples
  f.scfsi[0][5] = 2;       // never sent: must not count
  f.scfsi[1][5] = 1;

  Bits expected;
  put_header(expected, f.header);
  for (int sb = 0; sb < 27; ++sb)
    for (int ch = 0; ch < 2; ++ch) expected.put(f.allocation[ch][sb], (*f.setup.alloc)[sb][0].code_bits);
  expected.put(1, 2);

  std::uint32_t crc = 0;
  II_CRC_calc(f.setup, f.allocation, f.scfsi, crc);
  EXPECT_EQ(crc, expected.crc());

  // The unsent scfsi of channel 0 does not enter.
  f.scfsi[0][5] = 0;
  std::uint32_t again = 0;
  II_CRC_calc(f.setup, f.allocation, f.scfsi, again);
  EXPECT_EQ(again, crc);
}

TEST(LayerTwoCrc, JointStereoFeedsSharedAllocationOnceAndScfsiPerChannel) {
  LayerTwoFrame f;
  f.header = sample_header(1, 1);
  f.setup.joint_bound = 8;
  for (int sb = 0; sb < 27; ++sb) {
    // Gives 1 to 3: it fits the narrowest 2-bit rows and is not zero, so both channels send their
    // scfsi codes in all 27 sub-bands.
    f.allocation[0][sb] = 1 + sb % 3;
    // Above the bound the decoder copies channel 0's code; only that one is sent.
    f.allocation[1][sb] = sb < 8 ? 3 - sb % 3 : f.allocation[0][sb];
    f.scfsi[0][sb] = sb % 4;
    f.scfsi[1][sb] = 3 - sb % 4;
  }
  std::uint32_t crc = 0;
  II_CRC_calc(f.setup, f.allocation, f.scfsi, crc);
  EXPECT_EQ(crc, layer_two_reference(f, 27));
}

TEST(LayerTwoCrc, ZeroWidthRowsAboveTheTableLimitFeedNothing) {
  LayerTwoFrame f;
  f.header = sample_header(3, 0);
  f.setup.channels = 1;
  for (int sb = 0; sb < 27; ++sb) {
    f.allocation[0][sb] = sb % 2;
    f.scfsi[0][sb] = 2;
  }
  std::uint32_t at_table_limit = 0;
  II_CRC_calc(f.setup, f.allocation, f.scfsi, at_table_limit);
  EXPECT_EQ(at_table_limit, layer_two_reference(f, 27));

  // Rows 27 to 31 now take part, but their width is 0 and their allocation is 0, so neither pass
  // may add a bit.
  f.setup.sub_band_limit = 32;
  std::uint32_t at_32 = 0;
  II_CRC_calc(f.setup, f.allocation, f.scfsi, at_32);
  EXPECT_EQ(at_32, at_table_limit);
}

TEST(LayerTwoCrc, HeaderFieldsEnterInOrder) {
  LayerTwoFrame f;
  f.header = sample_header(3, 0);
  f.setup.channels = 1;
  std::uint32_t base = 0;
  II_CRC_calc(f.setup, f.allocation, f.scfsi, base);
  EXPECT_EQ(base, layer_two_reference(f, 27));
  // Swapping two one-bit fields must change the word.
  std::swap(f.header.copyright, f.header.original);
  std::uint32_t swapped = 0;
  II_CRC_calc(f.setup, f.allocation, f.scfsi, swapped);
  EXPECT_NE(swapped, base);
  EXPECT_EQ(swapped, layer_two_reference(f, 27));
}
