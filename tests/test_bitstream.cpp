/*
 * Checks reading and writing files bit by bit through the BitStream functions: first the reader,
 * then opening, the writer, and a round trip through both. Reader tests write a small file into a
 * TempDir, open a stream on it and compare values, bit counts, the end flag and sometimes the
 * stream's own fields. Writer tests must close the stream before reading the file back, because
 * closing puts out what the buffer still holds. Expected positions rest on one layout: the buffer
 * is used from its highest index downwards, and four bytes are carried over at a refill or flush.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common.h"
#include "support.h"

using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;
using testing_support::write_text;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests compare captured output with several copies of this joined together, so the number of
// messages counts too. One call of byte_ali_getbits or byte_ali_putbits with a count above 32
// gives two copies.
const std::string too_many = "Cannot read or write more than 32 bits at a time.\n";

// Opens for reading and returns what the opening printed.
std::string open_reader(BitStream& stream, const std::string& path, std::int32_t size) {
  // gtest allows a single stdout capture at a time, so no capture may be running when this is
  // called. If the opening threw, the capture would stay active; the test of failing openings
  // therefore runs its own.
  testing::internal::CaptureStdout();
  open_bit_stream_r(stream, path, size);
  return testing::internal::GetCapturedStdout();
}

Bytes read_bytes(BitStream& stream, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(getbits(stream, 8)));
  return out;
}

// `count` bits of `data` from bit `pos` on, most significant first.
std::uint32_t reference_bits(const Bytes& data, std::size_t pos, int count) {
  // A slow bit-by-bit model that shares no code with the reader. With data A5 3C, pos 3 and count
  // 8 it takes 00101 from the first byte and 001 from the second, giving 0x29. A count of 0 gives
  // 0; pos + count must not exceed the bits in data, as nothing checks it.
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i, ++pos) v = (v << 1) | ((data[pos / 8] >> (7 - pos % 8)) & 1U);
  return v;
}

std::uint32_t test_seed() {
  // Base 0 lets the variable hold decimal or 0x-prefixed hexadecimal. Text that is not a number
  // gives seed 0. Without the variable each call draws a new seed, so a test must call this once
  // and keep the result.
  if (const char* env = std::getenv("MUSICOUT_TEST_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(env, nullptr, 0));
  return std::random_device{}();
}

// Bytes that are not hexadecimal text, each distinct from 0.
Bytes binary_data(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  return data;
}

// While an object of this type lives, ending the process is turned into a ProcessEnd exception
// that a test can catch. The destructor switches this off again even when the test leaves early;
// it sets false rather than the earlier state, so nested objects would not work.
struct EndProcessThrows {
  EndProcessThrows() { set_end_process_throws(true); }
  ~EndProcessThrows() { set_end_process_throws(false); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Reader

TEST(BitReader, ClassifiesHexTextAndBinaryAndDecodesBoth) {
  struct Case {
    const char* label;
    std::string content;
    bool text;
    Bytes bytes;  // what the reader hands out
  };
  // Some literals are split in two because a \x escape takes in every hexadecimal digit that
  // follows: "\x1a6789" would be read as one oversized character. For text the expected bytes are
  // the decoded digit pairs; for binary they are the file's own characters, line breaks and blanks
  // included.
  const std::vector<Case> cases = {
      {"capital digits with CRLF", "FF\r\nFD", true, {255, 253}},
      {"LF, CR and the end-of-text mark are passed over", "01\n23\r45\x1a" "6789ABCDEF", true,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {"line break between the two digits of a byte", "F\r\nF", true, {255}},
      {"small letters", "ff\r\nfd", false, {'f', 'f', '\r', '\n', 'f', 'd'}},
      {"one blank as the last byte", "FFFD ", false, {'F', 'F', 'F', 'D', ' '}},
      {"tab", "FF\tFD", false, {'F', 'F', '\t', 'F', 'D'}},
      {"starts with a sync byte", "\xff\xf0" "00", false, {0xFF, 0xF0, '0', '0'}},
      {"empty file", "", true, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file("stream");
    write_text(path, c.content);
    BitStream stream;
    const std::string out = open_reader(stream, path, 4096);
    EXPECT_EQ(out, "the bit stream file " + path + (c.text ? " is an ASCII file\n" : " is a BINARY file\n"));
    EXPECT_EQ(stream.format, c.text ? 1 : 0);
    EXPECT_EQ(read_bytes(stream, c.bytes.size()), c.bytes);
    // Exactly the expected bytes have been taken, so the flag must still be down, even for the
    // empty file where nothing was read.
    EXPECT_EQ(end_bs(stream), 0);
    close_bit_stream_r(stream);
  }
}

TEST(BitReader, OddDigitCountLastDigitOnlyEntersTheBytePastTheEnd) {
  TempDir dir;
  write_text(dir.file("odd"), "AB\nC\n");
  BitStream stream;
  open_reader(stream, dir.file("odd"), 4096);
  EXPECT_EQ(getbits(stream, 8), 0xABU);
  // Not a byte of the stream: the lone digit in the high half, 0 below it.
  EXPECT_EQ(getbits(stream, 8), 0xC0U);
  EXPECT_EQ(end_bs(stream), 0);
  // The eight bits of the byte past the end were taken without raising the flag. The ninth bit
  // makes the reader step to the next index, and that step raises it.
  get1bit(stream);
  EXPECT_EQ(end_bs(stream), 1);
  close_bit_stream_r(stream);
}

// The flag rises when the reader steps onto index E - 1 or index 3, whichever
// is higher, E being the index of the first failed read.
TEST(BitReader, EndFlagRisesWhereTheEndPositionSays) {
  struct Case {
    const char* label;
    std::size_t file_size;
    std::int32_t buffer_size;
    std::vector<int> before;  // handed out before the flag: file byte index, or -1 for a 0 byte
    int flag_byte;            // the byte whose first bit raises the flag, coded the same way
  };
  // Builds the file byte indices 0 to n - 1 followed by the extra codes, so upto(4, {-1}) stands
  // for bytes 0, 1, 2, 3 and then one 0 byte.
  auto upto = [](int n, std::initializer_list<int> more = {}) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    v.insert(v.end(), more);
    return v;
  };
  // In a 16-byte buffer file byte i lands on index 15 - i. Four bytes fill 15 to 12, so E is 11
  // and the flag rises on 10. Thirteen bytes reach index 3, so E is 2, but the flag already rises
  // on 3, which holds byte 12. With 15 or 16 bytes the refill moves indices 3 to 0 up to 15 to 12;
  // nothing new arrives at 11 and 10, which still hold bytes 4 and 5 from the first filling.
  const std::vector<Case> cases = {
      {"E 11: last byte, the byte at E, flag on E - 1", 4, 16, upto(4, {-1}), -1},
      {"E 3: flag on E itself", 12, 16, upto(12), -1},
      {"E 2: flag on index 3 while data is left", 13, 16, upto(12), 12},
      {"E 1: flag on index 3 while data is left", 14, 16, upto(12), 12},
      {"first failed read at index 0: the moved position and E are handed out", 15, 16,
       upto(12, {12, 13, 14, -1, 4}), 5},
      {"end met by the second refill", 16, 16, upto(12, {12, 13, 14, 15, 4}), 5},
      {"decoder's buffer size", 100, 4096, upto(100, {-1}), -1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes data = binary_data(c.file_size);
    auto value = [&](int coded) { return coded < 0 ? std::uint8_t{0} : data[static_cast<std::size_t>(coded)]; };
    write_file(dir.file("stream"), data);
    BitStream stream;
    open_reader(stream, dir.file("stream"), c.buffer_size);
    Bytes expected;
    for (int coded : c.before) expected.push_back(value(coded));
    EXPECT_EQ(read_bytes(stream, expected.size()), expected);
    EXPECT_EQ(end_bs(stream), 0);
    // The flag is checked between the first bit and the other seven, which pins the rise to that
    // very bit. Shifting the first bit to the top then rebuilds the whole byte for comparison.
    const std::uint32_t first = get1bit(stream);
    EXPECT_EQ(end_bs(stream), 1);
    EXPECT_EQ((first << 7) | getbits(stream, 7), value(c.flag_byte));
    close_bit_stream_r(stream);
  }
}

TEST(BitReader, WholeFrameAtTheEndLeavesTheFlagToTheNextSeekSync) {
  Bytes frame = binary_data(20);
  frame[0] = 0xFF;
  frame[1] = 0xFD;
  TempDir dir;
  write_file(dir.file("frame"), frame);
  BitStream stream;
  open_reader(stream, dir.file("frame"), 4096);
  ASSERT_EQ(seek_sync(stream, 4095, 12), 1);
  // The sync took 12 of the 160 bits, leaving 148: four reads of 32 and one of 20. Splitting them
  // keeps each count within the 32-bit limit.
  for (int left = 20 * 8 - 12; left > 0; left -= 32) getbits(stream, std::min(left, 32));
  EXPECT_EQ(sstell(stream), 160);
  EXPECT_EQ(end_bs(stream), 0);
  // The search starts on a byte boundary at bit 160 and takes a 12-bit window: the byte just past
  // the frame and four bits of the next one. Bit 168 raises the flag, so the result is 0 and the
  // count is 172.
  EXPECT_EQ(seek_sync(stream, 4095, 12), 0);
  EXPECT_EQ(sstell(stream), 172);
  EXPECT_EQ(end_bs(stream), 1);
  close_bit_stream_r(stream);
}

TEST(BitReader, SeekSyncAlignsAndSearchesWholeBytes) {
  Bytes match_past_the_end = binary_data(16);
  match_past_the_end[4] = 0xFF;  // handed out again as the byte at E, then 0xF? on E - 1
  match_past_the_end[5] = 0xF0;
  struct Case {
    const char* label;
    Bytes bytes;
    std::int32_t buffer_size;
    std::int32_t read_first;
    std::int32_t found;
    std::int32_t bits_after;
  };
  // bits_after adds up the bits read first, the alignment, 12 bits for the first window and 8 for
  // each further byte. After 3 bits that is 3 + 5 + 12 = 20; two bytes passed over give 12 + 16 =
  // 28. For 15, 255, 0 the search goes on until the window ends at bit 36, as the flag rises at
  // bit 32. In the last case 96 bits and the four carried bytes reach bit 128, and the matching
  // window ends at 140.
  const std::vector<Case> cases = {
      {"255 240 at the start", {255, 240}, 4096, 0, 1, 12},
      {"255 255 at the start", {255, 255}, 4096, 0, 1, 12},
      {"3 bits read: 5 alignment bits first", {0x00, 0xFF, 0xF0}, 4096, 3, 1, 20},
      {"passes over whole bytes", {0x12, 0x34, 0xFF, 0xF3}, 4096, 0, 1, 28},
      {"twelve ones four bits into a byte are not found", {15, 255, 0}, 4096, 0, 0, 36},
      {"empty file", {}, 4096, 0, 0, 12},
      {"the flag decides even when the last window matched", match_past_the_end, 16, 96, 0, 140},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir.file("stream"), c.bytes);
    BitStream stream;
    open_reader(stream, dir.file("stream"), c.buffer_size);
    for (std::int32_t left = c.read_first; left > 0; left -= 32) getbits(stream, std::min(left, 32));
    EXPECT_EQ(seek_sync(stream, 4095, 12), c.found);
    EXPECT_EQ(sstell(stream), c.bits_after);
    // In these cases the search ends either with a match or with the flag up, so the flag is the
    // opposite of the result.
    EXPECT_EQ(end_bs(stream), 1 - c.found);
    close_bit_stream_r(stream);
  }
}

TEST(BitReader, ZeroAndNegativeCountsLeaveTheStreamAsItWas) {
  TempDir dir;
  write_file(dir.file("stream"), {0xC5, 0x3A, 0xFF});
  BitStream stream;
  open_reader(stream, dir.file("stream"), 4096);
  // Copies the four fields a read may change, so a later call can be compared with the earlier
  // state.
  auto state = [&] { return std::tuple(stream.total_bits, stream.byte_index, stream.bit_index, stream.end_of_buffer); };
  // The first pass runs before any bit has been taken, the second after one whole byte, where the
  // position rests at the end of that byte.
  for (int step = 0; step < 2; ++step) {
    const auto before = state();
    EXPECT_EQ(getbits(stream, 0), 0U);
    EXPECT_EQ(getbits(stream, -7), 0U);
    EXPECT_EQ(look_ahead(stream, -1), 0U);
    EXPECT_EQ(state(), before);
    getbits(stream, 8);
  }
  // Taking the last bit of a byte does not step yet.
  EXPECT_EQ(stream.byte_index, 4094);
  EXPECT_EQ(stream.bit_index, 0);
  // This read makes the delayed step to the third byte, 0xFF, and returns its upper four bits.
  EXPECT_EQ(getbits(stream, 4), 0xFU);
  close_bit_stream_r(stream);
}

TEST(BitReader, CountOver32ConsumesAllAndReturnsTheLow32Bits) {
  TempDir dir;
  write_file(dir.file("stream"), {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
  const std::uint64_t first48 = 0xFF123456789AULL;
  // The 33 bits are the top of the 48, hence the shift by 15; the cast then drops the first of
  // them and keeps the low 32.
  const auto low32_of_first33 = static_cast<std::uint32_t>(first48 >> 15);
  BitStream stream;
  open_reader(stream, dir.file("stream"), 4096);
  getbits(stream, 8);
  testing::internal::CaptureStdout();
  EXPECT_EQ(look_ahead(stream, 33), low32_of_first33);
  EXPECT_EQ(sstell(stream), 8);
  EXPECT_EQ(getbits(stream, 33), low32_of_first33);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), too_many + too_many);
  EXPECT_EQ(sstell(stream), 8 + 33);
  // The stream stands at bit 41, and 15 bits lead to bit 56. They are the low 15 bits of 0x789A,
  // whose top bit is 0, so the value is unchanged.
  EXPECT_EQ(getbits(stream, 15), 0x789AU);

  getbits(stream, 1);
  testing::internal::CaptureStdout();
  // 7 alignment bits, then 0xDE and 28 bits past the data: the last 32 are E0000000.
  EXPECT_EQ(byte_ali_getbits(stream, 36), 0xE0000000U);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), too_many + too_many);
  EXPECT_EQ(sstell(stream), 64 + 36);
  close_bit_stream_r(stream);
}

TEST(BitReader, ByteAlignedReadSkipsToTheNextBoundaryOnly) {
  TempDir dir;
  write_file(dir.file("stream"), {0xA5, 0x3C, 0x7E, 0x81});
  BitStream stream;
  open_reader(stream, dir.file("stream"), 4096);
  getbits(stream, 3);
  // From bit 3, five bits are skipped to reach the second byte. The next call already starts on a
  // boundary at bit 16, skips nothing and takes 7E and the upper half of 81.
  EXPECT_EQ(byte_ali_getbits(stream, 8), 0x3CU);
  EXPECT_EQ(sstell(stream), 16);
  EXPECT_EQ(byte_ali_getbits(stream, 12), 0x7E8U);
  EXPECT_EQ(sstell(stream), 28);
  close_bit_stream_r(stream);
}

// Fields of every width, in binary and in text with line breaks anywhere,
// across many refills of small and large buffers; look_ahead must agree with
// the getbits that follows it.
TEST(BitReader, FieldsAcrossRefillsMatchTheBytes) {
  const std::uint32_t seed = test_seed();
  std::cout << "seed " << seed << " (set MUSICOUT_TEST_SEED to replay)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Bytes data(700);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  // 0xFF is no hexadecimal digit, so the binary file cannot be taken for text whatever the random
  // bytes are.
  data[0] = 0xFF;
  std::string text;
  const char* breaks[] = {"\n", "\r\n", "\r", "\x1a"};
  // The high digit goes first. A break may follow any digit, so it can also fall between the two
  // digits of one byte.
  for (std::uint8_t b : data)
    for (int digit : {b >> 4, b & 15}) {
      text += "0123456789ABCDEF"[digit];
      if (random() % 8 == 0) text += breaks[random() % 4];
    }
  TempDir dir;
  write_file(dir.file("binary"), data);
  write_text(dir.file("text"), text);
  for (const char* name : {"binary", "text"})
    for (std::int32_t size : {1, 8, 9, 13, 4096}) {
      SCOPED_TRACE(std::string(name) + ", buffer " + std::to_string(size));
      BitStream stream;
      open_reader(stream, dir.file(name), size);
      ASSERT_EQ(stream.format, std::string(name) == "text" ? 1 : 0);
      std::size_t pos = 0;
      // The widths run through 0 to 32 and then one get1bit, 529 bits a round. The loop stops once
      // fewer than 32 bits remain, so neither reference_bits nor the reader goes past the data.
      for (int i = 0; pos + 32 <= data.size() * 8; ++i) {
        const int width = i % 34;  // 33 stands for get1bit
        if (width == 33) {
          ASSERT_EQ(get1bit(stream), reference_bits(data, pos, 1)) << "at bit " << pos;
          pos += 1;
          continue;
        }
        const std::uint32_t expected = reference_bits(data, pos, width);
        // The first two passes, with widths 0 and 1, both stand at bit 0 and skip this check.
        // look_ahead is first compared at bit 1 with width 2.
        if (pos > 0) {
          ASSERT_EQ(look_ahead(stream, width), expected) << "at bit " << pos;
        }
        ASSERT_EQ(sstell(stream), static_cast<std::int32_t>(pos));
        ASSERT_EQ(getbits(stream, width), expected) << "at bit " << pos << ", width " << width;
        pos += static_cast<std::size_t>(width);
      }
      close_bit_stream_r(stream);
    }
}

// Files as long as the buffer leave data at index 0, which the reader hands
// out before it runs below the buffer.
TEST(BitReader, ReadingFarPastTheEndStaysSafeAndGivesZeros) {
  TempDir dir;
  for (std::int32_t size : {8, 4096}) {
    SCOPED_TRACE(size);
    write_file(dir.file("stream"), binary_data(static_cast<std::size_t>(size)));
    BitStream stream;
    open_reader(stream, dir.file("stream"), size);
    std::uint32_t last = 1;
    // Each pass takes 33 bits, so the reads keep shifting against the byte boundaries. Only the
    // last pass is kept in the result, because early ones still return file data.
    for (int i = 0; i < 300000; ++i) last = getbits(stream, 32) | get1bit(stream);
    EXPECT_EQ(last, 0U);
    EXPECT_EQ(end_bs(stream), 1);
    EXPECT_EQ(sstell(stream), 300000 * 33);
    // However far the reading goes, the index must stay inside the buffer.
    EXPECT_GE(stream.byte_index, 0);
    EXPECT_EQ(look_ahead(stream, 32), 0U);
    EXPECT_EQ(seek_sync(stream, 4095, 12), 0);
    EXPECT_EQ(byte_ali_getbits(stream, 32), 0U);
    // The capture only keeps the messages about counts over 32 out of the test output; their text
    // is not compared here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(getbits(stream, 1 << 20), 0U);
    EXPECT_EQ(look_ahead(stream, 0x7FFFFFFF), 0U);
    testing::internal::GetCapturedStdout();
    close_bit_stream_r(stream);
  }
}

TEST(BitReader, BitCountWrapsModulo2To32) {
  TempDir dir;
  write_file(dir.file("stream"), binary_data(16));
  BitStream stream;
  open_reader(stream, dir.file("stream"), 4096);
  // Setting the count by hand reaches the wrap without reading gigabytes. The place in the buffer
  // does not move with it. 0x7FFFFFF0 + 32 is 0x80000010, which sstell returns as a negative
  // number.
  stream.total_bits = 0x7FFFFFF0U;
  getbits(stream, 32);
  EXPECT_EQ(sstell(stream), INT32_MIN + 16);
  stream.total_bits = 0xFFFFFFFDU;  // 3 bits short of a byte boundary
  getbits(stream, 4);
  EXPECT_EQ(sstell(stream), 1);
  // Alignment follows the count, not the place in the buffer: 0xFFFFFFFD + 4 wraps to 1, so seven
  // bits are skipped to reach 8. A count of 0 aligns and reads nothing.
  EXPECT_EQ(byte_ali_getbits(stream, 0), 0U);
  EXPECT_EQ(sstell(stream), 8);
  close_bit_stream_r(stream);
}

TEST(BitStreamOpen, MissingInputOrUncreatableOutputEndsWithStatus1) {
  // Must come before the openings, otherwise a failed one would end the whole test program instead
  // of throwing.
  EndProcessThrows throws;
  TempDir dir;
  const std::string missing = dir.file("missing");
  const std::string uncreatable = dir.file("no-such-folder/out");
  BitStream stream;
  testing::internal::CaptureStdout();
  try {
    open_bit_stream_r(stream, missing, 4096);
    ADD_FAILURE() << "open_bit_stream_r returned";
  } catch (const ProcessEnd& end) {
    EXPECT_EQ(end.status, 1);
  }
  try {
    open_bit_stream_w(stream, uncreatable, 4096);
    ADD_FAILURE() << "open_bit_stream_w returned";
  } catch (const ProcessEnd& end) {
    EXPECT_EQ(end.status, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not find \"" + missing + "\".\nCould not create \"" + uncreatable + "\".\n");
}

// Five bytes are the least with which the refill (four bytes moved up) and
// the flush (four kept) make progress: smaller sizes are raised to 8, the
// others kept as asked.
TEST(BitStreamOpen, BufferSizesOfFiveAndMoreAreKept) {
  TempDir dir;
  write_file(dir.file("in"), {0x00, 0x11});
  for (const auto& [asked, got] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {-3, 8}, {0, 8}, {1, 8}, {4, 8}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {4096, 4096}}) {
    BitStream in;
    testing::internal::CaptureStdout();
    open_bit_stream_r(in, dir.file("in"), asked);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(in.buffer_size, got) << "reader asked for " << asked;
    close_bit_stream_r(in);
    BitStream out;
    open_bit_stream_w(out, dir.file("out"), asked);
    EXPECT_EQ(out.buffer_size, got) << "writer asked for " << asked;
    // The writer fills the buffer from the top down, so a fresh one stands on its highest index.
    EXPECT_EQ(out.byte_index, got - 1);
    close_bit_stream_w(out);
  }
}

// ---------------------------------------------------------------------------
// Writer

TEST(BitWriter, WritesTheBitsAndOneByteBeyondTheLastWholeByte) {
  // The callback in put makes the calls between opening and closing; file is the complete content
  // expected afterwards.
  struct Case {
    const char* label;
    std::function<void(BitStream&)> put;
    Bytes file;
  };
  // Closing writes total / 8 + 1 bytes, so a whole number of bytes is followed by a 0, and even an
  // empty stream gives one byte. In the row on low bits the calls add 1, 1111, 0 and 00, which
  // make F8; the count of -3 adds nothing. In the last row 16 ones lose 5 and get 5 zeros, giving
  // FF E0.
  const std::vector<Case> cases = {
      {"open and close", [](BitStream&) {}, {0}},
      {"4095 in 12 bits", [](BitStream& s) { putbits(s, 4095, 12); }, {0xFF, 0xF0}},
      {"16 bits", [](BitStream& s) { putbits(s, 0xABCD, 16); }, {0xAB, 0xCD, 0}},
      {"32 bits", [](BitStream& s) { putbits(s, 0x89ABCDEF, 32); }, {0x89, 0xAB, 0xCD, 0xEF, 0}},
      {"only the lowest bit of put1bit and the low bits of putbits",
       [](BitStream& s) {
         put1bit(s, 3);
         putbits(s, 255, 4);
         put1bit(s, 2);
         putbits(s, 0xFFFFFFFC, 2);
         putbits(s, 0xFFFFFFFF, -3);
       },
       {0xF8, 0}},
      {"byte_ali_putbits after 3 bits pads 5 zeros",
       [](BitStream& s) {
         for (int i = 0; i < 3; ++i) put1bit(s, 1);
         byte_ali_putbits(s, 0xAB, 8);
       },
       {0xE0, 0xAB, 0}},
      {"byte_ali_putbits on a boundary pads nothing",
       [](BitStream& s) {
         putbits(s, 0x5A, 8);
         byte_ali_putbits(s, 3, 2);
       },
       {0x5A, 0xC0}},
      {"bits taken back are cleared",
       [](BitStream& s) {
         putbits(s, 0xFFFF, 16);
         back_track_buffer(s, 5);
         putbits(s, 0, 5);
       },
       {0xFF, 0xE0, 0}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BitStream stream;
    open_bit_stream_w(stream, dir.file("out"), 4096);
    c.put(stream);
    close_bit_stream_w(stream);
    EXPECT_EQ(read_file(dir.file("out")), c.file);
  }
}

TEST(BitWriter, BackTrackRightAfterOpeningRestoresTheStart) {
  TempDir dir;
  BitStream stream;
  open_bit_stream_w(stream, dir.file("out"), 4096);
  putbits(stream, 4095, 12);
  back_track_buffer(stream, 12);
  // Taking back all 12 bits must restore the state of a fresh stream: highest index, eight free
  // bits in it and a cleared byte.
  EXPECT_EQ(stream.total_bits, 0U);
  EXPECT_EQ(stream.byte_index, 4095);
  EXPECT_EQ(stream.bit_index, 8);
  EXPECT_EQ(stream.buffer[4095], 0);
  close_bit_stream_w(stream);
  EXPECT_EQ(read_file(dir.file("out")), Bytes{0});
}

TEST(BitWriter, EightByteBufferFlushesFourBytesAtThe64thBit) {
  TempDir dir;
  BitStream stream;
  open_bit_stream_w(stream, dir.file("out"), 8);
  putbits(stream, 0x01234567, 32);
  // These are the upper 31 bits of the second word, which stops one bit short of a full buffer, so
  // nothing may be written yet.
  putbits(stream, 0x89ABCDEF >> 1, 31);
  EXPECT_EQ(std::ftell(stream.file), 0);
  put1bit(stream, 1);
  // The flush comes with the bit that fills the buffer, not with the one after it. Four bytes go
  // out, the other four move to indices 7 to 4, and writing goes on at index 3.
  EXPECT_EQ(std::ftell(stream.file), 4);
  EXPECT_EQ(stream.byte_index, 3);
  put1bit(stream, 1);
  EXPECT_EQ(stream.buffer[3], 0x80);
  close_bit_stream_w(stream);
  EXPECT_EQ(read_file(dir.file("out")), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x80}));
}

TEST(BitWriter, The32BitsKeptByAFlushCanBeTakenBack) {
  TempDir dir;
  BitStream stream;
  open_bit_stream_w(stream, dir.file("out"), 8);
  putbits(stream, 0x01234567, 32);
  putbits(stream, 0x89ABCDEF, 32);
  // The 64th bit has already flushed the first word to the file. The second word is still in the
  // buffer, so it can be replaced; 32 bits is the most that is certain to be there right after a
  // flush.
  back_track_buffer(stream, 32);
  putbits(stream, 0xDEADBEEF, 32);
  close_bit_stream_w(stream);
  EXPECT_EQ(read_file(dir.file("out")), (Bytes{0x01, 0x23, 0x45, 0x67, 0xDE, 0xAD, 0xBE, 0xEF, 0}));
}

TEST(BitWriter, TakingBackMoreThanTheBufferHoldsStopsAtItsTop) {
  TempDir dir;
  BitStream stream;
  open_bit_stream_w(stream, dir.file("out"), 8);
  putbits(stream, 0xFFFF, 16);
  // Only 16 bits are there to take back. The count drops by those, not by 1000, and the stream
  // returns to its start.
  back_track_buffer(stream, 1000);
  EXPECT_EQ(stream.total_bits, 0U);
  EXPECT_EQ(stream.byte_index, 7);
  EXPECT_EQ(stream.bit_index, 8);
  putbits(stream, 0x81, 8);
  close_bit_stream_w(stream);
  EXPECT_EQ(read_file(dir.file("out")), (Bytes{0x81, 0}));
}

TEST(BitWriter, CountOver32PutsZerosAboveTheValue) {
  TempDir dir;
  BitStream stream;
  open_bit_stream_w(stream, dir.file("out"), 8);
  testing::internal::CaptureStdout();
  putbits(stream, 0xFFFFFFFF, 40);
  put1bit(stream, 1);
  byte_ali_putbits(stream, 0x12345678, 33);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), too_many + too_many + too_many);
  // 40 bits, then one bit with 7 bits of padding, then 33 bits: 81 in all, so closing writes 11
  // bytes.
  EXPECT_EQ(stream.total_bits, 40U + 8 + 33);
  close_bit_stream_w(stream);
  // The 40-bit field is eight zeros and then FFFFFFFF. The single bit and its padding give 80. The
  // 33-bit field has one zero ahead of 12345678, which shifts it right by a bit into 09 1A 2B 3C
  // 00.
  EXPECT_EQ(read_file(dir.file("out")),
            (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x09, 0x1A, 0x2B, 0x3C, 0x00}));
}

// ---------------------------------------------------------------------------
// Writer and reader together

TEST(BitStreamRoundTrip, RandomFieldsComeBackAsWritten) {
  const std::uint32_t seed = test_seed();
  std::cout << "seed " << seed << " (set MUSICOUT_TEST_SEED to replay)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  enum Kind { bits, one_bit, aligned };
  // Records one call that the reader has to mirror. The value holds only the bits that really
  // reach the file, and the kind tells whether padding comes before them.
  struct Field {
    Kind kind;
    std::int32_t width;
    std::uint32_t value;
  };
  TempDir dir;
  const std::string path = dir.file("stream");
  // Buffers of 5 to 7 bytes are kept as asked; 4 bytes or fewer become 8.
  const std::vector<std::pair<std::int32_t, std::int32_t>> buffer_sizes = {
      {8, 8}, {1, 4096}, {4096, 9}, {13, 1}, {5, 5}, {6, 7}, {7, 6}, {4096, 5}};
  for (auto [write_size, read_size] : buffer_sizes) {
    SCOPED_TRACE("buffers " + std::to_string(write_size) + " and " + std::to_string(read_size));
    // Seeding again for each pair of buffer sizes gives the same fields every time, so a failure
    // in one pair alone points to its buffer sizes.
    std::mt19937 random(seed);
    std::vector<Field> fields;
    BitStream out;
    open_bit_stream_w(out, path, write_size);
    putbits(out, 0xFF, 8);  // not to be taken for hexadecimal text
    for (int i = 0; i < 5000; ++i) {
      const auto width = static_cast<std::int32_t>(random() % 33);
      const std::uint32_t value = random();
      // Keeps the low bits that the writer stores: width 5 shifts by 27 and gives the mask 0x1F.
      // Width 0 needs its own case, as shifting a 32-bit value by 32 is undefined in C++.
      const std::uint32_t low = width == 0 ? 0 : value & (0xFFFFFFFFU >> (32 - width));
      switch (random() % 10) {
        case 0:
          put1bit(out, static_cast<std::int32_t>(value));
          fields.push_back({one_bit, 1, value & 1});
          break;
        case 1:
          byte_ali_putbits(out, value, width);
          fields.push_back({aligned, width, low});
          break;
        case 2:  // a field put and taken back leaves no trace
          putbits(out, value, width);
          // The width is at most 32, and a flush keeps four bytes, so the field can be taken back
          // even if putting it caused a flush. No entry is recorded, so any trace of it would
          // upset the fields that follow.
          back_track_buffer(out, width);
          break;
        default:
          putbits(out, value, width);
          fields.push_back({bits, width, low});
      }
    }
    // Must be taken before closing; it fixes both the file size and the place where the reader has
    // to end.
    const std::uint32_t total = out.total_bits;
    close_bit_stream_w(out);
    EXPECT_EQ(read_file(path).size(), total / 8 + 1);

    BitStream in;
    open_reader(in, path, read_size);
    ASSERT_EQ(getbits(in, 8), 0xFFU);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      // The reader must use the counterpart of each writing call. Reading an aligned field with
      // getbits would take its padding as data and shift all later fields.
      const std::uint32_t got = f.kind == one_bit  ? get1bit(in)
                                : f.kind == aligned ? byte_ali_getbits(in, f.width)
                                                    : getbits(in, f.width);
      ASSERT_EQ(got, f.value) << "field " << i << ", width " << f.width;
    }
    // Padding is counted on both sides, so the two totals agree only if the reader skipped as many
    // bits as the writer inserted.
    EXPECT_EQ(static_cast<std::uint32_t>(sstell(in)), total);
    close_bit_stream_r(in);
  }
}
