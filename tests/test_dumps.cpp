/*
 * Pins down the exact text that WriteBitAlloc, WriteScale and WriteSamples print for a frame's
 * side information and sample codes. Each test fills the arrays of a Frame, and the Frame's
 * methods pass them with its setup to one writer, whose output dump collects into a string.
 * Expected strings are compared whole, so spacing, separators and line ends count as much as the
 * values. Limits and channel counts outside the array sizes are tested as well.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"

namespace {

// Runs `write` on an in-memory stream and returns everything it wrote.
template <class Write>
std::string dump(Write write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) {
    ADD_FAILURE() << "open_memstream failed";
    return {};
  }
  write(out);
  // Closing comes before the read because buffer and size are only brought up to date by a flush
  // or close. The buffer outlives the stream and has to be freed here.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

struct Frame {
  FrameHeader header;
  // Must stay below header: members are initialised in declaration order, and this initialiser
  // uses header.
  FrameSetup setup{header, nullptr};
  AllocationArray allocation{};
  ScfsiArray scfsi{};
  ScalefactorArray scalefactor{};

  // Stores the counts unchecked, so a test can pass negative or oversized values straight to the
  // writers.
  Frame(std::int32_t layer, std::int32_t channels, std::int32_t sub_band_limit, std::int32_t joint_bound) {
    header.layer = layer;
    setup.channels = channels;
    setup.sub_band_limit = sub_band_limit;
    setup.joint_bound = joint_bound;
  }
  std::string bit_alloc() {
    return dump([&](std::FILE* out) { WriteBitAlloc(allocation, setup, out); });
  }
  std::string scale() {
    return dump([&](std::FILE* out) { WriteScale(allocation, scfsi, scalefactor, setup, out); });
  }
  // ch indexes allocation before the writer sees it, so it must be 0 or 1 whatever the setup says.
  std::string samples(int ch, const std::array<std::uint32_t, 32>& codes) {
    return dump([&](std::FILE* out) { WriteSamples(ch, codes, allocation[ch], setup, out); });
  }
};

}  // namespace

struct BitAllocCase {
  // Becomes the suffix of the test name, so it must be unique in the suite and hold only letters,
  // digits or underscores.
  const char* name;
  std::int32_t channels;
  std::int32_t sub_band_limit;
  std::int32_t joint_bound;
  const char* expected;
};

class WriteBitAllocCases : public ::testing::TestWithParam<BitAllocCase> {};

TEST_P(WriteBitAllocCases, PrintsCodesPerSubBandChannelZeroFirst) {
  const BitAllocCase& c = GetParam();
  Frame frame(2, c.channels, c.sub_band_limit, c.joint_bound);
  // Channel 0 counts up from 1 while channel 1 counts down from 15, so swapped channels show up.
  // Sub-band 4 gives 5 and 11, printed in hex as "5b", right after the dash when the bound is 4.
  for (int sb = 0; sb < 32; ++sb) {
    frame.allocation[0][sb] = (sb + 1) % 16;
    frame.allocation[1][sb] = 15 - sb % 16;
  }
  EXPECT_EQ(frame.bit_alloc(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, WriteBitAllocCases,
    ::testing::Values(
        BitAllocCase{"JointStereoMarksBound", 2, 6, 4, "BITA 1f2e3d4c-5b6a\n"},
        BitAllocCase{"StereoWithoutDash", 2, 6, 6, "BITA 1f2e3d4c5b6a\n"},
        BitAllocCase{"BoundAtZeroLeadsWithDash", 2, 2, 0, "BITA -1f2e\n"},
        BitAllocCase{"SingleChannelOnlyChannelZero", 1, 8, 8, "BITA 12345678\n"},
        BitAllocCase{"LimitAbove32ClampedChannelsZeroAsOne", 0, 99, 99,
                     "BITA 123456789abcdef0123456789abcdef0\n"},
        BitAllocCase{"NegativeLimitPrintsNothing", 2, -3, -3, "BITA \n"}),
    [](const ::testing::TestParamInfo<BitAllocCase>& info) { return std::string(info.param.name); });

// Calls the writer directly, since dump closes the stream and would hide a missing flush.
TEST(Dumps, WriteBitAllocFlushesItsLine) {
  Frame frame(2, 2, 2, 2);
  frame.allocation[0][0] = 3;
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  WriteBitAlloc(frame.allocation, frame.setup, out);
  // A memory stream shows its contents only after a flush.
  EXPECT_EQ(std::string(buffer, size), "BITA 3000\n");
  std::fclose(out);
  std::free(buffer);
}

TEST(Dumps, LayerTwoScaleShowsTransmittedPartsForEveryScfsi) {
  Frame frame(2, 2, 5, 5);
  // Channel 0: scfsi 0..3 on sub-bands 0..3, sub-band 4 unallocated.
  frame.allocation[0] = {1, 1, 1, 1, 0};
  frame.scfsi[0] = {0, 1, 2, 3, 0};
  frame.scalefactor[0][0] = {3, 12, 5, 62, 63};
  frame.scalefactor[0][1] = {7, 40, 41, 42, 63};
  frame.scalefactor[0][2] = {9, 14, 43, 1, 63};
  // Channel 1: sub-band 1 unallocated, sub-band 4 carries an scfsi outside 0..3.
  frame.allocation[1] = {2, 0, 3, 1, 1};
  frame.scfsi[1] = {2, 0, 1, 0, 7};
  frame.scalefactor[1][0] = {20, 63, 8, 0, 30};
  frame.scalefactor[1][1] = {50, 63, 51, 10, 31};
  frame.scalefactor[1][2] = {52, 63, 11, 4, 32};
  // The SFSI digits go by sub-band, skipping unallocated ones: 0 2, 1, 2 1, 3 0, 7. Scfsi 0 prints
  // three parts, 1 and 3 print parts 0 and 2, 2 prints part 0 alone, and the 7 prints none.
  EXPECT_EQ(frame.scale(),
            "SFSI 02121307\n"
            "SCFs  3- 7- 9;12-14; 5;62- 1;\n"
            "20; 8-11; 0-10- 4;\n");
}

TEST(Dumps, LayerOneScalePrintsPartZeroOfAllocatedSubBands) {
  Frame frame(1, 2, 32, 32);
  frame.allocation[0][0] = 1;
  frame.allocation[0][2] = 4;
  frame.allocation[1][1] = 2;
  frame.allocation[1][2] = 15;
  frame.allocation[1][31] = 3;
  frame.scalefactor[0][0] = {5, 63, 33};
  frame.scalefactor[1][0] = {63, 10, 0};
  frame.scalefactor[1][0][31] = 61;
  // Parts 1 and 2 and the scfsi mean nothing in Layer I.
  frame.scalefactor[0][1].fill(44);
  frame.scalefactor[1][2].fill(45);
  frame.scfsi[0].fill(1);
  EXPECT_EQ(frame.scale(), "SCFs  5;10;33; 0;61;\n");
}

// The labels and line ends remain when nothing is allocated; SCFs still ends one line per channel.
TEST(Dumps, FrameWithoutAllocatedSubBand) {
  Frame frame(2, 2, 27, 27);
  frame.scalefactor[0][0].fill(63);
  EXPECT_EQ(frame.bit_alloc(), "BITA " + std::string(54, '0') + "\n");
  EXPECT_EQ(frame.scale(), "SFSI \nSCFs \n\n");
  const std::array<std::uint32_t, 32> codes{1, 2, 3};
  EXPECT_EQ(frame.samples(1, codes), "SMPL \n");
}

// Allocation only selects which codes are printed. Channel 1 therefore shows sub-bands 1 and 29,
// and a tab rather than a line end follows channel 0 unless it is the only channel.
TEST(Dumps, SamplesOfOneRowShareALineAcrossChannels) {
  Frame stereo(2, 2, 30, 30);
  stereo.allocation[0] = {1, 0, 5};
  stereo.allocation[1] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9};
  std::array<std::uint32_t, 32> codes{};
  codes.fill(7);
  codes[0] = 0;
  codes[1] = 65535;
  codes[2] = 12;
  // Sub-bands 30 and 31 lie beyond the limit.
  EXPECT_EQ(stereo.samples(0, codes) + stereo.samples(1, codes), "SMPL 0:12:\tSMPL 65535:7:\n");

  Frame mono(1, 1, 32, 32);
  mono.allocation[0][31] = 1;
  EXPECT_EQ(mono.samples(0, codes), "SMPL 7:\n");
}

TEST(Dumps, OutOfRangeSetupStaysInsideTheArrays) {
  Frame frame(2, 5, 40, 40);
  frame.allocation[0].fill(1);
  frame.allocation[1].fill(1);
  // With scfsi 2 each sub-band prints a single value, so the output shows exactly 32 entries per
  // channel despite the limit of 40.
  frame.scfsi[0].fill(2);
  frame.scfsi[1].fill(2);
  frame.scalefactor[0][0].fill(1);
  frame.scalefactor[1][0].fill(2);
  std::string sfsi, ch0, ch1;
  for (int sb = 0; sb < 32; ++sb) {
    sfsi += "22";
    ch0 += " 1;";
    ch1 += " 2;";
  }
  EXPECT_EQ(frame.scale(), "SFSI " + sfsi + "\nSCFs " + ch0 + "\n" + ch1 + "\n");

  std::array<std::uint32_t, 32> codes{};
  std::string row;
  for (int sb = 0; sb < 32; ++sb) row += "0:";
  // Five channels are taken as two, so channel 1 ends the line.
  EXPECT_EQ(frame.samples(1, codes), "SMPL " + row + "\n");
}
