#include "engine/brd_newton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/blas.h"
#include "front/parameter.h"
#include "tests/test_util.h"

// ---------------------------------------------------------------------------
// The Newton iteration as it was before the pass was restricted to the active
// columns (commit 8f4e2d9), kept verbatim as the reference: K H is formed in
// full, G = (K H) K^T by dgemm_ over all N columns, and every pass forms
// K^T c, h and G afresh.
namespace reference {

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

double Newton(const double* K, const double* m, const double* A, double* c, double* h,
              const Parameter& p, const int* M, const int* N) {
  const int Mv = *M;
  const int Nv = *N;
  // An empty compressed problem has no point to move.
  if (Mv < 1) return 0.0;
  const int MM = Mv * Mv;
  const std::size_t mn = static_cast<std::size_t>(Mv) * std::max(Nv, 0);
  const int ldk = Mv;

  // All work storage for the call; nothing is allocated inside the passes.
  // H is kept as its diagonal h, so K H is M x N and nothing grows as N^2.
  std::vector<double> Ktc(std::max(Nv, 1));
  std::vector<double> KH(std::max<std::size_t>(mn, 1));
  std::vector<double> G(MM), Gfac(MM), G_saved(MM);
  std::vector<double> Gc(Mv), dc(Mv), g(Mv), c_saved(Mv), g_saved(Mv);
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
    // 1-2. K^T c and the active set: 1.0 where the entry is positive (NaN is not).
    if (Nv > 0) {
      dgemv_("T", M, N, &kUnit, K, &ldk, c, &kOne, &kZero, Ktc.data(), &kOne, 1);
    }
    for (int j = 0; j < Nv; ++j) h[j] = Ktc[j] > 0.0 ? 1.0 : 0.0;

    // 3. G = (K H) K^T + A, K H formed column by column from the diagonal.
    for (int j = 0; j < Nv; ++j) {
      const double* kcol = K + static_cast<std::size_t>(j) * Mv;
      double* out = KH.data() + static_cast<std::size_t>(j) * Mv;
      const double hj = h[j];
      for (int i = 0; i < Mv; ++i) out[i] = kcol[i] * hj;
    }
    if (Nv > 0) {
      dgemm_("N", "T", M, M, N, &kUnit, KH.data(), &ldk, K, &ldk, &kZero, G.data(), M, 1, 1);
    } else {
      std::fill(G.begin(), G.end(), 0.0);
    }
    daxpy_(&MM, &kUnit, A, &kOne, G.data(), &kOne);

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

}  // namespace reference

namespace {

using test_util::Lines;

struct Problem {
  int M = 0;
  int N = 0;
  std::vector<double> K;  // M x N column-major
  std::vector<double> m;
};

struct NewtonRun {
  double result = 0.0;
  std::vector<double> c;
  std::vector<double> h;
  std::string out;
};

Parameter NewtonSettings(double tol, int loop_max, int alpha_loop_count = 0) {
  Parameter p;
  p.newton_tol = tol;
  p.newton_loop_max = loop_max;
  p.alpha_loop_count = alpha_loop_count;
  return p;
}

using NewtonFunction = double (*)(const double* K, const double* m, const double* A, double* c,
                                  double* h, const Parameter& p, const int* M, const int* N);

NewtonRun Solve(const Problem& pr, double alpha, std::vector<double> c0, const Parameter& p,
                NewtonFunction newton = BRDnewton_modify) {
  std::vector<double> A(static_cast<std::size_t>(pr.M) * pr.M, 0.0);
  for (int i = 0; i < pr.M; ++i) A[i + i * pr.M] = alpha;
  NewtonRun r;
  r.c = std::move(c0);
  r.h.assign(pr.N, -7.0);
  testing::internal::CaptureStdout();
  r.result = newton(pr.K.data(), pr.m.data(), A.data(), r.c.data(), r.h.data(), p, &pr.M, &pr.N);
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}


struct ProgressLine {
  bool well_formed = false;
  int pass = 0;
  double chi = 0.0;
  double gnorm = 0.0;
  double alpha = 0.0;
  int loop = 0;
};

// Reads a progress line and checks that printing its values with the
// program's format gives back the very same text.
ProgressLine ParseProgress(const std::string& line) {
  ProgressLine pl;
  char tail = 0;
  if (std::sscanf(line.c_str(), "%d:  chi: %lf chi': %lf alpha: %lf loop: %d%c", &pl.pass,
                  &pl.chi, &pl.gnorm, &pl.alpha, &pl.loop, &tail) != 5) {
    return pl;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "%4d:  chi: %10.4g chi': %10.4g alpha: %10.4e loop: %d", pl.pass,
                pl.chi, pl.gnorm, pl.alpha, pl.loop);
  pl.well_formed = line == buf;
  return pl;
}

// Pass numbers of the progress lines, in order.
std::vector<int> PassNumbers(const std::string& out) {
  std::vector<int> passes;
  for (const std::string& l : Lines(out)) {
    if (l.find(" chi: ") != std::string::npos) passes.push_back(std::stoi(l.substr(0, 4)));
  }
  return passes;
}

std::vector<double> KtC(const Problem& pr, const std::vector<double>& c) {
  std::vector<double> v(pr.N, 0.0);
  for (int j = 0; j < pr.N; ++j) {
    for (int i = 0; i < pr.M; ++i) v[j] += pr.K[i + j * pr.M] * c[i];
  }
  return v;
}

// Gradient of 0.5 ||K f - m||^2 + 0.5 alpha ||f||^2.
std::vector<double> RidgeGradient(const Problem& pr, double alpha, const std::vector<double>& f) {
  std::vector<double> r(pr.M, 0.0);
  for (int i = 0; i < pr.M; ++i) {
    for (int j = 0; j < pr.N; ++j) r[i] += pr.K[i + j * pr.M] * f[j];
    r[i] -= pr.m[i];
  }
  std::vector<double> g = KtC(pr, r);
  for (int j = 0; j < pr.N; ++j) g[j] += alpha * f[j];
  return g;
}

// Independent solver of min ||K f - m||^2 + alpha ||f||^2 over f >= 0, i.e. the
// NNLS problem [K; sqrt(alpha) I] f = [m; 0]: projected gradient with the
// step 1/L, L the largest eigenvalue of K^T K + alpha I (power iteration).
std::vector<double> RidgeNnls(const Problem& pr, double alpha) {
  std::vector<double> v(pr.N, 1.0);
  double L = 0.0;
  for (int it = 0; it < 500; ++it) {
    std::vector<double> kv(pr.M, 0.0);
    for (int i = 0; i < pr.M; ++i) {
      for (int j = 0; j < pr.N; ++j) kv[i] += pr.K[i + j * pr.M] * v[j];
    }
    std::vector<double> w = KtC(pr, kv);
    double n = 0.0;
    for (double x : w) n += x * x;
    n = std::sqrt(n);
    for (int j = 0; j < pr.N; ++j) v[j] = w[j] / n;
    L = n;
  }
  L = 1.01 * (L + alpha);
  std::vector<double> f(pr.N, 0.0);
  for (int it = 0; it < 400000; ++it) {
    const std::vector<double> g = RidgeGradient(pr, alpha, f);
    double change = 0.0;
    for (int j = 0; j < pr.N; ++j) {
      const double nf = std::max(0.0, f[j] - g[j] / L);
      change = std::max(change, std::fabs(nf - f[j]));
      f[j] = nf;
    }
    if (change < 1e-15) break;
  }
  return f;
}

Problem RandomProblem(unsigned seed, int M, int N, bool positive_kernel) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  Problem pr;
  pr.M = M;
  pr.N = N;
  pr.K.resize(static_cast<std::size_t>(M) * N);
  for (double& k : pr.K) k = positive_kernel ? uni(gen) : gauss(gen);
  // Data from a sparse non-negative distribution plus noise.
  std::vector<double> ftrue(N, 0.0);
  for (int j = 0; j < N; j += 7) ftrue[j] = 1.0 + uni(gen);
  pr.m.assign(M, 0.0);
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) pr.m[i] += pr.K[i + j * M] * ftrue[j];
    pr.m[i] += 0.3 * gauss(gen);
  }
  return pr;
}

