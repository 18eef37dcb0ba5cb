// The fast synthesis step against the straightforward one: the same samples,
// clip counts and histories, bit for bit, on the code of every target: AVX-512
// and AVX2 where the processor has them, the portable code and the eight-lane
// code of AVX-512 compiled portably.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode_fast.h"
#include "support.h"

using namespace testing_support;

namespace {

enum class Path { avx512, avx2, portable8, portable };
constexpr Path all_paths[] = {Path::avx512, Path::avx2, Path::portable8, Path::portable};

std::string path_name(Path path) {
  switch (path) {
    case Path::avx512:
      return "Avx512";
    case Path::avx2:
      return "Avx2";
    case Path::portable8:
      return "Portable8";
    case Path::portable:
      break;
  }
  return "Portable";
}

CodeTarget target_of(Path path) {
  switch (path) {
    case Path::avx512:
      return CodeTarget::avx512;
    case Path::avx2:
      return CodeTarget::avx2;
    case Path::portable8:
      return CodeTarget::portable8;
    case Path::portable:
      break;
  }
  return CodeTarget::portable;
}

// The paths whose code only some processors run.
bool needs_processor(Path path) { return path == Path::avx512 || path == Path::avx2; }

// The code target that the fast steps of a test run on.
CodeTarget current_target = CodeTarget::portable;

// Selects a code path for the test's lifetime; false when this machine lacks
// its instructions (AVX2, or AVX-512 F, DQ, VL and BW). The portable code of
// either width can always be had.
bool select_path(Path path) {
  current_target = target_of(path);
  if (synthesis_target_available(current_target)) return true;
  current_target = CodeTarget::portable;
  return false;
}

// Bit for bit, or both NaN: the sign and payload of a NaN reach no output.
bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Two states fed the same rows, one by each step.
struct SideBySide {
  std::unique_ptr<SynthesisState> reference = std::make_unique<SynthesisState>();
  std::unique_ptr<SynthesisState> fast = std::make_unique<SynthesisState>();
  int clips = 0;
  bool heard = false;
  std::array<std::int16_t, 32> last{};  // the samples of the last step
  int last_clips = 0;

  // The folded path keeps approximations: within 2^-44 of the sum of
  // |sample| of the block (the coefficients are at most 1), where that is finite.
  bool close_enough(int ch, int block, double got, double expected) const {
    const double size = fast->inputs->magnitude[ch][block];
    return !std::isfinite(size) || std::fabs(got - expected) <= 0x1p-44 * size + 0x1p-1000;
  }

  // Compares one step of `channel`; the message names the first difference.
  ::testing::AssertionResult step(const std::array<double, 32>& sample, int channel) {
    std::array<std::int16_t, 32> expected{};
    std::array<std::int16_t, 32> got{};
    expected.fill(111);
    got.fill(-111);
    const int expected_clips = SubBandSynthesis_reference(*reference, sample, channel, expected);
    const int got_clips = SubBandSynthesis_fast(*fast, sample, channel, got, current_target);
    return agree({&expected}, {&got}, expected_clips, got_clips);
  }

  // Compares a step of both channels in one call of the fast path with two
  // steps of the straightforward one.
  ::testing::AssertionResult step_both(const std::array<double, 32>& left, const std::array<double, 32>& right) {
    std::array<std::array<std::int16_t, 32>, 2> expected{}, got{};
    for (int ch = 0; ch < 2; ++ch) {
      expected[ch].fill(111);
      got[ch].fill(-111);
    }
    int expected_clips = SubBandSynthesis_reference(*reference, left, 0, expected[0]);
    expected_clips += SubBandSynthesis_reference(*reference, right, 1, expected[1]);
    const int got_clips = SubBandSynthesis_fast_both(*fast, left, right, got[0], got[1], current_target);
    return agree({&expected[0], &expected[1]}, {&got[0], &got[1]}, expected_clips, got_clips);
  }

