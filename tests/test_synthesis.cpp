// The polyphase synthesis filterbank: matrixing coefficients, the window
// table file, the ring of histories and the 16-bit output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "decode_fast.h"
#include "support.h"

using namespace testing_support;

namespace {

// Runs with the supplied tables unless MPEGTABLES already names some.
void use_supplied_tables() {
  // An existing value wins, so the suite can be run on other tables; a value set here stays in the
  // environment for later tests.
  if (std::getenv("MPEGTABLES") == nullptr) setenv("MPEGTABLES", tables_dir().c_str(), 1);
}

// The ring position and histories outlive a call, so each test resets them before it starts and
// again when it ends.
class Synthesis : public ::testing::Test {
 protected:
  void SetUp() override {
    use_supplied_tables();
    synthesis_reset();
  }
  void TearDown() override { synthesis_reset(); }
};

// ---------------------------------------------------------------------------
// Output conversion

struct PcmCase {
  // Already multiplied by 32768, so 1.0 is one step of the 16-bit output.
  double scaled;
  std::int16_t sample;
  int clips;
};

class PcmConversion : public ::testing::TestWithParam<PcmCase> {};

TEST_P(PcmConversion, TruncatesThenClipsToSixteenBits) {
  // Starting from 5 instead of 0 shows that the conversion adds to the caller's counter and does
  // not overwrite it.
  int clips = 5;
  EXPECT_EQ(synthesis_to_pcm(GetParam().scaled, clips), GetParam().sample);
  EXPECT_EQ(clips, 5 + GetParam().clips);
}

// Truncation toward zero comes before the range check: 32767.9 becomes 32767 and is no clip, while
// 32768.0 is the first value that counts as one. On the negative side -32768.9 still fits and
// -32769.0 does not. NaN gives 0 and is not counted.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, PcmConversion,
    ::testing::Values(PcmCase{32767.9, 32767, 0}, PcmCase{32768.0, 32767, 1}, PcmCase{-32768.9, -32768, 0},
                      PcmCase{-32769.0, -32768, 1}, PcmCase{-0.7, 0, 0}, PcmCase{0.7, 0, 0},
                      PcmCase{-1234.99, -1234, 0}, PcmCase{1e300, 32767, 1}, PcmCase{-1e300, -32768, 1},
                      PcmCase{std::numeric_limits<double>::infinity(), 32767, 1},
                      PcmCase{-std::numeric_limits<double>::infinity(), -32768, 1},
                      PcmCase{std::numeric_limits<double>::quiet_NaN(), 0, 0}));

// ---------------------------------------------------------------------------
// Matrixing coefficients

TEST(SynthesisFilter, EntriesAreCosinesRoundedToNineDecimals) {
  SynthesisMatrix filter{};
  create_syn_filter(filter);
  const long double pi = 3.141592653589793238462643383279L;
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 32; ++k) {
      // Taken in long double, so that the error of the expected value stays well below the
      // tolerances that follow.
      const long double exact = std::cos((16 + i) * (2 * k + 1) * pi / 64);
      const double scaled = filter[i][k] * 1e9;
      // An entry rounded to nine decimals is close to a whole number once multiplied by 1e9; the
      // tolerance only absorbs the error of binary fractions.
      EXPECT_NEAR(scaled, std::round(scaled), 1e-5) << i << "," << k;
      // Rounding to nine decimals moves a value by at most half a unit, 5e-10; the small extra
      // term covers its storage as a double.
      EXPECT_LE(std::fabs(filter[i][k] - exact), 5.0e-10L + 1e-15L) << i << "," << k;
    }
  // cos(pi/4), cos(pi/2), cos(pi); and cos(pi/16) at (28, 1), where the
  // product with 1e-9 differs from a division by 1e9.
  EXPECT_EQ(filter[0][0], 707106781 * 1e-9);
  EXPECT_EQ(filter[16][0], 0.0);
  EXPECT_EQ(filter[48][0], -1.0);
  // Checks the test's own premise: if both forms gave the same double, the next line could not
  // tell them apart. The angle at (28, 1) is 44 * 3 * pi / 64, a full turn plus pi/16.
  EXPECT_NE(980785280 * 1e-9, 980785280 / 1e9);
  EXPECT_EQ(filter[28][1], 980785280 * 1e-9);
}

// ---------------------------------------------------------------------------
// Synthesis steps

