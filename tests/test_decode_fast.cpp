// The quick steps and the one-pass granules against the straightforward
// steps: the same codes, stream positions and doubles, bit for bit, over the
// supplied allocation tables, edited tables, every setup and codes from every
// corner; and the run reader against getbits.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common_bitstream.h"
#include "decode_fast.h"
#include "support.h"

using namespace testing_support;

namespace {

// Fractions that no decoding step writes: what must stay where a step writes nothing.
FractionArray marked_fractions() {
  FractionArray fractions;
  for (auto& ch : fractions)
    for (auto& row : ch) row.fill(-7.25);
  return fractions;
}

// Fractions in [-1, 1) of 31 random bits.
FractionArray random_fractions(std::mt19937& random) {
  FractionArray fractions;
  for (auto& ch : fractions)
    for (auto& row : ch)
      for (auto& value : row) value = std::ldexp(static_cast<double>(random()) - 2147483648.0, -31);
  return fractions;
}

// Scale factor indexes from `low` to `high`, also outside 0..63 (the decoder masks them).
ScalefactorArray random_scalefactors(std::mt19937& random, int low, int high) {
  ScalefactorArray scalefactor;
  for (auto& ch : scalefactor)
    for (auto& part : ch)
      for (auto& index : part)
        index = static_cast<std::int32_t>(random() % static_cast<unsigned>(high - low + 1)) + low;
  return scalefactor;
}

std::vector<std::uint8_t> random_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  bytes[0] = 0x00;  // a zero byte keeps the file binary
  return bytes;
}

// Two readers over the same file, one for each side of a comparison.
struct TwinStreams {
  TempDir dir;
  BitStream fast;
  BitStream reference;
  TwinStreams(const std::vector<std::uint8_t>& bytes, std::int32_t buffer_size) {
    const std::string name = dir.file("stream.bin");
    write_file(name, bytes);
    testing::internal::CaptureStdout();  // the reader names the file's kind
    open_bit_stream_r(fast, name, buffer_size);
    open_bit_stream_r(reference, name, buffer_size);
    testing::internal::GetCapturedStdout();
  }
  ~TwinStreams() {
    close_bit_stream_r(fast);
    close_bit_stream_r(reference);
  }
};

void expect_same_state(const BitStream& a, const BitStream& b, const std::string& where) {
  EXPECT_EQ(a.total_bits, b.total_bits) << where;
  EXPECT_EQ(a.byte_index, b.byte_index) << where;
  EXPECT_EQ(a.bit_index, b.bit_index) << where;
  EXPECT_EQ(a.end_of_buffer, b.end_of_buffer) << where;
  EXPECT_EQ(a.end_of_stream, b.end_of_stream) << where;
}

std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }

template <class Array>
void expect_same_doubles(const Array& a, const Array& b, const std::string& where) {
  for (int ch = 0; ch < 2; ++ch)
    for (int row = 0; row < 3; ++row)
      for (int sb = 0; sb < 32; ++sb)
        ASSERT_EQ(bits_of(a[ch][row][sb]), bits_of(b[ch][row][sb]))
            << where << " ch " << ch << " row " << row << " sb " << sb;
}

void expect_same_codes(const SampleCodeArray& a, const SampleCodeArray& b, const std::string& where) {
  for (int ch = 0; ch < 2; ++ch)
    for (int row = 0; row < 3; ++row)
      for (int sb = 0; sb < 32; ++sb)
        ASSERT_EQ(a[ch][row][sb], b[ch][row][sb]) << where << " ch " << ch << " row " << row << " sb " << sb;
}

// The four supplied tables with their limits.
struct LoadedTable {
  AllocTable table{};
  std::int32_t limit = 0;
};

const std::vector<LoadedTable>& supplied_tables() {
  static const std::vector<LoadedTable> tables = [] {
    TablesVariable variable(tables_dir());
    std::vector<LoadedTable> loaded(4);
    testing::internal::CaptureStdout();
    for (int n = 0; n < 4; ++n) loaded[n].limit = read_bit_alloc(n, loaded[n].table);
    testing::internal::GetCapturedStdout();
    return loaded;
  }();
  return tables;
}

// Table 0 with entries that only an edited table file gives: grouped codes of
// unusual widths, levels that do not match the class, zero or huge levels,
// separate codes wider than 16 bits, of 0 bits or of a negative count.
LoadedTable edited_table() {
  LoadedTable t = supplied_tables()[0];
  auto& row0 = t.table[0];
  row0[1] = {3, 6, 1, 0};       // 3 levels grouped in 6 bits: group codes up to 63
  row0[2] = {5, 5, 1, 1};       // 5 levels grouped in 5 bits
  row0[3] = {9, 12, 0, 3};      // 9 levels grouped in 12 bits
  row0[4] = {0, 7, 1, 1};       // zero levels, grouped
  row0[5] = {7, 10, 1, 2};      // 7 levels grouped in the width of the 9-level group
  row0[6] = {31, 20, 3, 5};     // separate 20-bit codes
  row0[7] = {15, 0, 3, 4};      // separate codes of 0 bits
  row0[8] = {15, -3, 3, 4};     // a negative width: getbits reads nothing
  row0[9] = {63, 32, 3, 6};     // separate 32-bit codes
  row0[10] = {255, 4, 3, 8};    // class of 255 levels on 4-bit codes
  row0[11] = {9, 4, 3, 0};      // class of 3 levels for 9 levels
  row0[12] = {5, 3, 3, 17};     // no such class
  row0[13] = {2, 1, 3, 0};      // 2 levels: 1-bit samples
  row0[14] = {1, 1, 3, 0};      // 1 level: no quantizer
  row0[15] = {-5, 16, 3, 16};   // negative levels
  auto& row1 = t.table[1];
  row1[1] = {3, 5, 7, 0};       // grouping value other than 1 or 3 also groups
  row1[2] = {65535, 16, 3, -1};  // negative class
  row1[3] = {1 << 20, 21, 3, 16};
  row1[4] = {9, 10, 2, 3};
  row1[5] = {15, 6, 3, 4};      // the 15-level class on 6-bit codes: wider than its level table
  return t;
}

