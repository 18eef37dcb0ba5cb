// The decoder at the edges of its run, as a real process: the AIFF size
// limit, interruptions by signals, answers that never end, an address space
// too small for the first allocation, FIFOs among the tables and as the
// output, and a table file named as the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "musicout_loop.h"
#include "streamgen.h"
#include "support.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

// Frames announced by the counter on standard error.
int counted_frames(const std::string& err) {
  int frames = 0;
  for (std::size_t at = err.find("}\r"); at != std::string::npos; at = err.find("}\r", at + 2)) ++frames;
  return frames;
}

bool closing_lines_absent(const std::string& out) {
  return out.find("Avg slots/frame") == std::string::npos && out.find("Decoding of") == std::string::npos &&
         out.find("has been written") == std::string::npos;
}

std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

std::uint64_t free_bytes(const std::string& folder) {
  struct statvfs info {};
  if (statvfs(folder.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// `count` frames of a 48 kHz stereo Layer II stream: `distinct` generated
// frames, repeated.
Bytes repeated_stream(int kbps, int distinct, long count, streamgen::Content content = streamgen::Content::random) {
  const Bytes one = streamgen::build_stream(generate_pieces(settings(2, 0, 0, kbps, 48000, content), distinct));
  const std::size_t frame_bytes = one.size() / static_cast<std::size_t>(distinct);
  Bytes stream;
  stream.reserve(frame_bytes * static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    const std::size_t at = frame_bytes * static_cast<std::size_t>(i % distinct);
    stream.insert(stream.end(), one.begin() + static_cast<long>(at), one.begin() + static_cast<long>(at + frame_bytes));
  }
  return stream;
}

AiffInfo read_aiff(const std::string& path, bool& ok) {
  AiffInfo info;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ok = file != nullptr && aiff_read_headers(file, info) >= 0;
  if (file != nullptr) std::fclose(file);
  return info;
}

// Reads everything a FIFO gives, from its opening by the writer to its end.
Bytes read_fifo(const std::string& fifo) {
  Bytes received;
  const int fd = open(fifo.c_str(), O_RDONLY);
  std::array<std::uint8_t, 65536> chunk{};
  for (ssize_t got = 0; fd >= 0 && (got = read(fd, chunk.data(), chunk.size())) > 0;)
    received.insert(received.end(), chunk.begin(), chunk.begin() + got);
  if (fd >= 0) close(fd);
  return received;
}

struct FifoRun {
  RunResult run;
  Bytes received;  // what the FIFO gave its reader
};

// Runs the decoder with `args` and a FIFO named `fifo` among them (as made
// here) as its output, read to its end by a reader of the test's.
FifoRun decode_to_fifo(const std::string& fifo, const std::vector<std::string>& args) {
  FifoRun result;
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << fifo;
    return result;
  }
  RunOptions options;
  options.timeout_ms = 60000;
  options.while_running = [&](int) { result.received = read_fifo(fifo); };
  result.run = run_musicout(args, options);
  EXPECT_FALSE(result.run.timed_out);
  return result;
}

// ---------------------------------------------------------------------------
// The AIFF size limit

TEST(AiffLimit, AFrameFitsWhileTheFormSizeStaysWithinThirtyTwoBits) {
  constexpr std::uint64_t frame = 4608;  // a Layer II stereo frame
  constexpr std::uint64_t room = kAiffFormLimit - 46;
  struct Case {
    std::uint64_t written;
    bool fits;
  };
  for (const Case c : {Case{0, true}, Case{room - frame - 1, true}, Case{room - frame, true},
                       Case{room - frame + 1, false}, Case{room, false}, Case{std::uint64_t{1} << 33, false}})
    EXPECT_EQ(aiff_frame_fits(c.written, frame), c.fits) << c.written;
  EXPECT_EQ(aiff_form_size(room), kAiffFormLimit);
}

// A 48 kHz stereo stream of 932 069 frames: 932 067 of them take the FORM
// size to 4 294 964 782 bytes, the next would pass 2^32 - 1.
TEST(AiffLimit, TheFileEndsBeforeTheFrameThatWouldPassTheLimit) {
  constexpr long fitting = 932067;
  constexpr std::uint64_t need = 54 + fitting * 4608ULL + (200ULL << 20);
  TempDir dir;
  if (free_bytes(dir.path.string()) < need)
    GTEST_SKIP() << "needs " << need / (1 << 20) << " MiB free in " << dir.path << " for a 4 GiB AIFF file";
  const std::string in = dir.file("in.mp2");
  write_file(in, repeated_stream(32, 8, fitting + 2, streamgen::Content::tone));
  const std::string out = dir.file("out.aiff");
  const RunResult r = run_musicout({"-A", in, out});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.err.find("\"" + out +
                       "\" ends before the frame that would take it past the AIFF size limit "
                       "(a FORM chunk of 4294967295 bytes).\n"),
            std::string::npos)
      << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
  EXPECT_TRUE(closing_lines_absent(r.out)) << r.out;
  EXPECT_EQ(counted_frames(r.err), fitting + 1);  // the frame that did not fit was announced
  EXPECT_EQ(file_size(out), 54 + fitting * 4608ULL);
  bool ok = false;
  const AiffInfo info = read_aiff(out, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.numChannels, 2);
  EXPECT_EQ(info.numSampleFrames, fitting * 1152U);
  EXPECT_EQ(info.sampleRate, 48000.0);
  // The common chunk stands right behind the last sample.
  std::FILE* file = std::fopen(out.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::array<char, 4> id{};
  ASSERT_EQ(std::fseek(file, static_cast<long>(28 + fitting * 4608ULL), SEEK_SET), 0);
  ASSERT_EQ(std::fread(id.data(), 1, 4, file), 4u);
  std::fclose(file);
  EXPECT_EQ(std::string(id.data(), 4), "COMM");
}

// ---------------------------------------------------------------------------
// Interruptions

struct Interruption {
  int signal;
  bool aiff;
  const char* threads;  // MUSICOUT_THREADS
};

class Interrupted : public ::testing::TestWithParam<Interruption> {};

// About 23 minutes of audio: the run is stopped long before its end.
constexpr long kLongFrames = 60000;

const std::string& long_stream_file() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string name = dir.file("long.mp2");
    write_file(name, repeated_stream(384, 64, kLongFrames));
    return name;
  }();
  return path;
}

