// Polyphase synthesis sub-band filter of ISO/IEC 11172-3: matrixing into a
// 64-value block, a 1024-value history per channel, the 512-coefficient
// window and 16-bit output with clipping.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decode.h"

namespace {

// The line buffer of the window file: a longer line is read in pieces.
constexpr int line_size = 150;

struct RecordFields {
  int converted = 0;  // conversions made before the first mismatch
  long index = 0;     // the first index
  std::array<double, 4> value{};
};

// Matches "D[%d] = %lf D[%d] = %lf D[%d] = %lf D[%d] = %lf" the way scanf
// would (a blank matches any white space, also none), counting conversions.
// Written out so that out-of-range numbers cannot do harm.
RecordFields parse_record(const char* text) {
  RecordFields fields;
  const char* p = text;
  auto skip_space = [&p] {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  };
  auto literal = [&p](char wanted) {
    if (*p != wanted) return false;
    ++p;
    return true;
  };
  for (int pair = 0; pair < 4; ++pair) {
    if (pair > 0) skip_space();
    if (!literal('D') || !literal('[')) return fields;
    char* end = nullptr;
    errno = 0;
    const long index = std::strtol(p, &end, 10);
    if (end == p) return fields;
    p = end;
    if (pair == 0) fields.index = errno == ERANGE ? -1 : index;
    ++fields.converted;
    if (!literal(']')) return fields;
    skip_space();
    if (!literal('=')) return fields;
    skip_space();
    const double value = std::strtod(p, &end);
    if (end == p) return fields;
    p = end;
    fields.value[pair] = value;
    ++fields.converted;
  }
  return fields;
}

[[noreturn]] void window_table_failed(const char* message) {
  std::fputs(message, stdout);
  end_process(1);
}

}  // namespace

void create_syn_filter(SynthesisMatrix& matrix) {
  // pi/64 and pi/4 with pi taken as 3.14159265358979, as the coefficients
  // have always been computed.
  constexpr double pi64 = 0.04908738521234047;
  constexpr double pi4 = 0.7853981633974475;
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 32; ++k) {
      const double t = i * pi64 + pi4;
      const double v = std::cos(t * (2 * k + 1)) * 1e9;
      const double w = v >= 0 ? v + 0.5 : v - 0.5;
      double whole = 0.0;
      std::modf(w, &whole);
      // Nine decimal places, rounded half away from zero.
      matrix[i][k] = whole * 1e-9;
    }
}

void read_syn_window(SynthesisWindow& coefficients) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenTableFile("dewindow"), std::fclose);
  if (!file) window_table_failed("Please check synthesis window table 'dewindow'\n");
  std::array<char, line_size> line{};
  for (int r = 0; r < 128; ++r) {
    // Each record is a line of four coefficients and a separator line.
    if (std::fgets(line.data(), line_size, file.get()) == nullptr) line[0] = '\0';
    const RecordFields fields = parse_record(line.data());
    if (fields.converted < 1 || fields.index != 4 * r) window_table_failed("Check index in synthesis window table\n");
    bool usable = fields.converted == 8;
    for (const double value : fields.value) usable = usable && std::isfinite(value);
    if (!usable) {
      std::printf("Bad coefficient in synthesis window table, record %d\n", r);
      end_process(1);
    }
    for (int n = 0; n < 4; ++n) coefficients[4 * r + n] = fields.value[n];
    (void)std::fgets(line.data(), line_size, file.get());
  }
}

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

// ---------------------------------------------------------------------------
// Set-up and the straightforward step

void synthesis_setup(SynthesisState& state) {
  state.buf = mem_alloc<SynthesisHistory>("BB");
  state.filter = mem_alloc<SynthesisMatrix>("NN");
  create_syn_filter(*state.filter);
  state.window = mem_alloc<SynthesisWindow>("WIN");
  read_syn_window(*state.window);
  state.bufOffset = 64;
  state.init = false;
  synthesis_make_plan(state);
}

void synthesis_state_reset(SynthesisState& state) {
  mem_free(state.buf);
  mem_free(state.filter);
  mem_free(state.window);
  state.bufOffset = 64;
  state.init = true;
}

int SubBandSynthesis_reference(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                               std::array<std::int16_t, 32>& pcm) {
  if (state.init) synthesis_setup(state);
  if (channel == 0) state.bufOffset = (state.bufOffset - 64) & 1023;
  const int bufOffset = state.bufOffset;
  auto& v = (*state.buf)[channel];
  const SynthesisMatrix& n = *state.filter;
  const SynthesisWindow& dw = *state.window;

  for (int i = 0; i < 64; ++i) {
    double sum = 0.0;
    for (int k = 0; k < 32; ++k) sum += sample[k] * n[i][k];
    v[bufOffset + i] = sum;
  }

  // The standard's vector U takes, for each 64-value block i / 2 of V, its
  // first 32 values (even i) or its last 32 (odd i).
  int clips = 0;
  for (int j = 0; j < 32; ++j) {
    double sum = 0.0;
    for (int i = 0; i < 16; ++i) sum += dw[j + 32 * i] * v[(j + 32 * i + 64 * ((i + 1) / 2) + bufOffset) & 1023];
    pcm[j] = synthesis_to_pcm(sum * 32768, clips);
  }
  return clips;
}

