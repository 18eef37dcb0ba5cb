// The process's way out (end_process) and the memory helpers of the shared
// module; every fatal condition of every unit ends the process through here.
#include "common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>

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

namespace {

thread_local const char* allocation_label = nullptr;
// The thread whose failed allocations end the process.
thread_local bool ends_on_failure = false;

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, text, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text += done;
    size -= static_cast<std::size_t>(done);
  }
}

void allocation_failed() {
  if (!ends_on_failure) throw std::bad_alloc();
  mem_alloc_failed(allocation_label != nullptr ? allocation_label : "memory");
}

}  // namespace

AllocationLabel::AllocationLabel(const char* label) : saved_(allocation_label) { allocation_label = label; }
AllocationLabel::~AllocationLabel() { allocation_label = saved_; }

void end_process_on_allocation_failure() {
  ends_on_failure = true;
  std::set_new_handler(allocation_failed);
}

void mem_alloc_failed(const char* label) {
  console_release_for_stdout();
  // Formatted on the stack and written straight to the descriptor, behind
  // what standard output holds: standard output may not even have its
  // buffer yet, and getting one takes memory.
  std::fflush(stdout);
  std::array<char, 160> text{};
  const int size = std::snprintf(text.data(), text.size(), "Unable to allocate %s\n", label);
  write_all(STDOUT_FILENO, text.data(), std::min<std::size_t>(static_cast<std::size_t>(std::max(size, 0)), text.size() - 1));
  // A failed allocation is a failure: status 1, not 0. Throwing, as
  // end_process may, needs memory; the streams are flushed and the process
  // ends here.
  std::fflush(nullptr);
  std::_Exit(1);
}

std::unique_ptr<std::uint8_t[]> mem_alloc_bytes(std::size_t size, const char* label) {
  const AllocationLabel named(label);
  try {
    return std::make_unique<std::uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    mem_alloc_failed(label);
  }
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int memcheck(const char* bytes, int test, int count) {
  for (int i = 0; i < count; ++i)
    if (static_cast<signed char>(bytes[i]) != test) return 0;
  return 1;
}
