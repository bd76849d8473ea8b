// Grids, kernels, the SVD compression of the kernels and the NNLS start.
#include "engine/ilt.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/blas.h"
#include "engine/fatal.h"
#include "front/command.h"
#include "nnls/nnls.h"

namespace {

// Formats two doubles into a message through snprintf; any text past 255 characters is cut off.
std::string Format(const char* fmt, double a, double b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

// Every check runs before the grid is allocated. The bounds are not ordered, so a min above max
// gives a descending grid. Example: min 1e-3, max 10, num 5, "log" gives lmin -3 and step (1 -
// (-3)) / 4 = 1, so the grid is 1e-3, 1e-2, 0.1, 1, 10. Linear 0 to 1 with num 3 gives 0, 0.5, 1.
void MakeKspace(double min, double max, int num, Matrix& grid, const std::string& space) {
  const bool log_space = space == "log";
  if (!log_space && space != "linear") Error("Kernel space " + space + " is strange.");
  // Every check comes before the grid exists: the step divides by num - 1
  // and a log grid takes log10 of both bounds.
  if (num < 2) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "A grid needs at least 2 points, got %d (see --TXnum, --TYnum).\n", num);
    throw FatalError(buf);
  }
  // This catches NaN and infinity, which would otherwise reach log10 or the step.
  if (!std::isfinite(min) || !std::isfinite(max)) {
    throw FatalError(Format("Grid bounds %g and %g must be finite numbers "
                            "(see --TXmin, --TXmax, --TYmin, --TYmax).\n",
                            min, max));
  }
  // The negated form also rejects a NaN bound, though the check above has already caught NaN.
  if (log_space && !(min > 0.0 && max > 0.0)) {
    throw FatalError(Format("A log grid needs bounds above 0, got %g and %g "
                            "(see --TXmin, --TXmax, --TYmin, --TYmax).\n",
                            min, max));
  }

  grid.Allocate(num, 1);
  if (log_space) {
    const double lmin = std::log10(min);
    const double step = (std::log10(max) - lmin) / (num - 1);
    // Each point is rebuilt by pow from its exponent, so the end points can differ from min and
    // max by rounding.
    for (int i = 0; i < num; ++i) grid.data[i] = std::pow(10.0, lmin + i * step);
  } else {
    const double step = (max - min) / (num - 1);
    for (int i = 0; i < num; ++i) grid.data[i] = min + i * step;
  }
}

bool HasBaselineColumn(const std::string& type) {
  return type == "T1inf" || type == "T2inf" || type == "T2ginf";
}

// The decay law is chosen once from the type; the switch inside the loop only applies it. The
// diffusion form multiplies t by the grid value, while the others divide. Example: t 1 and grid 2
// give exp(-0.5) for "T2" and 1 - 2 exp(-0.5) for "T1".
void MakeKernel(const Matrix& t, const Matrix& grid, const std::string& type, Matrix& kernel) {
  enum class Form { kInversion, kDecay, kGauss, kDiffusion };
  Form form;
  if (type == "T1" || type == "T1inf") {
    form = Form::kInversion;
  } else if (type == "T1p" || type == "T2" || type == "T2inf") {
    form = Form::kDecay;
  } else if (type == "T2g" || type == "T2ginf") {
    form = Form::kGauss;
  } else if (type == "D") {
    form = Form::kDiffusion;
  } else {
    Error("Kernel type " + type + " is strange.");
  }

  const bool baseline = HasBaselineColumn(type);
  const int n = t.rows;
  const int g = grid.rows;
  // The baseline column goes at index g, after every grid column.
  kernel.Allocate(n, baseline ? g + 1 : g);
  for (int j = 0; j < g; ++j) {
    const double gj = grid.data[j];
    for (int i = 0; i < n; ++i) {
      const double ti = t.data[i];
      double v;
      switch (form) {
        case Form::kInversion:
          v = 1.0 - 2.0 * std::exp(-ti / gj);
          break;
        case Form::kDecay:
          v = std::exp(-ti / gj);
          break;
        case Form::kGauss: {
          const double x = ti / gj;
          v = std::exp(-0.5 * x * x);
          break;
        }
        // kDiffusion is the only value that reaches this label.
        default:
          v = std::exp(-ti * gj);
          break;
      }
      kernel.at(i, j) = v;
    }
  }
  if (baseline) {
    // The constant column makes the fit carry an offset term whose coefficient CalcSim reports as
    // the baseline.
    for (int i = 0; i < n; ++i) kernel.at(i, g) = 1.0;
  }
}