  ::testing::AssertionResult agree(const std::vector<const std::array<std::int16_t, 32>*>& expected,
                                   const std::vector<const std::array<std::int16_t, 32>*>& got, int expected_clips,
                                   int got_clips) {
    for (std::size_t c = 0; c < expected.size(); ++c)
      for (int j = 0; j < 32; ++j)
        if ((*got[c])[j] != (*expected[c])[j])
          return ::testing::AssertionFailure() << "channel " << c << " sample " << j << ": " << (*got[c])[j]
                                               << " instead of " << (*expected[c])[j];
    if (got_clips != expected_clips)
      return ::testing::AssertionFailure() << got_clips << " clips instead of " << expected_clips;
    if (fast->bufOffset != reference->bufOffset)
      return ::testing::AssertionFailure() << "ring position " << fast->bufOffset << " instead of "
                                           << reference->bufOffset;
    for (int ch = 0; ch < 2; ++ch)
      for (int n = 0; n < 1024; ++n) {
        const double got_value = synthesis_history(*fast, ch, n), expected_value = (*reference->buf)[ch][n];
        const bool same = !fast->plan.folded ? same_value(got_value, expected_value)
                                             : close_enough(ch, n / 64, got_value, expected_value);
        if (same) continue;
        return ::testing::AssertionFailure() << "history " << ch << " at " << n << ": " << got_value
                                             << " instead of " << expected_value;
      }
    clips += expected_clips;
    last = *expected.back();
    last_clips = expected_clips;
    for (const auto* samples : expected)
      for (const auto s : *samples) heard = heard || s != 0;
    return ::testing::AssertionSuccess();
  }
};

// Kinds of sub-band rows, from silence to values no decoder makes.
enum class Level { silence, signed_zeros, tiny, quiet, normal, sparse, loud, very_loud, huge, non_finite };
constexpr Level levels[] = {Level::normal, Level::silence,   Level::loud, Level::tiny,         Level::quiet,
                            Level::sparse, Level::very_loud, Level::huge, Level::signed_zeros, Level::non_finite};

std::array<double, 32> make_row(Level level, std::mt19937& random) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::array<double, 32> row{};
  for (int k = 0; k < 32; ++k) {
    const double u = unit(random);
    switch (level) {
      case Level::silence:
        break;
      case Level::signed_zeros:
        row[k] = u < 0 ? -0.0 : 0.0;
        break;
      case Level::tiny:  // subnormal and barely normal
        row[k] = u * (k % 2 == 0 ? 1e-310 : 3e-308);
        break;
      case Level::quiet:
        row[k] = u * 1e-4;
        break;
      case Level::normal:
        row[k] = u;
        break;
      case Level::sparse:  // a few bands, as below a sub-band limit
        row[k] = k < 8 && u > 0 ? 2 * u : 0.0;
        break;
      case Level::loud:  // clips often
        row[k] = 6 * u;
        break;
      case Level::very_loud:  // beyond any stream: the folded path's wider check
        row[k] = 40 * u;
        break;
      case Level::huge:  // sums overflow to infinity, windows to NaN
        row[k] = u * 1.7e308;
        break;
      case Level::non_finite: {
        const int pick = static_cast<int>(random() % 16);
        row[k] = pick == 0   ? std::numeric_limits<double>::infinity()
                 : pick == 1 ? -std::numeric_limits<double>::infinity()
                 : pick == 2 ? std::numeric_limits<double>::quiet_NaN()
                             : u;
        break;
      }
    }
  }
  return row;
}

