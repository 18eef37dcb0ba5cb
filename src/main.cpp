#include <csignal>

#include "musicout.h"

int main(int argc, char** argv) {
  // A closed pipe on the output must show up as a failed write, with its
  // message and status, rather than end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  return musicout_main(argc, argv);
}
