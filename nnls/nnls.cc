// Lawson-Hanson NNLS with its Householder (H12) and Givens (G1) steps, kept
// close to the published routine: index arithmetic counts from 1 and every
// comparison is written the way round that makes a NaN fail it.
//
// All working scalars are locals, so calls may overlap (e.g. from threads)
// as long as they touch different arrays. Nothing is allocated on the heap;
// besides the caller's arrays there is only a short list of rotations on
// the stack.
//
// The columns are worked on kBlock at a time and the updates of the active
// columns are gathered into one pass over each column per entering column,
// but every value is formed by the same operations in the same order as in
// the plain routine, so the results are the same bits.
#include "nnls/nnls.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "nnls/nnls_internal.h"

namespace {

// |x| with the sign of y, where y = -0 counts as non-negative.
double SignOf(double x, double y) { return y >= 0.0 ? std::fabs(x) : -std::fabs(x); }

// Columns are handled this many at a time: each keeps its own running sum,
// added in the same order as for a single column, so the results are the
// same bits while the independent sums overlap in the pipeline.
constexpr int kBlock = 8;

// s[k] += c[k][i] * v[i] for i = lo .. hi-1 in order, for each of the K
// columns.
template <int K>
void AddDots(const double* const* c, const double* v, int lo, int hi, double* s) {
  double acc[K];
  for (int k = 0; k < K; ++k) acc[k] = s[k];
  for (int i = lo; i < hi; ++i) {
    const double vi = v[i];
    // Unrolled, so that the sums live in registers.
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) acc[k] += c[k][i] * vi;
  }
  for (int k = 0; k < K; ++k) s[k] = acc[k];
}

// c[i] = c[i] + sm * u[i] for i = lo .. hi-1. The rows are independent;
// reading two before writing them lets the compiler pair them in one
// vector operation (each lane still rounds as a lone double would).
void AddMultiple(double* c, double sm, const double* u, int lo, int hi) {
  int i = lo;
  for (; i + 1 < hi; i += 2) {
    const double c0 = c[i], c1 = c[i + 1];
    const double u0 = u[i], u1 = u[i + 1];
    c[i] = c0 + sm * u0;
    c[i + 1] = c1 + sm * u1;
  }
  if (i < hi) c[i] = c[i] + sm * u[i];
}

// W(j) = the sum of A(l, j) B(l) over rows lo+1 .. hi (counted from 1), for
// the K columns j = cols[0..K-1].
template <int K>
void DualEntries(double* a, std::ptrdiff_t lda, const int* cols, const double* b, int lo,
                 int hi, double* w) {
  const double* c[K];
  double s[K];
  for (int k = 0; k < K; ++k) {
    c[k] = a + (cols[k] - 1) * lda;
    s[k] = 0.0;
  }
  AddDots<K>(c, b, lo, hi, s);
  for (int k = 0; k < K; ++k) w[cols[k] - 1] = s[k];
}

// Doubles per cache line, the step of the fetch hints.
constexpr int kLineDoubles = 8;

// A hint to bring the cache line holding p in for writing; it changes no
// value.
void PrefetchForWrite(const double* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1, 3);
#else
  static_cast<void>(p);
#endif
}

// A Givens rotation of rows p-1 and p (counted from 1) of one column, as
// the solver applies it.
struct Rotation {
  int p;
  double cc;
  double ss;
};

void Rotate(double* c, const Rotation& r) {
  const double t = c[r.p - 2];
  c[r.p - 2] = r.cc * t + r.ss * c[r.p - 1];
  c[r.p - 1] = -r.ss * t + r.cc * c[r.p - 1];
}

// A Householder transformation as h12_ applies it in mode 2: pivot row p
// (counted from 0), the rest of the vector in u[p+1 ..], its extra
// component up, and bb = 1 / (up u[p]).
struct Reflection {
  const double* u;
  int p;
  double up;
  double bb;
};

