// The steps of Layer I and Layer II audio data decoding as ISO/IEC 11172-3
// describes them, one field and one element at a time: bit allocation, scale
// factor selection information and scale factors, then the sample codes of a
// granule with their ungrouping, dequantization and denormalization.
//
// This is the decoder's straightforward path. The quick steps of
// decode_quick.cpp and the one-pass granules of decode_plan.cpp give the same
// codes, stream positions and doubles, bit for bit, and are tested against
// the functions here; so these are written out on their own, without the
// helpers the fast paths share (see doc/decoding-paths.md).

#include <array>
#include <cstdint>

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

// The setup's counts as loop bounds: sub-bands 0..32, channels 1..2, so that
// no setup can take an index outside the arrays.
int sub_bands(std::int32_t count) { return count < 0 ? 0 : count > 32 ? 32 : count; }
int channels_of(const FrameSetup& setup) { return setup.channels < 1 ? 1 : setup.channels > 2 ? 2 : setup.channels; }

// The loaded Layer II table; with none loaded, a table of zero rows, which
// reads no allocation codes and selects nothing.
const AllocTable& loaded_table(const FrameSetup& setup) {
  static const AllocTable none{};
  return setup.alloc ? *setup.alloc : none;
}

// The stored allocation codes and scale factor indexes come from fields of 4
// and 6 bits; a value set otherwise selects its table entry and factor modulo
// 16 and 64 (a Layer II code counts as no allocation only when it is 0).
std::uint32_t allocation_code(std::int32_t allocation) { return static_cast<std::uint32_t>(allocation) & 15; }
double scale_factor(std::int32_t index) { return multiple[static_cast<std::uint32_t>(index) & 63]; }

}  // namespace

// ---------------------------------------------------------------------------
// Bit allocation and scale factors

void I_decode_bitalloc(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const int bound = sub_bands(setup.joint_bound);
  const int channels = channels_of(setup);
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = static_cast<std::int32_t>(getbits(stream, 4));
  for (int sb = bound; sb < 32; ++sb) {
    const auto code = static_cast<std::int32_t>(getbits(stream, 4));
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = code;
  }
}

void I_decode_scale(BitStream& stream, const AllocationArray& allocation, ScalefactorArray& scalefactor,
                    const FrameSetup& setup) {
  const int channels = channels_of(setup);
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      scalefactor[ch][0][sb] = allocation[ch][sb] != 0 ? static_cast<std::int32_t>(getbits(stream, 6)) : 63;
}

void II_decode_bitalloc(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const AllocTable& table = loaded_table(setup);
  const int bound = sub_bands(setup.joint_bound);
  const int limit = sub_bands(setup.sub_band_limit);
  const int channels = channels_of(setup);
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      allocation[ch][sb] = static_cast<std::int32_t>(getbits(stream, table[sb][0].code_bits));
  for (int sb = bound; sb < limit; ++sb) {
    const auto code = static_cast<std::int32_t>(getbits(stream, table[sb][0].code_bits));
    allocation[0][sb] = code;
    allocation[1][sb] = code;
  }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = 0;
}

void II_decode_scale(BitStream& stream, ScfsiArray& scfsi, const AllocationArray& allocation,
                     ScalefactorArray& scalefactor, const FrameSetup& setup) {
  const int limit = sub_bands(setup.sub_band_limit);
  const int channels = channels_of(setup);
  // All selection fields of the frame come before all its scale factors.
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      if (allocation[ch][sb] != 0) scfsi[ch][sb] = static_cast<std::int32_t>(getbits(stream, 2));
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) scfsi[ch][sb] = 0;

  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      auto& part = scalefactor[ch];
      if (allocation[ch][sb] == 0) {
        part[0][sb] = part[1][sb] = part[2][sb] = 63;
        continue;
      }
      // The selection says which of the three parts share a transmitted index.
      switch (scfsi[ch][sb]) {
        case 0:
          part[0][sb] = static_cast<std::int32_t>(getbits(stream, 6));
          part[1][sb] = static_cast<std::int32_t>(getbits(stream, 6));
          part[2][sb] = static_cast<std::int32_t>(getbits(stream, 6));
          break;
        case 1:
          part[0][sb] = part[1][sb] = static_cast<std::int32_t>(getbits(stream, 6));
          part[2][sb] = static_cast<std::int32_t>(getbits(stream, 6));
          break;
        case 2:
          part[0][sb] = part[1][sb] = part[2][sb] = static_cast<std::int32_t>(getbits(stream, 6));
          break;
        default:
          part[0][sb] = static_cast<std::int32_t>(getbits(stream, 6));
          part[1][sb] = part[2][sb] = static_cast<std::int32_t>(getbits(stream, 6));
          break;
      }
    }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      auto& part = scalefactor[ch];
      part[0][sb] = part[1][sb] = part[2][sb] = 63;
    }
}

// ---------------------------------------------------------------------------
// Sample codes

void I_buffer_sample(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                     const FrameSetup& setup) {
  const int bound = sub_bands(setup.joint_bound);
  const int channels = channels_of(setup);
  // Allocation a means codes of a + 1 bits; the unused code 15 reads 16.
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      const std::uint32_t a = allocation_code(allocation[ch][sb]);
      sample_code[ch][0][sb] = a == 0 ? 0 : getbits(stream, static_cast<std::int32_t>(a) + 1);
    }
  for (int sb = bound; sb < 32; ++sb) {
    const std::uint32_t a = allocation_code(allocation[0][sb]);
    const std::uint32_t code = a == 0 ? 0 : getbits(stream, static_cast<std::int32_t>(a) + 1);
    for (int ch = 0; ch < channels; ++ch) sample_code[ch][0][sb] = code;
  }
}

