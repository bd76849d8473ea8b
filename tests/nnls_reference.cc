// The NNLS solver as it stood before its loops were blocked by columns,
// kept word for word (only the namespace is new) so that the tests can
// check that the faster solver gives the same bits.
#include "tests/nnls_reference.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

namespace nnls_reference {

namespace {

// |x| with the sign of y, where y = -0 counts as non-negative.
double SignOf(double x, double y) { return y >= 0.0 ? std::fabs(x) : -std::fabs(x); }

}  // namespace

int nnls_c(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
           double* rnorm, double* w, double* zz, int* index, int* mode) {
  return nnls_(a, mda, m, n, b, x, rnorm, w, zz, index, mode);
}

int nnls_(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
          double* rnorm, double* w, double* zz, int* index, int* mode) {
  const int M = *m;
  const int N = *n;
  const std::ptrdiff_t lda = *mda;
  // 1-based views of the caller's arrays.
  auto A = [a, lda](int i, int j) -> double& { return a[(i - 1) + (j - 1) * lda]; };
  auto col = [a, lda](int j) { return a + (j - 1) * lda; };
  auto B = [b](int i) -> double& { return b[i - 1]; };
  auto X = [x](int i) -> double& { return x[i - 1]; };
  auto W = [w](int i) -> double& { return w[i - 1]; };
  auto ZZ = [zz](int i) -> double& { return zz[i - 1]; };
  auto INDEX = [index](int i) -> int& { return index[i - 1]; };

  // 0.01 |pivot| must still register against the norm above the pivot for
  // a column to count as independent of the passive ones.
  const double factor = 0.01;
  const int one = 1;
  const int two = 2;
  const int zero_count = 0;

  *mode = 1;
  if (M <= 0 || N <= 0) {
    *mode = 2;
    return 0;
  }

  int iter = 0;
  const int itmax = 3 * N;
  for (int i = 1; i <= N; ++i) {
    X(i) = 0.0;
    INDEX(i) = i;
  }
  const int iz2 = N;
  int iz1 = 1;
  int nsetp = 0;
  int npp1 = 1;
  double up = 0.0;
  double dummy = 0.0;  // h12_ wants a vector array even when it has none to transform

  // Back substitution of the triangular factor into ZZ(1..nsetp).
  auto solve = [&]() {
    for (int ip = nsetp; ip >= 1; --ip) {
      const int k = INDEX(ip);
      ZZ(ip) = ZZ(ip) / A(ip, k);
      for (int q = 1; q <= ip - 1; ++q) ZZ(q) = ZZ(q) - A(q, k) * ZZ(ip);
    }
  };

  // Main loop: bring one more column into the passive set.
  while (iz1 <= iz2 && nsetp < M) {
    for (int q = iz1; q <= iz2; ++q) {
      const int j = INDEX(q);
      double sm = 0.0;
      for (int l = npp1; l <= M; ++l) sm += A(l, j) * B(l);
      W(j) = sm;
    }

    // Pick the largest positive dual entry whose column is independent of
    // the passive set and whose trial value is positive.
    int izmax = 0;
    int j = 0;
    bool accepted = false;
    for (;;) {
      double wmax = 0.0;
      for (int q = iz1; q <= iz2; ++q) {
        if (W(INDEX(q)) > wmax) {
          wmax = W(INDEX(q));
          izmax = q;
        }
      }
      if (!(wmax > 0.0)) break;  // Kuhn-Tucker conditions hold

      j = INDEX(izmax);
      const double asave = A(npp1, j);
      const int l1 = npp1 + 1;
      h12_(&one, &npp1, &l1, m, col(j), &one, &up, &dummy, &one, &one, &zero_count);

      double unorm = 0.0;
      for (int l = 1; l <= nsetp; ++l) unorm += A(l, j) * A(l, j);
      unorm = std::sqrt(unorm);

      // The sum must be rounded to double before the difference, or a
      // wider register would let a dependent column through.
      volatile double s = unorm + factor * std::fabs(A(npp1, j));
      if (s - unorm > 0.0) {
        for (int l = 1; l <= M; ++l) ZZ(l) = B(l);
        h12_(&two, &npp1, &l1, m, col(j), &one, &up, zz, &one, &one, &one);
        const double ztest = ZZ(npp1) / A(npp1, j);
        if (ztest > 0.0) {
          accepted = true;
          break;
        }
      }
      A(npp1, j) = asave;
      W(j) = 0.0;
    }
    if (!accepted) break;

    // Column j becomes the last passive column.
    for (int l = 1; l <= M; ++l) B(l) = ZZ(l);
    INDEX(izmax) = INDEX(iz1);
    INDEX(iz1) = j;
    ++iz1;
    nsetp = npp1;
    ++npp1;

    if (iz1 <= iz2) {
      for (int q = iz1; q <= iz2; ++q) {
        const int jc = INDEX(q);
        h12_(&two, &nsetp, &npp1, m, col(j), &one, &up, col(jc), &one, mda, &one);
      }
    }
    if (nsetp != M) {
      for (int l = npp1; l <= M; ++l) A(l, j) = 0.0;
    }
    W(j) = 0.0;
    solve();

    // Secondary loop: step back towards feasibility until the least-squares
    // solution on the passive set is positive.
    bool limit = false;
    for (;;) {
      ++iter;
      if (iter > itmax) {
        *mode = 3;
        std::fputs("\n NNLS quitting on iteration count.\n", stdout);
        std::fflush(stdout);
        limit = true;
        break;
      }

      double alpha = 2.0;
      int jj = 0;
      for (int ip = 1; ip <= nsetp; ++ip) {
        const int l = INDEX(ip);
        if (ZZ(ip) <= 0.0) {
          const double t = -X(l) / (ZZ(ip) - X(l));
          if (alpha > t) {
            alpha = t;
            jj = ip;
          }
        }
      }

      if (alpha == 2.0) {
        for (int ip = 1; ip <= nsetp; ++ip) X(INDEX(ip)) = ZZ(ip);
        break;
      }

      for (int ip = 1; ip <= nsetp; ++ip) {
        const int l = INDEX(ip);
        X(l) = X(l) + alpha * (ZZ(ip) - X(l));
      }

      // Remove column INDEX(jj), then any other passive column that
      // rounding has left at or below zero.
      int i = INDEX(jj);
      for (;;) {
        X(i) = 0.0;
        if (jj != nsetp) {
          for (int p = jj + 1; p <= nsetp; ++p) {
            const int k = INDEX(p);
            INDEX(p - 1) = k;
            double cc = 0.0;
            double ss = 0.0;
            g1_(&A(p - 1, k), &A(p, k), &cc, &ss, &A(p - 1, k));
            A(p, k) = 0.0;
            for (int l = 1; l <= N; ++l) {
              if (l != k) {
                const double t = A(p - 1, l);
                A(p - 1, l) = cc * t + ss * A(p, l);
                A(p, l) = -ss * t + cc * A(p, l);
              }
            }
            const double t = B(p - 1);
            B(p - 1) = cc * t + ss * B(p);
            B(p) = -ss * t + cc * B(p);
          }
        }
        npp1 = nsetp;
        --nsetp;
        --iz1;
        INDEX(iz1) = i;

        bool again = false;
        for (int q = 1; q <= nsetp; ++q) {
          if (X(INDEX(q)) <= 0.0) {
            jj = q;
            i = INDEX(q);
            again = true;
            break;
          }
        }
        if (!again) break;
      }

      for (int l = 1; l <= M; ++l) ZZ(l) = B(l);
      solve();
    }
    if (limit) break;
  }

  // Finish.
  if (npp1 <= M) {
    double sm = 0.0;
    for (int l = npp1; l <= M; ++l) sm += B(l) * B(l);
    *rnorm = std::sqrt(sm);
  } else {
    for (int jw = 1; jw <= N; ++jw) W(jw) = 0.0;
    *rnorm = 0.0;
  }
  return 0;
}

int h12_(const int* mode, const int* lpivot, const int* l1, const int* m, double* u,
         const int* iue, double* up, double* c, const int* ice, const int* icv, const int* ncv) {
  const int p = *lpivot;
  const int first = *l1;
  const int last = *m;
  if (p <= 0 || p >= first || first > last) return 0;

  const std::ptrdiff_t iu = *iue;
  auto U = [u, iu](int i) -> double& { return u[(i - 1) * iu]; };

  double cl = std::fabs(U(p));
  if (*mode != 2) {
    // Construct the transformation, scaling by the largest magnitude to
    // keep the squares in range.
    for (int i = first; i <= last; ++i) {
      const double ai = std::fabs(U(i));
      if (ai > cl) cl = ai;
    }
    if (cl <= 0.0) return 0;
    const double clinv = 1.0 / cl;
    double sm = (U(p) * clinv) * (U(p) * clinv);
    for (int i = first; i <= last; ++i) sm += (U(i) * clinv) * (U(i) * clinv);
    cl = cl * std::sqrt(sm);
    if (U(p) > 0.0) cl = -cl;
    *up = U(p) - cl;
    U(p) = cl;
  } else if (!(cl > 0.0)) {
    return 0;
  }

  if (*ncv <= 0) return 0;
  double bb = *up * U(p);
  if (bb >= 0.0) return 0;
  bb = 1.0 / bb;

  const std::ptrdiff_t e = *ice;
  const std::ptrdiff_t v = *icv;
  for (int jv = 1; jv <= *ncv; ++jv) {
    double* cv = c + (jv - 1) * v;
    auto C = [cv, e](int i) -> double& { return cv[(i - 1) * e]; };
    double sm = C(p) * *up;
    for (int i = first; i <= last; ++i) sm += C(i) * U(i);
    if (sm != 0.0) {
      sm = sm * bb;
      C(p) = C(p) + sm * *up;
      for (int i = first; i <= last; ++i) C(i) = C(i) + sm * U(i);
    }
  }
  return 0;
}

int g1_(const double* a, const double* b, double* cterm, double* sterm, double* sig) {
  const double av = *a;
  const double bv = *b;
  if (std::fabs(av) > std::fabs(bv)) {
    const double xr = bv / av;
    const double yr = std::sqrt(1.0 + xr * xr);
    const double c = SignOf(1.0 / yr, av);
    *cterm = c;
    *sterm = c * xr;
    *sig = std::fabs(av) * yr;
  } else if (bv != 0.0) {
    const double xr = av / bv;
    const double yr = std::sqrt(1.0 + xr * xr);
    const double s = SignOf(1.0 / yr, bv);
    *sterm = s;
    *cterm = s * xr;
    *sig = std::fabs(bv) * yr;
  } else {
    *sig = 0.0;
    *cterm = 0.0;
    *sterm = 1.0;
  }
  return 0;
}

}  // namespace nnls_reference
