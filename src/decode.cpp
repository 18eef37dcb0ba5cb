// Layer I and Layer II audio data: bit allocation, scale factor selection
// information and scale factors, then the sample codes of each granule with
// their dequantization and denormalization (ISO/IEC 11172-3).

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "decode.h"

// Table 3-B.1, 2^(1 - i/3) as printed to 14 decimal places. Index 63 is not a
// scale factor of the standard: it marks a sub-band without samples. Kept four
// to a row.
// clang-format off
const std::array<double, 64> multiple = {
    2.0, 1.5874010519682, 1.25992104989487, 1.0,
    0.7937005259841, 0.62996052494744, 0.5, 0.39685026299205,
    0.31498026247372, 0.25, 0.19842513149602, 0.15749013123686,
    0.125, 0.09921256574801, 0.07874506561843, 0.0625,
    0.04960628287401, 0.03937253280921, 0.03125, 0.024803141437,
    0.01968626640461, 0.015625, 0.0124015707185, 0.0098431332023,
    0.0078125, 0.00620078535925, 0.00492156660115, 0.00390625,
    0.00310039267963, 0.00246078330058, 0.001953125, 0.00155019633981,
    0.00123039165029, 0.0009765625, 0.00077509816991, 0.00061519582514,
    0.00048828125, 0.00038754908495, 0.00030759791257, 0.000244140625,
    0.00019377454248, 0.00015379895629, 0.0001220703125, 0.00009688727124,
    0.00007689947814, 0.00006103515625, 0.00004844363562, 0.00003844973907,
    0.00003051757813, 0.00002422181781, 0.00001922486954, 0.00001525878906,
    0.0000121109089, 0.00000961243477, 0.00000762939453, 0.00000605545445,
    0.00000480621738, 0.00000381469727, 0.00000302772723, 0.00000240310869,
    0.00000190734863, 0.00000151386361, 0.00000120155435, 1e-20,
};
// clang-format on

// Table 3-B.4: C = 2^x / levels and D = (2^x - levels + 1) / 2^x for the
// quantizer of `levels` steps coded in x bits, to 11 decimal places. C of
// classes 3 and 4 is cut rather than rounded; the output depends on these
// exact values, so they stay as they are.
const std::array<double, 17> c = {
    1.33333333333, 1.6,           1.14285714286, 1.77777777777, 1.06666666666, 1.03225806452,
    1.01587301587, 1.00787401575, 1.00392156863, 1.00195694716, 1.00097751711, 1.00048851979,
    1.00024420024, 1.00012208522, 1.00006103888, 1.00003051851, 1.00001525902,
};
const std::array<double, 17> d = {
    0.5,           0.5,           0.25,          0.5,           0.125,         0.0625,
    0.03125,       0.015625,      0.0078125,     0.00390625,    0.001953125,   0.0009765625,
    0.00048828125, 0.00024414063, 0.00012207031, 0.00006103516, 0.00003051758,
};

namespace {

// Sub-band counts of the FrameSetup used as loop bounds, kept inside 0..32 so
// that no setup can index outside the 32 sub-bands.
int bands(std::int32_t count) { return std::clamp<std::int32_t>(count, 0, 32); }
// And the channels inside the two that the arrays hold.
int channel_count(const FrameSetup& setup) { return std::clamp<std::int32_t>(setup.channels, 1, 2); }

// Reads the 6-bit scale factor index.
std::int32_t scale_index(BitStream& stream) { return static_cast<std::int32_t>(getbits(stream, 6)); }

// The readers store 6-bit scale factor indexes and allocation codes of at
// most 4 bits; the masks keep any other value inside the tables as well.
double scale_of(std::int32_t index) { return multiple[static_cast<std::uint32_t>(index) & 63]; }
std::uint32_t code_of(std::int32_t allocation) { return static_cast<std::uint32_t>(allocation) & 15; }
const AllocEntry& entry_of(const AllocTable& table, int sb, std::int32_t allocation) {
  return table[sb][code_of(allocation)];
}

// The loaded Layer II table; with none loaded, a table of zero rows, which
// reads no allocation codes and selects nothing.
const AllocTable& table_of(const FrameSetup& setup) {
  static const AllocTable none{};
  return setup.alloc ? *setup.alloc : none;
}

// A code of `width` bits, read with its top bit inverted as a two's complement
// fraction in [-1, 1).
// 2^-k for k = 0..31: dividing by a power of two and multiplying by its
// reciprocal give the same double, and the product is much cheaper.
constexpr std::array<double, 32> inverse_powers_of_two = [] {
  std::array<double, 32> table{};
  double value = 1.0;
  for (double& entry : table) {
    entry = value;
    value /= 2.0;
  }
  return table;
}();

double signed_fraction(std::uint32_t code, unsigned width) {
  const std::uint64_t half = std::uint64_t{1} << (width - 1);
  const double start = ((code >> (width - 1)) & 1u) != 0 ? 0.0 : -1.0;
  return start + static_cast<double>(code & (half - 1)) * inverse_powers_of_two[width - 1];
}

// Bits of one Layer II sample: the smallest x with 2^x >= levels.
unsigned sample_width(std::int32_t levels) {
  const auto steps = static_cast<std::uint32_t>(levels);
  return steps > 1 ? static_cast<unsigned>(std::bit_width(steps - 1)) : 0U;
}

// The scale factors of a sub-band, read by `read` as the selection field
// says which of the three parts share a transmitted one.
template <class Read>
void take_scale_factors(std::array<std::array<std::int32_t, 32>, 3>& part, int sb, std::int32_t selection,
                        const Read& read) {
  switch (selection) {
    case 0:
      part[0][sb] = read();
      part[1][sb] = read();
      part[2][sb] = read();
      break;
    case 1:
      part[0][sb] = part[1][sb] = read();
      part[2][sb] = read();
      break;
    case 2:
      part[0][sb] = part[1][sb] = part[2][sb] = read();
      break;
    default:
      part[0][sb] = read();
      part[1][sb] = part[2][sb] = read();
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Bit allocation and scale factors: the straightforward functions, one field
// at a time (the faster ones follow the sample decoding below)

void I_decode_bitalloc_reference(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const int bound = bands(setup.joint_bound);
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch)
      allocation[ch][sb] = static_cast<std::int32_t>(getbits(stream, 4));
  for (int sb = bound; sb < 32; ++sb) {
    const auto code = static_cast<std::int32_t>(getbits(stream, 4));
    for (int ch = 0; ch < channel_count(setup); ++ch) allocation[ch][sb] = code;
  }
}

void I_decode_scale_reference(BitStream& stream, const AllocationArray& allocation, ScalefactorArray& scalefactor,
                              const FrameSetup& setup) {
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch)
      scalefactor[ch][0][sb] = allocation[ch][sb] != 0 ? scale_index(stream) : 63;
}

void II_decode_bitalloc_reference(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int bound = bands(setup.joint_bound);
  const int limit = bands(setup.sub_band_limit);
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch)
      allocation[ch][sb] = static_cast<std::int32_t>(getbits(stream, table[sb][0].code_bits));
  for (int sb = bound; sb < limit; ++sb) {
    const auto code = static_cast<std::int32_t>(getbits(stream, table[sb][0].code_bits));
    allocation[0][sb] = code;
    allocation[1][sb] = code;
  }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) allocation[ch][sb] = 0;
}

