// The problem a 2D inversion hands the NNLS solver, for its tests and its
// benchmark: the combined compressed kernel of a T1 (inversion recovery,
// log-spaced times from 1 ms to 5 s) and a T2 (CPMG, echoes every 2 ms)
// kernel on log grids from 1e-4 to 10, each cut at sfactor 1e-4, and the
// compressed data of a two-peak map with a little deterministic noise, both
// formed the way the engine forms them.
#ifndef TURVEK_TESTS_NNLS_PROBLEM_H_
#define TURVEK_TESTS_NNLS_PROBLEM_H_

#include <cmath>
#include <cstddef>

#include "engine/ilt.h"
#include "engine/matrix.h"

struct CompressedProblem {
  Matrix K;  // M x N, N = gx * gy
  Matrix m;  // M x 1
};

// gx x gy grid points, nx recovery times, ny echoes; noise is the amplitude
// of the added ripple.
inline CompressedProblem MakeCompressedT1T2(int gx, int gy, int nx, int ny, double noise) {
  Matrix TX, TY, t1, t2, K1, K2;
  MakeKspace(1e-4, 10.0, gx, TX, "log");
  MakeKspace(1e-4, 10.0, gy, TY, "log");
  MakeKspace(1e-3, 5.0, nx, t1, "log");
  MakeKspace(2e-3, 2e-3 * ny, ny, t2, "linear");
  MakeKernel(t1, TX, "T1", K1);
  MakeKernel(t2, TY, "T2", K2);

  // Two broad peaks, 0.2 decades wide on either axis whatever the grid.
  Matrix F;
  F.Allocate(gx, gy);
  const double wx = 0.2 * (gx - 1) / 5.0, wy = 0.2 * (gy - 1) / 5.0;
  for (int j = 0; j < gy; ++j) {
    for (int i = 0; i < gx; ++i) {
      const double a1 = (i - gx / 3.0) / wx, b1 = (j - gy / 2.0) / wy;
      const double a2 = (i - 2.0 * gx / 3.0) / wx, b2 = (j - gy / 4.0) / wy;
      F.at(i, j) = std::exp(-0.5 * (a1 * a1 + b1 * b1)) + 0.5 * std::exp(-0.5 * (a2 * a2 + b2 * b2));
    }
  }
  Matrix W, Iexp;
  MultiplyMatrix(K1, F, W, "N", "N");
  MultiplyMatrix(W, K2, Iexp, "N", "T");
  for (std::size_t i = 0; i < Iexp.data.size(); ++i) {
    Iexp.data[i] += noise * std::sin(12.9898 * static_cast<double>(i));
  }

  Matrix U1, S1, V1t, U2, S2, V2t, K1c, K2c, Q, Mc;
  SvdCompress(K1, U1, S1, V1t, 1e-4);
  SvdCompress(K2, U2, S2, V2t, 1e-4);
  MultiplyMatrix(S1, V1t, K1c, "N", "N");
  MultiplyMatrix(S2, V2t, K2c, "N", "N");
  CompressedProblem pr;
  Kronecker(K1c, K2c, pr.K);
  MultiplyMatrix(U1, Iexp, Q, "T", "N");
  MultiplyMatrix(Q, U2, Mc, "N", "N");
  Lexicographic(Mc, pr.m);
  return pr;
}

#endif  // TURVEK_TESTS_NNLS_PROBLEM_H_
