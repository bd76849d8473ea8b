/*
 * Checks the column-major Matrix helpers against expectations built by hand. Filled makes matrices
 * whose entries all differ, so any swapped index shows, and ExpectShape checks rows, cols and
 * storage size together. Transpose, Lexicographic, Kronecker and MultiplyMatrix run in the test
 * process. PrintMatrix and PrintList end the process, so RunInChild forks, collects the child's
 * standard output through a pipe and returns it with the exit status, to be compared exactly with
 * text built by Fmt.
 */
#include "engine/matrix.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A rows x cols matrix with distinct entries, e.g. 1.5 + 10 i - 3 j + seed.
Matrix Filled(int rows, int cols, double seed) {
  Matrix m;
  m.Allocate(rows, cols);
  for (int j = 0; j < cols; ++j) {
    // For seed 0, entry (1, 2) is 1.5 + 10 - 6 + 0.02 = 5.52; the 0.01 i j term keeps (3, 10) at
    // 1.8 apart from (0, 0) at 1.5, which 10 i - 3 j alone would make equal.
    for (int i = 0; i < rows; ++i) m.at(i, j) = seed + 1.5 + 10.0 * i - 3.0 * j + 0.01 * i * j;
  }
  return m;
}

void ExpectShape(const Matrix& m, int rows, int cols) {
  EXPECT_EQ(m.rows, rows);
  EXPECT_EQ(m.cols, cols);
  // The size is widened before the product so large shapes cannot overflow int.
  EXPECT_EQ(m.data.size(), static_cast<std::size_t>(rows) * cols);
}

TEST(MatrixShape, EmptyInputsGiveEmptyResultsOfTheComputedShape) {
  struct Case {
    int rows, cols;
  };
  const std::vector<Case> empties = {{0, 5}, {3, 0}, {0, 0}};
  const Matrix other = Filled(2, 3, 0.0);
  for (const Case& c : empties) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    Matrix a;
    a.Allocate(c.rows, c.cols);
    Matrix t, k1, k2, v;
    Transpose(a, t);
    ExpectShape(t, c.cols, c.rows);
    Kronecker(a, other, k1);
    ExpectShape(k1, c.rows * 2, c.cols * 3);
    Kronecker(other, a, k2);
    ExpectShape(k2, 2 * c.rows, 3 * c.cols);
    Lexicographic(a, v);
    // Lexicographic always yields a single column of rows * cols entries, so any empty input gives
    // 0 x 1.
    ExpectShape(v, 0, 1);
  }
}

TEST(MatrixTranspose, VectorKeepsStorageOrder) {
  const Matrix v = Filled(5, 1, 0.0);
  Matrix t;
  Transpose(v, t);
  ExpectShape(t, 1, 5);
  // A 5 x 1 column and its 1 x 5 transpose hold the same entries in the same storage order.
  EXPECT_EQ(t.data, v.data);
}

TEST(MatrixTranspose, SwapsIndices) {
  const Matrix a = Filled(3, 4, 0.25);
  Matrix t;
  Transpose(a, t);
  ExpectShape(t, 4, 3);
  for (int i = 0; i < 3; ++i) {
    // t is 4 x 3 and column-major, so t(j, i) sits at j + i * 4.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(t.data[j + i * 4], a.at(i, j));
  }
}

TEST(MatrixLexicographic, RowByRow) {
  Matrix a;
  a.Allocate(2, 3);
  // a(r, c) = 10 r + c, stored column by column.
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) a.at(r, c) = 10 * r + c;
  }
  Matrix v;
  Lexicographic(a, v);
  ExpectShape(v, 6, 1);
  // The output walks a row by row (row 0, then row 1), although a is stored column by column.
  EXPECT_EQ(v.data, (std::vector<double>{0, 1, 2, 10, 11, 12}));

  const Matrix col = Filled(4, 1, 0.0);
  Lexicographic(col, v);
  ExpectShape(v, 4, 1);
  EXPECT_EQ(v.data, col.data);
}

TEST(MatrixKronecker, BlockOfVector) {
  Matrix a;
  a.Allocate(2, 2);
  a.data = {2, 3, 5, 7};  // a(0,0)=2 a(1,0)=3 a(0,1)=5 a(1,1)=7
  Matrix b;
  b.Allocate(2, 1);
  b.data = {11, 13};
  Matrix c;
  Kronecker(a, b, c);
  ExpectShape(c, 4, 2);
  // Each entry of a scales all of b as a 2 x 1 block; column 0 is 2*11, 2*13, 3*11, 3*13.
  EXPECT_EQ(c.data, (std::vector<double>{22, 26, 33, 39, 55, 65, 77, 91}));
}

