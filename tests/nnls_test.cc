#include "nnls/nnls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// A problem in the solver's layout: a is m x n column-major (stride m).
struct Problem {
  int m = 0;
  int n = 0;
  std::vector<double> a;
  std::vector<double> b;
};

// Everything the solver leaves behind. Outputs start as sentinels so a test
// can tell whether the solver wrote them.
struct Outcome {
  int ret = -1;
  int mode = -1;
  double rnorm = 0.0;
  std::vector<double> x, w, zz, a, b;
  std::vector<int> index;
};

constexpr double kSentinel = 123.25;
constexpr int kIndexSentinel = -7;

Outcome Solve(const Problem& p) {
  Outcome o;
  const std::size_t n = p.n > 0 ? p.n : 0;
  const std::size_t m = p.m > 0 ? p.m : 0;
  o.x.assign(std::max<std::size_t>(n, 1), kSentinel);
  o.w.assign(std::max<std::size_t>(n, 1), kSentinel);
  o.zz.assign(std::max<std::size_t>(m, 1), kSentinel);
  o.index.assign(std::max<std::size_t>(n, 1), kIndexSentinel);
  o.a = p.a;
  o.b = p.b;
  if (o.a.empty()) o.a.assign(1, kSentinel);
  if (o.b.empty()) o.b.assign(1, kSentinel);
  o.rnorm = kSentinel;
  const int mda = std::max(p.m, 1);
  o.ret = nnls_c(o.a.data(), &mda, &p.m, &p.n, o.b.data(), o.x.data(), &o.rnorm, o.w.data(),
                 o.zz.data(), o.index.data(), &o.mode);
  return o;
}

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, double tol,
                const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol) << what << "[" << i << "]";
  }
}

// ---------------------------------------------------------------------------
// Hand-worked cases.

struct WorkedCase {
  std::string name;
  Problem p;
  std::vector<double> x;
  double rnorm;
  std::vector<double> w;      // empty: not checked
  std::vector<int> index;     // empty: not checked
  std::vector<double> a_out;  // empty: not checked; else exact
  std::vector<double> b_out;  // empty: not checked; else exact
};

std::vector<WorkedCase> WorkedCases() {
  const double s2 = std::sqrt(2.0);
  return {
      // Column 1 enters; its Householder step flips the sign of B(1).
      {"identity",
       {2, 2, {1, 0, 0, 1}, {1, -1}},
       {1, 0},
       1.0,
       {0, -1},
       {1, 2},
       {-1, 0, 0, 1},
       {-1, -1}},
      // Column 3 enters, then column 2; the pair is infeasible, column 3
      // leaves again and column 2 alone is the answer.
      {"enter_twice_then_leave",
       {2, 3, {1, 0, 1, 1, 3, 2}, {2, 4}},
       {0, 3, 0},
       s2,
       {-1, 0, -1},
       {2, 3, 1},
       {},
       {}},
      // Nothing to gain: the dual vector is A^T B and nothing is touched.
      {"zero_rhs",
       {3, 2, {1, 2, 3, -1, 0, 4}, {0, 0, 0}},
       {0, 0},
       0.0,
       {0, 0},
       {1, 2},
       {1, 2, 3, -1, 0, 4},
       {0, 0, 0}},
      {"no_positive_dual",
       {2, 2, {1, 0, 0, 1}, {-1, -2}},
       {0, 0},
       std::sqrt(5.0),
       {-1, -2},
       {1, 2},
       {1, 0, 0, 1},
       {-1, -2}},
      // Tie on the dual entries: the earlier column wins; the copy never
      // enters.
      {"two_equal_columns",
       {2, 2, {1, 1, 1, 1}, {1, 1}},
       {1, 0},
       0.0,
       {},
       {},
       {},
       {}},
      // One row: one column becomes passive, W is cleared, RNORM is 0.
      {"single_row",
       {1, 2, {2, 3}, {1}},
       {0, 1.0 / 3.0},
       0.0,
       {0, 0},
       {2, 1},
       {},
       {}},
      // A zero pivot entry counts as non-negative: the new pivot keeps a
      // positive sign, and so does the transformed B(1).
      {"zero_pivot_entry",
       {2, 1, {0, 1}, {0, 1}},
       {1},
       0.0,
       {0},
       {1},
       {1, 0},
       {1, 0}},
      // Column 3 is column 2 plus 1e-20 outside the span of the first two:
      // its dual entry is positive but the pivot cannot move the norm above
      // it, so it is refused, reads 0 in W and gets its pivot entry back.
      {"dependent_column_refused",
       {4, 3, {1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1e-20, 1e-20}, {1, 1, 1, 1}},
       {1, 1, 0},
       s2,
       {0, 0, 0},
       {1, 2, 3},
       {-1, 0, 0, 0, 0, -1, 0, 0, 0, -1, 1e-20, 1e-20},
       {-1, -1, 1, 1}},
      {"zero_column",
       {3, 2, {0, 0, 0, 1, 1, 0}, {1, 1, 1}},
       {0, 1},
       1.0,
       {0, 0},
       {2, 1},
       {},
       {}},
  };
}