void II_buffer_sample(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                      const FrameSetup& setup) {
  const AllocTable& table = loaded_table(setup);
  const int bound = sub_bands(setup.joint_bound);
  const int limit = sub_bands(setup.sub_band_limit);
  const int channels = channels_of(setup);  // once: the stores below could alias the setup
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
      const AllocEntry& entry = table[sb][allocation_code(a)];
      if (entry.grouping == 3) {
        for (int row = 0; row < 3; ++row) code[row][sb] = getbits(stream, entry.code_bits);
        continue;
      }
      // One group code carries the three samples as base-`levels` digits,
      // the first sample in the lowest digit.
      std::uint32_t group = getbits(stream, entry.code_bits);
      const auto levels = static_cast<std::uint32_t>(entry.levels);
      for (int row = 0; row < 3; ++row) {
        // A table that selects zero levels is broken; give silence rather than divide by zero.
        code[row][sb] = levels == 0 ? 0 : group % levels;
        group = levels == 0 ? 0 : group / levels;
      }
    }
    if (channels == 2 && sb >= bound)
      for (int row = 0; row < 3; ++row) sample_code[1][row][sb] = sample_code[0][row][sb];
  }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      sample_code[ch][2][sb] = sample_code[ch][1][sb] = sample_code[ch][0][sb] = 0;
}

// ---------------------------------------------------------------------------
// Dequantization and denormalization

void I_dequantize_sample(const SampleCodeArray& sample_code, FractionArray& fraction,
                         const AllocationArray& allocation, const FrameSetup& setup) {
  const int channels = channels_of(setup);
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      const std::uint32_t a = allocation_code(allocation[ch][sb]);
      if (a == 0) {
        fraction[ch][0][sb] = 0.0;
        continue;
      }
      const std::uint32_t n = a + 1;  // the code width
      const std::uint64_t m = std::uint64_t{1} << (n - 1);
      const std::uint32_t s = sample_code[ch][0][sb];
      // The top bit, inverted, is the sign of a two's complement fraction.
      const double start = ((s >> (n - 1)) & 1) != 0 ? 0.0 : -1.0;
      const double f = start + static_cast<double>(s & (m - 1)) / static_cast<double>(m);
      const double full = static_cast<double>(std::uint64_t{1} << n);
      // 2^n / (2^n - 1) * (f + 2^(1-n)): the sum, then the product, then the quotient.
      fraction[ch][0][sb] = ((f + 1.0 / static_cast<double>(m)) * full) / (full - 1.0);
    }
}

void II_dequantize_sample(const SampleCodeArray& sample_code, const AllocationArray& allocation,
                          FractionArray& fraction, const FrameSetup& setup) {
  const AllocTable& table = loaded_table(setup);
  const int limit = sub_bands(setup.sub_band_limit);
  const int channels = channels_of(setup);
  for (int sb = 0; sb < limit; ++sb)
    for (int row = 0; row < 3; ++row)
      for (int ch = 0; ch < channels; ++ch) {
        const std::int32_t a = allocation[ch][sb];
        const AllocEntry& entry = table[sb][allocation_code(a)];
        // The sample width x: the smallest with 2^x >= levels.
        const auto levels = static_cast<std::uint32_t>(entry.levels);
        unsigned x = 0;
        if (levels > 1)
          while (levels > (std::uint64_t{1} << x)) ++x;
        if (a == 0 || x == 0 || entry.quant_class < 0 || entry.quant_class > 16) {
          // No allocation, or not a quantizer (a table entry of fewer than
          // two levels or without a class: valid tables select none).
          fraction[ch][row][sb] = 0.0;
          continue;
        }
        const std::uint64_t m = std::uint64_t{1} << (x - 1);
        const std::uint32_t s = sample_code[ch][row][sb];
        const double start = ((s >> (x - 1)) & 1) != 0 ? 0.0 : -1.0;
        double f = start + static_cast<double>(s & (m - 1)) / static_cast<double>(m);
        f = f + d[static_cast<std::size_t>(entry.quant_class)];
        fraction[ch][row][sb] = f * c[static_cast<std::size_t>(entry.quant_class)];
      }
  for (int sb = limit; sb < 32; ++sb)
    for (int row = 0; row < 3; ++row)
      for (int ch = 0; ch < channels; ++ch) fraction[ch][row][sb] = 0.0;
}

void I_denormalize_sample(FractionArray& fraction, const ScalefactorArray& scalefactor, const FrameSetup& setup) {
  const int channels = channels_of(setup);
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) fraction[ch][0][sb] *= scale_factor(scalefactor[ch][0][sb]);
}

void II_denormalize_sample(FractionArray& fraction, const ScalefactorArray& scalefactor, const FrameSetup& setup,
                           int part) {
  const int limit = sub_bands(setup.sub_band_limit);
  const int channels = channels_of(setup);
  const int p = part < 0 ? 0 : part > 2 ? 2 : part;
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      for (int row = 0; row < 3; ++row) fraction[ch][row][sb] *= scale_factor(scalefactor[ch][p][sb]);
}