// The 1 x 1 problem K = 1, m = 1: chi(c) = 0.5 max(c, 0)^2 + 0.5 alpha c^2 - c.
// From c = -0.25 with alpha 0.5 the Newton step jumps to c = m / alpha = 2,
// where chi = 1 is above chi(-0.25) = 0.265625, so the step is halved.
Problem OneByOne(double m) {
  Problem pr;
  pr.M = 1;
  pr.N = 1;
  pr.K = {1.0};
  pr.m = {m};
  return pr;
}

TEST(BRDNewton, RejectedPointIsEvaluatedTwiceBeforeTheHalfStep) {
  const NewtonRun r = Solve(OneByOne(1.0), 0.5, {-0.25}, NewtonSettings(1e-8, 5000, 2));
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // Pass 1 steps to 2; passes 2 and 3 reject 2 (k = 0, then 1); pass 4 is
  // the half step 0.875, whose Newton step reaches the minimum 2/3.
  EXPECT_EQ(lines[0], "   1:  chi:     0.2656 chi':      1.125 alpha: 5.0000e-01 loop: 3");
  EXPECT_EQ(lines[1], "   4:  chi:    -0.3008 chi':     0.3125 alpha: 5.0000e-01 loop: 3");
  const ProgressLine last = ParseProgress(lines[2]);
  EXPECT_TRUE(last.well_formed) << lines[2];
  EXPECT_EQ(last.pass, 5);
  EXPECT_EQ(last.chi, -0.3333);
  EXPECT_LT(last.gnorm, 1e-15);
  EXPECT_EQ(last.alpha, 0.5);
  EXPECT_EQ(last.loop, 3);
  // Converged: ||z|| with G_saved z = m, G_saved = 1 + alpha.
  EXPECT_NEAR(r.result, 1.0 / 1.5, 1e-15);
  EXPECT_NEAR(r.c[0], 2.0 / 3.0, 1e-15);
  EXPECT_EQ(r.h[0], 1.0);
}

