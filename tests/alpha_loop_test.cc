/*
 * Checks CalcSigma, the mean squared residual of a fit against Iexp, and BRDAlphaLoop, the loop
 * that picks alpha. CalcSigma is compared with residuals written out by hand in 1D and 2D.
 * BRDAlphaLoop runs through RunLoop, which captures what it prints. Printed, LoopNumbers and
 * NewtonAlphas then pull the sigmas, the Newton loop numbers and the alphas out of that text.
 * These are checked against the pass count, alpha_loop_count, the way the loop ends and alpha_opt,
 * for each update rule and for each setting the loop refuses.
 */
#include "engine/alpha_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/fatal.h"
#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"
#include "tests/test_util.h"

namespace {

using test_util::Lines;

// Values printed after "<key> = " in the order they appear.
std::vector<double> Printed(const std::string& out, const std::string& key) {
  std::vector<double> v;
  const std::string lead = key + " = ";
  for (const std::string& l : Lines(out)) {
    // The key must start the line, so the key "compressed sigma" does not pick up lines that begin
    // "uncompressed sigma = ".
    if (l.rfind(lead, 0) == 0) v.push_back(std::stod(l.substr(lead.size())));
  }
  return v;
}

// The loop numbers of the Newton lines, one entry per alpha pass.
std::vector<int> LoopNumbers(const std::string& out) {
  std::vector<int> loops;
  for (const std::string& l : Lines(out)) {
    const std::size_t at = l.find(" loop: ");
    if (at == std::string::npos) continue;
    // Skips the 7 characters of " loop: ".
    const int n = std::stoi(l.substr(at + 7));
    // Consecutive Newton lines with the same number count as one entry, so each run of Newton
    // lines in a pass adds a single number.
    if (loops.empty() || loops.back() != n) loops.push_back(n);
  }
  return loops;
}

// The alpha field of every Newton line.
std::vector<std::string> NewtonAlphas(const std::string& out) {
  std::vector<std::string> alphas;
  for (const std::string& l : Lines(out)) {
    const std::size_t at = l.find(" alpha: ");
    // Skips the 8 characters of " alpha: " and keeps a 10-character field, the width E4 produces.
    if (at != std::string::npos) alphas.push_back(l.substr(at + 8, 10));
  }
  return alphas;
}

std::string E4(double x) {
  char buf[32];
  // A %10.4e string is exactly 10 characters for ordinary exponents; for example, 1.0 becomes
  // "1.0000e+00". This makes it directly comparable with NewtonAlphas fields.
  std::snprintf(buf, sizeof buf, "%10.4e", x);
  return buf;
}

double Norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// ---------------------------------------------------------------------------
// CalcSigma

// A kernel whose last column is the constant 1.0 of a baseline type.
Matrix DecayKernel(int rows, int grid, bool baseline, double t0, double T0) {
  Matrix k;
  k.Allocate(rows, grid + (baseline ? 1 : 0));
  for (int i = 0; i < rows; ++i) {
    // Row times grow by a factor of 1.3 from t0, and column time constants grow by a factor of 1.2
    // from T0. Each entry is exp(-t / T).
    const double t = t0 * std::pow(1.3, i);
    for (int j = 0; j < grid; ++j) k.at(i, j) = std::exp(-t / (T0 * std::pow(1.2, j)));
    if (baseline) k.at(i, grid) = 1.0;
  }
  return k;
}

TEST(CalcSigma, OneDimensionalMeanSquareOverDataPoints) {
  const Matrix K1 = DecayKernel(7, 4, true, 0.01, 0.05);
  std::vector<double> f = {0.5, 0.0, 2.0, 1.0, 0.25};  // last entry: baseline
  InputData d;
  d.Iexp.Allocate(7, 1);
  for (int i = 0; i < 7; ++i) d.Iexp.at(i, 0) = 1.0 + 0.1 * i;
  Parameter p;
  p.dimension = 1;
  double expected = 0.0;
  for (int i = 0; i < 7; ++i) {
    double sim = 0.0;
    // f holds the 4 grid entries followed by the baseline entry, so j runs over all 5 kernel
    // columns.
    for (int j = 0; j < 5; ++j) sim += K1.at(i, j) * f[j];
    expected += (sim - d.Iexp.at(i, 0)) * (sim - d.Iexp.at(i, 0));
  }
  // The sum is divided by the 7 data points.
  expected /= 7;
  const Matrix K2;  // not used in 1D
  EXPECT_NEAR(CalcSigma(K1, K2, f, p, d), expected, 1e-14 * expected);

  // The baseline entry enters through the constant column.
  std::vector<double> g = f;
  // The constant column raises every simulated point by exactly 1.
  g[4] += 1.0;
  double shifted = 0.0;
  for (int i = 0; i < 7; ++i) {
    double sim = 0.0;
    for (int j = 0; j < 5; ++j) sim += K1.at(i, j) * g[j];
    shifted += (sim - d.Iexp.at(i, 0)) * (sim - d.Iexp.at(i, 0));
  }
  EXPECT_NEAR(CalcSigma(K1, K2, g, p, d), shifted / 7, 1e-14 * shifted);
}

TEST(CalcSigma, TwoDimensionalDividesByDataPointsWithBaselineRow) {
  // 30 x 20 data points on a 50 x 50 grid, first axis with a baseline column.
  const int TX = 50, TY = 50, D1 = 30, D2 = 20;
  const Matrix K1 = DecayKernel(D1, TX, true, 1e-3, 1e-3);
  const Matrix K2 = DecayKernel(D2, TY, false, 2e-3, 5e-4);
  // C1 counts the baseline column. f is row-major C1 x C2, with entry (i, j) at i * C2 + j.
  const int C1 = TX + 1, C2 = TY;
  std::vector<double> f(static_cast<std::size_t>(C1) * C2);
  // (k * 37) % 11 lies in 0..10, so every entry lies in 0..0.1.
  for (std::size_t k = 0; k < f.size(); ++k) f[k] = 0.01 * ((k * 37) % 11);
  for (int j = 0; j < C2; ++j) f[static_cast<std::size_t>(TX) * C2 + j] = 0.02 * (j % 3);
  InputData d;
  d.Iexp.Allocate(D1, D2);
  for (int a = 0; a < D1; ++a) {
    for (int b = 0; b < D2; ++b) d.Iexp.at(a, b) = std::cos(0.1 * a + 0.2 * b);
  }
  Parameter p;
  p.dimension = 2;

  auto written_out = [&](const std::vector<double>& dist) {
    double sum = 0.0;
    for (int a = 0; a < D1; ++a) {
      for (int b = 0; b < D2; ++b) {
        double sim = 0.0;
        for (int i = 0; i < C1; ++i) {
          for (int j = 0; j < C2; ++j) sim += K1.at(a, i) * dist[i * C2 + j] * K2.at(b, j);
        }
        sum += (sim - d.Iexp.at(a, b)) * (sim - d.Iexp.at(a, b));
      }
    }
    return sum / (D1 * D2);  // 600 data points, not 2550 grid points
  };
  const Matrix K1_before = K1;
  const std::vector<double> f_before = f;
  const double first = CalcSigma(K1, K2, f, p, d);
  EXPECT_NEAR(first, written_out(f), 1e-12 * first);
  // A second call gives the same bits. K1 and f are unchanged afterwards.
  EXPECT_EQ(CalcSigma(K1, K2, f, p, d), first);
  EXPECT_EQ(K1.data, K1_before.data);
  EXPECT_EQ(f, f_before);

  // A simulated signal equal to the measured one leaves nothing.
  InputData exact = d;
  for (int a = 0; a < D1; ++a) {
    for (int b = 0; b < D2; ++b) {
      double sim = 0.0;
      for (int i = 0; i < C1; ++i) {
        for (int j = 0; j < C2; ++j) sim += K1.at(a, i) * f[i * C2 + j] * K2.at(b, j);
      }
      exact.Iexp.at(a, b) = sim;
    }
  }
  // Only rounding is left, so the mean square is tiny.
  EXPECT_LT(CalcSigma(K1, K2, f, p, exact), 1e-26);
  // The baseline row alone moves the result: the constant column adds
  // f[TX, j] to every first-axis point.
  std::vector<double> g = f;
  for (int j = 0; j < C2; ++j) g[static_cast<std::size_t>(TX) * C2 + j] += 0.1;
  double expected = 0.0;
  for (int b = 0; b < D2; ++b) {
    double shift = 0.0;
    for (int j = 0; j < C2; ++j) shift += 0.1 * K2.at(b, j);
    // Against exact data, the residual at (a, b) is shift for every a, so column b contributes D1
    // * shift^2.
    expected += D1 * shift * shift;
  }
  expected /= D1 * D2;
  EXPECT_NEAR(CalcSigma(K1, K2, g, p, exact), expected, 1e-10 * expected);
}

TEST(CalcSigma, OtherDimensionsGiveZero) {
  const Matrix K1 = DecayKernel(5, 3, false, 0.01, 0.05);
  const std::vector<double> f = {1.0, 2.0, 3.0};
  InputData d;
  d.Iexp.Allocate(5, 1);
  for (const int dim : {0, 3, -1}) {
    Parameter p;
    p.dimension = dim;
    // Dimensions other than 1 and 2 give 0, even with an empty K2.
    EXPECT_EQ(CalcSigma(K1, Matrix(), f, p, d), 0.0) << dim;
  }
}

// ---------------------------------------------------------------------------
// BRDAlphaLoop

// A 1D problem: 12 data points from a two-peak distribution on a 20-point
// grid; the "compressed" problem is the first M rows, so the compressed and
// the uncompressed sigma differ.
struct LoopProblem {
  Matrix K1, K2, K, m;
  InputData d;
  std::vector<double> f0;
};

// K and m are the first M rows of K1 and of the noisy data. f0 is 0.1 everywhere except a zero at
// entry 3.
LoopProblem MakeLoopProblem(int M) {
  LoopProblem pr;
  const int rows = 12, grid = 20;
  pr.K1 = DecayKernel(rows, grid, false, 1e-3, 1e-3);
  std::vector<double> ftrue(grid, 0.0);
  ftrue[5] = 1.0;
  ftrue[14] = 0.5;
  pr.d.Iexp.Allocate(rows, 1);
  for (int i = 0; i < rows; ++i) {
    double s = 0.0;
    for (int j = 0; j < grid; ++j) s += pr.K1.at(i, j) * ftrue[j];
    pr.d.Iexp.at(i, 0) = s + 0.01 * std::sin(3.0 * i + 1.0);
  }
  pr.K.Allocate(M, grid);
  pr.m.Allocate(M, 1);
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < grid; ++j) pr.K.at(i, j) = pr.K1.at(i, j);
    pr.m.at(i, 0) = pr.d.Iexp.at(i, 0);
  }
  pr.f0.assign(grid, 0.1);
  pr.f0[3] = 0.0;
  return pr;
}

