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

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));

// The 32-bit integers of as many lanes as each vector type has.
template <class V>
struct Vector;
template <>
struct Vector<v2d> {
  typedef std::int32_t Whole __attribute__((vector_size(8)));
  typedef std::int16_t Short __attribute__((vector_size(4)));
  typedef std::int64_t Bits __attribute__((vector_size(16)));
};
template <>
struct Vector<v4d> {
  typedef std::int32_t Whole __attribute__((vector_size(16)));
  typedef std::int16_t Short __attribute__((vector_size(8)));
  typedef std::int64_t Bits __attribute__((vector_size(32)));
};

template <class V>
constexpr int lanes = sizeof(V) / sizeof(double);

// Vectors from and to any double's address. Passed by reference, so that no
// function has a vector in its calling convention.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// The sums of `blocks` blocks of 16 formed rows, lane by lane over ascending k.
template <class V, int blocks>
[[gnu::always_inline]] inline void form_rows(const double* columns, const std::array<double, 32>& sample,
                                             double* sums) {
  constexpr int per_block = 16 / lanes<V>;
  V acc[blocks * per_block] = {};
  auto add_column = [&](int k, const auto& s) {  // s: the sample, as a double or in every lane
    for (int b = 0; b < blocks; ++b)
      for (int r = 0; r < per_block; ++r) {
        V coefficients;
        load(coefficients, columns + b * 512 + k * 16 + r * lanes<V>);
        acc[b * per_block + r] = acc[b * per_block + r] + s * coefficients;
      }
  };
  if constexpr (lanes<V> == 2) {
    // Without SSE3 there is no broadcast from memory: one load feeds two columns.
    for (int k = 0; k < 32; k += 2) {
      V pair;
      load(pair, sample.data() + k);
      add_column(k, V{pair[0], pair[0]});
      add_column(k + 1, V{pair[1], pair[1]});
    }
  } else {
    // A zero sample adds a zero product, which leaves a sum begun at +0.0 as
    // it is (such a sum is never -0.0): sub-bands without data cost nothing.
    for (int k = 0; k < 32; ++k)
      if (sample[k] != 0.0) add_column(k, sample[k]);
  }
  for (int b = 0; b < blocks; ++b)
    for (int r = 0; r < per_block; ++r) store(sums + b * 16 + r * lanes<V>, acc[b * per_block + r]);
}

// A row of zero coefficients sums zero products: +0.0, or NaN once a sample is
// infinite or NaN. Summing x - x over the samples gives just that.
template <class V>
[[gnu::always_inline]] inline double zero_row_sum(const std::array<double, 32>& sample) {
  constexpr int n = 32 / lanes<V>;
  V z[n];
  for (int q = 0; q < n; ++q) {
    V x;
    load(x, sample.data() + q * lanes<V>);
    z[q] = x - x;
  }
  for (int width = n / 2; width > 0; width /= 2)
    for (int q = 0; q < width; ++q) z[q] = z[q] + z[q + width];
  double total = 0.0;
  for (int lane = 0; lane < lanes<V>; ++lane) total = total + z[0][lane];
  return total;
}

// V_i for all 64 rows. A negated row is 0.0 - V: the products of a negated row
// are the negated products, rounding is symmetric, and a partial sum that is
// zero is +0.0 in both.
[[gnu::always_inline]] inline void place_rows(const SynthesisPlan& plan, const double* sums, double zero_row,
                                              double* v) {
  if (plan.symmetric) {
    for (int i = 0; i < 16; ++i) v[i] = sums[i];
    v[16] = zero_row;
    for (int i = 17; i <= 32; ++i) v[i] = 0.0 - sums[32 - i];
    for (int i = 33; i <= 48; ++i) v[i] = sums[i - 17];
    for (int i = 49; i < 64; ++i) v[i] = sums[79 - i];
    return;
  }
  for (int i = 0; i < 64; ++i) switch (plan.kind[i]) {
      case RowKind::formed:
      case RowKind::copied:
        v[i] = sums[plan.slot[i]];
        break;
      case RowKind::negated:
        v[i] = 0.0 - sums[plan.slot[i]];
        break;
      case RowKind::zero:
        v[i] = zero_row;
        break;
    }
}


