// Runs of fields read from the bit reader's buffer at once, for the fast
// decoding paths: the same bits, in the same order, as one getbits call per
// field, without the checks that getbits makes for every field.
//
// When bit_run_fits(stream, bits) holds, every getbits call that takes those
// bits would use the single-load path of getbits (common.h): no field reaches
// the buffer's refill or end positions. A run begun there takes the same
// bits, and end_bit_run leaves the stream exactly as those getbits calls
// would. Taking more bits than were asked for is not allowed.
//
// The bits are held in a register: one 8-byte load serves the fields until
// fewer bits are left than the next one needs. The register is rotated left
// by each field, so that the field lands in its low bits and the bits after
// it stand on top. A load is made only where a field begins.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common.h"

struct BitRun {
  const std::uint8_t* current = nullptr;  // the stream's current byte when the run began
  std::uint64_t bits = 0;                 // the loaded bits, the next one on top
  std::uint32_t left = 0;                 // unread bits on top of `bits`
  std::uint32_t end = 0;                  // offset from the top of `current` just behind the loaded bits
  std::uint32_t start = 0;                // offset when the run began
};

// The most bits that a run begun now may take (see bit_run_fits); below 0
// where not even an empty run may begin.
inline std::int64_t bit_run_room(const BitStream& stream) {
  if (!stream.buffer || stream.bit_index < 0 || stream.bit_index > 8 || stream.byte_index >= stream.buffer_size)
    return -1;
  // The byte that holds the last bit (as in getbits), byte_index - ((bits +
  // 7 - bit_index) >> 3), must stay at 8 or above (the loads reach 8 bytes
  // below it, also for a field of 0 bits at the end of the run) and at the
  // end of the buffer's data or above.
  const std::int64_t lowest = stream.end_of_buffer > 8 ? stream.end_of_buffer : 8;
  return 8 * (std::int64_t{stream.byte_index} - lowest) + stream.bit_index;
}

inline bool bit_run_fits(const BitStream& stream, std::uint32_t bits) {
  return bits <= (1U << 24) && std::int64_t{bits} <= bit_run_room(stream);
}

// Bits from offset `at` on: the buffer holds the stream backwards, so a
// little-endian load of the eight bytes ending at a byte has that byte on top.
inline void bit_run_load(BitRun& run, std::uint32_t at) {
  std::uint64_t word = 0;
  std::memcpy(&word, run.current - (at >> 3) - 7, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  run.bits = word << (at & 7);
  run.left = 64 - (at & 7);
  run.end = (at & ~7u) + 64;
}

inline BitRun begin_bit_run(const BitStream& stream) {
  BitRun run;
  run.current = &stream.buffer[static_cast<std::size_t>(stream.byte_index)];
  run.start = static_cast<std::uint32_t>(8 - stream.bit_index);
  bit_run_load(run, run.start);
  return run;
}

// Bits from the top of the run's first byte to the next bit to take.
inline std::uint32_t bit_run_offset(const BitRun& run) { return run.end - run.left; }

// Makes sure that the next `count` bits (at most 57) are loaded.
inline void bit_run_need(BitRun& run, std::uint32_t count) {
  if (count > run.left) [[unlikely]]
    bit_run_load(run, bit_run_offset(run));
}

// The next `count` bits (0 to 32, loaded by bit_run_need); `mask` = 2^count - 1.
inline std::uint32_t bit_run_take(BitRun& run, std::uint32_t count, std::uint64_t mask) {
  run.bits = std::rotl(run.bits, static_cast<int>(count));
  run.left -= count;
  return static_cast<std::uint32_t>(run.bits & mask);
}

// The next 64 - `shift` bits (1 to 57, loaded by bit_run_need), left in the run.
inline std::uint64_t bit_run_peek_top(const BitRun& run, std::uint32_t shift) { return run.bits >> shift; }

// Moves past the next `count` bits (0 to 57, loaded by bit_run_need),
// shifting them out of the top: after a peek, for fields whose widths
// depend on what was read.
inline void bit_run_skip(BitRun& run, std::uint32_t count) {
  run.bits <<= count;
  run.left -= count;
}

// The next `count` bits as bit_run_take gives them, shifting the field out
// of the top instead of rotating it round: the taken bits are dropped.
// `shift` = 64 - count, count 1 to 32.
inline std::uint64_t bit_run_take_top(BitRun& run, std::uint32_t count, std::uint32_t shift) {
  const std::uint64_t field = bit_run_peek_top(run, shift);
  bit_run_skip(run, count);
  return field;
}

// Three fields of `count` bits (1 to 19) from the top, as three calls of
// bit_run_take_top; `shift` = 64 - count and `all` = 3 * count.
inline void bit_run_take3_top(BitRun& run, std::uint32_t count, std::uint32_t shift, std::uint32_t all,
                              std::uint64_t& first, std::uint64_t& second, std::uint64_t& third) {
  const std::uint64_t next = run.bits << count;
  first = run.bits >> shift;
  second = next >> shift;
  third = (next << count) >> shift;
  run.bits <<= all;
  run.left -= all;
}

// Three fields of `count` bits, loaded together, with one count of what is left.
inline void bit_run_take3(BitRun& run, std::uint32_t count, std::uint64_t mask, std::uint32_t& first,
                          std::uint32_t& second, std::uint32_t& third) {
  const int turn = static_cast<int>(count);
  run.bits = std::rotl(run.bits, turn);
  first = static_cast<std::uint32_t>(run.bits & mask);
  run.bits = std::rotl(run.bits, turn);
  second = static_cast<std::uint32_t>(run.bits & mask);
  run.bits = std::rotl(run.bits, turn);
  third = static_cast<std::uint32_t>(run.bits & mask);
  run.left -= 3 * count;
}

// Puts the run's position back into the stream. A read never leaves a fully
// used byte behind with 8 bits: it stays current with bit_index 0.
inline void end_bit_run(BitStream& stream, const BitRun& run) {
  const std::uint32_t offset = bit_run_offset(run);
  const std::uint32_t taken = offset - run.start;
  if (taken == 0) return;
  count_bits(stream, taken);
  const auto bytes = static_cast<std::int32_t>(offset >> 3);
  const auto rest = static_cast<std::int32_t>(offset & 7);
  if (rest == 0) {
    stream.byte_index -= bytes - 1;
    stream.bit_index = 0;
  } else {
    stream.byte_index -= bytes;
    stream.bit_index = 8 - rest;
  }
}

// Puts the stream where a run begun at `run` leaves it after taking `bits`
// bits (within what bit_run_fits allowed), for bits read some other way.
inline void end_bit_run_after(BitStream& stream, BitRun run, std::uint32_t bits) {
  run.end = run.start + bits;
  run.left = 0;
  end_bit_run(stream, run);
}