TEST(MatrixKronecker, IndexRule) {
  const Matrix a = Filled(2, 3, 0.5);
  const Matrix b = Filled(3, 2, -7.0);
  Matrix c;
  Kronecker(a, b, c);
  ExpectShape(c, 6, 6);
  // Entry (ra, ca) of a and (rb, cb) of b meet at row ra * b.rows + rb and column ca * b.cols +
  // cb.
  for (int ra = 0; ra < 2; ++ra)
    for (int ca = 0; ca < 3; ++ca)
      for (int rb = 0; rb < 3; ++rb)
        for (int cb = 0; cb < 2; ++cb)
          EXPECT_EQ(c.at(ra * 3 + rb, ca * 2 + cb), a.at(ra, ca) * b.at(rb, cb));
}

// Kronecker and Lexicographic agree: (A (x) B) vec_rows(F) = vec_rows(A F B^T).
TEST(MatrixKronecker, MatchesRowWiseFlattening) {
  const Matrix a = Filled(2, 3, 0.5);
  const Matrix b = Filled(4, 2, 1.0);
  const Matrix f = Filled(3, 2, -2.0);
  Matrix k, fv, af, afbt, rhs;
  Kronecker(a, b, k);
  Lexicographic(f, fv);
  MultiplyMatrix(a, f, af, "N", "N");
  MultiplyMatrix(af, b, afbt, "N", "T");
  Lexicographic(afbt, rhs);
  ASSERT_EQ(k.cols, fv.rows);
  ASSERT_EQ(k.rows, rhs.rows);
  for (int i = 0; i < k.rows; ++i) {
    double s = 0;
    for (int j = 0; j < k.cols; ++j) s += k.at(i, j) * fv.data[j];
    // The tolerance is relative to the size of the sum, plus an absolute part for sums near zero.
    EXPECT_NEAR(s, rhs.data[i], 1e-9 * (1 + std::fabs(s)));
  }
}

TEST(MatrixMultiply, ProductsMatchPlainLoops) {
  struct Case {
    const char* ta;
    const char* tb;
    int ar, ac, br, bc;  // shapes of the stored operands
    int cr, cc;          // expected product shape
  };
  const std::vector<Case> cases = {
      {"T", "N", 5, 2, 5, 3, 2, 3},
      {"N", "T", 4, 3, 6, 3, 4, 6},
      {"N", "N", 3, 4, 4, 2, 3, 2},
      {"T", "T", 3, 2, 4, 3, 2, 4},
      {"N", "N", 1, 1, 1, 7, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ta) + c.tb + " " + std::to_string(c.ar) + "x" +
                 std::to_string(c.ac) + " by " + std::to_string(c.br) + "x" + std::to_string(c.bc));
    const Matrix a = Filled(c.ar, c.ac, 0.3);
    const Matrix b = Filled(c.br, c.bc, -1.1);
    Matrix p;
    MultiplyMatrix(a, b, p, c.ta, c.tb);
    ExpectShape(p, c.cr, c.cc);
    const bool at = c.ta[0] == 'T', bt = c.tb[0] == 'T';
    // The inner length is the stored row count of a when a is transposed; "T" on a 5 x 2 a gives a
    // 2 x 3 product summed over 5 terms.
    const int inner = at ? c.ar : c.ac;
    for (int i = 0; i < c.cr; ++i) {
      for (int j = 0; j < c.cc; ++j) {
        double s = 0;
        for (int k = 0; k < inner; ++k) {
          s += (at ? a.at(k, i) : a.at(i, k)) * (bt ? b.at(j, k) : b.at(k, j));
        }
        EXPECT_NEAR(p.at(i, j), s, 1e-12 * (1 + std::fabs(s))) << i << "," << j;
      }
    }
  }
}

TEST(MatrixMultiply, EmptyInnerSizeGivesZeros) {
  Matrix a, b, p;
  a.Allocate(3, 0);
  b.Allocate(0, 2);
  // With an inner size of 0 every sum is empty, so each entry must be exactly 0.
  MultiplyMatrix(a, b, p, "N", "N");
  ExpectShape(p, 3, 2);
  for (double v : p.data) EXPECT_EQ(v, 0.0);
}

