// Bit stream reader and writer. Both keep the stream backwards in their
// buffer: the first byte of the stream stands at the highest index, and the
// current byte moves towards index 0.
#include <algorithm>
#include <array>
#include <cstring>

#include "common.h"

namespace {

// The reader moves four bytes up at each refill and the writer keeps four at
// each flush, so a buffer of four bytes or fewer could never make progress;
// such a size is raised to this one. From five bytes on the size asked for is
// kept.
constexpr std::int32_t smallest_working_size = 5;
constexpr std::int32_t raised_buffer_size = 8;

constexpr std::int32_t max_bits_at_a_time = 32;

void too_many_bits() {
  console_release_for_stdout();
  std::printf("Cannot read or write more than %d bits at a time.\n", max_bits_at_a_time); }

[[noreturn]] void cannot_find(const std::string& name) {
  std::printf("Could not find \"%s\".\n", name.c_str());
  end_process(1);
}

std::FILE* open_for_reading(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) cannot_find(name);
  return file;
}

// Hexadecimal text holds only capital hex digits, line breaks and the
// end-of-text mark 0x1A; anything else makes the file binary.
bool holds_hex_text(std::FILE* file) {
  for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!digit && c != '\n' && c != '\r' && c != 0x1A) return false;
  }
  return true;
}

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reader stepped onto index 3 or below, or below end_of_buffer.
void reach_low_end(BitStream& stream) {
  if (stream.end_of_buffer != 0) {
    stream.end_of_stream = 1;
    // Past index 0 there is nothing left: the reader stays on index 0, which it
    // has used up, and clears it so that every further bit reads as 0.
    if (stream.byte_index < 0) {
      stream.byte_index = 0;
      stream.buffer[0] = 0;
    }
    return;
  }
  // Move the current byte and the ones behind it to the top, then fill below them.
  const std::int32_t kept = stream.byte_index + 1;
  if (kept > 0)
    std::memmove(&stream.buffer[stream.buffer_size - kept], &stream.buffer[0], static_cast<std::size_t>(kept));
  refill_buffer(stream);
  stream.byte_index = stream.buffer_size - 1;
}

inline void step_to_next_byte(BitStream& stream) {
  stream.bit_index = 8;
  --stream.byte_index;
  if (stream.byte_index <= 3 || stream.byte_index < stream.end_of_buffer) reach_low_end(stream);
}

// The next `count` bits (1 to 32), without touching total_bits.
inline std::uint32_t take_bits(BitStream& stream, std::int32_t count) {
  std::uint32_t result = 0;
  std::int32_t left = count;
  do {
    if (stream.bit_index == 0) step_to_next_byte(stream);
    const std::int32_t k = std::min(left, stream.bit_index);
    std::uint32_t v = stream.buffer[stream.byte_index] & static_cast<std::uint32_t>(putmask[stream.bit_index]);
    stream.bit_index -= k;
    v >>= stream.bit_index;
    left -= k;
    result |= v << left;
  } while (left > 0);
  return result;
}

// A count over 32: every bit is consumed and counted; the value is the last 32
// bits read, that is, the low 32 bits of the whole field.
std::uint32_t getbits_over_32(BitStream& stream, std::int32_t bit_count) {
  too_many_bits();
  count_bits(stream, static_cast<std::uint32_t>(bit_count));
  for (std::int32_t skip = bit_count - 32; skip > 0;) {
    const std::int32_t n = std::min(skip, std::int32_t{32});
    take_bits(stream, n);
    skip -= n;
  }
  return take_bits(stream, 32);
}

// Writer: the current byte is full.
void next_byte_w(BitStream& stream) {
  stream.bit_index = 8;
  --stream.byte_index;
  if (stream.byte_index < 0) empty_buffer(stream, 4);
  stream.buffer[stream.byte_index] = 0;
}

