// The simulated decay of the final distribution and the fit's RMS residual.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "engine/blas.h"
#include "engine/ilt.h"

namespace {

// RMS of Isim - Iexp over n data points.
double RmsResidual(const Matrix& Isim, const Matrix& Iexp, int n) {
  if (n <= 0) return 0.0;
  const int one = 1;
  const double minus_one = -1.0;
  std::vector<double> r(static_cast<std::size_t>(n));
  dcopy_(&n, Isim.ptr(), &one, r.data(), &one);
  daxpy_(&n, &minus_one, Iexp.ptr(), &one, r.data(), &one);
  return dnrm2_(&n, r.data(), &one) / std::sqrt(static_cast<double>(n));
}

}  // namespace

void CalcSim(const Matrix& K1, const Matrix& K2, const std::vector<double>& f,
             std::vector<double>& baseline, Matrix& Isim, const InputData& d, Parameter* p) {
  const std::size_t grid = static_cast<std::size_t>(K1.cols) * static_cast<std::size_t>(K2.cols);
  const int n = K1.rows * K2.rows;
  // Sizes are the driver's guarantee; a mismatch would read past the arrays.
  if (f.size() != grid || d.Iexp.data.size() != static_cast<std::size_t>(n)) {
    throw std::invalid_argument("CalcSim: f or Iexp does not match the kernel sizes");
  }

  baseline.assign(static_cast<std::size_t>(K2.cols), 0.0);

  // F(i, j) = f[i * K2.cols + j]; the baseline row (if any) stays in F so
  // the simulated signal carries the constant term.
  Matrix F;
  F.Allocate(K1.cols, K2.cols);
  for (std::size_t k = 0; k < grid; ++k) {
    const int i = static_cast<int>(k / static_cast<std::size_t>(K2.cols));
    const int j = static_cast<int>(k % static_cast<std::size_t>(K2.cols));
    F.at(i, j) = f[k];
  }

  // Every first-axis type with the constant column reports its coefficient,
  // not only "T1inf": the fit carries that offset whatever the decay law.
  if (HasBaselineColumn(p->TXtype) && K1.cols > 0) {
    for (int j = 0; j < K2.cols; ++j) baseline[j] = F.at(K1.cols - 1, j);
  }

  Matrix W;
  MultiplyMatrix(K1, F, W, "N", "N");
  MultiplyMatrix(W, K2, Isim, "N", "T");

  p->sigma_opt = RmsResidual(Isim, d.Iexp, n);
}

void CalcSim1D(const Matrix& K1, const std::vector<double>& f, std::vector<double>& baseline,
               Matrix& Isim, const InputData& d, Parameter* p) {
  const int rows = K1.rows;
  const int cols = K1.cols;
  if (f.size() != static_cast<std::size_t>(cols < 0 ? 0 : cols) ||
      d.Iexp.data.size() != static_cast<std::size_t>(rows < 0 ? 0 : rows)) {
    throw std::invalid_argument("CalcSim1D: f or Iexp does not match the kernel sizes");
  }

  Isim.Allocate(rows, 1);
  if (rows > 0 && cols > 0) {
    const int one = 1;
    const double d_one = 1.0;
    const double d_zero = 0.0;
    dgemv_("N", &rows, &cols, &d_one, K1.ptr(), &rows, f.data(), &one, &d_zero, Isim.ptr(), &one,
           1);
  }

  // Same rule as in 2D: any first-axis type with the constant column.
  baseline.assign(1, 0.0);
  if (HasBaselineColumn(p->TXtype) && cols > 0) baseline[0] = f[cols - 1];

  p->sigma_opt = RmsResidual(Isim, d.Iexp, rows);
}