// Stretches of every level in turn, each longer than a turn of the ring and
// not a multiple of it, so every level meets every ring position and every
// neighbour's history. Stereo slots go now one channel at a time, now both in
// one call, in stretches of their own length.
void run_sequence(SideBySide& pair, int channels, std::uint32_t seed, int slots) {
  std::mt19937 random(seed);
  for (int slot = 0; slot < slots; ++slot) {
    const Level level = levels[(slot / 37) % std::size(levels)];
    if (channels == 2 && slot % 23 < 18) {  // the first call too
      const std::array<double, 32> left = make_row(level, random), right = make_row(level, random);
      ASSERT_TRUE(pair.step_both(left, right)) << "slot " << slot << " both channels, level "
                                               << static_cast<int>(level);
      continue;
    }
    for (int ch = 0; ch < channels; ++ch) {
      const std::array<double, 32> row = make_row(level, random);
      ASSERT_TRUE(pair.step(row, ch)) << "slot " << slot << " channel " << ch << " level "
                                      << static_cast<int>(level);
    }
  }
}

class FastSynthesisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Which paths run here, once for the whole program.
    static const bool told = [] {
      std::string names;
      for (const Path path : all_paths)
        if (synthesis_target_available(target_of(path))) names += (names.empty() ? "" : ", ") + path_name(path);
      std::printf("  synthesis tested for: %s\n", names.c_str());
      return true;
    }();
    (void)told;
  }
  void SetUp() override {
    if (std::getenv("MPEGTABLES") == nullptr) setenv("MPEGTABLES", tables_dir().c_str(), 1);
  }
  // For the SetUp of a test on one path: runs it on that path's code, or
  // skips it where this machine lacks that code.
  static void use_path(Path path) {
    if (!select_path(path)) {
      ASSERT_TRUE(needs_processor(path)) << "the portable code was not selected";
      GTEST_SKIP() << "no " << path_name(path) << " on this machine";
    }
  }
  void TearDown() override { current_target = CodeTarget::portable; }
};

// ---------------------------------------------------------------------------
// Long random input

struct InputCase {
  Path path;
  int channels;
};

class FastSynthesisInput : public FastSynthesisTest, public ::testing::WithParamInterface<InputCase> {
 protected:
  void SetUp() override {
    FastSynthesisTest::SetUp();
    use_path(GetParam().path);
  }
};

TEST_P(FastSynthesisInput, EqualsReferenceBitForBit) {
  SideBySide pair;
  run_sequence(pair, GetParam().channels, 20240611u + static_cast<std::uint32_t>(GetParam().channels), 2000);
  EXPECT_TRUE(pair.heard);
  EXPECT_GT(pair.clips, 1000);
}

INSTANTIATE_TEST_SUITE_P(Paths, FastSynthesisInput,
                         ::testing::Values(InputCase{Path::avx512, 2}, InputCase{Path::avx512, 1},
                                           InputCase{Path::avx2, 2}, InputCase{Path::avx2, 1},
                                           InputCase{Path::portable8, 2}, InputCase{Path::portable8, 1},
                                           InputCase{Path::portable, 2}, InputCase{Path::portable, 1}),
                         [](const ::testing::TestParamInfo<InputCase>& info) {
                           return path_name(info.param.path) + (info.param.channels == 2 ? "Stereo" : "Mono");
                         });

TEST_F(FastSynthesisTest, PathsCanSwitchBetweenSteps) {
  // The state holds nothing that belongs to one path.
  SideBySide pair;
  std::mt19937 random(3);
  constexpr Path turns[] = {Path::portable, Path::avx2, Path::avx512, Path::avx2, Path::portable8, Path::avx512};
  for (int slot = 0; slot < 200; ++slot) {
    select_path(turns[slot % std::size(turns)]);
    for (int ch = 0; ch < 2; ++ch)
      ASSERT_TRUE(pair.step(make_row(slot % 2 ? Level::loud : Level::normal, random), ch)) << slot;
  }
}