// Signals the child once its output holds `bytes`.
std::function<void(int)> signal_after(const std::string& output, std::uint64_t bytes, int signal) {
  return [output, bytes, signal](int pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code error;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto size = std::filesystem::file_size(output, error);
      if (!error && size >= bytes) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, signal);
  };
}

TEST_P(Interrupted, TheOutputIsCompleteUpToTheLastFrameAndTheProcessEndsByTheSignal) {
  const Interruption c = GetParam();
  TempDir dir;
  const std::string out = dir.file(c.aiff ? "out.aiff" : "out.pcm");
  RunOptions options;
  options.env["MUSICOUT_THREADS"] = std::string(c.threads);
  options.while_running = signal_after(out, 1 << 20, c.signal);
  std::vector<std::string> args{long_stream_file(), out};
  if (c.aiff) args.insert(args.begin(), "-A");
  const RunResult r = run_musicout(args, options);
  ASSERT_EQ(r.status, 128 + c.signal) << r.out << r.err.substr(0, 200);
  EXPECT_TRUE(closing_lines_absent(r.out)) << r.out;
  const int frames = counted_frames(r.err);
  ASSERT_GT(frames, 0);
  ASSERT_LT(frames, kLongFrames) << "the run ended before the signal";
  const std::uint64_t data = static_cast<std::uint64_t>(frames) * 4608;
  if (!c.aiff) {
    // Every frame announced is written whole, as the decoder writes it alone.
    ASSERT_EQ(file_size(out), data);
    const Bytes all = read_file(long_stream_file());
    TempDir ref_dir;
    const std::string part = ref_dir.file("part.mp2");
    write_file(part, Bytes(all.begin(), all.begin() + static_cast<long>((frames + 1) * 1152L)));
    RunOptions one;
    one.env["MUSICOUT_THREADS"] = std::string("1");
    ASSERT_EQ(run_musicout({part, ref_dir.file("part.pcm")}, one).status, 0);
    Bytes expected = read_file(ref_dir.file("part.pcm"));
    ASSERT_GE(expected.size(), data);
    expected.resize(data);
    EXPECT_TRUE(read_file(out) == expected) << "the samples written differ from the decoder's";
    return;
  }
  EXPECT_EQ(file_size(out), 54 + data);
  bool ok = false;
  const AiffInfo info = read_aiff(out, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.numChannels, 2);
  EXPECT_EQ(info.numSampleFrames, static_cast<std::uint32_t>(frames) * 1152U);
  EXPECT_EQ(info.sampleRate, 48000.0);
  const std::string ffprobe = find_program("ffprobe");
  if (ffprobe.empty()) {
    if (running_in_ci()) ADD_FAILURE() << "ffprobe is required in CI";
    return;
  }
  const RunResult probe =
      run(ffprobe, {"-v", "error", "-show_entries", "stream=channels,sample_rate,duration_ts", "-of", "csv=p=0", out});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "48000,2," + std::to_string(frames * 1152L) + "\n") << probe.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(Interruption{SIGINT, false, "1"}, Interruption{SIGTERM, true, "1"},
                                           Interruption{SIGHUP, true, "4"}, Interruption{SIGINT, false, "4"}),
                         [](const auto& info) {
                           const Interruption& c = info.param;
                           const std::string name = c.signal == SIGINT ? "Int" : c.signal == SIGTERM ? "Term" : "Hup";
                           return name + (c.aiff ? "Aiff" : "Raw") + "Threads" + c.threads;
                         });

