// The output stage of mpegref: the synthesis values S of every sample (the
// straightforward sums, before the factor 32768 and the 16-bit conversion)
// as 32-bit or 64-bit float or as 24-bit integers, headerless or in a WAV
// file, with the concealment of musicout at full resolution.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "musicout_loop.h"

enum class ValueFormat : std::uint8_t {
  f32le,  // 32-bit float little-endian, S rounded to nearest, never clipped
  f64le,  // 64-bit float little-endian, S as it is
  s24le,  // 24-bit integer little-endian, S * 2^23 rounded to nearest (ties away from zero), clipped
};

// Bytes of one sample in `format`.
int value_bytes(ValueFormat format);

// S as a float, rounded to nearest; values beyond the float range become the
// largest float or infinity as the rounding gives them (never undefined).
float value_to_f32(double value);
// S * 2^23 rounded to nearest, ties away from zero, clipped to
// [-2^23, 2^23 - 1] (each clip adds 1 to `clips`); NaN gives 0.
std::int32_t value_to_s24(double value, int& clips);

// The largest RIFF chunk size that a WAV file can state.
inline constexpr std::uint64_t wav_riff_limit = 4294967295u;
// The bytes before the samples of mpegref's WAV file: RIFF, fmt and data
// chunk headers, and for float the fact chunk.
std::uint64_t wav_header_bytes(ValueFormat format);
// True when `more` sample bytes after `data` bytes leave the RIFF size
// (header and samples less 8, and the pad byte of an odd data size) at most
// wav_riff_limit.
bool wav_has_room(ValueFormat format, std::uint64_t data, std::uint64_t more);
// The header of a WAV file of `data` sample bytes: format tag 3 with a fact
// chunk for float samples, tag 1 for 24-bit integers.
std::vector<std::uint8_t> wav_header(ValueFormat format, int channels, std::uint32_t rate, std::uint64_t data);

class ValueOutput final : public FrameOutput {
 public:
  // Creates or empties the file `name`; ends the process (status 1) when it cannot.
  ValueOutput(const std::string& name, ValueFormat format, bool wav);
  ~ValueOutput() override;
  ValueOutput(const ValueOutput&) = delete;
  ValueOutput& operator=(const ValueOutput&) = delete;

  void begin_frame(const FrameSetup& setup) override;
  int granule(SampleArrays& arrays, const FrameSetup& setup) override;
  void conceal(const FrameSetup& setup) override;

  // Writes what is queued and, for WAV, the header; `rate` (Hz) is the WAV
  // header's rate when no frame gave samples. Ends the process (status 2)
  // when the file cannot be written. Later calls do nothing.
  void finish(std::uint32_t rate);
  // Samples (of every channel) written or queued.
  std::uint64_t samples() const { return values_; }

 private:
  void put(double value, int& clips);
  // The latest granule's values (last_) in output order: rows, then time slots, then channels.
  void put_last_granule(int rows, int channels, int& clips);
  // After a frame's or granule's values: the shape they had, and the queue written when full.
  void end_piece(const FrameSetup& setup, int channels);
  void write_queue();
  [[noreturn]] void write_failed();
  // Completes the file, says why the run stops, and ends it with status 2.
  [[noreturn]] void stop(const std::string& message);

  static constexpr int history_size = 12 * 2 * 3 * 32;  // the largest frame

  std::string name_;
  ValueFormat format_;
  bool wav_;
  std::FILE* file_ = nullptr;
  std::vector<std::uint8_t> queue_;
  std::uint64_t data_bytes_ = 0;                // sample bytes written or queued
  std::uint64_t values_ = 0;                    // values written or queued
  std::array<double, history_size> history_{};  // the latest values, a ring by values_
  // The latest granule's values, [channel][row][sub-band], as musicout's PCM array holds its samples.
  std::array<std::array<std::array<double, 32>, 3>, 2> last_{};
  int channels_ = 0;        // of the latest frame that gave samples; 0 before one
  std::uint32_t rate_ = 0;  // the same frame's sampling frequency in Hz
  bool finished_ = false;
};