TEST(NnlsWorked, Table) {
  for (const WorkedCase& c : WorkedCases()) {
    SCOPED_TRACE(c.name);
    const Outcome o = Solve(c.p);
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.mode, 1);
    ExpectNear(o.x, c.x, 1e-12, "X");
    EXPECT_NEAR(o.rnorm, c.rnorm, 1e-12);
    if (!c.w.empty()) ExpectNear(o.w, c.w, 1e-12, "W");
    if (!c.index.empty()) {
      EXPECT_EQ(o.index, c.index);
    }
    // These transformations are exact in floating point.
    if (!c.a_out.empty()) ExpectNear(o.a, c.a_out, 0.0, "A");
    if (!c.b_out.empty()) ExpectNear(o.b, c.b_out, 0.0, "B");
  }
}

TEST(NnlsWorked, NonPositiveSizeWritesNothingButMode) {
  const std::vector<std::pair<int, int>> sizes = {{0, 3}, {2, 0}, {-1, 2}, {3, -4}, {0, 0}};
  for (const auto& mn : sizes) {
    SCOPED_TRACE(std::to_string(mn.first) + " x " + std::to_string(mn.second));
    Problem p;
    p.m = mn.first;
    p.n = mn.second;
    p.a.assign(6, 2.5);
    p.b.assign(3, 1.5);
    const Outcome o = Solve(p);
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.mode, 2);
    EXPECT_EQ(o.rnorm, kSentinel);
    for (double v : o.x) EXPECT_EQ(v, kSentinel);  // not even zeroed
    for (double v : o.w) EXPECT_EQ(v, kSentinel);
    for (double v : o.zz) EXPECT_EQ(v, kSentinel);
    for (int v : o.index) EXPECT_EQ(v, kIndexSentinel);
    EXPECT_EQ(o.a, p.a);
    EXPECT_EQ(o.b, p.b);
  }
}

// MDA larger than M: rows below M are neither read nor written.
TEST(NnlsWorked, LeadingDimensionLargerThanRows) {
  const double pad = std::numeric_limits<double>::quiet_NaN();
  // The 2 x 3 worked case stored with stride 3.
  std::vector<double> a = {1, 0, pad, 1, 1, pad, 3, 2, pad};
  std::vector<double> b = {2, 4};
  std::vector<double> x(3), w(3), zz(2);
  std::vector<int> index(3);
  const int mda = 3, m = 2, n = 3;
  double rnorm = 0.0;
  int mode = 0;
  nnls_(a.data(), &mda, &m, &n, b.data(), x.data(), &rnorm, w.data(), zz.data(), index.data(),
        &mode);
  EXPECT_EQ(mode, 1);
  ExpectNear(x, {0, 3, 0}, 1e-12, "X");
  EXPECT_NEAR(rnorm, std::sqrt(2.0), 1e-12);
  EXPECT_TRUE(std::isnan(a[2]) && std::isnan(a[5]) && std::isnan(a[8]));
}

// A NaN dual entry is never selected; the rest of the problem is solved.
TEST(NnlsWorked, NanColumnNeverEnters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Outcome o = Solve({2, 2, {nan, 1, 1, 0}, {3, 0}});
  EXPECT_EQ(o.mode, 1);
  EXPECT_EQ(o.x[0], 0.0);
  EXPECT_NEAR(o.x[1], 3.0, 1e-15);
  EXPECT_EQ(o.index[0], 2);
}