// A write to a FIFO whose reader has stopped is under way when the signal
// comes: it is resumed, not taken for a failure, and every byte arrives.
TEST(Interrupted, AWriteToAStalledFifoIsResumed) {
  TempDir dir;
  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Bytes received;
  RunOptions options;
  options.env["MUSICOUT_THREADS"] = std::string("1");
  options.timeout_ms = 120000;
  options.while_running = [&](int pid) {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::array<std::uint8_t, 65536> chunk{};
    // Read a little, stall with the pipe full so that the decoder waits in a
    // write, signal it there, then read everything.
    for (std::size_t total = 0; total < (1 << 20);) {
      const ssize_t got = read(fd, chunk.data(), chunk.size());
      if (got <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + got);
      total += static_cast<std::size_t>(got);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (;;) {
      const ssize_t got = read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + got);
    }
    close(fd);
  };
  const RunResult r = run_musicout({long_stream_file(), fifo}, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
  EXPECT_EQ(r.err.find("Could not write"), std::string::npos);
  const int frames = counted_frames(r.err);
  EXPECT_EQ(received.size(), static_cast<std::size_t>(frames) * 4608);
}

// ---------------------------------------------------------------------------
// A write that fails

// The output fails at its first write (/dev/full) while frames that clip
// print their lines: the run ends where the decoder alone ends it, with the
// same counter text, clip lines, message and status on every thread count,
// although the frames are scanned and decoded far ahead of the output there.
TEST(WriteFailure, EndsWhereTheDecoderAloneEndsOnEveryThreadCount) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string in = dir.file("loud.mp2");
  const auto frames = generate_frames(settings(2, 0, 0, 192, 48000, streamgen::Content::loud), 64);
  const Bytes one = streamgen::build_stream(pieces_of(frames));
  Bytes stream;
  for (int i = 0; i < 40; ++i) stream.insert(stream.end(), one.begin(), one.end());
  write_file(in, stream);
  RunOptions options;
  options.env["MUSICOUT_THREADS"] = std::string("1");
  const RunResult alone = run_musicout({in, "/dev/full"}, options);
  ASSERT_EQ(alone.status, 2) << alone.out << alone.err.substr(0, 200);
  ASSERT_NE(alone.err.find("Could not write to \"/dev/full\".\n"), std::string::npos);
  ASSERT_NE(alone.out.find("samples clipped"), std::string::npos) << "the frames clip";
  ASSERT_LT(counted_frames(alone.err), 100) << "the run ends early";
  for (const char* threads : {"2", "3", "4", "8"}) {
    options.env["MUSICOUT_THREADS"] = std::string(threads);
    const RunResult r = run_musicout({in, "/dev/full"}, options);
    EXPECT_EQ(r.status, alone.status) << threads << " threads";
    EXPECT_EQ(r.out, alone.out) << threads << " threads";
    EXPECT_EQ(r.err, alone.err) << threads << " threads";
  }
}

