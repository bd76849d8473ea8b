/*
 * Runs the program through RunTurvek after three setup calls, and turns each exception that
 * escapes into one message through Say and exit status 1.
 */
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
    return RunTurvek(argc, argv);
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
}