Parameter LoopSettings() {
  Parameter p;
  // SetParameter supplies the defaults; only dimension and alpha are set afterwards.
  SetParameter(&p);
  p.dimension = 1;
  p.alpha = 1.0;
  return p;
}

struct LoopRun {
  std::vector<double> f;
  std::string out;
};

LoopRun RunLoop(const LoopProblem& pr, Parameter* p) {
  LoopRun r;
  r.f = pr.f0;
  testing::internal::CaptureStdout();
  BRDAlphaLoop(pr.K, pr.m, p, r.f, pr.K1, pr.K2, pr.d);
  // Flushing before GetCapturedStdout makes sure buffered output reaches the captured text.
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

constexpr const char* kLimit = "Iteration reached maximum alpha loop.";

enum class Expect { kZero, kInitialAlpha, kLastCandidate };

struct CounterCase {
  const char* name;
  double alpha;
  double alpha_tol;
  int alpha_loop_max;
  int passes;
  int count;
  bool limit;
  Expect alpha_opt;
  std::vector<int> loops;
};

// passes is the number of c_norm lines and count is alpha_loop_count afterwards. loops lists the
// Newton loop numbers: after pass 1 they jump to 3, so tol0_runs_to_limit gives 1, 3, 4, 5, 6 for
// 5 passes. With alpha 0 nothing runs and count stays at its preset 7.
TEST(BRDAlphaLoop, CounterAndEndingTable) {
  const std::vector<CounterCase> cases = {
      {"alpha0_off", 0.0, 1e-4, 5000, 0, 7, false, Expect::kZero, {}},
      {"max1_unmet", 1.0, 0.0, 1, 1, 1, true, Expect::kInitialAlpha, {1}},
      {"max2_unmet", 1.0, 0.0, 2, 2, 2, true, Expect::kLastCandidate, {1, 3}},
      {"first_candidate_within_tol", 1.0, 1e10, 5000, 1, 0, false, Expect::kInitialAlpha, {1}},
      {"tol0_runs_to_limit", 1.0, 0.0, 5, 5, 5, true, Expect::kLastCandidate, {1, 3, 4, 5, 6}},
      {"negative_alpha_stops_at_once", -0.5, 1e-4, 5000, 1, 0, false, Expect::kInitialAlpha, {1}},
  };
  const LoopProblem pr = MakeLoopProblem(6);
  for (const CounterCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Parameter p = LoopSettings();
    p.alpha = tc.alpha;
    p.alpha_tol = tc.alpha_tol;
    p.alpha_loop_max = tc.alpha_loop_max;
    // These presets let kZero show that an alpha of 0 leaves alpha_loop_count alone while still
    // writing alpha_opt 0.
    p.alpha_loop_count = 7;
    p.alpha_opt = 123.0;
    if (tc.alpha < 0) p.newton_loop_max = 20;  // no minimum to converge to
    const LoopRun r = RunLoop(pr, &p);

    const std::vector<double> su = Printed(r.out, "uncompressed sigma");
    const std::vector<double> sc = Printed(r.out, "compressed sigma");
    EXPECT_EQ(static_cast<int>(Printed(r.out, "c_norm").size()), tc.passes);
    EXPECT_EQ(static_cast<int>(su.size()), tc.passes);
    EXPECT_EQ(static_cast<int>(sc.size()), tc.passes);
    EXPECT_EQ(p.alpha_loop_count, tc.count);
    EXPECT_EQ(LoopNumbers(r.out), tc.loops);
    const std::vector<std::string> lines = Lines(r.out);
    // When the limit is reached, its message must be the very last line printed.
    EXPECT_EQ(!lines.empty() && lines.back() == kLimit, tc.limit) << r.out;
    EXPECT_EQ(r.out.find(kLimit) != std::string::npos, tc.limit);

    switch (tc.alpha_opt) {
      case Expect::kZero:
        EXPECT_EQ(p.alpha_opt, 0.0);
        EXPECT_EQ(r.f, pr.f0);
        EXPECT_EQ(r.out, "");
        break;
      case Expect::kInitialAlpha:
        EXPECT_EQ(p.alpha_opt, tc.alpha);
        break;
      case Expect::kLastCandidate:
        // Atype 0 with sigma 0: the candidate is su / sc of the last pass.
        EXPECT_NEAR(p.alpha_opt, su.back() / sc.back(), 2e-5 * p.alpha_opt);
        EXPECT_NE(p.alpha_opt, tc.alpha);
        break;
    }
    if (tc.passes >= 2) {
      // The first candidate is dropped: passes 1 and 2 both solve for alpha.
      const std::vector<std::string> alphas = NewtonAlphas(r.out);
      for (const std::string& l : Lines(r.out)) {
        if (l.find(" loop: 3") != std::string::npos) {
          // Loop 3 is the Newton run of pass 2, and it still solves with the initial alpha.
          EXPECT_EQ(l.substr(l.find(" alpha: ") + 8, 10), E4(tc.alpha));
        }
      }
      EXPECT_EQ(alphas.front(), E4(tc.alpha));
    }
    if (tc.passes >= 1) {
      // No entry of the returned distribution is negative.
      for (double x : r.f) EXPECT_FALSE(x < 0.0);
      // The printed uncompressed sigma belongs to the returned f.
      EXPECT_NEAR(su.back(), std::sqrt(CalcSigma(pr.K1, pr.K2, r.f, p, pr.d)),
                  1e-5 * su.back());
    }
  }
}

TEST(BRDAlphaLoop, ConvergesWhenTheCandidateSettles) {
  const LoopProblem pr = MakeLoopProblem(6);
  Parameter p = LoopSettings();
  const LoopRun r = RunLoop(pr, &p);
  EXPECT_EQ(r.out.find(kLimit), std::string::npos) << r.out;
  const std::vector<double> su = Printed(r.out, "uncompressed sigma");
  const std::vector<double> sc = Printed(r.out, "compressed sigma");
  ASSERT_GE(su.size(), 3u);
  // One pass per printed sigma.
  EXPECT_EQ(p.alpha_loop_count, static_cast<int>(su.size()));
  // The final pass solved for alpha_opt, and its candidate lies within the
  // tolerance of it.
  EXPECT_EQ(NewtonAlphas(r.out).back(), E4(p.alpha_opt));
  // The relative gap must be below 1e-4, with 2e-5 added for the digits lost in printing.
  EXPECT_LT(std::fabs(su.back() / sc.back() - p.alpha_opt) / p.alpha_opt, 1e-4 + 2e-5);
  // The compressed sigma written out from the returned f.
  double res = 0.0;
  for (int i = 0; i < pr.K.rows; ++i) {
    double s = -pr.m.at(i, 0);
    for (int j = 0; j < pr.K.cols; ++j) s += pr.K.at(i, j) * r.f[j];
    res += s * s;
  }
  // The compressed sigma is the RMS of K f - m over the M compressed rows.
  EXPECT_NEAR(sc.back(), std::sqrt(res / pr.K.rows), 1e-5 * sc.back());
}

// Each rule against its formula, from the sigmas that pass 2 prints: with
// alpha_loop_max 2 and an unmet stop test alpha_opt is that pass's candidate.
struct RuleCase {
  const char* name;
  int Atype;
  double sigma;
};

TEST(BRDAlphaLoop, UpdateRulesMatchTheirFormulas) {
  const std::vector<RuleCase> cases = {
      {"rule0_sigma_from_fit", 0, 0.0}, {"rule0_given_sigma", 0, 0.05},
      {"rule1", 1, 0.0},                {"rule1_given_sigma_ignored", 1, 0.05},
      {"rule2", 2, 0.0},                {"rule2_given_sigma_ignored", 2, 0.05},
      {"rule3_sigma_from_fit", 3, 0.0}, {"rule3_given_sigma", 3, 0.05},
  };
  const LoopProblem pr = MakeLoopProblem(6);
  const double M = 6;
  // With M = 6: sqrt(12) / 6 ≈ 0.577, so dof = sqrt(0.423) ≈ 0.650.
  const double dof = std::sqrt(1.0 - std::sqrt(2.0 * M) / M);
  double rule1_alpha = 0.0, rule2_alpha = 0.0;
  for (const RuleCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Parameter p = LoopSettings();
    p.Atype = tc.Atype;
    p.sigma = tc.sigma;
    p.alpha_tol = 0.0;
    p.alpha_loop_max = 2;
    const LoopRun r = RunLoop(pr, &p);
    const std::vector<double> su = Printed(r.out, "uncompressed sigma");
    const std::vector<double> sc = Printed(r.out, "compressed sigma");
    ASSERT_EQ(su.size(), 2u);
    ASSERT_EQ(sc.size(), 2u);
    // A non-zero given sigma replaces the fitted uncompressed sigma su[1].
    const double s = tc.sigma != 0 ? tc.sigma : su[1];
    const double fn = Norm(r.f);
    double expected = 0.0;
    switch (tc.Atype) {
      case 0: expected = s / sc[1]; break;
      case 1: expected = sc[1] / fn / dof; break;
      case 2: expected = sc[1] / fn; break;
      case 3: expected = s / fn / dof; break;
    }
    EXPECT_NEAR(p.alpha_opt, expected, 2e-5 * expected);
    // Rules 1 and 2 must give bit-identical results with and without a given sigma. This relies on
    // each rule's sigma-0 case coming first in the table.
    if (tc.Atype == 1) {
      if (tc.sigma == 0) rule1_alpha = p.alpha_opt;
      else EXPECT_EQ(p.alpha_opt, rule1_alpha);
    }
    if (tc.Atype == 2) {
      if (tc.sigma == 0) rule2_alpha = p.alpha_opt;
      else EXPECT_EQ(p.alpha_opt, rule2_alpha);
    }
  }
}

struct RefusalCase {
  const char* name;
  int M;
  int Atype;
  int alpha_loop_max;
  const char* option;
};

TEST(BRDAlphaLoop, RefusesSettingsItCannotRunWith) {
  // Under the dof formula above, M = 2 gives sqrt(4) / 2 = 1 and so dof 0, while M = 1 makes the
  // root negative. Rules 1 and 3 are refused there.
  const std::vector<RefusalCase> cases = {
      {"atype_negative", 6, -1, 5000, "Atype -1"},
      {"atype_4", 6, 4, 5000, "Atype 4"},
      {"rule1_with_M2", 2, 1, 5000, "Atype 1"},
      {"rule3_with_M2", 2, 3, 5000, "Atype 3"},
      {"rule3_with_M1", 1, 3, 5000, "Atype 3"},
      {"loop_max_0", 6, 0, 0, "alpha_loop_max 0"},
      {"loop_max_negative", 6, 2, -3, "alpha_loop_max -3"},
  };
  for (const RefusalCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const LoopProblem pr = MakeLoopProblem(tc.M);
    Parameter p = LoopSettings();
    p.Atype = tc.Atype;
    p.alpha_loop_max = tc.alpha_loop_max;
    p.alpha_opt = 123.0;
    p.alpha_loop_count = 7;
    std::vector<double> f = pr.f0;
    testing::internal::CaptureStdout();
    std::string message;
    try {
      BRDAlphaLoop(pr.K, pr.m, &p, f, pr.K1, pr.K2, pr.d);
    } catch (const FatalError& e) {
      message = e.what();
    }
    // A refusal prints nothing and its message starts with the offending option and ends with a
    // newline. f, alpha_opt and alpha_loop_count are all left as they were.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(message.rfind(tc.option, 0), 0u) << message;
    EXPECT_EQ(message.back(), '\n');
    EXPECT_EQ(f, pr.f0);
    EXPECT_EQ(p.alpha_opt, 123.0);
    EXPECT_EQ(p.alpha_loop_count, 7);
  }
}

TEST(BRDAlphaLoop, SmallProblemsRunWithRulesThatNeedNoDegreesOfFreedom) {
  // Rules 0 and 2 use no dof, so M = 2 runs with them.
  for (const int Atype : {0, 2}) {
    SCOPED_TRACE(Atype);
    const LoopProblem pr = MakeLoopProblem(2);
    Parameter p = LoopSettings();
    p.Atype = Atype;
    p.alpha_loop_max = 3;
    const LoopRun r = RunLoop(pr, &p);
    EXPECT_FALSE(Printed(r.out, "c_norm").empty());
  }
}

TEST(BRDAlphaLoop, SettingsAreNotJudgedWhenTheLoopIsOff) {
  const LoopProblem pr = MakeLoopProblem(2);
  Parameter p = LoopSettings();
  // With alpha 0 the loop does not start, so Atype 9 and alpha_loop_max 0 are never refused.
  p.alpha = 0.0;
  p.Atype = 9;
  p.alpha_loop_max = 0;
  const LoopRun r = RunLoop(pr, &p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(p.alpha_opt, 0.0);
  EXPECT_EQ(r.f, pr.f0);
}

}  // namespace
