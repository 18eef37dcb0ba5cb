// Layer I and Layer II audio data: bit allocation, scale factor selection
// information and scale factors, then the sample codes of each granule with
// their dequantization and denormalization (ISO/IEC 11172-3).

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "decode.h"

// Table 3-B.1, 2^(1 - i/3) as printed to 14 decimal places. Index 63 is not a
// scale factor of the standard: it marks a sub-band without samples.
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

}  // namespace

// ---------------------------------------------------------------------------
// Bit allocation and scale factors

void I_decode_bitalloc(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const int bound = bands(setup.joint_bound);
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch)
      allocation[ch][sb] = static_cast<std::int32_t>(getbits(stream, 4));
  for (int sb = bound; sb < 32; ++sb) {
    const auto code = static_cast<std::int32_t>(getbits(stream, 4));
    for (int ch = 0; ch < channel_count(setup); ++ch) allocation[ch][sb] = code;
  }
}

void I_decode_scale(BitStream& stream, const AllocationArray& allocation, ScalefactorArray& scalefactor,
                    const FrameSetup& setup) {
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch)
      scalefactor[ch][0][sb] = allocation[ch][sb] != 0 ? scale_index(stream) : 63;
}

void II_decode_bitalloc(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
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

void II_decode_scale(BitStream& stream, ScfsiArray& scfsi, const AllocationArray& allocation,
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
      // scfsi says which parts share a transmitted scale factor.
      switch (scfsi[ch][sb]) {
        case 0:
          part[0][sb] = scale_index(stream);
          part[1][sb] = scale_index(stream);
          part[2][sb] = scale_index(stream);
          break;
        case 1:
          part[0][sb] = part[1][sb] = scale_index(stream);
          part[2][sb] = scale_index(stream);
          break;
        case 2:
          part[0][sb] = part[1][sb] = part[2][sb] = scale_index(stream);
          break;
        default:
          part[0][sb] = scale_index(stream);
          part[1][sb] = part[2][sb] = scale_index(stream);
          break;
      }
    }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) {
      auto& part = scalefactor[ch];
      part[0][sb] = part[1][sb] = part[2][sb] = 63;
    }
}

// ---------------------------------------------------------------------------
// Sample decoding

void I_buffer_sample(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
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

void II_buffer_sample(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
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

void I_dequantize_sample(const SampleCodeArray& sample_code, FractionArray& fraction,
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

void II_dequantize_sample(const SampleCodeArray& sample_code, const AllocationArray& allocation,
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

void I_denormalize_sample(FractionArray& fraction, const ScalefactorArray& scalefactor, const FrameSetup& setup) {
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) fraction[ch][0][sb] *= scale_of(scalefactor[ch][0][sb]);
}

void II_denormalize_sample(FractionArray& fraction, const ScalefactorArray& scalefactor, const FrameSetup& setup,
                           int part) {
  const int limit = bands(setup.sub_band_limit);
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channel_count(setup); ++ch) {
      const double factor = scale_of(scalefactor[ch][part][sb]);
      for (int row = 0; row < 3; ++row) fraction[ch][row][sb] *= factor;
    }
}