void II_decode_scale_reference(BitStream& stream, ScfsiArray& scfsi, const AllocationArray& allocation,
                               ScalefactorArray& scalefactor, const FrameSetup& setup) {
  const int limit = bands(setup.sub_band_limit);
  // All selection fields of the frame come before all its scale factors.
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch)
      if (allocation[ch][sb] != 0) scfsi[ch][sb] = static_cast<std::int32_t>(getbits(stream, 2));
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) scfsi[ch][sb] = 0;

  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) {
      auto& part = scalefactor[ch];
      if (allocation[ch][sb] == 0) {
        part[0][sb] = part[1][sb] = part[2][sb] = 63;
        continue;
      }
      take_scale_factors(part, sb, scfsi[ch][sb], [&stream] { return scale_index(stream); });
    }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) {
      auto& part = scalefactor[ch];
      part[0][sb] = part[1][sb] = part[2][sb] = 63;
    }
}

// ---------------------------------------------------------------------------
// Sample decoding: the straightforward functions, one element at a time

void I_buffer_sample_reference(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                               const FrameSetup& setup) {
  const int bound = bands(setup.joint_bound);
  // Allocation a means codes of a + 1 bits; the unused code 15 reads 16.
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) {
      const std::uint32_t a = code_of(allocation[ch][sb]);
      sample_code[ch][0][sb] = a == 0 ? 0 : getbits(stream, static_cast<std::int32_t>(a) + 1);
    }
  for (int sb = bound; sb < 32; ++sb) {
    const std::uint32_t a = code_of(allocation[0][sb]);
    const std::uint32_t code = a == 0 ? 0 : getbits(stream, static_cast<std::int32_t>(a) + 1);
    for (int ch = 0; ch < channel_count(setup); ++ch) sample_code[ch][0][sb] = code;
  }
}

void II_buffer_sample_reference(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                                const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int bound = bands(setup.joint_bound);
  const int limit = bands(setup.sub_band_limit);
  const int channels = channel_count(setup);  // once: the stores below could alias the setup
  for (int sb = 0; sb < limit; ++sb) {
    // Above the bound one set of codes serves both channels.
    const int coded_channels = sb < bound ? channels : 1;
    for (int ch = 0; ch < coded_channels; ++ch) {
      const std::int32_t a = allocation[ch][sb];
      auto& code = sample_code[ch];
      if (a == 0) {
        code[2][sb] = code[1][sb] = code[0][sb] = 0;
        continue;
      }
      const AllocEntry& entry = entry_of(table, sb, a);
      if (entry.grouping == 3) {
        for (int row = 0; row < 3; ++row) code[row][sb] = getbits(stream, entry.code_bits);
        continue;
      }
      // One group code carries the three samples as base-`levels` digits,
      // the first sample in the lowest digit.
      std::uint32_t group = getbits(stream, entry.code_bits);
      const auto steps = static_cast<std::uint32_t>(entry.levels);
      for (int row = 0; row < 3; ++row) {
        // A table that selects zero steps is broken; give silence rather than divide by zero.
        code[row][sb] = steps == 0 ? 0 : group % steps;
        group = steps == 0 ? 0 : group / steps;
      }
    }
    if (channels == 2 && sb >= bound)
      for (int row = 0; row < 3; ++row) sample_code[1][row][sb] = sample_code[0][row][sb];
  }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      sample_code[ch][2][sb] = sample_code[ch][1][sb] = sample_code[ch][0][sb] = 0;
}

void I_dequantize_sample_reference(const SampleCodeArray& sample_code, FractionArray& fraction,
                                   const AllocationArray& allocation, const FrameSetup& setup) {
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) {
      const std::uint32_t a = code_of(allocation[ch][sb]);
      if (a == 0) {
        fraction[ch][0][sb] = 0.0;
        continue;
      }
      const unsigned width = a + 1;
      const double f = signed_fraction(sample_code[ch][0][sb], width);
      const double full = static_cast<double>(std::uint64_t{1} << width);
      // 2^n / (2^n - 1) * (f + 2^(1-n)), in this order of rounding.
      fraction[ch][0][sb] = ((f + inverse_powers_of_two[width - 1]) * full) / (full - 1.0);
    }
}

void II_dequantize_sample_reference(const SampleCodeArray& sample_code, const AllocationArray& allocation,
                                    FractionArray& fraction, const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int limit = bands(setup.sub_band_limit);
  // Every element is computed on its own, so the entry is looked up once per
  // sub-band and channel for its three rows.
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) {
      const std::int32_t a = allocation[ch][sb];
      const AllocEntry& entry = entry_of(table, sb, a);
      const unsigned width = a == 0 ? 0U : sample_width(entry.levels);
      if (width == 0 || entry.quant_class < 0 || entry.quant_class >= static_cast<std::int32_t>(c.size())) {
        // No allocation, or fewer than two steps or no such class: not a
        // quantizer; valid tables never select one.
        for (int row = 0; row < 3; ++row) fraction[ch][row][sb] = 0.0;
        continue;
      }
      const double offset = d[entry.quant_class];
      const double scale = c[entry.quant_class];
      for (int row = 0; row < 3; ++row) {
        double f = signed_fraction(sample_code[ch][row][sb], width);
        f = f + offset;
        fraction[ch][row][sb] = f * scale;
      }
    }
  for (int sb = limit; sb < 32; ++sb)
    for (int row = 0; row < 3; ++row)
      for (int ch = 0; ch < channel_count(setup); ++ch) fraction[ch][row][sb] = 0.0;
}

