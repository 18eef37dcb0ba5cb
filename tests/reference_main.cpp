// The decoder with the straightforward synthesis for every call, and the
// straightforward side-information and sample decoding: the tests
// compare its output, messages and status with those of musicout.
#include <csignal>

#include "decode.h"
#include "musicout.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  synthesis_force_reference(true);
  sample_decoding_force_reference(true);
  return musicout_main(argc, argv);
}
