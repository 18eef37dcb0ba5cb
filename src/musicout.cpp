// Front end and frame driver: parameters from the command line or the
// console questions, the files, and the end of the run. The frame loop is in
// musicout_loop.cpp, on several threads in musicout_threads.cpp.
#include "musicout.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "decode_fast.h"
#include "musicout_loop.h"

namespace {

// Lives as long as the program, so it outlasts the output file whichever
// way the file is closed.
std::array<char, 1 << 16> output_buffer;

std::string programName = "musicout";

constexpr int kMinBand = 1;
constexpr int kMaxBand = 32;

// Reads a decimal integer the way the C library's atoi does (leading white
// space, a sign, digits up to the first other character; no digits read as
// 0). Returns false when the value does not fit in an int.
bool read_decimal(const std::string& text, int& value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
  }
  const long long signed_value = negative ? -magnitude : magnitude;
  if (signed_value > INT_MAX || signed_value < INT_MIN) return false;
  value = static_cast<int>(signed_value);
  return true;
}

void parse_arguments(int argc, char** argv, RunParameters& run) {
  const AllocationLabel named("arguments");
  bool error = false;
  int names = 0;
  for (int word = 1; word < argc && !error; ++word) {
    const std::string text = argv[word];
    if (text.empty() || text[0] != '-') {
      if (names == 0) {
        run.input_name = text;
      } else if (names == 1) {
        run.output_name = text;
      } else {
        std::fprintf(stderr, "%s: excess arg %s\n", programName.c_str(), text.c_str());
        error = true;
      }
      ++names;
      continue;
    }
    for (std::size_t pos = 1; pos < text.size(); ++pos) {
      const char letter = text[pos];
      const bool rest_of_word = pos + 1 < text.size();
      if (letter == 'A') {
        run.write_aiff = 1;
      } else if (letter == 's') {
        std::string argument;
        if (rest_of_word) {
          argument = text.substr(pos + 1);
        } else if (word + 1 < argc) {
          argument = argv[++word];
        }
        int band = 0;
        const bool fits = read_decimal(argument, band);
        run.cut_band = fits ? band : 0;
        if (!fits || band < kMinBand || band > kMaxBand) {
          std::fprintf(stderr, "%s: -s band %s not %d..%d\n", programName.c_str(), argument.c_str(), kMinBand,
                       kMaxBand);
          error = true;
        }
        break;  // the argument used up the rest of the word
      } else {
        std::fprintf(stderr, "%s: unrecognized option %c\n", programName.c_str(), letter);
        error = true;
      }
    }
  }
  if (error || run.input_name.empty()) usage();
  if (run.output_name.empty()) run.output_name = run.input_name + ".snd";
}

// The text of an answer line: up to its first NUL byte.
std::string text_of(std::string line) {
  line.resize(std::min(line.size(), line.find('\0')));
  return line;
}

// The longest answer taken: far beyond any name or reply, short of an
// answer that never ends (standard input from /dev/zero).
constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;

// One answer line from standard input, without its line end. Standard input
// that ends before an answer ends the run. A name is a text, which ends at a
// NUL byte: an answer is taken up to its first NUL, the rest of its line read
// and dropped, so that what is shown, tested and opened is one and the same.
std::string read_answer() {
  std::fflush(stdout);
  const AllocationLabel named("answer");
  std::string line;
  int ch = 0;
  bool got_any = false;
  while ((ch = std::getchar()) != EOF) {
    got_any = true;
    if (ch == '\n') return text_of(line);
    if (line.size() == kMaxAnswer) {
      std::fprintf(stderr, "%s: an answer longer than 1 MiB (%zu bytes) is refused\n", programName.c_str(),
                   kMaxAnswer);
      end_process(1);
    }
    line.push_back(static_cast<char>(ch));
  }
  if (!got_any) {
    std::fprintf(stderr, "%s: standard input ended before an answer was given\n", programName.c_str());
    end_process(1);
  }
  return text_of(line);
}