// The limit falls on pass newton_loop_max + 1, accepted or rejected, and c is
// left at the point that the next pass would evaluate.
struct LimitCase {
  const char* name;
  int loop_max;
  std::vector<int> passes_printed;
  double c_after;
};

TEST(BRDNewton, PassLimitTable) {
  const std::vector<LimitCase> cases = {
      {"max0_one_step", 0, {1}, 2.0},
      {"negative_max_one_step", -3, {1}, 2.0},
      {"max1_rejected_full_step", 1, {1}, 2.0},
      {"max2_rejected_sets_half_step", 2, {1}, 0.875},
      {"max3_accepted_half_step", 3, {1, 4}, 2.0 / 3.0},
  };
  for (const LimitCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    const NewtonRun r = Solve(OneByOne(1.0), 0.5, {-0.25}, NewtonSettings(1e-8, lc.loop_max));
    EXPECT_EQ(PassNumbers(r.out), lc.passes_printed);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Iteration reached maximum newton loop.");
    EXPECT_EQ(lines.size(), lc.passes_printed.size() + 1);
    EXPECT_EQ(r.result, 0.0);
    EXPECT_NEAR(r.c[0], lc.c_after, 1e-15);
  }
}

TEST(BRDNewton, ProgressLineFormat) {
  const Problem pr = RandomProblem(11, 6, 20, true);
  std::vector<double> c0(pr.M);
  for (int i = 0; i < pr.M; ++i) c0[i] = pr.m[i] / 0.37;
  const NewtonRun r = Solve(pr, 0.37, c0, NewtonSettings(1e-8, 5000, 4));
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  for (const std::string& l : lines) {
    const ProgressLine pl = ParseProgress(l);
    EXPECT_TRUE(pl.well_formed) << l;
    EXPECT_EQ(pl.alpha, 0.37) << l;
    EXPECT_EQ(pl.loop, 5) << l;
  }
  EXPECT_EQ(lines[0].substr(0, 6), "   1: ");
  // chi and chi' (the gradient norm) of the start point, 4 significant digits.
  const ProgressLine first = ParseProgress(lines[0]);
  std::vector<double> Gc(pr.M, 0.0);
  const std::vector<double> ktc = KtC(pr, c0);
  for (int i = 0; i < pr.M; ++i) {
    for (int j = 0; j < pr.N; ++j) {
      if (ktc[j] > 0) Gc[i] += pr.K[i + j * pr.M] * ktc[j];
    }
    Gc[i] += 0.37 * c0[i];
  }
  double chi = 0.0, gnorm = 0.0;
  for (int i = 0; i < pr.M; ++i) {
    chi += 0.5 * c0[i] * Gc[i] - c0[i] * pr.m[i];
    gnorm += (Gc[i] - pr.m[i]) * (Gc[i] - pr.m[i]);
  }
  gnorm = std::sqrt(gnorm);
  EXPECT_NEAR(first.chi, chi, 1e-3 * std::fabs(chi));
  EXPECT_NEAR(first.gnorm, gnorm, 1e-3 * gnorm);
}

// For alpha > 0, f = max(K^T c, 0) from the converged c minimises
// ||K f - m||^2 + alpha ||f||^2 over f >= 0.
struct TruthCase {
  const char* name;
  unsigned seed;
  int M;
  int N;
  bool positive_kernel;
  double alpha;
  bool some_zero;  // the case is chosen so that the constraint is active
};