// ---------------------------------------------------------------------------
// Answers

TEST(Answers, AnAnswerThatNeverEndsIsRefused) {
  RunOptions options;
  options.stdin_path = "/dev/zero";
  options.timeout_ms = 60000;
  options.watch_memory = false;
  const RunResult r = run_musicout({}, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "musicout: an answer longer than 1 MiB (1048576 bytes) is refused\n");
  EXPECT_EQ(r.out, "Enter encoded file name <required>: ");
}

TEST(Answers, OneMebibyteIsTakenAndOneByteMoreIsRefused) {
  for (const std::size_t length : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    RunOptions options;
    options.stdin_text = std::string(length, 'a') + "\n\nn\nn\n";
    const RunResult r = run_musicout({}, options);
    EXPECT_EQ(r.status, 1);
    const bool refused = r.err == "musicout: an answer longer than 1 MiB (1048576 bytes) is refused\n";
    EXPECT_EQ(refused, length > (1 << 20)) << length << ": " << r.err.substr(0, 200);
    // Taken whole: the name goes on to the next question and to the input check.
    if (!refused) {
      EXPECT_NE(r.out.find(">>> Encoded file name is: " + std::string(length, 'a') + " \n"), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// Allocation failures

// The smallest limit of the address space (in KiB, to 64 KiB) at which
// `runs` succeeds, given that it succeeds at 1 GiB.
long least_limit_kb(const std::function<bool(long)>& runs) {
  long low = 512;
  long high = 1 << 20;
  while (high - low > 64) {
    const long mid = (low + high) / 2;
    (runs(mid) ? high : low) = mid;
  }
  return high;
}

// Around the first allocation, every limit of the address space gives the
// decoder's message and status 1, a run that fits, or a loader that cannot
// start the program; never an abort.
TEST(AllocationFailure, EveryLimitAroundTheFirstAllocationEndsWithTheMessage) {
  if (shadow_sanitizer) GTEST_SKIP() << "AddressSanitizer and ThreadSanitizer cannot run in a limited address space";
  const std::string tune = std::string(SOURCE_DIR) + "/samples/tune.mp2";
  TempDir dir;
  const auto run_with = [&](long kb) {
    RunOptions options;
    options.address_space_kb = kb;
    options.env["MUSICOUT_THREADS"] = std::string("1");
    return run_musicout({tune, dir.file("out.pcm")}, options);
  };
  ASSERT_EQ(run_with(1 << 20).status, 0);
  // The smallest limit at which the whole decode runs.
  const long high = least_limit_kb([&](long kb) { return run_with(kb).status == 0; });
  int messages = 0;
  for (long kb = high - 1024; kb <= high; kb += 16) {
    const RunResult r = run_with(kb);
    const bool loader = r.status == 127 && r.out.empty();
    const bool message = r.status == 1 && r.out.rfind("Unable to allocate ") != std::string::npos &&
                         r.out.back() == '\n' &&
                         r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1).rfind("Unable to allocate ", 0) == 0;
    EXPECT_TRUE(loader || message || r.status == 0) << kb << " KiB: status " << r.status << "\n"
                                                    << r.out << "\n"
                                                    << r.err;
    if (message) {
      ++messages;
      // Every allocation on this path names what it is for; "memory" is the catch-all.
      EXPECT_EQ(r.out.find("Unable to allocate memory"), std::string::npos) << kb << " KiB:\n" << r.out;
    }
  }
  EXPECT_GT(messages, 0) << "no limit met an allocation; the smallest that runs is " << high << " KiB";
}

// Under a limit on the address space, the automatic choice of threads takes
// one: a long input decodes at every limit from the least that one thread
// needs up to 32 MiB more as one thread alone decodes it (threads, each with
// a stack of its own, failed for memory within that range).
TEST(AllocationFailure, AutomaticThreadsUnderALimitDecodeAsOneThread) {
  if (shadow_sanitizer) GTEST_SKIP() << "AddressSanitizer and ThreadSanitizer cannot run in a limited address space";
  TempDir dir;
  const std::string in = dir.file("long.mp2");
  const auto frames = generate_frames(settings(2, 0, 0, 192, 48000), 500);
  write_file(in, streamgen::build_stream(pieces_of(frames)));
  ASSERT_GE(std::filesystem::file_size(in), std::uintmax_t{1} << 18) << "long enough for threads";
  const std::string out = dir.file("out.pcm");
  const auto run_with = [&](long kb, const char* threads) {
    RunOptions options;
    options.address_space_kb = kb;
    options.env["MUSICOUT_THREADS"] = std::string(threads);
    RunResult r = run_musicout({in, out}, options);
    return std::pair{r, r.status == 0 ? read_file(out) : Bytes{}};
  };
  const auto [alone, alone_data] = run_with(1 << 20, "1");
  ASSERT_EQ(alone.status, 0) << alone.out;
  const long high = least_limit_kb([&](long kb) { return run_with(kb, "1").first.status == 0; });
  for (long kb = high; kb <= high + 32 * 1024; kb += 1024) {
    const auto [r, data] = run_with(kb, "");  // empty: the automatic choice
    EXPECT_EQ(r.status, 0) << kb << " KiB: " << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    EXPECT_EQ(r.out, alone.out) << kb << " KiB";
    EXPECT_EQ(r.err, alone.err) << kb << " KiB";
    EXPECT_TRUE(data == alone_data) << kb << " KiB";
  }
}

// ---------------------------------------------------------------------------
// FIFOs and devices

TEST(TableFiles, AFifoAmongTheTablesIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string tables = dir.file("tables");
  std::filesystem::copy(tables_dir(), tables);
  std::filesystem::remove(tables + "/alloc_0");
  ASSERT_EQ(mkfifo((tables + "/alloc_0").c_str(), 0600), 0);
  RunOptions options;
  options.env["MPEGTABLES"] = tables;
  options.timeout_ms = 30000;
  const RunResult r = run_musicout({std::string(SOURCE_DIR) + "/samples/tune.mp2", dir.file("out.pcm")}, options);
  ASSERT_FALSE(r.timed_out) << "the decoder waited for the FIFO";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("OpenTable: " + tables + "/alloc_0 is not a regular file\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Please check bit allocation table alloc_0\n"), std::string::npos) << r.out;
}

TEST(OutputFile, AFifoWithoutAReaderIsWaitedFor) {
  TempDir dir;
  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunOptions options;
  options.timeout_ms = 1500;
  const RunResult r = run_musicout({std::string(SOURCE_DIR) + "/samples/tune.mp2", fifo}, options);
  EXPECT_TRUE(r.timed_out) << "status " << r.status << "\n" << r.out;
  EXPECT_EQ(r.out.find("Decoding of"), std::string::npos);
}

TEST(OutputFile, AFifoWithAReaderGetsEverySample) {
  TempDir dir;
  const std::string tune = std::string(SOURCE_DIR) + "/samples/tune.mp2";
  ASSERT_EQ(run_musicout({tune, dir.file("ref.pcm")}).status, 0);
  const FifoRun r = decode_to_fifo(dir.file("out.fifo"), {tune, dir.file("out.fifo")});
  EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
  EXPECT_TRUE(r.received == read_file(dir.file("ref.pcm"))) << r.received.size() << " bytes";
}

TEST(OutputFile, AiffToAFifoEndsWithTheSeekMessageAndToDevNullWorks) {
  TempDir dir;
  const std::string tune = std::string(SOURCE_DIR) + "/samples/tune.mp2";
  const std::string fifo = dir.file("out.fifo");
  const RunResult r = decode_to_fifo(fifo, {"-A", tune, fifo}).run;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Could not seek to PCM sound data in \"" + fifo + "\".\n"), std::string::npos) << r.out;

  const RunResult null = run_musicout({"-A", tune, "/dev/null"});
  EXPECT_EQ(null.status, 0) << null.out;
  EXPECT_NE(null.out.find("\"/dev/null\" has been written with AIFF header information\n"), std::string::npos);
}

