// Damped Newton iteration on the Butler-Reeds-Dawson objective for one alpha.
#ifndef TURVEK_ENGINE_BRD_NEWTON_H_
#define TURVEK_ENGINE_BRD_NEWTON_H_

#include "front/parameter.h"

// Minimises chi(c) = 0.5 c.(K H K^T + A) c - c.m over c, H = diag(h) with
// h[j] = 1 where (K^T c)[j] > 0, else 0.
//   K  M x N column-major (leading dimension M), m  M entries: read only.
//   A  M x M column-major, alpha on its diagonal: read only.
//   c  M entries: start point in, result out.
//   h  N entries: the diagonal of H, rewritten every pass.
// Prints one progress line per accepted pass. Work storage is O(M N), taken
// once per call. A pass forms K H K^T over the active columns only
// (FormNewtonMatrix), and a pass that evaluates the same c as the pass before
// it (bit for bit) reuses that pass's K^T c, h and G.
// Returns ||z|| with G z = m at convergence, 0 at the pass limit. It also
// returns 0, after a line saying why, when no step can be taken: a first
// point whose chi is not below 1e300 (c is left as given) or a singular
// system (c is left at the last accepted point). M < 1 returns 0 at once.
double BRDnewton_modify(const double* K, const double* m, const double* A, double* c,
                        double* h, const Parameter& p, const int* M, const int* N);

// Steps 2 and 3 of a Newton pass, given Ktc = K^T c (N entries):
//   h[j] = 1.0 where Ktc[j] > 0, else 0.0 (also for NaN), for j < N;
//   G = K diag(h) K^T + A (M x M column-major, both triangles written).
// The active columns of K (M x N, leading dimension M) are copied, in order,
// into Kact (room for M N doubles; its contents on entry do not matter), and
// G's upper triangle is formed from them by dsyrk_, then mirrored; an empty
// active set gives G = A. Allocates nothing. Returns the number of active
// columns; M < 1 returns 0 and writes nothing.
int FormNewtonMatrix(const double* K, const double* Ktc, const double* A, int M, int N,
                     double* h, double* Kact, double* G);

#endif  // TURVEK_ENGINE_BRD_NEWTON_H_
