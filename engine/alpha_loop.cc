/*
 * Refines f by repeated BRD Newton solves, after CheckAlphaLoopSettings has refused unusable
 * settings. Each pass puts alpha_opt on the diagonal of A, solves for c starting from the previous
 * pass's c, and sets f = max(K^T c, 0). It then measures the uncompressed residual (CalcSigma) and
 * the compressed one, and forms a new alpha candidate by rule Atype. The loop ends when the
 * candidate's relative change falls below alpha_tol, or when alpha_loop_count reaches
 * alpha_loop_max.
 */
#include "engine/alpha_loop.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/blas.h"
#include "engine/brd_newton.h"
#include "engine/fatal.h"

namespace {

constexpr int kOne = 1;
constexpr double kUnit = 1.0;
constexpr double kZero = 0.0;
constexpr double kMinusOne = -1.0;

// fmt takes at most two %d; b is passed even when fmt uses one, and the text is cut at 255
// characters.
std::string Format(const char* fmt, int a, int b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Settings the loop cannot run with, refused before any work is done.
void CheckAlphaLoopSettings(const Parameter& p, int M) {
  if (p.Atype < 0 || p.Atype > 3) {
    throw FatalError(Format("Atype %d is not an alpha update rule: use --Atype=0, 1, 2 or 3.\n",
                            p.Atype));
  }
  // Rules 1 and 3 divide by sqrt(1 - sqrt(2M)/M). M = 2 gives 1 - 2/2 = 0 and M = 1 gives a
  // negative factor; M = 3 gives about 0.18.
  if ((p.Atype == 1 || p.Atype == 3) && M <= 2) {
    throw FatalError(Format("Atype %d needs at least 3 compressed data values, but only %d are "
                            "kept: use --Atype=0 or 2, or a smaller --sfactor.\n",
                            p.Atype, M));
  }
  if (p.alpha_loop_max < 1) {
    throw FatalError(Format("alpha_loop_max %d is below 1: the alpha loop needs a pass limit; "
                            "use --alpha_loop_max=1 or more.\n",
                            p.alpha_loop_max));
  }
}

}  // namespace

double CalcSigma(const Matrix& K1, const Matrix& K2, const std::vector<double>& f,
                 const Parameter& p, const InputData& d) {
  if (p.dimension == 2) {
    const int r1 = K1.rows, c1 = K1.cols, r2 = K2.rows, c2 = K2.cols;
    // BLAS requires every leading dimension to be at least 1, even for an empty matrix.
    const int ld1 = std::max(r1, 1), ldc1 = std::max(c1, 1), ld2 = std::max(r2, 1);
    std::vector<double> W(static_cast<std::size_t>(r1) * c2);
    std::vector<double> F(static_cast<std::size_t>(c1) * c2);
    std::vector<double> R(static_cast<std::size_t>(r1) * r2);
    // F(i, j) = f[i * c2 + j]: f runs over the second axis fastest.
    for (std::size_t k = 0; k < F.size(); ++k) {
      // For c2 = 3, k = 4 gives i = 1, j = 1, stored column-major at 1 + 1 * c1.
      const std::size_t i = k / c2, j = k % c2;
      F[i + j * c1] = f[k];
    }
    // W = K1 F (r1 x c2), then R = W K2^T (r1 x r2), which is the model of the r1 x r2 data Iexp.
    dgemm_("N", "N", &r1, &c2, &c1, &kUnit, K1.ptr(), &ld1, F.data(), &ldc1, &kZero, W.data(),
           &ld1, 1, 1);
    dgemm_("N", "T", &r1, &r2, &c2, &kUnit, W.data(), &ld1, K2.ptr(), &ld2, &kZero, R.data(),
           &ld1, 1, 1);
    const int n = r1 * r2;
    daxpy_(&n, &kMinusOne, d.Iexp.ptr(), &kOne, R.data(), &kOne);
    const double norm = dnrm2_(&n, R.data(), &kOne);
    // Mean over the data points, not over the grid.
    return norm * norm / n;
  }
  if (p.dimension == 1) {
    const int r1 = K1.rows, c1 = K1.cols, ld1 = std::max(r1, 1);
    std::vector<double> y(r1);
    dgemv_("N", &r1, &c1, &kUnit, K1.ptr(), &ld1, f.data(), &kOne, &kZero, y.data(), &kOne, 1);
    daxpy_(&r1, &kMinusOne, d.Iexp.ptr(), &kOne, y.data(), &kOne);
    const double norm = dnrm2_(&r1, y.data(), &kOne);
    return norm * norm / r1;
  }
  return 0.0;
}

void BRDAlphaLoop(const Matrix& K, const Matrix& m, Parameter* p, std::vector<double>& f,
                  const Matrix& K1, const Matrix& K2, const InputData& d) {
  // An initial alpha of 0 keeps the NNLS start as the result.
  if (p->alpha == 0) {
    p->alpha_opt = 0;
    return;
  }
  const int M = K.rows;
  const int N = K.cols;
  CheckAlphaLoopSettings(*p, M);
  const int ldk = std::max(M, 1);

  std::vector<double> c(M);
  std::vector<double> residual(M);
  std::vector<double> A(static_cast<std::size_t>(M) * M, 0.0);
  std::vector<double> h(N, 0.0);  // the diagonal of H

  // Start from c = (m - K f) / alpha with the initial f.
  dgemv_("N", &M, &N, &kUnit, K.ptr(), &ldk, f.data(), &kOne, &kZero, c.data(), &kOne, 1);
  daxpy_(&M, &kMinusOne, m.ptr(), &kOne, c.data(), &kOne);
  // c holds K f - m at this point, so scaling by -1/alpha gives (m - K f) / alpha.
  const double scale = -1.0 / p->alpha;
  dscal_(&M, &scale, c.data(), &kOne);

  p->alpha_opt = p->alpha;
  p->alpha_loop_count = 0;
  // 1 - sqrt(2M)/M, the degrees-of-freedom factor of rules 1 and 3.
  const double dof = 1.0 - std::sqrt(2.0 * M) / M;

  for (;;) {
    // Only the diagonal is rewritten; the off-diagonal entries stay 0 from the initialisation.
    for (int i = 0; i < M; ++i) A[i + static_cast<std::size_t>(i) * M] = p->alpha_opt;

    // c carries over from the previous pass as the start point. c_norm is 0 when the solve stopped
    // at its pass limit or found no step.
    const double c_norm = BRDnewton_modify(K.ptr(), m.ptr(), A.data(), c.data(), h.data(), *p,
                                           &M, &N);

    // f = max(K^T c, 0); a NaN entry is left as it is.
    dgemv_("T", &M, &N, &kUnit, K.ptr(), &ldk, c.data(), &kOne, &kZero, f.data(), &kOne, 1);
    for (int j = 0; j < N; ++j) {
      if (f[j] < 0.0) f[j] = 0.0;
    }

    // The square root turns the mean squared residual into an RMS value; it is 0 for a dimension
    // other than 1 or 2.
    const double su = std::sqrt(CalcSigma(K1, K2, f, *p, d));
    std::printf("uncompressed sigma = %g\n", su);

    dgemv_("N", &M, &N, &kUnit, K.ptr(), &ldk, f.data(), &kOne, &kZero, residual.data(), &kOne,
           1);
    daxpy_(&M, &kMinusOne, m.ptr(), &kOne, residual.data(), &kOne);
    const double sc = dnrm2_(&M, residual.data(), &kOne) / std::sqrt(static_cast<double>(M));
    std::printf("compressed sigma = %g\n", sc);

    // A nonzero user sigma takes the place of the measured uncompressed sigma in rules 0 and 3.
    const double s = p->sigma != 0 ? p->sigma : su;
    std::printf("c_norm = %g\n", c_norm);

    const double fnorm = dnrm2_(&N, f.data(), &kOne);
    double candidate = 0.0;
    switch (p->Atype) {
      case 0: candidate = s / sc; break;
      case 1: candidate = (sc / fnorm) / std::sqrt(dof); break;
      case 2: candidate = sc / fnorm; break;
      default: candidate = (s / fnorm) / std::sqrt(dof); break;  // 3, checked above
    }

    // Relative change against alpha_opt with its sign; NaN never stops the loop.
    if (p->alpha_tol > std::fabs(candidate - p->alpha_opt) / p->alpha_opt) return;

    // alpha_loop_count starts at 0, so the first pass moves it to 2 (or stops at 1 when
    // alpha_loop_max is 1). Each later pass adds 1, so alpha_loop_max 50 allows 50 passes.
    const int k = p->alpha_loop_count;
    bool limit = false;
    if (k <= 1) {
      // The first candidate is dropped: the second pass solves the same alpha again.
      p->alpha_loop_count = k + 1;
      if (p->alpha_loop_count == p->alpha_loop_max) {
        limit = true;
      } else {
        p->alpha_loop_count = k + 2;
      }
    } else {
      // On the limit pass, alpha_opt takes this candidate while f stays the solution at the
      // previous alpha_opt.
      p->alpha_opt = candidate;
      if (k == p->alpha_loop_max) {
        limit = true;
      } else {
        p->alpha_loop_count = k + 1;
      }
    }
    if (limit) {
      std::printf("Iteration reached maximum alpha loop.\n");
      return;
    }
  }
}