bool answer_is_yes(const std::string& answer) { return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y'); }

// Default output name of the questions: up to nine characters of the input
// name, stopping before a '.' after the first character, then ".snd".
std::string default_output_name(const std::string& input_name) {
  std::string stem = input_name.substr(0, 1);
  for (std::size_t i = 1; i < input_name.size() && stem.size() < 9 && input_name[i] != '.'; ++i)
    stem.push_back(input_name[i]);
  return stem + ".snd";
}

void ask_questions(RunParameters& run) {
  std::printf("Enter encoded file name <required>: ");
  run.input_name = read_answer();
  while (run.input_name.empty()) {
    std::printf("Encoded file name is required. \n");
    std::printf("Enter encoded file name <required>: ");
    run.input_name = read_answer();
  }
  std::printf(">>> Encoded file name is: %s \n", run.input_name.c_str());

  const std::string default_name = default_output_name(run.input_name);
  std::printf("Enter MPEG decoded output file name <%s>: ", default_name.c_str());
  run.output_name = read_answer();
  if (run.output_name.empty()) run.output_name = default_name;
  std::printf(">>> MPEG decoded file name is: %s \n", run.output_name.c_str());

  std::printf("Do you wish to write an AIFF compatible sound file ? (y/<n>) : ");
  if (answer_is_yes(read_answer())) {
    run.write_aiff = 1;
    std::printf(">>> An AIFF compatible sound file will be written\n");
  } else {
    run.write_aiff = 0;
    std::printf(">>> A non-headered PCM sound file will be written\n");
  }

  std::printf("Do you wish to exit (last chance before decoding) ? (y/<n>) : ");
  if (answer_is_yes(read_answer())) end_process(0);
}

// Closes the files left open when a fatal end unwinds an in-process run.
struct OpenFiles {
  BitStream& stream;
  InputPeek& peek;
  std::FILE*& output;
  ~OpenFiles() {
    if (stream.file != nullptr) std::fclose(stream.file);
    close_input_peek(peek);
    if (output != nullptr && output != stdout) std::fclose(output);
  }
};

// Sampling frequency of the latest header in kHz; 0 before any frame.
double latest_rate_khz(const FrameHeader& header, const LoopCounters& n) {
  return n.frame_count != 0 ? s_freq[static_cast<std::size_t>(header.sampling_frequency & 3)] : 0.0;
}

// Writes what is still queued and, for AIFF output, the headers around it.
void finish_output(const RunParameters& run, const SampleArrays& arrays, const FrameSetup& setup, LoopCounters& n,
                   std::FILE* output_file) {
  // No counter follows: what is held of it goes out before anything else.
  console_release();
  const FrameHeader& header = setup.header;
  out_fifo(*arrays.pcm, header.layer == 2 ? 3 : 1, setup, 1, output_file, n.sample_frames);
  if (!run.write_aiff) return;
  // The headers describe the sample bytes as written: with the channels and
  // rate of the last frame that gave samples, and as many sample frames as
  // the bytes hold in that layout, so that the common chunk lands right behind
  // the last sample also when the channel count changed on the way. Without
  // such a frame, the latest header's values; before any frame there is no
  // header: one channel and a rate of 0.
  AiffInfo info;
  if (n.output_seen) {
    info.numChannels = static_cast<std::int16_t>(n.output_channels);
    info.numSampleFrames =
        static_cast<std::uint32_t>(out_fifo_written_bytes() / (2 * static_cast<std::uint64_t>(n.output_channels)));
    info.sampleRate = 1000.0 * n.output_rate_khz;
  } else {
    info.numChannels = static_cast<std::int16_t>(n.frame_count != 0 ? setup.channels : 1);
    info.numSampleFrames = n.sample_frames;
    info.sampleRate = 1000.0 * latest_rate_khz(header, n);
  }
  info.sampleSize = 16;
  info.sound_chunk_id = {'S', 'S', 'N', 'D'};
  info.offset = 0;
  info.blockSize = 0;
  if (aiff_write_headers(output_file, info) == -1) {
    std::printf("Could not write AIFF headers to \"%s\"\n", run.output_name.c_str());
    end_process(2);
  }
}

// Closes the output; standard output is flushed, not closed, so that the
// closing lines follow the data.
void close_output(const RunParameters& run, std::FILE*& output_file) {
  if (output_file == nullptr) return;
  const bool closed = output_file == stdout ? std::fflush(output_file) == 0 && std::ferror(output_file) == 0
                                            : std::fclose(output_file) == 0;
  output_file = nullptr;
  if (!closed) {
    console_release();
    std::fprintf(stderr, "Could not write to \"%s\".\n", run.output_name.c_str());
    end_process(2);
  }
}

// An interrupted run: the output as complete as at a fatal stop, every
// message out, and the process ends by the signal that came.
[[noreturn]] void end_interrupted(const RunParameters& run, std::FILE*& output_file, int signal) {
  close_output(run, output_file);
  end_by_signal(signal);
}

// Each average is 0 while its divisor is 0: no frame at all, or no Layer I or
// II frame yet to give the slot size and frame length.
double ratio(std::uint64_t bits, std::uint64_t divisor) {
  return divisor == 0 ? 0.0 : static_cast<double>(bits) / static_cast<double>(divisor);
}

}  // namespace

void usage() {
  const char* name = programName.c_str();
  std::fprintf(stderr, "usage: %s                         queries for all arguments, or\n", name);
  std::fprintf(stderr, "       %s [-A][-s sb] inputBS [outPCM]\n", name);
  std::fprintf(stderr, "where\n");
  std::fprintf(stderr, " -A       write an AIFF output PCM sound file\n");
  std::fprintf(stderr, " -s sb    resynth only up to this sb (debugging only)\n");
  std::fprintf(stderr, " inputBS  input bit stream of encoded audio\n");
  std::fprintf(stderr, " outPCM   output PCM sound file (dflt inName+%s)\n", ".snd");
  end_process(1);
}

