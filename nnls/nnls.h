// Lawson-Hanson non-negative least squares: minimise ||A x - b|| subject to
// x >= 0. Fortran-style interface: every argument by address, A column-major
// with column stride *mda, indices in the comments counted from 1. The solver
// keeps no state between calls and allocates nothing: all arrays are the
// caller's.
#ifndef TURVEK_NNLS_NNLS_H_
#define TURVEK_NNLS_NNLS_H_

// a      mda x n, rows 1..m used (mda >= m); overwritten by Q A.
// b      m entries; overwritten by Q b.
// x      n entries; the solution (not touched when *mode becomes 2).
// rnorm  the residual norm ||A x - b|| of the final least-squares solution.
// w      n entries; the dual vector A^T (b - A x).
// zz     m entries of working space.
// index  n entries; the passive set first, then the active set.
// mode   1 solved, 2 m or n not positive, 3 iteration limit (3 n passes)
//        reached, after writing "\n NNLS quitting on iteration count.\n".
// Returns 0 in every case.
int nnls_c(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
           double* rnorm, double* w, double* zz, int* index, int* mode);
int nnls_(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
          double* rnorm, double* w, double* zz, int* index, int* mode);

// Householder transformation: mode 1 constructs it from u and applies it to
// the ncv vectors in c, mode 2 applies one constructed before. Returns 0.
int h12_(const int* mode, const int* lpivot, const int* l1, const int* m, double* u,
         const int* iue, double* up, double* c, const int* ice, const int* icv, const int* ncv);

// Givens rotation: c a + s b = r and -s a + c b = 0. r may alias a. Returns 0.
int g1_(const double* a, const double* b, double* cterm, double* sterm, double* sig);

#endif  // TURVEK_NNLS_NNLS_H_