TEST(BRDNewton, ConvergedCGivesTheRegularisedNnlsSolution) {
  const std::vector<TruthCase> cases = {
      {"positive_8x30_alpha1", 1, 8, 30, true, 1.0, true},
      {"positive_8x30_alpha0.1", 2, 8, 30, true, 0.1, true},
      {"positive_5x40_alpha0.3", 3, 5, 40, true, 0.3, true},
      {"gaussian_8x30_alpha0.5", 4, 8, 30, false, 0.5, true},
      {"gaussian_12x25_alpha2", 5, 12, 25, false, 2.0, true},
  };
  for (const TruthCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Problem pr = RandomProblem(tc.seed, tc.M, tc.N, tc.positive_kernel);
    std::vector<double> c0(pr.M);
    for (int i = 0; i < pr.M; ++i) c0[i] = pr.m[i] / tc.alpha;
    const NewtonRun r = Solve(pr, tc.alpha, c0, NewtonSettings(1e-8, 5000));
    ASSERT_EQ(r.out.find("maximum newton loop"), std::string::npos) << r.out;
    EXPECT_GT(r.result, 0.0);

    std::vector<double> f = KtC(pr, r.c);
    for (double& x : f) x = std::max(x, 0.0);
    const std::vector<double> truth = RidgeNnls(pr, tc.alpha);
    double scale = 1.0;
    for (double x : truth) scale = std::max(scale, std::fabs(x));
    int zeros = 0;
    for (int j = 0; j < pr.N; ++j) {
      EXPECT_NEAR(f[j], truth[j], 1e-7 * scale) << "entry " << j;
      if (truth[j] == 0.0) ++zeros;
    }
    if (tc.some_zero) {
      EXPECT_GT(zeros, 0);
      EXPECT_LT(zeros, pr.N);
    }
    // Kuhn-Tucker conditions of the Newton result itself.
    const std::vector<double> g = RidgeGradient(pr, tc.alpha, f);
    for (int j = 0; j < pr.N; ++j) {
      if (f[j] > 0) {
        EXPECT_NEAR(g[j], 0.0, 1e-7 * scale) << "entry " << j;
      } else {
        EXPECT_GT(g[j], -1e-7 * scale) << "entry " << j;
      }
    }
  }
}

TEST(BRDNewton, RejectionsKeepTheTwoPassGapOnRandomProblems) {
  // A start far from the minimum makes the active set change, so some full
  // steps are rejected. A rejected point is evaluated twice before the half
  // step, so consecutive progress lines never differ by 2, and a half step
  // accepted at once shows as a gap of exactly 3.
  int threes = 0;
  for (unsigned seed = 20; seed < 40; ++seed) {
    const Problem pr = RandomProblem(seed, 6, 10, false);
    std::vector<double> c0(pr.M);
    for (int i = 0; i < pr.M; ++i) c0[i] = -pr.m[i] / 0.1;
    const NewtonRun r = Solve(pr, 0.1, c0, NewtonSettings(1e-8, 5000));
    ASSERT_EQ(r.out.find("maximum newton loop"), std::string::npos) << r.out;
    const std::vector<int> passes = PassNumbers(r.out);
    for (std::size_t i = 1; i < passes.size(); ++i) {
      const int gap = passes[i] - passes[i - 1];
      EXPECT_TRUE(gap == 1 || gap >= 3) << "seed " << seed << ": " << r.out;
      if (gap == 3) ++threes;
    }
  }
  EXPECT_GT(threes, 5);
}

TEST(BRDNewton, ZeroDataRunsToTheLimit) {
  Problem pr = RandomProblem(7, 4, 10, true);
  std::fill(pr.m.begin(), pr.m.end(), 0.0);
  const NewtonRun r = Solve(pr, 0.2, {1.0, -2.0, 0.5, 3.0}, NewtonSettings(1e-8, 12));
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Iteration reached maximum newton loop.");
  EXPECT_LE(PassNumbers(r.out).size(), 13u);
  EXPECT_EQ(r.result, 0.0);
  for (double c : r.c) EXPECT_LT(std::fabs(c), 1e-12);
}

TEST(BRDNewton, LevenbergMarquardtAfterTenThousandHalvings) {
  // m = 0, K = 1, alpha 1, c = 1: pass 1 steps exactly to 0, pass 2 (chi 0)
  // is accepted, and from pass 3 on every pass has chi equal to prev.
  // Pass j rejects with k = j - 2, so the fallback comes in pass 10003,
  // which runs only when the limit falls on it or later.
  for (const int loop_max : {10001, 10002}) {
    SCOPED_TRACE(loop_max);
    const NewtonRun r = Solve(OneByOne(0.0), 1.0, {1.0}, NewtonSettings(1e-8, loop_max));
    std::vector<std::string> expected = {
        "   1:  chi:          1 chi':          2 alpha: 1.0000e+00 loop: 1",
        "   2:  chi:          0 chi':          0 alpha: 1.0000e+00 loop: 1",
    };
    if (loop_max == 10002) expected.push_back("Levenberg-Marquardt...");
    expected.push_back("Iteration reached maximum newton loop.");
    EXPECT_EQ(Lines(r.out), expected);
    EXPECT_EQ(r.result, 0.0);
    EXPECT_EQ(r.c[0], 0.0);
    EXPECT_EQ(r.h[0], 0.0);  // K^T c = 0 is not active
  }
}

