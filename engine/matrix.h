// Dense column-major matrix of doubles and the operations that build new
// matrices from existing ones.
#ifndef TURVEK_ENGINE_MATRIX_H_
#define TURVEK_ENGINE_MATRIX_H_

#include <cstddef>
#include <vector>

// Element (i, j) lies at data[i + j * rows]; rows is the leading dimension
// handed to BLAS/LAPACK. A vector of n elements is n x 1.
struct Matrix {
  std::vector<double> data;
  int rows = 0;
  int cols = 0;

  // Sets the shape and gives data exactly rows * cols elements (zeroed).
  void Allocate(int r, int c);
  double* ptr() { return data.data(); }
  const double* ptr() const { return data.data(); }
  double& at(int i, int j) { return data[i + static_cast<std::size_t>(j) * rows]; }
  double at(int i, int j) const { return data[i + static_cast<std::size_t>(j) * rows]; }
};

// C = op(A) op(B) through dgemm_; op is selected by "N" or "T" (whole string,
// case-sensitive). Any other letter string throws std::invalid_argument: it
// is a programming error. Sizes are not checked: the caller guarantees them.
void MultiplyMatrix(const Matrix& A, const Matrix& B, Matrix& C, const char* transa,
                    const char* transb);
// B = A transposed.
void Transpose(const Matrix& A, Matrix& B);
// C = A (x) B: C(ra * B.rows + rb, ca * B.cols + cb) = A(ra, ca) B(rb, cb).
void Kronecker(const Matrix& A, const Matrix& B, Matrix& C);
// v = the elements of A row by row: v[r * A.cols + c] = A(r, c).
void Lexicographic(const Matrix& A, Matrix& v);

// Diagnostic dumps on standard output; they end the process with status 0.
[[noreturn]] void PrintList(const double* values, int n);
// values is read row-major. mode 1: only the first and last three rows and
// columns, one line per row; mode 0: one value per line; else no line ends.
[[noreturn]] void PrintMatrix(const double* values, int rows, int cols, int mode);

#endif  // TURVEK_ENGINE_MATRIX_H_