int musicout_main(int argc, char** argv) {
  out_fifo_reset();
  synthesis_reset();

  SampleArrays arrays;
  SamplePlan plan;  // the frame's samples worked out from its allocation and scale factors
  arrays.pcm = mem_alloc<PcmArray>("PCM Samp");
  arrays.sample_code = mem_alloc<SampleCodeArray>("Sample");
  arrays.fraction = mem_alloc<FractionArray>("fraction");

  FrameHeader header;
  FrameSetup setup{header, nullptr};

  programName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "musicout";

  RunParameters run;
  if (argc <= 1)
    ask_questions(run);
  else
    parse_arguments(argc, argv, run);

  // A bad thread count is refused before anything is said or opened.
  const int threads = decoding_threads(run);

  std::printf("Input file = '%s'  output file = '%s'\n", run.input_name.c_str(), run.output_name.c_str());
  if (run.write_aiff) std::printf("Output file written in AIFF format\n");

  // The input is known to be readable before the output is created or
  // emptied: a wrong input name must not cost an existing file.
  check_input_file(run.input_name);

  const bool to_stdout = run.output_name == "stdout";
  if (!to_stdout) check_output_file(run.input_name, run.output_name);

  BitStream stream;
  InputPeek peek;
  std::FILE* output_file = nullptr;
  OpenFiles open_files{stream, peek, output_file};

  if (to_stdout) {
    output_file = stdout;
  } else {
    // A regular file (or a new one) is opened for reading too, so that a
    // concealment can read the last frame back. Anything else (a FIFO, a
    // device) is opened for writing only, as any program would: a FIFO waits
    // here for its reader.
    struct stat existing {};
    const bool regular = stat(run.output_name.c_str(), &existing) != 0 || S_ISREG(existing.st_mode);
    output_file = std::fopen(run.output_name.c_str(), regular ? "w+b" : "wb");
    if (output_file == nullptr) {
      std::printf("Could not create \"%s\".\n", run.output_name.c_str());
      end_process(1);
    }
    struct stat opened {};
    output_queue().read_back = fstat(fileno(output_file), &opened) == 0 && S_ISREG(opened.st_mode);
    // Fewer, larger writes; every failure still shows at the latest when the
    // queue is flushed at the end. The C library takes the size only with a
    // buffer of the caller's: given none, it keeps its own of one disc block.
    std::setvbuf(output_file, output_buffer.data(), _IOFBF, output_buffer.size());
  }

  open_bit_stream_r(stream, run.input_name, 4096);
  // Without a second view of the input, every search runs from where the frame ended.
  open_input_peek(peek, run.input_name, stream.format);

  if (run.write_aiff && aiff_seek_to_sound_data(output_file) == -1) {
    std::printf("Could not seek to PCM sound data in \"%s\".\n", run.output_name.c_str());
    end_process(1);
  }
  out_fifo_setup(run.write_aiff != 0, run.output_name);

  LoopCounters n;
  FrameLoop loop{run, stream, peek, setup, arrays, plan, n, output_file};
  // From here an interruption stops the loop at a frame boundary, so that
  // the output is left complete; before, the signals end the process.
  const InterruptionHandlers interruptions;
  try {
    if (threads <= 1 || !run_frames_in_threads(loop, threads)) run_frames(loop);
  } catch (const ProcessEnd& end) {
    // A frame that ends the run (a header or a table that cannot be used)
    // leaves the frames decoded before it complete in the output.
    if (end.status == 1) finish_output(run, arrays, setup, n, output_file);
    throw;
  }

  finish_output(run, arrays, setup, n, output_file);
  if (loop.stop == LoopStop::size_limit) {
    close_output(run, output_file);
    console_release();
    std::fprintf(stderr,
                 "\"%s\" ends before the frame that would take it past the AIFF size limit "
                 "(a FORM chunk of %llu bytes).\n",
                 run.output_name.c_str(), static_cast<unsigned long long>(kAiffFormLimit));
    end_process(2);
  }
  if (const int signal = interruption(); signal != 0) end_interrupted(run, output_file, signal);
  // A failed read looks like the end of the input to the reader; the run
  // must not count as a success.
  if (std::ferror(stream.file) != 0) {
    std::fprintf(stderr, "Could not read from \"%s\".\n", run.input_name.c_str());
    end_process(1);
  }

  const double rate_khz = latest_rate_khz(header, n);
  // In 64 bits: a long stream's counts outgrow 32.
  const std::uint64_t frames = n.frame_count;
  const double slots = ratio(n.stream_bits, frames * static_cast<std::uint64_t>(n.slot_bits));
  const double bits_per_sample = ratio(n.stream_bits, frames * static_cast<std::uint64_t>(n.frame_samples));
  std::printf("Avg slots/frame = %.3f; b/smp = %.2f; br = %.3f kbps\n", slots, bits_per_sample,
              bits_per_sample * rate_khz);

  close_bit_stream_r(stream);
  close_input_peek(peek);

  close_output(run, output_file);
  if (const int signal = interruption(); signal != 0) end_interrupted(run, output_file, signal);

  std::printf("Decoding of \"%s\" is finished\n", run.input_name.c_str());
  std::printf("The decoded PCM output file name is \"%s\"\n", run.output_name.c_str());
  if (run.write_aiff) std::printf("\"%s\" has been written with AIFF header information\n", run.output_name.c_str());
  end_process(0);
}
