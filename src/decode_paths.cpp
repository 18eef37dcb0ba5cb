// The one place where the decoder chooses how each kernel runs: the paths in
// use (DecodingPaths, decode_fast.h), set once from the processor's features
// or by the tests, and the calls that decode a frame's side information,
// granules and synthesis by them, each owning its fallbacks. The frame
// driver, the inspector and the fuzz harness go through these calls.

#include <algorithm>

#include "decode_fast.h"
#include "decode_levels.h"

namespace {

#if defined(__x86_64__)
bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
bool processor_has_bmi2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") != 0;
}
// The four parts of AVX-512 that the synthesis is compiled for (with the
// processor's and the system's support of the 512-bit registers).
bool processor_has_avx512() {
#if defined(MUSICOUT_NO_AVX512)
  return false;  // built to run as on a processor without it
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0 &&
         __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512bw") != 0;
#endif
}
#else
bool processor_has_avx2() { return false; }
bool processor_has_bmi2() { return false; }
bool processor_has_avx512() { return false; }
#endif

const bool has_avx2 = processor_has_avx2();
const bool has_bmi2 = processor_has_bmi2();
const bool has_avx512 = processor_has_avx512();


CodeTarget usable(CodeTarget target, bool available) { return available ? target : CodeTarget::portable; }

}  // namespace

DecodingPaths chosen_paths = paths_for_processor();

bool sample_target_available(CodeTarget target) {
  return target == CodeTarget::portable || (target == CodeTarget::avx2 && has_avx2 && has_bmi2);
}

bool synthesis_target_available(CodeTarget target) {
  switch (target) {
    case CodeTarget::portable:
    case CodeTarget::portable8:
      return true;
    case CodeTarget::avx2:
      return has_avx2;
    case CodeTarget::avx512:
      return has_avx512;
  }
  return false;
}

DecodingPaths paths_for_processor() {
  DecodingPaths best;
  best.sample_target = usable(CodeTarget::avx2, sample_target_available(CodeTarget::avx2));
  best.synthesis_target = has_avx512 ? CodeTarget::avx512 : usable(CodeTarget::avx2, has_avx2);
  return best;
}

DecodingPaths set_decoding_paths(const DecodingPaths& wanted) {
  chosen_paths = wanted;
  chosen_paths.sample_target = usable(wanted.sample_target, sample_target_available(wanted.sample_target));
  chosen_paths.synthesis_target = usable(wanted.synthesis_target, synthesis_target_available(wanted.synthesis_target));
  return chosen_paths;
}

// ---------------------------------------------------------------------------
// Side information and check word

void decode_side_information(BitStream& stream, SampleArrays& a, const FrameSetup& setup) {
  const bool quick = chosen_paths.side_info == SideInfoPath::quick;
  if (setup.header.layer == 1) {
    if (quick) {
      I_decode_bitalloc_quick(stream, a.allocation, setup);
      I_decode_scale_quick(stream, a.allocation, a.scalefactor, setup);
    } else {
      I_decode_bitalloc(stream, a.allocation, setup);
      I_decode_scale(stream, a.allocation, a.scalefactor, setup);
    }
    return;
  }
  if (quick) {
    II_decode_bitalloc_quick(stream, a.allocation, setup);
    II_decode_scale_quick(stream, a.scfsi, a.allocation, a.scalefactor, setup);
  } else {
    II_decode_bitalloc(stream, a.allocation, setup);
    II_decode_scale(stream, a.scfsi, a.allocation, a.scalefactor, setup);
  }
}

std::uint32_t frame_check_word(const FrameSetup& setup, const SampleArrays& a) {
  std::uint32_t crc = 0;
  if (setup.header.layer == 1)
    I_CRC_calc(setup, a.allocation, crc);
  else
    II_CRC_calc(setup, a.allocation, a.scfsi, crc);
  return crc;
}

// ---------------------------------------------------------------------------
// Granules