void I_denormalize_sample_reference(FractionArray& fraction, const ScalefactorArray& scalefactor,
                                    const FrameSetup& setup) {
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) fraction[ch][0][sb] *= scale_of(scalefactor[ch][0][sb]);
}

void II_denormalize_sample_reference(FractionArray& fraction, const ScalefactorArray& scalefactor,
                                     const FrameSetup& setup, int part) {
  const int limit = bands(setup.sub_band_limit);
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) {
      const double factor = scale_of(scalefactor[ch][part][sb]);
      for (int row = 0; row < 3; ++row) fraction[ch][row][sb] *= factor;
    }
}

// ---------------------------------------------------------------------------
// Sample decoding: the functions the pipeline calls. They give the same codes,
// bits, stream positions and doubles as the ones above; they read a granule's
// codes without the per-field checks where the buffer allows it, ungroup the
// standard's grouped quantizers and dequantize the narrow codes by table.

namespace {

// The three codes of a group code as the division loop leaves them, row r in
// bits 4r to 4r + 3: every digit is below the levels, at most 9.
template <std::uint32_t Levels, unsigned CodeBits>
constexpr std::array<std::uint16_t, std::size_t{1} << CodeBits> make_digits() {
  std::array<std::uint16_t, std::size_t{1} << CodeBits> table{};
  for (std::uint32_t g = 0; g < table.size(); ++g) {
    std::uint32_t group = g;
    std::uint32_t packed = 0;
    for (unsigned row = 0; row < 3; ++row) {
      packed |= (group % Levels) << (4 * row);
      group = group / Levels;
    }
    table[g] = static_cast<std::uint16_t>(packed);
  }
  return table;
}

// The three codes of an entry of such a table, rows 0, 1 and 2.
std::array<std::uint32_t, 3> unpack_digits(std::uint32_t packed) {
  return {packed & 15, (packed >> 4) & 15, packed >> 8};
}

// The grouped quantizers of the standard: 3, 5 and 9 levels in 5, 7 and 10 bits.
constexpr auto digits_3 = make_digits<3, 5>();
constexpr auto digits_5 = make_digits<5, 7>();
constexpr auto digits_9 = make_digits<9, 10>();

// The digit table of a group code width, and the levels it was made for.
struct GroupDigits {
  std::int64_t levels = std::int64_t{1} << 40;  // no table: levels that no entry has
  const std::uint16_t* digits = nullptr;
};
constexpr std::array<GroupDigits, 33> group_digits = [] {
  std::array<GroupDigits, 33> table{};
  table[5] = {3, digits_3.data()};
  table[7] = {5, digits_5.data()};
  table[10] = {9, digits_9.data()};
  return table;
}();

// The Layer II level of a code of `width` bits in class `quant_class`, by the
// rounding steps of II_dequantize_sample_reference.
double II_level(std::uint32_t code, unsigned width, std::int32_t quant_class) {
  double f = signed_fraction(code, width);
  f = f + d[quant_class];
  return f * c[quant_class];
}

// The Layer I level of a code of `width` bits (2 to 16).
double I_level(std::uint32_t code, unsigned width) {
  const double f = signed_fraction(code, width);
  const double full = static_cast<double>(std::uint64_t{1} << width);
  return ((f + inverse_powers_of_two[width - 1]) * full) / (full - 1.0);
}

// The level of every code of the narrow widths, computed once by the functions
// above. A code's level depends only on its low `width` bits, so the table
// index is the code masked to them. storage[0] serves no allocation (every
// code gives 0.0).
constexpr unsigned widest_table = 8;  // 2^8 levels per table: a few KiB in all
constexpr unsigned widest_layer1_table = 10;  // Layer I codes are often wider

struct LevelTable {
  const double* level = nullptr;
  std::uint32_t mask = 0;
  unsigned width = 0;  // 0: no table for this class
};

// A Layer II class's table with the levels of the quantizer it was made for.
// Index 17 stands for every class number from 17 on. It and the entry of a
// class whose quantizer is too wide for a table hold levels 0: they select
// 0.0 for every code, which is what a quantizer of 0 levels gives, and other
// levels find no table there.
struct ClassLevels {
  const double* level = nullptr;
  std::uint32_t mask = 0;
  std::uint32_t levels = 0;
};

struct LevelTables {
  // Two classes share a width at most, and Layer I has one table per width.
  static constexpr std::size_t capacity =
      1 + 2 * (std::size_t{2} << widest_table) + (std::size_t{2} << widest_layer1_table);
  std::array<double, capacity> storage{};
  std::size_t used = 1;                  // storage[0] is the 0.0 of no allocation
  std::array<ClassLevels, 18> layer2{};  // by quant_class, see above
  std::array<LevelTable, 17> layer1{};   // by width

  template <class Level>
  LevelTable add(unsigned width, Level level) {
    const std::size_t count = std::size_t{1} << width;
    if (count > capacity - used) return LevelTable{};
    LevelTable table{&storage[used], static_cast<std::uint32_t>(count - 1), width};
    for (std::uint32_t code = 0; code < count; ++code) storage[used + code] = level(code);
    used += count;
    return table;
  }
};

// The levels of the quantizer that each class serves in the standard.
constexpr std::array<std::int32_t, 17> class_levels = {3,   5,    7,    9,    15,    31,    63,    127,  255,
                                                       511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};

LevelTables make_level_tables() {
  LevelTables tables;
  for (auto& entry : tables.layer2) entry = {&tables.storage[0], 0, 0};
  for (std::int32_t q = 0; q < 17; ++q) {
    const unsigned width = sample_width(class_levels[q]);
    if (width > widest_table) continue;
    const LevelTable made = tables.add(width, [&](std::uint32_t code) { return II_level(code, width, q); });
    if (made.width != 0) tables.layer2[q] = {made.level, made.mask, static_cast<std::uint32_t>(class_levels[q])};
  }
  for (unsigned width = 2; width <= widest_layer1_table; ++width)
    tables.layer1[width] = tables.add(width, [&](std::uint32_t code) { return I_level(code, width); });
  return tables;
}

const LevelTables level_tables = make_level_tables();
const LevelTable no_allocation{&level_tables.storage[0], 0, 0};

// The codes of the sub-bands from `limit` on, which carry no samples.
void zero_codes_above(SampleCodeArray& sample_code, int limit, int channels) {
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      sample_code[ch][2][sb] = sample_code[ch][1][sb] = sample_code[ch][0][sb] = 0;
}

}  // namespace