// The program starts with the widest synthesis that the processor runs; the
// sample codes have no eight-lane code, and asked for it take the portable one.
TEST_F(FastSynthesisTest, ProcessorGetsItsWidestCode) {
  const CodeTarget widest = synthesis_target_available(CodeTarget::avx512) ? CodeTarget::avx512
                            : synthesis_target_available(CodeTarget::avx2) ? CodeTarget::avx2
                                                                           : CodeTarget::portable;
  EXPECT_EQ(paths_for_processor().synthesis_target, widest);
  const DecodingPaths saved = decoding_paths();
  for (const CodeTarget eight_lanes : {CodeTarget::avx512, CodeTarget::portable8}) {
    EXPECT_FALSE(sample_target_available(eight_lanes));
    DecodingPaths wanted = saved;
    wanted.sample_target = eight_lanes;
    wanted.synthesis_target = eight_lanes;
    const DecodingPaths got = set_decoding_paths(wanted);
    EXPECT_EQ(got.sample_target, CodeTarget::portable);
    EXPECT_EQ(got.synthesis_target, synthesis_target_available(eight_lanes) ? eight_lanes : CodeTarget::portable);
  }
  set_decoding_paths(saved);
}

// The eight-lane code compiled for AVX-512 and compiled portably is the same
// arithmetic: even the histories, the folded path's approximations, agree bit
// for bit, on every level, a channel at a time and both side by side. So the
// portable eight-lane tests check the AVX-512 code's sums on any processor.
TEST_F(FastSynthesisTest, EightLanesComputeAlikeOnEveryTarget) {
  if (!synthesis_target_available(CodeTarget::avx512)) GTEST_SKIP() << "no Avx512 on this machine";
  auto wide = std::make_unique<SynthesisState>(), portable = std::make_unique<SynthesisState>();
  std::mt19937 random(41);
  for (int slot = 0; slot < 1500; ++slot) {
    const Level level = levels[(slot / 37) % std::size(levels)];
    const std::array<double, 32> left = make_row(level, random), right = make_row(level, random);
    std::array<std::array<std::int16_t, 32>, 2> got{}, expected{};
    int got_clips = 0, expected_clips = 0;
    if (slot % 23 < 18) {
      got_clips = SubBandSynthesis_fast_both(*wide, left, right, got[0], got[1], CodeTarget::avx512);
      expected_clips =
          SubBandSynthesis_fast_both(*portable, left, right, expected[0], expected[1], CodeTarget::portable8);
    } else {
      for (int ch = 0; ch < 2; ++ch) {
        got_clips += SubBandSynthesis_fast(*wide, ch == 0 ? left : right, ch, got[ch], CodeTarget::avx512);
        expected_clips +=
            SubBandSynthesis_fast(*portable, ch == 0 ? left : right, ch, expected[ch], CodeTarget::portable8);
      }
    }
    ASSERT_EQ(got, expected) << "slot " << slot;
    ASSERT_EQ(got_clips, expected_clips) << "slot " << slot;
    ASSERT_EQ(wide->exact_outputs, portable->exact_outputs) << "slot " << slot;
    for (int ch = 0; ch < 2; ++ch)
      for (int n = 0; n < 1024; ++n)
        ASSERT_TRUE(same_value(synthesis_history(*wide, ch, n), synthesis_history(*portable, ch, n)))
            << "slot " << slot << " history " << ch << " at " << n << ": " << synthesis_history(*wide, ch, n)
            << " instead of " << synthesis_history(*portable, ch, n);
  }
}

// ---------------------------------------------------------------------------
// The plan of repeated rows

TEST_F(FastSynthesisTest, MpegMatrixRepeatsHalfItsRows) {
  SynthesisState state;
  synthesis_setup(state);
  using Kind = SynthesisPlan::RowKind;
  const SynthesisPlan& plan = state.plan;
  EXPECT_TRUE(plan.symmetric);
  EXPECT_EQ(plan.formed_rows, 32);
  EXPECT_EQ(plan.kind[16], Kind::zero);
  for (int i = 0; i <= 32; ++i)
    if (i != 16) {
      EXPECT_EQ(plan.kind[32 - i] == Kind::negated, i < 16) << i;
    }
  for (int i = 49; i < 64; ++i) {
    EXPECT_EQ(plan.kind[i], Kind::copied) << i;
    EXPECT_EQ(plan.slot[i], plan.slot[96 - i]) << i;
  }
}