void plan_granules(SamplePlan& plan, SampleArrays& a, const FrameSetup& setup) {
  if (chosen_paths.samples != SamplePath::one_pass) {
    plan.usable = false;
    return;
  }
  if (setup.header.layer == 1)
    I_plan_samples(plan, a.allocation, a.scalefactor, setup, *a.fraction);
  else
    II_plan_samples(plan, a.allocation, a.scalefactor, setup, *a.fraction);
}

std::uint32_t granule_code_bits(const SampleArrays& a, const FrameSetup& setup) {
  const int bound = levels::bands(setup.joint_bound);
  const int channels = frame_channels(setup);
  std::uint32_t bits = 0;
  // getbits takes nothing for a count of 0 or less, and the whole count above 32.
  const auto taken = [](std::int32_t count) { return count > 0 ? static_cast<std::uint32_t>(count) : 0u; };
  if (setup.header.layer == 1) {
    // Allocation a means codes of a + 1 bits, one per channel below the bound, one for both above it.
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
        const std::uint32_t code = levels::code_of(a.allocation[ch][sb]);
        bits += code == 0 ? 0 : code + 1;
      }
    return bits;
  }
  const AllocTable& table = levels::table_of(setup);
  const int limit = levels::bands(setup.sub_band_limit);
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
      if (a.allocation[ch][sb] == 0) continue;
      const AllocEntry& entry = table[sb][levels::code_of(a.allocation[ch][sb])];
      bits += (entry.grouping == 3 ? 3 : 1) * taken(entry.code_bits);
    }
  return bits;
}

void granule_in_three_steps(BitStream& stream, SampleArrays& a, const FrameSetup& setup, int part) {
  const bool quick = chosen_paths.samples != SamplePath::straightforward;
  if (setup.header.layer == 1) {
    if (quick) {
      I_buffer_sample_quick(stream, *a.sample_code, a.allocation, setup);
      I_dequantize_sample_quick(*a.sample_code, *a.fraction, a.allocation, setup);
      I_denormalize_sample_quick(*a.fraction, a.scalefactor, setup);
    } else {
      I_buffer_sample(stream, *a.sample_code, a.allocation, setup);
      I_dequantize_sample(*a.sample_code, *a.fraction, a.allocation, setup);
      I_denormalize_sample(*a.fraction, a.scalefactor, setup);
    }
    return;
  }
  if (quick) {
    II_buffer_sample_quick(stream, *a.sample_code, a.allocation, setup);
    II_dequantize_sample_quick(*a.sample_code, a.allocation, *a.fraction, setup);
    II_denormalize_sample_quick(*a.fraction, a.scalefactor, setup, part);
  } else {
    II_buffer_sample(stream, *a.sample_code, a.allocation, setup);
    II_dequantize_sample(*a.sample_code, a.allocation, *a.fraction, setup);
    II_denormalize_sample(*a.fraction, a.scalefactor, setup, part);
  }
}

// The sub-band cut of option -s writes only zeros, which keeps the one-pass
// granules' reliance on the 0.0 of the sub-bands without codes.
void cut_sub_bands(FractionArray& fraction, const FrameSetup& setup, int cut_band, int rows) {
  const int limit = levels::bands(setup.sub_band_limit);
  for (int sb = std::max(cut_band, 0); sb < limit; ++sb)
    for (int ch = 0; ch < frame_channels(setup); ++ch)
      for (int row = 0; row < rows; ++row) fraction[ch][row][sb] = 0.0;
}

// ---------------------------------------------------------------------------
// Synthesis

int SubBandSynthesis(const std::array<double, 32>& sample, int channel, std::array<std::int16_t, 32>& pcm) {
  if (chosen_paths.synthesis == SynthesisPath::straightforward)
    return SubBandSynthesis_reference(process_synthesis, sample, channel, pcm);
  return SubBandSynthesis_fast(process_synthesis, sample, channel, pcm, chosen_paths.synthesis_target);
}