// A table whose entries read more than 32 bits at a time.
LoadedTable overwide_table() {
  LoadedTable t = supplied_tables()[1];
  t.table[2][3] = {7, 33, 3, 2};
  t.table[3][1] = {3, 40, 1, 0};
  return t;
}

FrameSetup make_setup(FrameHeader& header, const LoadedTable& table, int channels, int bound, int limit) {
  FrameSetup setup{header, std::make_unique<AllocTable>(table.table), 0, channels, bound, limit};
  return setup;
}

struct Variant {
  int channels;
  int bound;  // < 0: the limit
  int limit;  // < 0: the table's own
};

constexpr std::array<Variant, 9> variants = {{
    {1, -1, -1}, {2, -1, -1}, {2, 4, -1}, {2, 8, -1}, {2, 0, -1}, {2, 16, 32}, {1, -1, 32}, {2, 12, 8}, {2, 30, 27},
}};

// ---------------------------------------------------------------------------
// Reading a run without the checks

TEST(BitRun, MatchesGetbitsOverRefillsAndTheEndOfTheStream) {
  for (const std::int32_t buffer_size : {8, 16, 64, 4096}) {
    for (const std::size_t file_size : {std::size_t{0}, std::size_t{5}, std::size_t{37}, std::size_t{300},
                                        std::size_t{5000}}) {
      TwinStreams s(random_bytes(file_size + 1, static_cast<std::uint32_t>(buffer_size * 7 + file_size)), buffer_size);
      std::mt19937 random(static_cast<std::uint32_t>(file_size));
      int runs = 0;
      int refused = 0;
      for (int step = 0; step < 4000 && s.reference.end_of_stream == 0; ++step) {
        // A run of up to six fields of 0 to 32 bits, often three of one
        // width, which the run can take together.
        std::vector<std::int32_t> widths(1 + random() % 6);
        std::uint32_t total = 0;
        const bool repeated = random() % 2 == 0;
        const auto first = static_cast<std::int32_t>(random() % 20);
        for (auto& w : widths) {
          w = repeated ? first : static_cast<std::int32_t>(random() % 33);
          total += static_cast<std::uint32_t>(w);
        }
        const std::string where = "buffer " + std::to_string(buffer_size) + " file " + std::to_string(file_size) +
                                  " step " + std::to_string(step);
        if (!bit_run_fits(s.fast, total)) {
          ++refused;
          for (const auto w : widths) ASSERT_EQ(getbits(s.fast, w), getbits(s.reference, w)) << where;
          expect_same_state(s.fast, s.reference, where);
          continue;
        }
        ++runs;
        BitRun run = begin_bit_run(s.fast);
        for (std::size_t i = 0; i < widths.size(); ++i) {
          const auto w = static_cast<std::uint32_t>(widths[i]);
          if (i + 2 < widths.size() && widths[i + 1] == widths[i] && widths[i + 2] == widths[i] && 3 * w <= 57) {
            // Three fields of one width, taken together.
            std::array<std::uint32_t, 3> three{};
            bit_run_need(run, 3 * w);
            bit_run_take3(run, w, (std::uint64_t{1} << w) - 1, three[0], three[1], three[2]);
            for (const std::uint32_t field : three) ASSERT_EQ(field, getbits(s.reference, widths[i])) << where;
            i += 2;
          } else {
            bit_run_need(run, w);
            ASSERT_EQ(bit_run_take(run, w, (std::uint64_t{1} << w) - 1), getbits(s.reference, widths[i])) << where;
          }
        }
        end_bit_run(s.fast, run);
        expect_same_state(s.fast, s.reference, where);
      }
      if (file_size >= 300 && buffer_size >= 64) {
        EXPECT_GT(runs, 0);
        EXPECT_GT(refused, 0);
      }
      EXPECT_EQ(s.reference.end_of_stream, 1);
    }
  }
}

TEST(BitRun, RefusedWithoutBufferAndRightAfterOpening) {
  BitStream none;
  EXPECT_FALSE(bit_run_fits(none, 0));
  TwinStreams s(random_bytes(100, 3), 4096);
  EXPECT_FALSE(bit_run_fits(s.fast, 1));  // the first read fills the buffer
}

// ---------------------------------------------------------------------------
// Layer II

struct StdoutSilenced {
  StdoutSilenced() { testing::internal::CaptureStdout(); }
  ~StdoutSilenced() { testing::internal::GetCapturedStdout(); }
  StdoutSilenced(const StdoutSilenced&) = delete;
  StdoutSilenced& operator=(const StdoutSilenced&) = delete;
};

