// The frame loop of the decoder, private to the front end: the records it
// works on, the steps of one pass, the sequential loop (musicout_loop.cpp)
// and the same loop on several threads (musicout_threads.cpp). musicout.cpp
// sets up the run and finishes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common.h"
#include "decode_fast.h"

// Parameters of one run.
struct RunParameters {
  std::string input_name;   // input bit stream file
  std::string output_name;  // output file, or "stdout"
  int write_aiff = 0;       // 1: AIFF container, big-endian samples
  int cut_band = 0;         // 0: no cut; else the first sub-band silenced before synthesis
};

// Counters of the frame loop.
struct LoopCounters {
  std::uint32_t frame_count = 0;   // frames whose header was decoded, of any layer
  std::uint64_t stream_bits = 0;   // sum of the measured distances between sync words (64 bits: past 512 MiB)
  std::int32_t slot_bits = 0;      // bits per slot of the latest Layer I or II frame; 0 before one
  std::int32_t frame_samples = 0;  // samples per channel of the latest Layer I or II frame; 0 before one
  std::uint32_t sample_frames = 0; // sample frames queued; advanced by the output queue only
  // The last Layer I or II frame whose samples went to the output (decoded or
  // concealed): its channels and sampling frequency describe the AIFF data.
  bool output_seen = false;
  std::int32_t output_channels = 0;
  double output_rate_khz = 0.0;
};

// Why the frame loop stopped before the end of its data.
enum class LoopStop {
  none,
  size_limit,   // the next frame would take the AIFF file past its 32-bit sizes
  interrupted,  // SIGINT, SIGTERM or SIGHUP
};

// An output stage in place of the 16-bit queue, for a program built on this
// loop that writes something else (mpegref: the synthesis values before the
// 16-bit conversion). The loop still reads, checks, conceals and counts as
// for musicout; the stage synthesizes and writes.
struct FrameOutput {
  virtual ~FrameOutput() = default;
  // Before the side information of a Layer I or II frame of `setup`'s shape;
  // may end the run (end_process) where the output cannot take the frame.
  virtual void begin_frame(const FrameSetup& setup) = 0;
  // One decoded granule in arrays.fraction: synthesized and queued; returns
  // the clip count of the output's conversion.
  virtual int granule(SampleArrays& arrays, const FrameSetup& setup) = 0;
  // A frame whose check word failed: a frame's worth in place of it, as
  // recover_CRC_error puts it in musicout's output.
  virtual void conceal(const FrameSetup& setup) = 0;
};

// Everything the frame loop works on; the run's records, owned by musicout_main.
struct FrameLoop {
  const RunParameters& run;
  BitStream& stream;
  InputPeek& peek;
  FrameSetup& setup;  // the run's one setup, with its one FrameHeader
  SampleArrays& arrays;
  SamplePlan& plan;
  LoopCounters& n;
  std::FILE* output_file;
  std::uint64_t sync_start = 0;     // where the latest frame's sync word began
  std::int32_t announced_bytes = 0;  // the length its header announced (0: none)
  LoopStop stop = LoopStop::none;
  FrameOutput* output = nullptr;     // none: musicout's 16-bit queue (run_frames only; the threaded loop takes none)
};

// AIFF output: the largest FORM chunk size, the chunk sizes being unsigned
// 32-bit numbers, and the FORM size of a file holding `sample_bytes` of
// samples (its headers, common chunk and sound chunk header take 46 bytes
// besides).
constexpr std::uint64_t kAiffFormLimit = 0xFFFFFFFFu;
constexpr std::uint64_t aiff_form_size(std::uint64_t sample_bytes) { return 46 + sample_bytes; }
// True when `frame_bytes` more bytes of samples keep the FORM size within the limit.
constexpr bool aiff_frame_fits(std::uint64_t sample_bytes, std::uint64_t frame_bytes) {
  return aiff_form_size(sample_bytes + frame_bytes) <= kAiffFormLimit;
}
// Whether the output can take the samples of the frame whose header the
// loop's setup holds: always for headerless output.
bool next_frame_fits(const FrameLoop& loop);
// The same, with `held` bytes of samples in the output (written or queued).
bool next_frame_fits(const FrameLoop& loop, std::uint64_t held);

// Interruptions: from the start of the frame loop, SIGINT, SIGTERM and SIGHUP
// only note that they came (the handlers do nothing else), and the loops stop
// at the next frame boundary; the front end completes the output and ends
// the process by the same signal. The handlers of before come back when the
// object goes.
class InterruptionHandlers {
 public:
  InterruptionHandlers();
  ~InterruptionHandlers();
  InterruptionHandlers(const InterruptionHandlers&) = delete;
  InterruptionHandlers& operator=(const InterruptionHandlers&) = delete;
};
// The signal that came since the handlers were installed; 0 for none.
int interruption();
// Writes the counter text held back, flushes standard output and standard
// error, and ends the process by `signal`, its default action restored.
[[noreturn]] void end_by_signal(int signal);

// The steps of one pass that print, shared by both loops.

// After a sync search: the slot message for a distance that is not whole
// slots, the sum of the distances; when the search failed, the two closing
// lines, and false.
bool report_search(FrameLoop& loop, bool found, std::uint64_t distance);
// Whether report_search prints anything for these arguments.
bool search_reports(const LoopCounters& n, bool found, std::uint64_t distance);
// After a header: the first frame's header lines and the frame counter.
void announce_frame(FrameLoop& loop);
// The frame counter alone: "{%4lu}\r" on standard error.
void show_frame_counter(std::uint32_t count);
// A Layer I or II frame's slot size and length become the loop's.
void take_frame_shape(LoopCounters& n, const FrameSetup& setup);
// A Layer I or II frame's samples have been queued.
void note_output(LoopCounters& n, const FrameSetup& setup);
// The frame's clip line, when the synthesis clipped.
void report_clips(const FrameSetup& setup, int clips);

// The frame loop, one frame after the other, until the end of the data or a
// failed search. `after_header` resumes it within a frame whose header has
// been decoded and announced.
void run_frames(FrameLoop& loop, bool after_header = false);

// The same loop on `threads` threads (2 or more), with the same output,
// messages and order. False when it cannot begin (the window table cannot be
// read ahead, no thread can be made); then nothing has been read.
bool run_frames_in_threads(FrameLoop& loop, int threads);
// How many threads a run takes: MUSICOUT_THREADS (1 to 64), else a choice by
// the input's length. Any other value of the variable ends the process with
// one line and status 1.
int decoding_threads(const RunParameters& run);

// The process around a front end (musicout, mpegref).

// Runs `body` as a program's main: a closed pipe on the output shows as a
// failed write (SIGPIPE ignored), standard streams that the caller closed are
// held so that no file the program opens takes their numbers, fatal ends
// unwind to here (so that the frame loop can complete the output of the
// frames before the one that ended the run), and a failed allocation ends the
// run with its message. Returns the exit status.
int run_program(int (*body)(int, char**), int argc, char** argv);
// Refuses an input that is not a regular file (without opening it, so that a
// FIFO cannot block) or that cannot be opened, each with its message on
// standard output and status 1. The input is read twice, once to tell text
// from bytes and once to decode it: a pipe would give nothing the second
// time, a device might never end and a folder has no bytes at all.
void check_input_file(const std::string& name);
// Refuses an output (before it is created) that is the input file or one of
// the table files the run would read, also through links: each with its
// message on standard output and status 1, the file left as it is.
void check_output_file(const std::string& input_name, const std::string& output_name);