// Only the grid columns are scanned, in column-major order. A baseline column holds 1.0 and is
// never checked.
void RequireFiniteKernel(const Matrix& kernel, const Matrix& t, const Matrix& grid,
                         const char* name, const char* grid_name) {
  for (int j = 0; j < grid.rows; ++j) {
    for (int i = 0; i < t.rows; ++i) {
      const double v = kernel.at(i, j);
      if (std::isfinite(v)) continue;
      char buf[512];
      std::snprintf(buf, sizeof buf,
                    "Kernel %s has an entry that is not a finite number (%g) at data time %g "
                    "and grid value %g: check the data times and the grid "
                    "(--%smin, --%smax, --%sspace, --%stype).\n",
                    name, v, t.data[i], grid.data[j], grid_name, grid_name, grid_name, grid_name);
      throw FatalError(buf);
    }
  }
}

// dgesvd_ destroys its input, so it works on a copy of the const kernel. Job "S" returns the first
// k left vectors and "A" returns the full C x C Vt. The first call, with lwork -1, only asks for
// the workspace size; the second call does the decomposition with at least the LAPACK minimum
// workspace.
void SvdCompress(const Matrix& kernel, Matrix& U, Matrix& S, Matrix& Vt, double sfactor) {
  const int R = kernel.rows;
  const int C = kernel.cols;
  const int k = std::min(R, C);
  if (k <= 0) {
    // Nothing to decompose; LAPACK would reject a leading dimension of 0.
    U.Allocate(R, 0);
    S.Allocate(0, 0);
    Vt.Allocate(0, C);
    return;
  }

  // Thin U (R x k): the full R x R set of left vectors is never needed and
  // would not fit in memory for long decays.
  std::vector<double> a(kernel.data.begin(),
                        kernel.data.begin() + static_cast<std::size_t>(R) * C);
  std::vector<double> s(k);
  std::vector<double> u(static_cast<std::size_t>(R) * k);
  std::vector<double> vt(static_cast<std::size_t>(C) * C);
  int info = 0;
  int lwork = -1;
  double query = 0.0;
  dgesvd_("S", "A", &R, &C, a.data(), &R, s.data(), u.data(), &R, vt.data(), &C, &query,
          &lwork, &info, 1, 1);
  if (info == 0) {
    // The query result is raised to the documented minimum, max(3k + max(R, C), 5k).
    lwork = std::max(static_cast<int>(query), std::max(3 * k + std::max(R, C), 5 * k));
    std::vector<double> work(lwork);
    dgesvd_("S", "A", &R, &C, a.data(), &R, s.data(), u.data(), &R, vt.data(), &C,
            work.data(), &lwork, &info, 1, 1);
  }
  if (info != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "svd is fault!!! info=%d\n", info);
    throw FatalError(buf);
  }

  // Keep the leading singular values strictly above the threshold; a NaN
  // fails the comparison and ends the count.
  const double threshold = sfactor * s[0];
  int r = 0;
  while (r < k && s[r] > threshold) ++r;

  // Allocate zeroes S, so only the diagonal needs filling.
  S.Allocate(r, r);
  for (int q = 0; q < r; ++q) S.at(q, q) = s[q];
  U.Allocate(R, r);
  // U is column-major, so its first r columns are the first R * r entries.
  std::copy(u.begin(), u.begin() + static_cast<std::size_t>(R) * r, U.data.begin());
  Vt.Allocate(r, C);
  for (int j = 0; j < C; ++j) {
    // vt has leading dimension C, so row q of column j lies at q + j * C.
    for (int q = 0; q < r; ++q) Vt.at(q, j) = vt[q + static_cast<std::size_t>(j) * C];
  }
}