namespace {

// The bits of a run held in a register: one 8-byte load serves the fields
// until fewer bits are left than the next one needs. The register is rotated
// left by each field, so that the field lands in its low bits and the bits
// after it stand on top. A load is made only where a field begins, at the
// offset where getbits_unchecked would load for that field.
struct RunRegister {
  const std::uint8_t* current;
  std::uint64_t bits = 0;
  std::uint32_t left = 0;  // unread bits on top of `bits`
  std::uint32_t end = 0;   // run offset just behind the loaded bits

  explicit RunRegister(const BitRun& run) : current(run.current) { load(run.offset); }

  std::uint32_t offset() const { return end - left; }

  void load(std::uint32_t at) {
    std::uint64_t word = 0;
    std::memcpy(&word, current - (at >> 3) - 7, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    bits = word << (at & 7);
    left = 64 - (at & 7);
    end = (at & ~7u) + 64;
  }

  // Makes sure that the next `count` bits (at most 57) are loaded.
  void need(std::uint32_t count) {
    if (count > left) [[unlikely]]
      load(offset());
  }

  // The next `count` bits (0 to 32, loaded by need), `mask` = 2^count - 1.
  std::uint32_t take(std::uint32_t count, std::uint64_t mask) {
    bits = std::rotl(bits, static_cast<int>(count));
    left -= count;
    return static_cast<std::uint32_t>(bits & mask);
  }
  // The same for three fields of `count` bits, with one count of what is left.
  void take3(std::uint32_t count, std::uint64_t mask, std::uint32_t& first, std::uint32_t& second,
             std::uint32_t& third) {
    const int turn = static_cast<int>(count);
    bits = std::rotl(bits, turn);
    first = static_cast<std::uint32_t>(bits & mask);
    bits = std::rotl(bits, turn);
    second = static_cast<std::uint32_t>(bits & mask);
    bits = std::rotl(bits, turn);
    third = static_cast<std::uint32_t>(bits & mask);
    left -= 3 * count;
  }
};

// 2^n - 1 for n = 0..32.
constexpr std::array<std::uint64_t, 33> low_masks = [] {
  std::array<std::uint64_t, 33> table{};
  for (std::size_t n = 0; n < table.size(); ++n) table[n] = (std::uint64_t{1} << n) - 1;
  return table;
}();

// Reads the codes of sub-bands 0 to limit - 1 from the run, as
// II_buffer_sample_reference reads them. Gives false, having taken nothing
// from the stream itself, if a code is wider than 16 bits (three separate
// codes; 32 bits when Wide) or 32 bits (a group code): the caller then
// chooses another way.
template <bool Wide>
bool II_read_codes(BitRun& stream_run, SampleCodeArray& sample_code, const AllocationArray& allocation,
                   const AllocTable& table, int bound, int limit, int channels) {
  RunRegister run(stream_run);  // a copy that the stores of codes cannot alias
  const auto read = [&](int ch, int sb) {
    const std::int32_t a = allocation[ch][sb];
    auto& code = sample_code[ch];
    if (a == 0) {
      code[2][sb] = code[1][sb] = code[0][sb] = 0;
      return true;
    }
    const AllocEntry& entry = entry_of(table, sb, a);
    const auto width = static_cast<std::uint32_t>(entry.code_bits);
    if (entry.grouping == 3) {
      if (width > (Wide ? 32u : 16u)) return false;
      const std::uint64_t mask = low_masks[width];
      if constexpr (Wide) {
        for (int row = 0; row < 3; ++row) {
          run.need(width);
          code[row][sb] = run.take(width, mask);
        }
      } else {
        run.need(3 * width);
        run.take3(width, mask, code[0][sb], code[1][sb], code[2][sb]);
      }
      return true;
    }
    if (width > 32) return false;
    run.need(width);
    std::uint32_t group = run.take(width, low_masks[width]);
    if (const GroupDigits& known = group_digits[width]; known.levels == entry.levels) {
      const std::array<std::uint32_t, 3> digits = unpack_digits(known.digits[group]);
      for (int row = 0; row < 3; ++row) code[row][sb] = digits[row];
      return true;
    }
    const auto steps = static_cast<std::uint32_t>(entry.levels);
    for (int row = 0; row < 3; ++row) {
      code[row][sb] = steps == 0 ? 0 : group % steps;
      group = steps == 0 ? 0 : group / steps;
    }
    return true;
  };
  const int separate = std::min(bound, limit);
  for (int sb = 0; sb < separate; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      if (!read(ch, sb)) return false;
  // Above the bound one set of codes serves both channels.
  for (int sb = separate; sb < limit; ++sb) {
    if (!read(0, sb)) return false;
    if (channels == 2)
      for (int row = 0; row < 3; ++row) sample_code[1][row][sb] = sample_code[0][row][sb];
  }
  stream_run.offset = run.offset();
  return true;
}

}  // namespace

// A Layer I code has at most 16 bits: where the buffer holds 16 bits for every
// code of the granule, the codes come from the register, else from getbits.
void I_buffer_sample(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                     const FrameSetup& setup) {
  const int bound = bands(setup.joint_bound);
  const int channels = channel_count(setup);
  const int coded = bound * channels + (32 - bound);
  if (!getbits_run_fits(stream, 16 * static_cast<std::uint32_t>(coded))) {
    I_buffer_sample_reference(stream, sample_code, allocation, setup);
    return;
  }
  BitRun begun = begin_bit_run(stream);
  RunRegister run(begun);
  // Allocation a means codes of a + 1 bits; the unused code 15 reads 16.
  const auto read = [&run](std::int32_t allocation_code) -> std::uint32_t {
    const std::uint32_t a = code_of(allocation_code);
    if (a == 0) return 0;
    run.need(a + 1);
    return run.take(a + 1, low_masks[a + 1]);
  };
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch) sample_code[ch][0][sb] = read(allocation[ch][sb]);
  for (int sb = bound; sb < 32; ++sb) {
    const std::uint32_t code = read(allocation[0][sb]);
    for (int ch = 0; ch < channels; ++ch) sample_code[ch][0][sb] = code;
  }
  begun.offset = run.offset();
  end_bit_run(stream, begun);
}

void II_buffer_sample(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                      const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int bound = bands(setup.joint_bound);
  const int limit = bands(setup.sub_band_limit);
  const int channels = channel_count(setup);
  // Codes of up to 16 bits take 48 bits per sub-band and channel at most.
  // Where even that fits, the codes are read at once; otherwise (near the end
  // of the buffer, or with wider codes) the bits of the granule are counted
  // first. The reference reading serves what is left. Every way writes the
  // same elements, so a way given up leaves nothing behind.
  const int coded = std::min(bound, limit) * channels + std::max(limit - bound, 0);
  if (getbits_run_fits(stream, 48 * static_cast<std::uint32_t>(coded))) {
    BitRun run = begin_bit_run(stream);
    if (II_read_codes<false>(run, sample_code, allocation, table, bound, limit, channels)) {
      end_bit_run(stream, run);
      zero_codes_above(sample_code, limit, channels);
      return;
    }
  }
  std::uint32_t bits = 0;
  std::uint32_t widest = 0;
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
      const std::int32_t a = allocation[ch][sb];
      const AllocEntry& entry = entry_of(table, sb, a);
      const std::uint32_t code_bits = a == 0 ? 0 : static_cast<std::uint32_t>(entry.code_bits);
      widest = std::max(widest, code_bits);
      bits += entry.grouping == 3 ? 3 * code_bits : code_bits;
    }
  // Widths over 32 or below 0 come only from an edited table file; getbits has the rules for them.
  if (widest <= 32 && getbits_run_fits(stream, bits)) {
    BitRun run = begin_bit_run(stream);
    if (II_read_codes<true>(run, sample_code, allocation, table, bound, limit, channels)) {
      end_bit_run(stream, run);
      zero_codes_above(sample_code, limit, channels);
      return;
    }
  }
  II_buffer_sample_reference(stream, sample_code, allocation, setup);
}