// The low `count` bits (1 to 32) of `value`, without touching total_bits.
void put_bits_raw(BitStream& stream, std::uint32_t value, std::int32_t count) {
  std::int32_t left = count;
  do {
    const std::int32_t k = std::min(left, stream.bit_index);
    const std::uint32_t piece = (value >> (left - k)) & static_cast<std::uint32_t>(putmask[k]);
    stream.buffer[stream.byte_index] |= static_cast<std::uint8_t>(piece << (stream.bit_index - k));
    stream.bit_index -= k;
    if (stream.bit_index == 0) next_byte_w(stream);
    left -= k;
  } while (left > 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

void buffer_input_file(std::FILE* file, std::unique_ptr<char[]>& buffer) {
  const AllocationLabel named("buffer");  // as the reader's own buffer
  buffer = std::make_unique_for_overwrite<char[]>(input_file_buffer);
  // Where it is refused the file keeps the buffer it has.
  std::setvbuf(file, buffer.get(), _IOFBF, input_file_buffer);
}

void open_bit_stream_r(BitStream& stream, const std::string& name, std::int32_t size) {
  std::FILE* file = open_for_reading(name);
  // An empty file passes the test too and counts as text.
  if (holds_hex_text(file)) {
    std::printf("the bit stream file %s is an ASCII file\n", name.c_str());
    stream.format = 1;
  } else {
    stream.format = 0;
    std::printf("the bit stream file %s is a BINARY file\n", name.c_str());
  }
  std::fclose(file);
  stream.file = open_for_reading(name);
  buffer_input_file(stream.file, stream.file_buffer);
  alloc_buffer(stream, size);
  stream.total_bits = 0;
  stream.position = 0;
  stream.byte_index = 0;
  stream.bit_index = 0;
  stream.direction = 0;
  stream.end_of_buffer = 0;
  stream.end_of_stream = 0;
}

void close_bit_stream_r(BitStream& stream) {
  if (stream.file != nullptr) std::fclose(stream.file);
  stream.file = nullptr;
  stream.file_buffer.reset();
  desalloc_buffer(stream);
}

void alloc_buffer(BitStream& stream, std::int32_t size) {
  const std::int32_t bytes = size < smallest_working_size ? raised_buffer_size : size;
  stream.buffer = mem_alloc_bytes(static_cast<std::size_t>(bytes), "buffer");
  stream.buffer_size = bytes;
}

void desalloc_buffer(BitStream& stream) { mem_free(stream.buffer); }

namespace {

// to[0], to[-1], .., to[1 - count] = from[0], .., from[count - 1]: eight bytes
// at a time turned round by a byte swap.
void place_reversed(const std::uint8_t* from, std::size_t count, std::uint8_t* to) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, from + i, sizeof v);
    v = __builtin_bswap64(v);
    std::memcpy(to - i - 7, &v, sizeof v);
  }
  for (; i < count; ++i) *(to - i) = from[i];
}

}  // namespace

void refill_buffer(BitStream& stream) {
  std::int32_t pos = std::min(stream.buffer_size - 2 - stream.byte_index, stream.buffer_size - 1);
  std::uint8_t* const buffer = stream.buffer.get();
  std::FILE* const file = stream.file;
  if (stream.format == 0) {
    // Byte by byte in effect: the bytes go to descending positions, and the
    // first one the file cannot give marks the end and keeps its old content.
    std::array<std::uint8_t, 4096> chunk;
    while (pos >= 0) {
      const std::size_t wanted = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(pos) + 1);
      const std::size_t got = std::fread(chunk.data(), 1, wanted, file);
      place_reversed(chunk.data(), got, buffer + pos);
      pos -= static_cast<std::int32_t>(got);
      if (got < wanted) {
        stream.end_of_buffer = pos;
        return;
      }
    }
    return;
  }
  for (; pos >= 0; --pos) {
    int high = -1;
    for (;;) {
      const int c = std::getc(file);
      if (c == EOF) {
        // The end met inside a pair: a lone high digit still enters this
        // position, which lies past the stream; an empty slot counts as 0.
        buffer[pos] = static_cast<std::uint8_t>(high < 0 ? 0 : high << 4);
        stream.end_of_buffer = pos;
        return;
      }
      const int v = hex_digit_value(c);
      if (v < 0) continue;  // line breaks and the end-of-text mark
      if (high < 0) {
        high = v;
      } else {
        buffer[pos] = static_cast<std::uint8_t>((high << 4) | v);
        break;
      }
    }
  }
}

