// The process's way out (end_process) and the memory helpers of the shared
// module; every fatal condition of every unit ends the process through here.
#include "common.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

namespace {
bool end_throws = false;
}

void set_end_process_throws(bool throws) { end_throws = throws; }

namespace {

// The counter text held back for a terminal.
struct HeldCounter {
  bool checked = false;
  bool terminal = false;         // standard error is a terminal
  bool stdout_terminal = false;  // and so is standard output
  std::array<char, 16384> text{};
  std::size_t size = 0;
  std::chrono::steady_clock::time_point written{};
};
HeldCounter held;

constexpr auto counter_interval = std::chrono::milliseconds(40);

}  // namespace

void console_counter(const char* text, std::size_t size) {
  if (!held.checked) {
    held.terminal = isatty(STDERR_FILENO) == 1;
    held.stdout_terminal = isatty(STDOUT_FILENO) == 1;
    held.checked = true;
  }
  if (!held.terminal) {
    std::fwrite(text, 1, size, stderr);
    std::fflush(stderr);
    return;
  }
  if (held.size + size > held.text.size()) console_release();
  if (size > held.text.size()) {
    std::fwrite(text, 1, size, stderr);
    return;
  }
  std::copy(text, text + size, held.text.data() + held.size);
  held.size += size;
  if (std::chrono::steady_clock::now() - held.written >= counter_interval) console_release();
}

void console_release() {
  if (held.size == 0) return;
  std::fwrite(held.text.data(), 1, held.size, stderr);
  std::fflush(stderr);
  held.size = 0;
  held.written = std::chrono::steady_clock::now();
}

void console_release_for_stdout() {
  if (held.stdout_terminal) console_release();
}

void end_process(int status) {
  console_release();
  std::fflush(stdout);
  std::fflush(stderr);
  if (end_throws) throw ProcessEnd{status};
  std::exit(status);
}

void mem_alloc_failed(const char* label) {
  console_release_for_stdout();
  std::printf("Unable to allocate %s\n", label);
  // A failed allocation is a failure: status 1, not 0.
  end_process(1);
}

std::unique_ptr<std::uint8_t[]> mem_alloc_bytes(std::size_t size, const char* label) {
  try {
    return std::make_unique<std::uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    mem_alloc_failed(label);
  }
}

int memcheck(const char* bytes, int test, int count) {
  for (int i = 0; i < count; ++i)
    if (static_cast<signed char>(bytes[i]) != test) return 0;
  return 1;
}
