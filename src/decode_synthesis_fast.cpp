// The fast synthesis step. Two ways, chosen when the matrix is set up:
//
// - Direct: the same sums as the straightforward step, each from +0.0 in the
//   same order of terms and in double, but many at once in the lanes of vector
//   registers, and each distinct matrix row only once. Used for any matrix.
//
// - Folded, for a matrix with the symmetries of the cosines: a row of
//   cos(m (2k + 1) pi / 64) has equal or opposite coefficients at k and 31 - k,
//   so its sum needs only the 16 sums or differences of those sample pairs, and
//   the rows of even m fold once more: 384 products where the straightforward
//   step forms 2048, but each result is rounded differently from the
//   straightforward sum. The error is bounded (see `guard_constants`), and each output is
//   checked against that bound: one whose approximate value lies close enough
//   to a step of the truncation or of the clipping to fall on either side is
//   computed again exactly, from the sub-band samples of the 16 blocks in the
//   window, which the state keeps for this. So every output and clip count is
//   the straightforward step's, bit for bit; only the history holds
//   approximations.
//
// The functions that work on vectors, written once over the vector type, are
// in decode_synthesis_kernel.inc; the steps at the end of this file compile
// them for each code target.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "decode_fast.h"

namespace {

using RowKind = SynthesisPlan::RowKind;

// Equal as factors of a sum: a zero coefficient gives a zero product (or NaN
// for an infinite sample) whatever its sign, and adding a zero to a partial
// sum begun at +0.0 changes nothing, so == on the values is the right test.
bool rows_match(const std::array<double, 32>& row, const std::array<double, 32>& other, bool negated) {
  for (int k = 0; k < 32; ++k)
    if (row[k] != (negated ? -other[k] : other[k])) return false;
  return true;
}

// In exact arithmetic row 32 - i = -row i (i = 0..32, so row 16 is zero) and
// row 96 - i = row i (i = 33..63), which leaves rows 0..15 and 33..48. The
// rounded matrix keeps these relations with the C library in use; when it
// does, the rows are placed by fixed loops.
bool has_mpeg_layout(const SynthesisPlan& plan) {
  if (plan.formed_rows != 32) return false;
  for (int i = 0; i < 64; ++i) {
    RowKind kind = RowKind::formed;
    int slot = 0;
    if (i < 16) {
      slot = i;
    } else if (i == 16) {
      kind = RowKind::zero;
    } else if (i <= 32) {
      kind = RowKind::negated;
      slot = 32 - i;
    } else if (i <= 48) {
      slot = i - 17;
    } else {
      kind = RowKind::copied;
      slot = 96 - i - 17;
    }
    if (plan.kind[i] != kind || (kind != RowKind::zero && plan.slot[i] != slot)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The folded way
//
// Row i of the matrix is the cosine of m = 16 + i. The 32 rows formed (i =
// 0..15 and 33..48, so m = 16..31 and 49..64) fall into three groups:
//   m odd          16 rows, sums over the 16 differences s[k] - s[31 - k];
//   m = 2 mod 4     8 rows, over the 8 differences a[k] - a[15 - k] of the
//                   16 pair sums a[k] = s[k] + s[31 - k];
//   m = 0 mod 4     8 rows, over the 8 sums a[k] + a[15 - k].
constexpr std::array<int, 16> odd_m = {17, 19, 21, 23, 25, 27, 29, 31, 49, 51, 53, 55, 57, 59, 61, 63};
// The rows of even m in the orders that folded_block interleaves (rows 0, 2, 1, 3 of each four).
constexpr std::array<int, 8> twice_m = {18, 26, 22, 30, 50, 58, 54, 62};
constexpr std::array<int, 8> quad_m = {16, 24, 20, 28, 52, 60, 56, 64};

// The output j at place p of a half in the split layout (see folded_block).
constexpr int split_output(int p) { return p < 16 ? 2 * p : 2 * (p - 16) + 1; }

// At fold level l (1 or 2) a row sums L = 32 >> (l - 1) terms; its
// coefficients at k and L - 1 - k must be equal at the levels where it folds
// as sums and opposite at the level where it takes the differences.
bool folds(const std::array<double, 32>& row, int sum_levels, bool then_differences) {
  for (int level = 1; level <= sum_levels + (then_differences ? 1 : 0); ++level) {
    const int length = 32 >> (level - 1);
    const bool sums = level <= sum_levels;
    for (int k = 0; k < length / 2; ++k)
      if (row[length - 1 - k] != (sums ? row[k] : -row[k])) return false;
  }
  return true;
}

// The bound behind the check, for coefficients of magnitude at most cmax and a
// window whose 16 coefficients of any output have magnitudes summing to at
// most W; G is the largest sum of |sample| of a block in the window, u = 2^-53.
//
// A folded result passes its samples through at most 2 additions of the folds,
// one product and a sum of at most 16 terms (in whatever order), so it is the
// exact sum of the matrix row times samples each perturbed by a factor within
// gamma_19 of 1 (gamma_n = n u / (1 - n u)); the straightforward result is
// within gamma_32 in the same sense. Both are thus within gamma_51 cmax G of
// each other and at most (1 + gamma_32) cmax G in magnitude. Two window sums of
// 16 products over those values, each in any order, then differ by at most
// W cmax G (2 gamma_16 (1 + gamma_32) + gamma_51), below 84 u W cmax G; the
// computed G is at most gamma_31 short of the true one. 2^-45 = 256 u is
// taken. Products that underflow add at most 2^-1075 each, covered by the floor.
//
// The decision in x = 32768 S: the conversion only changes value across a
// nonzero integer (truncation steps and both clip points are integers), so an
// approximate x farther than the margin from every nonzero integer converts
// and counts as the exact one does.
void guard_constants(SynthesisPlan& plan, const SynthesisMatrix& n, const SynthesisWindow& dw) {
  double cmax = 0.0;
  for (const auto& row : n)
    for (const double coefficient : row) cmax = std::fmax(cmax, std::fabs(coefficient));
  double wmax = 0.0;
  for (int j = 0; j < 32; ++j) {
    double w = 0.0;
    for (int i = 0; i < 16; ++i) w += std::fabs(dw[j + 32 * i]);
    wmax = std::fmax(wmax, w);
  }
  wmax *= 1.0 + 0x1p-40;  // its own rounding
  plan.guard = 32768.0 * wmax * cmax * 0x1p-45;
  plan.guard_floor = 32768.0 * (wmax + 1.0) * 0x1p-1000;
  // guard * G + floor < 2^-22 for every G below the limit: 2^-40 of room
  // covers the rounding of the limit and of the margin's two operations.
  plan.narrow_limit = plan.guard > 0.0 ? (0x1p-22 - plan.guard_floor) / plan.guard * (1.0 - 0x1p-40) : 0.0;
}

bool make_folded(SynthesisPlan& plan, const SynthesisMatrix& n, const SynthesisWindow& dw) {
  if (!plan.symmetric) return false;
  for (const int m : odd_m)
    if (!folds(n[m - 16], 0, true)) return false;
  for (const int m : twice_m)
    if (!folds(n[m - 16], 1, true)) return false;
  for (const int m : quad_m)
    if (!folds(n[m - 16], 2, false)) return false;
  for (int r = 0; r < 16; ++r)
    for (int k = 0; k < 16; ++k) plan.odd[k * 16 + r] = n[odd_m[r] - 16][k];
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      plan.twice[k * 8 + r] = n[twice_m[r] - 16][k];
      plan.quad[k * 8 + r] = n[quad_m[r] - 16][k];
    }
  // The window in the order folded_window_sums takes it: for each i, the
  // outputs 0, 2, .., 14; 1, 3, .., 15; 30, 28, .., 16 and 31, 29, .., 17, the
  // last two groups negated for even i. Scaled by 32768, the factor of x, which
  // changes no product short of overflow and underflow (covered by the bound);
  // a window too large for that takes the direct way.
  for (int i = 0; i < 16; ++i)
    for (int q = 0; q < 8; ++q) {
      const double sign = i % 2 == 0 ? -32768.0 : 32768.0;
      double* row = plan.split_window.data() + 32 * i;
      row[q] = 32768.0 * dw[32 * i + 2 * q];
      row[8 + q] = 32768.0 * dw[32 * i + 2 * q + 1];
      row[16 + q] = sign * dw[32 * i + 30 - 2 * q];
      row[24 + q] = sign * dw[32 * i + 31 - 2 * q];
    }
  for (const double coefficient : plan.split_window)
    if (!(std::fabs(coefficient) <= std::numeric_limits<double>::max())) return false;
  return true;
}

// The folded history keeps of each block only what the window reads. Each
// half holds its values of even index up to 14 (V_0, V_2, .., V_14 or V_32,
// V_34, .., V_46) at places 0..7, the same moved on by one (V_2, .., V_16 or
// V_34, .., V_48) at places 8..15, and its values of odd index up to 15 (V_1,
// .., V_15 or V_33, .., V_47) at places 16..23 (see folded_block). It is a
// ring of 32 blocks in which block b and block b + 16 are the same, so that
// the window reads its 16 blocks without wrapping.
//
// So each group of 8 values that the window takes begins on a 64-byte line of
// the history (which is aligned so), as do the window's rows of coefficients:
// an eight-lane load of them never straddles two lines, and reads what one
// store wrote. Against a layout of 20 places a half (even entries at 0..8,
// odd ones at 12, the moved group read at place 1), that took 10 to 16 % off
// decoding the bench streams with AVX-512; AVX2 and the portable code gain
// little from it.
constexpr int moved_place = 8;             // where the even entries moved on by one begin
constexpr int odd_place = 16;              // where the odd entries of a half begin
constexpr int half_size = 24;              // places of a half
constexpr int block_size = 2 * half_size;  // places of a block
constexpr int doubled = 16 * block_size;   // the second copy of the ring
static_assert(2 * doubled == std::tuple_size_v<decltype(SynthesisInputs::history)::value_type>);
static_assert((half_size * sizeof(double)) % 64 == 0 && (moved_place * sizeof(double)) % 64 == 0 &&
              (odd_place * sizeof(double)) % 64 == 0);

// S_j exactly as the straightforward step forms it, from the kept samples.
double exact_window_sum(const SynthesisState& state, int channel, int j) {
  const SynthesisMatrix& n = *state.filter;
  const SynthesisWindow& dw = *state.window;
  const auto& blocks = state.inputs->sample[channel];
  const int newest = state.bufOffset >> 6;
  double sum = 0.0;
  for (int i = 0; i < 16; ++i) {
    // Block i of the window (0 the newest) gives V[j] for even i, V[32 + j] for odd i.
    const auto& s = blocks[(newest + i) & 15];
    const auto& row = n[(i % 2) * 32 + j];
    double v = 0.0;
    for (int k = 0; k < 32; ++k) v += s[k] * row[k];
    sum += dw[j + 32 * i] * v;
  }
  return sum;
}

// Replaces the doubtful outputs by the exact ones, with their clip counts.
// Place p of x, split and pcm holds output split_output(p).
int settle_exactly(SynthesisState& state, int channel, const double* x, std::uint32_t doubtful,
                   std::array<std::int16_t, 32>& split, int clips) {
  for (int p = 0; p < 32; ++p) {
    if ((doubtful >> p & 1u) == 0) continue;
    if (x[p] >= 32768.0 || x[p] <= -32769.0) --clips;  // counted for the approximate value
    split[p] = synthesis_to_pcm(exact_window_sum(state, channel, split_output(p)) * 32768, clips);
    ++state.exact_outputs;
  }
  return clips;
}

// The functions over vectors, for the steps below.
namespace kernel {
[[maybe_unused]] constexpr bool compiled_for_avx512 = false;
#include "decode_synthesis_kernel.inc"
}  // namespace kernel

#if defined(__x86_64__)
// The same functions once more, for the AVX-512 steps. GCC gives a vector
// comparison the mask type of the function it is written in, so that the
// kernel above, inlined into an AVX-512 step, leaves comparisons of eight
// lanes whose masks are combined (over | under, ~(a | b | c), ..) in a type
// that AVX-512 has no instructions for, and GCC 12 then compares, combines
// and selects one lane at a time: the two-channel step took 2.5 times as long
// as the AVX2 one. Compiled here for AVX-512 as a whole, each comparison
// gives a mask register. Clang forms the masks where the code is inlined and
// needs no pragma.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
#endif
namespace kernel_avx512 {
[[maybe_unused]] constexpr bool compiled_for_avx512 = true;
#include "decode_synthesis_kernel.inc"
}  // namespace kernel_avx512
#if !defined(__clang__)
#pragma GCC pop_options
#endif
#endif

// Two-lane vectors: SSE2 on x86-64, whatever the compiler makes of them elsewhere.
int fast_step_portable(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                       std::array<std::int16_t, 32>& pcm) {
  return kernel::fast_step<kernel::v2d, 1, 16>(state, sample, channel, pcm);
}

// With two-lane vectors the channels side by side need more registers than
// there are, and run slower than one after the other.
int fast_step_both_portable(SynthesisState& state, const std::array<double, 32>& left,
                            const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                            std::array<std::int16_t, 32>& right_pcm) {
  const int clips = fast_step_portable(state, left, 0, left_pcm);
  return clips + fast_step_portable(state, right, 1, right_pcm);
}

// The eight-lane code of the AVX-512 steps in plain C++ (pairs of SSE2
// registers on x86-64): the same arithmetic, for the tests on any processor.
int fast_step_portable8(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                        std::array<std::int16_t, 32>& pcm) {
  return kernel::fast_step<kernel::v8d, 2, 32>(state, sample, channel, pcm);
}

int fast_step_both_portable8(SynthesisState& state, const std::array<double, 32>& left,
                             const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                             std::array<std::int16_t, 32>& right_pcm) {
  return kernel::fast_step_both<kernel::v8d, 2, 32>(state, left, right, left_pcm, right_pcm);
}

#if defined(__x86_64__)
// Plain AVX2 without FMA, so no multiply and add can be fused.
__attribute__((target("avx2"))) int fast_step_avx2(SynthesisState& state, const std::array<double, 32>& sample,
                                                   int channel, std::array<std::int16_t, 32>& pcm) {
  return kernel::fast_step<kernel::v4d, 2, 32>(state, sample, channel, pcm);
}

__attribute__((target("avx2"))) int fast_step_both_avx2(SynthesisState& state, const std::array<double, 32>& left,
                                                        const std::array<double, 32>& right,
                                                        std::array<std::int16_t, 32>& left_pcm,
                                                        std::array<std::int16_t, 32>& right_pcm) {
  return kernel::fast_step_both<kernel::v4d, 2, 32>(state, left, right, left_pcm, right_pcm);
}

// Eight lanes of AVX-512, again without FMA (-ffp-contract=off keeps the
// products and sums apart even where AVX-512 has fused instructions).
#define AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))
AVX512_TARGET int fast_step_avx512(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                                   std::array<std::int16_t, 32>& pcm) {
  return kernel_avx512::fast_step<kernel_avx512::v8d, 2, 32>(state, sample, channel, pcm);
}

AVX512_TARGET int fast_step_both_avx512(SynthesisState& state, const std::array<double, 32>& left,
                                        const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                                        std::array<std::int16_t, 32>& right_pcm) {
  return kernel_avx512::fast_step_both<kernel_avx512::v8d, 2, 32>(state, left, right, left_pcm, right_pcm);
}
#undef AVX512_TARGET
#endif

}  // namespace

void synthesis_make_plan(SynthesisState& state) {
  const SynthesisMatrix& n = *state.filter;
  SynthesisPlan& plan = state.plan;
  std::array<int, 64> row_of_slot{};
  int formed = 0;
  for (int i = 0; i < 64; ++i) {
    bool zero = true;
    for (const double coefficient : n[i]) zero = zero && coefficient == 0.0;
    if (zero) {
      plan.kind[i] = RowKind::zero;
      plan.slot[i] = 0;
      continue;
    }
    plan.kind[i] = RowKind::formed;
    for (int s = 0; s < formed && plan.kind[i] == RowKind::formed; ++s) {
      const auto& other = n[row_of_slot[s]];
      if (rows_match(n[i], other, false))
        plan.kind[i] = RowKind::copied;
      else if (rows_match(n[i], other, true))
        plan.kind[i] = RowKind::negated;
      plan.slot[i] = static_cast<std::uint8_t>(s);
    }
    if (plan.kind[i] == RowKind::formed) {
      plan.slot[i] = static_cast<std::uint8_t>(formed);
      row_of_slot[formed++] = i;
    }
  }
  plan.formed_rows = formed;
  plan.columns.fill(0.0);
  for (int s = 0; s < formed; ++s)
    for (int k = 0; k < 32; ++k) plan.columns[(s / 16) * 512 + k * 16 + s % 16] = n[row_of_slot[s]][k];
  plan.symmetric = has_mpeg_layout(plan);
  plan.folded = make_folded(plan, n, *state.window);
  guard_constants(plan, n, *state.window);
}

namespace {

// The first call of a state sets it up; kept out of line so that every later
// call goes straight to the step.
[[gnu::noinline]] void first_step(SynthesisState& state) { synthesis_setup(state); }

}  // namespace

std::int16_t synthesis_to_pcm(double scaled, int& clips) {
  // Truncation toward zero, then the 16-bit range; the comparisons keep
  // values beyond any integer type away from the conversion.
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32768.0) {
    ++clips;
    return 32767;
  }
  if (scaled <= -32769.0) {
    ++clips;
    return -32768;
  }
  return static_cast<std::int16_t>(static_cast<std::int32_t>(scaled));
}

int SubBandSynthesis_fast(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                          std::array<std::int16_t, 32>& pcm, CodeTarget target) {
  if (state.init) [[unlikely]]
    first_step(state);
  switch (target) {
#if defined(__x86_64__)
    case CodeTarget::avx512:
      return fast_step_avx512(state, sample, channel, pcm);
    case CodeTarget::avx2:
      return fast_step_avx2(state, sample, channel, pcm);
#endif
    case CodeTarget::portable8:
      return fast_step_portable8(state, sample, channel, pcm);
    default:
      return fast_step_portable(state, sample, channel, pcm);
  }
}

int SubBandSynthesis_fast_both(SynthesisState& state, const std::array<double, 32>& left,
                               const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                               std::array<std::int16_t, 32>& right_pcm, CodeTarget target) {
  if (state.init) [[unlikely]]
    first_step(state);
  switch (target) {
#if defined(__x86_64__)
    case CodeTarget::avx512:
      return fast_step_both_avx512(state, left, right, left_pcm, right_pcm);
    case CodeTarget::avx2:
      return fast_step_both_avx2(state, left, right, left_pcm, right_pcm);
#endif
    case CodeTarget::portable8:
      return fast_step_both_portable8(state, left, right, left_pcm, right_pcm);
    default:
      return fast_step_both_portable(state, left, right, left_pcm, right_pcm);
  }
}

double synthesis_history(const SynthesisState& state, int channel, int position) {
  const int at = position & 1023;
  if (!state.plan.folded) return (*state.buf)[channel][at];
  const int half = (at >> 6) * block_size + ((at & 32) != 0 ? half_size : 0), j = at & 31;
  const auto stored = [&](int index) {
    const int place = index % 2 != 0 ? odd_place + index / 2 : index < 16 ? index / 2 : moved_place + 7;
    return state.inputs->history[channel][half + place];
  };
  if (j <= 16) return stored(j);
  // Not stored: V_j = -V_(32 - j) in the first half of a block, V_(32 + j) =
  // V_(64 - j) in the second.
  return (at & 32) != 0 ? stored(32 - j) : 0.0 - stored(32 - j);
}