// Changes made to the matrix of both states before the plan is made.
struct MatrixCase {
  const char* name;
  std::function<void(SynthesisMatrix&)> change;
  int formed_rows;
  bool symmetric;
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

class FastSynthesisPaths : public FastSynthesisTest, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    FastSynthesisTest::SetUp();
    use_path(GetParam());
  }
};

class FastSynthesisMatrix : public FastSynthesisTest,
                            public ::testing::WithParamInterface<std::tuple<MatrixCase, Path>> {
 protected:
  void SetUp() override {
    FastSynthesisTest::SetUp();
    use_path(std::get<1>(GetParam()));
  }
};

TEST_P(FastSynthesisMatrix, EqualsReferenceWhateverRelationsHold) {
  const MatrixCase& matrix_case = std::get<0>(GetParam());
  SideBySide pair;
  for (SynthesisState* state : {pair.reference.get(), pair.fast.get()}) {
    synthesis_setup(*state);
    matrix_case.change(*state->filter);
    synthesis_make_plan(*state);
  }
  EXPECT_EQ(pair.fast->plan.formed_rows, matrix_case.formed_rows);
  EXPECT_EQ(pair.fast->plan.symmetric, matrix_case.symmetric);
  run_sequence(pair, 2, 99, 400);
  EXPECT_TRUE(pair.heard);
}

double one_step_up(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }

const MatrixCase matrix_cases[] = {
    {"Unchanged", [](SynthesisMatrix&) {}, 32, true},
    // Row 20 no longer the negation of row 12: formed on its own.
    {"NegationOffByOneStep", [](SynthesisMatrix& n) { n[20][5] = one_step_up(n[20][5]); }, 33, false},
    // Row 50 no longer a copy of row 46.
    {"CopyOffByOneStep", [](SynthesisMatrix& n) { n[50][31] = one_step_up(n[50][31]); }, 33, false},
    {"ZeroRowWithOneCoefficient", [](SynthesisMatrix& n) { n[16][7] = 1e-9; }, 33, false},
    // Nothing repeats: four blocks of 16 rows.
    {"AllRowsDistinct",
     [](SynthesisMatrix& n) {
       std::mt19937 random(5);
       std::uniform_real_distribution<double> value(-1.0, 1.0);
       for (auto& row : n)
         for (auto& x : row) x = value(random);
     },
     64, false},
    // Three kinds of row only: one row formed, a part of a block.
    {"OneRowNegatedAndZeros",
     [](SynthesisMatrix& n) {
       for (int i = 1; i < 64; ++i)
         for (int k = 0; k < 32; ++k) {
           if (i % 3 == 0)
             n[i][k] = n[0][k];
           else if (i % 3 == 1)
             n[i][k] = -n[0][k];
           else
             n[i][k] = k % 2 ? -0.0 : 0.0;
         }
     },
     1, false},
};

INSTANTIATE_TEST_SUITE_P(Variants, FastSynthesisMatrix,
                         ::testing::Combine(::testing::ValuesIn(matrix_cases), ::testing::ValuesIn(all_paths)),
                         [](const ::testing::TestParamInfo<std::tuple<MatrixCase, Path>>& info) {
                           return std::string(std::get<0>(info.param).name) + path_name(std::get<1>(info.param));
                         });