std::uint32_t get1bit(BitStream& stream) {
  count_bits(stream, 1);
  if (stream.bit_index == 0) step_to_next_byte(stream);
  --stream.bit_index;
  return (static_cast<std::uint32_t>(stream.buffer[stream.byte_index]) >> stream.bit_index) & 1U;
}

std::uint32_t getbits_stepwise(BitStream& stream, std::int32_t bit_count) {
  if (bit_count > 32) return getbits_over_32(stream, bit_count);
  if (bit_count <= 0) return 0;  // a negative count reads nothing
  count_bits(stream, static_cast<std::uint32_t>(bit_count));
  return take_bits(stream, bit_count);
}

// Peeks without refilling: right for up to 32 bits once the first read has
// filled the buffer, because a refill always leaves four unread bytes beyond
// the current one. For a count over 32 the value is the low 32 bits of the
// field; positions below index 0 read as 0.
std::uint32_t look_ahead(BitStream& stream, std::int32_t bit_count) {
  if (bit_count > 32) too_many_bits();
  if (bit_count <= 0) return 0;
  std::int32_t byte = stream.byte_index;
  std::int32_t bit = stream.bit_index;
  if (bit_count > 32) {
    const std::int64_t skip = bit_count - 32;
    if (skip <= bit) {
      bit -= static_cast<std::int32_t>(skip);
    } else {
      const std::int64_t beyond = skip - bit;
      const std::int64_t bytes = (beyond + 7) / 8;
      byte = static_cast<std::int32_t>(std::max<std::int64_t>(byte - bytes, -1));
      bit = static_cast<std::int32_t>(bytes * 8 - beyond);
    }
    bit_count = 32;
  }
  std::uint32_t result = 0;
  std::int32_t left = bit_count;
  while (left > 0) {
    if (bit == 0) {
      bit = 8;
      --byte;
    }
    const std::int32_t k = std::min(left, bit);
    const std::uint32_t current = byte >= 0 ? stream.buffer[byte] : 0U;
    std::uint32_t v = current & static_cast<std::uint32_t>(putmask[bit]);
    bit -= k;
    v >>= bit;
    left -= k;
    result |= v << left;
  }
  return result;
}

std::uint32_t byte_ali_getbits(BitStream& stream, std::int32_t bit_count) {
  if (bit_count > 32) too_many_bits();
  const std::uint32_t misalign = stream.total_bits % 8;
  if (misalign != 0) getbits(stream, static_cast<std::int32_t>(8 - misalign));
  return getbits(stream, bit_count);
}

std::int32_t sstell(const BitStream& stream) { return static_cast<std::int32_t>(stream.total_bits); }

std::uint64_t stream_position(const BitStream& stream) { return stream.position; }

std::int32_t end_bs(const BitStream& stream) { return stream.end_of_stream; }

