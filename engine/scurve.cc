// S-curve search: alpha where the log-log slope of the uncompressed mean
// squared residual against alpha first exceeds the target p->Scurve.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/alpha_loop.h"
#include "engine/blas.h"
#include "engine/brd_newton.h"
#include "engine/fatal.h"

namespace {

// The bisection halves the bracket each pass, so a double bracket reaches its
// last representable midpoint long before this; the bound is only a guard.
constexpr int kMaxBisectionPasses = 200;

// Work state of one search: the compressed problem and the BRD storage that
// every solve shares.
struct ScurveSolver {
  const Matrix& K;
  const Matrix& m;
  Parameter* p;
  std::vector<double>& f;
  const Matrix& K1;
  const Matrix& K2;
  const InputData& d;
  int M;
  int N;
  std::vector<double> c;  // BRD vector, carried from solve to solve
  std::vector<double> A;  // M x M, alpha on the diagonal
  std::vector<double> h;  // diagonal of H

  // One BRD solve at `alpha` from the current c; leaves f = max(K^T c, 0)
  // and returns the mean squared residual of the uncompressed fit.
  double Solve(double alpha) {
    for (int k = 0; k < M; ++k) A[static_cast<std::size_t>(k) * M + k] = alpha;
    BRDnewton_modify(K.ptr(), m.ptr(), A.data(), c.data(), h.data(), *p, &M, &N);
    if (M > 0 && N > 0) {
      const int one = 1;
      const double d_one = 1.0;
      const double d_zero = 0.0;
      dgemv_("T", &M, &N, &d_one, K.ptr(), &M, c.data(), &one, &d_zero, f.data(), &one, 1);
    } else {
      std::fill(f.begin(), f.end(), 0.0);  // K^T c of an empty c
    }
    // NaN entries are left as they are: only a comparison that holds clips.
    for (double& v : f) {
      if (v < 0.0) v = 0.0;
    }
    return CalcSigma(K1, K2, f, *p, d);
  }
};

double Slope(double a0, double s0, double a1, double s1) {
  return (std::log10(s1) - std::log10(s0)) / (std::log10(a1) - std::log10(a0));
}

// True when mid lies strictly inside the bracket, whichever way it runs.
bool StrictlyBetween(double lo, double mid, double hi) {
  return (lo < mid && mid < hi) || (hi < mid && mid < lo);
}

}  // namespace

void ScurveAlphaLoop(const Matrix& K, const Matrix& m, Parameter* p, std::vector<double>& f,
                     const Matrix& K1, const Matrix& K2, const InputData& d) {
  const int S = p->Snum;
  // The bracket needs a grid point on each side of the selected one.
  if (S < 3) {
    throw FatalError("The S-curve search needs at least 3 grid points: --Snum is " +
                     std::to_string(S) + ".\n");
  }
  const int M = K.rows;
  const int N = K.cols;
  if (m.data.size() != static_cast<std::size_t>(M) || f.size() != static_cast<std::size_t>(N)) {
    throw std::invalid_argument("ScurveAlphaLoop: m or f does not match the size of K");
  }

  ScurveSolver solver{K, m, p, f, K1, K2, d, M, N, std::vector<double>(M),
                      std::vector<double>(static_cast<std::size_t>(M) * M, 0.0),
                      std::vector<double>(N, 0.0)};

  std::vector<double> alpha_list(S);
  std::vector<double> sigma_list(S);
  for (int j = 0; j < S; ++j) {
    alpha_list[j] = std::pow(10.0, p->Smin + (j * (p->Smax - p->Smin)) / (S - 1));
  }

  // Start vector (m - K f) / alpha for the first alpha solved, the last one.
  if (M > 0) {
    const int one = 1;
    const double d_one = 1.0;
    const double d_zero = 0.0;
    const double minus_one = -1.0;
    const double scale = -1.0 / alpha_list[S - 1];
    if (N > 0) {
      dgemv_("N", &M, &N, &d_one, K.ptr(), &M, f.data(), &one, &d_zero, solver.c.data(), &one, 1);
    }
    daxpy_(&M, &minus_one, m.ptr(), &one, solver.c.data(), &one);
    dscal_(&M, &scale, solver.c.data(), &one);
  }

  for (int i = S - 1; i >= 0; --i) {
    sigma_list[i] = solver.Solve(alpha_list[i]);
    p->alpha_loop_count += 1;
  }

  // The first slope never selects: the bracket needs alpha[sel - 1].
  int sel = -1;
  for (int j = 1; j <= S - 2; ++j) {
    if (Slope(alpha_list[j], sigma_list[j], alpha_list[j + 1], sigma_list[j + 1]) > p->Scurve) {
      sel = j;
      break;
    }
  }

  if (sel < 0) {
    // f holds the last grid solve, alpha[0]: the smallest residual of an
    // ascending grid, and a distribution that fits the data.
    p->alpha_opt = alpha_list[0];
    std::printf("No S-curve slope from the second grid point on exceeds the target %g: "
                "no bisection; the results use the first grid alpha = %g.\n",
                p->Scurve, p->alpha_opt);
    p->alpha_list = alpha_list;
    p->sigma_list = sigma_list;
    p->Snum = S;
    return;
  }

  double a_lo = alpha_list[sel - 1];
  double s_lo = sigma_list[sel - 1];
  double a_hi = alpha_list[sel + 1];
  double s_hi = sigma_list[sel + 1];

  for (int pass = 0;; ++pass) {
    const double mid = a_lo + (a_hi - a_lo) * 0.5;
    // The first pass always runs; later ones need a midpoint that still
    // narrows the bracket, and a bounded count.
    if (pass > 0 && !StrictlyBetween(a_lo, mid, a_hi)) {
      std::printf("S-curve bisection stopped: the midpoint no longer lies between %g and %g; "
                  "the results use alpha = %g.\n",
                  a_lo, a_hi, p->alpha_opt);
      break;
    }
    if (pass == kMaxBisectionPasses) {
      std::printf("S-curve bisection stopped after %d passes without the bracket narrowing "
                  "below alpha_tol; the results use alpha = %g.\n",
                  kMaxBisectionPasses, p->alpha_opt);
      break;
    }

    alpha_list.push_back(mid);
    const double s_mid = solver.Solve(mid);
    sigma_list.push_back(s_mid);

    const double grad0 = Slope(a_lo, s_lo, mid, s_mid);
    const double grad1 = Slope(mid, s_mid, a_hi, s_hi);
    // A tie, or a slope that is not a number, moves the lower bound.
    if (!(std::fabs(p->Scurve - grad1) > std::fabs(p->Scurve - grad0))) {
      a_lo = mid;
      s_lo = s_mid;
    } else {
      a_hi = mid;
      s_hi = s_mid;
    }
    p->alpha_opt = mid;

    const double width = a_hi - a_lo;
    if (p->alpha_tol > width) break;
    std::printf("delta alpha = %g\n", width);
    std::printf("grad0 = %g\n", grad0);
    std::printf("grad1 = %g\n", grad1);
    p->alpha_loop_count += 1;
  }

  p->alpha_list = alpha_list;
  p->sigma_list = sigma_list;
  p->Snum = static_cast<int>(alpha_list.size());
}
