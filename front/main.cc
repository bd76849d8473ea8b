#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "engine/blas_threads.h"
#include "engine/fatal.h"
#include "front/console.h"
#include "front/driver.h"
#include "front/result_set.h"

int main(int argc, char** argv) {
  WatchStandardOutput();
  UseOneBlasThreadUnlessAsked();
  CatchOwnFileSizeSignal();
  try {
    if (const int status = RunTurvek(argc, argv)) return status;
  } catch (const FatalError& e) {
    Say(e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    Say("Out of memory: the problem is too large for this machine.\n");
    return 1;
  } catch (const std::exception& e) {
    // Not expected from any input; still a message and status 1, not an abort.
    Say(std::string("Internal error: ") + e.what() + "\n");
    return 1;
  }
  // The run is done, but a console that was lost in part is a failure too.
  std::fflush(stdout);
  if (const int err = ConsoleError()) {
    std::fprintf(stderr,
                 "Cannot write the console to standard output: %s; the result files are "
                 "written.\n",
                 std::strerror(err));
    return 1;
  }
  return 0;
}
