// Grids and kernels: grid spacing, refused grids, and every data type's
// element formula written out independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/fatal.h"
#include "engine/ilt.h"
#include "engine/matrix.h"
#include "front/command.h"
#include "tests/test_util.h"

namespace {

using test_util::Column;

// The FatalError text of a call, or "(no error)".
std::string FatalText(const std::function<void()>& call) {
  // Only FatalError is caught, so any other exception still escapes and fails the test; a call
  // that returns normally yields "(no error)", which no expected message equals.
  try {
    call();
  } catch (const FatalError& e) {
    // what() is copied into the returned std::string here, while the exception object still
    // exists.
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------- grids

struct GridCase {
  const char* name;
  double min, max;
  int num;
  const char* space;
  // Must hold at least num values, since the check indexes expected[i] for every i below num.
  std::vector<double> expected;
};

TEST(MakeKspace, GridPoints) {
  // Linear points step by (max - min) / (num - 1); for "linear downward" that is (0.1 - 10) / 3 =
  // -3.3, giving 10, 6.7, 3.4, 0.1. Log points step by a fixed ratio, which is 10 for 1e-3 to 1 in
  // 4 points.
  const std::vector<GridCase> cases = {
      {"linear 2 points", 1, 3, 2, "linear", {1, 3}},
      {"linear 5 points", 1, 3, 5, "linear", {1, 1.5, 2, 2.5, 3}},
      {"log 3 points", 0.01, 1, 3, "log", {0.01, 0.1, 1}},
      {"log 4 points over 3 decades", 1e-3, 1, 4, "log", {1e-3, 1e-2, 1e-1, 1}},
      {"linear downward", 10, 0.1, 4, "linear", {10, 6.7, 3.4, 0.1}},
      {"log downward", 10, 0.1, 3, "log", {10, 1, 0.1}},
      {"linear through zero", -1, 1, 3, "linear", {-1, 0, 1}},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix grid;
    MakeKspace(c.min, c.max, c.num, grid, c.space);
    ASSERT_EQ(grid.rows, c.num);
    ASSERT_EQ(grid.cols, 1);
    for (int i = 0; i < c.num; ++i) {
      // The tolerance is relative plus a tiny absolute term, so the exact 0 in "linear through
      // zero" still gets a margin of 1e-15 instead of none.
      EXPECT_NEAR(grid.data[i], c.expected[i], 1e-12 * std::fabs(c.expected[i]) + 1e-15)
          << "point " << i;
    }
  }
}

TEST(MakeKspace, LinearGridStartsExactlyAtMin) {
  Matrix grid;
  MakeKspace(0.3, 7.1, 11, grid, "linear");
  // Exact comparison: the first point must be min itself, not a value within rounding of it.
  EXPECT_EQ(grid.data[0], 0.3);
}

TEST(MakeKspace, LogGridIsEquallySpacedInDecades) {
  Matrix grid;
  MakeKspace(1e-4, 10, 50, grid, "log");
  ASSERT_EQ(grid.rows, 50);
  // 50 points span log10(10 / 1e-4) = 5 decades in 49 steps, so each neighbour ratio is 10^(5/49),
  // about 1.265.
  const double ratio = std::pow(10.0, 5.0 / 49.0);
  for (int i = 1; i < 50; ++i) EXPECT_NEAR(grid.data[i] / grid.data[i - 1], ratio, 1e-12);
  EXPECT_NEAR(grid.data[49], 10.0, 1e-12);
}

TEST(MakeKspace, BadKeywordPrintsMessageThenUsage) {
  // Message and usage text share one line: the message has no line end.
  for (const char* space : {"lin", "Log", "LINEAR", "log ", " log", "linear2", ""}) {
    SCOPED_TRACE(std::string("space '") + space + "'");
    Matrix grid;
    const std::string text = FatalText([&] { MakeKspace(0.01, 1, 5, grid, space); });
    EXPECT_EQ(text, std::string("Kernel space ") + space + " is strange." + UsageText());
  }
  Matrix grid;
  const std::string text = FatalText([&] { MakeKspace(0.01, 1, 5, grid, "lin"); });
  // Checks the join itself: "strange." runs straight into the first usage line.
  const std::string head = "Kernel space lin is strange.Usage: turvek [options] infile.int\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
}

TEST(MakeKspace, BadKeywordWinsOverBadCount) {
  Matrix grid;
  const std::string text = FatalText([&] { MakeKspace(0.01, 1, 1, grid, "lin"); });
  // num = 1 would be refused on its own; rfind(..., 0) == 0 checks that the keyword message comes
  // first.
  EXPECT_EQ(text.rfind("Kernel space lin is strange.", 0), 0u) << text;
}

struct RefusedGrid {
  const char* name;
  double min, max;
  int num;
  const char* space;
};

TEST(MakeKspace, RefusesGridsItCannotBuild) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<RefusedGrid> cases = {
      {"one point, log", 0.01, 1, 1, "log"},
      {"one point, linear", 1, 3, 1, "linear"},
      {"no points", 1, 3, 0, "linear"},
      {"negative count", 0.01, 1, -5, "log"},
      {"log min zero", 0, 1, 10, "log"},
      {"log min negative", -1, 1, 10, "log"},
      {"log max zero", 0.01, 0, 10, "log"},
      {"log max negative", 0.01, -3, 10, "log"},
      {"log min NaN", nan, 1, 10, "log"},
      {"log max infinite", 0.01, inf, 10, "log"},
      {"linear min NaN", nan, 1, 10, "linear"},
      {"linear max -inf", 0, -inf, 10, "linear"},
  };
  for (const RefusedGrid& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix grid;
    // A non-empty grid lets the checks below see that a refusal leaves the output untouched.
    grid.Allocate(3, 1);
    const std::string text = FatalText([&] { MakeKspace(c.min, c.max, c.num, grid, c.space); });
    // ASSERT returns from the whole test, so one accepted grid skips the remaining cases.
    ASSERT_NE(text, "(no error)");
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The message points at the options to change.
    EXPECT_NE(text.find("--TX"), std::string::npos) << text;
    // Refused before any work: the record is left as it was.
    EXPECT_EQ(grid.rows, 3);
    EXPECT_EQ(grid.data.size(), 3u);
  }
}

TEST(MakeKspace, LinearGridMayTouchZeroAndGoNegative) {
  Matrix grid;
  MakeKspace(0, -2, 3, grid, "linear");
  // Step (-2 - 0) / 2 = -1: linear grids accept zero and negative values, unlike log grids.
  EXPECT_EQ(grid.data, (std::vector<double>{0, -1, -2}));
}

// -------------------------------------------------------------- kernels

struct KernelCase {
  const char* type;
  bool baseline;
  // Baseline types get one extra column of ones after the grid columns.
  std::function<double(double, double)> element;  // of time t and grid value g
};

// T1p shares the decay formula with T2, and each "inf" type reuses its base formula with a
// baseline column added.
std::vector<KernelCase> AllTypes() {
  auto inversion = [](double t, double g) { return 1.0 - 2.0 * std::exp(-t / g); };
  auto decay = [](double t, double g) { return std::exp(-t / g); };
  auto gauss = [](double t, double g) { return std::exp(-0.5 * (t / g) * (t / g)); };
  auto diffusion = [](double t, double g) { return std::exp(-t * g); };
  return {
      {"T1", false, inversion},   {"T1inf", true, inversion}, {"T1p", false, decay},
      {"T2", false, decay},       {"T2inf", true, decay},     {"T2g", false, gauss},
      {"T2ginf", true, gauss},    {"D", false, diffusion},
  };
}

TEST(MakeKernel, EveryTypeFollowsItsFormula) {
  const Matrix t = Column({0.0, 0.05, 0.5, 2.0, 9.0});
  const Matrix grid = Column({0.1, 1.0, 3.0});
  for (const KernelCase& c : AllTypes()) {
    SCOPED_TRACE(c.type);
    Matrix k;
    MakeKernel(t, grid, c.type, k);
    ASSERT_EQ(k.rows, 5);
    ASSERT_EQ(k.cols, c.baseline ? 4 : 3);
    // The kernel is dense, with exactly rows * cols elements.
    ASSERT_EQ(k.data.size(), static_cast<std::size_t>(k.rows * k.cols));
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 5; ++i) {
        const double want = c.element(t.data[i], grid.data[j]);
        // Column-major storage: element (i, j) sits at i + j * 5, so t = 0.5 (i = 2) and g = 3 (j
        // = 2) land at index 12.
        EXPECT_NEAR(k.data[i + j * 5], want, 1e-14 * std::max(1.0, std::fabs(want)))
            << "t=" << t.data[i] << " g=" << grid.data[j];
      }
    }
    if (c.baseline) {
      // The baseline column follows the 3 grid columns, at index 3.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(k.at(i, 3), 1.0) << "row " << i;
    }
    EXPECT_EQ(HasBaselineColumn(c.type), c.baseline);
  }
}

