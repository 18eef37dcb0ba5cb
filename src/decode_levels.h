// What the fast sample paths share: the bounds of a setup, the level of a
// code, the ungrouping of a group code, and the level tables made from them.
// The quick steps (decode_quick.cpp) and the one-pass granules
// (decode_plan.cpp) compute every level, digit and bound through these, once;
// the straightforward steps (decode.cpp) are written out on their own, so
// that the tests compare two independent transcriptions.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common.h"
#include "decode.h"

namespace levels {

// The setup's counts as loop bounds: sub-bands 0..32 (channels: frame_channels).
inline int bands(std::int32_t count) { return count < 0 ? 0 : count > 32 ? 32 : count; }

// The stored allocation codes and scale factor indexes come from fields of 4
// and 6 bits; a value set otherwise is taken modulo 16 and 64.
inline std::uint32_t code_of(std::int32_t allocation) { return static_cast<std::uint32_t>(allocation) & 15; }
inline double scale_of(std::int32_t index) { return multiple[static_cast<std::uint32_t>(index) & 63]; }

// The loaded Layer II table; with none loaded, a table of zero rows.
const AllocTable& table_of(const FrameSetup& setup);

// 2^-k for k = 0..31: dividing by a power of two and multiplying by its
// reciprocal give the same double, and the product is much cheaper.
inline constexpr std::array<double, 32> inverse_powers_of_two = [] {
  std::array<double, 32> table{};
  double value = 1.0;
  for (double& entry : table) {
    entry = value;
    value /= 2.0;
  }
  return table;
}();

// A code of `width` bits (1 to 32) read with its top bit inverted as a two's
// complement fraction in [-1, 1).
inline double signed_fraction(std::uint32_t code, unsigned width) {
  const std::uint64_t half = std::uint64_t{1} << (width - 1);
  const double start = ((code >> (width - 1)) & 1u) != 0 ? 0.0 : -1.0;
  return start + static_cast<double>(code & (half - 1)) * inverse_powers_of_two[width - 1];
}

// Bits of one Layer II sample: the smallest x with 2^x >= levels (0 for fewer than 2).
inline unsigned sample_width(std::int32_t levels) {
  const auto steps = static_cast<std::uint32_t>(levels);
  return steps > 1 ? static_cast<unsigned>(std::bit_width(steps - 1)) : 0U;
}

// What the Layer I level of a code of n bits takes: the top bit, the mask of
// the bits below it, 2^(1-n), 2^n and 2^n - 1 (all exact doubles).
struct LayerIWidth {
  std::uint32_t top = 0;
  std::uint32_t mask = 0;
  double step = 0.0;
  double full = 0.0;
  double full_less_one = 0.0;
};
inline constexpr std::array<LayerIWidth, 17> layer1_widths = [] {
  std::array<LayerIWidth, 17> table{};
  for (unsigned n = 2; n <= 16; ++n) {
    const double full = static_cast<double>(std::uint64_t{1} << n);
    table[n] = {1u << (n - 1), (1u << (n - 1)) - 1, inverse_powers_of_two[n - 1], full, full - 1.0};
  }
  return table;
}();

// The Layer I level of a code of `width` bits (2 to 16): the code read as
// signed_fraction does, then 2^n / (2^n - 1) * (f + 2^(1-n)): the sum, then
// the product, then the quotient.
inline double I_level(std::uint32_t code, unsigned width) {
  const LayerIWidth& w = layer1_widths[width];
  const double start = (code & w.top) != 0 ? 0.0 : -1.0;
  const double f = start + static_cast<double>(code & w.mask) * w.step;
  return ((f + w.step) * w.full) / w.full_less_one;
}

// The Layer II level of a code of `width` bits in class `quant_class` (0..16): (f + D) * C.
inline double II_level(std::uint32_t code, unsigned width, std::int32_t quant_class) {
  double f = signed_fraction(code, width);
  f = f + d[static_cast<std::size_t>(quant_class)];
  return f * c[static_cast<std::size_t>(quant_class)];
}

// The three codes of a group code of `levels` levels, rows 0, 1, 2: its
// base-`levels` digits, the lowest first. Zero levels (a broken table) give silence.
inline constexpr std::array<std::uint32_t, 3> ungroup(std::uint32_t group, std::uint32_t levels) {
  std::array<std::uint32_t, 3> code{};
  for (std::uint32_t& row : code) {
    row = levels == 0 ? 0 : group % levels;
    group = levels == 0 ? 0 : group / levels;
  }
  return code;
}

// The levels of the quantizer that each class serves in the standard.
inline constexpr std::array<std::int32_t, 17> class_levels = {3,   5,    7,    9,    15,    31,    63,    127,  255,
                                                              511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};

// ---------------------------------------------------------------------------
// Digit tables of the standard's grouped quantizers: 3, 5 and 9 levels in
// codes of 5, 7 and 10 bits. Each entry holds the three codes of a group code
// as ungroup gives them, row r in bits 4r to 4r + 3 (every digit is at most 8).

template <std::uint32_t Levels, unsigned CodeBits>
constexpr std::array<std::uint16_t, std::size_t{1} << CodeBits> make_digits() {
  std::array<std::uint16_t, std::size_t{1} << CodeBits> table{};
  for (std::uint32_t g = 0; g < table.size(); ++g) {
    const std::array<std::uint32_t, 3> code = ungroup(g, Levels);
    table[g] = static_cast<std::uint16_t>(code[0] | code[1] << 4 | code[2] << 8);
  }
  return table;
}

inline constexpr auto digits_3 = make_digits<3, 5>();
inline constexpr auto digits_5 = make_digits<5, 7>();
inline constexpr auto digits_9 = make_digits<9, 10>();

// The three codes of a digit table entry, rows 0, 1 and 2.
inline std::array<std::uint32_t, 3> unpack_digits(std::uint32_t packed) {
  return {packed & 15, (packed >> 4) & 15, packed >> 8};
}

// The digit table of a group code width, and the levels it was made for.
struct GroupDigits {
  std::int64_t levels = std::int64_t{1} << 40;  // no table: levels that no entry has
  const std::uint16_t* digits = nullptr;
};
inline constexpr std::array<GroupDigits, 33> group_digits = [] {
  std::array<GroupDigits, 33> table{};
  table[5] = {3, digits_3.data()};
  table[7] = {5, digits_5.data()};
  table[10] = {9, digits_9.data()};
  return table;
}();

// 2^n - 1 for n = 0..32.
inline constexpr std::array<std::uint64_t, 33> low_masks = [] {
  std::array<std::uint64_t, 33> table{};
  for (std::size_t n = 0; n < table.size(); ++n) table[n] = (std::uint64_t{1} << n) - 1;
  return table;
}();

// ---------------------------------------------------------------------------
// Level tables: the level of every code of the narrow widths, made once by
// I_level and II_level. A code's level depends only on its low `width` bits,
// so a table's index is the code masked to them.

inline constexpr unsigned widest_layer2_table = 10;  // 2^10 levels per table: 8 KiB for the widest
inline constexpr unsigned widest_layer1_table = 10;  // Layer I codes are often wider

// A Layer II class's table with the levels of the quantizer it was made for.
// Index 17 stands for every class number from 17 on. It and the entry of a
// class whose quantizer is too wide for a table hold levels 0: they select
// 0.0 for every code, and other levels find no table there.
struct ClassLevels {
  const double* level = nullptr;
  std::uint32_t mask = 0;
  std::uint32_t levels = 0;
};

// A Layer I width's table; nullptr where the width has none (codes wider than 10 bits).
struct WidthLevels {
  const double* level = nullptr;
  std::uint32_t mask = 0;
};

struct LevelTables {
  // Two classes share a width at most, and Layer I has one table per width.
  static constexpr std::size_t capacity =
      1 + 2 * (std::size_t{2} << widest_layer2_table) + (std::size_t{2} << widest_layer1_table);
  std::array<double, capacity> storage{};  // storage[0] is the 0.0 of no allocation
  std::array<ClassLevels, 18> layer2{};    // by quant_class, see above
  std::array<WidthLevels, 17> layer1{};    // by code width
  // The grouped quantizers' levels of the three codes of every group code,
  // rows 0, 1, 2 one after the other: group code g at triples[3 g]. Then,
  // in the same form, the levels of the 7-level quantizer's three codes of
  // 3 bits read as one number of 9 bits, the first code in its top bits.
  // One more 0.0 at the end: a triple may be read as four doubles.
  std::array<double, 3 * (32 + 128 + 1024 + 512) + 1> triple_storage{};
  std::array<const double*, 33> triples{};  // by group code width (5, 7, 10); nullptr for the others
  const double* seven_triples = nullptr;     // nullptr where the 7-level quantizer has no table
};

extern const LevelTables level_tables;

}  // namespace levels