// Badly scaled columns (entries from 1e-8 to 1e7) make rounding move columns
// in and out of the passive set: this 4 x 5 problem needs 16 passes of the
// secondary loop, one more than the limit of 3 N = 15, so the solver must
// stop on pass 16 with the limit message. Found by a seeded search; the
// outcome is fixed by IEEE double arithmetic.
TEST(NnlsWorked, IterationLimitStopsOnePassAfterThreeN) {
  const Problem p{4,
                  5,
                  {106.16651208890028,       79343.83378437582,       -0.73179511059612845,
                   23493.312238582304,       0.00036239066937318148,  -0.66062151640993172,
                   0.00023217125992219839,   727116.58116589417,      0.0058423991800725592,
                   -0.0015952002420746231,   1.1908736068384958e-06,  -1.0208861542435293e-05,
                   -398.48466245562014,      -1138896.2236928018,     -0.00037289436741478796,
                   -7244210.3193342816,      -2.8013926577589674e-08, 253792.6132839997,
                   0.0053883923390542271,    165938.33941566534},
                  {0.037573166374276434, 0.20192658575202049, 0.31625423576870437,
                   0.11296814822199042}};
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  const Outcome o = Solve(p);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(o.ret, 0);
  EXPECT_EQ(o.mode, 3);
  EXPECT_EQ(out, "\n NNLS quitting on iteration count.\n");
  // Four passive columns fill the four rows: the finish clears W and
  // reports a zero residual for the least-squares solution on that set...
  EXPECT_EQ(o.rnorm, 0.0);
  for (double v : o.w) EXPECT_EQ(v, 0.0);
  // ...while X is the iterate from before the cut pass, which does not fit.
  double sum = 0.0;
  for (int i = 0; i < p.m; ++i) {
    double r = -p.b[i];
    for (int j = 0; j < p.n; ++j) r += p.a[i + j * p.m] * o.x[j];
    sum += r * r;
  }
  EXPECT_GT(std::sqrt(sum), 0.1);
  for (double v : o.x) EXPECT_GE(v, 0.0);
  std::vector<int> sorted = o.index;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4, 5}));
}

// ---------------------------------------------------------------------------
// The two building blocks.

