/*
 * Gives the tests their scaffolding: scratch folders and files, child processes, generated
 * streams, and capture of code that may end the process. Child processes all go through run, which
 * forks with the standard streams tied to files in a scratch folder, waits in one of three ways,
 * and reads the files back before the folder is removed. run_musicout and run_inspect add the
 * binary, the table folder and a short argv[0]. capture and TablesVariable act on the test process
 * itself, on its output and its environment.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common.h"

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "musicout-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X in the string's own buffer, so the path is taken
  // from it only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken write permission from the folder, which would keep its entries from
  // being removed. The error_code forms keep the destructor from throwing.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
  auto bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets an empty last entry be seen: in "/bin:" the second round starts at 5, the string's
  // size, and looks in the current folder. After the last entry start is size + 1, which ends the
  // loop.
  while (start <= folders.size()) {
    const std::size_t colon = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, colon - start);
    const std::string candidate = (std::filesystem::path(folder.empty() ? "." : folder) / name).string();
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

bool running_in_ci() { return std::getenv("CI") != nullptr; }

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
              const std::optional<std::string>& argv0) {
  // Must outlive the read_text calls at the end, as the output files lie in it. Files, unlike
  // pipes, need no draining during the wait, so large output cannot block the child.
  TempDir scratch;
  const std::string in_path = scratch.file("stdin");
  const std::string out_path = options.stdout_path ? *options.stdout_path : scratch.file("stdout");
  const std::string err_path = scratch.file("stderr");
  if (options.stdin_text) write_text(in_path, *options.stdin_text);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A given stdin_path wins over stdin_text.
    const std::string in_name = options.stdin_path ? *options.stdin_path : options.stdin_text ? in_path : "/dev/null";
    int in = open(in_name.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves out the exit handlers and stdio buffers copied from the parent, which exit
    // would run and flush a second time. Each failure to set up or exec ends in 127.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The change of folder follows the opens, so relative stream paths count from the parent's
    // folder, but a relative program path from the new one.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : options.env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::vector<std::string> words;
    words.push_back(argv0 ? *argv0 : program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into words, which must therefore be complete before this loop and stay
    // unchanged until execv.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Set last, so that the preparations above run without the limit; it stays in force across
    // execv.
    if (options.address_space_kb > 0) {
      const struct rlimit limit {static_cast<rlim_t>(options.address_space_kb) * 1024,
                                 static_cast<rlim_t>(options.address_space_kb) * 1024};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Nothing waits for the exec, so the callback may run while the child is still preparing.
  if (options.while_running) options.while_running(static_cast<int>(pid));
  int wstatus = 0;
  struct rusage usage {};
  long watched_kb = -1;
  bool timed_out = false;
  // A timeout takes precedence over watch_memory: with both set no VmHWM is read and ru_maxrss is
  // reported.
  if (options.timeout_ms > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    while (wait4(pid, &wstatus, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        // The blocking wait reaps the killed child and fills wstatus, which gives status 128 + 9 =
        // 137.
        wait4(pid, &wstatus, 0, &usage);
        timed_out = true;
        break;
      }
      usleep(2000);
    }
  } else if (options.watch_memory) {
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    // Until exec the child is a copy of this process; the program's name (at
    // most 15 characters) tells that the exec is done.
    const std::string name_line = "Name:\t" + std::filesystem::path(program).filename().string().substr(0, 15);
    while (wait4(pid, &wstatus, WNOHANG, &usage) == 0) {
      std::ifstream status(status_path);
      std::string line;
      bool exec_done = false;
      long peak = -1;
      while (std::getline(status, line)) {
        if (line.rfind("Name:", 0) == 0) exec_done = line == name_line;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::strtol(line.c_str() + 6, nullptr, 10);
      }
      // A round in which the child has just ended may find no VmHWM line; peak is then -1 and the
      // earlier reading stays.
      if (exec_done && peak > watched_kb) watched_kb = peak;
      usleep(2000);
    }
  } else {
    wait4(pid, &wstatus, 0, &usage);
  }
  RunResult result;
  result.timed_out = timed_out;
  // A program that ends before the first usable reading falls back to ru_maxrss.
  result.max_rss_kb = watched_kb >= 0 ? watched_kb : usage.ru_maxrss;
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  if (!options.stdout_path) result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

RunResult run_musicout(const std::vector<std::string>& args, const RunOptions& options) {
  RunOptions with_tables = options;
  // An entry without a value counts as present too, so a test can run the decoder with the
  // variable unset.
  if (with_tables.env.find("MPEGTABLES") == with_tables.env.end()) with_tables.env["MPEGTABLES"] = tables_dir();
  return run(musicout_bin(), args, with_tables, std::string("musicout"));
}

RunResult run_inspect(const std::vector<std::string>& args, RunOptions options) {
  options.env["MPEGTABLES"] = tables_dir();
  return run(MPEGINSPECT_BIN, args, options, std::string("mpeginspect"));
}

streamgen::Header header_of(int layer, int bitrate_index, int sampling_frequency, int mode, bool crc) {
  streamgen::Header h;
  h.layer = layer;
  h.bitrate_index = bitrate_index;
  h.sampling_frequency = sampling_frequency;
  h.mode = mode;
  h.crc = crc;
  h.padding = 0;
  return h;
}

streamgen::GeneratorSettings settings(int layer, int mode, int ext, int kbps, int rate, streamgen::Content content,
                                      bool crc, bool all_codes, std::uint64_t seed) {
  streamgen::GeneratorSettings s;
  s.layer = layer;
  s.mode = mode;
  s.mode_extension = ext;
  s.bitrate_kbps = kbps;
  s.rate_hz = rate;
  s.content = content;
  s.crc = crc;
  s.all_codes = all_codes;
  s.seed = seed;
  return s;
}

std::vector<streamgen::Frame> generate_frames(const streamgen::GeneratorSettings& settings, int count) {
  // A new generator for each call: a second call starts over instead of going on with later
  // frames.
  streamgen::Generator generator;
  streamgen::start_generator(generator, settings);
  std::vector<streamgen::Frame> frames;
  for (int i = 0; i < count; ++i) frames.push_back(streamgen::next_frame(generator));
  return frames;
}

std::vector<streamgen::Piece> pieces_of(const std::vector<streamgen::Frame>& frames) {
  return std::vector<streamgen::Piece>(frames.begin(), frames.end());
}

std::vector<streamgen::Piece> generate_pieces(const streamgen::GeneratorSettings& settings, int count) {
  return pieces_of(generate_frames(settings, count));
}

TablesVariable::TablesVariable(const std::optional<std::string>& value) {
  // Copied before set changes the environment, as the pointer from getenv may not survive that. An
  // unset variable leaves saved empty, so the destructor unsets it again.
  if (const char* old = std::getenv("MPEGTABLES")) saved = old;
  set(value);
}

TablesVariable::~TablesVariable() { set(saved); }

void TablesVariable::set(const std::optional<std::string>& value) {
  if (value)
    setenv("MPEGTABLES", value->c_str(), 1);
  else
    unsetenv("MPEGTABLES");
}

Outcome capture(const std::function<void()>& body) {
  Outcome outcome;
  set_end_process_throws(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (const ProcessEnd& end) {
    // Reached only when the body tried to end the process; after a normal return status stays
    // empty.
    outcome.status = end.status;
  }
  // Pushes text still held in stdio buffers into the capture before it is read.
  std::fflush(nullptr);
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  set_end_process_throws(false);
  return outcome;
}

}  // namespace testing_support