// ---------------------------------------------------------------------------
// Bit allocation and scale factors from the register-held bits, where the
// buffer holds the most bits that the frame's fields can take; else the
// straightforward functions. Every element they write is written here too.

void I_decode_bitalloc(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const int bound = bands(setup.joint_bound);
  const int channels = channel_count(setup);
  if (!getbits_run_fits(stream, 4 * static_cast<std::uint32_t>(bound * channels + 32 - bound))) {
    I_decode_bitalloc_reference(stream, allocation, setup);
    return;
  }
  BitRun begun = begin_bit_run(stream);
  RunRegister run(begun);
  const auto field = [&run] {
    run.need(4);
    return static_cast<std::int32_t>(run.take(4, 15));
  };
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = field();
  for (int sb = bound; sb < 32; ++sb) {
    const std::int32_t code = field();
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = code;
  }
  begun.offset = run.offset();
  end_bit_run(stream, begun);
}

void I_decode_scale(BitStream& stream, const AllocationArray& allocation, ScalefactorArray& scalefactor,
                    const FrameSetup& setup) {
  const int channels = channel_count(setup);
  if (!getbits_run_fits(stream, 6 * 32 * static_cast<std::uint32_t>(channels))) {
    I_decode_scale_reference(stream, allocation, scalefactor, setup);
    return;
  }
  BitRun begun = begin_bit_run(stream);
  RunRegister run(begun);
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      std::int32_t index = 63;
      if (allocation[ch][sb] != 0) {
        run.need(6);
        index = static_cast<std::int32_t>(run.take(6, 63));
      }
      scalefactor[ch][0][sb] = index;
    }
  begun.offset = run.offset();
  end_bit_run(stream, begun);
}

void II_decode_bitalloc(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int bound = bands(setup.joint_bound);
  const int limit = bands(setup.sub_band_limit);
  const int channels = channel_count(setup);
  // The table files give allocation fields of 0 to 16 bits.
  bool usual = true;
  for (int sb = 0; sb < std::max(bound, limit); ++sb)
    usual = usual && table[sb][0].code_bits >= 0 && table[sb][0].code_bits <= 16;
  const int fields = bound * channels + std::max(limit - bound, 0);
  if (!usual || !getbits_run_fits(stream, 16 * static_cast<std::uint32_t>(fields))) {
    II_decode_bitalloc_reference(stream, allocation, setup);
    return;
  }
  BitRun begun = begin_bit_run(stream);
  RunRegister run(begun);
  const auto field = [&run, &table](int sb) {
    const auto width = static_cast<std::uint32_t>(table[sb][0].code_bits);
    run.need(width);
    return static_cast<std::int32_t>(run.take(width, low_masks[width]));
  };
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = field(sb);
  for (int sb = bound; sb < limit; ++sb) {
    const std::int32_t code = field(sb);
    allocation[0][sb] = code;
    allocation[1][sb] = code;
  }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = 0;
  begun.offset = run.offset();
  end_bit_run(stream, begun);
}

void II_decode_scale(BitStream& stream, ScfsiArray& scfsi, const AllocationArray& allocation,
                     ScalefactorArray& scalefactor, const FrameSetup& setup) {
  const int limit = bands(setup.sub_band_limit);
  const int channels = channel_count(setup);
  // Two bits of selection and three scale factors per sub-band and channel at most.
  if (!getbits_run_fits(stream, 20 * static_cast<std::uint32_t>(limit * channels))) {
    II_decode_scale_reference(stream, scfsi, allocation, scalefactor, setup);
    return;
  }
  BitRun begun = begin_bit_run(stream);
  RunRegister run(begun);
  // All selection fields of the frame come before all its scale factors.
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      if (allocation[ch][sb] != 0) {
        run.need(2);
        scfsi[ch][sb] = static_cast<std::int32_t>(run.take(2, 3));
      }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) scfsi[ch][sb] = 0;
  const auto index = [&run] {
    run.need(6);
    return static_cast<std::int32_t>(run.take(6, 63));
  };
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      auto& part = scalefactor[ch];
      if (allocation[ch][sb] == 0) {
        part[0][sb] = part[1][sb] = part[2][sb] = 63;
        continue;
      }
      take_scale_factors(part, sb, scfsi[ch][sb], index);
    }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      auto& part = scalefactor[ch];
      part[0][sb] = part[1][sb] = part[2][sb] = 63;
    }
  begun.offset = run.offset();
  end_bit_run(stream, begun);
}

