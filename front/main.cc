#include <cstdio>
#include <exception>
#include <new>

#include "engine/blas_threads.h"
#include "engine/fatal.h"
#include "front/driver.h"
#include "front/result_set.h"

int main(int argc, char** argv) {
  UseOneBlasThreadUnlessAsked();
  CatchOwnFileSizeSignal();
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
