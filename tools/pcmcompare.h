// Conformance comparator for decoded PCM: loads two decoded outputs (headerless
// 16-bit little-endian, AIFF, WAV, or 32-bit float little-endian), finds the
// alignment at which they differ least, and measures the difference against
// the decoder compliance criteria of ISO/IEC 11172-4.
//
// Conventions: 1 LSB is one step of 16-bit output. Relative figures are LSB
// divided by 32768, i.e. relative to full scale taken as amplitude 1.0 of
// samples in [-1, 1) as in the standard. Full accuracy: RMS difference
// below 2^-15/sqrt(12) (1/sqrt(12) LSB, about 0.2887) and maximum difference at
// most 2^-14 (2 LSB). Limited accuracy: RMS difference below 2^-11/sqrt(12)
// (16/sqrt(12) LSB, about 4.619).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class PcmFormat {
  automatic,  // AIFF when the file starts with a FORM header of type AIFF, WAV when it
              // starts with a RIFF header of type WAVE, else headerless 16-bit
  s16le,      // headerless 16-bit little-endian, whatever the first bytes are
  f32le,      // headerless 32-bit float little-endian, samples in [-1, 1)
};

// How the samples of a loaded file were found.
enum class PcmContainer {
  headerless,
  aiff,
  wav,
};

struct PcmData {
  std::string name;                   // file name, for messages
  std::vector<std::int16_t> samples;  // channels interleaved
  int channels = 0;                   // from the header; 0 while not known (headerless input)
  double sample_rate = 0.0;           // frames per second from the header; 0 while not known
  PcmContainer container = PcmContainer::headerless;
};

struct PcmComparison {
  std::size_t frames_a = 0;        // sample frames of A
  std::size_t frames_b = 0;        // sample frames of B
  int channels = 0;
  long offset = 0;                 // frame i of A is compared with frame i + offset of B
  std::size_t overlap_frames = 0;  // frames compared at that offset
  std::uint64_t squared_sum = 0;   // sum of squared differences over the overlap, LSB^2
  int max_lsb = 0;                 // largest absolute difference
  double rms_lsb = 0.0;            // root mean square difference, over every sample of the overlap
  double max_relative = 0.0;       // max_lsb / 32768
  double rms_relative = 0.0;       // rms_lsb / 32768
  bool full_accuracy = false;
  bool limited_accuracy = false;
};

inline constexpr double pcm_full_scale_lsb = 32768.0;
inline constexpr long pcm_default_window = 64;

// Reads `path` in `format` into `data` (channels stay 0 for headerless input).
// False, with a message in `error`, for a file that cannot be opened or read,
// a headerless file of odd length, a float file whose length is not a multiple
// of 4 or that holds a NaN, an AIFF file with truncated chunks, no COMM or SSND
// chunk, a sample size other than 16 bits, or less sound data than its COMM
// chunk states, and for a WAV file with a truncated chunk or chunk header
// before its samples, no fmt or data chunk, samples other than 16-bit integer
// PCM (WAVE_FORMAT_PCM, or WAVE_FORMAT_EXTENSIBLE with the PCM subformat), or
// a data chunk that fits in the file but holds no whole number of sample
// frames. A data chunk that claims more bytes than the file holds after it
// (the 0xFFFFFFFF of a writer that could not go back) runs to the end of the
// file, whole frames only; so does one that claims 0 bytes when the RIFF
// chunk does not state its size either (0, or more than the file holds).
// RF64 and big-endian RIFX files of type WAVE are refused rather than read
// as headerless.
bool pcm_load(const std::string& path, PcmFormat format, PcmData& data, std::string& error);

// Settles one channel count for both inputs. `option` is the count asked for
// on the command line, 0 for none. AIFF and WAV inputs keep their own count,
// which must equal the option when one is given and each other when both have
// headers. Headerless inputs take the option, else the partner's count from
// its header, else 1, and must hold a whole number of sample frames. False
// with a message otherwise.
bool pcm_settle_channels(PcmData& a, PcmData& b, int option, std::string& error);

// Two inputs whose headers both state a sample rate must state the same one:
// decodings of one stream at different rates cannot be compared sample by
// sample. False with a message otherwise.
bool pcm_check_rates(const PcmData& a, const PcmData& b, std::string& error);

// Float samples to 16-bit: scaled by 32768, rounded to nearest (halves to
// even), clipped to [-32768, 32767]. NaN has no 16-bit value: false.
bool pcm_float_to_s16(float value, std::int16_t& sample);

// Compares A and B (equal channel counts, whole frames) at every offset within
// +-window frames. The chosen offset has the smallest RMS difference; ties go
// to 0, then to the smallest |offset|, then to the positive one. Only offsets
// whose overlap holds at least half of the shorter input (rounded up) take part,
// so that a sliver of overlap cannot win by chance. With nothing to compare
// (an empty input) both verdicts are yes only when both inputs are empty.
PcmComparison pcm_compare(const PcmData& a, const PcmData& b, long window = pcm_default_window);

// The standard output lines of pcmcmp for `result`.
std::string pcm_report(const PcmComparison& result);