TEST(NnlsGivens, RotationZeroesSecondComponent) {
  struct Case {
    double a, b;
  };
  const std::vector<Case> cases = {{3, 4}, {-3, 4}, {4, -3}, {-4, -3}, {1e-300, 1e300},
                                   {5, 0}, {0, -2}, {2, 2},  {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    double cc = 9, ss = 9, r = 9;
    EXPECT_EQ(g1_(&c.a, &c.b, &cc, &ss, &r), 0);
    if (c.a == 0 && c.b == 0) {
      EXPECT_EQ(cc, 0.0);
      EXPECT_EQ(ss, 1.0);
      EXPECT_EQ(r, 0.0);
      continue;
    }
    const double scale = std::max(std::fabs(c.a), std::fabs(c.b));
    EXPECT_NEAR(cc * cc + ss * ss, 1.0, 1e-15);
    EXPECT_NEAR((cc * c.a + ss * c.b) / scale, r / scale, 1e-15);
    EXPECT_NEAR((-ss * c.a + cc * c.b) / scale, 0.0, 1e-15);
    EXPECT_GE(r, 0.0);  // r is the norm of (a, b)
  }
}

TEST(NnlsGivens, ResultMayOverwriteFirstInput) {
  double a = 3, b = 4, cc = 0, ss = 0;
  g1_(&a, &b, &cc, &ss, &a);
  EXPECT_DOUBLE_EQ(a, 5.0);
  EXPECT_DOUBLE_EQ(cc, 0.6);
  EXPECT_DOUBLE_EQ(ss, 0.8);
}

TEST(NnlsHouseholder, ConstructThenApplyZeroesTail) {
  // u = (3, 0, 4) with stride 2; pivot 1 and elements 2..3 to zero.
  std::vector<double> u = {3, -1, 0, -1, 4, -1};
  const int mode1 = 1, mode2 = 2, p = 1, l1 = 2, m = 3, iu = 2, ice = 1, icv = 3;
  double up = 0.0, dummy = 0.0;
  const int none = 0, two = 2;
  h12_(&mode1, &p, &l1, &m, u.data(), &iu, &up, &dummy, &ice, &icv, &none);
  EXPECT_DOUBLE_EQ(u[0], -5.0);  // sign opposite to the pivot
  EXPECT_DOUBLE_EQ(up, 8.0);
  EXPECT_EQ(u[2], 0.0);
  EXPECT_EQ(u[4], 4.0);
  EXPECT_EQ(u[1], -1.0);

  // Apply to two vectors at stride 3: the original u and an arbitrary one.
  std::vector<double> c = {3, 0, 4, 1, 2, 2};
  h12_(&mode2, &p, &l1, &m, u.data(), &iu, &up, c.data(), &ice, &icv, &two);
  EXPECT_NEAR(c[0], -5.0, 1e-15);
  EXPECT_NEAR(c[1], 0.0, 1e-15);
  EXPECT_NEAR(c[2], 0.0, 1e-15);
  // Reflection: norm and inner product with the first vector kept.
  EXPECT_NEAR(c[3] * c[3] + c[4] * c[4] + c[5] * c[5], 9.0, 1e-14);
  EXPECT_NEAR(c[3] * -5.0, 3 * 1 + 4 * 2, 1e-14);
}

TEST(NnlsHouseholder, DegenerateIndicesChangeNothing) {
  struct Case {
    int p, l1, m;
  };
  const std::vector<Case> cases = {{0, 1, 3}, {2, 2, 3}, {3, 2, 3}, {1, 4, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.p) + " " + std::to_string(k.l1) + " " + std::to_string(k.m));
    std::vector<double> u = {3, 0, 4};
    std::vector<double> c = {1, 2, 3};
    double up = 7.0;
    const int one = 1;
    h12_(&one, &k.p, &k.l1, &k.m, u.data(), &one, &up, c.data(), &one, &one, &one);
    EXPECT_EQ(u, (std::vector<double>{3, 0, 4}));
    EXPECT_EQ(c, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(up, 7.0);
  }
}

// ---------------------------------------------------------------------------
// Independent truth: every subset of columns, solved as an ordinary least
// squares problem in long double, the best feasible one kept.

using Real = long double;

// Least squares on the chosen columns by the normal equations (Cholesky).
// Returns false when the columns are (numerically) dependent.
bool SubsetLeastSquares(const Problem& p, const std::vector<int>& cols, std::vector<Real>& z) {
  const int k = static_cast<int>(cols.size());
  std::vector<Real> g(k * k), r(k);
  for (int s = 0; s < k; ++s) {
    for (int t = 0; t < k; ++t) {
      Real sum = 0;
      for (int i = 0; i < p.m; ++i) sum += Real(p.a[i + cols[s] * p.m]) * p.a[i + cols[t] * p.m];
      g[s + t * k] = sum;
    }
    Real sum = 0;
    for (int i = 0; i < p.m; ++i) sum += Real(p.a[i + cols[s] * p.m]) * p.b[i];
    r[s] = sum;
  }
  // g = L L^T in place (lower triangle).
  for (int j = 0; j < k; ++j) {
    Real d = g[j + j * k];
    for (int q = 0; q < j; ++q) d -= g[j + q * k] * g[j + q * k];
    if (d <= 1e-24L * (1 + g[j + j * k])) return false;
    d = std::sqrt(d);
    g[j + j * k] = d;
    for (int i = j + 1; i < k; ++i) {
      Real v = g[i + j * k];
      for (int q = 0; q < j; ++q) v -= g[i + q * k] * g[j + q * k];
      g[i + j * k] = v / d;
    }
  }
  z = r;
  for (int i = 0; i < k; ++i) {
    for (int q = 0; q < i; ++q) z[i] -= g[i + q * k] * z[q];
    z[i] /= g[i + i * k];
  }
  for (int i = k - 1; i >= 0; --i) {
    for (int q = i + 1; q < k; ++q) z[i] -= g[q + i * k] * z[q];
    z[i] /= g[i + i * k];
  }
  return true;
}

Real ResidualNorm(const Problem& p, const std::vector<Real>& x) {
  Real sum = 0;
  for (int i = 0; i < p.m; ++i) {
    Real r = -Real(p.b[i]);
    for (int j = 0; j < p.n; ++j) r += Real(p.a[i + j * p.m]) * x[j];
    sum += r * r;
  }
  return std::sqrt(sum);
}

struct Truth {
  std::vector<Real> x;
  Real rnorm;
};

Truth BruteForce(const Problem& p) {
  Truth best{std::vector<Real>(p.n, 0), ResidualNorm(p, std::vector<Real>(p.n, 0))};
  for (unsigned mask = 1; mask < (1u << p.n); ++mask) {
    std::vector<int> cols;
    for (int j = 0; j < p.n; ++j) {
      if (mask & (1u << j)) cols.push_back(j);
    }
    if (static_cast<int>(cols.size()) > p.m) continue;
    std::vector<Real> z;
    if (!SubsetLeastSquares(p, cols, z)) continue;
    if (std::any_of(z.begin(), z.end(), [](Real v) { return v < 0; })) continue;
    std::vector<Real> x(p.n, 0);
    for (std::size_t s = 0; s < cols.size(); ++s) x[cols[s]] = z[s];
    const Real rn = ResidualNorm(p, x);
    if (rn < best.rnorm) best = {x, rn};
  }
  return best;
}

struct RandomShape {
  int m, n;
  bool positive;  // kernel-like non-negative A, mixed-sign B
};

Problem RandomProblem(std::mt19937& rng, const RandomShape& s) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Problem p{s.m, s.n, std::vector<double>(s.m * s.n), std::vector<double>(s.m)};
  for (double& v : p.a) v = s.positive ? unit(rng) : 2 * unit(rng) - 1;
  for (double& v : p.b) v = 2 * unit(rng) - 1;
  return p;
}