TEST_F(Synthesis, FirstCallOnSilenceGivesZerosWithoutClips) {
  const std::array<double, 32> silence{};
  std::array<std::int16_t, 32> pcm;
  // A value other than zero, so that the zeros found afterwards must have been written by the
  // call.
  pcm.fill(99);
  EXPECT_EQ(SubBandSynthesis(silence, 0, pcm), 0);
  for (const auto sample : pcm) EXPECT_EQ(sample, 0);
}

// Only a channel 0 step moves the offset, down by 64 modulo 1024: 64, 0, 960, 896 and so on.
// Channel 1 works at the position channel 0 has just set, so a stereo slot must run channel 0
// first.
TEST_F(Synthesis, ChannelZeroStepsRingDownFromZeroAndChannelOneFollows) {
  const std::array<double, 32> silence{};
  std::array<std::int16_t, 32> pcm;
  EXPECT_EQ(synthesis_state().bufOffset, 64);
  std::vector<int> positions;
  for (int slot = 0; slot < 17; ++slot) {
    SubBandSynthesis(silence, 0, pcm);
    positions.push_back(synthesis_state().bufOffset);
    SubBandSynthesis(silence, 1, pcm);
    EXPECT_EQ(synthesis_state().bufOffset, positions.back());
  }
  // One step to 0 and then the sixteen positions 960 down to 0 make the 17 slots of the loop.
  std::vector<int> expected = {0};
  for (int p = 960; p >= 0; p -= 64) expected.push_back(p);
  EXPECT_EQ(positions, expected);
}

TEST_F(Synthesis, ChannelsKeepSeparateHistories) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::array<double, 32> loud{};
  const std::array<double, 32> silence{};
  std::array<std::int16_t, 32> pcm;
  bool heard = false;
  // Forty slots are more than two turns of the 16-block ring, so channel 1 also works at positions
  // that channel 0 filled earlier with noise.
  for (int slot = 0; slot < 40; ++slot) {
    for (auto& s : loud) s = value(random);
    SubBandSynthesis(loud, 0, pcm);
    for (const auto sample : pcm) heard = heard || sample != 0;
    EXPECT_EQ(SubBandSynthesis(silence, 1, pcm), 0);
    for (const auto sample : pcm) ASSERT_EQ(sample, 0) << "slot " << slot;
  }
  // Without this, a step that always gave zeros would pass the checks on channel 1 as well.
  EXPECT_TRUE(heard);
}

// The formulation of the standard's synthesis flow chart: V shifted by 64
// values per step, U built from V, windowed and summed.
struct ShiftingSynthesis {
  // Newest block first: 16 blocks of 64 values for each channel, moved bodily instead of being
  // addressed through a ring offset.
  std::array<std::array<double, 1024>, 2> v{};
  int clips = 0;

  std::array<std::int16_t, 32> step(const std::array<double, 32>& sample, int ch, const SynthesisMatrix& n,
                                    const SynthesisWindow& dw) {
    auto& V = v[ch];
    // Runs from the top down because source and target overlap; going upward would copy the newest
    // block over all the older ones.
    for (int i = 1023; i >= 64; --i) V[i] = V[i - 64];
    for (int i = 0; i < 64; ++i) {
      double sum = 0.0;
      for (int k = 0; k < 32; ++k) sum += sample[k] * n[i][k];
      V[i] = sum;
    }
    std::array<double, 512> u{};
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 32; ++j) {
        // Of every 128 values, two steps' worth, the first 32 and the last 32 are used. For i = 1,
        // u[64..95] comes from V[128..159] and u[96..127] from V[224..255].
        u[i * 64 + j] = V[i * 128 + j];
        u[i * 64 + 32 + j] = V[i * 128 + 96 + j];
      }
    std::array<std::int16_t, 32> out{};
    for (int j = 0; j < 32; ++j) {
      double s = 0.0;
      // The terms are added from the newest block to the oldest; another order could round
      // differently and change a sample after truncation.
      for (int i = 0; i < 16; ++i) s += u[j + 32 * i] * dw[j + 32 * i];
      const double t = std::trunc(s * 32768);
      // The limits apply to the truncated value, the same rule as the thresholds of the conversion
      // test.
      if (t > 32767) {
        out[j] = 32767;
        ++clips;
      } else if (t < -32768) {
        out[j] = -32768;
        ++clips;
      } else {
        out[j] = static_cast<std::int16_t>(t);
      }
    }
    return out;
  }
};

