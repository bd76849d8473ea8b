// The NNLS solver before it was blocked by columns, for the tests to hold
// the faster one to the same bits. Same contract as nnls/nnls.h.
#ifndef TURVEK_TESTS_NNLS_REFERENCE_H_
#define TURVEK_TESTS_NNLS_REFERENCE_H_

namespace nnls_reference {

int nnls_c(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
           double* rnorm, double* w, double* zz, int* index, int* mode);
int nnls_(double* a, const int* mda, const int* m, const int* n, double* b, double* x,
          double* rnorm, double* w, double* zz, int* index, int* mode);
int h12_(const int* mode, const int* lpivot, const int* l1, const int* m, double* u,
         const int* iue, double* up, double* c, const int* ice, const int* icv, const int* ncv);
int g1_(const double* a, const double* b, double* cterm, double* sterm, double* sig);

}  // namespace nnls_reference

#endif  // TURVEK_TESTS_NNLS_REFERENCE_H_