// Brings the K columns cols[0..K-1] of a up to date: the reflection h
// exactly as h12_ applies it to one vector, then the rotations rot[0..nrot-1]
// in order. With w given, their dual entries over rows dual_lo+1 .. hi
// (counted from 1) against b then go to w, the same sums DualEntries forms.
// With next given (the K columns that follow), their rows are fetched into
// cache while these columns' arithmetic runs, so memory and arithmetic
// overlap.
template <int K>
void ReflectRotateColumns(double* a, std::ptrdiff_t lda, const int* cols, const Reflection& h,
                          const Rotation* rot, int nrot, const double* b, int dual_lo, int hi,
                          double* w, const int* next) {
  double* c[K];
  double s[K];
  for (int k = 0; k < K; ++k) {
    c[k] = a + (cols[k] - 1) * lda;
    s[k] = c[k][h.p] * h.up;
  }
  AddDots<K>(c, h.u, h.p + 1, hi, s);
  for (int k = 0; k < K; ++k) {
    if (next != nullptr) {
      const double* nc = a + (next[k] - 1) * lda;
      for (int i = h.p; i < hi; i += kLineDoubles) PrefetchForWrite(nc + i);
    }
    if (s[k] != 0.0) {
      const double sm = s[k] * h.bb;
      c[k][h.p] = c[k][h.p] + sm * h.up;
      AddMultiple(c[k], sm, h.u, h.p + 1, hi);
    }
  }
  // Rotations of rows p-1, p then p, p+1 and so on (one removal's chain):
  // the lower row of each is the upper row of the next, and it stays in a
  // register until the chain ends.
  for (int r = 0; r < nrot;) {
    int e = r + 1;
    while (e < nrot && rot[e].p == rot[e - 1].p + 1) ++e;
    double carry[K];
    for (int k = 0; k < K; ++k) carry[k] = c[k][rot[r].p - 2];
    for (int q = r; q < e; ++q) {
      const int p = rot[q].p;
      const double cc = rot[q].cc;
      const double ss = rot[q].ss;
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) {
        const double t = carry[k];
        const double x = c[k][p - 1];
        c[k][p - 2] = cc * t + ss * x;
        carry[k] = -ss * t + cc * x;
      }
    }
    for (int k = 0; k < K; ++k) c[k][rot[e - 1].p - 1] = carry[k];
    r = e;
  }
  if (w != nullptr) DualEntries<K>(a, lda, cols, b, dual_lo, hi, w);
}

// f(width, q) for the positions q1 .. q2: kBlock at a time, then one by
// one; width is a std::integral_constant holding the count.
template <typename F>
void ForColumnBlocks(int q1, int q2, F f) {
  int q = q1;
  for (; q + kBlock - 1 <= q2; q += kBlock) f(std::integral_constant<int, kBlock>(), q);
  for (; q <= q2; ++q) f(std::integral_constant<int, 1>(), q);
}

constexpr int kMaxPending = nnls_internal::kMaxPendingRotations;

// Work held back from the active columns at positions first_active .. iz2
// while holding: the reflection of the column that entered before this
// secondary loop (kept by the caller), then the first count rotations of
// list, which the loop has made since.
struct HeldBack {
  bool holding;
  int first_active;
  int count;
  Rotation list[kMaxPending];
};

// Takes the passive column at position jj (counted from 1, as are all
// positions and rows here) out of the triangle of the nsetp passive
// columns, as the plain routine does: each column after it moves up one
// position and the entry it brings below the diagonal is rotated away (rows
// p-1 and p for p = jj+1 .. nsetp), on every other column and on b.
// `removed` is the column that leaves; those that left before it in this
// secondary loop are at positions iz1 .. first_active-1. While work is held
// back, a rotation reaches at once only the columns that do not wait for it
// (the other passive columns, the ones removed in this loop and `removed`)
// and joins the list; flush() applies a full list and ends the holding.
template <typename Flush>
void RemoveColumn(double* a, std::ptrdiff_t lda, int n, int* index, double* b, int jj, int nsetp,
                  int removed, int iz1, HeldBack& held, Flush flush) {
  auto col = [a, lda](int j) { return a + (j - 1) * lda; };
  auto INDEX = [index](int i) -> int& { return index[i - 1]; };
  for (int p = jj + 1; p <= nsetp; ++p) {
    const int k = INDEX(p);
    INDEX(p - 1) = k;
    double* ck = col(k);
    double cc = 0.0;
    double ss = 0.0;
    g1_(&ck[p - 2], &ck[p - 1], &cc, &ss, &ck[p - 2]);
    ck[p - 1] = 0.0;
    const Rotation r{p, cc, ss};
    if (held.holding && held.count == kMaxPending) flush();
    if (held.holding) {
      held.list[held.count++] = r;
      // INDEX(p-1) and INDEX(p) are both k now.
      for (int q = 1; q <= p - 2; ++q) Rotate(col(INDEX(q)), r);
      for (int q = p + 1; q <= nsetp; ++q) Rotate(col(INDEX(q)), r);
      for (int q = iz1; q < held.first_active; ++q) Rotate(col(INDEX(q)), r);
      Rotate(col(removed), r);
    } else {
      for (int l = 1; l <= n; ++l) {
        if (l != k) Rotate(col(l), r);
      }
    }
    const double t = b[p - 2];
    b[p - 2] = cc * t + ss * b[p - 1];
    b[p - 1] = -ss * t + cc * b[p - 1];
  }
}

}  // namespace

