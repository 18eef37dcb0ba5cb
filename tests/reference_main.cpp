// The decoder with the straightforward side information, sample decoding
// and synthesis for every frame: the tests compare its output, messages and
// status with those of musicout, which takes the fast paths. It ends as the
// program does (src/main.cpp): fatal ends unwind, so that the frames before
// them are complete in the output.
#include <csignal>

#include "common.h"
#include "decode_fast.h"
#include "musicout.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  DecodingPaths straightforward;
  straightforward.side_info = SideInfoPath::straightforward;
  straightforward.samples = SamplePath::straightforward;
  straightforward.synthesis = SynthesisPath::straightforward;
  set_decoding_paths(straightforward);
  set_end_process_throws(true);
  try {
    return musicout_main(argc, argv);
  } catch (const ProcessEnd& end) {
    return end.status;
  }
}
