// The sequential frame loop: from one sync word to the next, each frame's
// header, counter and check word, and for a Layer I or II frame its side
// information, its concealment or its twelve granules through the
// synthesis into the output queue. The threaded loop (musicout_threads.cpp)
// prints through the same steps.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "musicout_loop.h"

// "{%4lu}\r" on standard error, formatted here: printf's general machinery
// took some 800 instructions a frame for these few characters.
void show_frame_counter(std::uint32_t count) {
  std::array<char, 16> text;
  std::size_t at = text.size();
  text[--at] = '\r';
  text[--at] = '}';
  int digits = 0;
  do {
    text[--at] = static_cast<char>('0' + count % 10);
    count /= 10;
    ++digits;
  } while (count != 0);
  for (; digits < 4; ++digits) text[--at] = ' ';
  text[--at] = '{';
  console_counter(text.data() + at, text.size() - at);
}

namespace {

// audio_frame with an output stage of its own: the same steps, the same
// concealment decision and counts, the samples through the stage. Kept out
// of run_frames, so that musicout's loop is compiled as it was.
[[gnu::noinline]] void audio_frame_to_stage(FrameLoop& loop, std::uint32_t transmitted_crc) {
  FrameSetup& setup = loop.setup;
  SampleArrays& a = loop.arrays;
  LoopCounters& n = loop.n;
  FrameOutput& output = *loop.output;
  take_frame_shape(n, setup);
  output.begin_frame(setup);
  decode_side_information(loop.stream, a, setup);
  if (setup.header.error_protection && frame_check_word(setup, a) != transmitted_crc) {
    output.conceal(setup);
    note_output(n, setup);
    return;
  }
  plan_granules(loop.plan, a, setup);
  int clip_count = 0;
  for (int granule = 0; granule < 12; ++granule) {
    decode_granule(loop.stream, loop.plan, a, setup, granule, loop.run.cut_band);
    clip_count += output.granule(a, setup);
  }
  note_output(n, setup);
  report_clips(setup, clip_count);
}

// One Layer I or Layer II frame, after its header and check word: the side
// information; for a protected frame the check, whose mismatch conceals the
// frame; then twelve granules, each decoded, cut, synthesized and queued;
// and the frame's clip count.
void audio_frame(FrameLoop& loop, std::uint32_t transmitted_crc) {
  FrameSetup& setup = loop.setup;
  SampleArrays& a = loop.arrays;
  LoopCounters& n = loop.n;
  take_frame_shape(n, setup);
  decode_side_information(loop.stream, a, setup);
  if (setup.header.error_protection && frame_check_word(setup, a) != transmitted_crc) {
    recover_CRC_error(*a.pcm, 1, setup, loop.output_file, n.sample_frames);
    note_output(n, setup);
    return;
  }
  plan_granules(loop.plan, a, setup);
  OutputQueue& queue = output_queue();
  const int rows = frame_rows(setup);
  int clip_count = 0;
  for (int granule = 0; granule < 12; ++granule) {
    decode_granule(loop.stream, loop.plan, a, setup, granule, loop.run.cut_band);
    clip_count += synthesize_granule(a, setup);
    out_fifo(queue, *a.pcm, rows, setup, 0, loop.output_file, n.sample_frames);
  }
  note_output(n, setup);
  report_clips(setup, clip_count);
}

// No slot size is known before the first Layer I or II frame.
bool slot_message_due(const LoopCounters& n, std::uint64_t distance) {
  return n.frame_count != 0 && n.slot_bits > 0 && distance % static_cast<std::uint64_t>(n.slot_bits) != 0;
}

}  // namespace

bool search_reports(const LoopCounters& n, bool found, std::uint64_t distance) {
  return !found || slot_message_due(n, distance);
}

bool report_search(FrameLoop& loop, bool found, std::uint64_t distance) {
  LoopCounters& n = loop.n;
  if (slot_message_due(n, distance)) {
    const auto slot = static_cast<std::uint64_t>(n.slot_bits);
    console_release();
    std::fprintf(stderr, "Got %ld bits = %ld slots plus %ld\n", static_cast<long>(distance),
                 static_cast<long>(distance / slot), static_cast<long>(distance % slot));
  }
  n.stream_bits += distance;
  if (found) return true;
  console_release_for_stdout();
  std::printf("Frame cannot be located\n");
  std::printf("Input stream may be empty\n");
  return false;
}

void announce_frame(FrameLoop& loop) {
  if (loop.n.frame_count == 0) WriteHdr(loop.setup, stdout);
  show_frame_counter(loop.n.frame_count);
  ++loop.n.frame_count;
}

void take_frame_shape(LoopCounters& n, const FrameSetup& setup) {
  const bool layer1 = setup.header.layer == 1;
  n.slot_bits = layer1 ? 32 : 8;
  n.frame_samples = layer1 ? 384 : 1152;
}