// A concealment with the output on a FIFO does not read it back: it repeats
// the last granule, as for standard output.
TEST(OutputFile, ConcealmentOnAFifoTakesTheFallbackOfStandardOutput) {
  TempDir dir;
  auto frames = generate_frames(settings(2, 0, 0, 192, 48000, streamgen::Content::random, true), 4);
  frames[2].check = streamgen::CheckWord::wrong;
  const std::string in = dir.file("in.mp2");
  write_file(in, streamgen::build_stream(pieces_of(frames)));
  ASSERT_EQ(run_musicout({in, dir.file("file.pcm")}).status, 0);
  // To a file the concealed frame repeats frame 1 as read back; without a
  // read back it is frame 1's last granule (three rows of two channels:
  // 384 bytes) twelve times.
  const Bytes file = read_file(dir.file("file.pcm"));
  ASSERT_EQ(file.size(), 4 * 4608u);
  Bytes samples(file.begin(), file.begin() + 2 * 4608);
  for (int piece = 0; piece < 12; ++piece)
    samples.insert(samples.end(), file.begin() + 2 * 4608 - 384, file.begin() + 2 * 4608);
  samples.insert(samples.end(), file.begin() + 3 * 4608, file.end());
  ASSERT_FALSE(samples == file) << "the stream does not tell the two concealments apart";

  const FifoRun r = decode_to_fifo(dir.file("out.fifo"), {in, dir.file("out.fifo")});
  EXPECT_EQ(r.run.status, 0) << r.run.out;
  EXPECT_TRUE(r.received == samples);
}

