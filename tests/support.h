// Helpers shared by the tests: temporary folders, files, and running the
// decoder as a real process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "streamgen.h"

namespace testing_support {

// A fresh temporary folder, removed with everything in it when destroyed.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
  std::string file(const std::string& name) const { return (path / name).string(); }
};

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::string& path, const std::string& text);
std::vector<std::uint8_t> read_file(const std::string& path);
std::string read_text(const std::string& path);

struct RunResult {
  int status = -1;          // exit status, or 128 + signal
  std::string out;          // standard output
  std::string err;          // standard error
  // Peak resident set of the child in KiB: wait4's ru_maxrss, which counts
  // the pages of this process that the child held between fork and exec;
  // with RunOptions::watch_memory the program's own peak (VmHWM) instead.
  long max_rss_kb = 0;
  bool timed_out = false;  // killed at RunOptions::timeout_ms
};

struct RunOptions {
  std::optional<std::string> stdin_text;  // none: standard input is /dev/null
  std::string cwd;                        // empty: the current folder
  // Environment changes: a value sets the variable, none removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> stdout_path;  // send standard output to this file instead of capturing
  // Reads the program's peak resident set (VmHWM of /proc/PID/status) every
  // few milliseconds while it runs: a high-water mark, so the last reading
  // before it ends is its peak but for those last milliseconds.
  bool watch_memory = false;
  std::optional<std::string> stdin_path;  // standard input from this file instead (such as /dev/zero)
  long address_space_kb = 0;              // RLIMIT_AS of the child (0: unchanged)
  // Called with the child's process id once it runs, before waiting for it.
  std::function<void(int)> while_running;
  // The child is killed (SIGKILL) when it has not ended after this long (0: no limit).
  int timeout_ms = 0;
};

// Runs `program` with `args` (not including argv[0] unless argv0 is given).
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {},
              const std::optional<std::string>& argv0 = std::nullopt);

// A program looked up in PATH as a shell would; empty when there is none.
std::string find_program(const std::string& name);
// True when the tests run in CI, where the tools that tests may skip without must be there.
bool running_in_ci();

// Whether this build runs under a sanitizer that reserves shadow memory
// (AddressSanitizer, ThreadSanitizer): it cannot start in a small address
// space, and AddressSanitizer's quarantine keeps freed memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool address_sanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool shadow_sanitizer = true;
#elif defined(__has_feature)
constexpr bool shadow_sanitizer = address_sanitizer || __has_feature(thread_sanitizer);
#else
constexpr bool shadow_sanitizer = address_sanitizer;
#endif

// The decoder built beside the tests, and the source tree's table folder.
inline std::string musicout_bin() { return MUSICOUT_BIN; }
inline std::string tables_dir() { return std::string(SOURCE_DIR) + "/tables"; }

RunResult run_musicout(const std::vector<std::string>& args, const RunOptions& options = {});
// The inspector built beside the tests, with the source tree's tables.
RunResult run_inspect(const std::vector<std::string>& args, RunOptions options = {});

// A header of the test-stream builder: the fields named, padding 0, the rest their defaults.
streamgen::Header header_of(int layer, int bitrate_index, int sampling_frequency, int mode, bool crc = false);

// Settings of the test-stream builder's generator, in one line.
streamgen::GeneratorSettings settings(int layer, int mode, int ext, int kbps, int rate,
                                      streamgen::Content content = streamgen::Content::random, bool crc = false,
                                      bool all_codes = false, std::uint64_t seed = 7);
// The next `count` frames of a generator started with `settings`.
std::vector<streamgen::Frame> generate_frames(const streamgen::GeneratorSettings& settings, int count);
std::vector<streamgen::Piece> generate_pieces(const streamgen::GeneratorSettings& settings, int count);
std::vector<streamgen::Piece> pieces_of(const std::vector<streamgen::Frame>& frames);

// In-process runs of code that may end the process.

// MPEGTABLES for the span of a test (none: unset), restored afterwards.
struct TablesVariable {
  explicit TablesVariable(const std::optional<std::string>& value);
  ~TablesVariable();
  TablesVariable(const TablesVariable&) = delete;
  TablesVariable& operator=(const TablesVariable&) = delete;
  static void set(const std::optional<std::string>& value);
  std::optional<std::string> saved;
};

struct Outcome {
  std::optional<int> status;  // set when the process would have ended
  std::string out;
  std::string err;
};

// Runs `body` with end_process throwing, capturing standard output and error.
Outcome capture(const std::function<void()>& body);

}  // namespace testing_support
