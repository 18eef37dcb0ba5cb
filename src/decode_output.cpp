// The PCM output queue and the concealment of failed frames. The queue's
// state is a record (OutputQueue, decode_fast.h); the design's functions
// work on one process-wide instance of it.
#include <algorithm>
#include <bit>
#include <cstring>

#include "decode_fast.h"

namespace {

// The largest frame of output: twelve pieces of two channels, three rows, 32 samples.
constexpr int max_frame_samples = 12 * 2 * 3 * 32;

OutputQueue process_queue;  // the queue behind out_fifo and recover_CRC_error

void put_sample(const OutputQueue& q, std::int16_t sample, std::uint8_t* bytes) {
  const auto word = static_cast<std::uint16_t>(sample);
  const auto high = static_cast<std::uint8_t>(word >> 8);
  const auto low = static_cast<std::uint8_t>(word);
  bytes[0] = q.big_endian ? high : low;
  bytes[1] = q.big_endian ? low : high;
}

std::int16_t get_sample(const OutputQueue& q, const std::uint8_t* bytes) {
  const std::uint8_t high = q.big_endian ? bytes[0] : bytes[1];
  const std::uint8_t low = q.big_endian ? bytes[1] : bytes[0];
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((high << 8) | low));
}

[[noreturn]] void write_failed(const OutputQueue& q) {
  console_release();
  std::fprintf(stderr, "Could not write to \"%s\".\n", q.label.c_str());
  end_process(2);
}

// Writes the queued samples as one block and empties the queue.
void write_queue(OutputQueue& q, std::FILE* file) {
  if (q.k == 0) return;
  const auto count = static_cast<std::size_t>(2 * q.k);
  q.written += static_cast<std::uint64_t>(q.k);
  q.k = 0;
  std::array<std::uint8_t, 2 * OutputQueue::size> bytes;
  const void* data = q.outsamp.data();  // the samples' own bytes, when they are in output order
  if (q.big_endian || std::endian::native != std::endian::little) {
    for (std::size_t i = 0; i < count / 2; ++i) put_sample(q, q.outsamp[i], bytes.data() + 2 * i);
    data = bytes.data();
  }
  // Samples on standard output may share a terminal with the counter.
  if (file == stdout) console_release_for_stdout();
  if (std::fwrite(data, 1, count, file) != count || std::ferror(file)) write_failed(q);
}

void queue_sample(OutputQueue& q, std::int16_t sample, std::FILE* file) {
  // A full queue goes out only when a further sample arrives.
  if (q.k == OutputQueue::size) write_queue(q, file);
  q.outsamp[static_cast<std::size_t>(q.k++)] = sample;
}

// out[2j] = left[j], out[2j + 1] = right[j] for the 32 samples of a row,
// eight samples of each channel at a time (the unpack steps of SSE2).
void interleave_row(const std::array<std::int16_t, 32>& left, const std::array<std::int16_t, 32>& right,
                    std::int16_t* out) {
  typedef std::int16_t Samples __attribute__((vector_size(16)));
  for (int part = 0; part < 4; ++part) {
    Samples a, b;
    std::memcpy(&a, left.data() + 8 * part, sizeof a);
    std::memcpy(&b, right.data() + 8 * part, sizeof b);
    const Samples first = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
    const Samples second = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    std::memcpy(out + 16 * part, &first, sizeof first);
    std::memcpy(out + 16 * part + 8, &second, sizeof second);
  }
}

// Reads the last frame of output back; false, with the position where it
// stood, when there is none to read.
bool read_previous_frame(const OutputQueue& q, std::FILE* file, long frame_bytes,
                         std::array<std::uint8_t, 2 * max_frame_samples>& bytes) {
  // Standard output is never read back, even when it happens to be a file,
  // nor an output that is not a regular file (a FIFO, a device).
  if (file == stdout || !q.read_back) return false;
  const long end = std::ftell(file);
  if (end < frame_bytes) return false;
  if (std::fseek(file, end - frame_bytes, SEEK_SET) != 0) return false;
  const bool read = std::fread(bytes.data(), 1, static_cast<std::size_t>(frame_bytes), file) ==
                    static_cast<std::size_t>(frame_bytes);
  if (!read) std::clearerr(file);
  // The stream needs a positioning call between a read and the next write.
  const bool back = std::fseek(file, end, SEEK_SET) == 0;
  return read && back;
}

}  // namespace

OutputQueue& output_queue() { return process_queue; }

void out_fifo_setup(OutputQueue& q, bool big_endian, const std::string& output_name) {
  q.big_endian = big_endian;
  q.label = output_name;
}