TEST(MatrixMultiply, OnlyWholeNOrTAccepted) {
  const Matrix a = Filled(2, 2, 0.0);
  const Matrix b = Filled(2, 2, 1.0);
  // Lowercase letters, two letters, an empty string, a trailing space and other letters must each
  // throw, for either operand.
  const std::vector<const char*> bad = {"n", "t", "NT", "", "N ", "C"};
  for (const char* letter : bad) {
    SCOPED_TRACE(std::string("\"") + letter + "\"");
    Matrix p;
    EXPECT_THROW(MultiplyMatrix(a, b, p, letter, "N"), std::invalid_argument);
    EXPECT_THROW(MultiplyMatrix(a, b, p, "N", letter), std::invalid_argument);
  }
}

// ---------------------------------------------------------------------------
// The diagnostic dumps end the process, so they run in a child whose
// standard output is a pipe.

struct ChildRun {
  bool exited = false;
  int status = -1;
  std::string out;
};

ChildRun RunInChild(const std::function<void()>& body) {
  // Flushing first keeps output still buffered in the parent from being copied into the child and
  // turning up in the capture.
  std::fflush(stdout);
  int fds[2];
  ChildRun r;
  // If the pipe cannot be made, exited stays false and the caller's ASSERT_TRUE fails.
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    body();
    // A body that returns shows as status 99 rather than the expected 0.
    _exit(99);  // body should not return
  }
  // With the parent's write end closed, read reports end of file once the child exits; reading
  // everything before waitpid keeps a child whose output fills the pipe from blocking.
  close(fds[1]);
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(got));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.exited = WIFEXITED(wstatus);
  // A child killed by a signal reports status -1.
  r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
  return r;
}

std::string Fmt(double v) {
  char buf[64];
  // This is the field width and precision that the dumps are expected to use.
  std::snprintf(buf, sizeof buf, "%16.8e", v);
  return buf;
}

TEST(MatrixPrint, AbbreviatedMatrixShowsThreeRowsAndColumnsAtEachEnd) {
  std::vector<double> values(100);
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) values[r * 10 + c] = 100.0 * r + c + 0.5;  // row-major
  }
  const ChildRun run = RunInChild([&] { PrintMatrix(values.data(), 10, 10, 1); });
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  std::string want = "Matrix size: 10 10\n";
  // For 10 x 10 in mode 1, only the first three and last three rows and columns appear.
  for (int r : {0, 1, 2, 7, 8, 9}) {
    for (int c : {0, 1, 2, 7, 8, 9}) want += Fmt(100.0 * r + c + 0.5);
    want += "\n";
  }
  EXPECT_EQ(run.out, want);
}

TEST(MatrixPrint, OtherModes) {
  const std::vector<double> values = {1, 2, 3, 4, 5, 6};  // 2 x 3, row-major
  struct Case {
    int rows, cols, mode;
    std::string want;
  };
  std::string each, flat, small;
  for (double v : values) {
    each += Fmt(v) + "\n";
    flat += Fmt(v);
  }
  small = Fmt(1) + Fmt(2) + Fmt(3) + "\n" + Fmt(4) + Fmt(5) + Fmt(6) + "\n";
  // Mode 0 prints one value per line, mode 2 prints every value on one line with no final newline,
  // and mode 1 prints a small matrix whole, row by row; zero or negative rows print only the
  // header.
  const std::vector<Case> cases = {
      {2, 3, 0, "Matrix size: 2 3\n" + each},
      {2, 3, 2, "Matrix size: 2 3\n" + flat},
      {2, 3, 1, "Matrix size: 2 3\n" + small},  // small enough to print whole
      {0, 3, 1, "Matrix size: 0 3\n"},
      {-2, 3, 0, "Matrix size: -2 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " mode " +
                 std::to_string(c.mode));
    const ChildRun run = RunInChild([&] { PrintMatrix(values.data(), c.rows, c.cols, c.mode); });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.want);
  }
}

TEST(MatrixPrint, List) {
  const double values[] = {-1.25, 3e10};
  struct Case {
    int n;
    std::string want;
  };
  // A length of 0 prints only the header; each value gets its own line.
  const std::vector<Case> cases = {
      {0, "Vector size: 0\n"},
      {2, "Vector size: 2\n" + Fmt(-1.25) + "\n" + Fmt(3e10) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const ChildRun run = RunInChild([&] { PrintList(values, c.n); });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.want);
  }
}

}  // namespace
