// The spectral utility: a radix-2 fast Fourier transform of 256 or 1024
// points with the power and phase of every line. The decoder does not call
// it; the inspector's picture draws its spectrogram with it.
#include "subs.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common.h"

namespace {

// Twiddle steps per butterfly stage: rows 0..9 serve 1024 points, rows 10..17
// serve 256 points; rows 18 and 19 are never used and stay 0.
std::array<double, 20> w_real{};
std::array<double, 20> w_imag{};
std::int32_t init = 0;

// Pi to fifteen significant digits, slightly below the true value: the
// twiddles, and so the last bits of every spectrum, depend on it.
constexpr double table_pi = 3.14159265358979;

void build_tables() {
  w_real.fill(0.0);
  w_imag.fill(0.0);
  const auto fill_rows = [](std::int32_t m, std::int32_t first_row) {
    for (std::int32_t level = 0; level < m; ++level) {
      const double half = static_cast<double>(1 << (m - level - 1));
      const double theta = table_pi / half;
      w_real[first_row + level] = std::cos(theta);
      w_imag[first_row + level] = -std::sin(theta);
    }
  };
  fill_rows(10, 0);
  fill_rows(8, 10);
  init = 1;
}

}  // namespace

void fft(float real_part[], float imag_part[], float power[], float angle[], std::int32_t points) {
  if (init == 0) build_tables();

  std::int32_t stages = 0;
  std::int32_t first_row = 0;
  if (points == 1024) {
    stages = 10;
    first_row = 0;
  } else if (points == 256) {
    stages = 8;
    first_row = 10;
  } else {
    std::printf("Error: Bad FFT Size in subs\n");
    end_process(-1);
  }

  // Decimation in frequency: all stages but the last carry a twiddle factor.
  for (std::int32_t level = 0; level < stages - 1; ++level) {
    const std::int32_t span = 1 << (stages - level);
    const std::int32_t half = span / 2;
    const double step_re = w_real[first_row + level];
    const double step_im = w_imag[first_row + level];
    double u_re = 1.0;
    double u_im = 0.0;
    for (std::int32_t j = 0; j < half; ++j) {
      for (std::int32_t i = j; i < points; i += span) {
        const std::int32_t p = i + half;
        const double sum_re = static_cast<double>(real_part[i]) + real_part[p];
        const double sum_im = static_cast<double>(imag_part[i]) + imag_part[p];
        const double diff_re = static_cast<double>(real_part[i]) - real_part[p];
        const double diff_im = static_cast<double>(imag_part[i]) - imag_part[p];
        real_part[p] = static_cast<float>(diff_re * u_re - diff_im * u_im);
        imag_part[p] = static_cast<float>(diff_re * u_im + diff_im * u_re);
        real_part[i] = static_cast<float>(sum_re);
        imag_part[i] = static_cast<float>(sum_im);
      }
      const double next_re = u_re * step_re - u_im * step_im;
      const double next_im = u_re * step_im + u_im * step_re;
      u_re = next_re;
      u_im = next_im;
    }
  }

  // Last stage, fused with power and phase. The even positions become the
  // lower half of the spectrum after reordering; only they get the power floor.
  for (std::int32_t i = 0; i < points; i += 2) {
    const std::int32_t p = i + 1;
    const double sum_re = static_cast<double>(real_part[i]) + real_part[p];
    const double sum_im = static_cast<double>(imag_part[i]) + imag_part[p];
    real_part[p] = static_cast<float>(static_cast<double>(real_part[i]) - real_part[p]);
    imag_part[p] = static_cast<float>(static_cast<double>(imag_part[i]) - imag_part[p]);
    real_part[i] = static_cast<float>(sum_re);
    imag_part[i] = static_cast<float>(sum_im);

    const double re_i = real_part[i];
    const double im_i = imag_part[i];
    power[i] = static_cast<float>(re_i * re_i + im_i * im_i);
    if (power[i] <= 0.0005) {
      power[i] = 0.0005f;
      angle[i] = 0.0f;
    } else {
      angle[i] = static_cast<float>(std::atan2(im_i, re_i));
    }

    const double re_p = real_part[p];
    const double im_p = imag_part[p];
    power[p] = static_cast<float>(re_p * re_p + im_p * im_p);
    if (power[p] == 0.0f) {
      angle[p] = 0.0f;
    } else {
      angle[p] = static_cast<float>(std::atan2(im_p, re_p));
    }
  }

  // Bit-reversal permutation into natural order.
  std::int32_t j = 0;
  for (std::int32_t i = 0; i < points - 1; ++i) {
    if (i < j) {
      std::swap(real_part[i], real_part[j]);
      std::swap(imag_part[i], imag_part[j]);
      std::swap(power[i], power[j]);
      std::swap(angle[i], angle[j]);
    }
    std::int32_t k = points / 2;
    while (k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
}