TEST(BRDNewton, UnacceptedFirstPassKeepsTheStartPoint) {
  struct Case {
    const char* name;
    double c0;
  };
  for (const Case& tc : {Case{"chi_infinite", 1e200}, Case{"chi_not_a_number", NAN}}) {
    SCOPED_TRACE(tc.name);
    const NewtonRun r = Solve(OneByOne(0.0), 1.0, {tc.c0}, NewtonSettings(1e-8, 5000));
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].rfind("Newton iteration stopped: the objective at the start point is ", 0),
              0u)
        << lines[0];
    EXPECT_EQ(r.result, 0.0);
    if (std::isnan(tc.c0)) {
      EXPECT_TRUE(std::isnan(r.c[0]));
    } else {
      EXPECT_EQ(r.c[0], tc.c0);
    }
  }
}

TEST(BRDNewton, SingularMatrixStopsAtTheLastGoodPoint) {
  // alpha 0 and K^T c < 0: G = 0, which has no Newton step.
  const NewtonRun r = Solve(OneByOne(1.0), 0.0, {-1.0}, NewtonSettings(1e-8, 5000));
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].rfind("Newton iteration stopped at pass 1: K H K^T + A is singular", 0), 0u)
      << lines[0];
  EXPECT_EQ(r.result, 0.0);
  EXPECT_EQ(r.c[0], -1.0);
}

TEST(BRDNewton, SingularAfterAnAcceptedStepKeepsTheLastAcceptedPoint) {
  // m = -1, alpha 0, c = 2: G = 1, the step goes to c = -1, where K^T c < 0
  // leaves G = 0; that point is accepted (chi -1 < 4) but has no step.
  const NewtonRun r = Solve(OneByOne(-1.0), 0.0, {2.0}, NewtonSettings(1e-8, 5000));
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "   1:  chi:          4 chi':          3 alpha: 0.0000e+00 loop: 1");
  EXPECT_EQ(lines[1].rfind("Newton iteration stopped at pass 2: K H K^T + A is singular", 0), 0u)
      << lines[1];
  EXPECT_EQ(r.result, 0.0);
  EXPECT_EQ(r.c[0], -1.0);
}

// ---------------------------------------------------------------------------
// The pass over the active columns against the full product K H K^T.

enum class Kernel { kPositive, kGaussian, kDecay, kInversion };

// An M x N kernel: random uniform on (0, 1), random standard normal, the
// decay exp(-t_i / T_j) or the inversion recovery 1 - 2 exp(-t_i / T_j), on
// log-spaced t (1e-3 to 3) and T (1e-4 to 10).
std::vector<double> MakeKernelMatrix(Kernel kind, unsigned seed, int M, int N) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> K(static_cast<std::size_t>(M) * N);
  for (int j = 0; j < N; ++j) {
    const double T = std::pow(10.0, -4.0 + 5.0 * j / std::max(N - 1, 1));
    for (int i = 0; i < M; ++i) {
      const double t = 1e-3 * std::pow(3000.0, static_cast<double>(i) / std::max(M - 1, 1));
      double& k = K[i + static_cast<std::size_t>(j) * M];
      switch (kind) {
        case Kernel::kPositive: k = uni(gen); break;
        case Kernel::kGaussian: k = gauss(gen); break;
        case Kernel::kDecay: k = std::exp(-t / T); break;
        case Kernel::kInversion: k = 1.0 - 2.0 * std::exp(-t / T); break;
      }
    }
  }
  return K;
}

// G as the routine formed it before: K H with the whole diagonal, then
// (K H) K^T by dgemm_ over all N columns, then A added entry by entry.
std::vector<double> FullProductG(const std::vector<double>& K, const std::vector<double>& h,
                                 const std::vector<double>& A, int M, int N) {
  std::vector<double> KH(K.size());
  for (int j = 0; j < N; ++j) {
    for (int i = 0; i < M; ++i) {
      KH[i + static_cast<std::size_t>(j) * M] = K[i + static_cast<std::size_t>(j) * M] * h[j];
    }
  }
  std::vector<double> G(static_cast<std::size_t>(M) * M, 0.0);
  const double one = 1.0, zero = 0.0;
  if (N > 0) {
    dgemm_("N", "T", &M, &M, &N, &one, KH.data(), &M, K.data(), &M, &zero, G.data(), &M, 1, 1);
  }
  for (std::size_t q = 0; q < G.size(); ++q) G[q] += A[q];
  return G;
}