// A window read from an edited table may hold enormous coefficients. The
// folded path takes them times 32768 while that stays finite; beyond, the
// direct way serves. Both give the straightforward samples, silence included
// (where an infinite coefficient times a zero would give NaN).
TEST_P(FastSynthesisPaths, EnormousWindowsTakeTheWayThatStaysFinite) {
  for (const double scale : {0x1p960, 0x1p1012}) {
    SideBySide pair;
    for (SynthesisState* state : {pair.reference.get(), pair.fast.get()}) {
      synthesis_setup(*state);
      for (double& coefficient : *state->window) coefficient *= scale;
      synthesis_make_plan(*state);
    }
    EXPECT_EQ(pair.fast->plan.folded, scale < 0x1p1000) << scale;
    const std::array<double, 32> zero{};
    for (int slot = 0; slot < 20; ++slot)
      for (int ch = 0; ch < 2; ++ch) ASSERT_TRUE(pair.step(zero, ch)) << scale << " silence, slot " << slot;
    run_sequence(pair, 2, 31, 200);
  }
}

// ---------------------------------------------------------------------------
// The check of the folded path

TEST_P(FastSynthesisPaths, EveryOutputComputedExactlyEqualsReference) {
  // The exact computation from the kept samples on its own, on all levels.
  SideBySide pair;
  synthesis_setup(*pair.fast);
  ASSERT_TRUE(pair.fast->plan.folded);
  pair.fast->check = SynthesisCheck::every_output;
  run_sequence(pair, 2, 77, 700);
  EXPECT_EQ(pair.fast->exact_outputs, 700u * 2 * 32);
}

TEST_P(FastSynthesisPaths, OrdinaryInputIsRarelyComputedExactly) {
  SideBySide pair;
  std::mt19937 random(8);
  for (int slot = 0; slot < 3000; ++slot)
    for (int ch = 0; ch < 2; ++ch)
      ASSERT_TRUE(pair.step(make_row(slot % 5 == 0 ? Level::loud : Level::normal, random), ch)) << slot;
  EXPECT_LT(pair.fast->exact_outputs, 10u);  // of 192 000
}

// A block loud enough that the margin of the check reaches 0.25 makes every
// output of the channel exact for the 16 steps it spends in the window, and
// only those: the quick test for quiet windows must not run while it is in,
// and must run again once it has left.
TEST_P(FastSynthesisPaths, LoudBlockWidensTheCheckWhileInTheWindow) {
  SideBySide pair;
  synthesis_setup(*pair.fast);
  ASSERT_TRUE(pair.fast->plan.folded);
  std::mt19937 random(30);
  std::array<double, 32> loud{};
  for (int k = 0; k < 32; ++k) loud[k] = k % 3 == 0 ? -1e8 : 1e8;
  ASSERT_GE(pair.fast->plan.guard * 32e8, 1.0);
  auto quiet_steps = [&](int steps) {
    for (int n = 0; n < steps; ++n)
      ASSERT_TRUE(pair.step_both(make_row(Level::quiet, random), make_row(Level::quiet, random))) << n;
  };
  quiet_steps(40);
  const std::uint64_t before = pair.fast->exact_outputs;
  ASSERT_TRUE(pair.step_both(loud, make_row(Level::quiet, random)));
  quiet_steps(15);
  EXPECT_EQ(pair.fast->exact_outputs - before, 16u * 32);
  quiet_steps(40);
  EXPECT_LT(pair.fast->exact_outputs - before, 16u * 32 + 5);
}

// Moves each window coefficient of the folded path by about `ulps` units in
// the last place, alternately up and down: its sums then carry errors up to
// ulps / 128 of the margin of the check on top of their own (see the bound in
// the synthesis code), so that more outputs fall on the wrong side of a step.
void coarsen_window(SynthesisState& state, int ulps) {
  for (std::size_t t = 0; t < state.plan.split_window.size(); ++t)
    state.plan.split_window[t] *= 1.0 + (t % 2 == 0 ? 1.0 : -1.0) * ulps * 0x1p-52;
}

