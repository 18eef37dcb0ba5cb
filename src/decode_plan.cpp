// One-pass granules: a frame's samples worked out once, from its allocation
// and scale factors, into a plan (SamplePlan, decode_fast.h) that then serves
// each of the frame's twelve granules: the codes of a granule are read from
// a BitRun, ungrouped, given their levels and scaled in one pass over the
// plan's items. The results are those of the three straightforward steps of
// decode.cpp (and of the quick steps of decode_quick.cpp), bit for bit; the
// granule call of decode_paths.cpp falls back to the quick steps where a plan
// is unusable or a granule's bits do not lie clear of the buffer's refill and
// end positions.

#include <algorithm>
#include <array>
#include <cstdint>

#include "common_bitstream.h"
#include "decode_fast.h"
#include "decode_levels.h"

using namespace levels;

// ---------------------------------------------------------------------------
// Plans

void II_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                     const FrameSetup& setup, FractionArray& fraction) {
  plan.count = 0;
  plan.bits = 0;
  plan.usable = false;
  const AllocTable& table = table_of(setup);
  const int limit = bands(setup.sub_band_limit);
  const int separate = std::min(bands(setup.joint_bound), limit);
  const int channels = frame_channels(setup);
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

void I_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                    const FrameSetup& setup, FractionArray& fraction) {
  plan.count = 0;
  plan.bits = 0;
  plan.usable = false;
  const int bound = bands(setup.joint_bound);
  const int channels = frame_channels(setup);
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

// ---------------------------------------------------------------------------
// Granules

namespace {

// The items of one Layer II granule, read, dequantized and scaled (the caller
// has made sure that the run fits). Sub-bands without codes, and those above
// the limit, hold 0.0 already.
[[gnu::always_inline]] inline void II_granule_items(BitStream& stream, const SamplePlan& plan, FractionArray& fraction,
                                                    int part) {
  BitRun run = begin_bit_run(stream);
  const auto at = static_cast<std::size_t>(part);
  for (int i = 0; i < plan.count; ++i) {
    const SampleItem& item = plan.items[static_cast<std::size_t>(i)];
    const std::uint32_t width = item.width;
    const std::uint32_t mask = item.mask;
    std::array<std::uint32_t, 3> code{};
    if (item.digits == nullptr) {
      bit_run_need(run, 3 * width);
      bit_run_take3(run, width, mask, code[0], code[1], code[2]);
    } else {
      bit_run_need(run, width);
      code = unpack_digits(item.digits[bit_run_take(run, width, mask)]);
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
  end_bit_run(stream, run);
}

// The items of one Layer I granule, as II_granule_items. Sub-bands without
// codes hold 0.0 already.
[[gnu::always_inline]] inline void I_granule_items(BitStream& stream, const SamplePlan& plan, FractionArray& fraction) {
  BitRun run = begin_bit_run(stream);
  for (int i = 0; i < plan.count; ++i) {
    const SampleItem& item = plan.items[static_cast<std::size_t>(i)];
    const std::uint32_t width = item.width;
    bit_run_need(run, width);
    const std::uint32_t code = bit_run_take(run, width, item.mask);
    const double value = item.level != nullptr ? item.level[code] : I_level(code, width);
    // Read before the store, which the compiler must take to reach any byte.
    const int sb = item.sb;
    const int ch = item.ch;
    const bool both = item.both != 0;
    const double factor = item.factor[0];
    const double other = item.other[0];
    fraction[ch][0][sb] = value * factor;
    if (both) fraction[1][0][sb] = value * other;
  }
  end_bit_run(stream, run);
}

#if defined(__x86_64__)
// The same compiled for processors with AVX2 and BMI2: three-operand
// instructions and shifts by a register, with the very same arithmetic.
__attribute__((target("avx2,bmi2"))) void II_granule_items_avx2(BitStream& stream, const SamplePlan& plan,
                                                                FractionArray& fraction, int part) {
  II_granule_items(stream, plan, fraction, part);
}

__attribute__((target("avx2,bmi2"))) void I_granule_items_avx2(BitStream& stream, const SamplePlan& plan,
                                                               FractionArray& fraction) {
  I_granule_items(stream, plan, fraction);
}
#endif

}  // namespace

bool II_granule_one_pass(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, int part,
                         CodeTarget target) {
  if (!plan.usable || part < 0 || part > 2 || !bit_run_fits(stream, plan.bits)) return false;
#if defined(__x86_64__)
  if (target == CodeTarget::avx2) {
    II_granule_items_avx2(stream, plan, fraction, part);
    return true;
  }
#endif
  (void)target;
  II_granule_items(stream, plan, fraction, part);
  return true;
}

bool I_granule_one_pass(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, CodeTarget target) {
  if (!plan.usable || !bit_run_fits(stream, plan.bits)) return false;
#if defined(__x86_64__)
  if (target == CodeTarget::avx2) {
    I_granule_items_avx2(stream, plan, fraction);
    return true;
  }
#endif
  (void)target;
  I_granule_items(stream, plan, fraction);
  return true;
}
