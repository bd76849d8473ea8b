#include "engine/brd_newton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "front/parameter.h"
#include "tests/test_util.h"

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

NewtonRun Solve(const Problem& pr, double alpha, std::vector<double> c0, const Parameter& p) {
  std::vector<double> A(static_cast<std::size_t>(pr.M) * pr.M, 0.0);
  for (int i = 0; i < pr.M; ++i) A[i + i * pr.M] = alpha;
  NewtonRun r;
  r.c = std::move(c0);
  r.h.assign(pr.N, -7.0);
  testing::internal::CaptureStdout();
  r.result = BRDnewton_modify(pr.K.data(), pr.m.data(), A.data(), r.c.data(), r.h.data(), p,
                              &pr.M, &pr.N);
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

}  // namespace