// Makes the compiler take v as computed in a register, not as a value it may
// load again where it is used (it emits nothing). GCC checks the operand
// where the step is compiled, for AVX2 or not, so every function between the
// step and this one must be inlined at every level of optimisation, lambdas
// included: one compiled on its own, without AVX2, has no register for a
// four-lane vector. Clang checks it in this template, where a four-lane
// vector has no register, so under clang it does nothing.
//
// What it buys with GCC 12 (-O3, with -fno-tree-ter; instructions counted by
// callgrind, times as medians of paired runs): the two-channel AVX2 step
// takes 9 % less time for as many instructions (each coefficient is loaded
// once instead of once for each channel), the one-channel AVX2 step 2 % fewer
// instructions and time, the two-lane step 1 %; decoding a 48 kHz stereo
// stream takes 4 % less time.
template <class V>
[[gnu::always_inline]] inline void in_register(V& v) {
#if defined(__x86_64__) && !defined(__clang__)
  asm("" : "+x"(v));
#else
  (void)v;
#endif
}

// Reverses the lanes (in place: no vector crosses a call).
[[gnu::always_inline]] inline void reverse(v2d& x) { x = __builtin_shufflevector(x, x, 1, 0); }
[[gnu::always_inline]] inline void reverse(v4d& x) { x = __builtin_shufflevector(x, x, 3, 2, 1, 0); }

// |x| lane by lane, by clearing the sign bits (NaN stays NaN).
template <class V>
[[gnu::always_inline]] inline void take_absolute(V& x) {
  using Bits = typename Vector<V>::Bits;
  Bits bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= Bits{} + 0x7fffffffffffffff;
  std::memcpy(&x, &bits, sizeof x);
}

// ---------------------------------------------------------------------------
// Window sums of the direct way, and the 16-bit output of both.

// x_j = S_j * 32768 for the 32 outputs, each sum in ascending i. For a fixed i
// the 32 ring positions of j = 0..31 are consecutive: bufOffset is a multiple
// of 64 and 32i + 64 floor((i + 1) / 2) a multiple of 32.
template <class V, int at_once>
[[gnu::always_inline]] inline void window_sums(const double* dw, const double* ring, int offset, double* x) {
  constexpr int n = at_once / lanes<V>;
  for (int j0 = 0; j0 < 32; j0 += at_once) {
    V acc[n] = {};
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const double* d = dw + 32 * i + j0;
      const double* u = ring + ((32 * i + 64 * ((i + 1) / 2) + offset) & 1023) + j0;
      for (int a = 0; a < n; ++a) {
        V coefficients, values;
        load(coefficients, d + a * lanes<V>);
        load(values, u + a * lanes<V>);
        acc[a] = acc[a] + coefficients * values;
      }
    }
    for (int a = 0; a < n; ++a) store(x + j0 + a * lanes<V>, acc[a] * 32768);
  }
}

// As synthesis_to_pcm: NaN gives 0, the two clips count, the rest truncates.
template <class V>
[[gnu::always_inline]] inline int to_pcm(const double* x, std::int16_t* pcm) {
  using Mask = decltype(V{} < V{});
  using Whole = typename Vector<V>::Whole;
  using Short = typename Vector<V>::Short;
  const V top = V{} + 32768.0, bottom = V{} - 32769.0, high = V{} + 32767.0, low = V{} - 32768.0;
  Mask clipped = {};
  for (int j = 0; j < 32; j += lanes<V>) {
    V value;
    load(value, x + j);
    const Mask over = value >= top;
    const Mask under = value <= bottom;
    V y = over ? high : value;
    y = under ? low : y;
    y = value != value ? V{} : y;
    clipped -= over | under;
    // y is inside the 16-bit range, so the narrowing keeps its value.
    const Short narrow = __builtin_convertvector(__builtin_convertvector(y, Whole), Short);
    std::memcpy(pcm + j, &narrow, sizeof narrow);
  }
  int clips = 0;
  for (int lane = 0; lane < lanes<V>; ++lane) clips += static_cast<int>(clipped[lane]);
  return clips;
}

// ---------------------------------------------------------------------------
// The direct way