// Trials of rows scaled so that, eight steps later, when the row stands in the
// middle of the window, the straightforward output lands on a step of the
// conversion within its rounding. Gives the outputs the checked path computed
// exactly, and how often the unchecked folded path gave another sample. With
// `coarse_ulps`, both fast paths use a window moved by that many units.
std::pair<std::uint64_t, int> outputs_on_a_step(bool loud_block, int trials, int coarse_ulps) {
  std::mt19937 random(21);
  std::uniform_int_distribution<int> step(-30000, 30000);
  const std::array<double, 32> zero{};
  int unchecked_wrong = 0;
  std::uint64_t settled = 0;
  for (int trial = 0; trial < trials; ++trial) {
    std::vector<std::array<double, 32>> history;
    for (int n = 0; n < 15; ++n)
      history.push_back(make_row(loud_block && n == 8 ? Level::very_loud : Level::quiet, random));
    const std::array<double, 32> row = make_row(Level::normal, random);
    std::array<std::int16_t, 32> ignored{};
    // x_j of the last step, as the straightforward step forms it, for the row scaled by a.
    const int j = static_cast<int>(random() % 32);
    auto reference_x = [&](double a) {
      SynthesisState state;
      for (const auto& h : history) SubBandSynthesis_reference(state, h, 0, ignored);
      std::array<double, 32> scaled = row;
      for (auto& x : scaled) x *= a;
      SubBandSynthesis_reference(state, scaled, 0, ignored);
      for (int n = 0; n < 8; ++n) SubBandSynthesis_reference(state, zero, 0, ignored);
      double sum = 0.0;
      for (int i = 0; i < 16; ++i)
        sum += (*state.window)[j + 32 * i] *
               (*state.buf)[0][(j + 32 * i + 64 * ((i + 1) / 2) + state.bufOffset) & 1023];
      return sum * 32768;
    };
    const double h = reference_x(0.0);
    const double l = (reference_x(0x1p-20) - h) * 0x1p20;
    const int target = step(random);
    if (std::fabs(l) < 1000 || target == 0) continue;
    std::array<double, 32> scaled = row;
    for (auto& x : scaled) x *= (target - h) / l;

    SideBySide pair;
    synthesis_setup(*pair.fast);
    coarsen_window(*pair.fast, coarse_ulps);
    SynthesisState unchecked;
    SubBandSynthesis_fast(unchecked, zero, 1, ignored, current_target);  // set up, then unchecked
    unchecked.check = SynthesisCheck::none;
    coarsen_window(unchecked, coarse_ulps);
    history.push_back(scaled);
    for (int n = 0; n < 8; ++n) history.push_back(zero);
    for (const auto& input : history) {
      const ::testing::AssertionResult same = pair.step(input, 0);
      if (!same) {
        ADD_FAILURE() << "trial " << trial << ": " << same.message();
        return {settled, unchecked_wrong};
      }
      SubBandSynthesis_fast(unchecked, input, 0, ignored, current_target);
    }
    unchecked_wrong += ignored != pair.last;
    settled += pair.fast->exact_outputs;
  }
  return {settled, unchecked_wrong};
}

// Outputs on a step of the conversion: there the folded sums alone often give
// the neighbouring sample, and the check must catch every such case.
TEST_P(FastSynthesisPaths, OutputsOnAStepAreComputedExactly) {
  // Quiet history: the narrow check, on the sums as they are. With one very
  // loud block, still in the window at the last step (at its far end, where
  // the window is small), the margin exceeds 2^-22 and the general check runs;
  // the loud block's own errors rarely reach the output there, so the window
  // is moved by 32 units in the last place, a quarter of the margin.
  for (const bool loud_block : {false, true}) {
    const auto [settled, unchecked_wrong] = outputs_on_a_step(loud_block, 400, loud_block ? 32 : 0);
    EXPECT_GT(settled, 200u) << "loud block " << loud_block;
    // The input is sharp enough: without the check some of these would be wrong.
    EXPECT_GT(unchecked_wrong, 5) << "loud block " << loud_block;
  }
}