// (|K| H |K|^T + |A|)(i, k): the sum of the magnitudes of the terms of
// G(i, k). Summed in any order, G(i, k) is off by at most about N u times
// this (u = 1.1e-16), which is below 1e-12 times it for the N used here.
std::vector<double> TermMagnitudes(const std::vector<double>& K, const std::vector<double>& h,
                                   const std::vector<double>& A, int M, int N) {
  std::vector<double> s(static_cast<std::size_t>(M) * M, 0.0);
  for (int k = 0; k < M; ++k) {
    for (int i = 0; i < M; ++i) {
      double sum = std::fabs(A[i + static_cast<std::size_t>(k) * M]);
      for (int j = 0; j < N; ++j) {
        sum += h[j] * std::fabs(K[i + static_cast<std::size_t>(j) * M] *
                                K[k + static_cast<std::size_t>(j) * M]);
      }
      s[i + static_cast<std::size_t>(k) * M] = sum;
    }
  }
  return s;
}

struct GramCase {
  const char* name;
  unsigned seed;
  int M;
  int N;
  Kernel kernel;
  // Sign of the point c: +1 all positive, -1 all negative, 0 standard normal.
  int c_sign;
  double alpha;
  int expected_active;  // -1: some columns, neither none nor all
};

TEST(BRDNewtonActiveColumns, MatrixMatchesTheFullProduct) {
  const std::vector<GramCase> cases = {
      {"none_active_positive_6x40", 31, 6, 40, Kernel::kPositive, -1, 0.5, 0},
      {"all_active_positive_6x40", 32, 6, 40, Kernel::kPositive, +1, 0.5, 40},
      {"mixed_gaussian_8x50", 33, 8, 50, Kernel::kGaussian, 0, 1.0, -1},
      {"mixed_gaussian_30x2500", 34, 30, 2500, Kernel::kGaussian, 0, 0.1, -1},
      {"none_active_decay_16x900", 35, 16, 900, Kernel::kDecay, -1, 2.0, 0},
      {"all_active_decay_16x900", 36, 16, 900, Kernel::kDecay, +1, 2.0, 900},
      {"mixed_decay_160x2500", 37, 160, 2500, Kernel::kDecay, 0, 0.1, -1},
      {"one_column_active_1x1", 38, 1, 1, Kernel::kPositive, +1, 0.0, 1},
  };
  for (const GramCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Problem pr;
    pr.M = tc.M;
    pr.N = tc.N;
    pr.K = MakeKernelMatrix(tc.kernel, tc.seed, tc.M, tc.N);
    std::mt19937 gen(tc.seed + 1000);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> c(tc.M);
    for (double& v : c) v = tc.c_sign == 0 ? gauss(gen) : tc.c_sign * (0.1 + std::fabs(gauss(gen)));
    const std::vector<double> ktc = KtC(pr, c);
    // A general A (not only alpha on the diagonal): it is added entry by entry.
    std::vector<double> A(static_cast<std::size_t>(tc.M) * tc.M);
    for (int k = 0; k < tc.M; ++k) {
      for (int i = 0; i < tc.M; ++i) {
        A[i + static_cast<std::size_t>(k) * tc.M] = i == k ? tc.alpha : 1e-3 * gauss(gen);
      }
    }

    // Work arrays full of garbage: nothing of their contents may survive.
    std::vector<double> h(tc.N, -7.0);
    std::vector<double> Kact(static_cast<std::size_t>(tc.M) * tc.N,
                             std::numeric_limits<double>::quiet_NaN());
    std::vector<double> G(static_cast<std::size_t>(tc.M) * tc.M,
                          std::numeric_limits<double>::quiet_NaN());
    const int active = FormNewtonMatrix(pr.K.data(), ktc.data(), A.data(), tc.M, tc.N, h.data(),
                                        Kact.data(), G.data());

    int expected = 0;
    for (int j = 0; j < tc.N; ++j) {
      EXPECT_EQ(h[j], ktc[j] > 0.0 ? 1.0 : 0.0) << "column " << j;
      expected += ktc[j] > 0.0;
    }
    EXPECT_EQ(active, expected);
    if (tc.expected_active >= 0) {
      EXPECT_EQ(active, tc.expected_active);
    } else {
      EXPECT_GT(active, 0);
      EXPECT_LT(active, tc.N);
    }

    const std::vector<double> full = FullProductG(pr.K, h, A, tc.M, tc.N);
    const std::vector<double> scale = TermMagnitudes(pr.K, h, A, tc.M, tc.N);
    double worst = 0.0;
    for (int k = 0; k < tc.M; ++k) {
      for (int i = 0; i < tc.M; ++i) {
        const std::size_t q = i + static_cast<std::size_t>(k) * tc.M;
        ASSERT_TRUE(std::isfinite(G[q])) << "G(" << i << ", " << k << ")";
        EXPECT_LE(std::fabs(G[q] - full[q]), 1e-12 * scale[q]) << "G(" << i << ", " << k << ")";
        if (scale[q] > 0.0) worst = std::max(worst, std::fabs(G[q] - full[q]) / scale[q]);
        // K H K^T is symmetric in every bit; A is added as it is.
        const std::size_t qt = k + static_cast<std::size_t>(i) * tc.M;
        EXPECT_EQ(G[q] - A[q], G[qt] - A[qt]) << "G(" << i << ", " << k << ")";
      }
    }
    {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.3g", worst);
      RecordProperty(std::string("worst_relative_") + tc.name, buf);
    }
    if (active == 0) {
      // No column: G is A itself, bit for bit.
      for (std::size_t q = 0; q < G.size(); ++q) EXPECT_EQ(G[q], A[q]) << "entry " << q;
    }
  }
}

