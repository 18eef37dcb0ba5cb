/*
 * Checks the writing and reading of AIFF headers and the conversion between double and 80-bit
 * extended numbers, largely against literal bytes. Writing tests get a finished file's bytes from
 * write_aiff and take them apart with the _at helpers. Reading tests build content with the append
 * helpers and pass it to read_headers_of, whose result is the position of the sample data, or -1
 * when the reader finds none or refuses the file. The number tests use to_extended, from_extended
 * and make_extended, and compare bit patterns where the sign of a zero matters.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common.h"
#include "support.h"

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Extended = std::array<std::uint8_t, 10>;

// AIFF numbers are big-endian. The index is not checked, which is why the layout test asserts the
// file size before it reads any field.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::string id_at(const Bytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

void append(Bytes& b, const std::string& id) { b.insert(b.end(), id.begin(), id.end()); }
// The high byte goes first: 0x01020304 is appended as 01 02 03 04.
void append_u32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
void append_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

Extended to_extended(double v) {
  Extended e{};
  double_to_extended(v, e);
  return e;
}
double from_extended(const Extended& e) {
  // A start value that no test expects, so a conversion that left v untouched would show up as a
  // mismatch.
  double v = -123.0;
  extended_to_double(e, v);
  return v;
}
// Tells 0.0 from -0.0, which == treats as equal.
std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// head is the sign bit followed by a 15-bit exponent with bias 16383. The mantissa carries its
// integer bit explicitly at the top, so 0x3FFF with 0x8000000000000000 is 1.0.
Extended make_extended(std::uint16_t head, std::uint64_t mantissa) {
  Extended e{};
  e[0] = static_cast<std::uint8_t>(head >> 8);
  e[1] = static_cast<std::uint8_t>(head);
  for (int i = 0; i < 8; ++i) e[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
  return e;
}

// Sets the fields that vary with the stream and leaves the chunk id, offset and block size at
// their defaults; tests that need others change them on the result.
AiffInfo decoder_info(int channels, std::uint32_t frames, double rate) {
  AiffInfo info;
  info.numChannels = static_cast<std::int16_t>(channels);
  info.numSampleFrames = frames;
  info.sampleSize = 16;
  info.sampleRate = rate;
  return info;
}

// Writes an AIFF file the way the decoder does: reserve the header room,
// write the sample data, then the headers. Returns the file's bytes.
Bytes write_aiff(const TempDir& dir, const AiffInfo& info, const Bytes& data) {
  const std::string path = dir.file("out.aiff");
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot create " << path;
    return {};
  }
  EXPECT_EQ(aiff_seek_to_sound_data(file), 0);
  if (!data.empty()) {
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  }
  // Must follow the sample data, as the COMM chunk has its place behind it.
  EXPECT_EQ(aiff_write_headers(file, info), 0);
  std::fclose(file);
  return read_file(path);
}

std::int32_t read_headers_of(const TempDir& dir, const Bytes& content, AiffInfo& info) {
  const std::string path = dir.file("in.aiff");
  write_file(path, content);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    // Differs from the reader's own -1, so a file that failed to open cannot pass for one that was
    // refused.
    return -2;
  }
  const std::int32_t result = aiff_read_headers(file, info);
  std::fclose(file);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

struct LayoutCase {
  // Becomes the end of the test's name, so it must be a valid identifier and unique in the list.
  const char* name;
  int channels;
  std::uint32_t frames;
  // Frames x channels x 2 bytes: 1152 stereo frames make 4608.
  std::uint32_t data_bytes;
  // The data plus 8 bytes for the offset and block size: 4608 gives 4616.
  std::uint32_t sound_size;
  // The data plus 46: the 54 bytes of headers less the 8 of FORM's own id and size, so 4608 gives
  // 4654.
  std::uint32_t form_size;
};

class AiffLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(AiffLayout, HeadersFrameTheSampleData) {
  const LayoutCase& c = GetParam();
  TempDir dir;
  Bytes data(c.data_bytes);
  // As 13 is odd, the pattern repeats only after 256 bytes, so data shifted by a few bytes would
  // not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const Bytes file = write_aiff(dir, decoder_info(c.channels, c.frames, 44100.0), data);

  // 54 is 12 for FORM, 16 for the start of SSND and 26 for COMM. The assertion ends the test here
  // on a short file, before the reads below could leave the vector.
  ASSERT_EQ(file.size(), 54U + c.data_bytes);
  EXPECT_EQ(id_at(file, 0), "FORM");
  EXPECT_EQ(u32_at(file, 4), c.form_size);
  EXPECT_EQ(u32_at(file, 4), file.size() - 8);
  EXPECT_EQ(id_at(file, 8), "AIFF");
  EXPECT_EQ(id_at(file, 12), "SSND");
  EXPECT_EQ(u32_at(file, 16), c.sound_size);
  EXPECT_EQ(u32_at(file, 20), 0U);
  EXPECT_EQ(u32_at(file, 24), 0U);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 28));
  const std::size_t comm = 28 + c.data_bytes;
  EXPECT_EQ(id_at(file, comm), "COMM");
  EXPECT_EQ(u32_at(file, comm + 4), 18U);
  EXPECT_EQ(u16_at(file, comm + 8), c.channels);
  EXPECT_EQ(u32_at(file, comm + 10), c.frames);
  EXPECT_EQ(u16_at(file, comm + 14), 16);
  // 44100 is 0xAC44 and lies between 2^15 and 2^16, so the exponent is 16383 + 15 = 0x400E and the
  // mantissa starts with AC 44.
  const Bytes rate44100 = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(file.begin() + comm + 16, file.end()), rate44100);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AiffLayout,
                         testing::Values(LayoutCase{"NoSampleFrames", 2, 0, 0, 8, 46},
                                         LayoutCase{"StereoLayerTwoFrame", 2, 1152, 4608, 4616, 4654},
                                         LayoutCase{"MonoLayerOneFrame", 1, 384, 768, 776, 814}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AiffWrite, OtherSoundChunkIdIsWrittenUnchanged) {
  TempDir dir;
  AiffInfo info = decoder_info(1, 2, 32000.0);
  info.sound_chunk_id = {'A', 'B', 'C', 'D'};
  // Four different bytes in each value, so that a swapped byte order or mixed-up fields cannot go
  // unnoticed.
  info.offset = 0x01020304;
  info.blockSize = 0xA0B0C0D0;
  const Bytes file = write_aiff(dir, info, Bytes(4, 0x55));
  EXPECT_EQ(id_at(file, 12), "ABCD");
  EXPECT_EQ(u32_at(file, 20), 0x01020304U);
  EXPECT_EQ(u32_at(file, 24), 0xA0B0C0D0U);

  // Only a chunk named SSND counts as sound data when reading back.
  AiffInfo back;
  EXPECT_EQ(read_headers_of(dir, file, back), -1);
}

TEST(AiffWrite, StandardOutputIsRefused) {
  // stdout may be a terminal, a pipe or a file when the tests run; the refusal has to hold for
  // each of them.
  EXPECT_EQ(aiff_seek_to_sound_data(stdout), -1);
  EXPECT_EQ(aiff_write_headers(stdout, decoder_info(2, 1152, 44100.0)), -1);
}

TEST(AiffWrite, FullDeviceFails) {
  std::FILE* full = std::fopen("/dev/full", "w+b");
  if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
  // Writes to /dev/full fail for lack of space, but headers this small fit into stdio's buffer, so
  // the error surfaces only when that is flushed. The -1 shows that it is noticed before fclose.
  EXPECT_EQ(aiff_write_headers(full, decoder_info(2, 0, 44100.0)), -1);
  std::fclose(full);
}

// ---------------------------------------------------------------------------
// Reading

TEST(AiffRead, ReadsBackWhatWasWritten) {
  TempDir dir;
  AiffInfo written = decoder_info(2, 1152, 48000.0);
  // Values other than 0, so that fields the reader never filled would be noticed; the odd chunk id
  // set below serves the same end.
  written.offset = 7;
  written.blockSize = 9;
  const Bytes file = write_aiff(dir, written, Bytes(4608, 0x11));
  AiffInfo back;
  back.sound_chunk_id = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(read_headers_of(dir, file, back), 28);
  EXPECT_EQ(back.numChannels, 2);
  EXPECT_EQ(back.numSampleFrames, 1152U);
  EXPECT_EQ(back.sampleSize, 16);
  EXPECT_EQ(back.sampleRate, 48000.0);
  EXPECT_EQ(back.offset, 7U);
  EXPECT_EQ(back.blockSize, 9U);
  EXPECT_EQ(std::string(back.sound_chunk_id.begin(), back.sound_chunk_id.end()), "SSND");
}

TEST(AiffRead, UnknownChunkIsSkippedBySizeWithoutPadding) {
  Bytes file;
  append(file, "FORM");
  append_u32(file, 0);  // not examined
  append(file, "AIFF");
  append(file, "COMM");
  append_u32(file, 999);  // not used: the fields are 18 bytes
  append_u16(file, 1);
  append_u32(file, 3);
  append_u16(file, 16);
  const Extended rate = to_extended(32000.0);
  file.insert(file.end(), rate.begin(), rate.end());
  append(file, "ANNO");
  append_u32(file, 5);  // odd: no pad byte follows
  append(file, "SSND");  // inside the skipped chunk: must not be seen
  file.push_back('!');
  append(file, "SSND");
  append_u32(file, 8 + 6);
  append_u32(file, 0);
  append_u32(file, 0);
  file.insert(file.end(), 6, 0x42);

  TempDir dir;
  AiffInfo info;
  // FORM 12, COMM 8 + 18, ANNO 8 + 5, and 16 up to the samples: 67. Had the reader skipped a pad
  // byte after the five, it would have started one byte into the real SSND and missed it.
  EXPECT_EQ(read_headers_of(dir, file, info), 12 + 26 + 13 + 16);
  EXPECT_EQ(info.numChannels, 1);
  EXPECT_EQ(info.numSampleFrames, 3U);
  EXPECT_EQ(info.sampleRate, 32000.0);
}

TEST(AiffRead, LaterSoundChunkReplacesEarlier) {
  Bytes file;
  append(file, "FORM");
  append_u32(file, 0);
  append(file, "AIFF");
  for (std::uint32_t n = 1; n <= 2; ++n) {
    append(file, "SSND");
    append_u32(file, 8 + 2);
    append_u32(file, n);
    append_u32(file, 10 * n);
    file.insert(file.end(), 2, 0);
  }
  TempDir dir;
  AiffInfo info;
  // The first chunk takes 8 + 10 bytes, so the second starts at 30 and its samples at 46. The
  // fields differ by n, which shows which chunk they came from.
  EXPECT_EQ(read_headers_of(dir, file, info), 12 + 18 + 16);
  EXPECT_EQ(info.offset, 2U);
  EXPECT_EQ(info.blockSize, 20U);
}

namespace {

// The 12 bytes before the first chunk. The size of 4 covers only "AIFF" and is not raised when
// chunks are added, as the reader does not examine it.
Bytes form_start() {
  Bytes b;
  append(b, "FORM");
  append_u32(b, 4);
  append(b, "AIFF");
  return b;
}

// size is what the chunk header claims and body is how many zero bytes really follow; letting them
// differ makes truncated or oversized chunks. b is taken by value and returned, so calls can be
// nested to add several chunks.
Bytes with(Bytes b, const std::string& id, std::uint32_t size, std::size_t body) {
  append(b, id);
  append_u32(b, size);
  b.insert(b.end(), body, 0);
  return b;
}

struct BadFile {
  const char* name;
  Bytes content;
  // 28 where a sound chunk directly after the form start must be found in spite of the damage,
  // otherwise -1.
  std::int32_t expected;
};

}  // namespace

class AiffReadBadFile : public testing::TestWithParam<BadFile> {};

TEST_P(AiffReadBadFile, GivesMinusOneOrTheSoundPosition) {
  TempDir dir;
  AiffInfo info;
  EXPECT_EQ(read_headers_of(dir, GetParam().content, info), GetParam().expected);
}

// The two cases of size 0xFFFFFFFF belong together. On an unknown chunk the skip leads past the
// end, so the SSND behind it is not found; on SSND itself the position is known before the skip,
// so 28 stands. Read as a signed number that size would be -1 and the walk would step backwards. A
// sound size of 0 also gives 28, as the two fields are read whatever the size says.
INSTANTIATE_TEST_SUITE_P(
    Cases, AiffReadBadFile,
    testing::Values(BadFile{"Empty", {}, -1}, BadFile{"FormOnly", {'F', 'O', 'R', 'M'}, -1},
                    BadFile{"NotAiff", [] { Bytes b = form_start(); b[8] = 'W'; return b; }(), -1},
                    BadFile{"RiffFile", [] { Bytes b = form_start(); b[0] = 'R'; return b; }(), -1},
                    BadFile{"NoChunks", form_start(), -1},
                    BadFile{"CommonChunkOnly", with(form_start(), "COMM", 18, 18), -1},
                    BadFile{"TruncatedCommonFields", with(form_start(), "COMM", 18, 10), -1},
                    BadFile{"TruncatedSoundFields", with(form_start(), "SSND", 8, 5), -1},
                    BadFile{"HalfChunkHeaderEndsTheWalk", [] { Bytes b = with(form_start(), "SSND", 8, 8);
                                                               // Two bytes are too few for a chunk header; they end
                                                               // the walk without losing the position already
                                                               // found.
                                                               b.insert(b.end(), {'C', 'O'});
                                                               return b; }(), 28},
                    BadFile{"HugeUnknownChunkBeforeSound",
                            with(with(form_start(), "junk", 0xFFFFFFFF, 4), "SSND", 8, 8), -1},
                    BadFile{"HugeSoundChunk", with(form_start(), "SSND", 0xFFFFFFFF, 8), 28},
                    BadFile{"SoundChunkSizeBelowEight", with(form_start(), "SSND", 0, 8), 28}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AiffRead, RandomChunksNeverHangOrCrash) {
  const unsigned seed = 77;
  std::mt19937 random(seed);
  TempDir dir;
  // SSNE differs from SSND only in its last letter, so an id compared on fewer than four letters
  // would be taken for sound data.
  const std::array<const char*, 4> ids = {"COMM", "SSND", "junk", "SSNE"};
  for (int round = 0; round < 300; ++round) {
    Bytes b = form_start();
    const int chunks = static_cast<int>(random() % 6);
    for (int i = 0; i < chunks; ++i) {
      append(b, ids[random() % ids.size()]);
      // One size in three is any 32-bit number, the others are below 40, so walks both run off the
      // end and land among real chunks. The body's length is drawn separately and seldom agrees
      // with the size.
      const std::uint32_t size = random() % 3 == 0 ? static_cast<std::uint32_t>(random()) : random() % 40;
      append_u32(b, size);
      const std::size_t body = random() % 40;
      for (std::size_t j = 0; j < body; ++j) b.push_back(static_cast<std::uint8_t>(random()));
    }
    // Cuts 0 to 9 bytes off the end. The form start alone has 12 bytes, so the divisor is 10 and
    // the content never becomes empty.
    b.resize(b.size() - random() % std::min<std::size_t>(b.size(), 10));
    AiffInfo info;
    const std::int32_t result = read_headers_of(dir, b, info);
    // 28 is the earliest place samples can start, and a position past the end would mean that the
    // sound fields were accepted without being there.
    ASSERT_TRUE(result == -1 || (result >= 28 && static_cast<std::size_t>(result) <= b.size()))
        << "seed " << seed << " round " << round << " result " << result;
  }
}

// ---------------------------------------------------------------------------
// Extended numbers

struct RateCase {
  // Checked in both directions: the number must give these bytes, and the bytes this very number.
  double rate;
  Extended bytes;
};

class SampleRateExtended : public testing::TestWithParam<RateCase> {};

TEST_P(SampleRateExtended, HasTheStandardBytesAndReadsBackExactly) {
  EXPECT_EQ(to_extended(GetParam().rate), GetParam().bytes);
  const double back = from_extended(GetParam().bytes);
  EXPECT_EQ(bits_of(back), bits_of(GetParam().rate));
}

// 32000 is 0x7D00, below 2^15, so the mantissa is moved up to FA 00 and the exponent is 0x400D.
// The smallest subnormal is an ordinary number in the wider format: exponent 16383 - 1074 = 0x3BCD
// with the integer bit set.
INSTANTIATE_TEST_SUITE_P(Rates, SampleRateExtended,
                         testing::Values(RateCase{44100.0, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
                                         RateCase{48000.0, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
                                         RateCase{32000.0, {0x40, 0x0D, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},
                                         RateCase{0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                         RateCase{-0.0, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                         RateCase{1.0, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
                                         RateCase{-1.5, {0xBF, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
                                         // Smallest subnormal, 2^-1074.
                                         RateCase{std::numeric_limits<double>::denorm_min(),
                                                  {0x3B, 0xCD, 0x80, 0, 0, 0, 0, 0, 0, 0}}));

TEST(DoubleToExtended, InfinityAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_extended(inf), make_extended(0x7FFF, 0x8000000000000000ULL));
  EXPECT_EQ(to_extended(-inf), make_extended(0xFFFF, 0x8000000000000000ULL));
  const Extended nan = to_extended(std::numeric_limits<double>::quiet_NaN());
  // The mask leaves the sign open, as a NaN's sign has no meaning here. The 0xC0 below is the
  // integer bit and the quiet bit.
  EXPECT_EQ(nan[0] & 0x7F, 0x7F);
  EXPECT_EQ(nan[1], 0xFF);
  EXPECT_EQ(nan[2], 0xC0);
  for (int i = 3; i < 10; ++i) EXPECT_EQ(nan[i], 0);
  EXPECT_EQ(bits_of(from_extended(make_extended(0x7FFF, 0x8000000000000000ULL))), bits_of(inf));
  EXPECT_TRUE(std::isnan(from_extended(make_extended(0x7FFF, 0xC000000000000000ULL))));
}

TEST(DoubleToExtended, MatchesTheX87FormatForRandomDoubles) {
  // The processor's own long double serves as the reference, which works only with a 64-bit
  // mantissa and little-endian storage.
  if (std::numeric_limits<long double>::digits != 64 || std::endian::native != std::endian::little)
    GTEST_SKIP() << "long double is not the 80-bit extended format here";
  std::mt19937_64 random(5);
  for (int i = 0; i < 100000; ++i) {
    double v = std::bit_cast<double>(random());
    // Keeps the sign and the 52 fraction bits and clears the exponent. Left to chance, only one
    // pattern in 2048 would have a zero exponent.
    if (i % 4 == 0) v = std::bit_cast<double>(random() & 0x800FFFFFFFFFFFFFULL);  // subnormals
    if (std::isnan(v)) continue;
    const long double wide = v;
    std::array<std::uint8_t, sizeof(long double)> raw{};
    std::memcpy(raw.data(), &wide, sizeof wide);
    Extended expected{};
    // Memory holds the low byte first, AIFF the high one, so the ten bytes are reversed. Bytes of
    // raw beyond the tenth are padding and are not compared.
    for (int b = 0; b < 10; ++b) expected[b] = raw[9 - b];
    ASSERT_EQ(to_extended(v), expected) << std::hexfloat << v;
  }
}

// A double's 53 significant bits and its exponents all fit the wider format, so the way there and
// back must lose nothing, subnormals and signed zeros included.
TEST(ExtendedToDouble, EveryDoubleRoundTripsExactly) {
  std::mt19937_64 random(6);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = random();
    if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFULL;
    const double v = std::bit_cast<double>(bits);
    // NaNs are left out, as this test asks nothing about their payload bits.
    if (std::isnan(v)) continue;
    ASSERT_EQ(bits_of(from_extended(to_extended(v))), bits) << std::hexfloat << v;
  }
  // Edge values that random patterns would hardly ever hit.
  for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                         -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(bits_of(from_extended(to_extended(v))), bits_of(v));
}

TEST(ExtendedToDouble, CutsInsteadOfRounding) {
  // (2^64 - 1) x 2^-62 lies just below 4: cut, it is the double below 4.
  EXPECT_EQ(from_extended(make_extended(0x4000, ~0ULL)), std::nextafter(4.0, 0.0));
  // Negative numbers are cut towards zero as well: the 11 mantissa bits that a double cannot hold
  // are dropped, where rounding would give -4.
  EXPECT_EQ(from_extended(make_extended(0xC000, ~0ULL)), -std::nextafter(4.0, 0.0));
  // Just below 2^-1073 as a subnormal: cut to 2^-1074.
  EXPECT_EQ(from_extended(make_extended(0x3BCD, ~0ULL)), std::numeric_limits<double>::denorm_min());
}

TEST(ExtendedToDouble, OutOfRangeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // The largest finite exponent, 2^16383, far beyond the 2^1023 range of doubles.
  EXPECT_EQ(from_extended(make_extended(0x7FFE, 0x8000000000000000ULL)), inf);
  EXPECT_EQ(from_extended(make_extended(0xC3FF, 0x8000000000000000ULL)), -inf);  // 2^1024
  // Exponent 1023 with all mantissa bits set: cut, it is the largest double, while rounding up
  // would overflow to infinity.
  EXPECT_EQ(from_extended(make_extended(0x43FE, ~0ULL)), std::numeric_limits<double>::max());
  // 2^-16382 is too small even for a subnormal double and becomes zero; the next line shows that
  // the sign is kept.
  EXPECT_EQ(bits_of(from_extended(make_extended(0x0001, 0x8000000000000000ULL))), 0U);
  EXPECT_EQ(bits_of(from_extended(make_extended(0x8001, 0x8000000000000000ULL))), bits_of(-0.0));
  // Extended denormal and pseudo-denormal: far below the doubles.
  EXPECT_EQ(bits_of(from_extended(make_extended(0x0000, 0x0000000000000001ULL))), 0U);
  EXPECT_EQ(bits_of(from_extended(make_extended(0x0000, 0x8000000000000000ULL))), 0U);
  // Zero mantissa with any exponent reads as zero.
  EXPECT_EQ(bits_of(from_extended(make_extended(0x4005, 0))), 0U);
  // Unnormal: 2^62 x 2^(16384 - 16446) is 1.
  EXPECT_EQ(from_extended(make_extended(0x4000, 0x4000000000000000ULL)), 1.0);
  // The same 44100 with the mantissa moved down one bit, 0xAC44 / 2 = 0x5622, and the exponent
  // raised by one to make up for it.
  EXPECT_EQ(from_extended(make_extended(0x400F, 0x5622000000000000ULL)), 44100.0);
  // Pseudo-infinity (integer bit clear) and pseudo-NaN.
  EXPECT_EQ(from_extended(make_extended(0x7FFF, 0)), inf);
  // With the top exponent a single mantissa bit below the integer bit is enough for a NaN, even
  // the lowest one, which a double could not hold.
  EXPECT_TRUE(std::isnan(from_extended(make_extended(0x7FFF, 0x0000000000000001ULL))));
  EXPECT_TRUE(std::isnan(from_extended(make_extended(0xFFFF, 0x4000000000000000ULL))));
}
