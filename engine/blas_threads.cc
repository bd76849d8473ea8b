#include "engine/blas_threads.h"

#include <cstdlib>

// Weak, so that the program also links and runs against a BLAS without them.
extern "C" void openblas_set_num_threads(int n) __attribute__((weak));
extern "C" int blas_thread_shutdown_() __attribute__((weak));

void UseOneBlasThreadUnlessAsked() {
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr || std::getenv("OMP_NUM_THREADS") != nullptr) {
    return;
  }
  if (openblas_set_num_threads == nullptr) return;
  openblas_set_num_threads(1);
  // The workers the library started when it was loaded would otherwise spin
  // for a while, looking for work that never comes.
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
}