TEST(OutputFile, ATableFileOfTheRunIsRefusedAndLeftAsItIs) {
  TempDir dir;
  const std::string tables = dir.file("t");
  std::filesystem::copy(tables_dir(), tables);
  const Bytes before = read_file(tables + "/alloc_0");
  RunOptions options;
  options.env["MPEGTABLES"] = tables;
  for (const std::string& name : {tables + "/alloc_0", tables + "/dewindow"}) {
    const Bytes table_before = read_file(name);
    const RunResult r = run_musicout({std::string(SOURCE_DIR) + "/samples/tune.mp2", name}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Output file \"" + name + "\" is the table file \"" + name + "\"; it is left as it is.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(read_file(name) == table_before);
  }
  // Through a link too; a missing input still speaks first.
  const std::string link = dir.file("link");
  std::filesystem::create_symlink(tables + "/alloc_1", link);
  const RunResult linked = run_musicout({std::string(SOURCE_DIR) + "/samples/tune.mp2", link}, options);
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.out.find("is the table file \"" + tables + "/alloc_1\""), std::string::npos) << linked.out;
  const RunResult missing = run_musicout({dir.file("none.mp2"), tables + "/alloc_0"}, options);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("Could not find"), std::string::npos) << missing.out;
  EXPECT_TRUE(read_file(tables + "/alloc_0") == before);
}

}  // namespace