// One step with vectors V, `blocks` blocks of 16 matrix rows and `at_once` window sums at a time.
template <class V, int blocks, int at_once>
[[gnu::always_inline]] inline int direct_step(SynthesisState& state, const std::array<double, 32>& sample,
                                              int channel, std::array<std::int16_t, 32>& pcm) {
  const SynthesisPlan& plan = state.plan;
  const double zero_row = zero_row_sum<V>(sample);
  alignas(32) std::array<double, 64> sums;
  const int all_blocks = (plan.formed_rows + 15) / 16;
  int b = 0;
  for (; b + blocks <= all_blocks; b += blocks)
    form_rows<V, blocks>(plan.columns.data() + b * 512, sample, sums.data() + b * 16);
  for (; b < all_blocks; ++b) form_rows<V, 1>(plan.columns.data() + b * 512, sample, sums.data() + b * 16);
  double* ring = (*state.buf)[channel].data();
  place_rows(plan, sums.data(), zero_row, ring + state.bufOffset);
  alignas(32) std::array<double, 32> x;
  window_sums<V, at_once>(state.window->data(), ring, state.bufOffset, x.data());
  return to_pcm<V>(x.data(), pcm.data());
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

// One fold of `length` values x: sums[k] = x[k] + x[length - 1 - k] and
// differences[k] = x[k] - x[length - 1 - k], k < length / 2.
template <class V, int length>
[[gnu::always_inline]] inline void fold(const double* x, double* sums, double* differences) {
  constexpr int width = lanes<V>;
  for (int q = 0; q < length / 2 / width; ++q) {
    V low, high;
    load(low, x + q * width);
    load(high, x + length - (q + 1) * width);
    reverse(high);
    store(sums + q * width, low + high);
    store(differences + q * width, low - high);
  }
}

// `rows` sums over `rows` terms side by side: acc[row] = sum over k of
// input[k] * coefficients[k][row], coefficients stored [k][row]. Each sum runs
// in two chains (even and odd k) where there are few vectors of rows, so that
// there are always several additions under way; the partial sums stay in
// registers.
template <class V, int rows>
[[gnu::always_inline]] inline void dense_rows(const double* coefficients, const double* input, V* acc) {
  constexpr int width = lanes<V>;
  constexpr int vectors = rows / width;
  constexpr int chains = vectors >= 8 ? 1 : 2;
  V partial[vectors][chains];
#pragma GCC unroll 16
  for (int k = 0; k < rows; ++k)
#pragma GCC unroll 8
    for (int r = 0; r < vectors; ++r) {
      V column;
      load(column, coefficients + k * rows + r * width);
      const V product = input[k] * column;
      partial[r][k % chains] = k < chains ? product : partial[r][k % chains] + product;
    }
  for (int r = 0; r < vectors; ++r) {
    acc[r] = partial[r][0];
    if constexpr (chains == 2) acc[r] = acc[r] + partial[r][1];
  }
}

// The folded history keeps of each block only what the window reads: for
// each half, its values of even index up to 16 (V_0, V_2, .., V_16 or V_32,
// V_34, .., V_48) at places 0..8 and its values of odd index up to 15 (V_1,
// .., V_15 or V_33, .., V_47) at places 12..19 (see folded_block). It is a
// ring of 32 blocks in which block b and block b + 16 are the same, so that
// the window reads its 16 blocks without wrapping.
constexpr int odd_place = 12;              // where the odd entries of a half begin
constexpr int half_size = 20;              // places of a half
constexpr int block_size = 2 * half_size;  // places of a block
constexpr int doubled = 16 * block_size;   // the second copy of the ring

// The window sums of the folded path, in the split layout. In a half of the
// history the value for output 32 - j is that for output j, negated in the
// even (first) halves (V_(32 - j) = -V_j, V_16 = 0) and as it is in the odd
// ones (V_(64 - j) = V_(32 + j)): so the values for outputs 0..15 and 16 are
// loaded once and serve both outputs of each pair, with the sign taken into
// the window coefficients of the second (see make_folded). Places 0..7 and
// 16..23 (outputs 0, 2, .., 14 and 1, 3, .., 15) come out as they are; the
// others, from the values of j = 2, 4, .., 16 and 1, 3, .., 15, come out in
// reverse order.
//
// The groups are summed two at a time over ascending i, in partial sums that
// stay in registers: groups 1 and 3, which take the same values, then groups
// 0 and 2. C channels go side by side, each coefficient loaded once for all.
template <class V, int C>
[[gnu::always_inline]] inline void folded_window_sums(const double* dw, const double* const (&ring)[C], int offset,
                                                      double* const (&x)[C]) {
  constexpr int width = lanes<V>;
  constexpr int n = 8 / width;  // vectors in 8 values
  constexpr int chains = n * C >= 4 ? 1 : 2;
  const double* newest[C];
#pragma GCC unroll 2
  for (int c = 0; c < C; ++c) newest[c] = ring[c] + (offset >> 6) * block_size;
  // Group g of 8 values begins at place start[g] of each half.
  constexpr int start[4] = {0, odd_place, 1, odd_place};
  // Inlined even without optimisation, for in_register.
  auto pass = [&](auto first_constant, auto second_constant) __attribute__((always_inline)) {
    constexpr int group[2] = {decltype(first_constant)::value, decltype(second_constant)::value};
    constexpr bool shared = start[group[1]] == start[group[0]];  // both groups take the same values
    V partial[C][2][n][chains];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const double* row = dw + 32 * i;
#pragma GCC unroll 4
      for (int r = 0; r < n; ++r) {
        V value[C][2];
#pragma GCC unroll 2
        for (int c = 0; c < C; ++c) {
          const double* values = newest[c] + block_size * i + half_size * (i % 2);
          load(value[c][0], values + start[group[0]] + r * width);
          if constexpr (shared) {
            // One load for both products, held in a register (so that, with
            // one channel, the coefficients come in as memory operands).
            in_register(value[c][0]);
          } else {
            load(value[c][1], values + start[group[1]] + r * width);
          }
        }
#pragma GCC unroll 2
        for (int g = 0; g < 2; ++g) {
          V coefficients;
          load(coefficients, row + 8 * group[g] + r * width);
          // Loaded once for all channels.
          if constexpr (C > 1) in_register(coefficients);
#pragma GCC unroll 2
          for (int c = 0; c < C; ++c) {
            const V product = coefficients * value[c][shared ? 0 : g];
            partial[c][g][r][i % chains] = i < chains ? product : partial[c][g][r][i % chains] + product;
          }
        }
      }
    }
    auto finish = [&](auto g_constant) {
      constexpr int g = decltype(g_constant)::value;
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c)
        for (int r = 0; r < n; ++r) {
          V sum = partial[c][g][r][0];
          if constexpr (chains == 2) sum = sum + partial[c][g][r][1];
          if constexpr (group[g] < 2) {
            store(x[c] + 16 * group[g] + r * width, sum);
          } else {
            reverse(sum);
            store(x[c] + (group[g] == 2 ? 16 : 32) - (r + 1) * width, sum);
          }
        }
    };
    finish(std::integral_constant<int, 0>{});
    finish(std::integral_constant<int, 1>{});
  };
  pass(std::integral_constant<int, 1>{}, std::integral_constant<int, 3>{});
  pass(std::integral_constant<int, 0>{}, std::integral_constant<int, 2>{});
}


