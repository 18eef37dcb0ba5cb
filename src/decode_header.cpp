// The 20 header bits behind the sync word (ISO/IEC 11172-3, 2.4.1.3) and the
// check word of a protected frame.

#include "decode.h"

namespace {

std::int32_t field(BitStream& stream, std::int32_t bits) {
  return static_cast<std::int32_t>(bits == 1 ? get1bit(stream) : getbits(stream, bits));
}

}  // namespace

void decode_info(BitStream& stream, FrameSetup& setup) {
  FrameHeader& header = setup.header;
  header.version = field(stream, 1);
  header.layer = 4 - field(stream, 2);
  // The bit is 0 when a check word follows.
  header.error_protection = field(stream, 1) == 0 ? 1 : 0;
  header.bitrate_index = field(stream, 4);
  header.sampling_frequency = field(stream, 2);
  header.padding = field(stream, 1);
  header.private_bit = field(stream, 1);
  header.mode = field(stream, 2);
  header.mode_extension = field(stream, 2);
  header.copyright = field(stream, 1);
  header.original = field(stream, 1);
  header.emphasis = field(stream, 2);
}

void buffer_CRC(BitStream& stream, std::uint32_t& word) { word = getbits(stream, 16); }
