/*
 * Tests the loading of PCM files and the comparison that aligns two signals and judges their
 * difference. Small builders turn samples into headerless, AIFF and WAV bytes; these go through a
 * temporary directory into pcm_load or the pcmcmp program, while pcm() and full() feed the
 * comparison functions directly. Runs of the program show its exit status: 0 when the requirement
 * is met, 1 when it is not, 2 for unusable input or options. The last group gives pcmcmp a decoder
 * command and generated streams, and checks the verdict printed for them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "common.h"
#include "pcmcompare.h"
#include "streamgen.h"
#include "support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_text;
using Samples = std::vector<std::int16_t>;

// A deterministic signal with every bit pattern in play, so that no shifted
// copy of it matches by accident.
Samples noise(std::size_t count, std::uint32_t seed) {
  // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same samples everywhere. The upper
  // 16 bits are taken because the low bits of such a generator repeat after short periods.
  Samples samples(count);
  for (auto& sample : samples) {
    seed = seed * 1664525u + 1013904223u;
    sample = static_cast<std::int16_t>(seed >> 16);
  }
  return samples;
}

// Writes the low byte first, whatever the byte order of the machine: -2 becomes 0xFFFE and then FE
// FF.
std::vector<std::uint8_t> s16le(const Samples& samples) {
  std::vector<std::uint8_t> bytes;
  for (const auto sample : samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(bits));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

// Takes the bits of each float unchanged and writes them low byte first: 1.0f is 0x3F800000,
// stored as 00 00 80 3F.
std::vector<std::uint8_t> f32le(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes;
  for (const float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return bytes;
}

// Written the way the decoder writes its AIFF output.
void write_aiff(const std::string& path, const Samples& samples, int channels) {
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  // A failed assertion leaves only this helper; the calling test goes on and fails later at the
  // missing or incomplete file.
  ASSERT_NE(file, nullptr);
  // Leaves 28 bytes free in front of the samples. The headers are filled in by aiff_write_headers
  // once the samples are in place.
  ASSERT_EQ(aiff_seek_to_sound_data(file), 0);
  for (const auto sample : samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    // AIFF samples are big-endian, so the high byte goes first, the reverse of s16le().
    std::fputc(bits >> 8, file);
    std::fputc(bits & 0xFF, file);
  }
  AiffInfo info;
  info.numChannels = static_cast<std::int16_t>(channels);
  // Frames, not samples: 1400 stereo samples are 700 frames. `channels` must not be 0.
  info.numSampleFrames = static_cast<std::uint32_t>(samples.size() / static_cast<std::size_t>(channels));
  info.sampleSize = 16;
  info.sampleRate = 44100.0;
  ASSERT_EQ(aiff_write_headers(file, info), 0);
  std::fclose(file);
}

// WAV files built chunk by chunk, so that each fixture shows one layout.
using Bytes = std::vector<std::uint8_t>;

void put_u16(Bytes& bytes, unsigned value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Copies exactly four characters and no terminating zero, so a shorter name needs its blanks, as
// in "fmt ".
void put_id(Bytes& bytes, const char* id) { bytes.insert(bytes.end(), id, id + 4); }

// A chunk with its pad byte when `body` is of odd size; `stated` replaces the true size.
Bytes chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> stated = std::nullopt) {
  Bytes bytes;
  put_id(bytes, id);
  // The size leaves out both the 8 header bytes and the pad byte. A body of 5 bytes states 5 and
  // takes up 8 + 5 + 1 = 14 bytes in the file.
  put_u32(bytes, stated.value_or(static_cast<std::uint32_t>(body.size())));
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) bytes.push_back(0);
  return bytes;
}

// The 16 bytes of a plain fmt chunk. For 44100 Hz, 2 channels and 16 bits the byte rate is 176400
// and the block align 4. Block align stands at offset 12, where a test below overwrites it.
Bytes fmt_body(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits) {
  Bytes body;
  put_u16(body, tag);
  put_u16(body, channels);
  put_u32(body, rate);
  put_u32(body, rate * channels * bits / 8);
  put_u16(body, channels * bits / 8);
  put_u16(body, bits);
  return body;
}

// WAVE_FORMAT_EXTENSIBLE with subformat `code` (1 PCM, 3 float).
Bytes extensible_body(std::uint32_t code, unsigned channels, std::uint32_t rate, unsigned bits) {
  Bytes body = fmt_body(0xFFFE, channels, rate, bits);
  // Counts the bytes that follow this field: 2 for the valid bits, 4 for the channel mask and 16
  // for the subformat, 22 in all. The body comes to 40 bytes.
  put_u16(body, 22);
  put_u16(body, bits);
  // The speaker mask: front centre for mono, otherwise front left and front right.
  put_u32(body, channels == 1 ? 0x4 : 0x3);
  put_u32(body, code);
  // These 12 bytes complete the subformat identifier that starts with `code`. A changed byte here
  // makes the subformat unknown, which the test of refused files uses.
  const Bytes tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

// Wraps finished chunks into a file. `stated` puts a false or unfilled size in the header, and
// `form` allows the big-endian marker RIFX.
Bytes riff(const std::vector<Bytes>& chunks, std::optional<std::uint32_t> stated = std::nullopt,
           const char* form = "RIFF") {
  Bytes bytes;
  for (const Bytes& c : chunks) bytes.insert(bytes.end(), c.begin(), c.end());
  Bytes file;
  put_id(file, form);
  // The size covers everything behind this field, so the 4 bytes of "WAVE" are added to the
  // chunks.
  put_u32(file, stated.value_or(static_cast<std::uint32_t>(bytes.size() + 4)));
  put_id(file, "WAVE");
  file.insert(file.end(), bytes.begin(), bytes.end());
  return file;
}

// The plainest layout, with 12 + 24 + 8 = 44 bytes before the first sample.
Bytes pcm_wav(const Samples& samples, unsigned channels, std::uint32_t rate = 44100) {
  return riff({chunk("fmt ", fmt_body(1, channels, rate, 16)), chunk("data", s16le(samples))});
}

// A 16-bit signal in memory, for tests that need no file. Samples are interleaved, so their number
// should be a multiple of `channels`.
PcmData pcm(const Samples& samples, int channels = 1) {
  PcmData data;
  data.samples = samples;
  data.channels = channels;
  return data;
}

testing_support::RunResult pcmcmp(const std::vector<std::string>& args) {
  return testing_support::run(PCMCMP_BIN, args);
}

// The whole report is compared, so a change to its wording, order or number format fails here.
TEST(PcmCompare, IdenticalFilesShowNoDifference) {
  TempDir dir;
  const auto bytes = s16le(noise(1000, 1));
  testing_support::write_file(dir.file("a.pcm"), bytes);
  testing_support::write_file(dir.file("b.pcm"), bytes);
  const auto run = pcmcmp({dir.file("a.pcm"), dir.file("b.pcm")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "samples: A 1000 frames, B 1000 frames\n"
            "channels: 1\n"
            "offset: 0\n"
            "overlap: 1000 frames\n"
            "max diff: 0 LSB (0 of full scale)\n"
            "rms diff: 0 LSB (0 of full scale)\n"
            "full accuracy: yes\n"
            "limited accuracy: yes\n");
  EXPECT_EQ(run.err, "");
}

TEST(PcmCompare, FindsTheOffsetOfAShiftedCopy) {
  const Samples signal = noise(2000, 7);
  for (const long shift : {1L, 3L, -5L, 64L, -64L}) {
    for (const int channels : {1, 2}) {
      // B holds A delayed by `shift` frames: frame i of A is frame i + shift of B.
      Samples delayed;
      // The shift counts frames but the vectors hold samples: -5 frames in stereo skip 10 samples.
      const std::size_t skip = static_cast<std::size_t>(std::abs(shift) * channels);
      if (shift > 0) {
        delayed.assign(skip, 0);
        delayed.insert(delayed.end(), signal.begin(), signal.end());
      } else {
        // For a negative shift B lacks the first frames of A instead of having silence in front.
        delayed.assign(signal.begin() + static_cast<std::ptrdiff_t>(skip), signal.end());
      }
      const PcmComparison result = pcm_compare(pcm(signal, channels), pcm(delayed, channels));
      EXPECT_EQ(result.offset, shift) << "channels " << channels;
      EXPECT_EQ(result.max_lsb, 0);
      // A positive shift makes B longer and leaves all of A covered; a negative one loses frames.
      // In stereo, 1000 frames at shift -64 overlap in 936.
      EXPECT_EQ(result.overlap_frames, signal.size() / static_cast<std::size_t>(channels) -
                                           (shift < 0 ? static_cast<std::size_t>(-shift) : 0));
    }
  }
}

// The window includes its limit: a delay of 10 is found with 10 and missed with 9. At the other
// offsets noise meets noise, which fails even limited accuracy.
TEST(PcmCompare, ShiftOutsideTheWindowIsNotFound) {
  const Samples signal = noise(1000, 3);
  Samples delayed(10, 0);
  delayed.insert(delayed.end(), signal.begin(), signal.end());
  EXPECT_EQ(pcm_compare(pcm(signal), pcm(delayed), 10).offset, 10);
  const PcmComparison narrow = pcm_compare(pcm(signal), pcm(delayed), 9);
  EXPECT_NE(narrow.offset, 10);
  EXPECT_FALSE(narrow.limited_accuracy);
}

TEST(PcmCompare, ASliverOfOverlapDoesNotWin) {
  // At offset 3 the one overlapping pair (5, 5) matches exactly; offsets that
  // overlap less than half of the inputs do not take part, so 2 wins.
  const PcmComparison result = pcm_compare(pcm({5, 1, 2, 3}), pcm({9, 8, 7, 5}));
  EXPECT_EQ(result.offset, 2);
  EXPECT_EQ(result.overlap_frames, 2u);
  // At offset 2 the pairs are (5, 7) and (1, 5), and their squared differences add up to 4 + 16 =
  // 20.
  EXPECT_EQ(result.squared_sum, 20u);
}

// A decoder that stops early does not pass on the part it gave: the overlap
// must cover half of each input, so an output under half the reference's
// length is compared at no offset and meets neither criterion.
TEST(PcmCompare, AnOutputUnderHalfTheReferenceFails) {
  const Samples reference = noise(1000, 5);
  for (const std::size_t kept : {5u, 499u, 500u, 999u}) {
    const Samples part(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(kept));
    for (const bool full : {false, true}) {
      const PcmComparison r =
          full ? pcm_compare_full(pcm(part), pcm(reference), 64) : pcm_compare(pcm(part), pcm(reference));
      // Exactly half is enough: 500 of 1000 frames are compared and match, 499 are not. Then the
      // overlap is reported as 0 and both criteria fail.
      const bool compared = kept >= 500;
      EXPECT_EQ(r.full_accuracy, compared) << kept << (full ? " full" : "");
      EXPECT_EQ(r.limited_accuracy, compared) << kept;
      EXPECT_EQ(r.overlap_frames, compared ? kept : 0u) << kept;
    }
  }
}

TEST(PcmCompare, OneSampleOffByThreeGivesExactFigures) {
  TempDir dir;
  Samples a = noise(1000, 11);
  Samples b = a;
  // Moves the sample towards zero or past it, so the step of 3 cannot leave the 16-bit range,
  // whatever value the noise has there.
  b[500] = static_cast<std::int16_t>(b[500] + (b[500] > 0 ? -3 : 3));
  testing_support::write_file(dir.file("a.pcm"), s16le(a));
  testing_support::write_file(dir.file("b.pcm"), s16le(b));

  const PcmComparison result = pcm_compare(pcm(a), pcm(b));
  EXPECT_EQ(result.offset, 0);
  EXPECT_EQ(result.max_lsb, 3);
  EXPECT_EQ(result.squared_sum, 9u);
  // Only one of 1000 samples differs, by 3, so the mean square is 9 / 1000 and the RMS about
  // 0.0949. Relative figures divide by 32768.
  EXPECT_DOUBLE_EQ(result.rms_lsb, std::sqrt(9.0 / 1000.0));
  EXPECT_DOUBLE_EQ(result.max_relative, 3.0 / 32768.0);
  EXPECT_DOUBLE_EQ(result.rms_relative, std::sqrt(9.0 / 1000.0) / 32768.0);
  EXPECT_FALSE(result.full_accuracy);  // max 3 > 2 LSB, though the RMS is small enough
  EXPECT_TRUE(result.limited_accuracy);

  const auto full = pcmcmp({dir.file("a.pcm"), dir.file("b.pcm")});
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_EQ(full.out,
            "samples: A 1000 frames, B 1000 frames\n"
            "channels: 1\n"
            "offset: 0\n"
            "overlap: 1000 frames\n"
            "max diff: 3 LSB (9.15527e-05 of full scale)\n"
            "rms diff: 0.0948683 LSB (2.89515e-06 of full scale)\n"
            "full accuracy: no\n"
            "limited accuracy: yes\n");

  // `options` is put in front of the two file names. Its second entry labels a failure, so a case
  // needs at least two.
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* tolerance_line;  // nullptr: none printed
  };
  // The RMS of 0.0949 lies between the limits 0.09 and 0.095, and the maximum of 3 between 2.5 and
  // 3 inclusive. Tolerances come on top of --require and do not replace it: in the last case they
  // are met, yet the default demand for full accuracy still gives status 1.
  const Case cases[] = {
      {{"--require", "limited"}, 0, nullptr},
      {{"--require", "none"}, 0, nullptr},
      {{"--require", "none", "--max-lsb", "3", "--rms-lsb", "0.095"}, 0, "tolerance: yes\n"},
      {{"--require", "none", "--max-lsb", "2.5"}, 1, "tolerance: no\n"},
      {{"--require", "none", "--rms-lsb", "0.09"}, 1, "tolerance: no\n"},
      {{"--max-lsb", "3"}, 1, "tolerance: yes\n"},  // full accuracy still required
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back(dir.file("a.pcm"));
    args.push_back(dir.file("b.pcm"));
    const auto run = pcmcmp(args);
    EXPECT_EQ(run.status, c.status) << c.options[1];
    // The line is looked for in both directions: it must be there when a limit was given and
    // missing when none was.
    const bool has_line = run.out.find("tolerance: ") != std::string::npos;
    EXPECT_EQ(has_line, c.tolerance_line != nullptr) << run.out;
    if (c.tolerance_line) {
      EXPECT_NE(run.out.find(c.tolerance_line), std::string::npos) << run.out;
    }
  }
}

TEST(PcmCompare, CriteriaAreJudgedExactlyAtTheirLimits) {
  struct Case {
    Samples differences;  // B minus A, sample by sample
    bool full;
    bool limited;
  };
  const Case cases[] = {
      {Samples(11, 0), true, true},
      // mean square 1/12 is not below 1/12; 1/13 is
      {[] { Samples d(12, 0); d[0] = 1; return d; }(), false, true},
      {[] { Samples d(13, 0); d[0] = 1; return d; }(), true, true},
      // max 2 is allowed, 3 is not, however small the RMS
      {[] { Samples d(100, 0); d[0] = -2; return d; }(), true, true},
      {[] { Samples d(200, 0); d[0] = 3; return d; }(), false, true},
      // mean square 64/3 (RMS 16/sqrt(12)) is not below the limit; 64/4 is
      {{8, 0, 0}, false, false},
      {{8, 0, 0, 0}, false, true},
  };
  for (const Case& c : cases) {
    // A constant signal well inside the range, so that B differs from A by exactly the listed
    // amounts.
    const Samples a(c.differences.size(), 100);
    Samples b = a;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::int16_t>(b[i] + c.differences[i]);
    // The window of 0 is essential. One frame further on, the spike at the start would drop out of
    // the overlap and the constant rest would match exactly.
    const PcmComparison result = pcm_compare(pcm(a), pcm(b), 0);
    EXPECT_EQ(result.full_accuracy, c.full) << "samples " << a.size();
    EXPECT_EQ(result.limited_accuracy, c.limited) << "samples " << a.size();
  }
}

// The difference of 65535 does not fit in 16 bits and its square, 4294836225, does not fit in a
// signed 32-bit integer. Two such squares already exceed 32 unsigned bits, and here 5000 are
// summed.
TEST(PcmCompare, ExtremeSamplesDoNotOverflow) {
  const PcmComparison result = pcm_compare(pcm(Samples(5000, -32768)), pcm(Samples(5000, 32767)), 2);
  EXPECT_EQ(result.max_lsb, 65535);
  EXPECT_DOUBLE_EQ(result.rms_lsb, 65535.0);
  EXPECT_FALSE(result.limited_accuracy);
}

// With nothing on either side there is nothing to differ. If only one side is empty, both criteria
// fail, but the frame count of the other side is still reported.
TEST(PcmCompare, EmptyInputsAgreeOnlyWithEachOther) {
  EXPECT_TRUE(pcm_compare(pcm({}), pcm({})).full_accuracy);
  const PcmComparison one_empty = pcm_compare(pcm({}), pcm({1, 2}));
  EXPECT_FALSE(one_empty.full_accuracy);
  EXPECT_FALSE(one_empty.limited_accuracy);
  EXPECT_EQ(one_empty.frames_b, 2u);
}

TEST(PcmCompare, AiffMatchesHeaderlessInputOfTheSameSamples) {
  TempDir dir;
  const Samples stereo = noise(2 * 700, 5);
  write_aiff(dir.file("a.aiff"), stereo, 2);
  testing_support::write_file(dir.file("b.pcm"), s16le(stereo));

  PcmData a;
  std::string error;
  ASSERT_TRUE(pcm_load(dir.file("a.aiff"), PcmFormat::automatic, a, error)) << error;
  EXPECT_EQ(a.container, PcmContainer::aiff);
  EXPECT_EQ(a.sample_rate, 44100.0);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samples, stereo);

  // The headerless side takes the AIFF file's channel count.
  const auto run = pcmcmp({dir.file("a.aiff"), dir.file("b.pcm")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("samples: A 700 frames, B 700 frames\nchannels: 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("max diff: 0 LSB"), std::string::npos);
  // The same pair in reverse order. The count given with -c agrees with the AIFF header, which a
  // later test shows to be a condition.
  EXPECT_EQ(pcmcmp({"-c", "2", dir.file("b.pcm"), dir.file("a.aiff")}).status, 0);

  // Forced headerless, the AIFF bytes are read as 16-bit samples, headers and all.
  PcmData raw;
  ASSERT_TRUE(pcm_load(dir.file("a.aiff"), PcmFormat::s16le, raw, error)) << error;
  EXPECT_EQ(raw.container, PcmContainer::headerless);
  // Of the 54 extra bytes, 28 stand before the samples and 26 behind them in the COMM chunk. With
  // 1400 samples that gives (54 + 2800) / 2 = 1427.
  EXPECT_EQ(raw.samples.size(), (54 + 2 * stereo.size()) / 2);
}

TEST(PcmCompare, EveryTruncationOfAnAiffFileIsRefused) {
  TempDir dir;
  write_aiff(dir.file("full.aiff"), noise(2 * 20, 9), 2);
  const auto bytes = testing_support::read_file(dir.file("full.aiff"));
  // From 12 bytes on, the file still begins with the identification of an AIFF file. The COMM
  // chunk comes last, so even the longest cut takes part of it away.
  for (std::size_t size = 12; size < bytes.size(); ++size) {
    testing_support::write_file(dir.file("cut.aiff"), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + size));
    PcmData data;
    std::string error;
    EXPECT_FALSE(pcm_load(dir.file("cut.aiff"), PcmFormat::automatic, data, error)) << "size " << size;
    EXPECT_NE(error, "");
  }
}

TEST(PcmCompare, WavFilesAreReadByTheirHeaders) {
  const Samples stereo = noise(2 * 50, 21);
  const Samples mono = noise(31, 22);
  const Bytes fmt_stereo = chunk("fmt ", fmt_body(1, 2, 44100, 16));
  // As ffmpeg writes to a pipe: both sizes 0xFFFFFFFF, and here the file
  // ends in the middle of a frame.
  Bytes piped = riff({fmt_stereo}, 0xFFFFFFFFu);
  // The data chunk is put in by hand behind the finished file, which leaves its size and the RIFF
  // size as stated, without regard to the bytes that follow.
  put_id(piped, "data");
  put_u32(piped, 0xFFFFFFFFu);
  const Bytes stereo_bytes = s16le(stereo);
  piped.insert(piped.end(), stereo_bytes.begin(), stereo_bytes.end());
  // Three bytes are less than one 4-byte frame. They must be dropped, as the case expects just the
  // samples of `stereo`.
  piped.insert(piped.end(), {1, 2, 3});
  // Both sizes left at 0.
  Bytes zeroed = riff({fmt_stereo, chunk("data", {}, 0)}, 0);
  // Samples follow a data chunk that claims to be empty, as after a writer that did not fill in
  // its sizes.
  zeroed.insert(zeroed.end(), stereo_bytes.begin(), stereo_bytes.end());
  // An fmt chunk of 18 bytes (cbSize 0), as many writers make it.
  Bytes fmt_18 = fmt_body(1, 1, 8000, 16);
  put_u16(fmt_18, 0);

  struct Case {
    const char* what;
    Bytes file;
    int channels;
    double rate;
    Samples samples;
  };
  // A data size of 0 has two meanings here, told apart by the RIFF size. If that is 0 as well, the
  // samples run to the end of the file; if it is true, the chunk really is empty and the LIST
  // chunk behind it must not be read as samples. The LIST chunk of 5 bytes checks that the pad
  // byte is skipped, since the next chunk would otherwise be read one byte too early.
  const Case cases[] = {
      {"stereo", pcm_wav(stereo, 2, 48000), 2, 48000, stereo},
      {"mono", pcm_wav(mono, 1, 32000), 1, 32000, mono},
      {"extensible PCM",
       riff({chunk("fmt ", extensible_body(1, 2, 44100, 16)), chunk("data", s16le(stereo))}), 2, 44100, stereo},
      {"chunks before and between, one of odd size",
       riff({chunk("JUNK", Bytes(6, 0xEE)), chunk("fmt ", fmt_18), chunk("LIST", {'I', 'N', 'F', 'O', 'x'}),
             chunk("data", s16le(mono))}),
       1, 8000, mono},
      // Neither read as samples nor refused for being cut short.
      {"a cut chunk after the data",
       riff({fmt_stereo, chunk("data", stereo_bytes), chunk("LIST", Bytes(12, 0x55), 100)}), 2, 44100, stereo},
      {"data size beyond the file", piped, 2, 44100, stereo},
      {"data and RIFF sizes 0", zeroed, 2, 44100, stereo},
      {"an empty data chunk with a true RIFF size", riff({fmt_stereo, chunk("data", {}), chunk("LIST", Bytes(8, 1))}),
       2, 44100, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    testing_support::write_file(dir.file("in.wav"), c.file);
    PcmData data;
    std::string error;
    ASSERT_TRUE(pcm_load(dir.file("in.wav"), PcmFormat::automatic, data, error)) << c.what << ": " << error;
    EXPECT_EQ(data.container, PcmContainer::wav) << c.what;
    EXPECT_EQ(data.channels, c.channels) << c.what;
    EXPECT_EQ(data.sample_rate, c.rate) << c.what;
    EXPECT_EQ(data.samples, c.samples) << c.what;
  }

  // Asked for headerless 16-bit input, as with AIFF, the header is read as samples.
  testing_support::write_file(dir.file("in.wav"), pcm_wav(stereo, 2));
  PcmData raw;
  std::string error;
  ASSERT_TRUE(pcm_load(dir.file("in.wav"), PcmFormat::s16le, raw, error)) << error;
  EXPECT_EQ(raw.container, PcmContainer::headerless);
  // The 44 header bytes count as 22 samples in front of the 100 real ones, which makes 122.
  EXPECT_EQ(raw.samples.size(), (44 + 2 * stereo.size()) / 2);
}

TEST(PcmCompare, WavFilesOfOtherSamplesOrBrokenHeadersAreRefused) {
  const Bytes data = chunk("data", s16le(noise(8, 23)));
  Bytes wrong_align = fmt_body(1, 2, 44100, 16);
  // The low byte of the block align, 4 for two 16-bit channels.
  wrong_align[12] = 2;  // block align of a mono file
  Bytes unknown_guid = extensible_body(1, 2, 44100, 16);
  // Flips one bit at the end of the subformat identifier, while the code at its start still says
  // PCM.
  unknown_guid.back() ^= 1;
  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  };
  // Apart from the defect that its message names, a case is kept readable, so that the refusal
  // comes from that defect. The JUNK chunk claims 100 bytes where only 52 are left behind its
  // header, and it begins at byte 12, right after the RIFF header.
  const Case cases[] = {
      {"16-bit float", riff({chunk("fmt ", fmt_body(3, 2, 44100, 16)), data}), "WAV file holds 16-bit float samples"},
      {"extensible 32-bit integers", riff({chunk("fmt ", extensible_body(1, 2, 44100, 32)), data}),
       "WAV file holds 32-bit integer PCM"},
      {"8-bit", riff({chunk("fmt ", fmt_body(1, 1, 44100, 8)), data}), "WAV file holds 8-bit integer PCM"},
      {"MPEG audio", riff({chunk("fmt ", fmt_body(0x50, 2, 44100, 0)), data}), "WAV file holds MPEG audio"},
      {"extensible, unknown subformat", riff({chunk("fmt ", unknown_guid), data}), "unknown subformat"},
      {"fmt chunk too small", riff({chunk("fmt ", Bytes(14, 0)), data}), "WAV fmt chunk of 14 bytes is too small"},
      {"block align", riff({chunk("fmt ", wrong_align), data}), "block align of 2 bytes does not fit 2 channels"},
      {"no fmt chunk", riff({data}), "WAV file without a fmt chunk"},
      {"no data chunk", riff({chunk("fmt ", fmt_body(1, 2, 44100, 16))}), "WAV file without a data chunk"},
      {"part of a frame", riff({chunk("fmt ", fmt_body(1, 2, 44100, 16)), chunk("data", Bytes(6, 0))}),
       "WAV data chunk of 6 bytes holds no whole number of 4-byte sample frames"},
      {"chunk beyond the file", riff({chunk("JUNK", Bytes(4, 0), 100), chunk("fmt ", fmt_body(1, 2, 44100, 16)), data}),
       "truncated WAV chunk \"JUNK\" at byte 12"},
      {"big-endian", riff({chunk("fmt ", fmt_body(1, 2, 44100, 16)), data}, std::nullopt, "RIFX"), "RIFX"},
  };
  TempDir dir;
  testing_support::write_file(dir.file("good.pcm"), s16le(noise(16, 24)));
  for (const Case& c : cases) {
    testing_support::write_file(dir.file("in.wav"), c.file);
    const auto run = pcmcmp({dir.file("in.wav"), dir.file("good.pcm")});
    EXPECT_EQ(run.status, 2) << c.what;
    // The message must start with the program and the name of the file at fault, so the good
    // second file cannot be the one blamed.
    EXPECT_EQ(run.err.rfind("pcmcmp: \"" + dir.file("in.wav") + "\": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    // The first line break is also the last character, so the message is exactly one line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.out, "") << c.what;
  }
}

// A file cut inside its header is refused; cut inside its samples, it holds
// the whole frames that are left.
TEST(PcmCompare, EveryCutOfAWavFileIsRefusedOrReadAsFarAsItGoes) {
  const Samples stereo = noise(2 * 20, 25);
  const Bytes file = riff({chunk("fmt ", fmt_body(1, 2, 44100, 16)), chunk("LIST", Bytes(5, 0x41)),
                           chunk("data", s16le(stereo))});
  // The header parts take 12 + 24 + 14 + 8 = 58 bytes; the LIST chunk of 5 bytes adds a pad byte,
  // so cuts fall inside padding as well.
  const std::size_t samples_at = file.size() - 2 * stereo.size();
  TempDir dir;
  for (std::size_t size = 12; size < file.size(); ++size) {
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    testing_support::write_file(dir.file("cut.wav"), cut);
    PcmData data;
    std::string error;
    const bool loaded = pcm_load(dir.file("cut.wav"), PcmFormat::automatic, data, error);
    if (size < samples_at) {
      EXPECT_FALSE(loaded) << "size " << size;
      EXPECT_NE(error, "") << "size " << size;
    } else {
      ASSERT_TRUE(loaded) << "size " << size << ": " << error;
      // Only whole frames count. At size 67 there are 9 bytes of sample data, which is 2 frames or
      // 4 samples; at size 58 the file loads with none.
      const std::size_t frames = (size - samples_at) / 4;
      EXPECT_EQ(data.samples, Samples(stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(2 * frames)))
          << "size " << size;
    }
  }
}

// The WAV files ffmpeg writes, to a file and to a pipe (sizes left
// unfilled), hold the samples of its headerless output, two channels by
// their header.
TEST(PcmCompare, WavFromFfmpegMatchesItsHeaderlessOutput) {
  const std::string ffmpeg = testing_support::find_program("ffmpeg");
  // In CI a missing ffmpeg is a failure, so that the test cannot drop out there unnoticed;
  // elsewhere it is skipped.
  if (ffmpeg.empty()) {
    if (testing_support::running_in_ci()) FAIL() << "ffmpeg is required in CI";
    GTEST_SKIP() << "ffmpeg not installed: WAV interoperability test skipped";
  }
  TempDir dir;
  const std::vector<std::string> source = {"-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=0.5", "-ac", "2",
                                           "-c:a", "pcm_s16le"};
  // A failed assertion in this lambda leaves the lambda only. The check of HasFatalFailure after
  // the three calls is what ends the test.
  const auto encode = [&](const std::vector<std::string>& tail, const testing_support::RunOptions& options = {}) {
    std::vector<std::string> args = source;
    args.insert(args.end(), tail.begin(), tail.end());
    const auto run = testing_support::run(ffmpeg, args, options);
    ASSERT_EQ(run.status, 0) << run.err;
  };
  // The three runs share one source, so the two WAV files can be held against the headerless
  // output sample by sample.
  encode({dir.file("x.wav")});
  encode({"-f", "s16le", dir.file("x.pcm")});
  testing_support::RunOptions to_pipe;
  to_pipe.stdout_path = dir.file("piped.wav");
  encode({"-f", "wav", "-"}, to_pipe);
  ASSERT_FALSE(HasFatalFailure());

  for (const std::string& wav : {dir.file("x.wav"), dir.file("piped.wav")}) {
    const auto run = pcmcmp({wav, dir.file("x.pcm")});
    EXPECT_EQ(run.status, 0) << wav << ": " << run.err;
    // Half a second at 44100 Hz gives 22050 frames. The line for the channels shows that the
    // headerless side took its count from the WAV header.
    EXPECT_EQ(run.out.rfind("samples: A 22050 frames, B 22050 frames\nchannels: 2\noffset: 0\n", 0), 0u)
        << wav << ":\n" << run.out;
    EXPECT_NE(run.out.find("max diff: 0 LSB"), std::string::npos) << run.out;
  }
  EXPECT_EQ(pcmcmp({"-c", "2", dir.file("x.pcm"), dir.file("x.wav")}).status, 0);
}

TEST(PcmCompare, FloatSamplesAreRoundedAndClipped) {
  struct Case {
    float value;
    std::int16_t expected;
  };
  constexpr float lsb = 1.0f / 32768.0f;
  // Values halfway between two steps go to the even one: 0.5 becomes 0, 1.5 becomes 2 and -2.5
  // becomes -2. The range is not symmetric, so 1.0, which would be 32768, is clipped to 32767,
  // while -1.0 fits exactly. Infinities are clipped like other large values.
  const Case cases[] = {
      {0.0f, 0},           {0.25f, 8192},        {-0.25f, -8192},      {0.4f * lsb, 0},
      {0.6f * lsb, 1},     {0.5f * lsb, 0},      {1.5f * lsb, 2},      {-2.5f * lsb, -2},
      {32766.7f * lsb, 32767}, {1.0f, 32767},     {-1.0f, -32768},     {-1.5f, -32768},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768},
  };
  std::vector<float> values;
  Samples expected;
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so a conversion that stores nothing is noticed.
    std::int16_t sample = 1234;
    ASSERT_TRUE(pcm_float_to_s16(c.value, sample));
    EXPECT_EQ(sample, c.expected) << c.value;
    values.push_back(c.value);
    expected.push_back(c.expected);
  }
  std::int16_t untouched = 0;
  // NaN has no nearest sample and is reported through the return value instead.
  EXPECT_FALSE(pcm_float_to_s16(std::numeric_limits<float>::quiet_NaN(), untouched));

  TempDir dir;
  testing_support::write_file(dir.file("ref.f32"), f32le(values));
  testing_support::write_file(dir.file("out.pcm"), s16le(expected));
  PcmData data;
  std::string error;
  ASSERT_TRUE(pcm_load(dir.file("ref.f32"), PcmFormat::f32le, data, error)) << error;
  EXPECT_EQ(data.samples, expected);
  // As a reference, float is taken at full resolution, clipped to the range
  // of the 16-bit output: the rounding shows (0.4 LSB at most off full scale).
  const auto run = pcmcmp({"-w", "0", "--require", "limited", "--float", dir.file("out.pcm"), dir.file("ref.f32")});
  EXPECT_EQ(run.status, 0) << run.err;
  // The 0.5 comes from the halfway values, such as 0.5 LSB stored as 0. The input 1.0 adds
  // nothing, as it is clipped to 32767 / 32768 and the output holds 32767.
  EXPECT_NE(run.out.find("resolution: full, reference clipped to [-1, 1 - 2^-15]\nmax diff: 0.5 LSB"),
            std::string::npos)
      << run.out;
}

TEST(PcmCompare, BadInputsEndWithStatusTwoAndAMessage) {
  TempDir dir;
  const Samples mono = noise(100, 2);
  testing_support::write_file(dir.file("good.pcm"), s16le(mono));
  auto odd = s16le(mono);
  odd.pop_back();
  testing_support::write_file(dir.file("odd.pcm"), odd);
  write_aiff(dir.file("mono.aiff"), mono, 1);
  write_aiff(dir.file("stereo.aiff"), noise(100, 4), 2);

  // The SSND chunk claims more bytes than the file holds.
  auto cut = testing_support::read_file(dir.file("mono.aiff"));
  // Keeps the 28 bytes before the samples and 50 of the 200 bytes of sound data.
  cut.resize(28 + 50);
  testing_support::write_file(dir.file("cut.aiff"), cut);
  // Complete chunks, but the COMM chunk states more frames than the sound data holds.
  auto lying = testing_support::read_file(dir.file("mono.aiff"));
  // The COMM chunk begins behind 28 + 200 bytes. Its id and size take 8 bytes and the channel
  // count 2; the frame count follows in 4 big-endian bytes, and the lowest of them is the fourth.
  lying[28 + 200 + 8 + 2 + 3] += 1;  // numSampleFrames 100 -> 101
  testing_support::write_file(dir.file("lying.aiff"), lying);
  testing_support::write_file(dir.file("three.f32"), {0, 0, 0});
  testing_support::write_file(dir.file("stereo.wav"), pcm_wav(noise(100, 6), 2));
  testing_support::write_file(dir.file("stereo48.wav"), pcm_wav(noise(100, 6), 2, 48000));

  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the message on standard error
  };
  // The cases go from files that cannot be opened or read, through damaged contents and two inputs
  // that do not fit together, to faulty options. The 100 samples of good.pcm cannot be split into
  // frames of 3 channels. A channel count given with -c must not contradict a header on either
  // side.
  const Case cases[] = {
      {{dir.file("missing.pcm"), dir.file("good.pcm")}, "cannot open"},
      {{dir.path.string(), dir.file("good.pcm")}, "cannot read"},
      {{dir.file("good.pcm"), dir.file("odd.pcm")}, "odd length"},
      {{"-c", "3", dir.file("good.pcm"), dir.file("good.pcm")}, "not a whole number of sample frames"},
      {{dir.file("cut.aiff"), dir.file("good.pcm")}, "truncated AIFF chunk \"SSND\""},
      {{dir.file("lying.aiff"), dir.file("good.pcm")}, "the COMM chunk states 101 frames"},
      {{dir.file("mono.aiff"), dir.file("stereo.aiff")}, "unequal channel counts"},
      {{"-c", "2", dir.file("mono.aiff"), dir.file("good.pcm")}, "disagrees"},
      {{"-c", "1", dir.file("good.pcm"), dir.file("stereo.wav")}, "disagrees"},
      {{dir.file("mono.aiff"), dir.file("stereo.wav")}, "unequal channel counts"},
      {{dir.file("stereo.aiff"), dir.file("stereo48.wav")},
       "has 44100 Hz, \"" + dir.file("stereo48.wav") + "\" has 48000 Hz"},
      {{"--float", dir.file("good.pcm"), dir.file("three.f32")}, "not a multiple of 4"},
      {{dir.file("good.pcm")}, "two input files"},
      {{"-w", "-1", dir.file("good.pcm"), dir.file("good.pcm")}, "-w needs"},
      {{"--require", "best", dir.file("good.pcm"), dir.file("good.pcm")}, "--require needs"},
      {{"--rms-lsb", "x", dir.file("good.pcm"), dir.file("good.pcm")}, "--rms-lsb needs"},
  };
  for (const Case& c : cases) {
    const auto run = pcmcmp(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Nothing may appear on standard output, so a caller that reads the report cannot take a
    // failed run for a result.
    EXPECT_EQ(run.out, "") << c.message;
  }
}

TEST(PcmCompare, UsageErrorsTakeOneLineAndPointToHelp) {
  TempDir dir;
  testing_support::write_file(dir.file("good.pcm"), s16le(noise(100, 2)));
  const std::string good = dir.file("good.pcm");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x", good, good}, "unknown option -x"},
      {{good, "-c"}, "-c needs a value"},
      {{"--format-a", "wav", good, good}, "--format-a needs auto, s16le, f32le, f64le or s24le, not \"wav\""},
      {{"--decode-with", "cp {in} out", good}, "--decode-with needs a command with {in} and {out}"},
      {{"--decode-with", "cp {in} {out}"}, "--decode-with needs at least one stream"},
      {{"--decode-with", "cp {in} {out}", "--float", good}, "--format-b and --float do not go with --decode-with"},
      {{good}, "two input files are needed"},
  };
  for (const Case& c : cases) {
    const auto run = pcmcmp(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    // Unlike the messages searched for in the test before, this text is compared whole, with the
    // pointer to the help as its second line.
    EXPECT_EQ(run.err, "pcmcmp: " + c.message + "\nTry 'pcmcmp --help' for more information.\n");
    EXPECT_EQ(run.out, "");
  }

  // Help that was asked for is a success and goes to standard output, not to standard error.
  const auto help = pcmcmp({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: pcmcmp [options] A B\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

// ---------------------------------------------------------------------------
// Inputs of more than 16 bits, and the comparison at full resolution

Bytes f64le(const std::vector<double>& values) {
  Bytes bytes;
  for (const double value : values) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return bytes;
}

// Writes the low three bytes of each word. Going through unsigned keeps the two's complement
// pattern, so -8388608 gives 00 00 80; words outside the 24-bit range would lose their upper bits.
Bytes s24le(const std::vector<std::int32_t>& words) {
  Bytes bytes;
  for (const std::int32_t word : words)
    for (int shift = 0; shift < 24; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(word) >> shift));
  return bytes;
}

TEST(PcmCompare, InputsOfMoreThanSixteenBitsLoadAtFullResolution) {
  // These values are whole multiples of 2^-23 with few enough digits for a float, so f32, s24 and
  // f64 hold them exactly and the loaded values can be compared for equality.
  const std::vector<double> values = {0.0, 0.5, -1.0, 1.0 - 0x1p-23, -0x1p-23, 0.25 + 0x1p-20};
  const std::vector<float> floats(values.begin(), values.end());
  std::vector<std::int32_t> words;
  // 8388608 is 2^23, the full scale of 24 bits: 0.5 becomes 4194304 and -1.0 becomes -8388608.
  for (const double v : values) words.push_back(static_cast<std::int32_t>(v * 8388608.0));
  struct Case {
    const char* name;
    Bytes file;
    PcmFormat format;
    PcmResolution resolution;
    int channels;  // 0: headerless
  };
  const Case cases[] = {
      {"f64le", f64le(values), PcmFormat::f64le, PcmResolution::f64, 0},
      {"f32le", f32le(floats), PcmFormat::f32le, PcmResolution::f32, 0},
      {"s24le", s24le(words), PcmFormat::s24le, PcmResolution::s24, 0},
      {"WAV float", riff({chunk("fmt ", fmt_body(3, 2, 48000, 32)), chunk("data", f32le(floats))}),
       PcmFormat::automatic, PcmResolution::f32, 2},
      {"WAV double, extensible", riff({chunk("fmt ", extensible_body(3, 2, 48000, 64)), chunk("data", f64le(values))}),
       PcmFormat::automatic, PcmResolution::f64, 2},
      {"WAV 24-bit", riff({chunk("fmt ", fmt_body(1, 1, 48000, 24)), chunk("data", s24le(words))}),
       PcmFormat::automatic, PcmResolution::s24, 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(dir.file("in"), c.file);
    PcmData data;
    std::string error;
    ASSERT_TRUE(pcm_load(dir.file("in"), c.format, data, error)) << error;
    EXPECT_EQ(data.resolution, c.resolution);
    EXPECT_EQ(data.channels, c.channels);
    ASSERT_EQ(data.values.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(data.values[i], values[i]) << i;
    // The 16-bit view is kept beside the exact values and is rounded from them: 1 - 2^-23 is just
    // under 32768 LSB and is clipped to 32767, -2^-23 is a small fraction of an LSB and becomes 0.
    EXPECT_EQ(data.samples, (Samples{0, 16384, -32768, 32767, 0, 8192}));
  }
  testing_support::write_file(dir.file("five.s24"), Bytes(5, 0));
  const auto run = pcmcmp({"--format-a", "s24le", dir.file("five.s24"), dir.file("five.s24")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("24-bit data length 5 bytes is not a multiple of 3"), std::string::npos) << run.err;
}

// The counterpart of pcm() for signals of higher resolution. It keeps the values as given and adds
// the rounded 16-bit samples, so both views have the same length, as in a loaded file.
// `resolution` is just a label: the doubles are not rounded to it.
PcmData full(const std::vector<double>& values, PcmResolution resolution, int channels = 1) {
  PcmData data;
  data.values = values;
  data.resolution = resolution;
  data.channels = channels;
  for (const double v : values) {
    std::int16_t sample = 0;
    pcm_value_to_s16(v, sample);
    data.samples.push_back(sample);
  }
  return data;
}

// The reference is clipped to what the output under test can hold, and no
// further: a 16-bit output at its extremes matches a reference beyond them,
// a float output must follow the reference beyond full scale.
TEST(PcmCompare, FullResolutionClipsTheReferenceToTheRangeOfTheOutput) {
  // Two values lie beyond full scale. The last is 32767.5 LSB, which is inside the range of 24
  // bits but above the largest 16-bit sample, so only the 16-bit output has it clipped.
  const PcmData reference = full({1.3, -1.7, 0.5, 1.0 - 0x1p-16}, PcmResolution::f64);
  const PcmComparison sixteen = pcm_compare_full(pcm({32767, -32768, 16384, 32767}), reference, 0);
  EXPECT_TRUE(sixteen.full_resolution);
  EXPECT_TRUE(sixteen.reference_clipped);
  EXPECT_EQ(sixteen.max_diff_lsb, 0.0);
  EXPECT_TRUE(sixteen.full_accuracy);
  const PcmComparison s24 =
      pcm_compare_full(full({1.0 - 0x1p-23, -1.0, 0.5, 1.0 - 0x1p-16}, PcmResolution::s24), reference, 0);
  EXPECT_EQ(s24.max_diff_lsb, 0.0);
  const PcmComparison floats =
      pcm_compare_full(full({1.0, -1.0, 0.5, 1.0 - 0x1p-16}, PcmResolution::f32), reference, 0);
  EXPECT_FALSE(floats.reference_clipped);
  // The greatest gap is between -1.7 and -1.0, which is 0.7 * 32768 = 22937.6 LSB. It counts
  // because a float output could have held the value.
  EXPECT_NEAR(floats.max_diff_lsb, 0.7 * 32768, 1e-6);
  EXPECT_FALSE(floats.limited_accuracy);
  // Truncation toward zero, as musicout's conversion: less than 1 LSB off, never 1.
  const PcmComparison truncated =
      pcm_compare_full(pcm({0, -3, 32767}), full({0.999 / 32768, -3.75 / 32768, 1.0}, PcmResolution::f64), 0);
  // The differences are 0.999, 0.75 and, after clipping, 0. Their RMS is about 0.72 LSB, above the
  // limit of 0.289 for full accuracy and well below 4.62 for limited.
  EXPECT_NEAR(truncated.max_diff_lsb, 0.999, 1e-9);
  EXPECT_EQ(truncated.max_lsb, 1);
  EXPECT_FALSE(truncated.full_accuracy);
  EXPECT_TRUE(truncated.limited_accuracy);
}

// rms < 1/sqrt(12) LSB and max <= 2 LSB for full accuracy, rms < 16/sqrt(12)
// for limited, judged on exact differences.
TEST(PcmCompare, FullResolutionCriteriaAtTheirLimits) {
  struct Case {
    std::size_t count;
    std::vector<double> spikes;  // LSB differences of the first samples; the others differ by 0
    bool full;
    bool limited;
  };
  // The limits are strict for the RMS and inclusive for the maximum. A spike of 2 among 48 samples
  // has the mean square 4 / 48 = 1 / 12 and just fails; among 49 it passes. The last two cases
  // enclose 16 / sqrt(12), about 4.6188.
  const Case cases[] = {
      {49, {2.0}, true, true},               // 4 * 12 = 48 < 49
      {48, {2.0}, false, true},              // right at the RMS limit
      {1000, {2.0 + 0x1p-20}, false, true},  // past the maximum
      {1000, {-2.0, 2.0}, true, true},
      {12, {1.0}, false, true},  // rms exactly 1/sqrt(12)
      {13, {1.0}, true, true},
      {3, {8.0}, false, false},  // rms exactly 16/sqrt(12)
      {3, {7.99}, false, true},
      {1, {4.618}, false, true},
      {1, {4.62}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<double> a(c.count, 0.25);
    std::vector<double> b(c.count, 0.25);
    // Dividing by 32768, a power of two, loses no digits, so the difference from 0.25 stays exact
    // for the spikes that sit right at a limit.
    for (std::size_t i = 0; i < c.spikes.size(); ++i) a[i] += c.spikes[i] / 32768;
    // With a window of 0 the spikes at the start cannot be shifted out of the overlap.
    const PcmComparison r = pcm_compare_full(full(a, PcmResolution::f64), full(b, PcmResolution::f64), 0);
    EXPECT_EQ(r.full_accuracy, c.full) << c.count << " samples, spike " << c.spikes[0];
    EXPECT_EQ(r.limited_accuracy, c.limited) << c.count << " samples, spike " << c.spikes[0];
  }
}

// The alignment search at full resolution finds a delay as pcm_compare does.
TEST(PcmCompare, FullResolutionFindsTheOffset) {
  std::vector<double> reference;
  // The frequency of the cosine changes along the signal, so a shifted copy does not fit as it
  // would with a plain sine.
  for (int i = 0; i < 2000; ++i) reference.push_back(0.5 * std::sin(0.05 * i) * std::cos(0.0031 * i * i));
  std::vector<double> delayed(5, 0.0);
  delayed.insert(delayed.end(), reference.begin(), reference.end() - 5);
  const PcmComparison r = pcm_compare_full(full(delayed, PcmResolution::f32), full(reference, PcmResolution::f64), 8);
  // Here A is the late side: its frame i + 5 is frame i of the reference, so the offset is
  // negative. The earlier test delays B and gets positive offsets.
  EXPECT_EQ(r.offset, -5);
  // Exactly 0, because both sides hold the same doubles; the first five frames of A fall outside
  // the overlap.
  EXPECT_EQ(r.max_diff_lsb, 0.0);
}

// ---------------------------------------------------------------------------
// pcmcmp --decode-with: the decoder under test and mpegref on each stream

class DecodeWith : public ::testing::Test {
 protected:
  // Makes the streams afresh for each test. The first decodes to 8 * 1152 = 9216 sample frames,
  // the second to 30 * 384 = 11520, the numbers looked for in the reports below.
  void SetUp() override {
    stereo = dir.file("stereo.mp2");
    streamgen::save_binary(stereo, streamgen::build_stream(testing_support::generate_pieces(
                                       testing_support::settings(2, 0, 0, 192, 48000), 8)));
    layer1 = dir.file("layer1.mp1");
    streamgen::save_binary(layer1, streamgen::build_stream(testing_support::generate_pieces(
                                       testing_support::settings(1, 1, 1, 384, 44100), 30)));
  }
  // A decoder: mpegref's float output, spoilt by wrong_decoder in `mode` (none: as it is).
  static std::string decoder(const std::string& mode) {
    // pcmcmp fills in {in} and {out}. With a mode, mpegref writes to a side file next to {out},
    // and the second program makes the spoilt output from that; && keeps it from running if
    // mpegref failed.
    const std::string ref = std::string(MPEGREF_BIN) + " {in} {out}.f32 >/dev/null 2>&1";
    if (mode.empty()) return std::string(MPEGREF_BIN) + " {in} {out} >/dev/null 2>&1";
    return ref + " && " + WRONG_DECODER_BIN + " " + mode + " 2 {out}.f32 {out}";
  }
  TempDir dir;
  std::string stereo;
  std::string layer1;
};

TEST_F(DecodeWith, AWrongDecoderFailsWithTheLineThatSaysHow) {
  struct Case {
    const char* mode;
    std::string line;  // after the stream name
  };
  // The decoders write float, rounded from the f64 reference: 0.01 LSB off at most.
  const Case cases[] = {
      {"", "offset 0, frames 9216 (mpegref 9216), full accuracy: pass"},
      {"offset", "rms 1 LSB, offset 0, frames 9216 (mpegref 9216), limited accuracy: FAIL"},
      {"drop", "frames 8064 (mpegref 9216), unequal sample counts: FAIL"},
      {"swap", "frames 9216 (mpegref 9216), neither full nor limited accuracy: FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The output has no header, so its float format must be stated.
    const auto run = pcmcmp({"--format-a", "f32le", "--decode-with", decoder(c.mode), stereo});
    EXPECT_EQ(run.status, std::string(c.mode).empty() ? 0 : 1) << run.err;
    // Only the first line, the one for the stream, is examined; the summary follows after it.
    const std::size_t end = run.out.find('\n');
    ASSERT_NE(end, std::string::npos) << run.out;
    const std::string line = run.out.substr(0, end);
    EXPECT_EQ(line.rfind(stereo + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    // The rest of the line from the match on must be as long as the expected text, so nothing may
    // follow the verdict.
    EXPECT_EQ(line.size() - line.find(c.line), c.line.size()) << line;
  }
}

// One line per stream and a summary; the status is 0 only when every stream passes.
TEST_F(DecodeWith, EveryStreamHasItsLineAndTheSummaryCountsThem) {
  // A file that exists and can be read but holds no audio frames. It counts as a failed stream and
  // does not stop the run, so the streams beside it still get their lines.
  write_text(dir.file("not a stream.mp2"), "no frames here\n");
  const std::string empty = dir.file("not a stream.mp2");
  const auto run = pcmcmp({"--format-a", "f32le", "--decode-with", decoder(""), stereo, layer1, empty});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(stereo + ": max 0.0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", offset 0, frames 11520 (mpegref 11520), full accuracy: pass\n" + empty +
                         ": mpegref decodes no samples from it: FAIL\n"
                         "summary: 3 streams, 2 pass, 1 fail (required: full accuracy)\n"),
            std::string::npos)
      << run.out;

  // The command ignores both names but has to mention them, since a command without {in} and {out}
  // is refused as a usage error.
  const auto failing = pcmcmp({"--decode-with", "exit 3 {in} {out}", stereo, layer1});
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.out, stereo + ": the decoder failed (exit status 3): FAIL\n" + layer1 +
                             ": the decoder failed (exit status 3): FAIL\n"
                             "summary: 2 streams, 0 pass, 2 fail (required: full accuracy)\n");
  // The colon is the shell command that does nothing, there only to mention {in}. The three bytes
  // written are no whole number of 16-bit samples.
  const auto unreadable = pcmcmp({"--decode-with", "printf abc > {out}; : {in}", stereo});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.out.find(stereo + ": the decoder's output cannot be read: "), std::string::npos)
      << unreadable.out;
}

// The names reach the command as arguments: quotes, spaces and $(...) in
// them are never shell text.
TEST_F(DecodeWith, NamesArePassedAsArgumentsNeverAsShellText) {
  const std::string odd = dir.file("it's a \"$(touch pwned)\" `touch pwned` stream.mp2");
  // A copy of a good stream, so that the run can pass only if the decoder really opened the file
  // of this name.
  write_file(odd, read_file(stereo));
  testing_support::RunOptions options;
  // If the shell ran the touch in the name, it would create its file in the working directory.
  // Setting that to the temporary directory puts the file where the check below looks.
  options.cwd = dir.path.string();
  const auto run =
      testing_support::run(PCMCMP_BIN, {"--format-a", "f32le", "--decode-with", decoder(""), odd}, options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(odd + ": max 0.0"), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
  // $1 and $2 are the names, $0 the decoder's name for messages.
  const auto shown = pcmcmp({"--decode-with", "printf '%s|%s|%s\\n' \"$0\" {in} {out} >&2; exit 1", odd});
  // The bars mark where one argument ends and the next begins, so a name split at its blanks or
  // changed by its quotes would not match.
  EXPECT_NE(shown.err.find("pcmcmp-decoder|" + odd + "|"), std::string::npos) << shown.err;
}

}  // namespace