TEST_F(Synthesis, MatchesShiftingFormulationSampleForSample) {
  // The reference gets its matrix and window from the same loaders as the step under test, so a
  // mismatch here points to the step and not to the tables.
  SynthesisMatrix n{};
  create_syn_filter(n);
  SynthesisWindow dw{};
  read_syn_window(dw);
  ShiftingSynthesis reference;
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  int clips = 0;
  // Quiet and loud stretches, so that both the plain and the clipping paths
  // run, over more than one turn of the ring.
  for (int slot = 0; slot < 50; ++slot) {
    // Slots 10 to 19 and 30 to 39 are loud, the others quiet, so each change of level also mixes
    // loud and quiet blocks in the history.
    const double amplitude = (slot / 10) % 2 == 0 ? 0.05 : 6.0;
    for (int ch = 0; ch < 2; ++ch) {
      std::array<double, 32> sample{};
      for (auto& s : sample) s = amplitude * value(random);
      std::array<std::int16_t, 32> pcm{};
      clips += SubBandSynthesis(sample, ch, pcm);
      ASSERT_EQ(pcm, reference.step(sample, ch, n, dw)) << "slot " << slot << " channel " << ch;
    }
  }
  EXPECT_EQ(clips, reference.clips);
  // Some of the 3200 samples must clip and some must not, or one of the two paths went untested.
  EXPECT_GT(clips, 0);
  EXPECT_LT(clips, 50 * 2 * 32);
}

// ---------------------------------------------------------------------------
// The window table file

// Coefficient i as written in the crafted files; exact in binary and decimal.
double coefficient(int i) { return (i - 256) / 1024.0; }

// Ten decimals write every crafted coefficient exactly, since 1/1024 is 0.0009765625.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10f", value);
  return text;
}

// The values follow from the record number and the place in the line, not from `index`, so a line
// with altered indexes still carries the right coefficients.
std::string record_line(int r, const std::array<int, 4>& index) {
  std::string line;
  char field[64];
  for (int n = 0; n < 4; ++n) {
    std::snprintf(field, sizeof field, "%sD[%d] = %.10f", n == 0 ? "" : " ", index[n], coefficient(4 * r + n));
    line += field;
  }
  return line;
}

std::array<int, 4> standard_index(int r) { return {4 * r, 4 * r + 1, 4 * r + 2, 4 * r + 3}; }

// 128 records; `line_of` may replace a record's coefficient line.
template <class Replace>
std::string window_text(Replace line_of, bool separators = true, int records = 128) {
  // An empty optional keeps the standard line, whereas an optional holding an empty string writes
  // a blank one.
  std::string text;
  for (int r = 0; r < records; ++r) {
    const std::optional<std::string> replaced = line_of(r);
    text += replaced ? *replaced : record_line(r, standard_index(r));
    text += "\n";
    if (separators) text += "\n";
  }
  return text;
}

auto unchanged = [](int) { return std::optional<std::string>(); };

// Points the table directory at a temporary one and has the end of the process arrive as a
// ProcessEnd exception, so that a refused table can be examined within the test.
class WindowFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv runs, because the pointer from getenv need not survive
    // the change.
    if (const char* value = std::getenv("MPEGTABLES")) saved_ = value;
    setenv("MPEGTABLES", dir_.path.c_str(), 1);
    set_end_process_throws(true);
    // The missing-file test relies on its first synthesis step having to read the table.
    synthesis_reset();
  }
  void TearDown() override {
    set_end_process_throws(false);
    // An unset variable is put back as unset, not as an empty string, which use_supplied_tables
    // would take for a given value.
    if (saved_)
      setenv("MPEGTABLES", saved_->c_str(), 1);
    else
      unsetenv("MPEGTABLES");
    synthesis_reset();
  }
  void write(const std::string& text) { write_text(dir_.file("dewindow"), text); }

  struct Outcome {
    std::optional<int> status;  // set when the process was ended
    std::string out;
  };
  // The exception is caught before the captures are fetched, so both are closed on either outcome;
  // one left open would break the next capture. What stderr held is dropped.
  Outcome load(SynthesisWindow& window) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      read_syn_window(window);
    } catch (const ProcessEnd& end) {
      outcome.status = end.status;
    }
    testing::internal::GetCapturedStderr();
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
  }

  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(WindowFile, LoadsCoefficientsInLineOrderAndIgnoresLaterIndexes) {
  // Later indexes are not examined; blanks match any white space or none.
  write(window_text([](int r) -> std::optional<std::string> {
    // Only the leading 8 matches its place; the values are still stored at 8 to 11.
    if (r == 2) return record_line(2, {8, 0, 0, 999});
    if (r == 3)
      return "D[12]=" + number(coefficient(12)) + "D[13] =\t" + number(coefficient(13)) + "   D[14]  =  " +
             number(coefficient(14)) + " D[15] = " + number(coefficient(15)) + "   ";
    return std::nullopt;
  }));
  SynthesisWindow window{};
  const Outcome outcome = load(window);
  EXPECT_FALSE(outcome.status);
  EXPECT_EQ(outcome.out, "");
  for (int i = 0; i < 512; ++i) ASSERT_EQ(window[i], coefficient(i)) << i;
}