// ---------------------------------------------------------------------------
// The fast step. It forms exactly the same sums as the straightforward one,
// each from +0.0 in the same order of terms and in double, but many at once in
// the lanes of vector registers, and each distinct matrix row only once.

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
};
template <>
struct Vector<v4d> {
  typedef std::int32_t Whole __attribute__((vector_size(16)));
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

// Window sums and 16-bit output, `at_once` outputs side by side. For a fixed i
// the 32 ring positions of j = 0..31 are consecutive: bufOffset is a multiple
// of 64 and 32i + 64 floor((i + 1) / 2) a multiple of 32.
template <class V, int at_once>
[[gnu::always_inline]] inline int window_to_pcm(const double* dw, const double* ring, int offset,
                                                std::int16_t* pcm) {
  constexpr int n = at_once / lanes<V>;
  using Mask = decltype(V{} < V{});
  using Whole = typename Vector<V>::Whole;
  const V top = V{} + 32768.0, bottom = V{} - 32769.0, high = V{} + 32767.0, low = V{} - 32768.0;
  Mask clipped = {};
  for (int j0 = 0; j0 < 32; j0 += at_once) {
    V acc[n] = {};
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
    // As synthesis_to_pcm: NaN gives 0, the two clips count, the rest truncates.
    for (int a = 0; a < n; ++a) {
      const V x = acc[a] * 32768;
      const Mask over = x >= top;
      const Mask under = x <= bottom;
      V y = over ? high : x;
      y = under ? low : y;
      y = x != x ? V{} : y;
      clipped -= over | under;
      const Whole whole = __builtin_convertvector(y, Whole);
      for (int lane = 0; lane < lanes<V>; ++lane)
        pcm[j0 + a * lanes<V> + lane] = static_cast<std::int16_t>(whole[lane]);
    }
  }
  int clips = 0;
  for (int lane = 0; lane < lanes<V>; ++lane) clips += static_cast<int>(clipped[lane]);
  return clips;
}

// One step with vectors V, `blocks` blocks of 16 matrix rows and `at_once` window sums at a time.
template <class V, int blocks, int at_once>
[[gnu::always_inline]] inline int fast_step(SynthesisState& state, const std::array<double, 32>& sample,
                                            int channel, std::array<std::int16_t, 32>& pcm) {
  if (channel == 0) state.bufOffset = (state.bufOffset - 64) & 1023;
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
  return window_to_pcm<V, at_once>(state.window->data(), ring, state.bufOffset, pcm.data());
}

// Two-lane vectors: SSE2 on x86-64, whatever the compiler makes of them elsewhere.
int fast_step_portable(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                       std::array<std::int16_t, 32>& pcm) {
  return fast_step<v2d, 1, 16>(state, sample, channel, pcm);
}

#if defined(__x86_64__)
// Plain AVX2 without FMA, so no multiply and add can be fused.
__attribute__((target("avx2"))) int fast_step_avx2(SynthesisState& state, const std::array<double, 32>& sample,
                                                   int channel, std::array<std::int16_t, 32>& pcm) {
  return fast_step<v4d, 2, 32>(state, sample, channel, pcm);
}

bool avx2_present() {
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return present;
}
#else
bool avx2_present() { return false; }
#endif

bool portable_forced = false;
// The straightforward computation for every call, for the reference decoder of the tests.
bool reference_forced = false;

SynthesisState synthesis;  // the state behind SubBandSynthesis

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
}

void synthesis_force_portable(bool portable) { portable_forced = portable; }

bool synthesis_uses_avx2() { return !portable_forced && avx2_present(); }

int SubBandSynthesis_fast(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                          std::array<std::int16_t, 32>& pcm) {
  if (state.init) synthesis_setup(state);
#if defined(__x86_64__)
  if (synthesis_uses_avx2()) return fast_step_avx2(state, sample, channel, pcm);
#endif
  return fast_step_portable(state, sample, channel, pcm);
}

void synthesis_force_reference(bool reference) { reference_forced = reference; }

int SubBandSynthesis(const std::array<double, 32>& sample, int channel, std::array<std::int16_t, 32>& pcm) {
  if (reference_forced) return SubBandSynthesis_reference(synthesis, sample, channel, pcm);
  return SubBandSynthesis_fast(synthesis, sample, channel, pcm);
}

int synthesis_ring_position() { return synthesis.bufOffset; }

void synthesis_reset() { synthesis_state_reset(synthesis); }
