#include "engine/brd_newton.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/blas.h"

namespace {

constexpr int kOne = 1;
constexpr double kUnit = 1.0;
constexpr double kZero = 0.0;
constexpr double kMinusOne = -1.0;
// Halvings of a rejected step before the Levenberg-Marquardt step replaces it.
constexpr int kMaxHalvings = 10000;

void PrintProgress(int pass, double chi, double gnorm, double alpha, int loop) {
  std::printf("%4d: ", pass);
  std::printf(" chi: %10.4g", chi);
  std::printf(" chi': %10.4g", gnorm);
  std::printf(" alpha: %10.4e", alpha);
  std::printf(" loop: %d\n", loop);
  std::fflush(stdout);
}

bool AllFinite(const std::vector<double>& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

int FormNewtonMatrix(const double* K, const double* Ktc, const double* A, int M, int N,
                     double* h, double* Kact, double* G) {
  if (M < 1) return 0;
  const std::size_t rows = static_cast<std::size_t>(M);
  // H has 1.0 where K^T c is positive (NaN is not) and 0.0 elsewhere, so
  // K H K^T is the sum of k_j k_j^T over the active columns alone: gather them.
  int active = 0;
  for (int j = 0; j < N; ++j) {
    if (Ktc[j] > 0.0) {
      h[j] = 1.0;
      const double* kcol = K + static_cast<std::size_t>(j) * rows;
      std::copy(kcol, kcol + rows, Kact + static_cast<std::size_t>(active) * rows);
      ++active;
    } else {
      h[j] = 0.0;
    }
  }
  // G = Kact Kact^T: dsyrk_ forms the upper triangle, which is then mirrored
  // into the lower one, so that G is the full symmetric matrix that the
  // dgemv_, dgesv_ and dgeev_ calls read. Zeroed first so that nothing of
  // the previous contents can survive the product (an empty active set
  // leaves G = 0).
  const int MM = M * M;
  std::fill(G, G + static_cast<std::size_t>(MM), 0.0);
  if (active > 0) {
    dsyrk_("U", "N", &M, &active, &kUnit, Kact, &M, &kZero, G, &M, 1, 1);
    for (std::size_t j = 0; j < rows; ++j) {
      for (std::size_t i = j + 1; i < rows; ++i) G[i + j * rows] = G[j + i * rows];
    }
  }
  daxpy_(&MM, &kUnit, A, &kOne, G, &kOne);
  return active;
}

double BRDnewton_modify(const double* K, const double* m, const double* A, double* c,
                        double* h, const Parameter& p, const int* M, const int* N) {
  const int Mv = *M;
  const int Nv = *N;
  // An empty compressed problem has no point to move.
  if (Mv < 1) return 0.0;
  const int MM = Mv * Mv;
  const std::size_t mn = static_cast<std::size_t>(Mv) * std::max(Nv, 0);
  const int ldk = Mv;

  // All work storage for the call; nothing is allocated inside the passes.
  // H is kept as its diagonal h, and the active columns of K are gathered
  // into an M x N work array, so nothing grows as N^2. The two arrays of
  // N-fold size are left uninitialised: every pass writes what it reads, and
  // only the pages that the active columns reach are ever touched.
  const std::unique_ptr<double[]> Ktc(new double[std::max(Nv, 1)]);
  const std::unique_ptr<double[]> Kact(new double[std::max<std::size_t>(mn, 1)]);
  std::vector<double> G(MM), Gfac(MM), G_saved(MM);
  std::vector<double> Gc(Mv), dc(Mv), g(Mv), c_saved(Mv), g_saved(Mv);
  // The point at which Ktc, h and G were last formed: a pass that evaluates
  // the very same point again (the second evaluation of a rejected point, or
  // a step halved below the last bit of c_saved) reuses them as they are.
  std::vector<double> c_formed(Mv);
  bool have_formed = false;
  std::vector<int> ipiv(Mv);
  std::vector<double> wr(Mv), wi(Mv);
  const int lwork = 4 * Mv;
  std::vector<double> work(lwork);
  double vdummy = 0.0;

  const double mnorm = dnrm2_(M, m, &kOne);
  int pass = 1;
  int k = 1;
  double prev = 1e300;
  bool have_saved = false;

  for (;;) {
    // 1-3. K^T c, the active set (1.0 where K^T c is positive) and
    // G = K H K^T + A over the active columns; all three depend on c alone,
    // so a point equal, bit for bit, to the one they were formed at keeps them.
    if (!have_formed ||
        std::memcmp(c, c_formed.data(), static_cast<std::size_t>(Mv) * sizeof(double)) != 0) {
      if (Nv > 0) {
        dgemv_("T", M, N, &kUnit, K, &ldk, c, &kOne, &kZero, Ktc.get(), &kOne, 1);
      }
      FormNewtonMatrix(K, Ktc.get(), A, Mv, Nv, h, Kact.get(), G.data());
      std::copy(c, c + Mv, c_formed.begin());
      have_formed = true;
    }

    // 4. chi = 0.5 c.Gc - c.m
    dgemv_("N", M, M, &kUnit, G.data(), M, c, &kOne, &kZero, Gc.data(), &kOne, 1);
    const double chi = 0.5 * ddot_(M, c, &kOne, Gc.data(), &kOne) - ddot_(M, c, &kOne, m, &kOne);

    // 5. g = G c - m
    dcopy_(M, m, &kOne, g.data(), &kOne);
    dscal_(M, &kMinusOne, g.data(), &kOne);
    daxpy_(M, &kUnit, Gc.data(), &kOne, g.data(), &kOne);
    const double gnorm = dnrm2_(M, g.data(), &kOne);

    if (prev > chi) {
      // Accepted: remember the point, then take the full Newton step.
      dcopy_(M, c, &kOne, c_saved.data(), &kOne);
      dcopy_(&MM, G.data(), &kOne, G_saved.data(), &kOne);
      dcopy_(M, g.data(), &kOne, g_saved.data(), &kOne);
      have_saved = true;

      // Factor a copy: G_saved must stay unfactored for the result and the fallback.
      dcopy_(&MM, G.data(), &kOne, Gfac.data(), &kOne);
      dcopy_(M, g.data(), &kOne, dc.data(), &kOne);
      int info = 0;
      dgesv_(M, &kOne, Gfac.data(), M, ipiv.data(), dc.data(), M, &info);
      if (info != 0 || !AllFinite(dc)) {
        // A singular G (alpha <= 0 with an empty active set) has no Newton
        // step; stay at this accepted point rather than move by garbage.
        std::printf("Newton iteration stopped at pass %d: K H K^T + A is singular "
                    "(alpha %g), so there is no Newton step; the last point is kept.\n",
                    pass, A[0]);
        std::fflush(stdout);
        return 0.0;
      }
      daxpy_(M, &kMinusOne, dc.data(), &kOne, c, &kOne);

      PrintProgress(pass, chi, gnorm, A[0], p.alpha_loop_count + 1);

      // The gradient measured before the step decides convergence.
      if (p.newton_tol > gnorm / mnorm) break;
      prev = chi;
      k = 0;
    } else {
      if (!have_saved) {
        // No accepted point yet: there is nothing to step back to, and every
        // further pass would evaluate this same point again.
        std::printf("Newton iteration stopped: the objective at the start point is %g, "
                    "not below 1e300; the start point is kept.\n",
                    chi);
        std::fflush(stdout);
        return 0.0;
      }
      // Rejected: retry the step from the saved point at 0.5^k of its length.
      dcopy_(M, c_saved.data(), &kOne, c, &kOne);
      const double factor = -std::ldexp(1.0, -k);
      daxpy_(M, &factor, dc.data(), &kOne, c, &kOne);
      ++k;

      if (k > kMaxHalvings) {
        std::printf("Levenberg-Marquardt...\n");
        dcopy_(&MM, G_saved.data(), &kOne, Gfac.data(), &kOne);
        const int ldv = 1;
        int info = 0;
        dgeev_("N", "N", M, Gfac.data(), M, wr.data(), wi.data(), &vdummy, &ldv, &vdummy, &ldv,
               work.data(), &lwork, &info, 1, 1);
        if (info != 0) {
          std::printf("Newton iteration stopped at pass %d: the eigenvalues for the "
                      "Levenberg-Marquardt step failed (dgeev info %d); the last point is "
                      "kept.\n",
                      pass, info);
          std::fflush(stdout);
          dcopy_(M, c_saved.data(), &kOne, c, &kOne);
          return 0.0;
        }
        const int imax = idamax_(M, wr.data(), &kOne);
        const double mu = std::fabs(wr[imax - 1]) * dnrm2_(&MM, G_saved.data(), &kOne);

        dcopy_(&MM, G_saved.data(), &kOne, Gfac.data(), &kOne);
        for (int i = 0; i < Mv; ++i) Gfac[i + static_cast<std::size_t>(i) * Mv] += mu;
        dcopy_(M, g_saved.data(), &kOne, dc.data(), &kOne);
        dgesv_(M, &kOne, Gfac.data(), M, ipiv.data(), dc.data(), M, &info);
        if (info != 0 || !AllFinite(dc)) {
          std::printf("Newton iteration stopped at pass %d: the Levenberg-Marquardt matrix "
                      "is singular; the last point is kept.\n",
                      pass);
          std::fflush(stdout);
          dcopy_(M, c_saved.data(), &kOne, c, &kOne);
          return 0.0;
        }
        k = 1;
      }
    }

    if (pass > p.newton_loop_max) {
      std::printf("Iteration reached maximum newton loop.\n");
      return 0.0;
    }
    ++pass;
  }

  // Converged: G_saved was factored without trouble in this very pass.
  std::vector<double>& z = Gc;
  dcopy_(M, m, &kOne, z.data(), &kOne);
  dcopy_(&MM, G_saved.data(), &kOne, Gfac.data(), &kOne);
  int info = 0;
  dgesv_(M, &kOne, Gfac.data(), M, ipiv.data(), z.data(), M, &info);
  return dnrm2_(M, z.data(), &kOne);
}
