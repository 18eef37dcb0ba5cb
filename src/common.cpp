// The process's way out (end_process) and the memory helpers of the shared
// module; every fatal condition of every unit ends the process through here.
#include "common.h"

#include <cstdlib>

namespace {
bool end_throws = false;
}

void set_end_process_throws(bool throws) { end_throws = throws; }

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (end_throws) throw ProcessEnd{status};
  std::exit(status);
}

void mem_alloc_failed(const char* label) {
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