int nnls_c(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
           double* rnorm, double* w, double* zz, int* index, int* mode) {
  return nnls_(a, mda, m, n, b, x, rnorm, w, zz, index, mode);
}

int nnls_(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
          double* rnorm, double* w, double* zz, int* index, int* mode) {
  return nnls_internal::nnls_counting(a, mda, m, n, b, x, rnorm, w, zz, index, mode, nullptr);
}

int nnls_internal::nnls_counting(double* a, const int* mda, const int* m, const int* n, double* b,
                                 double* x, double* rnorm, double* w, double* zz, int* index,
                                 int* mode, HeldBackCounts* counts) {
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

  // Set when the work held back to the end of the secondary loop has formed
  // the dual vector already.
  bool dual_ready = false;
  HeldBack held;

  // Main loop: bring one more column into the passive set.
  while (iz1 <= iz2 && nsetp < M) {
    if (!dual_ready) {
      ForColumnBlocks(iz1, iz2, [&](auto width, int q) {
        DualEntries<decltype(width)::value>(a, lda, &INDEX(q), b, npp1 - 1, M, w);
      });
    }
    dual_ready = false;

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

    // Column j's reflection has yet to reach the active columns. The
    // secondary loop reads only the passive columns and B, so the
    // reflection, and the rotations the loop records after it, are held
    // back from the active columns and applied to each at the loop's end,
    // in the order the plain routine applies them, in one pass that also
    // forms the next dual vector: memory traffic, not arithmetic, bounds
    // these loops. That is sound because
    //  - the columns waiting keep their positions first_active .. iz2: a
    //    column the loop removes goes to position iz1 - 1, below them, and
    //    gets its rotations at once, so none is missed or caught up twice;
    //  - a rotation touches rows up to nsetp only, and nsetp only falls in
    //    the loop, so column j's Householder vector (rows vector_start ..
    //    M) survives until the catch-up uses it and then clears it, though
    //    column j itself is rotated;
    //  - the pivot A(nsetp, j) and bb are taken here, because a removal's
    //    rotation may overwrite that row of column j before the catch-up.
    const int vector_start = npp1;
    const double pivot = A(nsetp, j);
    const double bb = up * pivot;
    // h12_ in mode 2 changes nothing unless all of these hold (a NaN bb
    // passes, as it does there).
    const bool reflects = iz1 <= iz2 && npp1 <= M && std::fabs(pivot) > 0.0 && !(bb >= 0.0);
    const Reflection h{col(j), nsetp - 1, up, reflects ? 1.0 / bb : 0.0};
    held.holding = reflects;
    held.first_active = iz1;
    held.count = 0;
    // Applies the held-back work (forming the dual vector when wout is
    // given), then clears the Householder vector below the pivot.
    auto catch_up = [&](double* wout) {
      if (reflects) {
        ForColumnBlocks(held.first_active, iz2, [&](auto width, int q) {
          const int* next = q + 2 * kBlock - 1 <= iz2 ? &INDEX(q + kBlock) : nullptr;
          ReflectRotateColumns<decltype(width)::value>(a, lda, &INDEX(q), h, held.list, held.count,
                                                       b, npp1 - 1, M, wout, next);
        });
      }
      held.count = 0;
      held.holding = false;
      if (vector_start <= M) {
        for (int l = vector_start; l <= M; ++l) A(l, j) = 0.0;
      }
    };
    // A full list cannot wait: its rotations are applied now and the rest of
    // the loop rotates every column at once.
    auto flush = [&]() {
      if (counts != nullptr) ++counts->full_list_flushes;
      catch_up(nullptr);
    };
    if (!held.holding) catch_up(nullptr);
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
        RemoveColumn(a, lda, N, index, b, jj, nsetp, i, iz1, held, flush);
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
    if (held.holding) {
      if (limit && counts != nullptr) {
        ++counts->limits_with_work_held;
        counts->rotations_held_at_limit += held.count;
      }
      // At the iteration limit W keeps the last dual vector formed.
      catch_up(limit ? nullptr : w);
      if (!limit) {
        ForColumnBlocks(iz1, held.first_active - 1, [&](auto width, int q) {
          DualEntries<decltype(width)::value>(a, lda, &INDEX(q), b, npp1 - 1, M, w);
        });
        dual_ready = true;
      }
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