template <class V>
[[gnu::always_inline]] inline void store_twice(double* p, const V& v) {
  store(p, v);
  store(p + doubled, v);
}

// out(p, v) receives out[2t] = row t of `first`, out[2t + 1] = row t of
// `second` (t = 0..3) as vectors for places p, p + width, ..; both hold their
// 4 rows in the order 0, 2, 1, 3, which makes the interleaving one unpack.
template <class V, class Out>
[[gnu::always_inline]] inline void interleave_rows(const V* first, const V* second, const Out& out) {
  if constexpr (lanes<V> == 4) {
    out(0, V(__builtin_shufflevector(first[0], second[0], 0, 4, 2, 6)));
    out(4, V(__builtin_shufflevector(first[0], second[0], 1, 5, 3, 7)));
  } else {
    out(0, V(__builtin_shufflevector(first[0], second[0], 0, 2)));
    out(2, V(__builtin_shufflevector(first[1], second[1], 0, 2)));
    out(4, V(__builtin_shufflevector(first[0], second[0], 1, 3)));
    out(6, V(__builtin_shufflevector(first[1], second[1], 1, 3)));
  }
}

// The block of V from the folded sums, in the split layout: each half holds
// its values of even index, then those of odd index (so the window reads
// place p of a half for output j = 2p, and odd_place + p for 2p + 1). With
// R(m) the sum of row m - 16, V_i = R(16 + i) for i = 0..15, V_16 = 0,
// V_i = -V_(32 - i) for i = 17..32, V_i = R(16 + i) for i = 33..48 and
// V_i = V_(96 - i) for i = 49..63. The window takes only V_0..V_16 and
// V_32..V_48, the others through its signs; so only those are stored
// (synthesis_history gives the others).
template <class V>
[[gnu::always_inline]] inline void folded_block(const SynthesisPlan& plan, const std::array<double, 32>& s,
                                                double* block) {
  constexpr int width = lanes<V>;
  alignas(32) double a1[16], b1[16];
  fold<V, 32>(s.data(), a1, b1);
  // Odd m: R(17), R(19), .., R(31), then R(49), .., R(63): the odd entries
  // V_1, V_3, .., V_15 and V_33, V_35, .., V_47.
  {
    V acc[16 / width];
    dense_rows<V, 16>(plan.odd.data(), b1, acc);
    constexpr int n = 8 / width;  // vectors in 8 results
    for (int r = 0; r < n; ++r) {
      store_twice(block + odd_place + r * width, acc[r]);
      store_twice(block + half_size + odd_place + r * width, acc[n + r]);
    }
  }
  // Even m, over the pair sums a1 folded once more: m = 2 mod 4 over the 8
  // differences, m = 0 mod 4 over the 8 sums, in the row orders of make_folded.
  alignas(32) double a2[8], b2[8];
  fold<V, 16>(a1, a2, b2);
  V twice[8 / width], quad[8 / width];  // R(18), .., R(30), R(50), .., R(62); R(16), .., R(28), R(52), .., R(64)
  dense_rows<V, 8>(plan.twice.data(), b2, twice);
  dense_rows<V, 8>(plan.quad.data(), a2, quad);
  constexpr int half = 4 / width;  // vectors in 4 rows
  // V_0, V_2, .., V_14 and V_16 = 0; V_32 = -V_0 and V_34, .., V_48.
  interleave_rows<V>(quad, twice, [&](int p, const V& v) { store_twice(block + p, v); });
  block[8] = block[8 + doubled] = 0.0;
  interleave_rows<V>(twice + half, quad + half, [&](int p, const V& v) { store_twice(block + half_size + 1 + p, v); });
  block[half_size] = block[half_size + doubled] = 0.0 - quad[0][0];
}