TEST(BRDNewtonActiveColumns, ActiveSetRuleOnSpecialEntries) {
  // K^T c given directly: only a positive entry is active; 0, -0, a negative
  // number and NaN are not. An infinite entry is active.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> ktc = {0.0, -0.0, 1e-300, -1e-300, nan, 2.0, -inf, inf};
  const int M = 2, N = static_cast<int>(ktc.size());
  std::vector<double> K(static_cast<std::size_t>(M) * N);
  for (int j = 0; j < N; ++j) {
    K[2 * j] = j + 1.0;
    K[2 * j + 1] = 1.0 / (j + 1.0);
  }
  const std::vector<double> A = {0.25, 0.0, 0.0, 0.25};
  std::vector<double> h(N, -7.0), Kact(static_cast<std::size_t>(M) * N, nan), G(4, nan);
  EXPECT_EQ(FormNewtonMatrix(K.data(), ktc.data(), A.data(), M, N, h.data(), Kact.data(),
                             G.data()),
            3);
  EXPECT_EQ(h, (std::vector<double>{0, 0, 1, 0, 0, 1, 0, 1}));
  // Columns 3, 6 and 8 (1-based): k k^T = [j^2, 1; 1, 1/j^2].
  EXPECT_DOUBLE_EQ(G[0], 9.0 + 36.0 + 64.0 + 0.25);
  EXPECT_DOUBLE_EQ(G[3], 1.0 / 9 + 1.0 / 36 + 1.0 / 64 + 0.25);
  EXPECT_EQ(G[1], 3.0);
  EXPECT_EQ(G[2], 3.0);
  // The gathered columns, in order.
  EXPECT_EQ(Kact[0], 3.0);
  EXPECT_EQ(Kact[2], 6.0);
  EXPECT_EQ(Kact[4], 8.0);
}

struct SolveCase {
  const char* name;
  unsigned seed;
  int M;
  int N;
  Kernel kernel;
  double alpha;
  // c starts at start * m / alpha.
  double start;
  // Data m = K f + noise, f from a sparse non-negative distribution, times
  // this sign (-1: every column ends inactive on a positive kernel).
  double data_sign;
  int expected_active;  // at the result; -1: some columns, neither none nor all
};

std::vector<double> SolveData(const std::vector<double>& K, int M, int N, unsigned seed,
                              double sign) {
  std::mt19937 gen(seed + 2000);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> m(M, 0.0);
  for (int j = 0; j < N; j += 5) {
    const double fj = 1.0 + uni(gen);
    for (int i = 0; i < M; ++i) m[i] += K[i + static_cast<std::size_t>(j) * M] * fj;
  }
  for (double& v : m) v = sign * (v + 0.01 * gauss(gen) * std::fabs(v));
  return m;
}

