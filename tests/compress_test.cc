// SVD compression, the compressed problem and the NNLS start, checked
// against truths computed here with plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/fatal.h"
#include "engine/ilt.h"
#include "engine/matrix.h"
#include "front/parameter.h"
#include "tests/largest_alloc.h"

namespace {

// Allocates an r by c matrix and sets each entry from value(i, j); columns form the outer loop, so
// a stateful value such as a random draw fills the matrix column by column.
Matrix Filled(int r, int c, const std::function<double(int, int)>& value) {
  Matrix m;
  m.Allocate(r, c);
  for (int j = 0; j < c; ++j) {
    for (int i = 0; i < r; ++i) m.at(i, j) = value(i, j);
  }
  return m;
}

// Evenly spaced times (i + 1) * tmax / n.
Matrix Times(int n, double tmax) {
  // With n = 4 and tmax = 2 the times are 0.5, 1, 1.5 and 2, so the first time is never zero.
  return Filled(n, 1, [&](int i, int) { return tmax * (i + 1) / n; });
}

// Builds a grid of grid_points values from 1e-3 to 10 with MakeKspace in log spacing, then fills k
// through MakeKernel at the evenly spaced times; with 50 grid points the "inf" types used below
// yield 51 columns.
Matrix Kernel(int points, double tmax, const char* type, int grid_points = 50) {
  Matrix grid;
  MakeKspace(1e-3, 10, grid_points, grid, "log");
  Matrix k;
  MakeKernel(Times(points, tmax), grid, type, k);
  return k;
}

// The fixed seed makes every run see the same entries, so the counts and tolerances below are
// reproducible.
Matrix Random(int r, int c, unsigned seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  return Filled(r, c, [&](int, int) { return u(gen); });
}

// A^T B with plain loops.
Matrix TransTimes(const Matrix& A, const Matrix& B) {
  // Gives an A.cols by B.cols result; A and B must have the same number of rows.
  return Filled(A.cols, B.cols, [&](int i, int j) {
    double s = 0;
    for (int k = 0; k < A.rows; ++k) s += A.at(k, i) * B.at(k, j);
    return s;
  });
}

// A B with plain loops.
Matrix Times(const Matrix& A, const Matrix& B) {
  // Gives an A.rows by B.cols result; A.cols must equal B.rows.
  return Filled(A.rows, B.cols, [&](int i, int j) {
    double s = 0;
    for (int k = 0; k < A.cols; ++k) s += A.at(i, k) * B.at(k, j);
    return s;
  });
}

// Largest absolute entry, or 0 for an empty matrix; it scales the tolerances below.
double MaxAbs(const Matrix& A) {
  double m = 0;
  for (double v : A.data) m = std::max(m, std::fabs(v));
  return m;
}

// K f with plain loops.
std::vector<double> Apply(const Matrix& K, const std::vector<double>& f) {
  // f must hold at least K.cols entries; y starts at zero and gathers each column's contribution.
  std::vector<double> y(K.rows, 0.0);
  for (int j = 0; j < K.cols; ++j) {
    for (int i = 0; i < K.rows; ++i) y[i] += K.at(i, j) * f[j];
  }
  return y;
}

// Runs a compression stage, returning what it printed; a FatalError's text
// goes to *fatal (left empty when none is thrown).
std::string Printed(const std::function<void()>& call, std::string* fatal = nullptr) {
  // stdout is flushed before the capture is read on both paths, so buffered printf-style output is
  // not lost; without a fatal pointer a throw is recorded as a test failure, but the text printed
  // so far is still returned.
  testing::internal::CaptureStdout();
  try {
    call();
  } catch (const FatalError& e) {
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    if (fatal != nullptr) *fatal = e.what();
    else ADD_FAILURE() << "unexpected FatalError: " << e.what();
    return out;
  }
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// -------------------------------------------------------------- SvdCompress

struct TruncationCase {
  const char* name;
  int rows, cols;
  // Only the first diagonal.size() diagonal positions get values, so a wide kernel still has a
  // well-defined set of singular values.
  std::vector<double> diagonal;  // placed at (k, k); the rest is zero
  double sfactor;
  int kept;
};

// The rows expect a value to survive only when it is strictly greater than sfactor times the
// largest one: with 1, 0.5, 0.25 and 0.125 and sfactor 0.25 the bound is 0.25, so 0.25 is dropped
// and 2 are kept, while just below 0.25 three are kept; any comparison with NaN is false, so a NaN
// sfactor keeps none.
TEST(SvdCompress, TruncationTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> halves = {1, 0.5, 0.25, 0.125};
  const std::vector<TruncationCase> cases = {
      {"value equal to the threshold is dropped", 6, 4, halves, 0.25, 2},
      {"value just above the threshold is kept", 6, 4, halves, std::nextafter(0.25, 0.0), 3},
      {"unsorted diagonal, equal dropped", 6, 4, {0.25, 1, 0.125, 0.5}, 0.25, 2},
      {"sfactor 0 keeps every positive value", 6, 4, {1, 0.5, 0, 0}, 0.0, 2},
      {"sfactor 0 on full rank keeps all", 6, 4, halves, 0.0, 4},
      {"negative sfactor keeps all, zeros too", 6, 4, {1, 0.5, 0, 0}, -0.5, 4},
      {"sfactor 1 keeps none", 6, 4, halves, 1.0, 0},
      {"sfactor above 1 keeps none", 6, 4, halves, 2.5, 0},
      {"NaN sfactor keeps none", 6, 4, halves, nan, 0},
      {"all-zero kernel keeps none", 6, 4, {0, 0, 0, 0}, 1e-4, 0},
      {"all-zero kernel, sfactor 0", 6, 4, {0, 0, 0, 0}, 0.0, 0},
      {"all-zero kernel, negative sfactor", 6, 4, {0, 0, 0, 0}, -1.0, 0},
      {"ties with the largest are kept", 8, 3, {1, 1, 1}, 0.5, 3},
      {"wide kernel keeps at most its rows", 5, 50, {1, 0.9, 0.8, 0.7, 0.6}, -1.0, 5},
      {"wide kernel, sfactor 0", 5, 50, {1, 0.9, 0.8, 0.7, 0.6}, 0.0, 5},
      {"tall kernel keeps at most its columns", 50, 3, {2, 1, 0.5}, -1.0, 3},
  };
  for (const TruncationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix kernel = Filled(c.rows, c.cols, [&](int i, int j) {
      return i == j && i < static_cast<int>(c.diagonal.size()) ? c.diagonal[i] : 0.0;
    });
    Matrix U, S, Vt;
    SvdCompress(kernel, U, S, Vt, c.sfactor);
    // The count is asserted first, so the loops below never index past the kept size.
    ASSERT_EQ(S.rows, c.kept);
    EXPECT_EQ(S.cols, c.kept);
    EXPECT_EQ(U.rows, c.rows);
    EXPECT_EQ(U.cols, c.kept);
    EXPECT_EQ(Vt.rows, c.kept);
    EXPECT_EQ(Vt.cols, c.cols);
    // The storage sizes must match the kept count, so no extra columns or rows remain in the
    // vectors.
    EXPECT_EQ(U.data.size(), static_cast<std::size_t>(c.rows) * c.kept);
    EXPECT_EQ(Vt.data.size(), static_cast<std::size_t>(c.kept) * c.cols);
    // The singular values of a diagonal matrix are its entries, sorted.
    std::vector<double> sorted = c.diagonal;
    // Reverse iterators sort the copy in descending order, the order the kept values are expected
    // in.
    std::sort(sorted.rbegin(), sorted.rend());
    for (int k = 0; k < c.kept; ++k) {
      for (int l = 0; l < c.kept; ++l) EXPECT_EQ(S.at(k, l), k == l ? sorted[k] : 0.0);
    }
  }
}

TEST(SvdCompress, CountNeverExceedsTheSmallerSide) {
  struct Case {
    int rows, cols;
    const char* type;
  };
  for (const Case& c : std::vector<Case>{{5, 50, "T2"}, {50, 5, "T2"}, {3, 51, "T1inf"}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " " + c.type);
    // For the T1inf case the grid has 50 points and the kernel gains one column, so c.cols equals
    // the kernel's width.
    const Matrix grid = Filled(c.cols - (c.cols == 51), 1,
                               [](int j, int) { return std::pow(10.0, -3 + 0.1 * j); });
    Matrix kernel;
    MakeKernel(Times(c.rows, 2.0), grid, c.type, kernel);
    // A negative sfactor should keep every value, so that row requires the count to equal the
    // smaller side exactly.
    for (double sfactor : {-1.0, 0.0, 1e-12}) {
      Matrix U, S, Vt;
      SvdCompress(kernel, U, S, Vt, sfactor);
      EXPECT_LE(S.rows, std::min(c.rows, c.cols)) << "sfactor " << sfactor;
      if (sfactor < 0) {
        EXPECT_EQ(S.rows, std::min(c.rows, c.cols));
      }
    }
  }
}

TEST(SvdCompress, HandWorkedSingularValues) {
  // [[3, 0], [0, -4], [0, 0]]: singular values 4 and 3.
  const Matrix kernel = Filled(3, 2, [](int i, int j) {
    return i == 0 && j == 0 ? 3.0 : (i == 1 && j == 1 ? -4.0 : 0.0);
  });
  Matrix U, S, Vt;
  // An sfactor of 0 keeps both values, since each one is positive.
  SvdCompress(kernel, U, S, Vt, 0.0);
  ASSERT_EQ(S.rows, 2);
  // The values come out in descending order, 4 before 3, so the first kept pair belongs to the
  // second axis.
  EXPECT_DOUBLE_EQ(S.at(0, 0), 4.0);
  EXPECT_DOUBLE_EQ(S.at(1, 1), 3.0);
  // The first left vector is +-e2, the first right vector +-e2.
  EXPECT_DOUBLE_EQ(std::fabs(U.at(1, 0)), 1.0);
  EXPECT_DOUBLE_EQ(std::fabs(Vt.at(0, 1)), 1.0);
}

TEST(SvdCompress, KeptFactorsReproduceTheKernel) {
  struct Case {
    int rows;
    const char* type;
    int grid_points;
  };
  for (const Case& c : std::vector<Case>{{40, "T2", 30}, {64, "T1inf", 20}, {12, "D", 50}}) {
    SCOPED_TRACE(c.type);
    const Matrix kernel = Kernel(c.rows, 2.0, c.type, c.grid_points);
    const Matrix before = kernel;
    Matrix U, S, Vt;
    SvdCompress(kernel, U, S, Vt, 1e-6);
    EXPECT_EQ(kernel.data, before.data);  // the kernel is only read
    const int r = S.rows;
    ASSERT_GT(r, 0);
    // The largest singular value scales every tolerance, so the checks are relative to the
    // kernel's size.
    const double scale = S.at(0, 0);

    // U^T K = S Vt, and U, Vt have orthonormal columns / rows.
    const Matrix UtK = TransTimes(U, kernel);
    const Matrix SVt = Times(S, Vt);
    ASSERT_EQ(UtK.rows, r);
    ASSERT_EQ(SVt.rows, r);
    for (std::size_t q = 0; q < UtK.data.size(); ++q) {
      // The check is made in the kept subspace, so it holds whatever the truncation drops.
      ASSERT_NEAR(UtK.data[q], SVt.data[q], 1e-12 * scale) << "element " << q;
    }
    const Matrix UtU = TransTimes(U, U);
    Matrix V;
    // TransTimes(V, V) then equals Vt times its transpose, the inner products of the rows of Vt.
    Transpose(Vt, V);
    const Matrix VtV = TransTimes(V, V);
    for (int a = 0; a < r; ++a) {
      for (int b = 0; b < r; ++b) {
        EXPECT_NEAR(UtU.at(a, b), a == b ? 1.0 : 0.0, 1e-12);
        EXPECT_NEAR(VtV.at(a, b), a == b ? 1.0 : 0.0, 1e-12);
      }
    }
    // Singular values descend and the first dropped one is at most 1e-6 of
    // the largest, so U S Vt matches K to that order.
    for (int k = 1; k < r; ++k) EXPECT_LE(S.at(k, k), S.at(k - 1, k - 1));
    // approx is U S Vt, the kernel rebuilt from the kept factors only.
    const Matrix approx = Times(U, SVt);
    EXPECT_LE(MaxAbs(Filled(kernel.rows, kernel.cols,
                            [&](int i, int j) { return approx.at(i, j) - kernel.at(i, j); })),
              1e-5 * scale);
  }
}

TEST(SvdCompress, LongDecayNeverAllocatesDataSquared) {
  // A long CPMG-like decay: R x R doubles would be 3.2 GB.
  const int R = 20000;
  const int C = 50;
  // The kernel itself holds 20000 times 50 doubles, about 8 MB.
  const Matrix kernel = Kernel(R, 1.0, "T2", C);

  // The counter sees std::vector storage.
  g_largest_alloc = 0;
  { std::vector<double> probe(12345); }
  ASSERT_GE(g_largest_alloc.load(), 12345 * sizeof(double));

  g_largest_alloc = 0;
  Matrix U, S, Vt;
  SvdCompress(kernel, U, S, Vt, 1e-4);
  const std::size_t largest = g_largest_alloc.load();
  const std::size_t kernel_bytes = static_cast<std::size_t>(R) * C * sizeof(double);
  // No single allocation may exceed the kernel itself, and none may come near an R by R square, 32
  // MB at one hundredth of its size.
  EXPECT_LE(largest, kernel_bytes) << "largest allocation " << largest << " bytes";
  EXPECT_LT(largest, static_cast<std::size_t>(R) * R * sizeof(double) / 100);
  ASSERT_GT(S.rows, 0);
  EXPECT_EQ(U.rows, R);
  EXPECT_EQ(U.cols, S.rows);

  // The whole 1D compression stays within the same bound.
  const Matrix Iexp = Random(R, 1, 7);
  Parameter p;
  p.sfactor = 1e-4;
  Matrix K2, K, m;
  g_largest_alloc = 0;
  // Printed swallows the stage messages so that they do not clutter the test log.
  Printed([&] { Compress1D(kernel, Iexp, &p, K2, K, m); });
  EXPECT_LE(g_largest_alloc.load(), kernel_bytes);
  EXPECT_EQ(K.rows, S.rows);
  EXPECT_EQ(m.rows, S.rows);
}

TEST(SvdCompress, EmptyKernelKeepsNone) {
  // A 0 by 5 and a 5 by 0 kernel: no value is kept, yet U and Vt keep the input's outer sizes.
  for (const auto& shape : std::vector<std::pair<int, int>>{{0, 5}, {5, 0}}) {
    Matrix kernel;
    kernel.Allocate(shape.first, shape.second);
    Matrix U, S, Vt;
    SvdCompress(kernel, U, S, Vt, 1e-4);
    EXPECT_EQ(S.rows, 0);
    EXPECT_EQ(U.rows, shape.first);
    EXPECT_EQ(U.cols, 0);
    EXPECT_EQ(Vt.cols, shape.second);
  }
}

// ---------------------------------------------------------- 2D compression

struct Case2D {
  const char* name;
  const char* type1;
  const char* type2;
  // A value of -1 skips the count check for types whose kept counts are not pinned down.
  int r1, r2;  // expected kept counts, or -1 to take what comes
};

void PrintTo(const Case2D& c, std::ostream* os) { *os << c.name; }

class Compress2DTest : public testing::TestWithParam<Case2D> {};

TEST_P(Compress2DTest, CompressedProblemMatchesProjectedFit) {
  const Case2D& c = GetParam();
  const int DX = 32, DY = 40;
  const Matrix K1 = Kernel(DX, 3.0, c.type1);
  const Matrix K2 = Kernel(DY, 3.0, c.type2);
  const int C1 = K1.cols, C2 = K2.cols;
  const Matrix Iexp = Random(DX, DY, 11);
  Parameter p;
  p.sfactor = 1e-3;

  Matrix K, m;
  const std::string out = Printed([&] { Compress2D(K1, K2, Iexp, &p, K, m); });

  // The expected bases and counts come from calling SvdCompress again with the same sfactor, which
  // relies on it giving the same result for the same input.
  Matrix U1, S1, V1t, U2, S2, V2t;
  SvdCompress(K1, U1, S1, V1t, p.sfactor);
  SvdCompress(K2, U2, S2, V2t, p.sfactor);
  const int r1 = S1.rows, r2 = S2.rows;
  if (c.r1 >= 0) {
    EXPECT_EQ(r1, c.r1);
  }
  if (c.r2 >= 0) {
    EXPECT_EQ(r2, c.r2);
  }

  // 512 bytes comfortably hold the six lines with their numbers filled in.
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "SVD compressing...\n"
                "   Kernel size (K1): %d*%d\n"
                "   Kernel size (K2): %d*%d\n"
                "Making compress kernel...\n"
                "   Kernel size (K1): %d*%d\n"
                "   Kernel size (K2): %d*%d\n",
                DX, C1, DY, C2, r1, C1, r2, C2);
  // The printed text must match exactly: the original sizes first, then the kept counts next to
  // the unchanged column counts.
  EXPECT_EQ(out, expected);
  EXPECT_EQ(p.K1_original, DX);
  EXPECT_EQ(p.K1_compress, r1);
  EXPECT_EQ(p.K2_original, DY);
  EXPECT_EQ(p.K2_compress, r2);
  ASSERT_EQ(K.rows, r1 * r2);
  ASSERT_EQ(K.cols, C1 * C2);
  ASSERT_EQ(m.rows, r1 * r2);
  ASSERT_EQ(m.cols, 1);

  // m is U1^T Iexp U2 read row by row.
  const Matrix Mc = TransTimes(U1, Times(Iexp, U2));
  for (int a = 0; a < r1; ++a) {
    for (int b = 0; b < r2; ++b) {
      EXPECT_NEAR(m.data[a * r2 + b], Mc.at(a, b), 1e-12 * MaxAbs(Mc)) << a << "," << b;
    }
  }

  // For any f in the layout, K f is U1^T (K1 F K2^T) U2 read row by row.
  const Matrix fr = Random(C1 * C2, 1, 23, 0.0, 1.0);
  const Matrix F = Filled(C1, C2, [&](int i, int j) { return fr.data[i * C2 + j]; });
  Matrix K2t;
  Transpose(K2, K2t);
  // want is U1^T K1 F K2^T U2, the fit projected onto both kept bases.
  const Matrix want = TransTimes(U1, Times(Times(Times(K1, F), K2t), U2));
  const std::vector<double> got = Apply(K, fr.data);
  const double scale = MaxAbs(want);
  for (int a = 0; a < r1; ++a) {
    for (int b = 0; b < r2; ++b) {
      EXPECT_NEAR(got[a * r2 + b], want.at(a, b), 1e-11 * scale) << a << "," << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, Compress2DTest,
    testing::Values(Case2D{"T1_D_6_and_5_kept", "T1", "D", 6, 5},
                    Case2D{"T1inf_first_axis", "T1inf", "D", 6, 5},
                    Case2D{"T2g_T2ginf", "T2g", "T2ginf", -1, -1},
                    Case2D{"T2_T2inf", "T2", "T2inf", -1, -1}),
    [](const testing::TestParamInfo<Case2D>& info) { return std::string(info.param.name); });

// Kernels of 32 by 50 and 40 by 50 keep 6 and 5 values at sfactor 1e-3, so K is 30 by 2500 and m
// has 30 rows.
TEST(Compress2D, SizesOfThe32By40Example) {
  const Matrix K1 = Kernel(32, 3.0, "T1");
  const Matrix K2 = Kernel(40, 3.0, "D");
  const Matrix Iexp = Random(32, 40, 3);
  Parameter p;
  p.sfactor = 1e-3;
  Matrix K, m;
  const std::string out = Printed([&] { Compress2D(K1, K2, Iexp, &p, K, m); });
  EXPECT_EQ(out,
            "SVD compressing...\n"
            "   Kernel size (K1): 32*50\n"
            "   Kernel size (K2): 40*50\n"
            "Making compress kernel...\n"
            "   Kernel size (K1): 6*50\n"
            "   Kernel size (K2): 5*50\n");
  EXPECT_EQ(K.rows, 30);
  EXPECT_EQ(K.cols, 2500);
  EXPECT_EQ(m.rows, 30);
  EXPECT_EQ(p.K1_original, 32);
  EXPECT_EQ(p.K1_compress, 6);
  EXPECT_EQ(p.K2_original, 40);
  EXPECT_EQ(p.K2_compress, 5);
}

TEST(Compress2D, BaselineRowOfT1infMapsThroughTheConstantColumn) {
  // Only the baseline entries f[50 * C2 + j] = beta_j: the fit is the same
  // beta_j at every first-axis time, i.e. ones(DX) (K2 beta)^T.
  const Matrix K1 = Kernel(32, 3.0, "T1inf");
  const Matrix K2 = Kernel(40, 3.0, "T2");
  // Fifty grid columns plus one more, the column that the baseline entries multiply.
  ASSERT_EQ(K1.cols, 51);
  const Matrix Iexp = Random(32, 40, 5);
  Parameter p;
  p.sfactor = 1e-3;
  Matrix K, m;
  Printed([&] { Compress2D(K1, K2, Iexp, &p, K, m); });
  const int C2 = K2.cols;
  ASSERT_EQ(K.cols, 51 * C2);

  std::vector<double> f(K.cols, 0.0);
  std::vector<double> beta(C2);
  // The entries f[50 * C2 + j] sit in the last first-axis column; beta runs from 0.5 for j = 0 to
  // 0.99 for j = 49.
  for (int j = 0; j < C2; ++j) beta[j] = f[50 * C2 + j] = 0.5 + 0.01 * j;
  // The fit ignores the first-axis index, since the baseline adds the same value at every
  // first-axis time.
  const Matrix fit = Filled(32, 40, [&](int, int col) {
    double s = 0;
    for (int j = 0; j < C2; ++j) s += K2.at(col, j) * beta[j];
    return s;
  });
  Matrix U1, S1, V1t, U2, S2, V2t;
  SvdCompress(K1, U1, S1, V1t, p.sfactor);
  SvdCompress(K2, U2, S2, V2t, p.sfactor);
  const Matrix want = TransTimes(U1, Times(fit, U2));
  const std::vector<double> got = Apply(K, f);
  const int r2 = S2.rows;
  for (int a = 0; a < S1.rows; ++a) {
    for (int b = 0; b < r2; ++b) {
      EXPECT_NEAR(got[a * r2 + b], want.at(a, b), 1e-11 * MaxAbs(want));
    }
  }
}

TEST(Compress2D, AxisWithoutKeptValueEndsTheRun) {
  const Matrix K1 = Kernel(32, 3.0, "T1");
  const Matrix K2 = Kernel(40, 3.0, "D");
  // Second-axis times so long that every exp(-t / g) underflows to 0.
  Matrix zero_K2;
  Matrix grid;
  MakeKspace(1e-3, 10, 50, grid, "log");
  MakeKernel(Times(40, 1e6), grid, "T2", zero_K2);
  // Confirms the underflow, so the second case truly presents an all-zero axis.
  ASSERT_EQ(MaxAbs(zero_K2), 0.0);
  const Matrix Iexp = Random(32, 40, 9);

  struct Case {
    const char* name;
    const Matrix* k2;
    double sfactor;
    const char* axis;
  };
  // sfactor 1 keeps nothing even on K1, so the run ends at the first axis; the zero K2 keeps
  // nothing at an ordinary sfactor, so it ends at the second.
  for (const Case& c : {Case{"sfactor 1", &K2, 1.0, "K1"},
                        Case{"second axis all zero", &zero_K2, 1e-4, "K2"}}) {
    SCOPED_TRACE(c.name);
    Parameter p;
    p.sfactor = c.sfactor;
    Matrix K, m;
    std::string fatal;
    const std::string out = Printed([&] { Compress2D(K1, *c.k2, Iexp, &p, K, m); }, &fatal);
    // Only the first stage's lines appear, so the run stops before "Making compress kernel...".
    EXPECT_EQ(out,
              "SVD compressing...\n"
              "   Kernel size (K1): 32*50\n"
              "   Kernel size (K2): 40*50\n");
    // The message must name the failing axis and the option that controls truncation, and end in a
    // newline.
    EXPECT_NE(fatal.find(std::string("kernel ") + c.axis), std::string::npos) << fatal;
    EXPECT_NE(fatal.find("--sfactor"), std::string::npos) << fatal;
    EXPECT_EQ(fatal.back(), '\n');
  }
}

// ---------------------------------------------------------- 1D compression

TEST(Compress1D, CompressedProblemMatchesProjectedFit) {
  const int DX = 64;
  const Matrix K1 = Kernel(DX, 2.0, "T2inf");
  ASSERT_EQ(K1.cols, 51);
  const Matrix Iexp = Random(DX, 1, 31);
  Parameter p;
  p.sfactor = 1e-4;
  // The -7 markers let the checks below confirm that the 1D path leaves the second-axis fields
  // unchanged.
  p.K2_original = -7;
  p.K2_compress = -7;
  Matrix K2, K, m;
  const std::string out = Printed([&] { Compress1D(K1, Iexp, &p, K2, K, m); });

  Matrix U1, S1, V1t;
  SvdCompress(K1, U1, S1, V1t, p.sfactor);
  const int r1 = S1.rows;
  ASSERT_GT(r1, 0);
  EXPECT_EQ(out, "Making compress kernel...\n   Kernel size (K1): " + std::to_string(r1) +
                     "*51\n");
  EXPECT_EQ(K2.cols, 1);  // sizes the one-entry baseline list
  EXPECT_EQ(K2.rows, 0);
  EXPECT_EQ(p.K1_original, DX);
  EXPECT_EQ(p.K1_compress, r1);
  EXPECT_EQ(p.K2_original, -7);
  EXPECT_EQ(p.K2_compress, -7);
  ASSERT_EQ(K.rows, r1);
  ASSERT_EQ(K.cols, 51);
  ASSERT_EQ(m.rows, r1);
  ASSERT_EQ(m.cols, 1);

  // In 1D, m is simply U1^T Iexp.
  const Matrix want_m = TransTimes(U1, Iexp);
  for (int a = 0; a < r1; ++a) EXPECT_NEAR(m.data[a], want_m.data[a], 1e-12 * MaxAbs(want_m));

  const Matrix f = Random(51, 1, 41, 0.0, 1.0);
  // want is U1^T K1 f, the projected fit for a random non-negative f.
  const Matrix want = TransTimes(U1, Times(K1, f));
  const std::vector<double> got = Apply(K, f.data);
  for (int a = 0; a < r1; ++a) EXPECT_NEAR(got[a], want.data[a], 1e-12 * MaxAbs(want));
}

TEST(Compress1D, NoKeptValueEndsTheRun) {
  const Matrix K1 = Kernel(64, 2.0, "T2");
  const Matrix Iexp = Random(64, 1, 2);
  Parameter p;
  // An sfactor of 2 keeps no value, so only the stage header is printed before the throw.
  p.sfactor = 2.0;
  Matrix K2, K, m;
  std::string fatal;
  const std::string out = Printed([&] { Compress1D(K1, Iexp, &p, K2, K, m); }, &fatal);
  EXPECT_EQ(out, "Making compress kernel...\n");
  EXPECT_NE(fatal.find("--sfactor"), std::string::npos) << fatal;
}

// ------------------------------------------------------------------ Calcf0

// Kuhn-Tucker conditions of min ||K f - m||, f >= 0, with g = K^T (K f - m):
// f >= 0, g >= 0 where f = 0, g = 0 where f > 0.
void ExpectKuhnTucker(const Matrix& K, const Matrix& m, const std::vector<double>& f) {
  ASSERT_EQ(f.size(), static_cast<std::size_t>(K.cols));
  std::vector<double> res = Apply(K, f);
  for (int i = 0; i < K.rows; ++i) res[i] -= m.data[i];
  double knorm = 0, mnorm = 0, fnorm = 0;
  for (double v : K.data) knorm += v * v;
  for (int i = 0; i < K.rows; ++i) mnorm += m.data[i] * m.data[i];
  for (double v : f) fnorm += v * v;
  knorm = std::sqrt(knorm);
  // The tolerance scales with norm(K) times (norm(m) + norm(K) norm(f)), a bound on the size of g
  // for these norms, shrunk by 1e-9.
  const double tol = 1e-9 * knorm * (std::sqrt(mnorm) + knorm * std::sqrt(fnorm));
  int positive = 0;
  for (int j = 0; j < K.cols; ++j) {
    double g = 0;
    for (int i = 0; i < K.rows; ++i) g += K.at(i, j) * res[i];
    ASSERT_GE(f[j], 0.0) << "entry " << j;
    if (f[j] > 0) {
      ++positive;
      EXPECT_NEAR(g, 0.0, tol) << "entry " << j << " f=" << f[j];
    } else {
      EXPECT_GE(g, -tol) << "entry " << j;
    }
  }
  // At least one positive entry is also demanded, so an all-zero f cannot pass.
  EXPECT_GT(positive, 0);
}

TEST(Calcf0, HandWorkedProblem) {
  // K = [[1, 0], [0, 1], [1, 1]], m = (1, -1, 0): the unconstrained solution
  // is (1, -1); with f >= 0 it is (0.5, 0).
  const Matrix K = Filled(3, 2, [](int i, int j) { return i == 2 || i == j ? 1.0 : 0.0; });
  Matrix m;
  m.Allocate(3, 1);
  m.data = {1, -1, 0};
  // f starts at -99, so any entry the call fails to write would break the checks.
  std::vector<double> f(2, -99.0);
  Calcf0(K, m, f);
  EXPECT_NEAR(f[0], 0.5, 1e-15);
  // The constrained entry must be exactly zero, not merely small.
  EXPECT_EQ(f[1], 0.0);
}

TEST(Calcf0, SolvesTheCompressedProblemAndLeavesItAlone) {
  // Synthetic 2D data from two peaks of a known non-negative distribution.
  const Matrix K1 = Kernel(32, 3.0, "T2");
  const Matrix K2 = Kernel(40, 3.0, "T2");
  const int C1 = K1.cols, C2 = K2.cols;
  Matrix F;
  F.Allocate(C1, C2);
  // Two peaks of the distribution, at grid cells (20, 30) and (35, 12).
  F.at(20, 30) = 1.0;
  F.at(35, 12) = 0.6;
  Matrix K2t;
  Transpose(K2, K2t);
  // Iexp is K1 F K2^T plus uniform noise within plus or minus 1e-3.
  Matrix Iexp = Times(Times(K1, F), K2t);
  const Matrix noise = Random(32, 40, 13, -1e-3, 1e-3);
  for (std::size_t q = 0; q < Iexp.data.size(); ++q) Iexp.data[q] += noise.data[q];

  Parameter p;
  p.sfactor = 1e-4;
  Matrix K, m;
  Printed([&] { Compress2D(K1, K2, Iexp, &p, K, m); });
  const Matrix K_before = K;
  const Matrix m_before = m;

  // f starts at -1, which the non-negativity check rejects, so every entry must be written.
  std::vector<double> f(K.cols, -1.0);
  Calcf0(K, m, f);
  EXPECT_EQ(K.data, K_before.data);
  EXPECT_EQ(m.data, m_before.data);
  ExpectKuhnTucker(K, m, f);
}

TEST(Calcf0, KuhnTuckerOnRandomProblems) {
  struct Case {
    int rows, cols;
    unsigned seed;
  };
  // Tall, wide and square problems, each with its own seed.
  for (const Case& c : std::vector<Case>{{40, 10, 1}, {10, 40, 2}, {25, 25, 3}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const Matrix K = Random(c.rows, c.cols, c.seed);
    const Matrix m = Random(c.rows, 1, c.seed + 100);
    const Matrix K_before = K;
    const Matrix m_before = m;
    // Starting at 7.0 shows that the result does not rest on a zeroed f.
    std::vector<double> f(c.cols, 7.0);
    Calcf0(K, m, f);
    EXPECT_EQ(K.data, K_before.data);
    EXPECT_EQ(m.data, m_before.data);
    ExpectKuhnTucker(K, m, f);
  }
}

}  // namespace