// Keeps a copy of the samples and gives the sum of their magnitudes, or
// infinity when that is not a finite number.
template <class V>
[[gnu::always_inline]] inline double keep_samples(const std::array<double, 32>& s, std::array<double, 32>& kept) {
  V acc[2];
  for (int q = 0; q < 32 / lanes<V>; ++q) {
    V x;
    load(x, s.data() + q * lanes<V>);
    store(kept.data() + q * lanes<V>, x);
    take_absolute(x);
    acc[q % 2] = q < 2 ? x : acc[q % 2] + x;
  }
  const V both = acc[0] + acc[1];
  double total = both[0];
  for (int lane = 1; lane < lanes<V>; ++lane) total = total + both[lane];
  return total <= std::numeric_limits<double>::max() ? total : std::numeric_limits<double>::infinity();
}

// The largest of the 16 sums (all are >= 0 or infinite).
template <class V>
[[gnu::always_inline]] inline double largest_magnitude(const std::array<double, 16>& sums) {
  V top = {};
  for (int q = 0; q < 16 / lanes<V>; ++q) {
    V x;
    load(x, sums.data() + q * lanes<V>);
    top = x > top ? x : top;
  }
  double largest = 0.0;
  for (int lane = 0; lane < lanes<V>; ++lane) largest = top[lane] > largest ? top[lane] : largest;
  return largest;
}

// The lanes set in the 32 / lanes masks as bits 0..31 (most often none).
template <class V, class Mask>
[[gnu::always_inline]] inline std::uint32_t flags_of(const Mask* doubt, const Mask& any) {
  bool some = false;
  for (int lane = 0; lane < lanes<V>; ++lane) some = some || any[lane] != 0;
  if (!some) return 0;
  std::uint32_t flags = 0;
  for (int q = 0; q < 32 / lanes<V>; ++q)
    for (int lane = 0; lane < lanes<V>; ++lane)
      if (doubt[q][lane] != 0) flags |= std::uint32_t{1} << (q * lanes<V> + lane);
  return flags;
}

