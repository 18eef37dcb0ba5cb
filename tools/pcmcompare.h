// Conformance comparator for decoded PCM: loads two decoded outputs (headerless
// 16-bit little-endian, AIFF, WAV, 32-bit or 64-bit float or 24-bit integer
// little-endian), finds the alignment at which they differ least, and
// measures the difference against the decoder compliance criteria of
// ISO/IEC 11172-4, on 16-bit samples or at full resolution.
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
  f32le,      // headerless 32-bit float little-endian, full scale +-1.0
  f64le,      // headerless 64-bit float little-endian, full scale +-1.0
  s24le,      // headerless 24-bit integer little-endian (three bytes a sample)
};

// How the samples of a loaded file were found.
enum class PcmContainer {
  headerless,
  aiff,
  wav,
};

// What the samples of a loaded file can hold.
enum class PcmResolution {
  s16,  // 16-bit integers
  s24,  // 24-bit integers
  f32,  // 32-bit float
  f64,  // 64-bit float
};

struct PcmData {
  std::string name;                   // file name, for messages
  // Channels interleaved. For a resolution other than s16, the samples
  // rounded to 16 bits (pcm_value_to_s16).
  std::vector<std::int16_t> samples;
  // For a resolution other than s16: the samples over full scale (a 24-bit
  // sample n as n / 2^23), channels interleaved; empty for s16.
  std::vector<double> values;
  PcmResolution resolution = PcmResolution::s16;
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
  // pcm_compare_full: the figures at full resolution. max_lsb is then the
  // largest difference rounded up to whole LSB, max_diff_lsb the exact one.
  bool full_resolution = false;
  double max_diff_lsb = 0.0;
  bool reference_clipped = false;  // the reference was clipped to [clip_low, clip_high]
  double clip_low = 0.0;
  double clip_high = 0.0;
};

inline constexpr double pcm_full_scale_lsb = 32768.0;
inline constexpr long pcm_default_window = 64;

// Reads `path` in `format` into `data` (channels stay 0 for headerless input).
// A float file (f32le, f64le) holding a NaN is refused; a 24-bit file must
// have a length that is a multiple of 3. WAV files may also hold 24-bit
// integer PCM and 32-bit or 64-bit float samples (WAVE_FORMAT_IEEE_FLOAT, or
// WAVE_FORMAT_EXTENSIBLE with that subformat); they load as those resolutions.
// False, with a message in `error`, for a file that cannot be opened or read,
// a headerless file of odd length, a float file whose length is not a multiple
// of 4 or that holds a NaN, an AIFF file with truncated chunks, no COMM or SSND
// chunk, a sample size other than 16 bits, or less sound data than its COMM
// chunk states, and for a WAV file with a truncated chunk or chunk header
// before its samples, no fmt or data chunk, samples other than those named
// above, or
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

// A sample over full scale to 16 bits: scaled by 32768, rounded to nearest
// (halves to even), clipped to [-32768, 32767]. NaN has no 16-bit value: false.
bool pcm_value_to_s16(double value, std::int16_t& sample);

// The range that samples of `resolution` can hold, over full scale: [-1,
// 1 - 2^-15] for 16-bit, [-1, 1 - 2^-23] for 24-bit; float holds any value
// (false).
bool pcm_range(PcmResolution resolution, double& low, double& high);

// Compares A and B at every offset within `window` frames, as pcm_compare
// does, but at full resolution: each sample is taken over full scale (a
// 16-bit sample n as n / 32768) and the reference B is first clipped to the
// range that A's samples can hold (pcm_range). The criteria of ISO/IEC
// 11172-4 then apply to the exact differences: full accuracy needs an RMS
// below 2^-15/sqrt(12) and a maximum of at most 2^-14 of full scale.
PcmComparison pcm_compare_full(const PcmData& a, const PcmData& reference, long window = pcm_default_window);

// Compares A and B (equal channel counts, whole frames) at every offset within
// +-window frames. The chosen offset has the smallest RMS difference; ties go
// to 0, then to the smallest |offset|, then to the positive one. Only offsets
// whose overlap holds at least half of the shorter input (rounded up) take part,
// so that a sliver of overlap cannot win by chance. With nothing to compare
// (an empty input) both verdicts are yes only when both inputs are empty.
PcmComparison pcm_compare(const PcmData& a, const PcmData& b, long window = pcm_default_window);

// The standard output lines of pcmcmp for `result`.
std::string pcm_report(const PcmComparison& result);
