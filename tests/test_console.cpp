// The console on a terminal: standard output and standard error on one
// pseudo-terminal receive the same bytes in the same order as the program
// writes them, although the frame counter is held back there and written in
// batches. The expected order is built from a run into files: a frame's
// table line (standard output) comes before its counter (standard error).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "streamgen.h"
#include "support.h"

using namespace testing_support;

namespace {

// In a forked child: becomes the decoder with `args` and the tables.
[[noreturn]] void exec_musicout(const std::vector<std::string>& args) {
  setenv("MPEGTABLES", tables_dir().c_str(), 1);
  std::vector<char*> argv;
  std::vector<std::string> words = {"musicout"};
  words.insert(words.end(), args.begin(), args.end());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(musicout_bin().c_str(), argv.data());
  _exit(127);
}

// Reads what the terminal's master side receives until the child closes it.
std::string drain(int master) {
  std::string received;
  char chunk[4096];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) break;
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    received.append(chunk, static_cast<std::size_t>(got));
  }
  close(master);
  return received;
}

// Runs the decoder with standard output and standard error on one raw
// pseudo-terminal; returns everything the terminal received.
std::string run_on_terminal(const std::vector<std::string>& args, int& status) {
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return "forkpty failed";
  if (child == 0) {
    termios mode{};
    tcgetattr(STDIN_FILENO, &mode);
    cfmakeraw(&mode);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    exec_musicout(args);
  }
  const std::string received = drain(master);
  waitpid(child, &status, 0);
  return received;
}

// Runs the decoder with standard error alone on a raw pseudo-terminal and
// standard output into `out_path`; returns what the terminal received, and
// in `writes` the write calls the decoder made (from /proc/PID/io before it
// is reaped).
std::string run_with_terminal_stderr(const std::vector<std::string>& args, const std::string& out_path, int& status,
                                     long& writes) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  termios mode{};
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(master);
    exec_musicout(args);
  }
  close(slave);
  const std::string received = drain(master);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  writes = -1;
  const std::string io = read_text("/proc/" + std::to_string(child) + "/io");
  if (const std::size_t at = io.find("syscw: "); at != std::string::npos) writes = std::strtol(io.c_str() + at + 7, nullptr, 10);
  waitpid(child, &status, 0);
  return received;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at + 1));
  return lines;
}

TEST(Console, OneTerminalGetsEveryByteInOrder) {
  TempDir dir;
  // 1500 Layer II frames whose bitrate changes at frames 500 and 1000, each
  // time loading another allocation table with a line on standard output;
  // between them long runs where the counter is held back.
  std::vector<streamgen::Frame> frames = generate_frames(settings(2, 0, 0, 192, 48000, streamgen::Content::tone), 500);
  const auto lower = generate_frames(settings(2, 0, 0, 64, 48000, streamgen::Content::tone), 500);
  const auto again = generate_frames(settings(2, 0, 0, 192, 48000, streamgen::Content::tone), 500);
  frames.insert(frames.end(), lower.begin(), lower.end());
  frames.insert(frames.end(), again.begin(), again.end());
  const std::string in = dir.file("in.mp2");
  streamgen::save_binary(in, streamgen::build_stream(pieces_of(frames)));

  const RunResult files = run_musicout({in, dir.file("out.pcm")});
  ASSERT_EQ(files.status, 0) << files.out << files.err;
  // The program's order: the first lines; for each frame the line of the
  // table it loads, the header lines before the first counter, and its
  // counter; then the closing lines.
  std::vector<std::string> out = lines_of(files.out);
  ASSERT_GE(out.size(), 10u);
  std::string expected = out[0] + out[1];
  std::size_t next_out = 2;
  const std::string& err = files.err;
  int frame = 0;
  for (std::size_t at = 0; at < err.size(); ++frame) {
    const std::size_t end = err.find('\r', at) + 1;
    if (frame == 0 || frame == 500 || frame == 1000) expected += out[next_out++];
    if (frame == 0) {
      expected += out[next_out];
      expected += out[next_out + 1];
      next_out += 2;
    }
    expected += err.substr(at, end - at);
    at = end;
  }
  for (; next_out < out.size(); ++next_out) expected += out[next_out];
  EXPECT_EQ(frame, 1500);
  EXPECT_EQ(out[2], "using bit allocation table alloc_0\n");

  // One thread; the output on the main thread (2); an output thread that
  // writes the counter while the main thread prints the table lines (3, 8).
  for (const char* threads : {"1", "2", "3", "8"}) {
    setenv("MUSICOUT_THREADS", threads, 1);
    int status = -1;
    const std::string terminal = run_on_terminal({in, dir.file("out.pcm")}, status);
    unsetenv("MUSICOUT_THREADS");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << threads << " threads: " << terminal.substr(0, 2000);
    const auto at = std::mismatch(terminal.begin(), terminal.end(), expected.begin(), expected.end()).first -
                    terminal.begin();
    const auto around = [at](const std::string& text) {
      return text.substr(static_cast<std::size_t>(std::max<long>(0, at - 80)), 160);
    };
    EXPECT_TRUE(terminal == expected) << threads << " threads: the terminal's bytes differ at " << at << ":\n"
                                      << around(terminal) << "\nexpected:\n" << around(expected);
  }
}

TEST(Console, CounterAloneOnATerminalGoesOutInBatches) {
  // Every frame clips and prints its clip line on standard output, a file:
  // the counter on the terminal still goes out in batches, and the terminal
  // gets the bytes that standard error gets off a terminal.
  TempDir dir;
  const auto frames = generate_frames(settings(2, 0, 0, 192, 48000, streamgen::Content::loud), 2000);
  const std::string in = dir.file("in.mp2");
  streamgen::save_binary(in, streamgen::build_stream(pieces_of(frames)));
  const RunResult files = run_musicout({in, dir.file("out.pcm")});
  ASSERT_EQ(files.status, 0) << files.out << files.err;
  ASSERT_GE(std::count(files.out.begin(), files.out.end(), '\n'), 2000) << "every frame prints a clip line";
  const std::vector<std::uint8_t> samples = read_file(dir.file("out.pcm"));

  int status = -1;
  long writes = -1;
  const std::string terminal = run_with_terminal_stderr({in, dir.file("out.pcm")}, dir.file("stdout.txt"), status, writes);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.substr(0, 2000);
  EXPECT_TRUE(terminal == files.err) << "the terminal's bytes differ from standard error's off a terminal";
  EXPECT_EQ(read_text(dir.file("stdout.txt")), files.out);
  EXPECT_TRUE(read_file(dir.file("out.pcm")) == samples);
  // A write per frame would be 2000 or more; the counter, the messages and
  // the samples take a few hundred at most.
  ASSERT_GE(writes, 0) << "no write count in /proc";
  EXPECT_LT(writes, 500) << writes << " write calls";
}

}  // namespace
