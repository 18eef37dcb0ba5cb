// The AIFF container: the room for the headers before the samples, the
// FORM, SSND and COMM headers written around them at the end, a reader of the
// same layout, and the conversions to and from the 80-bit extended format of
// the sample rate. The output queue (decode_output.cpp) writes the samples.
#include <bit>
#include <climits>
#include <cstring>
#include <span>

#include "common.h"

namespace {

constexpr std::int32_t sound_data_start = 28;  // FORM header (12) and sound chunk header (16)
constexpr int extended_bias = 16383;
constexpr int double_bias = 1023;
constexpr int bias_difference = extended_bias - double_bias;  // 15360
constexpr std::uint64_t fraction_mask = (std::uint64_t{1} << 52) - 1;

// The helpers take spans, not arrays of each size: GCC at -Os merges the
// identical copies for different sizes and then warns that the copy it keeps
// writes past the end of the smaller arrays.
void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<std::uint8_t>(value);
}

void put_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void put_id(std::span<std::uint8_t> bytes, std::size_t at, const char* id) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(id[i]);
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

std::uint16_t get_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

template <std::size_t N>
bool same_id(const std::array<std::uint8_t, N>& bytes, std::size_t at, const char* id) {
  return std::memcmp(bytes.data() + at, id, 4) == 0;
}

template <std::size_t N>
bool write_all(std::FILE* file, const std::array<std::uint8_t, N>& bytes) {
  return std::fwrite(bytes.data(), 1, N, file) == N && !std::ferror(file);
}

template <std::size_t N>
bool read_all(std::FILE* file, std::array<std::uint8_t, N>& bytes) {
  return std::fread(bytes.data(), 1, N, file) == N;
}

}  // namespace

std::int32_t aiff_seek_to_sound_data(std::FILE* file) {
  // Standard output is never repositionable, even when it happens to be a file.
  if (file == stdout) return -1;
  return std::fseek(file, sound_data_start, SEEK_SET) == 0 ? 0 : -1;
}

std::int32_t aiff_write_headers(std::FILE* file, const AiffInfo& info) {
  if (file == stdout) return -1;
  // The chunk sizes are 32-bit fields; the arithmetic wraps as they do.
  const std::int64_t point_bytes = (std::int64_t{info.sampleSize} + 7) / 8;
  const auto data_bytes =
      static_cast<std::uint32_t>(point_bytes * info.numChannels * std::int64_t{info.numSampleFrames});
  const std::uint32_t sound_size = data_bytes + 8;

  std::array<std::uint8_t, sound_data_start> front{};
  put_id(front, 0, "FORM");
  put_u32(front, 4, sound_size + 38);
  put_id(front, 8, "AIFF");
  for (std::size_t i = 0; i < 4; ++i) front[12 + i] = static_cast<std::uint8_t>(info.sound_chunk_id[i]);
  put_u32(front, 16, sound_size);
  put_u32(front, 20, info.offset);
  put_u32(front, 24, info.blockSize);

  std::array<std::uint8_t, 26> common{};
  put_id(common, 0, "COMM");
  put_u32(common, 4, 18);
  put_u16(common, 8, static_cast<std::uint16_t>(info.numChannels));
  put_u32(common, 10, info.numSampleFrames);
  put_u16(common, 14, static_cast<std::uint16_t>(info.sampleSize));
  std::array<std::uint8_t, 10> rate{};
  double_to_extended(info.sampleRate, rate);
  std::memcpy(common.data() + 16, rate.data(), rate.size());

  if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
  if (!write_all(file, front)) return -1;
  if (std::fseek(file, static_cast<long>(sound_size - 8), SEEK_CUR) != 0) return -1;
  if (!write_all(file, common)) return -1;
  // A full disk may only show when the buffered bytes go out.
  if (std::fflush(file) != 0) return -1;
  return 0;
}