namespace {

// What a Layer I allocation needs for its levels: a table, or the constants of
// I_level's steps for a code of width n: the mask of its low n - 1 bits, its
// top bit, 2^(1-n) and 2^n. Thirty-two bytes, so that finding one is a shift.
struct LayerIQuantizer {
  const double* level = nullptr;
  std::uint32_t mask = 0;
  std::uint32_t top = 0;
  double step = 0.0, full = 0.0;
};
static_assert(sizeof(LayerIQuantizer) == 32);

const std::array<LayerIQuantizer, 16> layer1_quantizers = [] {
  std::array<LayerIQuantizer, 16> table{};
  table[0] = {no_allocation.level, 0, 0};
  for (std::uint32_t a = 1; a < 16; ++a) {
    const std::uint32_t width = a + 1;
    const LevelTable& levels = level_tables.layer1[width];
    const std::uint32_t top = 1u << (width - 1);
    table[a] = {levels.width != 0 ? levels.level : nullptr, levels.width != 0 ? levels.mask : top - 1, top,
                inverse_powers_of_two[width - 1], static_cast<double>(std::uint64_t{1} << width)};
  }
  return table;
}();

// I_level's steps with the constants of the width, for the widths without a table.
double computed_level(const LayerIQuantizer& q, std::uint32_t code) {
  const double start = (code & q.top) != 0 ? 0.0 : -1.0;
  const double f = start + static_cast<double>(code & q.mask) * q.step;
  return ((f + q.step) * q.full) / (q.full - 1.0);
}

}  // namespace

namespace {

#if defined(__x86_64__)
// The Layer I levels of the 32 sub-bands of a channel four at a time, every
// step of I_level lane by lane: with AVX2 the shifts by each lane's own width
// and the conversions are single instructions. 2^(1-n) and 2^n are made from
// their exponent bits. The results are the same doubles, since every step is
// the same IEEE operation on the same operands.
__attribute__((target("avx2"))) void I_levels_avx2(const std::array<std::uint32_t, 32>& code,
                                                   const std::array<std::int32_t, 32>& allocation,
                                                   std::array<double, 32>& level) {
  typedef std::uint32_t Words __attribute__((vector_size(16)));
  typedef std::int32_t Ints __attribute__((vector_size(16)));
  typedef std::int64_t Longs __attribute__((vector_size(32)));
  typedef double Doubles __attribute__((vector_size(32)));
  for (int q = 0; q < 32; q += 4) {
    Words c, a;
    std::memcpy(&c, code.data() + q, sizeof c);
    std::memcpy(&a, allocation.data() + q, sizeof a);
    a &= 15;
    const Words below = a;  // width - 1
    const Words top = (c >> below) & 1;
    const Words low = c & (((Words{} + 1) << below) - 1);
    const Longs steps = __builtin_convertvector(below, Longs);
    const Longs step_bits = (1023 - steps) << 52, full_bits = (1024 + steps) << 52;
    Doubles step, full;
    std::memcpy(&step, &step_bits, sizeof step);
    std::memcpy(&full, &full_bits, sizeof full);
    // Both are below 2^15, so the signed conversion serves.
    const Doubles start = __builtin_convertvector(std::bit_cast<Ints>(top), Doubles) - 1.0;  // 0.0 or -1.0
    const Doubles f = start + __builtin_convertvector(std::bit_cast<Ints>(low), Doubles) * step;
    Doubles value = ((f + step) * full) / (full - 1.0);
    value = steps == 0 ? Doubles{} : value;  // no allocation
    std::memcpy(level.data() + q, &value, sizeof value);
  }
}
#endif

}  // namespace

void I_dequantize_sample(const SampleCodeArray& sample_code, FractionArray& fraction,
                         const AllocationArray& allocation, const FrameSetup& setup) {
  const int channels = channel_count(setup);
#if defined(__x86_64__)
  if (synthesis_uses_avx2()) {
    for (int ch = 0; ch < channels; ++ch) I_levels_avx2(sample_code[ch][0], allocation[ch], fraction[ch][0]);
    return;
  }
#endif
  for (int ch = 0; ch < channels; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      const LayerIQuantizer& q = layer1_quantizers[code_of(allocation[ch][sb])];
      const std::uint32_t code = sample_code[ch][0][sb];
      fraction[ch][0][sb] = q.level != nullptr ? q.level[code & q.mask] : computed_level(q, code);
    }
}

namespace {

// Two doubles side by side: a pair of sub-bands is scaled by one multiplication.
using DoublePair = double __attribute__((vector_size(16)));

DoublePair load_pair(const double* from) {
  DoublePair pair;
  std::memcpy(&pair, from, sizeof pair);
  return pair;
}

void store_pair(double* to, DoublePair pair) { std::memcpy(to, &pair, sizeof pair); }

}  // namespace

