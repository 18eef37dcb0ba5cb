// A decoder that is wrong on purpose, for the tests of pcmcmp --decode-with:
// it takes a correct decoding (headerless 32-bit float, channels interleaved)
// and spoils it in one way.
//   wrong_decoder offset CHANNELS IN OUT   every sample one LSB (2^-15) higher
//   wrong_decoder drop CHANNELS IN OUT     the fourth frame of 1152 sample frames left out
//   wrong_decoder swap CHANNELS IN OUT     the first two channels exchanged
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: wrong_decoder offset|drop|swap CHANNELS IN OUT\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t channels = static_cast<std::size_t>(std::atoi(argv[2]));
  std::FILE* in = std::fopen(argv[3], "rb");
  if (in == nullptr || channels == 0) return 2;
  std::vector<float> samples;
  float value = 0.0f;
  while (std::fread(&value, sizeof value, 1, in) == 1) samples.push_back(value);
  std::fclose(in);
  if (mode == "offset") {
    for (float& sample : samples) sample += 1.0f / 32768.0f;
  } else if (mode == "drop") {
    const std::size_t frame = 1152 * channels;
    if (samples.size() >= 4 * frame)
      samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(3 * frame),
                    samples.begin() + static_cast<std::ptrdiff_t>(4 * frame));
  } else if (mode == "swap") {
    for (std::size_t i = 0; channels >= 2 && i + 1 < samples.size(); i += channels)
      std::swap(samples[i], samples[i + 1]);
  } else {
    return 2;
  }
  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) return 2;
  const bool written = std::fwrite(samples.data(), sizeof(float), samples.size(), out) == samples.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
