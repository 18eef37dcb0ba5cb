// mpegref's output stage: the straightforward synthesis values of each
// granule, converted to the output format and written in blocks; WAV headers;
// the concealment of a failed frame at full resolution.
#include "mpegref_output.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "decode_fast.h"

namespace {

constexpr std::size_t queue_limit = 1 << 16;

// Little-endian fields into a header of at most 64 bytes.
struct HeaderBytes {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t size = 0;
  void u16(std::uint32_t value) {
    bytes[size++] = static_cast<std::uint8_t>(value);
    bytes[size++] = static_cast<std::uint8_t>(value >> 8);
  }
  void u32(std::uint32_t value) {
    u16(value & 0xFFFF);
    u16(value >> 16);
  }
  void id(const char* text) {
    for (int i = 0; i < 4; ++i) bytes[size++] = static_cast<std::uint8_t>(text[i]);
  }
};

bool is_float(ValueFormat format) { return format != ValueFormat::s24le; }

}  // namespace

int value_bytes(ValueFormat format) {
  switch (format) {
    case ValueFormat::f32le:
      return 4;
    case ValueFormat::f64le:
      return 8;
    case ValueFormat::s24le:
      return 3;
  }
  return 4;
}

float value_to_f32(double value) {
  // Half way between the largest float and 2^128: from there on the rounding
  // gives infinity; below it, and above the largest float, the largest float.
  constexpr double overflow = 0x1.ffffffp127;
  if (value >= overflow) return std::numeric_limits<float>::infinity();
  if (value <= -overflow) return -std::numeric_limits<float>::infinity();
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

std::int32_t value_to_s24(double value, int& clips) {
  // Scaling by a power of two is exact; the comparisons come before any
  // conversion, so that no value out of range reaches one.
  const double x = value * 8388608.0;
  if (std::isnan(x)) return 0;
  if (x >= 8388607.0) {
    if (x >= 8388607.5) ++clips;
    return 8388607;
  }
  if (x <= -8388608.0) {
    if (x <= -8388608.5) ++clips;  // ties go away from zero, out of range
    return -8388608;
  }
  return static_cast<std::int32_t>(std::round(x));
}

std::uint64_t wav_header_bytes(ValueFormat format) { return is_float(format) ? 58 : 44; }

bool wav_has_room(ValueFormat format, std::uint64_t data, std::uint64_t more) {
  const std::uint64_t bytes = data + more;
  const std::uint64_t riff = wav_header_bytes(format) - 8 + bytes + (bytes & 1);
  return riff <= wav_riff_limit;
}

std::vector<std::uint8_t> wav_header(ValueFormat format, int channels, std::uint32_t rate, std::uint64_t data) {
  const auto bytes = static_cast<std::uint32_t>(value_bytes(format));
  const auto count = static_cast<std::uint32_t>(channels);
  const std::uint64_t header = wav_header_bytes(format);
  const auto riff = static_cast<std::uint32_t>(header - 8 + data + (data & 1));
  HeaderBytes out;
  out.id("RIFF");
  out.u32(riff);
  out.id("WAVE");
  out.id("fmt ");
  out.u32(is_float(format) ? 18 : 16);
  out.u16(is_float(format) ? 3 : 1);  // WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_PCM
  out.u16(count);
  out.u32(rate);
  out.u32(rate * count * bytes);
  out.u16(count * bytes);
  out.u16(8 * bytes);
  if (is_float(format)) {
    out.u16(0);  // no extension
    out.id("fact");
    out.u32(4);
    out.u32(static_cast<std::uint32_t>(data / (count * bytes)));
  }
  out.id("data");
  out.u32(static_cast<std::uint32_t>(data));
  return std::vector<std::uint8_t>(out.bytes.begin(), out.bytes.begin() + static_cast<std::ptrdiff_t>(out.size));
}

ValueOutput::ValueOutput(const std::string& name, ValueFormat format, bool wav)
    : name_(name), format_(format), wav_(wav) {
  file_ = std::fopen(name.c_str(), "wb");
  if (file_ == nullptr) {
    std::printf("Could not create \"%s\".\n", name.c_str());
    end_process(1);
  }
  queue_.reserve(queue_limit + 2304 * 8);
  // Room for the header, written at the end when the sizes are known.
  if (wav_) queue_.resize(wav_header_bytes(format_));
}

ValueOutput::~ValueOutput() {
  if (file_ != nullptr) std::fclose(file_);
}

void ValueOutput::write_failed() {
  console_release();
  std::fprintf(stderr, "Could not write to \"%s\".\n", name_.c_str());
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  finished_ = true;
  end_process(2);
}

void ValueOutput::write_queue() {
  if (queue_.empty()) return;
  if (std::fwrite(queue_.data(), 1, queue_.size(), file_) != queue_.size() || std::ferror(file_) != 0) write_failed();
  queue_.clear();
}

void ValueOutput::put(double value, int& clips) {
  std::array<std::uint8_t, 8> bytes{};
  int count = 8;
  switch (format_) {
    case ValueFormat::f32le: {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(value_to_f32(value));
      for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
      count = 4;
      break;
    }
    case ValueFormat::f64le: {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
      for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
      break;
    }
    case ValueFormat::s24le: {
      const auto bits = static_cast<std::uint32_t>(value_to_s24(value, clips));
      for (int i = 0; i < 3; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
      count = 3;
      break;
    }
  }
  queue_.insert(queue_.end(), bytes.begin(), bytes.begin() + count);
  history_[static_cast<std::size_t>(values_ % history_size)] = value;
  ++values_;
  data_bytes_ += static_cast<std::uint64_t>(count);
}

void ValueOutput::stop(const std::string& message) {
  finish(rate_);
  console_release();
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(2);
}

void ValueOutput::begin_frame(const FrameSetup& setup) {
  const int channels = frame_channels(setup);
  if (!wav_) return;
  if (channels_ != 0 && channels != channels_)
    stop("The stream changes from " + std::to_string(channels_) + " to " + std::to_string(channels) +
         " channels; a WAV file holds one channel count. The output ends before this frame; write headerless "
         "output to decode the whole stream.");
  const int rows = frame_rows(setup);
  const auto frame = static_cast<std::uint64_t>(12 * rows * 32 * channels * value_bytes(format_));
  if (!wav_has_room(format_, data_bytes_, frame))
    stop(
        "The WAV file would exceed the RIFF size limit of 4294967295 bytes with the next frame; the output ends "
        "before it. Write headerless output to decode the whole stream.");
}

int ValueOutput::granule(SampleArrays& arrays, const FrameSetup& setup) {
  const int rows = frame_rows(setup);
  const int channels = frame_channels(setup);
  SynthesisState& state = synthesis_state();
  const FractionArray& fraction = *arrays.fraction;
  for (int row = 0; row < rows; ++row)
    for (int ch = 0; ch < channels; ++ch)
      synthesis_values(state, fraction[static_cast<std::size_t>(ch)][static_cast<std::size_t>(row)], ch,
                       last_[static_cast<std::size_t>(ch)][static_cast<std::size_t>(row)]);
  int clips = 0;
  put_last_granule(rows, channels, clips);
  end_piece(setup, channels);
  return clips;
}

void ValueOutput::put_last_granule(int rows, int channels, int& clips) {
  for (int row = 0; row < rows; ++row)
    for (int j = 0; j < 32; ++j)
      for (int ch = 0; ch < channels; ++ch)
        put(last_[static_cast<std::size_t>(ch)][static_cast<std::size_t>(row)][static_cast<std::size_t>(j)], clips);
}

void ValueOutput::end_piece(const FrameSetup& setup, int channels) {
  channels_ = channels;
  rate_ = static_cast<std::uint32_t>(1000.0 * s_freq[static_cast<std::size_t>(setup.header.sampling_frequency & 3)]);
  if (queue_.size() >= queue_limit) write_queue();
}

void ValueOutput::conceal(const FrameSetup& setup) {
  const int rows = frame_rows(setup);
  const int channels = frame_channels(setup);
  const int piece = channels * 32 * rows;
  const auto frame = static_cast<std::uint64_t>(12 * piece);
  int clips = 0;  // the values were counted when they were first written
  if (values_ >= frame) {
    // The latest frame's worth of values, as musicout reads its samples back
    // from the file: in output order, whatever the shape they were written in.
    std::array<double, history_size> repeat;
    for (std::uint64_t i = 0; i < frame; ++i)
      repeat[static_cast<std::size_t>(i)] = history_[static_cast<std::size_t>((values_ - frame + i) % history_size)];
    for (std::uint64_t i = 0; i < frame; ++i) put(repeat[static_cast<std::size_t>(i)], clips);
  } else {
    // With less written, the latest granule twelve times.
    for (int p = 0; p < 12; ++p) put_last_granule(rows, channels, clips);
  }
  end_piece(setup, channels);
}

constexpr std::uint32_t no_rate_stated = 44100;

void ValueOutput::finish(std::uint32_t rate) {
  if (finished_) return;
  finished_ = true;
  console_release();
  if (wav_ && data_bytes_ % 2 != 0) queue_.push_back(0);  // the pad byte of an odd-sized chunk
  write_queue();
  if (wav_) {
    // A WAV file must state a rate: where the stream gives none (no frame, or
    // only the reserved sampling frequency), 44100 Hz stands for it.
    const std::uint32_t stated = channels_ > 0 ? rate_ : rate;
    const std::vector<std::uint8_t> header =
        wav_header(format_, channels_ > 0 ? channels_ : 1, stated != 0 ? stated : no_rate_stated, data_bytes_);
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), file_) != header.size())
      write_failed();
  }
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) write_failed();
}