std::int32_t aiff_read_headers(std::FILE* file, AiffInfo& info) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
  std::array<std::uint8_t, 12> form{};
  if (!read_all(file, form)) return -1;
  if (!same_id(form, 0, "FORM") || !same_id(form, 8, "AIFF")) return -1;

  long sound_data = -1;
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    if (!read_all(file, chunk)) break;
    // Sizes are unsigned 32-bit; the offsets built from them are 64-bit so
    // that no size turns negative or wraps.
    const std::int64_t size = get_u32(chunk, 4);
    if (same_id(chunk, 0, "COMM")) {
      std::array<std::uint8_t, 18> fields{};
      if (!read_all(file, fields)) return -1;
      info.numChannels = static_cast<std::int16_t>(get_u16(fields, 0));
      info.numSampleFrames = get_u32(fields, 2);
      info.sampleSize = static_cast<std::int16_t>(get_u16(fields, 6));
      std::array<std::uint8_t, 10> rate{};
      std::memcpy(rate.data(), fields.data() + 8, rate.size());
      extended_to_double(rate, info.sampleRate);
    } else if (same_id(chunk, 0, "SSND")) {
      std::array<std::uint8_t, 8> fields{};
      if (!read_all(file, fields)) return -1;
      info.offset = get_u32(fields, 0);
      info.blockSize = get_u32(fields, 4);
      for (std::size_t i = 0; i < 4; ++i) info.sound_chunk_id[i] = static_cast<char>(chunk[i]);
      sound_data = std::ftell(file);
      if (sound_data < 0) return -1;
      // A size below 8 steps back at most into this chunk's own fields, so
      // the walk still moves forward.
      if (std::fseek(file, static_cast<long>(size - 8), SEEK_CUR) != 0) return -1;
    } else {
      if (std::fseek(file, static_cast<long>(size), SEEK_CUR) != 0) return -1;
    }
  }
  if (sound_data < 0 || sound_data > INT32_MAX) return -1;
  return static_cast<std::int32_t>(sound_data);
}

void double_to_extended(const double& value, std::array<std::uint8_t, 10>& extended) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 63) << 15;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & fraction_mask;

  std::uint32_t ext_exponent = 0;
  std::uint64_t mantissa = 0;
  if (exponent == 0x7FF) {
    ext_exponent = 0x7FFF;
    mantissa = fraction == 0 ? 0x8000000000000000ULL : 0xC000000000000000ULL;
  } else if (exponent != 0) {
    ext_exponent = static_cast<std::uint32_t>(exponent + bias_difference);
    mantissa = (std::uint64_t{1} << 63) | (fraction << 11);
  } else if (fraction != 0) {
    // Subnormal: fraction x 2^-1074, normalized so that the integer bit is set.
    const int shift = std::countl_zero(fraction);
    ext_exponent = static_cast<std::uint32_t>(extended_bias + 63 - 1074 - shift);
    mantissa = fraction << shift;
  }
  // Zero keeps exponent and mantissa 0, with its sign.

  const std::uint32_t head = sign | ext_exponent;
  extended[0] = static_cast<std::uint8_t>(head >> 8);
  extended[1] = static_cast<std::uint8_t>(head);
  for (int i = 0; i < 8; ++i) extended[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
}

void extended_to_double(const std::array<std::uint8_t, 10>& extended, double& value) {
  const std::uint32_t head = (std::uint32_t{extended[0]} << 8) | extended[1];
  const std::uint64_t sign = std::uint64_t{head >> 15} << 63;
  const int ext_exponent = static_cast<int>(head & 0x7FFF);
  std::uint64_t mantissa = 0;
  for (int i = 0; i < 8; ++i) mantissa = (mantissa << 8) | extended[2 + i];

  constexpr std::uint64_t infinity = std::uint64_t{0x7FF} << 52;
  std::uint64_t bits = 0;
  if (ext_exponent == 0x7FFF) {
    // The integer bit does not matter here; any other mantissa bit means NaN.
    const std::uint64_t payload = (mantissa << 1) >> 12;
    bits = (mantissa << 1) == 0 ? infinity : infinity | (std::uint64_t{1} << 51) | payload;
  } else if (mantissa != 0) {
    // Denormals (exponent 0) scale as exponent 1; unnormals are normalized
    // first, so that every form of the same value converts alike.
    const int shift = std::countl_zero(mantissa);
    mantissa <<= shift;
    const int exponent = (ext_exponent == 0 ? 1 : ext_exponent) - shift - bias_difference;
    if (exponent >= 0x7FF) {
      bits = infinity;
    } else if (exponent >= 1) {
      bits = (static_cast<std::uint64_t>(exponent) << 52) | ((mantissa >> 11) & fraction_mask);
    } else {
      // Subnormal double: mantissa x 2^(exponent - 1086) as a multiple of 2^-1074, cut.
      const int cut = 12 - exponent;
      bits = cut < 64 ? mantissa >> cut : 0;
    }
  }
  value = std::bit_cast<double>(sign | bits);
}