// ---------------------------------------------------------------------------
// Output conversion in every lane

TEST_P(FastSynthesisPaths, ConvertsEdgeValuesInEveryLane) {
  // With rows 0..31 of the matrix the unit rows and only D[0..31] set to 1,
  // output j of the first step is sample j itself. (A NaN or infinite sample
  // would reach every sum, through its products with 0.)
  const double inf = std::numeric_limits<double>::infinity();
  const std::array<double, 15> scaled = {32767.9, 32768.0, -32768.9, -32769.0, -0.7,     0.7,    -1234.99, 1e300,
                                         -1e300,  inf,     -inf,     0.0,      -0.0,     32767.0, -32768.0};
  for (std::size_t turn = 0; turn < scaled.size(); ++turn) {
    SideBySide pair;
    for (SynthesisState* state : {pair.reference.get(), pair.fast.get()}) {
      synthesis_setup(*state);
      for (int i = 0; i < 64; ++i)
        for (int k = 0; k < 32; ++k) (*state->filter)[i][k] = i == k ? 1.0 : 0.0;
      state->window->fill(0.0);
      for (int j = 0; j < 32; ++j) (*state->window)[j] = 1.0;
      synthesis_make_plan(*state);
    }
    std::array<double, 32> sample{};
    int expected_clips = 0;
    std::array<std::int16_t, 32> expected{};
    for (int j = 0; j < 32; ++j) {
      const double x = scaled[(j + turn) % scaled.size()];
      sample[j] = std::isinf(x) ? std::copysign(1e308, x) : x / 32768;  // 1e308 * 32768 overflows
      expected[j] = synthesis_to_pcm(x, expected_clips);
    }
    ASSERT_TRUE(pair.step(sample, 0)) << turn;
    EXPECT_EQ(pair.last, expected) << turn;
    EXPECT_EQ(pair.last_clips, expected_clips) << turn;
  }
}

// Every window coefficient 1 and every block V = (s, s): each output is the
// sum of 16 past samples. Big samples that cancel and small ones that they
// swallow make the result depend on the order of the terms.
TEST_P(FastSynthesisPaths, WindowSumsKeepTheirOrderUnderCancellation) {
  SideBySide pair;
  for (SynthesisState* state : {pair.reference.get(), pair.fast.get()}) {
    synthesis_setup(*state);
    for (int i = 0; i < 64; ++i)
      for (int k = 0; k < 32; ++k) (*state->filter)[i][k] = i % 32 == k ? 1.0 : 0.0;
    state->window->fill(1.0);
    synthesis_make_plan(*state);
  }
  std::mt19937 random(11);
  int order_matters = 0;
  for (int slot = 0; slot < 500; ++slot) {
    std::array<double, 32> sample{};
    for (auto& s : sample) {
      const unsigned pick = random() % 8;
      const double sign = random() % 2 ? 1.0 : -1.0;
      s = pick < 2 ? sign * 0x1p40 : pick < 6 ? sign * std::ldexp(1.0 + random() % 64, -21) : 0.0;
    }
    ASSERT_TRUE(pair.step(sample, 0)) << "slot " << slot;
    // How often another order would have given another sample: the test's
    // own check that its input is sharp enough.
    for (int j = 0; j < 32; ++j) {
      double backwards = 0.0;
      for (int i = 15; i >= 0; --i)
        backwards += (*pair.reference->buf)[0][(j + 32 * i + 64 * ((i + 1) / 2) + pair.reference->bufOffset) & 1023];
      int ignored = 0;
      order_matters += synthesis_to_pcm(backwards * 32768, ignored) != pair.last[j];
    }
  }
  EXPECT_GT(order_matters, 100);
}

INSTANTIATE_TEST_SUITE_P(Both, FastSynthesisPaths, ::testing::ValuesIn(all_paths),
                         [](const ::testing::TestParamInfo<Path>& info) { return path_name(info.param); });

}  // namespace
