// Frame header: the parameters derived from it, its two-line print and the
// lookups between header codes and rates (ISO/IEC 11172-3, 2.4.2.3).

#include <cstdio>

#include "common.h"

namespace {

// Bound of the jointly coded sub-bands per layer and mode extension.
constexpr std::array<std::array<std::int32_t, 4>, 3> jsb_table = {{
    {4, 8, 12, 16},
    {4, 8, 12, 16},
    {0, 4, 8, 16},
}};

bool layer_in_tables(std::int32_t layer) { return layer >= 1 && layer <= 3; }

}  // namespace

void hdr_to_frps(FrameSetup& setup) {
  const FrameHeader& header = setup.header;
  setup.channels = header.mode == 3 ? 1 : 2;
  // pick_table divides the bitrate by the channels, so they come first.
  setup.sub_band_limit = header.layer == 2 ? pick_table(setup) : 32;
  setup.joint_bound = header.mode == 1 ? js_bound(header.layer, header.mode_extension) : setup.sub_band_limit;
}

std::int32_t js_bound(std::int32_t layer, std::int32_t mode_extension) {
  std::int32_t bound = 0;
  if (!js_bound_quietly(layer, mode_extension, bound)) {
    console_release();
    std::fprintf(stderr, "js_bound bad layer/modext (%d/%d)\n", layer, mode_extension);
    end_process(1);
  }
  return bound;
}

bool js_bound_quietly(std::int32_t layer, std::int32_t mode_extension, std::int32_t& bound) {
  if (!layer_in_tables(layer) || mode_extension < 0 || mode_extension > 3) return false;
  bound = jsb_table[layer - 1][mode_extension];
  return true;
}

// The tables have no row for layer 4 and no column for bitrate index 15;
// such a header prints the layer name "?" and a total bitrate of 0. Field
// values that no 20-bit header can hold are treated alike: sampling frequency
// 0.0 and mode name "?".
void WriteHdr(const FrameSetup& setup, std::FILE* out) {
  if (out == stdout)
    console_release_for_stdout();
  else
    console_release();
  const FrameHeader& h = setup.header;
  const auto hex = [](std::int32_t value) { return static_cast<unsigned>(value); };
  std::fprintf(out, "HDR:  s=FFF, id=%X, l=%X, ep=%X, br=%X, sf=%X, pd=%X, ", hex(h.version), hex(h.layer),
               h.error_protection == 0 ? 1u : 0u, hex(h.bitrate_index), hex(h.sampling_frequency), hex(h.padding));
  std::fprintf(out, "pr=%X, m=%X, js=%X, c=%X, o=%X, e=%X\n", hex(h.private_bit), hex(h.mode),
               hex(h.mode_extension), hex(h.copyright), hex(h.original), hex(h.emphasis));
  const bool layer_known = layer_in_tables(h.layer);
  const bool rate_known = layer_known && h.bitrate_index >= 0 && h.bitrate_index <= 14;
  const bool freq_known = h.sampling_frequency >= 0 && h.sampling_frequency <= 3;
  const bool mode_known = h.mode >= 0 && h.mode <= 3;
  std::fprintf(out, "layer=%s, tot bitrate=%d, sfrq=%.1f, mode=%s, ", layer_known ? layer_names[h.layer - 1] : "?",
               rate_known ? bitrate[h.layer - 1][h.bitrate_index] : 0,
               freq_known ? s_freq[h.sampling_frequency] : 0.0, mode_known ? mode_names[h.mode] : "?");
  std::fprintf(out, "sblim=%d, jsbd=%d, ch=%d\n", setup.sub_band_limit, setup.joint_bound, setup.channels);
  std::fflush(out);
}

std::int32_t announced_frame_bytes(const FrameHeader& header) {
  const std::int32_t layer = header.layer;
  const std::int32_t index = header.bitrate_index;
  const std::int32_t frequency = header.sampling_frequency;
  if (!layer_in_tables(layer) || index < 1 || index > 14 || frequency < 0 || frequency > 2) return 0;
  constexpr std::array<std::int64_t, 3> hertz = {44100, 48000, 32000};
  const std::int64_t bits_per_second = std::int64_t{bitrate[layer - 1][index]} * 1000;
  const std::int64_t padding = header.padding != 0 ? 1 : 0;
  // Layer I counts in slots of 4 bytes, 384 samples a frame; the others in bytes, 1152 samples.
  const std::int64_t bytes = layer == 1 ? 4 * (12 * bits_per_second / hertz[frequency] + padding)
                                        : 144 * bits_per_second / hertz[frequency] + padding;
  return static_cast<std::int32_t>(bytes);
}

// A layer outside 1..3 has no row to scan and is reported like an unknown rate.
std::int32_t BitrateIndex(std::int32_t layer, std::int32_t rate) {
  if (layer_in_tables(layer))
    for (std::int32_t index = 0; index < 15; ++index)
      if (bitrate[layer - 1][index] == rate) return index;
  std::fprintf(stderr, "BitrateIndex: %d (layer %d) is not a legal bitrate\n", rate, layer);
  return -1;
}

std::int32_t SmpFrqIndex(long rate) {
  if (rate == 44100) return 0;
  if (rate == 48000) return 1;
  if (rate == 32000) return 2;
  std::fprintf(stderr, "SmpFrqIndex: %ld is not a legal sample rate\n", rate);
  return -1;
}

int NumericQ(const char* text) {
  if (text == nullptr) return 0;
  const auto blank = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
  };
  while (blank(*text)) ++text;
  if (*text == '+' || *text == '-') ++text;
  return *text >= '0' && *text <= '9' ? 1 : 0;
}
