// libFuzzer target: one whole run of the decoder, in-process, on one input.
//
// The first byte chooses the run, the rest is the input file:
//   bit 0      -A (AIFF output)
//   bit 1      the rest is written as capital hexadecimal text, not as bytes
//   bits 2..7  v: 1..32 give "-s v", 48..63 send the samples to "stdout"
//              (that is /dev/null here), anything else is a plain run.
// Every run must end through end_process with status 0, 1 or 2.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "decode.h"
#include "musicout.h"

namespace {

std::string work_dir;
std::string input_path;
std::string output_path;

void remove_work_dir() {
  std::remove(input_path.c_str());
  std::remove(output_path.c_str());
  rmdir(work_dir.c_str());
}

void write_input(const std::uint8_t* data, std::size_t size, bool hex) {
  std::FILE* file = std::fopen(input_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (hex) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 2 + size / 32 + 1);
    for (std::size_t i = 0; i < size; ++i) {
      text.push_back(digits[data[i] >> 4]);
      text.push_back(digits[data[i] & 15]);
      if (i % 32 == 31) text.push_back('\n');
    }
    std::fwrite(text.data(), 1, text.size(), file);
  } else if (size > 0) {
    std::fwrite(data, 1, size, file);
  }
  if (std::fclose(file) != 0) std::abort();
}

long file_size(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fclose(file);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder talks on standard output; nobody listens here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  if (std::getenv("MPEGTABLES") == nullptr) setenv("MPEGTABLES", MUSICOUT_TABLES_DIR, 1);
  std::string pattern = "/tmp/musicout-fuzz-decode-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  work_dir = pattern;
  input_path = work_dir + "/in.mp2";
  output_path = work_dir + "/out.pcm";
  std::atexit(remove_work_dir);
  set_end_process_throws(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t choice = size > 0 ? data[0] : 0;
  const bool aiff = (choice & 1) != 0;
  const bool hex = (choice & 2) != 0;
  const int v = choice >> 2;
  const bool to_stdout = v >= 48;
  write_input(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0, hex);

  std::vector<std::string> words = {"musicout"};
  if (aiff) words.push_back("-A");
  if (v >= 1 && v <= 32) {
    words.push_back("-s");
    words.push_back(std::to_string(v));
  }
  words.push_back(input_path);
  words.push_back(to_stdout ? "stdout" : output_path);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int status = -1;
  try {
    musicout_main(static_cast<int>(words.size()), argv.data());
  } catch (const ProcessEnd& end) {
    status = end.status;
  }
  // musicout_main never returns: every way out ends the process.
  if (status < 0 || status > 2) __builtin_trap();
  // A finished headerless run holds whole 16-bit samples.
  if (status == 0 && !aiff && !to_stdout && file_size(output_path) % 2 != 0) __builtin_trap();

  std::remove(output_path.c_str());
  // Give back what the run left in the decoder's private state, so that each
  // input starts as a fresh process would and leak checks see a balanced run.
  synthesis_reset();
  out_fifo_reset();
  out_fifo_setup(false, std::string());
  return 0;
}