// Bit p set: x[p] may lie on the other side of a step than the exact value.
template <class V>
[[gnu::always_inline]] inline std::uint32_t doubtful_outputs(const double* x, double margin) {
  using Mask = decltype(V{} < V{});
  // Adding and taking away 1.5 * 2^52 rounds to the nearest integer, for
  // |x| < 2^51; beyond 32770 the result is not used.
  const V shift = V{} + 0x1.8p52;
  const V near_zero = V{} + (1.0 - margin), beyond = V{} + 32770.0, limit = V{} + margin;
  Mask doubt[32 / lanes<V>];
  Mask any = {};
  for (int q = 0; q < 32 / lanes<V>; ++q) {
    V value;
    load(value, x + q * lanes<V>);
    const V whole = (value + shift) - shift;
    V size = value, distance = value - whole;
    take_absolute(size);
    take_absolute(distance);
    // Written so that NaN is never safe.
    doubt[q] = ~((distance > limit) | (size < near_zero) | (size > beyond));
    any |= doubt[q];
  }
  return flags_of<V>(doubt, any);
}

// The same test for a margin below 2^-22, in fewer steps. Adding 1.5 * 2^32
// rounds x to a multiple of 2^-20 (for |x| < 2^31, which such a margin implies):
// an x within 2^-22 of an integer n lands on n itself, with the low 20 bits of
// the sum zero, and n = 0 leaves the sum at 1.5 * 2^32. Values farther from n
// are flagged now and then as well (when they round onto n), which only costs
// an exact computation; and NaN never comes with a finite margin.
template <class V>
[[gnu::always_inline]] inline void near_a_step(const V& value, typename Vector<V>::Bits& near) {
  using Bits = typename Vector<V>::Bits;
  const V shift = V{} + 0x1.8p32;
  const V sum = value + shift;
  Bits bits;
  std::memcpy(&bits, &sum, sizeof bits);
  near = ((bits & 0xfffff) == 0) & (sum != shift);
}

template <class V>
[[gnu::always_inline]] inline std::uint32_t doubtful_outputs_narrow(const double* x) {
  using Bits = typename Vector<V>::Bits;
  Bits doubt[32 / lanes<V>];
  Bits any = {};
  for (int q = 0; q < 32 / lanes<V>; ++q) {
    V value;
    load(value, x + q * lanes<V>);
    near_a_step(value, doubt[q]);
    any |= doubt[q];
  }
  return flags_of<V>(doubt, any);
}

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

