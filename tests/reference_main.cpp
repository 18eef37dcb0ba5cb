// The decoder with the straightforward side information, sample decoding
// and synthesis for every frame: the tests compare its output, messages and
// status with those of musicout, which takes the fast paths.
#include <csignal>

#include "decode_fast.h"
#include "musicout.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  DecodingPaths straightforward;
  straightforward.side_info = SideInfoPath::straightforward;
  straightforward.samples = SamplePath::straightforward;
  straightforward.synthesis = SynthesisPath::straightforward;
  set_decoding_paths(straightforward);
  return musicout_main(argc, argv);
}
