// mkpicture: draws the picture of a made-up stream, to look at the drawing
// without a decoder run: `mkpicture OUT.svg [FRAMES]`. The stream is Layer II
// at 48 kHz in joint stereo that turns into single channel at 44.1 kHz two
// thirds of the way; its audio is a rising tone in the left channel and a
// falling one in the right, with chords and a noise burst, and it has a
// concealed frame, clipped frames and a table reload.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "picture.h"

namespace {

// Sub-band (0..31) of a frequency at `rate`.
int subband_of(double hz, double rate) { return std::clamp(static_cast<int>(hz / (rate / 64.0)), 0, 31); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: mkpicture OUT.svg [FRAMES]\n", stderr);
    return 2;
  }
  const long frames = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 600;
  if (frames < 1 || frames > 10000000) {
    std::fputs("mkpicture: FRAMES must be 1 to 10000000\n", stderr);
    return 2;
  }
  PictureRecorder recorder;
  std::mt19937 random(1);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uint64_t position = 0;
  double phase_left = 0.0;
  double phase_right = 0.0;
  const long switch_frame = frames * 2 / 3;
  std::vector<std::int16_t> pcm;
  for (long n = 0; n < frames; ++n) {
    const bool late = n >= switch_frame;
    PictureFrame f;
    f.layer = 2;
    f.mode = late ? 3 : 1;
    f.channels = late ? 1 : 2;
    f.sampling_frequency = late ? 0 : 1;
    f.rate_hz = late ? 44100.0 : 48000.0;
    f.bitrate_index = late ? 8 : 10;
    f.has_side_info = true;
    f.first_sample = position;
    f.samples = 1152;
    const double progress = static_cast<double>(n) / static_cast<double>(frames);
    const double left_hz = 200.0 + 15000.0 * progress;
    const double right_hz = 15200.0 - 15000.0 * progress;
    const bool burst = n % 97 >= 90;
    const double chord = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * progress * 3.0);
    for (int ch = 0; ch < f.channels; ++ch) {
      const int tone = subband_of(ch == 0 ? left_hz : right_hz, f.rate_hz);
      for (int sb = 0; sb < 32; ++sb) {
        int code = 0;
        if (sb == tone) code = 12;
        if (sb < 6) code = std::max(code, static_cast<int>(3 + 6 * chord) - sb / 2);
        if (burst && sb < 27) code = std::max(code, 6 - sb / 5);
        f.allocation[static_cast<std::size_t>(ch)][static_cast<std::size_t>(sb)] = static_cast<std::uint8_t>(code);
        f.scalefactor[static_cast<std::size_t>(ch)][static_cast<std::size_t>(sb)] =
            static_cast<std::uint8_t>(code == 0 ? 63 : std::clamp(40 - 2 * code + sb / 3, 0, 62));
      }
    }
    if (n == frames / 5) f.events |= kEventConcealed;
    if (n > frames / 2 && n < frames / 2 + 8) f.events |= kEventClipped;
    if (n == switch_frame) f.events |= kEventTableReload;
    recorder.add_frame(f);

    pcm.clear();
    for (int i = 0; i < 1152; ++i) {
      phase_left += 2.0 * std::numbers::pi * left_hz / f.rate_hz;
      phase_right += 2.0 * std::numbers::pi * right_hz / f.rate_hz;
      const double t = static_cast<double>(position + static_cast<std::uint64_t>(i)) / f.rate_hz;
      const double base = 0.15 * chord * (std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                          std::sin(2.0 * std::numbers::pi * 330.0 * t) +
                                          std::sin(2.0 * std::numbers::pi * 440.0 * t));
      const double hiss = burst ? 0.05 * noise(random) : 0.0;
      const double left = base + 0.3 * std::sin(phase_left) + hiss;
      const double right = base + 0.3 * std::sin(phase_right) + hiss;
      const auto sample = [](double v) {
        return static_cast<std::int16_t>(std::clamp(std::lround(v * 32767.0), -32768L, 32767L));
      };
      if (f.channels == 2) {
        pcm.push_back(sample(left));
        pcm.push_back(sample(right));
      } else {
        pcm.push_back(sample((left + right) / 2));
      }
    }
    recorder.add_audio(pcm.data(), pcm.size(), f.channels);
    position += 1152;
  }
  std::string error;
  if (!recorder.write(argv[1], "made-up stream <demo> & friends", error)) {
    std::fprintf(stderr, "mkpicture: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