TEST(NnlsRandom, MatchesSubsetEnumerationAndKuhnTucker) {
  const std::vector<RandomShape> shapes = {{6, 10, true}, {6, 10, false}, {4, 9, true},
                                           {3, 7, false}, {5, 5, false},  {8, 5, false},
                                           {12, 8, false}, {10, 6, true}, {20, 3, false},
                                           {2, 8, true},  {1, 4, false}};
  std::mt19937 rng(20240611u);
  int nontrivial = 0;
  for (const RandomShape& shape : shapes) {
    for (int rep = 0; rep < 12; ++rep) {
      SCOPED_TRACE("shape " + std::to_string(shape.m) + "x" + std::to_string(shape.n) +
                   (shape.positive ? " positive" : " mixed") + ", draw " + std::to_string(rep));
      const Problem p = RandomProblem(rng, shape);
      const Outcome o = Solve(p);
      ASSERT_EQ(o.mode, 1);
      const Truth t = BruteForce(p);
      const double scale = 1.0 + static_cast<double>(t.rnorm);

      // The residual norm reported is the minimum, and it is that of X.
      EXPECT_NEAR(o.rnorm, static_cast<double>(t.rnorm), 1e-10 * scale);
      std::vector<Real> xr(o.x.begin(), o.x.end());
      EXPECT_NEAR(static_cast<double>(ResidualNorm(p, xr)), o.rnorm, 1e-10 * scale);

      // With a positive minimum the solution is unique; compare it.
      if (t.rnorm > 1e-6) {
        for (int j = 0; j < p.n; ++j) {
          EXPECT_NEAR(o.x[j], static_cast<double>(t.x[j]), 1e-8 * (1 + std::fabs(o.x[j])))
              << "X[" << j << "]";
        }
      }

      // Kuhn-Tucker: X >= 0; the dual A^T (B - A X) is <= 0 where X = 0 and
      // 0 where X > 0. Checked both on the solver's W and recomputed.
      std::vector<double> dual(p.n);
      for (int j = 0; j < p.n; ++j) {
        Real d = 0;
        for (int i = 0; i < p.m; ++i) {
          Real r = p.b[i];
          for (int k = 0; k < p.n; ++k) r -= Real(p.a[i + k * p.m]) * o.x[k];
          d += Real(p.a[i + j * p.m]) * r;
        }
        dual[j] = static_cast<double>(d);
      }
      const double tol = 1e-10;
      for (int j = 0; j < p.n; ++j) {
        SCOPED_TRACE("column " + std::to_string(j + 1));
        EXPECT_GE(o.x[j], 0.0);
        if (o.x[j] > 0) {
          EXPECT_EQ(o.w[j], 0.0);
          EXPECT_NEAR(dual[j], 0.0, tol);
        } else {
          EXPECT_LE(o.w[j], tol);
          EXPECT_LE(dual[j], tol);
          // An active column's W is its dual entry (or 0 when it was
          // rejected as a candidate, or when the factor is full).
          if (o.w[j] != 0.0) {
            EXPECT_NEAR(o.w[j], dual[j], tol);
          }
        }
      }

      // INDEX is a permutation with the positive columns first, and the
      // passive columns form an upper triangle in the transformed A.
      std::vector<int> sorted = o.index;
      std::sort(sorted.begin(), sorted.end());
      for (int j = 0; j < p.n; ++j) EXPECT_EQ(sorted[j], j + 1);
      const int npos = static_cast<int>(std::count_if(o.x.begin(), o.x.end(),
                                                      [](double v) { return v > 0; }));
      if (npos > 1) ++nontrivial;
      for (int q = 0; q < npos; ++q) {
        const int col = o.index[q] - 1;
        EXPECT_GT(o.x[col], 0.0) << "position " << q + 1;
        for (int i = q + 1; i < p.m; ++i) EXPECT_EQ(o.a[i + col * p.m], 0.0);
      }

      // A and B were transformed by one orthogonal Q: A^T A and A^T B keep
      // their values.
      for (int s = 0; s < p.n; ++s) {
        for (int t2 = 0; t2 <= p.n; ++t2) {
          Real before = 0, after = 0;
          for (int i = 0; i < p.m; ++i) {
            const double v0 = t2 < p.n ? p.a[i + t2 * p.m] : p.b[i];
            const double v1 = t2 < p.n ? o.a[i + t2 * p.m] : o.b[i];
            before += Real(p.a[i + s * p.m]) * v0;
            after += Real(o.a[i + s * p.m]) * v1;
          }
          EXPECT_NEAR(static_cast<double>(after), static_cast<double>(before), 1e-12 * p.m);
        }
      }
    }
  }
  EXPECT_GT(nontrivial, 50);
}

