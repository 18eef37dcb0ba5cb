// The program's entry: makes the process safe to run as a filter (a closed
// pipe shows as a failed write, closed standard streams are held), then runs
// the decoder of musicout.cpp, whose fatal ends unwind to here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common.h"
#include "musicout.h"

namespace {

// A standard stream that the caller closed must not lend its number to a
// file the decoder opens, or the messages meant for it would land in that
// file. Each closed one is held by /dev/null opened for reading, so that
// writing to it still fails as it would have.
void hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)open("/dev/null", O_RDONLY);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on the output must show up as a failed write, with its
  // message and status, rather than end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  hold_closed_standard_streams();
  // Fatal ends unwind to here, so that the frame loop can complete the
  // output of the frames decoded before the one that ended the run.
  set_end_process_throws(true);
  // A failed allocation ends the run with its message, whatever allocates.
  end_process_on_allocation_failure();
  try {
    return musicout_main(argc, argv);
  } catch (const ProcessEnd& end) {
    return end.status;
  }
}
