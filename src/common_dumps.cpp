// The diagnostic dumps of a frame's side information and sample codes, one
// line per kind; the inspector (tools/mpeginspect.cpp) prints them.
#include <algorithm>

#include "common.h"

namespace {

// The dumps may be handed a FrameSetup that no header produced; keep every
// index inside the working arrays whatever it says.
std::int32_t dump_sub_bands(const FrameSetup& setup) { return std::clamp(setup.sub_band_limit, 0, 32); }

}  // namespace

void WriteBitAlloc(const AllocationArray& allocation, const FrameSetup& setup, std::FILE* out) {
  const std::int32_t sub_bands = dump_sub_bands(setup);
  const std::int32_t channels = frame_channels(setup);
  std::fputs("BITA ", out);
  for (std::int32_t sb = 0; sb < sub_bands; ++sb) {
    if (sb == setup.joint_bound) std::fputs("-", out);
    for (std::int32_t ch = 0; ch < channels; ++ch)
      std::fprintf(out, "%1x", static_cast<unsigned>(allocation[ch][sb]));
  }
  std::fputs("\n", out);
  std::fflush(out);
}

void WriteScale(const AllocationArray& allocation, const ScfsiArray& scfsi,
                const ScalefactorArray& scalefactor, const FrameSetup& setup, std::FILE* out) {
  const std::int32_t sub_bands = dump_sub_bands(setup);
  const std::int32_t channels = frame_channels(setup);

  if (setup.header.layer != 2) {
    std::fputs("SCFs ", out);
    for (std::int32_t sb = 0; sb < sub_bands; ++sb)
      for (std::int32_t ch = 0; ch < channels; ++ch)
        if (allocation[ch][sb] != 0) std::fprintf(out, "%2d;", scalefactor[ch][0][sb]);
    std::fputs("\n", out);
    return;
  }

  std::fputs("SFSI ", out);
  for (std::int32_t sb = 0; sb < sub_bands; ++sb)
    for (std::int32_t ch = 0; ch < channels; ++ch)
      if (allocation[ch][sb] != 0) std::fprintf(out, "%d", scfsi[ch][sb]);
  std::fputs("\nSCFs ", out);

  // Only the parts that the scfsi says were transmitted are shown.
  for (std::int32_t ch = 0; ch < channels; ++ch) {
    for (std::int32_t sb = 0; sb < sub_bands; ++sb) {
      if (allocation[ch][sb] == 0) continue;
      const auto& parts = scalefactor[ch];
      switch (scfsi[ch][sb]) {
        case 0:
          std::fprintf(out, "%2d%c%2d%c%2d%c", parts[0][sb], '-', parts[1][sb], '-', parts[2][sb], ';');
          break;
        case 1:
        case 3:
          std::fprintf(out, "%2d-%2d;", parts[0][sb], parts[2][sb]);
          break;
        case 2:
          std::fprintf(out, "%2d;", parts[0][sb]);
          break;
        default:
          break;
      }
    }
    std::fputs("\n", out);
  }
}

void WriteSamples(int ch, const std::array<std::uint32_t, 32>& codes,
                  const std::array<std::int32_t, 32>& allocation_row, const FrameSetup& setup,
                  std::FILE* out) {
  const std::int32_t sub_bands = dump_sub_bands(setup);
  std::fputs("SMPL ", out);
  for (std::int32_t sb = 0; sb < sub_bands; ++sb)
    if (allocation_row[sb] != 0) std::fprintf(out, "%d:", static_cast<std::int32_t>(codes[sb]));
  // The channels of one row share a line.
  std::fputs(ch == frame_channels(setup) - 1 ? "\n" : "\t", out);
}