namespace {

// An axis without a kept singular value leaves nothing to fit.
void RequireKept(const Matrix& S, const char* name, double sfactor) {
  if (S.rows > 0) return;
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "The SVD of kernel %s keeps no singular value above sfactor (%g) times the "
                "largest. Try a smaller --sfactor, or check the data times and the grid.\n",
                name, sfactor);
  throw FatalError(buf);
}

}  // namespace

// U1^T Iexp U2 needs Iexp to be K1.rows x K2.rows, giving Mc of size r1 x r2. Lexicographic puts
// Mc(a, b) at a * r2 + b, the same order as Kronecker's row index with K1c as its first factor.
// Row i of m therefore matches row i of K.
void Compress2D(const Matrix& K1, const Matrix& K2, const Matrix& Iexp, Parameter* p,
                Matrix& K, Matrix& m) {
  std::printf("SVD compressing...\n");
  std::printf("   Kernel size (K1): %d*%d\n", K1.rows, K1.cols);
  std::printf("   Kernel size (K2): %d*%d\n", K2.rows, K2.cols);

  Matrix U1, S1, V1t, U2, S2, V2t;
  SvdCompress(K1, U1, S1, V1t, p->sfactor);
  RequireKept(S1, "K1", p->sfactor);
  SvdCompress(K2, U2, S2, V2t, p->sfactor);
  RequireKept(S2, "K2", p->sfactor);

  std::printf("Making compress kernel...\n");
  Matrix K1c, K2c;
  MultiplyMatrix(S1, V1t, K1c, "N", "N");
  MultiplyMatrix(S2, V2t, K2c, "N", "N");
  std::printf("   Kernel size (K1): %d*%d\n", K1c.rows, K1c.cols);
  std::printf("   Kernel size (K2): %d*%d\n", K2c.rows, K2c.cols);

  // The compressed counts are the kept singular values r1 and r2.
  p->K1_compress = K1c.rows;
  p->K1_original = K1.rows;
  p->K2_compress = K2c.rows;
  p->K2_original = K2.rows;

  Matrix Q, Mc;
  MultiplyMatrix(U1, Iexp, Q, "T", "N");
  MultiplyMatrix(Q, U2, Mc, "N", "N");
  Lexicographic(Mc, m);
  Kronecker(K1c, K2c, K);
}

void Compress1D(const Matrix& K1, const Matrix& Iexp, Parameter* p, Matrix& K2, Matrix& K,
                Matrix& m) {
  std::printf("Making compress kernel...\n");
  Matrix U1, S1, V1t;
  SvdCompress(K1, U1, S1, V1t, p->sfactor);
  RequireKept(S1, "K1", p->sfactor);
  MultiplyMatrix(S1, V1t, K, "N", "N");

  // No second axis: its column count only sizes the baseline list.
  K2.cols = 1;
  p->K1_original = K1.rows;
  p->K1_compress = K.rows;
  std::printf("   Kernel size (K1): %d*%d\n", K.rows, K.cols);

  MultiplyMatrix(U1, Iexp, m, "T", "N");
}

// f only grows, so entries past N in a longer f stay untouched. The work arrays and mda are at
// least 1, so every pointer handed to nnls_c is valid even for an empty problem. The solver works
// on copies of the first M * N entries of K and M entries of m.
void Calcf0(const Matrix& K, const Matrix& m, std::vector<double>& f) {
  const int M = K.rows;
  const int N = K.cols;
  if (f.size() < static_cast<std::size_t>(std::max(N, 0))) f.resize(N);
  // The solver overwrites its matrix and right-hand side; K and m must
  // survive for the alpha search.
  std::vector<double> a(K.data.begin(), K.data.begin() + static_cast<std::size_t>(M) * N);
  std::vector<double> b(m.data.begin(), m.data.begin() + M);
  std::vector<double> w(std::max(N, 1));
  std::vector<double> zz(std::max(M, 1));
  std::vector<int> index(std::max(N, 1));
  double rnorm = 0.0;
  int mode = 0;
  const int mda = std::max(M, 1);
  nnls_c(a.data(), &mda, &M, &N, b.data(), f.data(), &rnorm, w.data(), zz.data(), index.data(),
         &mode);
}