// Reads granules from random streams with random allocations through both
// functions and compares codes and stream states after each granule.
void compare_layer_ii_reading(const LoadedTable& table, const std::string& name, std::int32_t buffer_size,
                              std::size_t file_size) {
  for (std::size_t v = 0; v < variants.size(); ++v) {
    const Variant variant = variants[v];
    const int limit = variant.limit < 0 ? table.limit : variant.limit;
    const int bound = variant.bound < 0 ? limit : variant.bound;
    FrameHeader header;
    const FrameSetup setup = make_setup(header, table, variant.channels, bound, limit);
    TwinStreams s(random_bytes(file_size, static_cast<std::uint32_t>(v * 131 + file_size)), buffer_size);
    std::mt19937 random(static_cast<std::uint32_t>(v));
    SampleCodeArray fast_code;
    SampleCodeArray reference_code;
    for (auto& ch : fast_code)
      for (auto& row : ch) row.fill(0xDEADBEEF);
    reference_code = fast_code;
    const StdoutSilenced silenced;  // codes over 32 bits make getbits complain
    for (int granule = 0; granule < 2000 && s.reference.end_of_stream == 0; ++granule) {
      AllocationArray allocation{};
      // Every allocation code, zero more often, as in real frames; now and
      // then one that no reader gives, whose low four bits select the entry.
      for (auto& ch : allocation)
        for (auto& a : ch) a = random() % 3 == 0 ? 0 : static_cast<std::int32_t>(random() % (random() % 9 == 0 ? 40 : 16));
      const std::string where = name + " variant " + std::to_string(v) + " granule " + std::to_string(granule);
      II_buffer_sample_quick(s.fast, fast_code, allocation, setup);
      II_buffer_sample(s.reference, reference_code, allocation, setup);
      expect_same_codes(fast_code, reference_code, where);
      expect_same_state(s.fast, s.reference, where);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(LayerIIFastReading, MatchesReferenceForSuppliedTables) {
  const auto& tables = supplied_tables();
  for (int n = 0; n < 4; ++n) {
    compare_layer_ii_reading(tables[n], "alloc_" + std::to_string(n), 4096, 20000);
    compare_layer_ii_reading(tables[n], "alloc_" + std::to_string(n) + " small buffer", 300, 3000);
  }
}

TEST(LayerIIFastReading, MatchesReferenceForEditedTables) {
  compare_layer_ii_reading(edited_table(), "edited", 4096, 20000);
  compare_layer_ii_reading(edited_table(), "edited small buffer", 200, 3000);
  compare_layer_ii_reading(overwide_table(), "over 32 bits", 4096, 8000);
}

TEST(LayerIIFastReading, UngroupsEveryGroupCodeAsTheDivisionDoes) {
  // The grouped quantizers of the supplied tables: every group code, also
  // those above levels^3 - 1, read through both functions.
  struct Group {
    std::int32_t levels;
    std::int32_t code_bits;
  };
  const auto& tables = supplied_tables();
  for (const Group g : {Group{3, 5}, Group{5, 7}, Group{9, 10}}) {
    int found_table = -1, found_sb = 0, found_a = 0;
    for (int n = 0; n < 4 && found_table < 0; ++n)
      for (int sb = 0; sb < 32 && found_table < 0; ++sb)
        for (int a = 1; a < 16 && found_table < 0; ++a) {
          const AllocEntry& e = tables[n].table[sb][a];
          if (e.levels == g.levels && e.code_bits == g.code_bits && e.grouping != 3) {
            found_table = n;
            found_sb = sb;
            found_a = a;
          }
        }
    ASSERT_GE(found_table, 0) << "no grouped entry of " << g.levels << " levels";
    FrameHeader header;
    const FrameSetup setup = make_setup(header, tables[found_table], 1, 32, found_sb + 1);
    AllocationArray allocation{};
    allocation[0][found_sb] = found_a;
    const auto width = static_cast<unsigned>(g.code_bits);
    for (std::uint32_t group = 0; group < (1u << width); ++group) {
      std::vector<std::uint8_t> bytes(600, 0);
      const std::uint32_t field = group << (32 - width);
      for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(field >> (24 - 8 * i));
      TwinStreams s(bytes, 4096);
      for (BitStream* stream : {&s.fast, &s.reference}) {
        getbits(*stream, 32);  // fill the buffer; the code stands at byte 8
        getbits(*stream, 32);
      }
      SampleCodeArray fast_code{};
      SampleCodeArray reference_code{};
      II_buffer_sample_quick(s.fast, fast_code, allocation, setup);
      II_buffer_sample(s.reference, reference_code, allocation, setup);
      const std::string where = "levels " + std::to_string(g.levels) + " group " + std::to_string(group);
      expect_same_codes(fast_code, reference_code, where);
      expect_same_state(s.fast, s.reference, where);
      const auto levels = static_cast<std::uint32_t>(g.levels);
      EXPECT_EQ(fast_code[0][0][found_sb], group % levels) << where;
      EXPECT_EQ(fast_code[0][1][found_sb], group / levels % levels) << where;
      EXPECT_EQ(fast_code[0][2][found_sb], group / levels / levels % levels) << where;
    }
  }
}

TEST(LayerIIFastReading, SameCodesFromEveryBitOffset) {
  // The codes are read through a register that is reloaded whenever the next
  // field does not fit in what is left of it. Starting at each of 64 bit
  // offsets, with every sub-band allocated, moves the reloads across every
  // position within the granule's fields.
  const auto& tables = supplied_tables();
  for (int n = 0; n < 4; ++n)
    for (int pattern = 0; pattern < 4; ++pattern) {
      FrameHeader header;
      const int limit = tables[n].limit;
      const FrameSetup setup = make_setup(header, tables[n], 2, pattern == 3 ? limit / 2 : limit, limit);
      AllocationArray allocation{};
      // The widest codes, the narrowest, a mixture of all, and all with some zeros and a joint bound.
      for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb)
          allocation[ch][sb] = pattern == 0   ? 15
                               : pattern == 1 ? 1
                               : pattern == 2 ? 1 + (sb + ch) % 15
                                              : (sb * 7 + ch) % 16;
      for (std::int32_t skip = 0; skip < 64; ++skip) {
        TwinStreams s(random_bytes(4000, static_cast<std::uint32_t>(n * 1000 + pattern * 100 + skip)), 4096);
        for (BitStream* stream : {&s.fast, &s.reference}) {
          getbits(*stream, 8);  // fills the buffer
          if (skip > 32) getbits(*stream, skip - 32);
          getbits(*stream, std::min(skip, 32));
        }
        SampleCodeArray fast_code{};
        SampleCodeArray reference_code{};
        const std::string where =
            "table " + std::to_string(n) + " pattern " + std::to_string(pattern) + " skip " + std::to_string(skip);
        for (int granule = 0; granule < 3; ++granule) {
          II_buffer_sample_quick(s.fast, fast_code, allocation, setup);
          II_buffer_sample(s.reference, reference_code, allocation, setup);
          expect_same_codes(fast_code, reference_code, where);
          expect_same_state(s.fast, s.reference, where);
          if (HasFatalFailure()) return;
        }
      }
    }
}

// Every allocation code of every sub-band, with codes of every value (all of
// them up to 12 bits, then a dense random sample with high bits set).
void compare_layer_ii_dequantization(const LoadedTable& table, const std::string& name) {
  std::vector<std::uint32_t> codes;
  for (std::uint32_t code = 0; code < 4096; ++code) codes.push_back(code);
  std::mt19937 random(11);
  for (int i = 0; i < 6000; ++i) codes.push_back(static_cast<std::uint32_t>(random()));
  for (std::uint32_t code = 65536 - 64; code < 65536; ++code) codes.push_back(code);
  for (const Variant variant : {Variant{1, -1, -1}, Variant{2, -1, -1}, Variant{2, 8, 32}, Variant{2, 4, 7}}) {
    const int limit = variant.limit < 0 ? table.limit : variant.limit;
    FrameHeader header;
    const FrameSetup setup = make_setup(header, table, variant.channels, variant.bound < 0 ? limit : variant.bound,
                                        limit);
    for (std::int32_t a = 0; a < 16; ++a) {
      AllocationArray allocation;
      for (auto& ch : allocation) ch.fill(a);
      allocation[1][5] = (a + 3) % 16;  // the channels need not agree
      for (std::size_t i = 0; i < codes.size(); i += 7) {
        SampleCodeArray code;
        for (int ch = 0; ch < 2; ++ch)
          for (int row = 0; row < 3; ++row)
            for (int sb = 0; sb < 32; ++sb) code[ch][row][sb] = codes[(i + ch * 3 + row + sb * 5) % codes.size()];
        FractionArray fast;
        for (auto& ch : fast)
          for (auto& row : ch) row.fill(-7.25);
        FractionArray reference = fast;
        II_dequantize_sample_quick(code, allocation, fast, setup);
        II_dequantize_sample(code, allocation, reference, setup);
        expect_same_doubles(fast, reference, name + " allocation " + std::to_string(a) + " codes from " +
                                                  std::to_string(i) + " channels " +
                                                  std::to_string(variant.channels) + " limit " +
                                                  std::to_string(limit));
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(LayerIIFastDequantization, MatchesReferenceForSuppliedTables) {
  const auto& tables = supplied_tables();
  for (int n = 0; n < 4; ++n) compare_layer_ii_dequantization(tables[n], "alloc_" + std::to_string(n));
}

TEST(LayerIIFastDequantization, MatchesReferenceForEditedTables) {
  compare_layer_ii_dequantization(edited_table(), "edited");
}

TEST(LayerIIFastDequantization, EveryCodeOfEveryClassAndWidth) {
  // Each class with every width from 1 to 16 bits: the tables of the quick
  // path serve only the width that the class was made for.
  LoadedTable t;
  t.limit = 32;
  // Sub-band sb uses class sb; allocation a selects levels of a-bit samples,
  // the most of them in odd sub-bands, the fewest in even ones.
  for (int sb = 0; sb < 17; ++sb)
    for (int a = 1; a < 16; ++a) t.table[sb][a] = {sb % 2 == 1 ? (1 << a) - 1 : (1 << (a - 1)) + 1, a, 3, sb};
  FrameHeader header;
  const FrameSetup setup = make_setup(header, t, 1, 32, 17);
  for (std::int32_t a = 1; a < 16; ++a) {
    AllocationArray allocation;
    for (auto& ch : allocation) ch.fill(a);
    for (std::uint32_t base = 0; base < (1u << (a + 1)); base += 3) {
      SampleCodeArray code{};
      for (int row = 0; row < 3; ++row)
        for (int sb = 0; sb < 32; ++sb) code[0][row][sb] = base + static_cast<std::uint32_t>(row);
      FractionArray fast{};
      FractionArray reference{};
      II_dequantize_sample_quick(code, allocation, fast, setup);
      II_dequantize_sample(code, allocation, reference, setup);
      expect_same_doubles(fast, reference, "allocation " + std::to_string(a) + " code " + std::to_string(base));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(LayerIIFastDenormalization, MatchesReferenceForEveryPartAndLimit) {
  std::mt19937 random(5);
  for (const int channels : {1, 2})
    for (int limit = 0; limit <= 32; ++limit)
      for (int part = 0; part < 3; ++part)
        for (int trial = 0; trial < 4; ++trial) {
          FrameHeader header;
          const FrameSetup setup = make_setup(header, supplied_tables()[0], channels, limit, limit);
          FractionArray reference = random_fractions(random);
          FractionArray fast = reference;
          const ScalefactorArray scalefactor = random_scalefactors(random, 0, 69);  // 64 and up are masked
          II_denormalize_sample_quick(fast, scalefactor, setup, part);
          II_denormalize_sample(reference, scalefactor, setup, part);
          expect_same_doubles(fast, reference, "limit " + std::to_string(limit) + " part " + std::to_string(part));
        }
}

TEST(LayerIIFastDenormalization, LeavesEveryDoubleAboveTheLimitAsItIs) {
  // Above the limit nothing is scaled: not even a signalling NaN may come out
  // quiet. Below it the special values are scaled as the reference scales them.
  const std::array<double, 8> specials = {
      -0.0, 0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::signaling_NaN()};
  std::mt19937 random(23);
  for (int limit = 0; limit <= 32; ++limit) {
    FrameHeader header;
    const FrameSetup setup = make_setup(header, supplied_tables()[0], 2, limit, limit);
    FractionArray reference;
    for (int ch = 0; ch < 2; ++ch)
      for (int row = 0; row < 3; ++row)
        for (int sb = 0; sb < 32; ++sb) reference[ch][row][sb] = specials[(ch + row * 3 + sb) % specials.size()];
    FractionArray fast = reference;
    const ScalefactorArray scalefactor = random_scalefactors(random, 0, 63);
    II_denormalize_sample_quick(fast, scalefactor, setup, limit % 3);
    II_denormalize_sample(reference, scalefactor, setup, limit % 3);
    for (int ch = 0; ch < 2; ++ch)
      for (int row = 0; row < 3; ++row)
        for (int sb = 0; sb < 32; ++sb) {
          const std::string where = "limit " + std::to_string(limit) + " ch " + std::to_string(ch) + " row " +
                                    std::to_string(row) + " sb " + std::to_string(sb);
          if (sb < limit && std::isnan(reference[ch][row][sb]))
            EXPECT_TRUE(std::isnan(fast[ch][row][sb])) << where;  // a product's NaN payload is the hardware's
          else
            ASSERT_EQ(bits_of(fast[ch][row][sb]), bits_of(reference[ch][row][sb])) << where;
        }
  }
}

// The two sides of a granule comparison: the fast side decodes a granule in
// one pass where the plan allows (else by the three quick steps), the other
// by the three straightforward steps. The fractions begin marked.
struct GranuleSides {
  FractionArray fast = marked_fractions();
  FractionArray reference = fast;
  SampleCodeArray fast_code{};
  SampleCodeArray reference_code{};

  // Granule `part` of a Layer II frame; true where the one pass served.
  bool layer_ii(TwinStreams& s, const SamplePlan& plan, const AllocationArray& allocation,
                const ScalefactorArray& scalefactor, const FrameSetup& setup, int part, CodeTarget target) {
    const bool one_pass = II_granule_one_pass(s.fast, plan, fast, part, target);
    if (!one_pass) {
      II_buffer_sample_quick(s.fast, fast_code, allocation, setup);
      II_dequantize_sample_quick(fast_code, allocation, fast, setup);
      II_denormalize_sample_quick(fast, scalefactor, setup, part);
    }
    II_buffer_sample(s.reference, reference_code, allocation, setup);
    II_dequantize_sample(reference_code, allocation, reference, setup);
    II_denormalize_sample(reference, scalefactor, setup, part);
    return one_pass;
  }

  // A granule of a Layer I frame; true where the one pass served.
  bool layer_i(TwinStreams& s, const SamplePlan& plan, const AllocationArray& allocation,
               const ScalefactorArray& scalefactor, const FrameSetup& setup, CodeTarget target) {
    const bool one_pass = I_granule_one_pass(s.fast, plan, fast, target);
    if (!one_pass) {
      I_buffer_sample_quick(s.fast, fast_code, allocation, setup);
      I_dequantize_sample_quick(fast_code, fast, allocation, setup);
      I_denormalize_sample_quick(fast, scalefactor, setup);
    }
    I_buffer_sample(s.reference, reference_code, allocation, setup);
    I_dequantize_sample(reference_code, reference, allocation, setup);
    I_denormalize_sample(reference, scalefactor, setup);
    return one_pass;
  }
};

// Frames of random allocations and scale factors, each granule decoded in
// one pass where the plan allows (else by the three quick steps) and by the
// three straightforward steps: the same fractions and stream states. Returns
// how many granules took the one pass.
int compare_layer_ii_granules(const LoadedTable& table, const std::string& name, std::int32_t buffer_size,
                              std::size_t file_size, CodeTarget target) {
  int in_one_pass = 0;
  for (std::size_t v = 0; v < variants.size(); ++v) {
    const Variant variant = variants[v];
    const int limit = variant.limit < 0 ? table.limit : variant.limit;
    const int bound = variant.bound < 0 ? limit : variant.bound;
    FrameHeader header;
    const FrameSetup setup = make_setup(header, table, variant.channels, bound, limit);
    TwinStreams s(random_bytes(file_size, static_cast<std::uint32_t>(v * 71 + file_size)), buffer_size);
    std::mt19937 random(static_cast<std::uint32_t>(v + 40));
    GranuleSides sides;
    const StdoutSilenced silenced;
    SamplePlan plan;
    for (int frame = 0; frame < 300 && s.reference.end_of_stream == 0; ++frame) {
      AllocationArray allocation{};
      for (auto& ch : allocation)
        for (auto& a : ch) a = random() % 3 == 0 ? 0 : static_cast<std::int32_t>(random() % 16);
      // Mostly as the allocation reader leaves them: channel 1 is channel 0
      // above the bound. Now and then not, or codes outside 0..15.
      if (random() % 8 != 0)
        for (int sb = std::min(bound, 32); sb < 32; ++sb) allocation[1][sb] = allocation[0][sb];
      if (random() % 16 == 0) allocation[random() % 2][random() % 32] = random() % 2 == 0 ? -1 : 17;
      const ScalefactorArray scalefactor = random_scalefactors(random, 0, 66);
      II_plan_samples(plan, allocation, scalefactor, setup, sides.fast);
      for (int granule = 0; granule < 12 && s.reference.end_of_stream == 0; ++granule) {
        const int part = granule / 4;
        const std::string where = name + " variant " + std::to_string(v) + " frame " + std::to_string(frame) +
                                  " granule " + std::to_string(granule);
        if (sides.layer_ii(s, plan, allocation, scalefactor, setup, part, target)) ++in_one_pass;
        expect_same_doubles(sides.fast, sides.reference, where);
        expect_same_state(s.fast, s.reference, where);
        if (testing::Test::HasFatalFailure()) return in_one_pass;
      }
    }
  }
  return in_one_pass;
}

// The code targets of the one-pass granules that this processor runs: AVX2
// (with BMI2) where it has them, and always the portable code. Says which.
std::vector<CodeTarget> sample_targets() {
  std::vector<CodeTarget> targets;
  if (sample_target_available(CodeTarget::avx2)) targets.push_back(CodeTarget::avx2);
  targets.push_back(CodeTarget::portable);
  static const bool told = [&] {
    std::printf("  one-pass granules tested for: %s\n", targets.size() == 2 ? "avx2, portable" : "portable");
    return true;
  }();
  (void)told;
  return targets;
}

std::string name_of(CodeTarget target) { return target == CodeTarget::avx2 ? " avx2" : " portable"; }

TEST(LayerIIGranuleInOnePass, MatchesTheThreeStepsForSuppliedTables) {
  const auto& tables = supplied_tables();
  for (const CodeTarget target : sample_targets()) {
    const std::string path = name_of(target);
    for (int n = 0; n < 4; ++n) {
      EXPECT_GT(compare_layer_ii_granules(tables[n], "alloc_" + std::to_string(n) + path, 4096, 60000, target), 100);
      compare_layer_ii_granules(tables[n], "alloc_" + std::to_string(n) + path + " small buffer", 300, 6000, target);
    }
  }
}

TEST(LayerIIGranuleInOnePass, MatchesTheThreeStepsForEditedTables) {
  // Most edited entries leave the plan unusable; the frames whose allocation
  // avoids them still take the one pass.
  for (const CodeTarget target : sample_targets()) {
    compare_layer_ii_granules(edited_table(), "edited" + name_of(target), 4096, 40000, target);
    compare_layer_ii_granules(overwide_table(), "over 32 bits" + name_of(target), 4096, 20000, target);
  }
}

// Every group code of the grouped quantizers, and every three codes of the
// 7-level one (read as one number of 9 bits), through the one-pass granules:
// each granule holds the codes of one sub-band, the next number each time.
TEST(LayerIIGranuleInOnePass, EveryCodeOfTheTripleTables) {
  struct Quantizer {
    std::int32_t levels;
    std::int32_t code_bits;
    bool grouped;
  };
  const auto& tables = supplied_tables();
  for (const CodeTarget target : sample_targets()) {
    for (const Quantizer q : {Quantizer{3, 5, true}, Quantizer{5, 7, true}, Quantizer{9, 10, true},
                              Quantizer{7, 3, false}}) {
      int found_table = -1, found_sb = 0, found_a = 0;
      for (int n = 0; n < 4 && found_table < 0; ++n)
        for (int sb = 0; sb < 32 && found_table < 0; ++sb)
          for (int a = 1; a < 16 && found_table < 0; ++a) {
            const AllocEntry& e = tables[n].table[sb][a];
            if (e.levels == q.levels && e.code_bits == q.code_bits && (e.grouping != 3) == q.grouped) {
              found_table = n;
              found_sb = sb;
              found_a = a;
            }
          }
      ASSERT_GE(found_table, 0) << "no entry of " << q.levels << " levels";
      const std::uint32_t bits = static_cast<std::uint32_t>(q.grouped ? q.code_bits : 3 * q.code_bits);
      const std::uint32_t numbers = 1u << bits;
      // A zero byte (the file is binary), then 0, 1, 2, ... of `bits` bits.
      std::vector<std::uint8_t> bytes(1 + (numbers * bits + 7) / 8 + 16, 0);
      std::uint64_t bit = 8;
      for (std::uint32_t n = 0; n < numbers; ++n)
        for (std::uint32_t b = bits; b-- > 0; ++bit)
          if (n >> b & 1) bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
      FrameHeader header;
      const FrameSetup setup = make_setup(header, tables[found_table], 1, 32, found_sb + 1);
      TwinStreams s(bytes, 4096);
      getbits(s.fast, 8);
      getbits(s.reference, 8);
      AllocationArray allocation{};
      allocation[0][found_sb] = found_a;
      std::mt19937 random(static_cast<std::uint32_t>(q.levels));
      GranuleSides sides;
      SamplePlan plan;
      int in_one_pass = 0;
      for (std::uint32_t frame = 0; frame < (numbers + 11) / 12; ++frame) {
        const ScalefactorArray scalefactor = random_scalefactors(random, 0, 62);
        II_plan_samples(plan, allocation, scalefactor, setup, sides.fast);
        for (int granule = 0; granule < 12; ++granule) {
          if (sides.layer_ii(s, plan, allocation, scalefactor, setup, granule / 4, target)) ++in_one_pass;
          const std::string where = name_of(target) + " levels " + std::to_string(q.levels) + " frame " +
                                    std::to_string(frame) + " granule " + std::to_string(granule);
          expect_same_doubles(sides.fast, sides.reference, where);
          expect_same_state(s.fast, s.reference, where);
          if (HasFatalFailure()) return;
        }
      }
      EXPECT_GE(in_one_pass, static_cast<int>(numbers)) << "levels " << q.levels;
    }
  }
}

TEST(LayerIIGranuleInOnePass, RefusedWithoutChangingAnything) {
  FrameHeader header;
  const FrameSetup setup = make_setup(header, supplied_tables()[0], 2, 8, 27);
  AllocationArray allocation{};
  for (auto& ch : allocation) ch.fill(3);
  const ScalefactorArray scalefactor{};
  SamplePlan plan;
  FractionArray cleared = marked_fractions();
  II_plan_samples(plan, allocation, scalefactor, setup, cleared);
  ASSERT_TRUE(plan.usable);
  expect_same_doubles(cleared, FractionArray{}, "cleared by a usable plan");
  allocation[1][20] = 4;  // channel 1 apart from channel 0 above the bound
  SamplePlan apart;
  FractionArray kept = marked_fractions();
  II_plan_samples(apart, allocation, scalefactor, setup, kept);
  EXPECT_FALSE(apart.usable);
  expect_same_doubles(kept, marked_fractions(), "kept by an unusable plan");
  TwinStreams s(random_bytes(4000, 3), 4096);
  FractionArray fraction = marked_fractions();
  const FractionArray before = fraction;
  EXPECT_FALSE(II_granule_one_pass(s.fast, apart, fraction, 0, CodeTarget::portable));
  expect_same_doubles(fraction, before, "refused");
  expect_same_state(s.fast, s.reference, "refused");
  EXPECT_EQ(s.fast.total_bits, 0u);
}

TEST(LayerIIGranuleInOnePass, GranulesThatRunPastTheEndOfTheData) {
  // 40 bytes hold less than one granule of this plan: the codes come from
  // getbits, which gives zero bits at the end, as in the three steps.
  FrameHeader header;
  const FrameSetup setup = make_setup(header, supplied_tables()[0], 2, 8, 27);
  AllocationArray allocation{};
  for (int sb = 0; sb < 32; ++sb) allocation[0][sb] = allocation[1][sb] = 1 + sb % 3;
  std::mt19937 random(5);
  const ScalefactorArray scalefactor = random_scalefactors(random, 0, 63);
  for (const CodeTarget target : sample_targets()) {
    TwinStreams s(random_bytes(40, 3), 4096);
    FractionArray fast = marked_fractions();
    FractionArray reference = fast;
    SampleCodeArray code{};
    SamplePlan plan;
    II_plan_samples(plan, allocation, scalefactor, setup, fast);
    ASSERT_TRUE(plan.usable);
    for (int granule = 0; granule < 3; ++granule) {
      const std::string where = "granule " + std::to_string(granule) + name_of(target);
      EXPECT_TRUE(II_granule_one_pass(s.fast, plan, fast, 0, target));
      II_buffer_sample(s.reference, code, allocation, setup);
      II_dequantize_sample(code, allocation, reference, setup);
      II_denormalize_sample(reference, scalefactor, setup, 0);
      expect_same_doubles(fast, reference, where);
      expect_same_state(s.fast, s.reference, where);
    }
  }
}

// ---------------------------------------------------------------------------
// Layer I

// ---------------------------------------------------------------------------
// Side information: allocations, selection fields and scale factors

template <class Array>
void expect_same_ints(const Array& a, const Array& b, const std::string& where) {
  ASSERT_TRUE(a == b) << where;
}

// Frames of side information from random streams through both sets of
// readers, for every supplied table and variant (Layer II) and every bound
// (Layer I), with buffers and stream sizes that meet refills and the end.
TEST(FastSideInformation, MatchesReferenceThroughRefillsAndTheEnd) {
  const auto& tables = supplied_tables();
  const std::pair<std::int32_t, std::size_t> sizes[] = {{4096, 40000}, {64, 3000}, {200, 777}};
  for (const auto& [buffer_size, file_size] : sizes) {
    for (int n = 0; n < 4; ++n)
      for (std::size_t v = 0; v < variants.size(); ++v) {
        const Variant variant = variants[v];
        const int limit = variant.limit < 0 ? tables[n].limit : variant.limit;
        const int bound = variant.bound < 0 ? limit : variant.bound;
        FrameHeader header;
        const FrameSetup setup = make_setup(header, tables[n], variant.channels, bound, limit);
        TwinStreams s(random_bytes(file_size, static_cast<std::uint32_t>(n * 1000 + v * 10 + file_size)), buffer_size);
        AllocationArray fast_allocation{}, reference_allocation{};
        ScfsiArray fast_scfsi{}, reference_scfsi{};
        ScalefactorArray fast_scale{}, reference_scale{};
        for (int frame = 0; frame < 2000 && s.reference.end_of_stream == 0; ++frame) {
          const std::string where = "table " + std::to_string(n) + " variant " + std::to_string(v) + " buffer " +
                                    std::to_string(buffer_size) + " frame " + std::to_string(frame);
          II_decode_bitalloc_quick(s.fast, fast_allocation, setup);
          II_decode_bitalloc(s.reference, reference_allocation, setup);
          expect_same_ints(fast_allocation, reference_allocation, where + " allocation");
          II_decode_scale_quick(s.fast, fast_scfsi, fast_allocation, fast_scale, setup);
          II_decode_scale(s.reference, reference_scfsi, reference_allocation, reference_scale, setup);
          expect_same_ints(fast_scfsi, reference_scfsi, where + " scfsi");
          expect_same_ints(fast_scale, reference_scale, where + " scale factors");
          expect_same_state(s.fast, s.reference, where);
          if (HasFatalFailure()) return;
        }
      }
    for (const int channels : {1, 2})
      for (const int bound : {0, 4, 16, 32}) {
        FrameHeader header;
        const FrameSetup setup{header, nullptr, -1, channels, 32, bound};
        TwinStreams s(random_bytes(file_size, static_cast<std::uint32_t>(channels * 100 + bound + file_size)),
                      buffer_size);
        AllocationArray fast_allocation{}, reference_allocation{};
        ScalefactorArray fast_scale{}, reference_scale{};
        for (int frame = 0; frame < 2000 && s.reference.end_of_stream == 0; ++frame) {
          const std::string where = "Layer I, " + std::to_string(channels) + " channels, bound " +
                                    std::to_string(bound) + " frame " + std::to_string(frame);
          I_decode_bitalloc_quick(s.fast, fast_allocation, setup);
          I_decode_bitalloc(s.reference, reference_allocation, setup);
          expect_same_ints(fast_allocation, reference_allocation, where + " allocation");
          I_decode_scale_quick(s.fast, fast_allocation, fast_scale, setup);
          I_decode_scale(s.reference, reference_allocation, reference_scale, setup);
          expect_same_ints(fast_scale, reference_scale, where + " scale factors");
          expect_same_state(s.fast, s.reference, where);
          if (HasFatalFailure()) return;
        }
        EXPECT_NE(s.reference.end_of_stream, 0) << "Layer I " << channels << " " << bound << " did not reach the end";
      }
  }
}

// Granules of random allocations (every code, allocation fields with high
// bits set, every bound) read from random streams of several sizes and
// buffers, so that runs meet refills and the end of the stream.
TEST(LayerIFastReading, MatchesReferenceThroughRefillsAndTheEnd) {
  struct Case {
    int channels;
    int bound;
    std::int32_t buffer_size;
    std::size_t file_size;
  };
  const Case cases[] = {{2, 32, 4096, 60000}, {2, 8, 300, 20000}, {2, 0, 200, 9000},
                        {1, 32, 4096, 30000}, {2, 20, 64, 5000},  {1, 16, 100, 777}};
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    FrameHeader header;
    const FrameSetup setup{header, nullptr, -1, c.channels, c.bound, 32};
    TwinStreams s(random_bytes(c.file_size, static_cast<std::uint32_t>(n + 40)), c.buffer_size);
    std::mt19937 random(static_cast<std::uint32_t>(n));
    SampleCodeArray fast_code;
    for (auto& ch : fast_code)
      for (auto& row : ch) row.fill(0xDEADBEEF);
    SampleCodeArray reference_code = fast_code;
    for (int granule = 0; granule < 3000 && s.reference.end_of_stream == 0; ++granule) {
      AllocationArray allocation{};
      for (auto& ch : allocation)
        for (auto& a : ch) a = random() % 4 == 0 ? 0 : static_cast<std::int32_t>(random() % 64);
      const std::string where = "case " + std::to_string(n) + " granule " + std::to_string(granule);
      I_buffer_sample_quick(s.fast, fast_code, allocation, setup);
      I_buffer_sample(s.reference, reference_code, allocation, setup);
      expect_same_codes(fast_code, reference_code, where);
      expect_same_state(s.fast, s.reference, where);
      if (HasFatalFailure()) return;
    }
    EXPECT_NE(s.reference.end_of_stream, 0) << "case " << n << " did not reach the end";
  }
}

// Every allocation with every code of its width (and codes with bits above
// it): the level tables of the narrow widths, the computed levels of the wide ones.
TEST(LayerIFastDequantization, EveryAllocationAndEveryCode) {
  for (const int channels : {1, 2}) {
    FrameHeader header;
    const FrameSetup setup{header, nullptr, -1, channels, 32, 32};
    for (std::int32_t a = 0; a < 16; ++a) {
      AllocationArray allocation;
      for (auto& ch : allocation) ch.fill(a);
      allocation[1][3] = 15 - a;
      allocation[0][9] = a + 16;  // only the low four bits count
      // All codes of a + 1 bits, and with bits above them set.
      const std::uint32_t count = 1u << (a + 1);
      for (std::uint32_t base = 0; base < count + 64; base += 64) {
        SampleCodeArray code;
        for (int ch = 0; ch < 2; ++ch)
          for (int sb = 0; sb < 32; ++sb)
            code[ch][0][sb] = (base + static_cast<std::uint32_t>(ch * 32 + sb)) ^ (sb % 3 == 0 ? 0xFFFF0000u : 0u);
        FractionArray fast;
        for (auto& ch : fast)
          for (auto& row : ch) row.fill(9.5);
        FractionArray reference = fast;
        I_dequantize_sample_quick(code, fast, allocation, setup);
        I_dequantize_sample(code, reference, allocation, setup);
        expect_same_doubles(fast, reference, "allocation " + std::to_string(a) + " codes from " + std::to_string(base));
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(LayerIFastDenormalization, MatchesReference) {
  std::mt19937 random(9);
  for (const int channels : {1, 2})
    for (int trial = 0; trial < 50; ++trial) {
      FrameHeader header;
      const FrameSetup setup{header, nullptr, -1, channels, 32, 32};
      FractionArray reference = random_fractions(random);
      FractionArray fast = reference;
      const ScalefactorArray scalefactor = random_scalefactors(random, -8, 71);  // masked to 0..63
      I_denormalize_sample_quick(fast, scalefactor, setup);
      I_denormalize_sample(reference, scalefactor, setup);
      expect_same_doubles(fast, reference, "trial " + std::to_string(trial));
    }
}

}  // namespace

// Layer I frames of random allocations (also codes the decoder masks) and
// scale factors, each granule in one pass where the plan allows, else by the
// three quick steps, against the three straightforward steps.
// Every code of every width, as granules of the width in every sub-band:
// the vector granules compute each level rather than look it up.
TEST(LayerIGranuleInOnePass, EveryCodeOfEveryWidth) {
  for (const CodeTarget target : sample_targets()) {
    for (const int bound : {32, 12}) {
      for (std::int32_t a = 1; a < 16; ++a) {
        const std::uint32_t width = static_cast<std::uint32_t>(a) + 1;
        const std::uint32_t codes = 1u << width;
        const std::uint32_t items = 2 * static_cast<std::uint32_t>(bound) + (32 - static_cast<std::uint32_t>(bound));
        const std::uint32_t frames = (codes + 12 * items - 1) / (12 * items);
        // A zero byte (the file is binary), then the codes 0, 1, 2, ... in
        // the order of the items, from the first bit on.
        std::vector<std::uint8_t> bytes(1 + (frames * 12 * items * width + 7) / 8 + 16, 0);
        std::uint64_t bit = 8;
        for (std::uint32_t n = 0; n < frames * 12 * items; ++n)
          for (std::uint32_t b = width; b-- > 0; ++bit)
            if ((n % codes) >> b & 1) bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        FrameHeader header;
        const FrameSetup setup{header, nullptr, -1, 2, bound, 32};
        TwinStreams s(bytes, 4096);
        getbits(s.fast, 8);
        getbits(s.reference, 8);
        AllocationArray allocation;
        for (auto& ch : allocation) ch.fill(a);
        std::mt19937 random(static_cast<std::uint32_t>(a));
        GranuleSides sides;
        SamplePlan plan;
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
          const ScalefactorArray scalefactor = random_scalefactors(random, 0, 62);
          I_plan_samples(plan, allocation, scalefactor, setup, sides.fast);
          for (int granule = 0; granule < 12; ++granule) {
            sides.layer_i(s, plan, allocation, scalefactor, setup, target);
            const std::string where = name_of(target) + " bound " + std::to_string(bound) + " width " +
                                      std::to_string(width) + " frame " + std::to_string(frame) + " granule " +
                                      std::to_string(granule);
            expect_same_doubles(sides.fast, sides.reference, where);
            expect_same_state(s.fast, s.reference, where);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST(LayerIGranuleInOnePass, MatchesTheThreeSteps) {
  struct Case {
    int channels;
    int bound;
    std::int32_t buffer_size;
    std::size_t file_size;
  };
  const Case cases[] = {{2, 32, 4096, 60000}, {2, 8, 300, 20000}, {2, 0, 200, 9000},
                        {1, 32, 4096, 30000}, {2, 20, 64, 5000},  {1, 16, 100, 777}};
  int in_one_pass = 0;
  for (const CodeTarget target : sample_targets()) {
    for (std::size_t n = 0; n < std::size(cases); ++n) {
      const Case& c = cases[n];
      FrameHeader header;
      const FrameSetup setup{header, nullptr, -1, c.channels, c.bound, 32};
      TwinStreams s(random_bytes(c.file_size, static_cast<std::uint32_t>(n + 90)), c.buffer_size);
      std::mt19937 random(static_cast<std::uint32_t>(n + 7));
      GranuleSides sides;
      SamplePlan plan;
      for (int frame = 0; frame < 400 && s.reference.end_of_stream == 0; ++frame) {
        AllocationArray allocation{};
        for (auto& ch : allocation)
          for (auto& a : ch) a = random() % 4 == 0 ? 0 : static_cast<std::int32_t>(random() % 64);
        // Mostly as the allocation reader leaves them: channel 1 is channel 0
        // above the bound (also where only the masked codes agree).
        if (random() % 8 != 0)
          for (int sb = c.bound; sb < 32; ++sb) allocation[1][sb] = allocation[0][sb] + (random() % 2 == 0 ? 0 : 16);
        const ScalefactorArray scalefactor = random_scalefactors(random, 0, 66);
        I_plan_samples(plan, allocation, scalefactor, setup, sides.fast);
        for (int granule = 0; granule < 12 && s.reference.end_of_stream == 0; ++granule) {
          const std::string where = name_of(target) + " case " + std::to_string(n) +
                                    " frame " + std::to_string(frame) + " granule " + std::to_string(granule);
          if (sides.layer_i(s, plan, allocation, scalefactor, setup, target)) ++in_one_pass;
          expect_same_doubles(sides.fast, sides.reference, where);
          expect_same_state(s.fast, s.reference, where);
          if (HasFatalFailure()) return;
        }
      }
      EXPECT_NE(s.reference.end_of_stream, 0) << "case " << n << " did not reach the end";
    }
  }
  EXPECT_GT(in_one_pass, 1000);
}
