/*
 * Runs fft() on 256 and 1024 points and compares its four outputs with closed-form results (zeros,
 * an impulse, a cosine) or with a direct sum in double precision. A test fills re and im of a
 * Spectrum, calls run() and reads the transform back from the same two arrays. Zeros and impulses
 * are compared exactly; the other inputs get the bound from line_tolerance. The last two tests
 * pass refused sizes, first with the process end turned into an exception, then with a real exit
 * in a child process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "subs.h"

namespace {

struct Spectrum {
  // re and im start at zero. No correct result gives a power of -1 or an angle of -9, so an
  // element that fft() leaves unwritten fails its comparison.
  explicit Spectrum(int points) : re(points), im(points), power(points, -1.0f), angle(points, -9.0f) {}
  std::vector<float> re, im, power, angle;
  void run() { fft(re.data(), im.data(), power.data(), angle.data(), static_cast<std::int32_t>(re.size())); }
};

// Seed from MUSICOUT_TEST_SEED when set, so that a failure can be replayed.
unsigned test_seed() {
  const char* text = std::getenv("MUSICOUT_TEST_SEED");
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20240611u;
}

// Brings a difference of two angles back to within half a turn: 3.14 - (-3.14) = 6.28 becomes
// about -0.003, so neighbours on either side of pi compare as close.
double wrapped(double a) {
  while (a > std::numbers::pi) a -= 2 * std::numbers::pi;
  while (a < -std::numbers::pi) a += 2 * std::numbers::pi;
  return a;
}

// Tolerance per spectral line. Each of the log2(points) stages rounds its
// results to float, adding errors of about 2^-24 relative to the values of
// that stage; carried through the remaining stages they reach a line as
// roughly 2^-24 * sqrt(stages) * ||x||_2. Allowed: 4 * stages * 2^-24 *
// ||x||_2, ten times what a correct transform shows and far below the error
// of a wrong twiddle, order or sign.
double line_tolerance(int points, double norm) {
  // Only the two tested sizes are told apart: 2^10 = 1024, 2^8 = 256.
  const int stages = points == 1024 ? 10 : 8;
  return 4.0 * stages * std::ldexp(1.0, -24) * norm;
}

class FftSizes : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(FftSizes, ZeroInputFloorsPowerOnLowerHalfOnly) {
  const int points = GetParam();
  Spectrum s(points);
  s.run();
  for (int k = 0; k < points; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(s.re[k], 0.0f);
    EXPECT_EQ(s.im[k], 0.0f);
    EXPECT_EQ(s.power[k], k < points / 2 ? 0.0005f : 0.0f);
    EXPECT_EQ(s.angle[k], 0.0f);
  }
}

TEST_P(FftSizes, UnitImpulseGivesFlatSpectrum) {
  const int points = GetParam();
  Spectrum s(points);
  s.re[0] = 1.0f;
  s.run();
  for (int k = 0; k < points; ++k) {
    SCOPED_TRACE(k);
    // Only the n = 0 term is nonzero and its factor is 1 on every line, so exact equality can be
    // asked.
    EXPECT_EQ(s.re[k], 1.0f);
    EXPECT_EQ(s.im[k], 0.0f);
    EXPECT_EQ(s.power[k], 1.0f);
    EXPECT_EQ(s.angle[k], 0.0f);
  }
}

TEST_P(FftSizes, WeakLinesFlooredOnLowerHalfOnly) {
  const int points = GetParam();
  // A negative impulse gives X[k] = a on every line, phase pi.
  for (const float a : {-0.01f, -0.03f}) {
    SCOPED_TRACE(a);
    Spectrum s(points);
    s.re[0] = a;
    s.run();
    const float power = static_cast<float>(static_cast<double>(a) * a);
    // -0.01 gives power 0.0001, which is floored; -0.03 gives 0.0009, which is not. Flooring also
    // sets the angle to 0 in place of pi.
    const bool floored = power <= 0.0005;
    for (int k = 0; k < points; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(s.re[k], a);
      const bool lower = k < points / 2;
      EXPECT_EQ(s.power[k], lower && floored ? 0.0005f : power);
      EXPECT_EQ(s.angle[k], lower && floored ? 0.0f : static_cast<float>(std::numbers::pi));
    }
  }
}

TEST_P(FftSizes, RealCosineLandsOnItsTwoLines) {
  const int points = GetParam();
  for (const int f : {1, 3, points / 4, points / 2 - 1}) {
    SCOPED_TRACE(f);
    Spectrum s(points);
    double energy = 0.0;
    double input_error = 0.0;  // the float samples are off the true cosine
    for (int n = 0; n < points; ++n) {
      const double exact = std::cos(2 * std::numbers::pi * f * n / points);
      s.re[n] = static_cast<float>(exact);
      energy += exact * exact;
      input_error += std::abs(s.re[n] - exact);
    }
    s.run();
    // Each twiddle has magnitude 1, so the input's rounding errors can shift a line by no more
    // than their sum.
    const double tolerance = line_tolerance(points, std::sqrt(energy)) + input_error;
    for (int k = 0; k < points; ++k) {
      const double expected = (k == f || k == points - f) ? points / 2.0 : 0.0;
      EXPECT_NEAR(s.re[k], expected, tolerance) << "line " << k;
      EXPECT_NEAR(s.im[k], 0.0, tolerance) << "line " << k;
    }
  }
}

TEST_P(FftSizes, MatchesDirectTransformOnRandomInput) {
  const int points = GetParam();
  const unsigned seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed + static_cast<unsigned>(points));
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);

  Spectrum s(points);
  double energy = 0.0;
  for (int n = 0; n < points; ++n) {
    s.re[n] = value(random);
    s.im[n] = value(random);
    energy += std::norm(std::complex<double>(s.re[n], s.im[n]));
  }
  // run() overwrites re and im, and the direct sum still needs the input.
  const std::vector<float> in_re = s.re, in_im = s.im;
  s.run();

  const double tolerance = line_tolerance(points, std::sqrt(energy));
  double worst = 0.0;
  for (int k = 0; k < points; ++k) {
    std::complex<double> reference = 0.0;
    for (int n = 0; n < points; ++n) {
      // Taking k * n modulo points keeps the phase within one turn and so precise: for 256 points,
      // 200 * 200 leaves 64, a quarter turn.
      const double phase = -2.0 * std::numbers::pi * static_cast<double>((static_cast<long>(k) * n) % points) / points;
      reference += std::complex<double>(in_re[n], in_im[n]) * std::polar(1.0, phase);
    }
    const std::complex<double> got(s.re[k], s.im[k]);
    const double error = std::abs(got - reference);
    worst = std::max(worst, error);
    EXPECT_LE(error, tolerance) << "line " << k;

    const double reference_power = std::norm(reference);
    // If a line is off by at most t, its squared magnitude is off by at most 2|X|t + t^2; the last
    // term covers rounding the power to float.
    const double power_tolerance = 2.0 * std::abs(reference) * tolerance + tolerance * tolerance +
                                   std::ldexp(reference_power, -23);
    EXPECT_NEAR(s.power[k], std::max(reference_power, k < points / 2 ? 0.0005 : 0.0), power_tolerance)
        << "line " << k;
    // The phase of a line close to the error level is mostly noise. Above ten tolerances, an error
    // t turns the line by at most asin(t / |X|), which stays within 1.01 * t / |X|.
    if (std::abs(reference) > 10 * tolerance) {
      EXPECT_NEAR(wrapped(s.angle[k] - std::arg(reference)), 0.0, 1.01 * tolerance / std::abs(reference) + 1e-6)
          << "line " << k;
    }
  }
  RecordProperty("worst_error", std::to_string(worst));
  RecordProperty("tolerance", std::to_string(tolerance));
}

INSTANTIATE_TEST_SUITE_P(Fft, FftSizes, ::testing::Values(256, 1024));

TEST(Fft, BadSizeEndsWithMessage) {
  for (const int points : {512, 0, -256, 128, 2048}) {
    SCOPED_TRACE(points);
    // The buffers need a positive length, while fft() below still receives the bad size itself.
    Spectrum s(points > 0 ? points : 1);
    set_end_process_throws(true);
    ::testing::internal::CaptureStdout();
    int status = 0;
    try {
      fft(s.re.data(), s.im.data(), s.power.data(), s.angle.data(), points);
      ADD_FAILURE() << "fft returned";
    } catch (const ProcessEnd& end) {
      status = end.status;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Restored before the checks, so that later tests end the process for real again.
    set_end_process_throws(false);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "Error: Bad FFT Size in subs\n");
  }
}

// An exit status keeps only its low eight bits, so the -1 seen above arrives as 255.
TEST(FftDeathTest, BadSizeExitsWithStatus255) {
  Spectrum s(512);
  EXPECT_EXIT(fft(s.re.data(), s.im.data(), s.power.data(), s.angle.data(), 512), ::testing::ExitedWithCode(255),
              "");
}