void out_fifo_reset(OutputQueue& q) {
  q.k = 0;
  q.written = 0;
  q.read_back = true;
}

void out_fifo(OutputQueue& q, const PcmArray& pcm, int rows, const FrameSetup& setup, int flush,
              std::FILE* output_file, std::uint32_t& sample_frames) {
  if (flush != 0) {
    write_queue(q, output_file);
    // Bytes still held by the stream would hide a failed write until closing.
    if (std::fflush(output_file) != 0 || std::ferror(output_file)) write_failed(q);
    return;
  }
  const int channels = frame_channels(setup);
  // The piece with its channels interleaved, then into the queue as far as it
  // fits; a full queue goes out only when a further sample arrives. (The count
  // of sample frames is read only by a run that ends normally, so it may take
  // the whole piece at once.)
  const int count = std::clamp(rows, 0, 3) * 32 * channels;
  // Most often the piece fits as it is and is put together in the queue itself.
  if (q.k + count <= OutputQueue::size) {
    interleave_piece(pcm, rows, channels, q.outsamp.data() + q.k);
    q.k += count;
    sample_frames += static_cast<std::uint32_t>(count / channels);
    return;
  }
  std::array<std::int16_t, 3 * 64> piece;
  interleave_piece(pcm, rows, channels, piece.data());
  out_fifo_append(q, piece.data(), count, channels, output_file, sample_frames);
}

int interleave_piece(const PcmArray& pcm, int rows, int channels, std::int16_t* out) {
  const int row_count = std::clamp(rows, 0, 3);
  for (int r = 0; r < row_count; ++r) {
    if (channels == 2)
      interleave_row(pcm[0][r], pcm[1][r], out + 64 * r);
    else
      std::memcpy(out + 32 * r, pcm[0][r].data(), sizeof pcm[0][r]);
  }
  return row_count * 32 * channels;
}

void out_fifo_append(OutputQueue& q, const std::int16_t* samples, int count, int channels, std::FILE* output_file,
                     std::uint32_t& sample_frames) {
  for (int done = 0; done < count;) {
    if (q.k == OutputQueue::size) write_queue(q, output_file);
    const int n = std::min(count - done, OutputQueue::size - q.k);
    std::memcpy(q.outsamp.data() + q.k, samples + done, sizeof(std::int16_t) * static_cast<std::size_t>(n));
    q.k += n;
    done += n;
  }
  sample_frames += static_cast<std::uint32_t>(count / std::max(channels, 1));
}

void recover_CRC_error(OutputQueue& q, PcmArray& pcm, int mode, const FrameSetup& setup, std::FILE* output_file,
                       std::uint32_t& sample_frames) {
  const int rows = frame_rows(setup);
  const int piece = frame_channels(setup) * 32 * rows;

  if (mode == 1) {
    out_fifo(q, pcm, rows, setup, 1, output_file, sample_frames);
    std::array<std::uint8_t, 2 * max_frame_samples> bytes{};
    if (read_previous_frame(q, output_file, 12L * piece * 2, bytes)) {
      // The pieces read back are already interleaved sample frames.
      for (int p = 0; p < 12; ++p) {
        for (int i = 0; i < piece; ++i)
          queue_sample(q, get_sample(q, bytes.data() + 2 * (p * piece + i)), output_file);
        sample_frames += static_cast<std::uint32_t>(32 * rows);
      }
      return;
    }
  } else {
    for (auto& channel : pcm)
      for (auto& row : channel) row.fill(0);
  }
  // Silence, or with nothing to read back, the last granule twelve times.
  for (int p = 0; p < 12; ++p) out_fifo(q, pcm, rows, setup, 0, output_file, sample_frames);
}

// The design's functions, on the process-wide queue.

void out_fifo_setup(bool big_endian, const std::string& output_name) {
  out_fifo_setup(process_queue, big_endian, output_name);
}

void out_fifo_reset() { out_fifo_reset(process_queue); }

std::uint64_t out_fifo_written_bytes() { return 2 * process_queue.written; }

void out_fifo(const PcmArray& pcm, int rows, const FrameSetup& setup, int flush, std::FILE* output_file,
              std::uint32_t& sample_frames) {
  out_fifo(process_queue, pcm, rows, setup, flush, output_file, sample_frames);
}

void recover_CRC_error(PcmArray& pcm, int mode, const FrameSetup& setup, std::FILE* output_file,
                       std::uint32_t& sample_frames) {
  recover_CRC_error(process_queue, pcm, mode, setup, output_file, sample_frames);
}
