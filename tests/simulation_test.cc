// CalcSim / CalcSim1D: the simulated decay, the baseline list and sigma_opt,
// checked against plain-loop products on small integer-valued problems (whose
// sums are exact in double, so equality can be asserted).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/ilt.h"
#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"

namespace {

// rows x cols with small integer entries that depend on i, j and a seed; the
// last column is 1.0 when `constant_column` is set, as in a baseline kernel.
Matrix IntKernel(int rows, int cols, int seed, bool constant_column) {
  Matrix k;
  k.Allocate(rows, cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) k.at(i, j) = static_cast<double>((i * 3 + j * 5 + seed) % 7 - 2);
  }
  if (constant_column && cols > 0) {
    for (int i = 0; i < rows; ++i) k.at(i, cols - 1) = 1.0;
  }
  return k;
}

std::vector<double> IntDistribution(int n, int seed) {
  std::vector<double> f(n);
  for (int k = 0; k < n; ++k) f[k] = static_cast<double>((k * 7 + seed) % 5);
  return f;
}

// Isim(a, b) = sum_i sum_j K1(a, i) f[i * K2.cols + j] K2(b, j), by plain loops.
Matrix LoopSim2D(const Matrix& K1, const Matrix& K2, const std::vector<double>& f) {
  Matrix s;
  s.Allocate(K1.rows, K2.rows);
  for (int a = 0; a < K1.rows; ++a) {
    for (int b = 0; b < K2.rows; ++b) {
      double sum = 0.0;
      for (int i = 0; i < K1.cols; ++i) {
        for (int j = 0; j < K2.cols; ++j) sum += K1.at(a, i) * f[i * K2.cols + j] * K2.at(b, j);
      }
      s.at(a, b) = sum;
    }
  }
  return s;
}

Matrix LoopSim1D(const Matrix& K1, const std::vector<double>& f) {
  Matrix s;
  s.Allocate(K1.rows, 1);
  for (int a = 0; a < K1.rows; ++a) {
    double sum = 0.0;
    for (int i = 0; i < K1.cols; ++i) sum += K1.at(a, i) * f[i];
    s.data[a] = sum;
  }
  return s;
}

double LoopRms(const Matrix& a, const Matrix& b) {
  double ss = 0.0;
  for (std::size_t k = 0; k < a.data.size(); ++k) ss += (a.data[k] - b.data[k]) * (a.data[k] - b.data[k]);
  return std::sqrt(ss / static_cast<double>(a.data.size()));
}

struct BaselineCase {
  std::string type;
  bool has_column;  // the kernel of this type ends in the constant column
};

const std::vector<BaselineCase> kBaselineCases = {
    {"T1", false},   {"T1inf", true}, {"T1p", false},  {"T2", false},
    {"T2inf", true}, {"T2g", false},  {"T2ginf", true}, {"D", false},
    // Keywords are whole, case-sensitive strings.
    {"T1inf ", false}, {"t2inf", false},
};

TEST(CalcSimTest, BaselineAndSimulationForEveryFirstAxisType) {
  for (const BaselineCase& c : kBaselineCases) {
    SCOPED_TRACE("TXtype \"" + c.type + "\"");
    const int tx = 4, ty = 3;  // grid sizes
    const Matrix K1 = IntKernel(5, tx + (c.has_column ? 1 : 0), 1, c.has_column);
    const Matrix K2 = IntKernel(2, ty, 4, false);
    const std::vector<double> f = IntDistribution(K1.cols * K2.cols, 3);
    const std::vector<double> f_before = f;

    InputData d;
    d.Iexp.Allocate(K1.rows, K2.rows);
    for (std::size_t k = 0; k < d.Iexp.data.size(); ++k) d.Iexp.data[k] = 0.5 * static_cast<double>(k);

    Parameter p;
    SetParameter(&p);
    p.TXtype = c.type;
    std::vector<double> baseline(K2.cols, -99.0);
    Matrix Isim;
    CalcSim(K1, K2, f, baseline, Isim, d, &p);

    ASSERT_EQ(baseline.size(), static_cast<std::size_t>(K2.cols));
    for (int j = 0; j < K2.cols; ++j) {
      const double expected = c.has_column ? f[(K1.cols - 1) * K2.cols + j] : 0.0;
      EXPECT_EQ(baseline[j], expected) << "j = " << j;
    }
    // The baseline entries stay in f and in the simulated signal.
    EXPECT_EQ(f, f_before);
    const Matrix want = LoopSim2D(K1, K2, f);
    ASSERT_EQ(Isim.rows, K1.rows);
    ASSERT_EQ(Isim.cols, K2.rows);
    EXPECT_EQ(Isim.data, want.data);
    EXPECT_DOUBLE_EQ(p.sigma_opt, LoopRms(want, d.Iexp));
  }
}