// pcm[2p] = split[p], pcm[2p + 1] = split[16 + p]: the samples of the split
// layout in the order of the outputs.
[[gnu::always_inline]] inline void unsplit(const std::array<std::int16_t, 32>& split,
                                           std::array<std::int16_t, 32>& pcm) {
  typedef std::int16_t Samples __attribute__((vector_size(32)));
  Samples even, odd;
  std::memcpy(&even, split.data(), sizeof even);
  std::memcpy(&odd, split.data() + 16, sizeof odd);
  const Samples first = __builtin_shufflevector(even, odd, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const Samples second =
      __builtin_shufflevector(even, odd, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  std::memcpy(pcm.data(), &first, sizeof first);
  std::memcpy(pcm.data() + 16, &second, sizeof second);
}

// True when no x needs more than truncation, as most often: every x lies
// inside (-32768, 32768), and none is near_a_step (the test of
// doubtful_outputs_narrow, which the caller may run in its stead). One mask
// gathers both tests, so the common case costs one look at the lanes.
template <class V>
[[gnu::always_inline]] inline bool plainly_inside(const double* x) {
  using Bits = typename Vector<V>::Bits;
  const V edge = V{} + 32768.0;
  Bits near_any = {}, inside = ~Bits{};
#pragma GCC unroll 16
  for (int q = 0; q < 32 / lanes<V>; ++q) {
    V value;
    load(value, x + q * lanes<V>);
    V size = value;
    take_absolute(size);
    Bits near;
    near_a_step(value, near);
    near_any |= near;
    inside &= size < edge;  // false for NaN
  }
  const Bits trouble = near_any | ~inside;
  if constexpr (lanes<V> == 4) {
    typedef std::int64_t Half __attribute__((vector_size(16)));
    const Half both = __builtin_shufflevector(trouble, trouble, 0, 1) | __builtin_shufflevector(trouble, trouble, 2, 3);
    return (both[0] | both[1]) == 0;
  } else {
    return (trouble[0] | trouble[1]) == 0;
  }
}

// Truncates x (all inside (-32768, 32768)) into the order of the outputs:
// pcm[2p] from x[p], pcm[2p + 1] from x[16 + p].
template <class V>
[[gnu::always_inline]] inline void truncate_inside(const double* x, std::array<std::int16_t, 32>& pcm) {
  using Whole = typename Vector<V>::Whole;
  alignas(32) std::int32_t whole[32];
#pragma GCC unroll 16
  for (int q = 0; q < 32 / lanes<V>; ++q) {
    V value;
    load(value, x + q * lanes<V>);
    const Whole truncated = __builtin_convertvector(value, Whole);
    std::memcpy(whole + q * lanes<V>, &truncated, sizeof truncated);
  }
  // The low halves of the 32-bit integers, even and odd outputs in turn.
  typedef std::int16_t Halves __attribute__((vector_size(16)));
#pragma GCC unroll 4
  for (int p = 0; p < 16; p += 4) {
    Halves even, odd;
    std::memcpy(&even, whole + p, sizeof even);
    std::memcpy(&odd, whole + 16 + p, sizeof odd);
    if constexpr (std::endian::native == std::endian::little) {
      const Halves both = __builtin_shufflevector(even, odd, 0, 8, 2, 10, 4, 12, 6, 14);
      std::memcpy(pcm.data() + 2 * p, &both, sizeof both);
    } else {
      const Halves both = __builtin_shufflevector(even, odd, 1, 9, 3, 11, 5, 13, 7, 15);
      std::memcpy(pcm.data() + 2 * p, &both, sizeof both);
    }
  }
}

// The samples of a channel from its window sums x, in the split order (the
// conversion and the check work lane by lane; only the samples are put back
// in the order of the outputs).
template <class V>
[[gnu::always_inline]] inline int folded_outputs(SynthesisState& state, int channel, const double* x,
                                                 std::array<std::int16_t, 32>& pcm) {
  const SynthesisPlan& plan = state.plan;
  const double margin = plan.guard * largest_magnitude<V>(state.inputs->magnitude[channel]) + plan.guard_floor;
  // The common case: the narrow test finds nothing doubtful, and nothing clips.
  const bool narrow = state.check == SynthesisCheck::guarded && margin < 0x1p-22;
  if ((narrow || state.check == SynthesisCheck::none) && plainly_inside<V>(x)) {
    truncate_inside<V>(x, pcm);
    return 0;
  }
  std::uint32_t doubtful = 0;
  if (state.check != SynthesisCheck::none) {
    // A margin this wide (or infinite) only comes from values no stream gives.
    doubtful = state.check == SynthesisCheck::every_output || !(margin < 0.25) ? ~std::uint32_t{0}
               : narrow                                                     ? doubtful_outputs_narrow<V>(x)
                                                                            : doubtful_outputs<V>(x, margin);
  }
  alignas(32) std::array<std::int16_t, 32> split;
  int clips = to_pcm<V>(x, split.data());
  if (doubtful != 0) clips = settle_exactly(state, channel, x, doubtful, split, clips);
  unsplit(split, pcm);
  return clips;
}

// The step of channels first, first + 1, .., first + C - 1, side by side.
template <class V, int C>
[[gnu::always_inline]] inline int folded_step(SynthesisState& state, const std::array<double, 32>* const (&sample)[C],
                                              int first, std::array<std::int16_t, 32>* const (&pcm)[C]) {
  const SynthesisPlan& plan = state.plan;
  const int newest = state.bufOffset >> 6;
  SynthesisInputs& inputs = *state.inputs;
  const double* ring[C];
  double* block[C];
  alignas(32) double x[C][32];
  double* sums[C];
#pragma GCC unroll 2
  for (int c = 0; c < C; ++c) {
    const int channel = first + c;
    inputs.magnitude[channel][newest] = keep_samples<V>(*sample[c], inputs.sample[channel][newest]);
    ring[c] = inputs.history[channel].data();
    block[c] = inputs.history[channel].data() + newest * block_size;
    sums[c] = x[c];
  }
  // The matrix sums go channel by channel: most of their coefficients come in
  // as memory operands, and side by side they need more vector registers than
  // there are.
#pragma GCC unroll 2
  for (int c = 0; c < C; ++c) folded_block<V>(plan, *sample[c], block[c]);
  folded_window_sums<V, C>(plan.split_window.data(), ring, state.bufOffset, sums);
  int clips = 0;
#pragma GCC unroll 2
  for (int c = 0; c < C; ++c) clips += folded_outputs<V>(state, first + c, x[c], *pcm[c]);
  return clips;
}

template <class V, int blocks, int at_once>
[[gnu::always_inline]] inline int fast_step(SynthesisState& state, const std::array<double, 32>& sample,
                                            int channel, std::array<std::int16_t, 32>& pcm) {
  if (channel == 0) state.bufOffset = (state.bufOffset - 64) & 1023;
  if (state.plan.folded) return folded_step<V, 1>(state, {&sample}, channel, {&pcm});
  return direct_step<V, blocks, at_once>(state, sample, channel, pcm);
}

// Channels 0 and 1 of a time slot: the same as fast_step for channel 0, then for channel 1.
template <class V, int blocks, int at_once>
[[gnu::always_inline]] inline int fast_step_both(SynthesisState& state, const std::array<double, 32>& left,
                                                 const std::array<double, 32>& right,
                                                 std::array<std::int16_t, 32>& left_pcm,
                                                 std::array<std::int16_t, 32>& right_pcm) {
  state.bufOffset = (state.bufOffset - 64) & 1023;
  if (state.plan.folded) return folded_step<V, 2>(state, {&left, &right}, 0, {&left_pcm, &right_pcm});
  const int clips = direct_step<V, blocks, at_once>(state, left, 0, left_pcm);
  return clips + direct_step<V, blocks, at_once>(state, right, 1, right_pcm);
}

// Two-lane vectors: SSE2 on x86-64, whatever the compiler makes of them elsewhere.
int fast_step_portable(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                       std::array<std::int16_t, 32>& pcm) {
  return fast_step<v2d, 1, 16>(state, sample, channel, pcm);
}

// With two-lane vectors the channels side by side need more registers than
// there are, and run slower than one after the other.
int fast_step_both_portable(SynthesisState& state, const std::array<double, 32>& left,
                            const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                            std::array<std::int16_t, 32>& right_pcm) {
  const int clips = fast_step_portable(state, left, 0, left_pcm);
  return clips + fast_step_portable(state, right, 1, right_pcm);
}

#if defined(__x86_64__)
// Plain AVX2 without FMA, so no multiply and add can be fused.
__attribute__((target("avx2"))) int fast_step_avx2(SynthesisState& state, const std::array<double, 32>& sample,
                                                   int channel, std::array<std::int16_t, 32>& pcm) {
  return fast_step<v4d, 2, 32>(state, sample, channel, pcm);
}

__attribute__((target("avx2"))) int fast_step_both_avx2(SynthesisState& state, const std::array<double, 32>& left,
                                                        const std::array<double, 32>& right,
                                                        std::array<std::int16_t, 32>& left_pcm,
                                                        std::array<std::int16_t, 32>& right_pcm) {
  return fast_step_both<v4d, 2, 32>(state, left, right, left_pcm, right_pcm);
}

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
#if defined(__x86_64__)
  if (target == CodeTarget::avx2) return fast_step_avx2(state, sample, channel, pcm);
#endif
  (void)target;
  return fast_step_portable(state, sample, channel, pcm);
}

int SubBandSynthesis_fast_both(SynthesisState& state, const std::array<double, 32>& left,
                               const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                               std::array<std::int16_t, 32>& right_pcm, CodeTarget target) {
  if (state.init) [[unlikely]]
    first_step(state);
#if defined(__x86_64__)
  if (target == CodeTarget::avx2) return fast_step_both_avx2(state, left, right, left_pcm, right_pcm);
#endif
  (void)target;
  return fast_step_both_portable(state, left, right, left_pcm, right_pcm);
}

double synthesis_history(const SynthesisState& state, int channel, int position) {
  const int at = position & 1023;
  if (!state.plan.folded) return (*state.buf)[channel][at];
  const int half = (at >> 6) * block_size + ((at & 32) != 0 ? half_size : 0), j = at & 31;
  const auto stored = [&](int index) {
    return state.inputs->history[channel][half + (index % 2 == 0 ? index / 2 : odd_place + index / 2)];
  };
  if (j <= 16) return stored(j);
  // Not stored: V_j = -V_(32 - j) in the first half of a block, V_(32 + j) =
  // V_(64 - j) in the second.
  return (at & 32) != 0 ? stored(32 - j) : 0.0 - stored(32 - j);
}