TEST_F(WindowFile, RemainderOfLongLineIsTheSeparator) {
  std::string text;
  for (int r = 0; r < 128; ++r) {
    text += record_line(r, standard_index(r));
    // The 200 blanks are too long for one read of the line, and what is left over takes the place
    // of the missing separator.
    if (r == 10)
      text += std::string(200, ' ') + "\n";  // no separator line follows
    else
      text += "\n\n";
  }
  write(text);
  SynthesisWindow window{};
  const Outcome outcome = load(window);
  EXPECT_FALSE(outcome.status);
  // The last coefficient is right only if the records after the long line did not slip.
  EXPECT_EQ(window[511], coefficient(511));
}

struct BadWindow {
  const char* name;
  std::string text;
  std::string message;
};

// Without it, a failure message would print the struct in a raw form instead of the case's name.
void PrintTo(const BadWindow& b, std::ostream* os) { *os << b.name; }

const std::string kIndex = "Check index in synthesis window table\n";

class BadWindowFile : public WindowFile, public ::testing::WithParamInterface<BadWindow> {};

TEST_P(BadWindowFile, EndsWithMessageAndStatusOne) {
  write(GetParam().text);
  SynthesisWindow window{};
  const Outcome outcome = load(window);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, GetParam().message);
}

// Cases with kIndex fail on the first index of a record. Without separators, the line of record 1
// is consumed as one, and the next line starts with 8 where 4 is due.
INSTANTIATE_TEST_SUITE_P(
    Refused, BadWindowFile,
    ::testing::Values(
        BadWindow{"WrongFirstIndexInRecordOne",
                  window_text([](int r) {
                    return r == 1 ? std::optional(record_line(1, {5, 5, 6, 7})) : std::nullopt;
                  }),
                  kIndex},
        BadWindow{"NoSeparatorLines", window_text(unchanged, false), kIndex},
        BadWindow{"EndsAfter100Records", window_text(unchanged, true, 100), kIndex},
        BadWindow{"EmptyCoefficientLine",
                  window_text([](int r) { return r == 5 ? std::optional<std::string>("") : std::nullopt; }), kIndex},
        BadWindow{"UnparsableCoefficient",
                  window_text([](int r) {
                    // The first index, 12, is right, so the record passes the index check and
                    // fails on its values.
                    return r == 3 ? std::optional<std::string>("D[12] = 0.5 D[13] = x D[14] = 0.1 D[15] = 0.2")
                                  : std::nullopt;
                  }),
                  "Bad coefficient in synthesis window table, record 3\n"},
        BadWindow{"MissingFourthPair",
                  window_text([](int r) {
                    return r == 4 ? std::optional<std::string>("D[16] = 0.5 D[17] = 0.25 D[18] = 0.125")
                                  : std::nullopt;
                  }),
                  "Bad coefficient in synthesis window table, record 4\n"},
        BadWindow{"InfiniteCoefficient",
                  window_text([](int r) {
                    // 1e999 exceeds the range of a double; placing it in the last record shows
                    // that the checks run to the end of the table.
                    return r == 127 ? std::optional<std::string>("D[508] = 0.5 D[509] = 1e999 D[510] = 0 D[511] = 0")
                                    : std::nullopt;
                  }),
                  "Bad coefficient in synthesis window table, record 127\n"},
        BadWindow{"NanCoefficient",
                  window_text([](int r) {
                    return r == 0 ? std::optional<std::string>("D[0] = 0 D[1] = 0 D[2] = 0 D[3] = nan") : std::nullopt;
                  }),
                  "Bad coefficient in synthesis window table, record 0\n"}),
    [](const ::testing::TestParamInfo<BadWindow>& info) { return std::string(info.param.name); });

TEST_F(WindowFile, MissingFileEndsTheFirstSynthesisCall) {
  const std::array<double, 32> silence{};
  std::array<std::int16_t, 32> pcm{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::optional<int> status;
  try {
    // The table is read on demand, so its absence shows in this call and not in the reset before
    // it.
    SubBandSynthesis(silence, 0, pcm);
  } catch (const ProcessEnd& end) {
    status = end.status;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The message goes to stdout and must match in full; stderr is only searched for the file name.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please check synthesis window table 'dewindow'\n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("dewindow"), std::string::npos);  // the table directory hints
}

}  // namespace
