// The CRC-16 of ISO/IEC 11172-3 (polynomial 0x8005, preset 0xFFFF) and the
// fields that each layer's check word covers. The frame driver compares the
// word computed here with the one read by buffer_CRC (decode_header.cpp).
#include <algorithm>

#include "common.h"

namespace {

// Channels whose allocation the stream carries for `sb`: a jointly coded
// sub-band carries one code, shared by both channels.
int coded_channels(const FrameSetup& setup, int sb) {
  return sb < setup.joint_bound ? frame_channels(setup) : 1;
}

}  // namespace

void header_CRC(const FrameHeader& header, std::uint32_t& crc) {
  crc = 0xFFFF;
  update_CRC(static_cast<std::uint32_t>(header.bitrate_index), 4, crc);
  update_CRC(static_cast<std::uint32_t>(header.sampling_frequency), 2, crc);
  update_CRC(static_cast<std::uint32_t>(header.padding), 1, crc);
  update_CRC(static_cast<std::uint32_t>(header.private_bit), 1, crc);
  update_CRC(static_cast<std::uint32_t>(header.mode), 2, crc);
  update_CRC(static_cast<std::uint32_t>(header.mode_extension), 2, crc);
  update_CRC(static_cast<std::uint32_t>(header.copyright), 1, crc);
  update_CRC(static_cast<std::uint32_t>(header.original), 1, crc);
  update_CRC(static_cast<std::uint32_t>(header.emphasis), 2, crc);
}

void update_CRC(std::uint32_t data, std::int32_t length, std::uint32_t& crc) {
  for (std::int32_t i = length - 1; i >= 0; --i) {
    const std::uint32_t carry = (crc >> 15) & 1U;
    crc <<= 1;
    // A length beyond 32 has no data bits up there: they read as 0.
    const std::uint32_t bit = i < 32 ? (data >> i) & 1U : 0U;
    if (bit != carry) crc ^= 0x8005U;
  }
  crc &= 0xFFFFU;
}

void I_CRC_calc(const FrameSetup& setup, const AllocationArray& allocation, std::uint32_t& crc) {
  header_CRC(setup.header, crc);
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < coded_channels(setup, sb); ++ch)
      update_CRC(static_cast<std::uint32_t>(allocation[ch][sb]), 4, crc);
}

void II_CRC_calc(const FrameSetup& setup, const AllocationArray& allocation, const ScfsiArray& scfsi,
                 std::uint32_t& crc) {
  header_CRC(setup.header, crc);
  if (!setup.alloc) return;
  const AllocTable& table = *setup.alloc;
  const int limit = setup.sub_band_limit < 32 ? setup.sub_band_limit : 32;
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < coded_channels(setup, sb); ++ch)
      update_CRC(static_cast<std::uint32_t>(allocation[ch][sb]), table[sb][0].code_bits, crc);
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < frame_channels(setup); ++ch)
      if (allocation[ch][sb] != 0) update_CRC(static_cast<std::uint32_t>(scfsi[ch][sb]), 2, crc);
}
