// Fortran BLAS/LAPACK entry points of OpenBLAS, declared once for the whole program.
//
// Every argument is passed by address and matrices are column-major with an
// explicit leading dimension. Character arguments carry the hidden string
// length that gfortran-built LAPACK expects after the last regular argument;
// we always pass 1. Integers are 32-bit (the LP64 build Debian ships).
#ifndef TURVEK_ENGINE_BLAS_H_
#define TURVEK_ENGINE_BLAS_H_

#include <cstddef>

extern "C" {

// Level 1.
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx,
            double* y, const int* incy);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
double ddot_(const int* n, const double* x, const int* incx, const double* y,
             const int* incy);
double dnrm2_(const int* n, const double* x, const int* incx);
// 1-based position of the first entry of largest |x|; 0 when n < 1.
int idamax_(const int* n, const double* x, const int* incx);

// Level 2: y = alpha op(A) x + beta y, op by trans "N" or "T"; A is m x n.
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, std::size_t trans_len);

// Level 3: C (m x n) = alpha op(A) op(B) + beta C, inner size k.
void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const double* alpha, const double* a, const int* lda,
            const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t transa_len, std::size_t transb_len);
// C (n x n, symmetric) = alpha op(A) op(A)^T + beta C, inner size k: op(A) is
// A (n x k) for trans "N", A^T (A being k x n) for "T". Only the triangle
// uplo ("U" or "L") of C is read and written; the other is left as it was.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* beta,
            double* c, const int* ldc, std::size_t uplo_len, std::size_t trans_len);

// LAPACK. info < 0: illegal argument (a bug here); info > 0: numerical failure.
// Solves A X = B by LU with partial pivoting; A is overwritten by its factors.
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
// Singular value decomposition; A is destroyed. lwork = -1 is a workspace query.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt,
             const int* ldvt, double* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);
// Eigenvalues (wr + i wi) of a general matrix; A is destroyed.
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda,
            double* wr, double* wi, double* vl, const int* ldvl, double* vr,
            const int* ldvr, double* work, const int* lwork, int* info,
            std::size_t jobvl_len, std::size_t jobvr_len);

}  // extern "C"

#endif  // TURVEK_ENGINE_BLAS_H_