std::int32_t seek_sync(BitStream& stream, std::int32_t sync, std::int32_t bit_count) {
  const std::uint32_t window = bit_count >= 32 ? 0xFFFFFFFFU
                               : bit_count <= 0 ? 0U
                                                : (std::uint32_t{1} << bit_count) - 1;
  const std::uint32_t pattern = static_cast<std::uint32_t>(sync);
  const std::uint32_t misalign = stream.total_bits % 8;
  if (misalign != 0) getbits(stream, static_cast<std::int32_t>(8 - misalign));
  std::uint32_t v = getbits(stream, bit_count);
  while ((v & window) != pattern && stream.end_of_stream == 0) v = (v << 8) | getbits(stream, 8);
  return stream.end_of_stream == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Writer

void open_bit_stream_w(BitStream& stream, const std::string& name, std::int32_t size) {
  stream.file = std::fopen(name.c_str(), "wb");
  if (stream.file == nullptr) {
    std::printf("Could not create \"%s\".\n", name.c_str());
    end_process(1);
  }
  alloc_buffer(stream, size);
  stream.byte_index = stream.buffer_size - 1;
  stream.bit_index = 8;
  stream.total_bits = 0;
  stream.position = 0;
  stream.direction = 1;
  stream.end_of_buffer = 0;
  stream.end_of_stream = 0;
  stream.format = 0;
}

void close_bit_stream_w(BitStream& stream) {
  // Writes the current byte too, even when it is still empty.
  empty_buffer(stream, stream.byte_index);
  if (stream.file != nullptr) std::fclose(stream.file);
  stream.file = nullptr;
  desalloc_buffer(stream);
}

void put1bit(BitStream& stream, std::int32_t bit) {
  count_bits(stream, 1);
  stream.buffer[stream.byte_index] |= static_cast<std::uint8_t>((bit & 1) << (stream.bit_index - 1));
  if (--stream.bit_index == 0) next_byte_w(stream);
}

// A count over 32 puts all `bit_count` bits, those above the 32 of `value` as 0.
void putbits(BitStream& stream, std::uint32_t value, std::int32_t bit_count) {
  if (bit_count > 32) {
    too_many_bits();
    count_bits(stream, static_cast<std::uint32_t>(bit_count));
    for (std::int32_t zeros = bit_count - 32; zeros > 0;) {
      const std::int32_t n = std::min(zeros, std::int32_t{32});
      put_bits_raw(stream, 0, n);
      zeros -= n;
    }
    put_bits_raw(stream, value, 32);
    return;
  }
  if (bit_count <= 0) return;  // a negative count puts nothing
  count_bits(stream, static_cast<std::uint32_t>(bit_count));
  put_bits_raw(stream, value, bit_count);
}

void byte_ali_putbits(BitStream& stream, std::uint32_t value, std::int32_t bit_count) {
  if (bit_count > 32) too_many_bits();
  const std::uint32_t misalign = stream.total_bits % 8;
  if (misalign != 0) putbits(stream, 0, static_cast<std::int32_t>(8 - misalign));
  putbits(stream, value, bit_count);
}

// Taking back more than the buffer holds goes back to its top byte, no further:
// total_bits then drops by the bits actually held.
void back_track_buffer(BitStream& stream, std::int32_t bit_count) {
  if (bit_count <= 0) return;
  const std::int64_t held = std::int64_t{stream.buffer_size - 1 - stream.byte_index} * 8 + (8 - stream.bit_index);
  const std::int32_t count = static_cast<std::int32_t>(std::min<std::int64_t>(bit_count, held));
  stream.total_bits -= static_cast<std::uint32_t>(count);
  stream.position -= static_cast<std::uint64_t>(count);
  stream.byte_index += count / 8;
  const std::int32_t rest = count % 8;
  if (stream.bit_index + rest > 8) {
    ++stream.byte_index;
    stream.bit_index += rest - 8;
  } else {
    stream.bit_index += rest;
  }
  stream.buffer[stream.byte_index] &= static_cast<std::uint8_t>(clearmask[stream.bit_index]);
}

void empty_buffer(BitStream& stream, std::int32_t keep) {
  keep = std::clamp(keep, std::int32_t{0}, stream.buffer_size - 1);
  if (stream.file != nullptr)
    for (std::int32_t i = stream.buffer_size - 1; i >= keep; --i) std::putc(stream.buffer[i], stream.file);
  if (keep > 0)
    std::memmove(&stream.buffer[stream.buffer_size - keep], &stream.buffer[0], static_cast<std::size_t>(keep));
  stream.byte_index = stream.buffer_size - 1 - keep;
  stream.bit_index = 8;
}
