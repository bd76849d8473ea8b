// ScurveAlphaLoop: grid and list layout, the bisection and its stops, and the
// cases without a bracket. The problem is a small 1D two-exponential decay
// with deterministic noise, solved uncompressed (K = K1, m = Iexp), so every
// list entry can be checked by an independent BRD solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "engine/alpha_loop.h"
#include "engine/blas.h"
#include "engine/brd_newton.h"
#include "engine/fatal.h"
#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"

namespace {

struct Problem {
  Matrix K1;  // 16 data points x 10 grid points, T2 kernel
  Matrix K2;  // unused in 1D
  InputData d;
  Matrix K;  // the problem handed to the search: K1 itself
  Matrix m;  // and the data
  std::vector<double> f0;
};

Problem MakeProblem() {
  Problem pr;
  const int rows = 16, cols = 10;
  pr.d.t1.Allocate(rows, 1);
  pr.d.Iexp.Allocate(rows, 1);
  std::uint32_t state = 12345u;
  for (int i = 0; i < rows; ++i) {
    const double t = 1e-3 * std::pow(1.6, i);
    state = state * 1664525u + 1013904223u;
    const double u = static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0;  // [-1, 1)
    pr.d.t1.data[i] = t;
    pr.d.Iexp.data[i] = 0.7 * std::exp(-t / 0.05) + 0.3 * std::exp(-t / 0.8) + 0.01 * u;
  }
  pr.K1.Allocate(rows, cols);
  for (int j = 0; j < cols; ++j) {
    const double T = std::pow(10.0, -3.0 + 4.0 * j / (cols - 1));
    for (int i = 0; i < rows; ++i) pr.K1.at(i, j) = std::exp(-pr.d.t1.data[i] / T);
  }
  pr.K = pr.K1;
  pr.m = pr.d.Iexp;
  pr.f0.assign(cols, 0.0);
  return pr;
}

Parameter BaseParameter() {
  Parameter p;
  SetParameter(&p);
  p.dimension = 1;
  p.TXtype = "T2";
  return p;
}

struct RunResult {
  std::vector<double> f;
  std::string out;
};

RunResult RunSearch(const Problem& pr, Parameter* p) {
  RunResult r;
  r.f = pr.f0;
  testing::internal::CaptureStdout();
  ScurveAlphaLoop(pr.K, pr.m, p, r.f, pr.K1, pr.K2, pr.d);
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

double Slope(double a0, double s0, double a1, double s1) {
  return (std::log10(s1) - std::log10(s0)) / (std::log10(a1) - std::log10(a0));
}

// Independent BRD solve at `alpha` from a fresh start vector (m - K f0) / alpha;
// the objective is strictly convex, so it reaches the same distribution.
std::vector<double> SolveFresh(const Problem& pr, const Parameter& p, double alpha) {
  int M = pr.K.rows, N = pr.K.cols;
  std::vector<double> c(M);
  for (int i = 0; i < M; ++i) {
    double kf = 0.0;
    for (int j = 0; j < N; ++j) kf += pr.K.at(i, j) * pr.f0[j];
    c[i] = (pr.m.data[i] - kf) / alpha;
  }
  std::vector<double> A(static_cast<std::size_t>(M) * M, 0.0), h(N, 0.0);
  for (int i = 0; i < M; ++i) A[static_cast<std::size_t>(i) * M + i] = alpha;
  testing::internal::CaptureStdout();
  BRDnewton_modify(pr.K.ptr(), pr.m.ptr(), A.data(), c.data(), h.data(), p, &M, &N);
  testing::internal::GetCapturedStdout();
  std::vector<double> f(N);
  for (int j = 0; j < N; ++j) {
    double s = 0.0;
    for (int i = 0; i < M; ++i) s += pr.K.at(i, j) * c[i];
    f[j] = std::max(s, 0.0);
  }
  return f;
}

double Sigma(const Problem& pr, const Parameter& p, const std::vector<double>& f) {
  return CalcSigma(pr.K1, pr.K2, f, p, pr.d);
}

// Expected grid entry j, in the order of operations the search uses.
double GridAlpha(double smin, double smax, int s, int j) {
  return std::pow(10.0, smin + (j * (smax - smin)) / (s - 1));
}

// With the defaults: 20 grid alphas in increasing order, then the midpoints
// in the order solved, each beside the mean squared residual of its own
// solve; alpha_opt is the last entry and f its distribution.
TEST(ScurveTest, DefaultGridThenMidpointsEachWithItsOwnResidual) {
  const Problem pr = MakeProblem();
  Parameter p = BaseParameter();
  p.Scurve = 0.1;
  const RunResult r = RunSearch(pr, &p);

  const int S = 20;
  ASSERT_GT(p.Snum, S);
  ASSERT_EQ(p.alpha_list.size(), static_cast<std::size_t>(p.Snum));
  ASSERT_EQ(p.sigma_list.size(), static_cast<std::size_t>(p.Snum));
  for (int j = 0; j < S; ++j) EXPECT_EQ(p.alpha_list[j], GridAlpha(-4.0, 6.0, S, j)) << j;
  EXPECT_EQ(p.alpha_list[0], 1e-4);
  for (int j = 1; j < S; ++j) EXPECT_GT(p.alpha_list[j], p.alpha_list[j - 1]);

  // The largest alpha is solved first, with the first loop number.
  const std::size_t first = r.out.find("alpha:");
  ASSERT_NE(first, std::string::npos);
  const std::string first_line = r.out.substr(first, r.out.find('\n', first) - first);
  EXPECT_NE(first_line.find("1.0000e+06"), std::string::npos) << first_line;
  EXPECT_NE(first_line.find("loop: 1"), std::string::npos) << first_line;

  // Replay the bracket from the listed grid residuals and the bisection from
  // the listed midpoints: every midpoint must follow from the one before.
  int sel = -1;
  for (int j = 1; j <= S - 2 && sel < 0; ++j) {
    if (Slope(p.alpha_list[j], p.sigma_list[j], p.alpha_list[j + 1], p.sigma_list[j + 1]) > p.Scurve) sel = j;
  }
  ASSERT_GE(sel, 1);
  double a_lo = p.alpha_list[sel - 1], s_lo = p.sigma_list[sel - 1];
  double a_hi = p.alpha_list[sel + 1], s_hi = p.sigma_list[sel + 1];
  std::vector<std::string> lines;
  for (int k = S; k < p.Snum; ++k) {
    SCOPED_TRACE("midpoint entry " + std::to_string(k));
    const double mid = p.alpha_list[k], s_mid = p.sigma_list[k];
    EXPECT_EQ(mid, a_lo + (a_hi - a_lo) * 0.5);
    const double g0 = Slope(a_lo, s_lo, mid, s_mid);
    const double g1 = Slope(mid, s_mid, a_hi, s_hi);
    if (!(std::fabs(p.Scurve - g1) > std::fabs(p.Scurve - g0))) {
      a_lo = mid;
      s_lo = s_mid;
    } else {
      a_hi = mid;
      s_hi = s_mid;
    }
    const double width = a_hi - a_lo;
    if (k + 1 < p.Snum) {
      EXPECT_GE(width, p.alpha_tol);
      char buf[200];
      std::snprintf(buf, sizeof buf, "delta alpha = %g\ngrad0 = %g\ngrad1 = %g\n", width, g0, g1);
      lines.push_back(buf);
    } else {
      EXPECT_LT(width, p.alpha_tol);
    }
  }
  const int passes = p.Snum - S;
  EXPECT_EQ(Count(r.out, "delta alpha = "), passes - 1);
  for (const std::string& l : lines) EXPECT_NE(r.out.find(l), std::string::npos) << l;
  EXPECT_EQ(p.alpha_loop_count, S + passes - 1);
  EXPECT_EQ(p.alpha_opt, p.alpha_list.back());

  // f is the distribution of the last solve, alpha_opt.
  EXPECT_EQ(Sigma(pr, p, r.f), p.sigma_list.back());
  for (double v : r.f) EXPECT_GE(v, 0.0);
  const std::vector<double> f_opt = SolveFresh(pr, p, p.alpha_opt);
  for (std::size_t j = 0; j < f_opt.size(); ++j) {
    EXPECT_NEAR(r.f[j], f_opt[j], 1e-6 * std::max(1.0, std::fabs(f_opt[j]))) << j;
  }

  // Each listed residual belongs to its own alpha: re-solve a few entries.
  for (int k : {0, 7, 19, S, p.Snum - 1}) {
    SCOPED_TRACE("entry " + std::to_string(k));
    const double s = Sigma(pr, p, SolveFresh(pr, p, p.alpha_list[k]));
    EXPECT_NEAR(p.sigma_list[k], s, 1e-6 * s);
  }
}

// Grid 1, 10^0.5, 10; a target below every slope selects g[1], so the bracket
// is 1 .. 10 and halving a width of 9 below 1e-4 takes 17 passes. The huge
// target makes both halves tie, and a tie moves the lower bound.
TEST(ScurveTest, WorkedBisectionCount) {
  const Problem pr = MakeProblem();
  Parameter p = BaseParameter();
  p.Smin = 0.0;
  p.Smax = 1.0;
  p.Snum = 3;
  p.Scurve = -1e300;
  p.alpha_tol = 1e-4;
  p.alpha_loop_max = 1;  // does not bound this search
  const RunResult r = RunSearch(pr, &p);

  ASSERT_EQ(p.Snum, 20);
  ASSERT_EQ(p.alpha_list.size(), 20u);
  ASSERT_EQ(p.sigma_list.size(), 20u);
  EXPECT_EQ(p.alpha_list[0], 1.0);
  EXPECT_EQ(p.alpha_list[1], std::pow(10.0, 0.5));
  EXPECT_EQ(p.alpha_list[2], 10.0);
  EXPECT_TRUE(std::isfinite(Slope(p.alpha_list[1], p.sigma_list[1], p.alpha_list[2], p.sigma_list[2])));
  EXPECT_EQ(p.alpha_list[3], 5.5);
  EXPECT_EQ(p.alpha_list[4], 7.75);
  for (int k = 4; k < 20; ++k) EXPECT_EQ(p.alpha_list[k], p.alpha_list[k - 1] + 4.5 / std::pow(2.0, k - 3)) << k;
  EXPECT_EQ(p.alpha_opt, p.alpha_list[19]);
  EXPECT_EQ(Count(r.out, "delta alpha = "), 16);
  EXPECT_EQ(Count(r.out, "grad0 = "), 16);
  EXPECT_EQ(Count(r.out, "grad1 = "), 16);
  EXPECT_EQ(p.alpha_loop_count, 3 + 16);
  EXPECT_EQ(Sigma(pr, p, r.f), p.sigma_list[19]);
}

// A bracket already narrower than alpha_tol still gets one midpoint and
// prints no "delta alpha" line. Ascending and descending grids alike: the
// descending one has a negative width and stops after its first midpoint.
TEST(ScurveTest, SingleMidpointWhenTheBracketIsAlreadyNarrow) {
  struct Case {
    const char* name;
    double smin, smax, tol;
  };
  for (const Case& c : {Case{"narrow bracket", 0.0, 1.0, 100.0}, Case{"descending grid", 1.0, 0.0, 1e-4}}) {
    SCOPED_TRACE(c.name);
    const Problem pr = MakeProblem();
    Parameter p = BaseParameter();
    p.Smin = c.smin;
    p.Smax = c.smax;
    p.Snum = 3;
    p.Scurve = -1e300;
    p.alpha_tol = c.tol;
    const RunResult r = RunSearch(pr, &p);
    ASSERT_EQ(p.Snum, 4);
    ASSERT_EQ(p.alpha_list.size(), 4u);
    ASSERT_EQ(p.sigma_list.size(), 4u);
    EXPECT_EQ(p.alpha_list[0], std::pow(10.0, c.smin));
    EXPECT_EQ(p.alpha_list[2], std::pow(10.0, c.smax));
    EXPECT_EQ(p.alpha_list[3], 5.5);
    EXPECT_EQ(p.alpha_opt, 5.5);
    EXPECT_EQ(Count(r.out, "delta alpha"), 0);
    EXPECT_EQ(p.alpha_loop_count, 3);
    EXPECT_EQ(Sigma(pr, p, r.f), p.sigma_list[3]);
  }
}

// With no width below alpha_tol (0, or not a number) the bisection still
// ends: once the midpoint no longer lies strictly inside the bracket it stops
// with a line naming the alpha used, which is the last one solved.
TEST(ScurveTest, BisectionEndsWhenTheMidpointStopsNarrowingTheBracket) {
  for (double tol : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE("alpha_tol " + std::to_string(tol));
    const Problem pr = MakeProblem();
    Parameter p = BaseParameter();
    p.Smin = 0.0;
    p.Smax = 1.0;
    p.Snum = 3;
    p.Scurve = -1e300;
    p.alpha_tol = tol;
    const RunResult r = RunSearch(pr, &p);
    const int passes = p.Snum - 3;
    ASSERT_GT(passes, 40);  // down to the last bits of a double near 10
    ASSERT_LT(passes, 100);
    ASSERT_EQ(p.alpha_list.size(), static_cast<std::size_t>(p.Snum));
    for (int k = 4; k < p.Snum; ++k) {
      EXPECT_GT(p.alpha_list[k], p.alpha_list[k - 1]);
      EXPECT_LT(p.alpha_list[k], 10.0);
    }
    EXPECT_EQ(p.alpha_opt, p.alpha_list.back());
    EXPECT_EQ(Sigma(pr, p, r.f), p.sigma_list.back());
    EXPECT_EQ(Count(r.out, "delta alpha = "), passes);
    EXPECT_EQ(p.alpha_loop_count, 3 + passes);
    char used[64];
    std::snprintf(used, sizeof used, "the results use alpha = %g.", p.alpha_opt);
    EXPECT_NE(r.out.find("S-curve bisection stopped: the midpoint no longer lies between"), std::string::npos);
    EXPECT_NE(r.out.find(used), std::string::npos) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  }
}

// Grid residuals of a probe run, to place a target relative to the slopes.
std::vector<double> ProbeSlopes(const Problem& pr, double smin, double smax, int s) {
  Parameter p = BaseParameter();
  p.Smin = smin;
  p.Smax = smax;
  p.Snum = s;
  p.Scurve = 1e300;  // no bracket: the grid pass only
  RunSearch(pr, &p);
  std::vector<double> g;
  for (int j = 0; j + 1 < s; ++j) {
    g.push_back(Slope(p.alpha_list[j], p.sigma_list[j], p.alpha_list[j + 1], p.sigma_list[j + 1]));
  }
  return g;
}

// Without a slope from the second grid point on above the target there is
// no bracket: the search says so, keeps the grid entries only, and returns
// the first grid alpha with the distribution of its solve (the last solved).
TEST(ScurveTest, NoBracketUsesTheFirstGridAlpha) {
  const Problem pr = MakeProblem();
  // Upper end of the S-curve, where it flattens: g[0] above g[1].
  const std::vector<double> upper = ProbeSlopes(pr, 0.0, 3.0, 3);
  ASSERT_GT(upper[0], upper[1]);
  const std::vector<double> unit = ProbeSlopes(pr, 0.0, 1.0, 3);

  struct Case {
    std::string name;
    double smin, smax, scurve;
  };
  const std::vector<Case> cases = {
      {"no slope above the target", -4.0, 6.0, 1e300},
      {"target not a number", -4.0, 6.0, std::numeric_limits<double>::quiet_NaN()},
      {"slope equal to the target", 0.0, 1.0, unit[1]},
      {"only the first slope above the target", 0.0, 3.0, 0.5 * (upper[0] + upper[1])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameter p = BaseParameter();
    p.Smin = c.smin;
    p.Smax = c.smax;
    p.Snum = c.smin == -4.0 ? 20 : 3;
    p.Scurve = c.scurve;
    const int S = p.Snum;
    const RunResult r = RunSearch(pr, &p);
    ASSERT_EQ(p.Snum, S);
    ASSERT_EQ(p.alpha_list.size(), static_cast<std::size_t>(S));
    ASSERT_EQ(p.sigma_list.size(), static_cast<std::size_t>(S));
    for (int j = 0; j < S; ++j) EXPECT_EQ(p.alpha_list[j], GridAlpha(c.smin, c.smax, S, j));
    EXPECT_EQ(p.alpha_opt, p.alpha_list[0]);
    EXPECT_EQ(Sigma(pr, p, r.f), p.sigma_list[0]);
    EXPECT_EQ(p.alpha_loop_count, S);
    EXPECT_EQ(Count(r.out, "delta alpha"), 0);
    char used[64];
    std::snprintf(used, sizeof used, "the results use the first grid alpha = %g.", p.alpha_opt);
    EXPECT_NE(r.out.find("No S-curve slope from the second grid point on exceeds the target"),
              std::string::npos);
    EXPECT_NE(r.out.find(used), std::string::npos);
  }
}

// Fewer than 3 grid points cannot bracket anything: refused before any work.
TEST(ScurveTest, FewerThanThreeGridPointsAreRefused) {
  const Problem pr = MakeProblem();
  for (int snum : {2, 1, 0, -3}) {
    SCOPED_TRACE("Snum " + std::to_string(snum));
    Parameter p = BaseParameter();
    p.Snum = snum;
    p.Scurve = 0.1;
    p.alpha_opt = 7.0;
    std::vector<double> f = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> f_before = f;
    testing::internal::CaptureStdout();
    std::string message;
    try {
      ScurveAlphaLoop(pr.K, pr.m, &p, f, pr.K1, pr.K2, pr.d);
    } catch (const FatalError& e) {
      message = e.what();
    }
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(message, "The S-curve search needs at least 3 grid points: --Snum is " +
                           std::to_string(snum) + ".\n");
    EXPECT_EQ(f, f_before);
    EXPECT_EQ(p.Snum, snum);
    EXPECT_EQ(p.alpha_opt, 7.0);
    EXPECT_EQ(p.alpha_loop_count, 0);
    EXPECT_TRUE(p.alpha_list.empty());
  }
}

}  // namespace