// Per sub-band and channel one entry and one class lookup; the level tables
// hold every code of the standard's narrow quantizers, everything else is
// computed as the reference does.
void II_dequantize_sample(const SampleCodeArray& sample_code, const AllocationArray& allocation,
                          FractionArray& fraction, const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int limit = bands(setup.sub_band_limit);
  const int channels = channel_count(setup);
  for (int ch = 0; ch < channels; ++ch) {
    const auto& code = sample_code[ch];
    auto& out = fraction[ch];
    const AllocEntry* row_entries = table[0].data();
    for (int sb = 0; sb < limit; ++sb, row_entries += 16) {
      const std::int32_t a = allocation[ch][sb];
      if (a == 0) {
        out[0][sb] = out[1][sb] = out[2][sb] = 0.0;
        continue;
      }
      const AllocEntry& entry = row_entries[code_of(a)];
      // Class numbers from 17 on have no table and find index 17.
      const auto q = static_cast<std::uint32_t>(entry.quant_class);
      const ClassLevels& levels = level_tables.layer2[q < 17 ? q : 17];
      if (static_cast<std::uint32_t>(entry.levels) != levels.levels) [[unlikely]] {
        // A class without a table, or one that an edited table file pairs
        // with other levels than the standard's.
        const unsigned width = sample_width(entry.levels);
        for (int row = 0; row < 3; ++row)
          out[row][sb] = width == 0 || q >= 17 ? 0.0 : II_level(code[row][sb], width, static_cast<std::int32_t>(q));
        continue;
      }
      const double* level = levels.level;
      const std::uint32_t mask = levels.mask;
      out[0][sb] = level[code[0][sb] & mask];
      out[1][sb] = level[code[1][sb] & mask];
      out[2][sb] = level[code[2][sb] & mask];
    }
    for (int sb = limit; sb < 32; ++sb) out[0][sb] = out[1][sb] = out[2][sb] = 0.0;
  }
}

void I_denormalize_sample(FractionArray& fraction, const ScalefactorArray& scalefactor, const FrameSetup& setup) {
  const int channels = channel_count(setup);
  for (int ch = 0; ch < channels; ++ch) {
    const auto& index = scalefactor[ch][0];
    auto& row = fraction[ch][0];
    for (int sb = 0; sb < 32; sb += 2) {
      const DoublePair factor = {scale_of(index[sb]), scale_of(index[sb + 1])};
      store_pair(&row[sb], load_pair(&row[sb]) * factor);
    }
  }
}

// The sub-bands in pairs: one vector multiplication scales two of them in a
// row, and the factors of a pair are looked up once for the three rows.
void II_denormalize_sample(FractionArray& fraction, const ScalefactorArray& scalefactor, const FrameSetup& setup,
                           int part) {
  const int limit = bands(setup.sub_band_limit);
  const int channels = channel_count(setup);
  for (int ch = 0; ch < channels; ++ch) {
    const auto& index = scalefactor[ch][part];
    auto& rows = fraction[ch];
    int sb = 0;
    for (; sb + 1 < limit; sb += 2) {
      const DoublePair factor = {scale_of(index[sb]), scale_of(index[sb + 1])};
      for (auto& row : rows) store_pair(&row[sb], load_pair(&row[sb]) * factor);
    }
    if (sb < limit) {
      const double factor = scale_of(index[sb]);
      for (auto& row : rows) row[sb] *= factor;
    }
  }
}

// ---------------------------------------------------------------------------
// A Layer II granule in one pass, by a plan made once per frame.

void II_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                     const FrameSetup& setup, FractionArray& fraction) {
  plan.count = 0;
  plan.bits = 0;
  plan.usable = false;
  const AllocTable& table = table_of(setup);
  const int limit = bands(setup.sub_band_limit);
  const int separate = std::min(bands(setup.joint_bound), limit);
  const int channels = channel_count(setup);
  plan.channels = channels;
  // Above the bound the dequantization of channel 1 uses its own allocation,
  // which the plan takes to be channel 0's, as the allocation reader leaves it.
  if (channels == 2)
    for (int sb = separate; sb < limit; ++sb)
      if (allocation[1][sb] != allocation[0][sb]) return;
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < (sb < separate ? channels : 1); ++ch) {
      const std::int32_t a = allocation[ch][sb];
      if (a == 0) continue;
      if (a < 0 || a > 15) return;
      const AllocEntry& entry = table[sb][static_cast<std::size_t>(a)];
      const std::int32_t q = entry.quant_class;
      if (q < 0 || q > 16 || entry.levels != class_levels[static_cast<std::size_t>(q)]) return;
      SampleItem item;
      item.sb = static_cast<std::uint8_t>(sb);
      item.ch = static_cast<std::uint8_t>(ch);
      item.both = channels == 2 && sb >= separate ? 1 : 0;
      const std::int32_t width = entry.code_bits;
      if (entry.grouping == 3) {
        if (width < 0 || width > 16) return;
        plan.bits += 3 * static_cast<std::uint32_t>(width);
      } else {
        if (width < 0 || width > 32 || group_digits[static_cast<std::size_t>(width)].levels != entry.levels) return;
        item.digits = group_digits[static_cast<std::size_t>(width)].digits;
        plan.bits += static_cast<std::uint32_t>(width);
      }
      item.width = static_cast<std::uint8_t>(width);
      item.mask = static_cast<std::uint32_t>(low_masks[static_cast<std::size_t>(width)]);
      // A table serves where every code read indexes it: the digits of a
      // group are below the levels, separate codes have `width` bits.
      if (const ClassLevels& levels = level_tables.layer2[static_cast<std::size_t>(q)];
          levels.levels == static_cast<std::uint32_t>(entry.levels) &&
          (item.digits != nullptr || (std::uint32_t{1} << width) - 1 <= levels.mask))
        item.level = levels.level;
      item.level_width = static_cast<std::uint8_t>(sample_width(entry.levels));
      item.quant_class = static_cast<std::uint8_t>(q);
      for (int part = 0; part < 3; ++part) {
        item.factor[static_cast<std::size_t>(part)] = scale_of(scalefactor[ch][part][sb]);
        if (item.both != 0) item.other[static_cast<std::size_t>(part)] = scale_of(scalefactor[1][part][sb]);
      }
      plan.items[static_cast<std::size_t>(plan.count++)] = item;
    }
  plan.usable = true;
  for (int ch = 0; ch < channels; ++ch) fraction[ch] = {};
}

