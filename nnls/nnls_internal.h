// What the NNLS solver keeps to itself but its tests must see. The solver
// holds back part of its work (see nnls.cc); the paths that end such work
// early are rare, and the tests count them to show that their cases still
// reach them whatever the capacity below.
#ifndef TURVEK_NNLS_NNLS_INTERNAL_H_
#define TURVEK_NNLS_NNLS_INTERNAL_H_

namespace nnls_internal {

// Rotations of one secondary loop that can wait for the active columns;
// when the list is full they are applied at once.
constexpr int kMaxPendingRotations = 64;

// How often held-back work was ended other than at the close of its
// secondary loop.
struct HeldBackCounts {
  int full_list_flushes = 0;        // the list of rotations was full
  int limits_with_work_held = 0;    // the iteration limit came with work held back
  int rotations_held_at_limit = 0;  // rotations in the list then
};

// nnls_ (same contract, same results) that also adds to *counts, which
// may be null.
int nnls_counting(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
                  double* rnorm, double* w, double* zz, int* index, int* mode,
                  HeldBackCounts* counts);

}  // namespace nnls_internal

#endif  // TURVEK_NNLS_NNLS_INTERNAL_H_
