// The second view of the input and the step to the frame end that a header
// announces. The reader of common_bitstream.cpp never moves back and looks at
// most 32 bits ahead; this view reads the same bytes through its own handle,
// so that the frame loop can see whether a sync word stands where the current
// frame's header says the next frame begins, without disturbing the reader's
// buffer, its refills or its end-of-stream rule. It reads in blocks and keeps
// about a frame's worth, so that looking costs a few comparisons per frame.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>

#include "common.h"

namespace {

// Bytes the view holds at most; every look falls within a frame (at most
// 1729 bytes) of the last offset still wanted.
constexpr std::size_t window_bytes = 16384;
constexpr std::size_t block_bytes = 4096;

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Drops what is no longer wanted from the front of the window.
void compact(InputPeek& peek) {
  const std::uint64_t end = peek.base + peek.window.size();
  if (peek.keep <= peek.base) return;
  if (peek.keep >= end) {
    // Binary input is positioned at the wanted byte (none lies beyond the
    // input's end, which keeps base + size a byte count); text is read
    // through to it.
    peek.window.clear();
    peek.base = peek.format == 0 ? std::min(peek.keep, peek.limit) : end;
    return;
  }
  peek.window.erase(peek.window.begin(), peek.window.begin() + static_cast<std::ptrdiff_t>(peek.keep - peek.base));
  peek.base = peek.keep;
}

// Adds the next block of the input to the window; false at its end.
bool read_more(InputPeek& peek) {
  if (peek.file == nullptr || peek.taken >= peek.limit) return false;
  compact(peek);
  // Binary bytes before the window need not be read at all.
  if (peek.format == 0 && peek.taken < peek.base) {
    const std::uint64_t to = std::min(peek.base, peek.limit);
    if (to > static_cast<std::uint64_t>(LONG_MAX) || std::fseek(peek.file, static_cast<long>(to), SEEK_SET) != 0) {
      peek.limit = peek.taken;
      return false;
    }
    peek.taken = to;
    if (peek.taken >= peek.limit) return false;
  }
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, peek.limit - peek.taken));
  if (peek.format == 0) {
    const std::size_t had = peek.window.size();
    peek.window.resize(had + wanted);
    const std::size_t got = std::fread(peek.window.data() + had, 1, wanted, peek.file);
    peek.window.resize(had + got);
    peek.taken += got;
    // A short read, for whatever reason, ends what can be seen.
    if (got < wanted) peek.limit = peek.taken;
    return got > 0;
  }
  std::array<std::uint8_t, block_bytes> chunk;
  const std::size_t got = std::fread(chunk.data(), 1, wanted, peek.file);
  peek.taken += got;
  if (got < wanted) peek.limit = peek.taken;
  for (std::size_t i = 0; i < got; ++i) {
    const int digit = hex_value(chunk[i]);
    if (digit < 0) continue;  // line breaks and the end-of-text mark
    if (peek.high_digit < 0) {
      peek.high_digit = digit;
      continue;
    }
    const auto byte = static_cast<std::uint8_t>((peek.high_digit << 4) | digit);
    peek.high_digit = -1;
    // Text before the wanted bytes is read through, but not kept.
    if (peek.window.empty() && peek.base < peek.keep)
      ++peek.base;
    else
      peek.window.push_back(byte);
  }
  return got > 0;
}

}  // namespace

bool open_input_peek(InputPeek& peek, const std::string& name, std::uint8_t format) {
  peek = InputPeek{};
  peek.format = format;
  peek.window.reserve(window_bytes);
  peek.file = std::fopen(name.c_str(), "rb");
  if (peek.file == nullptr) return false;
  buffer_input_file(peek.file, peek.file_buffer);
  struct stat status {};
  if (fstat(fileno(peek.file), &status) != 0 || status.st_size < 0) {
    close_input_peek(peek);
    return false;
  }
  peek.limit = static_cast<std::uint64_t>(status.st_size);
  return true;
}

void close_input_peek(InputPeek& peek) {
  if (peek.file != nullptr) std::fclose(peek.file);
  peek.file = nullptr;
  peek.file_buffer.reset();
  peek.window.clear();
}

int peek_byte(InputPeek& peek, std::uint64_t offset) {
  if (offset < peek.keep) return -1;
  while (offset >= peek.base + peek.window.size())
    if (!read_more(peek)) return -1;
  return peek.window[static_cast<std::size_t>(offset - peek.base)];
}

void peek_forget_before(InputPeek& peek, std::uint64_t offset) { peek.keep = std::max(peek.keep, offset); }

bool peek_sync_at(InputPeek& peek, std::uint64_t offset) {
  if (peek_byte(peek, offset) != 0xFF) return false;
  return peek_byte(peek, offset + 1) >= 0xF0;
}

std::uint64_t peek_stream_length(InputPeek& peek) {
  peek_forget_before(peek, UINT64_MAX);
  while (read_more(peek)) {
  }
  return peek.base + peek.window.size();
}

std::uint64_t skip_to_announced_end(BitStream& stream, InputPeek& peek, std::uint64_t sync_start,
                                    std::int32_t frame_bytes) {
  if (frame_bytes <= 0) return 0;
  const std::uint64_t first_byte = sync_start / 8;
  peek_forget_before(peek, first_byte);
  const std::uint64_t end = sync_start + 8 * static_cast<std::uint64_t>(frame_bytes);
  const std::uint64_t at = stream_position(stream);
  if (at > end || !peek_sync_at(peek, first_byte + static_cast<std::uint64_t>(frame_bytes))) return 0;
  for (std::uint64_t left = end - at; left > 0;) {
    const auto bits = static_cast<std::int32_t>(std::min<std::uint64_t>(left, 32));
    getbits(stream, bits);
    left -= static_cast<std::uint64_t>(bits);
  }
  return end - at;
}
