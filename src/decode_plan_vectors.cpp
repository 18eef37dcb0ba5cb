// One-pass Layer I granules four items at a time, with AVX2: the codes of a
// frame's items stand at the same bit offsets in each of its granules, and
// two neighbouring codes (16 bits at most each) lie within the eight bytes
// that begin with the first one's, so four codes come from two loads (on an
// AMD EPYC (Zen 5) a gather of four such words took the Layer I bench
// stream's decoding a fifth longer); their levels are computed in the lanes
// by the arithmetic of I_level, step for step, for every width: no level
// tables, no test per item. Each lane's double operations are those of the
// scalar code in the same order, so the fractions are the same, bit for bit.

#include <cstdint>
#include <cstring>

#include "common_bitstream.h"
#include "decode_fast.h"
#include "decode_levels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__)

namespace {

// Lanes 0 to stored - 1 of `value` at the fractions of items i to i + 3,
// `apart` further on.
__attribute__((target("avx2"), always_inline)) inline void put_lanes(const LayerIVectors& v, std::size_t i,
                                                                     __m256d value, std::size_t apart,
                                                                     std::size_t stored) {
  const __m128d low_pair = _mm256_castpd256_pd128(value);
  const __m128d high_pair = _mm256_extractf128_pd(value, 1);
  _mm_storel_pd(v.at[i] + apart, low_pair);
  if (stored > 1) _mm_storeh_pd(v.at[i + 1] + apart, low_pair);
  if (stored > 2) _mm_storel_pd(v.at[i + 2] + apart, high_pair);
  if (stored > 3) _mm_storeh_pd(v.at[i + 3] + apart, high_pair);
}

// The levels of four items' codes, times their factors (and, with `Both`,
// channel 1's factors), stored where the items' fractions go: `stored` of
// the four lanes (1 to 4).
template <bool Both>
__attribute__((target("avx2"), always_inline)) inline void I_four(const LayerIVectors& v, std::size_t i,
                                                                  const std::uint8_t* base, __m256i start,
                                                                  std::size_t stored) {
  const __m256i zero = _mm256_setzero_si256();
  // Bit `at` of the granule lies in byte current - at / 8 (the buffer holds
  // the stream backwards); the eight bytes that end there, loaded
  // little-endian, have it in their top byte, and the 56 bits after it
  // below. Lanes 0 and 1 take the eight bytes of lane 0's first bit, lanes 2
  // and 3 those of lane 2's: a lane's code begins at most 7 + 16 bits into
  // them (the offsets of a run never decrease, fillers included).
  const __m256i at = _mm256_add_epi64(start, _mm256_load_si256(reinterpret_cast<const __m256i*>(&v.offset[i])));
  const __m256i byte = _mm256_srli_epi64(at, 3);
  const auto first_byte = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(byte)));
  const auto third_byte = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(byte, 1)));
  std::uint64_t first_word, third_word;
  std::memcpy(&first_word, base - first_byte, sizeof first_word);
  std::memcpy(&third_word, base - third_byte, sizeof third_word);
  const __m256i word = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_set1_epi64x(static_cast<long long>(first_word))),
      _mm_set1_epi64x(static_cast<long long>(third_word)), 1);
  // Each lane's bit counted from the first bit of the eight bytes it takes.
  const __m256i word_bit = _mm256_slli_epi64(_mm256_unpacklo_epi64(byte, byte), 3);
  const __m256i high = _mm256_sllv_epi64(word, _mm256_sub_epi64(at, word_bit));
  const __m256i code = _mm256_srlv_epi64(high, _mm256_load_si256(reinterpret_cast<const __m256i*>(&v.shift[i])));
  // I_level: the code with its top bit inverted as a fraction, then
  // ((f + 2^(1-n)) * 2^n) / (2^n - 1).
  const __m256i low = _mm256_and_si256(code, _mm256_load_si256(reinterpret_cast<const __m256i*>(&v.mask[i])));
  const __m256i top = _mm256_and_si256(code, _mm256_load_si256(reinterpret_cast<const __m256i*>(&v.top[i])));
  const __m256d start_value =
      _mm256_and_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(top, zero)), _mm256_set1_pd(-1.0));
  // The low bits fit in 15 bits: their 32-bit halves, converted.
  const __m128i low32 = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(low, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  const __m256d step = _mm256_load_pd(&v.step[i]);
  const __m256d f = _mm256_add_pd(start_value, _mm256_mul_pd(_mm256_cvtepi32_pd(low32), step));
  const __m256d level = _mm256_div_pd(_mm256_mul_pd(_mm256_add_pd(f, step), _mm256_load_pd(&v.full[i])),
                                      _mm256_load_pd(&v.full_less_one[i]));
  put_lanes(v, i, _mm256_mul_pd(level, _mm256_load_pd(&v.factor[i])), 0, stored);
  if constexpr (Both) put_lanes(v, i, _mm256_mul_pd(level, _mm256_load_pd(&v.other[i])), 96, stored);
}

template <bool Both>
__attribute__((target("avx2"), always_inline)) inline void I_run(const LayerIVectors& v, std::size_t first,
                                                                 std::size_t count, const std::uint8_t* base,
                                                                 __m256i start) {
  std::size_t i = first;
  for (; i + 4 <= first + count; i += 4) I_four<Both>(v, i, base, start, 4);
  if (i < first + count) I_four<Both>(v, i, base, start, first + count - i);
}

}  // namespace

__attribute__((target("avx2"))) void I_granule_vectors(BitStream& stream, const SamplePlan& plan) {
  const LayerIVectors& v = plan.layer1;
  BitRun run = begin_bit_run(stream);
  const std::uint8_t* const base = run.current - 7;
  const __m256i start = _mm256_set1_epi64x(run.start);
  I_run<false>(v, 0, static_cast<std::size_t>(v.own), base, start);
  I_run<true>(v, static_cast<std::size_t>(v.shared), static_cast<std::size_t>(v.count), base, start);
  end_bit_run_after(stream, run, plan.bits);
}

#else

void I_granule_vectors(BitStream&, const SamplePlan&) {}

#endif