TEST(MakeKernel, HandWorkedValues) {
  // t / g = 1 and t * g = 1 at t = 2, g = 2 and g = 0.5.
  const Matrix t = Column({2.0});
  const Matrix grid = Column({2.0, 0.5});
  const double e1 = 0.36787944117144233;  // exp(-1)
  struct Case {
    const char* type;
    double at_g2, at_g05;
  };
  // 0.01831563888873418 is exp(-4): T1 at g = 0.5 has t / g = 4 and D at g = 2 has t * g = 4. T2g
  // gives exp(-0.5) at g = 2 and exp(-8) at g = 0.5.
  const std::vector<Case> cases = {
      {"T1", 1 - 2 * e1, 1 - 2 * 0.01831563888873418},
      {"T2", e1, 0.01831563888873418},
      {"T2g", 0.6065306597126334, 0.00033546262790251185},
      {"D", 0.01831563888873418, e1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Matrix k;
    MakeKernel(t, grid, c.type, k);
    EXPECT_NEAR(k.at(0, 0), c.at_g2, 1e-15);
    EXPECT_NEAR(k.at(0, 1), c.at_g05, 1e-15);
  }
}

TEST(MakeKernel, T1infOn64PointsAnd50GridPoints) {
  Matrix t;
  t.Allocate(64, 1);
  // Times grow quadratically, from 1e-3 up to 4.096, so they are not evenly spaced.
  for (int i = 0; i < 64; ++i) t.data[i] = 1e-3 * (i + 1) * (i + 1);
  Matrix grid;
  MakeKspace(1e-4, 10, 50, grid, "log");

  Matrix k;
  MakeKernel(t, grid, "T1inf", k);
  ASSERT_EQ(k.rows, 64);
  // 50 grid columns plus 1 baseline column.
  ASSERT_EQ(k.cols, 51);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(k.at(i, 50), 1.0);
  EXPECT_DOUBLE_EQ(k.at(10, 20), 1.0 - 2.0 * std::exp(-t.data[10] / grid.data[20]));

  Matrix plain;
  MakeKernel(t, grid, "T1", plain);
  EXPECT_EQ(plain.rows, 64);
  EXPECT_EQ(plain.cols, 50);
  // The grid columns agree; only the baseline column is added.
  for (int j = 0; j < 50; ++j) {
    // Exact equality: both kernels apply the same formula to the same inputs.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(plain.at(i, j), k.at(i, j));
  }
}

TEST(MakeKernel, TimeZero) {
  const Matrix t = Column({0.0, 0.0});
  const Matrix grid = Column({1e-3, 1.0, 250.0});
  const std::vector<std::pair<const char*, double>> cases = {
      {"T1", -1.0}, {"T2", 1.0}, {"T1p", 1.0}, {"T2g", 1.0}, {"D", 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Matrix k;
    MakeKernel(t, grid, c.first, k);
    // At t = 0 every exponential is exactly 1 for any g, so T1 gives 1 - 2 = -1 and the other
    // types give 1, with no tolerance.
    for (double v : k.data) EXPECT_EQ(v, c.second);
  }
}

TEST(MakeKernel, UnknownTypeIsRefusedWithUsage) {
  const Matrix t = Column({0.1, 0.2});
  const Matrix grid = Column({1.0, 2.0});
  for (const char* type : {"t1", "T2 ", "T1INF", "d", "T2ginf2", "", "T3"}) {
    SCOPED_TRACE(std::string("type '") + type + "'");
    Matrix k;
    const std::string text = FatalText([&] { MakeKernel(t, grid, type, k); });
    EXPECT_EQ(text, std::string("Kernel type ") + type + " is strange." + UsageText());
    // The refusal comes before any allocation, so the output matrix stays empty.
    EXPECT_EQ(k.rows, 0);
    EXPECT_TRUE(k.data.empty());
  }
}

TEST(MakeKernel, BaselineColumnOnlyForTheInfTypes) {
  // Variants of the baseline names that differ in case or spacing must not count as baseline
  // types.
  for (const char* type : {"T1", "T1p", "T2", "T2g", "D", "t1inf", "T1inf ", ""}) {
    EXPECT_FALSE(HasBaselineColumn(type)) << type;
  }
}

}  // namespace
