// Spectral utility: a radix-2 fast Fourier transform of 256 or 1024 points.
#pragma once

#include <cstdint>

// In place: real_part and imag_part hold the input and receive the spectrum;
// power and angle receive the squared magnitude and the phase of every line.
// Each array holds `points` elements; any size but 256 or 1024 ends the process.
void fft(float real_part[], float imag_part[], float power[], float angle[], std::int32_t points);
