// How many threads the BLAS library runs its operations on.
#ifndef TURVEK_ENGINE_BLAS_THREADS_H_
#define TURVEK_ENGINE_BLAS_THREADS_H_

// One thread, unless OPENBLAS_NUM_THREADS or OMP_NUM_THREADS is set: then
// the user's value, which the library read when it was loaded, holds. The
// problems are small, so more threads only spin against each other, and
// against other work on the machine. A BLAS without OpenBLAS's setter is
// left as it is.
void UseOneBlasThreadUnlessAsked();

#endif  // TURVEK_ENGINE_BLAS_THREADS_H_