TEST(CalcSim1DTest, BaselineAndSimulationForEveryFirstAxisType) {
  for (const BaselineCase& c : kBaselineCases) {
    SCOPED_TRACE("TXtype \"" + c.type + "\"");
    const Matrix K1 = IntKernel(6, 5 + (c.has_column ? 1 : 0), 2, c.has_column);
    std::vector<double> f = IntDistribution(K1.cols, 1);
    f.back() = 3.0;  // a non-zero baseline coefficient when the column exists
    const std::vector<double> f_before = f;

    InputData d;
    d.Iexp.Allocate(K1.rows, 1);
    for (int k = 0; k < K1.rows; ++k) d.Iexp.data[k] = 1.0 - 0.25 * k;

    Parameter p;
    SetParameter(&p);
    p.dimension = 1;
    p.TXtype = c.type;
    std::vector<double> baseline(1, -99.0);
    Matrix Isim;
    CalcSim1D(K1, f, baseline, Isim, d, &p);

    ASSERT_EQ(baseline.size(), 1u);
    EXPECT_EQ(baseline[0], c.has_column ? 3.0 : 0.0);
    EXPECT_EQ(f, f_before);
    const Matrix want = LoopSim1D(K1, f);
    ASSERT_EQ(Isim.rows, K1.rows);
    ASSERT_EQ(Isim.cols, 1);
    EXPECT_EQ(Isim.data, want.data);
    EXPECT_DOUBLE_EQ(p.sigma_opt, LoopRms(want, d.Iexp));
  }
}

TEST(CalcSimTest, ReproducedDataGivesZeroSigma) {
  const Matrix K1 = IntKernel(4, 6, 0, false);
  const Matrix K2 = IntKernel(3, 5, 2, false);
  const std::vector<double> f = IntDistribution(K1.cols * K2.cols, 2);
  InputData d;
  d.Iexp = LoopSim2D(K1, K2, f);
  Parameter p;
  SetParameter(&p);
  p.sigma_opt = 123.0;
  std::vector<double> baseline(K2.cols);
  Matrix Isim;
  CalcSim(K1, K2, f, baseline, Isim, d, &p);
  EXPECT_EQ(p.sigma_opt, 0.0);
}

TEST(CalcSim1DTest, ReproducedDataGivesZeroSigma) {
  const Matrix K1 = IntKernel(7, 4, 3, false);
  const std::vector<double> f = IntDistribution(K1.cols, 4);
  InputData d;
  d.Iexp = LoopSim1D(K1, f);
  Parameter p;
  SetParameter(&p);
  p.dimension = 1;
  p.sigma_opt = 123.0;
  std::vector<double> baseline(1);
  Matrix Isim;
  CalcSim1D(K1, f, baseline, Isim, d, &p);
  EXPECT_EQ(p.sigma_opt, 0.0);
}

// 3 x 2 data points on a 50 x 50 grid: the RMS divides by sqrt(6), not by
// sqrt(2500). Every residual is 2, so the RMS is exactly 2.
TEST(CalcSimTest, SigmaCountsDataPointsNotGridPoints) {
  const Matrix K1 = IntKernel(3, 50, 1, false);
  const Matrix K2 = IntKernel(2, 50, 5, false);
  const std::vector<double> f = IntDistribution(50 * 50, 0);
  InputData d;
  d.Iexp = LoopSim2D(K1, K2, f);
  for (double& v : d.Iexp.data) v -= 2.0;
  Parameter p;
  SetParameter(&p);
  std::vector<double> baseline(K2.cols);
  Matrix Isim;
  CalcSim(K1, K2, f, baseline, Isim, d, &p);
  EXPECT_DOUBLE_EQ(p.sigma_opt, 2.0);
}

// Isim keeps the shape and column-major order of Iexp: element (a, b) belongs
// to first-axis point a and second-axis point b, so the writers can pair them.
TEST(CalcSimTest, IsimPairsWithIexpElementByElement) {
  const Matrix K1 = IntKernel(3, 4, 6, false);
  const Matrix K2 = IntKernel(2, 3, 1, false);
  const std::vector<double> f = IntDistribution(K1.cols * K2.cols, 1);
  const Matrix want = LoopSim2D(K1, K2, f);
  InputData d;
  d.Iexp = want;
  d.Iexp.at(2, 1) += 6.0;  // one point off: only it contributes
  Parameter p;
  SetParameter(&p);
  std::vector<double> baseline(K2.cols);
  Matrix Isim;
  CalcSim(K1, K2, f, baseline, Isim, d, &p);
  ASSERT_EQ(Isim.rows, 3);
  ASSERT_EQ(Isim.cols, 2);
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 2; ++b) EXPECT_EQ(Isim.at(a, b), want.at(a, b)) << a << "," << b;
  }
  EXPECT_DOUBLE_EQ(p.sigma_opt, 6.0 / std::sqrt(6.0));
}

}  // namespace