TEST(BRDNewtonActiveColumns, SolveMatchesTheFullProductIteration) {
  const std::vector<SolveCase> cases = {
      // K^T c < 0 at every pass: H = 0, G = A, and the step lands on m / alpha.
      {"none_active_positive_6x40", 41, 6, 40, Kernel::kPositive, 1.0, 3.0, -1.0, 0},
      {"none_active_decay_12x300", 42, 12, 300, Kernel::kDecay, 0.5, 2.0, -1.0, 0},
      // A large alpha keeps K^T c positive everywhere on a positive kernel.
      {"all_active_positive_6x40", 43, 6, 40, Kernel::kPositive, 50.0, 1.0, 1.0, 40},
      {"all_active_decay_10x200", 44, 10, 200, Kernel::kDecay, 100.0, 1.0, 1.0, 200},
      {"mixed_positive_8x30", 45, 8, 30, Kernel::kPositive, 0.1, 1.0, 1.0, -1},
      {"mixed_gaussian_8x60", 46, 8, 60, Kernel::kGaussian, 0.5, 1.0, 1.0, -1},
      // Far from the minimum: rejected steps, so passes re-evaluate a point.
      {"far_start_gaussian_6x10", 47, 6, 10, Kernel::kGaussian, 0.1, -1.0, 1.0, -1},
      {"far_start_gaussian_10x400", 48, 10, 400, Kernel::kGaussian, 0.3, -3.0, 1.0, -1},
      {"mixed_inversion_16x900", 49, 16, 900, Kernel::kInversion, 1.0, 1.0, 1.0, -1},
  };
  for (const SolveCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Problem pr;
    pr.M = tc.M;
    pr.N = tc.N;
    pr.K = MakeKernelMatrix(tc.kernel, tc.seed, tc.M, tc.N);
    pr.m = SolveData(pr.K, tc.M, tc.N, tc.seed, tc.data_sign);
    std::vector<double> c0(pr.M);
    for (int i = 0; i < pr.M; ++i) c0[i] = tc.start * pr.m[i] / tc.alpha;
    const Parameter p = NewtonSettings(1e-8, 5000);

    const NewtonRun ref = Solve(pr, tc.alpha, c0, p, reference::Newton);
    const NewtonRun r = Solve(pr, tc.alpha, c0, p);
    ASSERT_EQ(ref.out.find("maximum newton loop"), std::string::npos) << ref.out;
    ASSERT_GT(ref.result, 0.0) << ref.out;

    // The same passes accepted, in the same order.
    EXPECT_EQ(PassNumbers(r.out), PassNumbers(ref.out)) << r.out << "---\n" << ref.out;
    EXPECT_EQ(Lines(r.out).size(), Lines(ref.out).size());
    // The result and the point within 1e-12 of their size.
    EXPECT_LE(std::fabs(r.result - ref.result), 1e-12 * std::fabs(ref.result));
    double cmax = 0.0, cdiff = 0.0;
    for (int i = 0; i < pr.M; ++i) {
      cmax = std::max(cmax, std::fabs(ref.c[i]));
      cdiff = std::max(cdiff, std::fabs(r.c[i] - ref.c[i]));
    }
    EXPECT_LE(cdiff, 1e-12 * cmax);
    EXPECT_EQ(r.h, ref.h);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g / %.3g", cdiff / cmax,
                  std::fabs(r.result - ref.result) / ref.result);
    RecordProperty(std::string("c_and_result_relative_") + tc.name, buf);

    int active = 0;
    for (double v : r.h) active += v == 1.0;
    if (tc.expected_active >= 0) {
      EXPECT_EQ(active, tc.expected_active);
    } else {
      EXPECT_GT(active, 0);
      EXPECT_LT(active, tc.N);
    }
    if (tc.expected_active == 0) {
      // G = alpha I: the result is ||m|| / alpha and c ends at m / alpha.
      double mnorm = 0.0;
      for (double v : pr.m) mnorm += v * v;
      EXPECT_NEAR(r.result, std::sqrt(mnorm) / tc.alpha, 1e-14 * std::sqrt(mnorm) / tc.alpha);
      for (int i = 0; i < pr.M; ++i) {
        EXPECT_NEAR(r.c[i], pr.m[i] / tc.alpha, 1e-14 * cmax) << "entry " << i;
      }
    }
  }
}

// A rejected point is evaluated twice, and a step halved below the last bit
// of c evaluates c_saved over and over: those passes reuse the previous
// pass's K^T c, h and G. The trajectory must be that of forming them afresh.
TEST(BRDNewtonActiveColumns, RepeatedPointsGiveTheSameIterationAsFormingAfresh) {
  // The Levenberg-Marquardt case of the 1 x 1 problem: from pass 3 on every
  // pass evaluates the same point.
  for (const int loop_max : {60, 10002}) {
    SCOPED_TRACE(loop_max);
    const NewtonRun ref =
        Solve(OneByOne(0.0), 1.0, {1.0}, NewtonSettings(1e-8, loop_max), reference::Newton);
    const NewtonRun r = Solve(OneByOne(0.0), 1.0, {1.0}, NewtonSettings(1e-8, loop_max));
    EXPECT_EQ(r.out, ref.out);
    EXPECT_EQ(r.c, ref.c);
    EXPECT_EQ(r.h, ref.h);
    EXPECT_EQ(r.result, ref.result);
  }
  // Zero data on a random problem: the iteration stalls until the limit.
  Problem pr = RandomProblem(7, 4, 10, true);
  std::fill(pr.m.begin(), pr.m.end(), 0.0);
  const NewtonRun ref =
      Solve(pr, 0.2, {1.0, -2.0, 0.5, 3.0}, NewtonSettings(1e-8, 200), reference::Newton);
  const NewtonRun r = Solve(pr, 0.2, {1.0, -2.0, 0.5, 3.0}, NewtonSettings(1e-8, 200));
  EXPECT_EQ(PassNumbers(r.out), PassNumbers(ref.out));
  for (int i = 0; i < pr.M; ++i) EXPECT_NEAR(r.c[i], ref.c[i], 1e-12) << "entry " << i;
}

}  // namespace
