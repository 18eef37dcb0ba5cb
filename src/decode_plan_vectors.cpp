// One-pass Layer I granules four items at a time, with AVX2: the codes of a
// frame's items stand at the same bit offsets in each of its granules, and
// two neighbouring codes (16 bits at most each) lie within the eight bytes
// that begin with the first one's, so four codes come from two loads (on an
// AMD EPYC (Zen 5) a gather of four such words took the Layer I bench
// stream's decoding a fifth longer).
//
// The levels are those of I_level, bit for bit, with no table and no test
// per item. For a code of n bits with top bit t, every step of I_level but
// the last is exact: the fraction f = (code - t) * 2^(1-n), the sum
// f + 2^(1-n) = (code - t + 1) * 2^(1-n) and its product with 2^n,
// 2 * (code - t + 1), are all small multiples of powers of two. So the level
// is the one rounded quotient 2 * (code - t + 1) / (2^n - 1), which is the
// quotient of the same real numbers (code - t + 1) / ((2^n - 1) / 2), and
// (2^n - 1) / 2 is exact. The lanes form code - t + 1 as a double with one
// integer addition and one subtraction (integer_base_bits), then divide.

#include <algorithm>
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

// The four lanes of `value` at the fractions of items i to i + 3, `apart`
// further on.
__attribute__((target("avx2"), always_inline)) inline void put_lanes(const LayerIVectors& v, std::size_t i,
                                                                     __m256d value, std::size_t apart) {
  const __m128d low_pair = _mm256_castpd256_pd128(value);
  const __m128d high_pair = _mm256_extractf128_pd(value, 1);
  _mm_storel_pd(v.at[i] + apart, low_pair);
  _mm_storeh_pd(v.at[i + 1] + apart, low_pair);
  _mm_storel_pd(v.at[i + 2] + apart, high_pair);
  _mm_storeh_pd(v.at[i + 3] + apart, high_pair);
}

// The levels of four items' codes, times their factors (and, with `Both`,
// channel 1's factors), stored where the items' fractions go.
template <bool Both>
__attribute__((target("avx2"), always_inline)) inline void I_four(const LayerIVectors& v, std::size_t i,
                                                                  const std::uint8_t* base, __m256i start) {
  // Bit `at` of the granule lies in byte current - at / 8 (the buffer holds
  // the stream backwards); the eight bytes that end there, loaded
  // little-endian, have it in their top byte, and the 56 bits after it
  // below. Lanes 0 and 1 take the eight bytes of lane 0's first bit, lanes 2
  // and 3 those of lane 2's: a lane's code begins at most 7 + 16 bits into
  // them (the offsets of a run never decrease, copies included).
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
  // code - t + 1 as a double, then the level (see the top of the file).
  const __m256d sum = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_add_epi64(code, _mm256_load_si256(reinterpret_cast<const __m256i*>(&v.bias[i])))),
      _mm256_set1_pd(integer_base));
  const __m256d level = _mm256_div_pd(sum, _mm256_load_pd(&v.half[i]));
  put_lanes(v, i, _mm256_mul_pd(level, _mm256_load_pd(&v.factor[i])), 0);
  if constexpr (Both) put_lanes(v, i, _mm256_mul_pd(level, _mm256_load_pd(&v.other[i])), 96);
}

// The items from `first`, `count` of them and their copies up to a multiple of 4.
template <bool Both>
__attribute__((target("avx2"), always_inline)) inline void I_run(const LayerIVectors& v, std::size_t first,
                                                                 std::size_t count, const std::uint8_t* base,
                                                                 __m256i start) {
  for (std::size_t i = first; i < first + count; i += 4) I_four<Both>(v, i, base, start);
}

}  // namespace

__attribute__((target("avx2"))) bool I_granule_vectors(BitStream& stream, const SamplePlan& plan) {
  const LayerIVectors& v = plan.layer1;
  BitRun run = begin_bit_run(stream);
  const std::uint8_t* const base = run.current - 7;
  const __m256i start = _mm256_set1_epi64x(run.start);
  I_run<false>(v, 0, static_cast<std::size_t>(v.own), base, start);
  I_run<true>(v, static_cast<std::size_t>(v.shared), static_cast<std::size_t>(v.count), base, start);
  end_bit_run_after(stream, run, plan.bits);
  return true;
}

// Four stores a turn: GCC makes a loop of single stores a call of memset.
__attribute__((target("avx2"))) void clear_doubles_avx2(double* first, std::size_t count) {
  const __m256d zero = _mm256_setzero_pd();
  for (std::size_t i = 0; i < count; i += 16) {
    _mm256_storeu_pd(first + i, zero);
    _mm256_storeu_pd(first + i + 4, zero);
    _mm256_storeu_pd(first + i + 8, zero);
    _mm256_storeu_pd(first + i + 12, zero);
  }
}

#else

bool I_granule_vectors(BitStream&, const SamplePlan&) { return false; }
void clear_doubles_avx2(double* first, std::size_t count) { std::fill(first, first + count, 0.0); }

#endif