void note_output(LoopCounters& n, const FrameSetup& setup) {
  n.output_seen = true;
  n.output_channels = setup.channels;
  n.output_rate_khz = s_freq[static_cast<std::size_t>(setup.header.sampling_frequency & 3)];
}

void report_clips(const FrameSetup& setup, int clips) {
  if (clips <= 0) return;
  console_release_for_stdout();
  std::printf(setup.header.layer == 1 ? "%d output samples clipped\n" : "%d samples clipped\n", clips);
}

void run_frames(FrameLoop& loop, bool after_header) {
  BitStream& stream = loop.stream;
  const FrameHeader& header = loop.setup.header;
  while (after_header || !end_bs(stream)) {
    if (!after_header) {
      if (interruption() != 0) {
        loop.stop = LoopStop::interrupted;
        break;
      }
      skip_to_announced_end(stream, loop.peek, loop.sync_start, loop.announced_bytes);
      const bool found = seek_sync(stream, 4095, 12) != 0;
      const std::uint64_t distance = stream_position(stream) - loop.n.stream_bits;
      if (!report_search(loop, found, distance)) break;
      loop.sync_start = stream_position(stream) - 12;
      decode_info(stream, loop.setup);
      loop.announced_bytes = announced_frame_bytes(header);
      hdr_to_frps(loop.setup);
      announce_frame(loop);
    }
    after_header = false;

    std::uint32_t transmitted_crc = 0;
    if (header.error_protection) buffer_CRC(stream, transmitted_crc);
    if (header.layer == 1 || header.layer == 2) {
      if (!next_frame_fits(loop)) {
        loop.stop = LoopStop::size_limit;
        break;
      }
      if (loop.output == nullptr)
        audio_frame(loop, transmitted_crc);
      else
        audio_frame_to_stage(loop, transmitted_crc);
    }
  }
}

bool next_frame_fits(const FrameLoop& loop) {
  return next_frame_fits(loop, out_fifo_written_bytes() + 2 * static_cast<std::uint64_t>(output_queue().k));
}

bool next_frame_fits(const FrameLoop& loop, std::uint64_t held) {
  if (loop.run.write_aiff == 0) return true;
  const auto samples = static_cast<std::uint64_t>(loop.setup.header.layer == 1 ? 384 : 1152);
  return aiff_frame_fits(held, 2 * samples * static_cast<std::uint64_t>(frame_channels(loop.setup)));
}

namespace {

volatile std::sig_atomic_t caught_signal = 0;

extern "C" void note_signal(int signal) { caught_signal = signal; }

constexpr std::array<int, 3> interrupting_signals{SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, 3> earlier_actions{};

}  // namespace

InterruptionHandlers::InterruptionHandlers() {
  caught_signal = 0;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted writes are resumed by the system: without SA_RESTART a write
  // to a pipe, FIFO or terminal that a signal interrupts before its first
  // byte fails, and the C library's streams drop the bytes they hold.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < interrupting_signals.size(); ++i)
    sigaction(interrupting_signals[i], &action, &earlier_actions[i]);
}

InterruptionHandlers::~InterruptionHandlers() {
  for (std::size_t i = 0; i < interrupting_signals.size(); ++i)
    sigaction(interrupting_signals[i], &earlier_actions[i], nullptr);
}

int interruption() { return caught_signal; }

void end_by_signal(int signal) {
  // Nothing held back is lost: the counter text, then both streams.
  console_release();
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  // Not reached where the signal's default action ends the process.
  std::_Exit(128 + signal);
}

// ---------------------------------------------------------------------------
// The process around a front end

namespace {

// A standard stream that the caller closed must not lend its number to a
// file the program opens, or the messages meant for it would land in that
// file. Each closed one is held by /dev/null opened for reading, so that
// writing to it still fails as it would have.
void hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)open("/dev/null", O_RDONLY);
}

}  // namespace

int run_program(int (*body)(int, char**), int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  hold_closed_standard_streams();
  set_end_process_throws(true);
  end_process_on_allocation_failure();
  try {
    return body(argc, argv);
  } catch (const ProcessEnd& end) {
    return end.status;
  }
}

void check_input_file(const std::string& name) {
  if (struct stat input {}; stat(name.c_str(), &input) == 0 && !S_ISREG(input.st_mode)) {
    std::printf("\"%s\" is not a regular file.\n", name.c_str());
    end_process(1);
  }
  if (std::FILE* probe = std::fopen(name.c_str(), "rb"); probe != nullptr) {
    std::fclose(probe);
  } else {
    std::printf("Could not find \"%s\".\n", name.c_str());
    end_process(1);
  }
}

void check_output_file(const std::string& input_name, const std::string& output_name) {
  if (same_file(input_name, output_name)) {
    std::printf("Output file \"%s\" is the input file; it is left as it is.\n", output_name.c_str());
    end_process(1);
  }
  if (const std::string table = table_file_named_by(output_name); !table.empty()) {
    std::printf("Output file \"%s\" is the table file \"%s\"; it is left as it is.\n", output_name.c_str(),
                table.c_str());
    end_process(1);
  }
}
