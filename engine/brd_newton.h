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
// once per call.
// Returns ||z|| with G z = m at convergence, 0 at the pass limit. It also
// returns 0, after a line saying why, when no step can be taken: a first
// point whose chi is not below 1e300 (c is left as given) or a singular
// system (c is left at the last accepted point). M < 1 returns 0 at once.
double BRDnewton_modify(const double* K, const double* m, const double* A, double* c,
                        double* h, const Parameter& p, const int* M, const int* N);

#endif  // TURVEK_ENGINE_BRD_NEWTON_H_
