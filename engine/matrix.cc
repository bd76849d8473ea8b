/*
 * Implements the column-major Matrix operations declared in matrix.h: shaping, products through
 * dgemm_, a transpose, the Kronecker product and row-by-row flattening. Lexicographic's row-major
 * order matches the row index that Kronecker builds. The print helpers read plain row-major arrays
 * and end the process.
 */
#include "engine/matrix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/blas.h"

// Negative sizes give an empty data vector but keep the given rows and cols. Old contents are
// always replaced with zeros.
void Matrix::Allocate(int r, int c) {
  rows = r;
  cols = c;
  data.assign(static_cast<std::size_t>(r > 0 ? r : 0) * static_cast<std::size_t>(c > 0 ? c : 0),
              0.0);
}

namespace {

// 'N' or 'T' when the string is exactly that letter; throws otherwise.
char TransLetter(const char* trans) {
  if (trans != nullptr && std::strcmp(trans, "N") == 0) return 'N';
  if (trans != nullptr && std::strcmp(trans, "T") == 0) return 'T';
  throw std::invalid_argument(std::string("MultiplyMatrix: transposition must be \"N\" or \"T\", got \"") +
                              (trans ? trans : "(null)") + "\"");
}

}  // namespace

void MultiplyMatrix(const Matrix& A, const Matrix& B, Matrix& C, const char* transa,
                    const char* transb) {
  const char ta = TransLetter(transa);
  const char tb = TransLetter(transb);
  // Example: a 3x2 A with "T" gives m 2 and k 3. The leading dimensions still come from the
  // stored, untransposed shapes.
  const int m = ta == 'N' ? A.rows : A.cols;
  const int k = ta == 'N' ? A.cols : A.rows;
  const int n = tb == 'N' ? B.cols : B.rows;
  C.Allocate(m, n);
  // dgemm_ rejects a leading dimension below 1 even for empty operands.
  if (m <= 0 || n <= 0) return;
  const double one = 1.0;
  const double zero = 0.0;
  const int lda = A.rows > 0 ? A.rows : 1;
  const int ldb = B.rows > 0 ? B.rows : 1;
  // C was already zeroed by Allocate, so returning here leaves the zero matrix.
  if (k <= 0) return;  // an empty inner size gives the zero matrix
  dgemm_(transa, transb, &m, &n, &k, &one, A.ptr(), &lda, B.ptr(), &ldb, &zero, C.ptr(), &m,
         1, 1);
}

void Transpose(const Matrix& A, Matrix& B) {
  B.Allocate(A.cols, A.rows);
  for (int j = 0; j < A.cols; ++j) {
    for (int i = 0; i < A.rows; ++i) B.at(j, i) = A.at(i, j);
  }
}

// Example: A 2x2 and B 3x1 give a 6x2 C, and A(1, 0) B(2, 0) lands at C(5, 0).
void Kronecker(const Matrix& A, const Matrix& B, Matrix& C) {
  C.Allocate(A.rows * B.rows, A.cols * B.cols);
  for (int ca = 0; ca < A.cols; ++ca) {
    for (int ra = 0; ra < A.rows; ++ra) {
      const double a = A.at(ra, ca);
      for (int cb = 0; cb < B.cols; ++cb) {
        for (int rb = 0; rb < B.rows; ++rb) {
          C.at(ra * B.rows + rb, ca * B.cols + cb) = a * B.at(rb, cb);
        }
      }
    }
  }
}

void Lexicographic(const Matrix& A, Matrix& v) {
  v.Allocate(A.rows * A.cols, 1);
  const int total = A.rows * A.cols;
  for (int p = 0; p < total; ++p) {
    // Example: with 3 columns, p 4 gives r 1 and c 1.
    const int r = p / A.cols;
    const int c = p % A.cols;
    v.data[p] = A.at(r, c);
  }
}

void PrintList(const double* values, int n) {
  std::printf("Vector size: %d\n", n);
  for (int i = 0; i < n; ++i) std::printf("%16.8e\n", values[i]);
  std::fflush(stdout);
  std::exit(0);
}

void PrintMatrix(const double* values, int rows, int cols, int mode) {
  std::printf("Matrix size: %d %d\n", rows, cols);
  for (int r = 0; r < rows; ++r) {
    if (mode == 1) {
      // Example: with 10 rows, only rows 0, 1, 2, 7, 8 and 9 are printed.
      if (r >= 3 && r < rows - 3) continue;
      for (int c = 0; c < cols; ++c) {
        if (c < 3 || c >= cols - 3) {
          std::printf("%16.8e", values[static_cast<std::size_t>(r) * cols + c]);
        }
      }
      std::printf("\n");
    } else {
      for (int c = 0; c < cols; ++c) {
        std::printf("%16.8e", values[static_cast<std::size_t>(r) * cols + c]);
        if (mode == 0) std::printf("\n");
      }
    }
  }
  std::fflush(stdout);
  // Standard output is flushed first, since exit ends the run here with status 0.
  std::exit(0);
}
