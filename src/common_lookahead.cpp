// The second view of the input and the step to the frame end that a header
// announces. The reader of common_bitstream.cpp never moves back and looks at
// most 32 bits ahead; this view reads the same bytes through its own handle,
// so that the frame loop can see whether a sync word stands where the current
// frame's header says the next frame begins, without disturbing the reader's
// buffer, its refills or its end-of-stream rule.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>

#include "common.h"

namespace {

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps a made byte if it is not before the window.
void keep(InputPeek& peek, std::uint8_t byte) {
  if (peek.next >= peek.base) peek.window.push_back(byte);
  ++peek.next;
}

// Makes more stream bytes from the next piece of the input; false at its end.
bool read_more(InputPeek& peek) {
  if (peek.file == nullptr || peek.taken >= peek.limit) return false;
  // Binary bytes before the window need not be read at all.
  if (peek.format == 0 && peek.next < peek.base) {
    const std::uint64_t to = std::min(peek.base, peek.limit);
    if (to > static_cast<std::uint64_t>(LONG_MAX) || std::fseek(peek.file, static_cast<long>(to), SEEK_SET) != 0) {
      peek.limit = peek.taken;
      return false;
    }
    peek.taken = peek.next = to;
    if (peek.taken >= peek.limit) return false;
  }
  std::array<std::uint8_t, 4096> chunk;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), peek.limit - peek.taken));
  const std::size_t got = std::fread(chunk.data(), 1, wanted, peek.file);
  peek.taken += got;
  // A short read, for whatever reason, ends what can be seen.
  if (got < wanted) peek.limit = peek.taken;
  for (std::size_t i = 0; i < got; ++i) {
    if (peek.format == 0) {
      keep(peek, chunk[i]);
      continue;
    }
    const int digit = hex_value(chunk[i]);
    if (digit < 0) continue;  // line breaks and the end-of-text mark
    if (peek.high_digit < 0) {
      peek.high_digit = digit;
    } else {
      keep(peek, static_cast<std::uint8_t>((peek.high_digit << 4) | digit));
      peek.high_digit = -1;
    }
  }
  return got > 0;
}

}  // namespace

bool open_input_peek(InputPeek& peek, const std::string& name, std::uint8_t format) {
  peek = InputPeek{};
  peek.format = format;
  peek.file = std::fopen(name.c_str(), "rb");
  if (peek.file == nullptr) return false;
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
  peek.window.clear();
}

int peek_byte(InputPeek& peek, std::uint64_t offset) {
  if (offset < peek.base) return -1;
  while (peek.next <= offset)
    if (!read_more(peek)) return -1;
  return peek.window[static_cast<std::size_t>(offset - peek.base)];
}

void peek_forget_before(InputPeek& peek, std::uint64_t offset) {
  if (offset <= peek.base) return;
  if (offset < peek.next)
    peek.window.erase(peek.window.begin(), peek.window.begin() + static_cast<std::ptrdiff_t>(offset - peek.base));
  else
    peek.window.clear();
  peek.base = offset;
}

bool peek_sync_at(InputPeek& peek, std::uint64_t offset) {
  if (peek_byte(peek, offset) != 0xFF) return false;
  return peek_byte(peek, offset + 1) >= 0xF0;
}

std::uint64_t peek_stream_length(InputPeek& peek) {
  peek_forget_before(peek, UINT64_MAX);
  while (read_more(peek)) {
  }
  return peek.next;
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