// Same inputs, same bits: the solver keeps nothing between calls.
TEST(NnlsRandom, RepeatedCallsAgreeExactly) {
  std::mt19937 rng(7u);
  const Problem p = RandomProblem(rng, {8, 12, true});
  const Outcome first = Solve(p);
  const Outcome other = Solve(RandomProblem(rng, {5, 3, false}));
  const Outcome again = Solve(p);
  EXPECT_EQ(first.mode, 1);
  EXPECT_EQ(other.mode, 1);
  EXPECT_EQ(first.x, again.x);
  EXPECT_EQ(first.w, again.w);
  EXPECT_EQ(first.index, again.index);
  EXPECT_EQ(first.rnorm, again.rnorm);
}

// A decaying-exponential kernel, the shape the program hands the solver:
// a two-component synthetic decay is fitted exactly by its own columns.
TEST(NnlsRandom, RecoversNonNegativeMixtureOfKernelColumns) {
  const int m = 30, n = 12;
  Problem p{m, n, std::vector<double>(m * n), std::vector<double>(m)};
  for (int j = 0; j < n; ++j) {
    const double T = std::pow(10.0, -2.0 + 4.0 * j / (n - 1));
    for (int i = 0; i < m; ++i) {
      const double t = std::pow(10.0, -2.0 + 4.0 * i / (m - 1));
      p.a[i + j * m] = std::exp(-t / T);
    }
  }
  for (int i = 0; i < m; ++i) p.b[i] = 0.7 * p.a[i + 3 * m] + 0.3 * p.a[i + 8 * m];
  const Outcome o = Solve(p);
  EXPECT_EQ(o.mode, 1);
  EXPECT_LT(o.rnorm, 1e-10);
  // The fit is exact, so compare the simulated signal, not the amplitudes.
  for (int i = 0; i < m; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += p.a[i + j * m] * o.x[j];
    EXPECT_NEAR(s, p.b[i], 1e-10);
  }
  for (double v : o.x) EXPECT_GE(v, 0.0);
}

}  // namespace