namespace {

// The items of one Layer II granule, read, dequantized and scaled (see
// II_decode_granule, which has made sure that the run fits).
[[gnu::always_inline]] inline void II_granule_items(BitStream& stream, const SamplePlan& plan, FractionArray& fraction,
                                                    int part) {
  // Sub-bands without codes, and those above the limit, hold 0.0 already.
  BitRun begun = begin_bit_run(stream);
  RunRegister run(begun);
  const auto at = static_cast<std::size_t>(part);
  for (int i = 0; i < plan.count; ++i) {
    const SampleItem& item = plan.items[static_cast<std::size_t>(i)];
    const std::uint32_t width = item.width;
    const std::uint32_t mask = item.mask;
    std::array<std::uint32_t, 3> code{};
    if (item.digits == nullptr) {
      run.need(3 * width);
      run.take3(width, mask, code[0], code[1], code[2]);
    } else {
      run.need(width);
      code = unpack_digits(item.digits[run.take(width, mask)]);
    }
    std::array<double, 3> value{};
    if (item.level != nullptr) {
      for (int row = 0; row < 3; ++row) value[row] = item.level[code[row]];
    } else {
      for (int row = 0; row < 3; ++row) value[row] = II_level(code[row], item.level_width, item.quant_class);
    }
    // Read before the stores, which the compiler must take to reach any byte.
    const int sb = item.sb;
    const int ch = item.ch;
    const bool both = item.both != 0;
    const double factor = item.factor[at];
    const double other = item.other[at];
    auto& out = fraction[ch];
    for (int row = 0; row < 3; ++row) out[row][sb] = value[row] * factor;
    if (both)
      for (int row = 0; row < 3; ++row) fraction[1][row][sb] = value[row] * other;
  }
  begun.offset = run.offset();
  end_bit_run(stream, begun);
}

void II_granule_items_portable(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, int part) {
  II_granule_items(stream, plan, fraction, part);
}

#if defined(__x86_64__)
// The same compiled for processors with AVX2 and BMI2: three-operand
// instructions and shifts by a register, with the very same arithmetic.
__attribute__((target("avx2,bmi2"))) void II_granule_items_avx2(BitStream& stream, const SamplePlan& plan,
                                                                FractionArray& fraction, int part) {
  II_granule_items(stream, plan, fraction, part);
}

// True where II_granule_items_avx2 may run: AVX2 in use (see synthesis_uses_avx2) and BMI2 present.
bool granule_uses_avx2() {
  static const bool bmi2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  return bmi2 && synthesis_uses_avx2();
}
#endif

}  // namespace

bool II_decode_granule(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, int part) {
  if (!plan.usable || part < 0 || part > 2 || !getbits_run_fits(stream, plan.bits)) return false;
#if defined(__x86_64__)
  if (granule_uses_avx2()) {
    II_granule_items_avx2(stream, plan, fraction, part);
    return true;
  }
#endif
  II_granule_items_portable(stream, plan, fraction, part);
  return true;
}

void I_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                    const FrameSetup& setup, FractionArray& fraction) {
  plan.count = 0;
  plan.bits = 0;
  plan.usable = false;
  const int bound = bands(setup.joint_bound);
  const int channels = channel_count(setup);
  plan.channels = channels;
  // Above the bound channel 1 is dequantized by its own allocation, which
  // the plan takes to be channel 0's, as the allocation reader leaves it.
  if (channels == 2)
    for (int sb = bound; sb < 32; ++sb)
      if (code_of(allocation[1][sb]) != code_of(allocation[0][sb])) return;
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
      const std::uint32_t a = code_of(allocation[ch][sb]);
      if (a == 0) continue;
      SampleItem& item = plan.items[static_cast<std::size_t>(plan.count++)];
      item.sb = static_cast<std::uint8_t>(sb);
      item.ch = static_cast<std::uint8_t>(ch);
      item.both = channels == 2 && sb >= bound ? 1 : 0;
      // Allocation a means codes of a + 1 bits; the unused code 15 reads 16.
      item.width = static_cast<std::uint8_t>(a + 1);
      item.mask = static_cast<std::uint32_t>(low_masks[a + 1]);
      item.level = level_tables.layer1[a + 1].level;  // codes of a + 1 bits index it; nullptr: computed
      item.factor[0] = scale_of(scalefactor[ch][0][sb]);
      item.other[0] = item.both != 0 ? scale_of(scalefactor[1][0][sb]) : 0.0;
      plan.bits += a + 1;
    }
  plan.usable = true;
  for (int ch = 0; ch < channels; ++ch) fraction[ch][0] = {};
}

namespace {

// The items of one Layer I granule, read, dequantized and scaled (see
// I_decode_granule, which has made sure that the run fits).
[[gnu::always_inline]] inline void I_granule_items(BitStream& stream, const SamplePlan& plan, FractionArray& fraction) {
  // Sub-bands without codes hold 0.0 already.
  BitRun begun = begin_bit_run(stream);
  RunRegister run(begun);
  for (int i = 0; i < plan.count; ++i) {
    const SampleItem& item = plan.items[static_cast<std::size_t>(i)];
    const std::uint32_t width = item.width;
    run.need(width);
    const std::uint32_t code = run.take(width, item.mask);
    const double value = item.level != nullptr ? item.level[code] : computed_level(layer1_quantizers[width - 1], code);
    // Read before the store, which the compiler must take to reach any byte.
    const int sb = item.sb;
    const int ch = item.ch;
    const bool both = item.both != 0;
    const double factor = item.factor[0];
    const double other = item.other[0];
    fraction[ch][0][sb] = value * factor;
    if (both) fraction[1][0][sb] = value * other;
  }
  begun.offset = run.offset();
  end_bit_run(stream, begun);
}

void I_granule_items_portable(BitStream& stream, const SamplePlan& plan, FractionArray& fraction) {
  I_granule_items(stream, plan, fraction);
}

#if defined(__x86_64__)
__attribute__((target("avx2,bmi2"))) void I_granule_items_avx2(BitStream& stream, const SamplePlan& plan,
                                                               FractionArray& fraction) {
  I_granule_items(stream, plan, fraction);
}
#endif

}  // namespace

bool I_decode_granule(BitStream& stream, const SamplePlan& plan, FractionArray& fraction) {
  if (!plan.usable || !getbits_run_fits(stream, plan.bits)) return false;
#if defined(__x86_64__)
  if (granule_uses_avx2()) {
    I_granule_items_avx2(stream, plan, fraction);
    return true;
  }
#endif
  I_granule_items_portable(stream, plan, fraction);
  return true;
}

namespace {
bool reference_decoding = false;
}

void sample_decoding_force_reference(bool reference) { reference_decoding = reference; }
bool sample_decoding_is_reference() { return reference_decoding; }
