#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "engine/fatal.h"
#include "front/driver.h"

namespace {

// A closed standard output or error would hand its number to the next file
// opened, and console lines would land in a result file. /dev/null opened
// read-only holds the number; writes to it fail as on a closed stream.
void HoldClosedOutputs() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedOutputs();
  try {
    return RunTurvek(argc, argv);
  } catch (const FatalError& e) {
    std::fputs(e.what(), stdout);
    std::fflush(stdout);
    return 1;
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory: the problem is too large for this machine.\n", stdout);
    std::fflush(stdout);
    return 1;
  } catch (const std::exception& e) {
    // Not expected from any input; still a message and status 1, not an abort.
    std::printf("Internal error: %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
}
