// The result writers: exact file contents on small hand-made results.
#include "front/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fatal.h"
#include "front/command.h"
#include "front/parameter.h"
#include "tests/test_util.h"

namespace {

using test_util::Column;
using test_util::Exists;
using test_util::Lines;
using test_util::ReadFile;

// Writes through a result set of its own and puts the files in place, as a
// run does.
template <typename Write>
void WriteAndCommit(const Parameter& p, Write write) {
  ResultSet results(p);
  write(results);
  results.Commit();
}

// Builds a run of n blanks for the expected title rows, so their spacing is written as counts and
// not typed out.
std::string Spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Each test gets its own temporary folder and a Parameter record from SetParameter, narrowed to a
// 2-by-3 grid. The helpers return the exact header text and the small data sets the writers are
// fed.
class OutputTest : public testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder could not be made. The fatal assertion stops SetUp,
    // and the test body is then skipped instead of writing elsewhere.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // SetParameter runs first, so every field this fixture leaves alone keeps the value it set.
    // The solving-condition lines, data spaces and data types of the expected headers show those
    // values.
    SetParameter(&p_);
    p_.TXnum = 2;
    p_.TYnum = 3;
    p_.TXmin = 1e-3;
    p_.TXmax = 0.1;
    p_.TYmin = 0.01;
    p_.TYmax = 100;
    p_.infile = "data/run.txt";
    // The base name lies inside the temporary folder, so every result file of a test lands there,
    // and the header's "Output basename" line is built from this same value.
    p_.basename = dir_ + "/run";
    p_.K1_original = 32;
    p_.K1_compress = 6;
    p_.K2_original = 40;
    p_.K2_compress = 5;
    // Both show in the header's calculation results block with six decimals in exponent form:
    // 0.0123 becomes 1.230000e-02 and 2.5e-3 becomes 2.500000e-03.
    p_.alpha_opt = 0.0123;
    p_.sigma_opt = 2.5e-3;
  }

  // The header block as a user reads it, for the record set up above.
  std::string Header2D() const {
    // 28 text lines plus the closing empty line, 29 in all. Grid limits show in shortest form
    // (0.001, 100), while sfactor, Newton tol and the results use six-digit exponent form, so
    // changing either print format breaks every exact-file test.
    return "# -------------- solving condition -------------- #\n"
           "#  sfactor:         1.000000e-04\n"
           "#  initial alpha:   0.1\n"
           "#  alpha max loop:  5000\n"
           "#  alpha tol:       0.0001\n"
           "#  Newton max loop: 5000\n"
           "#  Newton tol:      1.000000e-08\n"
           "#  A_opt method:    0\n"
           "# --------------- TX information ---------------- #\n"
           "#  Data space:      log\n"
           "#  Data type:       T1\n"
           "#  (TXmin, TXmax, TXpoints)=(0.001, 0.1, 2)\n"
           "# ---------------- TY information --------------- #\n"
           "#  Data space:      log\n"
           "#  Data type:       T2\n"
           "#  (TYmin, TYmax, TYpoints)=(0.01, 100, 3)\n"
           "# ------------------ input data ----------------- #\n"
           "#  Input file:      data/run.txt\n"
           "#  Output basename: " + p_.basename + "\n"
           "# ---------------- Compress data ---------------- #\n"
           "#  K1 original :    32\n"
           "#  K1 compress :    6\n"
           "#  K2 original :    40\n"
           "#  K2 compress :    5\n"
           "# ------------- Calculation results ------------- #\n"
           "#  Alpha :          1.230000e-02\n"
           "#  Sigma :          2.500000e-03\n"
           "# ----------------------------------------- #\n"
           "\n";
  }
  // The 1D block drops the four TY lines and the two K2 lines: 29 - 6 = 23 lines. Its data type
  // reads T2 because every 1D test sets TXtype to "T2" before comparing.
  std::string Header1D() const {
    return "# -------------- solving condition -------------- #\n"
           "#  sfactor:         1.000000e-04\n"
           "#  initial alpha:   0.1\n"
           "#  alpha max loop:  5000\n"
           "#  alpha tol:       0.0001\n"
           "#  Newton max loop: 5000\n"
           "#  Newton tol:      1.000000e-08\n"
           "#  A_opt method:    0\n"
           "# --------------- TX information ---------------- #\n"
           "#  Data space:      log\n"
           "#  Data type:       T2\n"
           "#  (TXmin, TXmax, TXpoints)=(0.001, 0.1, 2)\n"
           "# ------------------ input data ----------------- #\n"
           "#  Input file:      data/run.txt\n"
           "#  Output basename: " + p_.basename + "\n"
           "# ---------------- Compress data ---------------- #\n"
           "#  K1 original :    32\n"
           "#  K1 compress :    6\n"
           "# ------------- Calculation results ------------- #\n"
           "#  Alpha :          1.230000e-02\n"
           "#  Sigma :          2.500000e-03\n"
           "# ----------------------------------------- #\n"
           "\n";
  }

  // Small 2D data: t1 2 points, t2 3 points; Iexp(i, j) = 10 i + j + 1.
  InputData Data2D() const {
    // Rows are t1 points and columns are t2 points. Row 0 is 1, 2, 3 and row 1 is 11, 12, 13, the
    // Iexp column of the 2D decay file in that order.
    InputData d;
    d.t1 = Column({0.001, 0.01});
    d.t2 = Column({0.1, 0.2, 0.3});
    d.Iexp.Allocate(2, 3);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) d.Iexp.at(i, j) = 10 * i + j + 1;
    return d;
  }
  // Chosen against Data2D so the residuals Iexp - Isim are round numbers: 1 - 0.5 = 0.5, 2 - 2.5 =
  // -0.5, 3 - 3 = 0, then 11 - 10 = 1, 12 - 12.5 = -0.5, 13 - 13 = 0.
  Matrix Sim2D() const {
    Matrix s;
    s.Allocate(2, 3);
    const double v[2][3] = {{0.5, 2.5, 3.0}, {10.0, 12.5, 13.0}};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) s.at(i, j) = v[i][j];
    return s;
  }

  // The header block OutputHeader writes for the record, read back from a file.
  std::string WrittenHeader() const {
    // OutputHeader takes an open stream and no result set, so it gets a scratch file "h" opened
    // with "w". Each call overwrites the previous header.
    const std::string path = dir_ + "/h";
    std::FILE* fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) {
      // A non-fatal failure plus an empty string lets the caller's comparison fail as well, so the
      // test reports both problems.
      ADD_FAILURE() << "cannot create " << path;
      return "";
    }
    OutputHeader(fp, p_);
    std::fclose(fp);
    return ReadFile(path);
  }

  // A small 1D run's distribution and decay files, written into `results`.
  void WriteBoth1D(ResultSet& results) {
    // Two TX points with two amplitudes and two decay values give both writers enough to add a
    // .distr and a .decay result to the same set. The caller then commits or drops that set.
    InputData d;
    d.t1 = Column({1e-3, 1e-1});
    d.Iexp = Column({1.0, 0.5});
    OutputDistr1D(p_, d.t1, {1.0, 2.0}, {0.0}, results);
    OutputDecay1D(p_, d, Column({0.9, 0.6}), results);
  }

  // Made when the fixture is constructed, before SetUp reads its path.
  test_util::TempDir tmp_{"turvek_output"};
  std::string dir_;
  Parameter p_;
};

// The title rows as the writers print them. The 1D row ends in "I " with a trailing blank, which
// the exact comparisons keep.
const std::string kTitle2D = "#" + Spaces(12) + "TX" + Spaces(14) + "TY" + Spaces(14) + "I\n";
const std::string kTitle1D = "#" + Spaces(12) + "TX" + Spaces(15) + "I \n";

// The same record is written twice. Dimension 2 gives the 29-line block; dimension 1 with TXtype
// "T2" gives the 23-line block, whose data type line follows TXtype.
TEST_F(OutputTest, HeaderBlockHas29LinesIn2DAnd23In1D) {
  p_.dimension = 2;
  const std::string two = WrittenHeader();
  EXPECT_EQ(two, Header2D());
  EXPECT_EQ(Lines(two).size(), 29u);

  p_.dimension = 1;
  p_.TXtype = "T2";
  const std::string one = WrittenHeader();
  EXPECT_EQ(one, Header1D());
  EXPECT_EQ(Lines(one).size(), 23u);
}

// A line end in the data file's name stays inside its header line.
TEST_F(OutputTest, HeaderInputFileLineStaysOneLine) {
  // Each raw CR or LF in the name must appear as a backslash and a letter, so the header keeps 29
  // lines. Index 17 is the Input file line: separator at 0, seven solving lines, TX block 8 to 11,
  // TY block 12 to 15, input separator 16.
  const struct {
    const char* infile;
    const char* shown;
  } cases[] = {
      {"run\nx.dat", "run\\nx.dat"},
      {"old\rmac.dat", "old\\rmac.dat"},
      {"dos\r\n.dat\n", "dos\\r\\n.dat\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    p_.infile = c.infile;
    const std::string text = WrittenHeader();
    // No raw CR may survive anywhere in the header; this is checked apart from the line count.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 29u);
    EXPECT_EQ(lines[17], std::string("#  Input file:      ") + c.shown);
  }
}

TEST_F(OutputTest, HeaderSeparatorsHaveTheirLengths) {
  const std::vector<std::string> lines = Lines(WrittenHeader());
  ASSERT_EQ(lines.size(), 29u);
  // Indices of the six section separators of the 29-line block, each 51 characters long. Index 27
  // is the closing rule of 45.
  for (int idx : {0, 8, 12, 16, 19, 24}) {
    SCOPED_TRACE(lines[idx]);
    EXPECT_EQ(lines[idx].size(), 51u);
  }
  EXPECT_EQ(lines[27].size(), 45u);
}

TEST_F(OutputTest, Distr2DExactFileWithBaselineList) {
  // With T1inf on the TX axis, f holds the 2 x 3 grid in TX-major order, f[3 i + j], followed by
  // one more row of TYnum entries. Only the first six are printed.
  const Matrix TX = Column({1e-3, 1e-1});
  const Matrix TY = Column({1e-2, 1.0, 1e2});
  // Largest magnitude 2.0 sets the coefficient; the T1inf baseline row
  // behind the grid (10.0) must not.
  p_.TXtype = "T1inf";
  // Grid values 0.5, 2.0, 1.0 and 0.25, 0.0, 1.5 divided by the largest magnitude, 2, give the
  // third column below: 0.25, 1, 0.5 and 0.125, 0, 0.75. The trailing 10.0 row would give 10 if it
  // counted.
  const std::vector<double> f = {0.5, 2.0, 1.0, 0.25, 0.0, 1.5, 10.0, 10.0, 10.0};
  // The baseline list is divided by the same coefficient: 0.2, 0.0 and 4.0 print as 0.1, 0 and 2.
  const std::vector<double> baseline = {0.2, 0.0, 4.0};

  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) { OutputDistr(p_, TX, TY, f, baseline, r); });
  // Flushing before GetCapturedStdout moves any stdio-buffered console text into the capture.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Distribution data: " + p_.basename + ".distr\n");

  std::string header = Header2D();
  // The data type line follows TXtype. "Data type:       T1\n" is 20 characters and is replaced by
  // its T1inf form.
  header.replace(header.find("Data type:       T1\n"), 20, "Data type:       T1inf\n");
  // Each TX block ends in one empty line. Three more newlines then separate the table from the "#
  // Baseline list" lines, where each value follows "#  ".
  const std::string expected =
      header +
      "# Distribution normalized coeff.: 2\n" + kTitle2D +
      " 1.00000000e-03  1.00000000e-02  2.50000000e-01\n"
      " 1.00000000e-03  1.00000000e+00  1.00000000e+00\n"
      " 1.00000000e-03  1.00000000e+02  5.00000000e-01\n"
      "\n"
      " 1.00000000e-01  1.00000000e-02  1.25000000e-01\n"
      " 1.00000000e-01  1.00000000e+00  0.00000000e+00\n"
      " 1.00000000e-01  1.00000000e+02  7.50000000e-01\n"
      "\n"
      "\n\n\n"
      "# Baseline list\n"
      "#  1.00000000e-01\n"
      "#  0.00000000e+00\n"
      "#  2.00000000e+00\n";
  EXPECT_EQ(ReadFile(p_.basename + ".distr"), expected);
}

// With a constant column on the second axis f holds TYnum + 1 entries per TX
// point; every line must show its own grid point and the constant terms must
// neither appear in the table nor set the coefficient.
TEST_F(OutputTest, Distr2DStepsOverSecondAxisConstantColumn) {
  const Matrix TX = Column({1e-3, 1e-1});
  const Matrix TY = Column({1e-2, 1.0, 1e2});
  const std::vector<double> baseline = {0.0, 0.0, 0.0, 0.0};
  struct Case {
    const char* tytype;
    std::vector<double> f;
  };
  // f holds TYnum + 1 = 4 entries per TX point: three grid values, then a constant term of 9.0 or
  // -9.0. The largest grid magnitude is 0.8, so 0.1, 0.2, 0.4 print as 0.125, 0.25, 0.5 and 0.3,
  // 0.8, 0.0 as 0.375, 1, 0. Counting the constants would make the coefficient 9.
  const std::vector<Case> cases = {
      {"T2inf", {0.1, 0.2, 0.4, 9.0, 0.3, 0.8, 0.0, -9.0}},
      {"T1inf", {0.1, 0.2, 0.4, 9.0, 0.3, 0.8, 0.0, -9.0}},
      {"T2ginf", {0.1, 0.2, 0.4, 9.0, 0.3, 0.8, 0.0, -9.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tytype);
    p_.TYtype = c.tytype;
    testing::internal::CaptureStdout();
    WriteAndCommit(p_, [&](ResultSet& r) { OutputDistr(p_, TX, TY, c.f, baseline, r); });
    std::fflush(stdout);
    // The console text is taken only to end this case's capture; the next case starts its own.
    testing::internal::GetCapturedStdout();
    const std::string text = ReadFile(p_.basename + ".distr");
    // Compares everything from the coefficient line on; the header is left to the other tests.
    const std::string body = text.substr(text.find("# Distribution normalized coeff."));
    EXPECT_EQ(body,
              "# Distribution normalized coeff.: 0.8\n" + kTitle2D +
                  " 1.00000000e-03  1.00000000e-02  1.25000000e-01\n"
                  " 1.00000000e-03  1.00000000e+00  2.50000000e-01\n"
                  " 1.00000000e-03  1.00000000e+02  5.00000000e-01\n"
                  "\n"
                  " 1.00000000e-01  1.00000000e-02  3.75000000e-01\n"
                  " 1.00000000e-01  1.00000000e+00  1.00000000e+00\n"
                  " 1.00000000e-01  1.00000000e+02  0.00000000e+00\n"
                  "\n"
                  "\n\n\n"
                  "# Baseline list\n"
                  "#  0.00000000e+00\n"
                  "#  0.00000000e+00\n"
                  "#  0.00000000e+00\n");
  }
}

TEST_F(OutputTest, NormalisationPrintsLargestEntryAsOne) {
  const Matrix TX = Column({1e-3, 1e-2, 1e-1});
  const Matrix TY = Column({1.0});
  // One TY point per TX point, so each block is a single line followed by its empty line.
  p_.TXnum = 3;
  p_.TYnum = 1;
  struct Case {
    const char* name;
    std::vector<double> f;
    std::vector<std::string> want;  // the I column (15 characters), line by line
    std::string coeff;
  };
  // Positive case: the largest entry 6e-7 turns 3e-7, 6e-7, 1.5e-7 into 0.5, 1, 0.25, and the
  // coefficient prints in shortest form as "6e-07". Negative case: the largest magnitude belongs
  // to -4, so the coefficient prints as 4 and that entry as -1.
  const std::vector<Case> cases = {
      {"positive", {3e-7, 6e-7, 1.5e-7}, {" 5.00000000e-01", " 1.00000000e+00", " 2.50000000e-01"},
       "6e-07"},
      {"negative largest", {1.0, -4.0, 2.0}, {" 2.50000000e-01", "-1.00000000e+00", " 5.00000000e-01"},
       "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    WriteAndCommit(p_, [&](ResultSet& r) { OutputDistr(p_, TX, TY, c.f, {0.0}, r); });
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = Lines(ReadFile(p_.basename + ".distr"));
    // 29 header lines (indices 0 to 28), the coefficient at 29, the title at 30, then three data
    // lines each followed by an empty one, up to index 35.
    ASSERT_GE(lines.size(), 36u);
    EXPECT_EQ(lines[29], "# Distribution normalized coeff.: " + c.coeff);
    for (int i = 0; i < 3; ++i) {
      // Blocks of one TY point: one line, then the block's empty line.
      EXPECT_EQ(lines[31 + 2 * i].substr(32), c.want[i]);
      EXPECT_EQ(lines[32 + 2 * i], "");
    }
  }
}

// A distribution that is zero everywhere (no non-negative fit) has no
// largest entry: its amplitudes print as 0, its baseline as it is, never as
// NaN or infinity, and the console says what to check.
TEST_F(OutputTest, ZeroDistributionPrintsZerosAndSaysSo) {
  p_.dimension = 1;
  p_.TXtype = "T2";
  const Matrix TX = Column({1e-3, 1e-1});
  testing::internal::CaptureStdout();
  // f holds 0, -0 and a third zero, so there is no largest entry. The coefficient prints as 0 and
  // the 0.75 baseline prints undivided.
  WriteAndCommit(p_, [&](ResultSet& r) { OutputDistr1D(p_, TX, {0.0, -0.0, 0.0}, {0.75}, r); });
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Distribution data: " + p_.basename + ".distr\n"
            "Warning: the distribution is zero everywhere, so its amplitudes are written as 0. "
            "Check that the data types (--TXtype) suit the measurement and that the grid range "
            "(--TXmin/--TXmax) covers its relaxation times.\n");
  const std::string distr = ReadFile(p_.basename + ".distr");
  const std::string head = Header1D();
  ASSERT_EQ(distr.compare(0, head.size(), head), 0);
  EXPECT_EQ(distr.substr(head.size()),
            "# Distribution normalized coeff.: 0\n" + kTitle1D +
                " 1.00000000e-03  0.00000000e+00\n"
                " 1.00000000e-01  0.00000000e+00\n"
                "\n\n\n"
                "# Baseline list\n"
                "#  7.50000000e-01\n");

  // The same zero case in 2D. The warning then names the options of both axes.
  p_.dimension = 2;
  p_.TXtype = "T1";
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) {
    OutputDistr(p_, TX, Column({1e-2, 1.0, 1e2}), std::vector<double>(6, 0.0), {0.0, -0.0, 0.0},
                r);
  });
  std::fflush(stdout);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("data types (--TXtype, --TYtype) suit the measurement and that the grid "
                         "ranges (--TXmin/--TXmax, --TYmin/--TYmax) cover its"),
            std::string::npos)
      << console;
  const std::string distr2d = ReadFile(p_.basename + ".distr");
  // Six table entries and three baseline entries all end in "  0.00000000e+00\n". If the
  // baseline's -0.0 kept its minus sign, it would read " -0..." and the count would drop to 8.
  EXPECT_EQ(test_util::Count(distr2d, "  0.00000000e+00\n"), 6 + 3);
  EXPECT_EQ(distr2d.find("nan"), std::string::npos);
  EXPECT_EQ(distr2d.find("-0.00000000e+00"), std::string::npos);
}

TEST_F(OutputTest, Distr1DExactFile) {
  p_.dimension = 1;
  p_.TXtype = "T2";
  const Matrix TX = Column({1e-3, 1e-1});
  // Only the first TXnum entries count. 0.3 and 1.2 set the coefficient 1.2 and print as 0.25 and
  // 1; the 5.0 behind them neither prints nor sets it. The baseline 2.4 prints as 2.4 / 1.2 = 2.
  const std::vector<double> f = {0.3, 1.2, 5.0};  // last entry: a T2inf baseline term
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) { OutputDistr1D(p_, TX, f, {2.4}, r); });
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Distribution data: " + p_.basename + ".distr\n");
  // 1D rows have no empty line between them; three newlines come before the baseline list.
  EXPECT_EQ(ReadFile(p_.basename + ".distr"),
            Header1D() + "# Distribution normalized coeff.: 1.2\n" + kTitle1D +
                " 1.00000000e-03  2.50000000e-01\n"
                " 1.00000000e-01  1.00000000e+00\n"
                "\n\n\n"
                "# Baseline list\n"
                "#  2.00000000e+00\n");
}

// Data2D leaves norm_coeff unset, and the file shows coefficient 1. Lines run with t1 outer and t2
// inner, and each t1 block ends in two empty lines.
TEST_F(OutputTest, Decay2DExactFileWalksFirstAxisOuter) {
  const InputData d = Data2D();
  const Matrix Isim = Sim2D();
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) { OutputDecay(p_, d, Isim, r); });
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  Decay data: " + p_.basename + ".decay\n");
  const std::string title = "#" + Spaces(12) + "t1" + Spaces(14) + "t2" + Spaces(12) + "Iexp" +
                            Spaces(12) + "Isim" + Spaces(5) + "Iexp - Isim\n";
  EXPECT_EQ(ReadFile(p_.basename + ".decay"),
            Header2D() + "# Signal normalized coeff.: 1\n" + title +
                " 1.00000000e-03  1.00000000e-01  1.00000000e+00  5.00000000e-01  5.00000000e-01\n"
                " 1.00000000e-03  2.00000000e-01  2.00000000e+00  2.50000000e+00 -5.00000000e-01\n"
                " 1.00000000e-03  3.00000000e-01  3.00000000e+00  3.00000000e+00  0.00000000e+00\n"
                "\n\n"
                " 1.00000000e-02  1.00000000e-01  1.10000000e+01  1.00000000e+01  1.00000000e+00\n"
                " 1.00000000e-02  2.00000000e-01  1.20000000e+01  1.25000000e+01 -5.00000000e-01\n"
                " 1.00000000e-02  3.00000000e-01  1.30000000e+01  1.30000000e+01  0.00000000e+00\n"
                "\n\n");
  // No S-curve target: no S-curve file.
  EXPECT_FALSE(Exists(p_.basename + ".scurve"));
}

TEST_F(OutputTest, Decay2DFifthColumnIsThirdMinusFourth) {
  InputData d;
  d.t1 = Column({1.0, 2.0, 3.0, 4.0});
  d.t2 = Column({0.5, 1.5, 2.5, 3.5, 4.5});
  d.Iexp.Allocate(4, 5);
  Matrix Isim;
  Isim.Allocate(4, 5);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 5; ++j) {
      // The cosines make some values negative, so the residual column is checked with both signs.
      // The slightly different rates keep Isim close to Iexp without being equal.
      d.Iexp.at(i, j) = std::exp(-0.3 * i) * std::cos(0.7 * j);
      Isim.at(i, j) = std::exp(-0.31 * i) * std::cos(0.69 * j);
    }
  }
  // The coefficient line shows norm_coeff, while the Iexp column is compared against the stored
  // values themselves.
  d.norm_coeff = 2.5;
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) { OutputDecay(p_, d, Isim, r); });
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  std::istringstream in(ReadFile(p_.basename + ".decay"));
  std::string line;
  int n = 0;
  bool coeff_seen = false;
  while (std::getline(in, line)) {
    if (line == "# Signal normalized coeff.: 2.5") coeff_seen = true;
    // Data lines are the only ones neither empty nor commented. The nth one belongs to t1 index n
    // / 5 and t2 index n % 5, because t2 runs inner.
    if (line.empty() || line[0] == '#') continue;
    double t1, t2, e, s, r;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf", &t1, &t2, &e, &s, &r), 5) << line;
    const int i = n / 5;
    const int j = n % 5;
    EXPECT_DOUBLE_EQ(t1, d.t1.data[i]);
    EXPECT_DOUBLE_EQ(t2, d.t2.data[j]);
    // Values of magnitude at most 1, printed with eight decimals, are off by at most 5e-9. The
    // residual is compared with the difference of two rounded columns, so up to three roundings
    // add up, hence 2e-8.
    EXPECT_NEAR(e, d.Iexp.at(i, j), 1e-8);
    EXPECT_NEAR(s, Isim.at(i, j), 1e-8);
    EXPECT_NEAR(r, e - s, 2e-8);
    ++n;
  }
  // 4 x 5 grid points, one line each.
  EXPECT_EQ(n, 20);
  EXPECT_TRUE(coeff_seen);
}

TEST_F(OutputTest, Decay1DExactFile) {
  p_.dimension = 1;
  p_.TXtype = "T2";
  InputData d;
  d.t1 = Column({0.001, 0.002, 0.003});
  d.Iexp = Column({1.0, 0.5, 0.25});
  // Against Iexp 1, 0.5, 0.25 the residuals are 0.25, 0 and -0.25.
  const Matrix Isim = Column({0.75, 0.5, 0.5});
  p_.Scurve = 0.1;  // a 1D run writes no S-curve file, whatever Scurve holds
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) { OutputDecay1D(p_, d, Isim, r); });
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  Decay data: " + p_.basename + ".decay\n");
  const std::string title = "#" + Spaces(12) + "t1" + Spaces(12) + "Iexp" + Spaces(12) + "Isim" +
                            Spaces(5) + "Iexp - Isim\n";
  EXPECT_EQ(ReadFile(p_.basename + ".decay"),
            Header1D() + "# Signal normalized coeff.: 1\n" + title +
                " 1.00000000e-03  1.00000000e+00  7.50000000e-01  2.50000000e-01\n"
                " 2.00000000e-03  5.00000000e-01  5.00000000e-01  0.00000000e+00\n"
                " 3.00000000e-03  2.50000000e-01  5.00000000e-01 -2.50000000e-01\n");
  EXPECT_FALSE(Exists(p_.basename + ".scurve"));
}

const std::string kScurveTitle = "# n" + Spaces(11) + "alpha" + Spaces(11) + "sigma" + Spaces(4) +
                                 "log10(alpha)" + Spaces(4) + "log10(sigma)" + Spaces(12) +
                                 "grad\n";

// The first three alpha values rise and the fourth is the first to fall. The file puts two empty
// lines before entry 4, but none before entry 5, which falls again.
TEST_F(OutputTest, ScurveSeparatorStandsBeforeFirstBisectionEntry) {
  // Grid 1e-2, 1, 1e2, then bisection entries 10 and 1 (a second fall).
  p_.alpha_list = {1e-2, 1.0, 1e2, 1e1, 1.0};
  // Each entry's grad is the log-log slope to the next entry. Entry 1 gives (-3 - -4) / (0 - -2) =
  // 0.5; entry 3 gives (-2 - -1) / (1 - 2) = 1. The last entry has no successor and prints no
  // grad.
  p_.sigma_list = {1e-4, 1e-3, 1e-1, 1e-2, 1e-3};
  p_.Snum = 5;
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) { OutputScurve(p_, r); });
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Scurve data: " + p_.basename + ".scurve\n");
  EXPECT_EQ(ReadFile(p_.basename + ".scurve"),
            kScurveTitle +
                "  1  1.00000000e-02  1.00000000e-04 -2.00000000e+00 -4.00000000e+00  5.00000000e-01\n"
                "  2  1.00000000e+00  1.00000000e-03  0.00000000e+00 -3.00000000e+00  1.00000000e+00\n"
                "  3  1.00000000e+02  1.00000000e-01  2.00000000e+00 -1.00000000e+00  1.00000000e+00\n"
                "\n\n"
                "  4  1.00000000e+01  1.00000000e-02  1.00000000e+00 -2.00000000e+00  1.00000000e+00\n"
                "  5  1.00000000e+00  1.00000000e-03  0.00000000e+00 -3.00000000e+00\n");
}

TEST_F(OutputTest, ScurveShortAndFallingLists) {
  struct Case {
    const char* name;
    std::vector<double> alpha, sigma;
    int snum;
    std::string body;
  };
  // With no entries, only the title is written, and a single entry has no grad. A list that falls
  // from its first step gets the separator after entry 1. Entry 2's slope (-3 - -3) / (-2 - 0) is
  // a negative zero and prints as "-0.00000000e+00".
  const std::vector<Case> cases = {
      {"no entry", {}, {}, 0, ""},
      {"one entry has no grad", {1.0}, {1e-2}, 1,
       "  1  1.00000000e+00  1.00000000e-02  0.00000000e+00 -2.00000000e+00\n"},
      {"falling from the start", {1e2, 1.0, 1e-2}, {1e-2, 1e-3, 1e-3}, 3,
       "  1  1.00000000e+02  1.00000000e-02  2.00000000e+00 -2.00000000e+00  5.00000000e-01\n"
       "\n\n"
       "  2  1.00000000e+00  1.00000000e-03  0.00000000e+00 -3.00000000e+00 -0.00000000e+00\n"
       "  3  1.00000000e-02  1.00000000e-03 -2.00000000e+00 -3.00000000e+00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p_.alpha_list = c.alpha;
    p_.sigma_list = c.sigma;
    p_.Snum = c.snum;
    testing::internal::CaptureStdout();
    WriteAndCommit(p_, [&](ResultSet& r) { OutputScurve(p_, r); });
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(p_.basename + ".scurve"), kScurveTitle + c.body);
  }
}

TEST_F(OutputTest, DecayWritesScurveFileOnlyForNonZeroTarget) {
  const InputData d = Data2D();
  const Matrix Isim = Sim2D();
  p_.alpha_list = {1.0, 10.0};
  p_.sigma_list = {1e-3, 1e-2};
  p_.Snum = 2;
  struct Case {
    const char* name;
    double scurve;
    bool written;
  };
  // Zero and negative zero both compare equal to 0, so neither writes the file. NaN compares
  // unequal to everything, so it writes it like a real target.
  const std::vector<Case> cases = {
      {"zero", 0.0, false},
      {"negative zero", -0.0, false},
      {"target", 0.1, true},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file left by the previous case makes Exists report only what this case wrote.
    // remove just fails when there is nothing to remove.
    std::remove((p_.basename + ".scurve").c_str());
    p_.Scurve = c.scurve;
    testing::internal::CaptureStdout();
    WriteAndCommit(p_, [&](ResultSet& r) { OutputDecay(p_, d, Isim, r); });
    std::fflush(stdout);
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string decay_line = "  Decay data: " + p_.basename + ".decay\n";
    const std::string scurve_line = "  Scurve data: " + p_.basename + ".scurve\n";
    // When written, the S-curve console line follows the decay line.
    EXPECT_EQ(console, c.written ? decay_line + scurve_line : decay_line);
    EXPECT_EQ(Exists(p_.basename + ".scurve"), c.written);
  }
}

// "-": every result on standard output after its console line, in order, and
// no file anywhere; the files are otherwise identical to named ones.
TEST_F(OutputTest, DashBaseNameWritesEverythingToStdout) {
  const Matrix TX = Column({1e-3, 1e-1});
  const Matrix TY = Column({1e-2, 1.0, 1e2});
  // TXtype keeps its set value, so f holds just the 2 x 3 grid with no extra row.
  const std::vector<double> f = {0.5, 2.0, 1.0, 0.25, 0.0, 1.5};
  const std::vector<double> baseline = {0.0, 0.0, 0.0};
  const InputData d = Data2D();
  const Matrix Isim = Sim2D();
  p_.Scurve = 0.1;
  p_.alpha_list = {1.0, 10.0, 3.0};
  p_.sigma_list = {1e-3, 1e-2, 1e-3};
  p_.Snum = 3;

  // Reference: the same results written to named files.
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) {
    OutputDistr(p_, TX, TY, f, baseline, r);
    OutputDecay(p_, d, Isim, r);
  });
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  const std::string named_line = "#  Output basename: " + p_.basename + "\n";
  // The dash output differs from the named files only in the base name line, so every occurrence
  // is rewritten to "-" before comparing.
  auto as_dash = [&](std::string text) {
    for (std::size_t at; (at = text.find(named_line)) != std::string::npos;)
      text.replace(at, named_line.size(), "#  Output basename: -\n");
    return text;
  };
  const std::string distr = as_dash(ReadFile(p_.basename + ".distr"));
  const std::string decay = as_dash(ReadFile(p_.basename + ".decay"));
  // The S-curve file starts with its title and has no header, so it needs no rewrite.
  const std::string scurve = ReadFile(p_.basename + ".scurve");

  const std::string empty_dir = dir_ + "/cwd";
  // An empty working folder: after the dash run, none of "-", "-.distr", "-.decay" or "-.scurve"
  // may appear in it.
  ASSERT_EQ(mkdir(empty_dir.c_str(), 0700), 0);
  char old_cwd[4096];
  // getcwd returns nullptr when the path does not fit the buffer; the run then stops before
  // changing folders.
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(empty_dir.c_str()), 0);
  p_.basename = "-";
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) {
    OutputDistr(p_, TX, TY, f, baseline, r);
    OutputDecay(p_, d, Isim, r);
  });
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // The working folder is restored right after the capture, before the comparisons.
  ASSERT_EQ(chdir(old_cwd), 0);

  // Each result follows its own console line, in the order distribution, decay, S-curve. The
  // console lines name "-.distr" and so on although no such file is made.
  EXPECT_EQ(out, "  Distribution data: -.distr\n" + distr + "  Decay data: -.decay\n" + decay +
                     "  Scurve data: -.scurve\n" + scurve);
  EXPECT_NE(distr.find("#  Output basename: -\n"), std::string::npos);
  for (const char* name : {"-", "-.distr", "-.decay", "-.scurve"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Exists(empty_dir + "/" + name));
  }
  // Standard output is still open for the lines that follow.
  EXPECT_GE(std::fprintf(stdout, "%s", ""), 0);
  // ferror stays 0 only if no write to standard output failed, so the dash run must not close or
  // break the stream.
  EXPECT_EQ(std::ferror(stdout), 0);
}

TEST_F(OutputTest, BaseNameThatBeginsWithDashNamesFiles) {
  // Only the exact name "-" means standard output. "-x" names files, first under a full path and
  // then relative to the working folder.
  p_.basename = dir_ + "/-x";
  const Matrix TX = Column({1e-3, 1e-1});
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) { OutputDistr1D(p_, TX, {1.0, 2.0}, {0.0}, r); });
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Exists(dir_ + "/-x.distr"));
  p_.basename = "-x";
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // Clears anything of that name so the Exists check below reports this run alone.
  std::remove("-x.distr");
  testing::internal::CaptureStdout();
  WriteAndCommit(p_, [&](ResultSet& r) { OutputDistr1D(p_, TX, {1.0, 2.0}, {0.0}, r); });
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // Checked before changing back, because the name is relative to this folder.
  const bool made = Exists("-x.distr");
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(out, "  Distribution data: -x.distr\n");
  EXPECT_TRUE(made);
}

// The folder is there when the run's result set is made and gone when the
// set is written: the message names the file.
TEST_F(OutputTest, UncreatableResultFileIsFatalAndNamesTheFile) {
  const Matrix TX = Column({1e-3, 1e-1});
  const Matrix TY = Column({1e-2, 1.0, 1e2});
  const InputData d = Data2D();
  const Matrix Isim = Sim2D();
  const std::string folder = dir_ + "/gone";
  p_.basename = folder + "/run";
  p_.alpha_list = {1.0};
  p_.sigma_list = {1.0};
  p_.Snum = 1;
  struct Case {
    const char* suffix;
    // Captureless lambdas convert to this function-pointer type, so writers with different
    // parameter lists fit one table. Each lambda ignores the arguments it does not use.
    void (*write)(const Parameter&, const Matrix&, const Matrix&, const InputData&,
                  const Matrix&, ResultSet&);
  };
  const std::vector<Case> cases = {
      {".distr",
       [](const Parameter& p, const Matrix& tx, const Matrix& ty, const InputData&,
          const Matrix&, ResultSet& r) {
         OutputDistr(p, tx, ty, std::vector<double>(6, 1.0), {0, 0, 0}, r);
       }},
      {".distr",
       [](const Parameter& p, const Matrix& tx, const Matrix&, const InputData&, const Matrix&,
          ResultSet& r) { OutputDistr1D(p, tx, {1.0, 1.0}, {0.0}, r); }},
      {".decay", [](const Parameter& p, const Matrix&, const Matrix&, const InputData& d,
                    const Matrix& s, ResultSet& r) { OutputDecay(p, d, s, r); }},
      {".decay", [](const Parameter& p, const Matrix&, const Matrix&, const InputData& d,
                    const Matrix& s, ResultSet& r) { OutputDecay1D(p, d, s, r); }},
      {".scurve", [](const Parameter& p, const Matrix&, const Matrix&, const InputData&,
                     const Matrix&, ResultSet& r) { OutputScurve(p, r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string name = p_.basename + c.suffix;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The set is made while the folder exists, and the folder is removed before any write.
    // Creation fails at the writer or at Commit, and the try block below covers both.
    ResultSet results(p_);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    testing::internal::CaptureStdout();
    bool failed = false;
    try {
      c.write(p_, TX, TY, d, Isim, results);
      results.Commit();
    } catch (const FatalError&) {
      failed = true;
    }
    std::fflush(stdout);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed);
    // The console line naming the file comes first, as for any result file;
    // the set says why it failed before it throws.
    EXPECT_TRUE(test_util::EndsWith(
        console, "Cannot create the result file " + name + ": No such file or directory\n"))
        << console;
    // The file's own console line, which ends in its name and a newline, must be there too.
    EXPECT_NE(console.find(name + "\n"), std::string::npos);
  }
}

// The run's result set: nothing written before Commit, nothing left behind
// by a set that ends uncommitted, and the files it writes keep what fopen
// "w" keeps: the file's mode, and a link to the file.
TEST_F(OutputTest, ResultSetReplacesAllResultsOrNone) {
  p_.dimension = 1;
  p_.TXtype = "T2";
  const Matrix TX = Column({1e-3, 1e-1});
  const std::string distr = p_.basename + ".distr";
  const std::string decay = p_.basename + ".decay";
  // An existing distr file with mode 0640, so the rewrite can be seen to keep that mode.
  test_util::WriteFile(distr, "old\n");
  ASSERT_EQ(chmod(distr.c_str(), 0640), 0);
  // Full paths, sorted, so that listings compare equal whatever order the folder returns them in.
  auto names = [&] {
    std::vector<std::string> n;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) n.push_back(e.path().string());
    std::sort(n.begin(), n.end());
    return n;
  };
  const std::vector<std::string> before = names();

  testing::internal::CaptureStdout();
  {
    ResultSet results(p_);
    WriteBoth1D(results);
    // While the set is open, the writers have only formatted: the old distr text is intact and no
    // decay exists yet.
    EXPECT_EQ(ReadFile(distr), "old\n");
    EXPECT_FALSE(Exists(decay));
  }  // ends uncommitted, as a failed run does
  EXPECT_EQ(ReadFile(distr), "old\n");
  // The dropped set left no temporary names in the folder.
  EXPECT_EQ(names(), before);

  {
    ResultSet results(p_);
    WriteBoth1D(results);
    results.Commit();
  }
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  // Only the start of each file is compared; the rest of the format is covered by the exact-file
  // tests.
  EXPECT_EQ(ReadFile(distr).substr(0, Header1D().size()), Header1D());
  EXPECT_EQ(ReadFile(decay).substr(0, Header1D().size()), Header1D());
  // Exactly the two results, with no leftover names beside them.
  EXPECT_EQ(names(), std::vector<std::string>({decay, distr}));
  struct stat st;
  ASSERT_EQ(stat(distr.c_str(), &st), 0);
  // The replaced file keeps 0640. The new file gets 0666 minus the umask, as fopen "w" would give
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // umask returns the previous mask, so setting 0 and then restoring it reads the current value
  // without changing it.
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(stat(decay.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // A result file that is a link: the file it points to is replaced.
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
  test_util::WriteFile(dir_ + "/elsewhere/kept.distr", "old\n");
  // The link target is relative, so it resolves inside dir_.
  ASSERT_EQ(symlink("elsewhere/kept.distr", (dir_ + "/linked.distr").c_str()), 0);
  p_.basename = dir_ + "/linked";
  testing::internal::CaptureStdout();
  {
    ResultSet results(p_);
    OutputDistr1D(p_, TX, {1.0, 2.0}, {0.0}, results);
    results.Commit();
  }
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  // lstat looks at the link itself: it must still be a link. Its target now starts with the
  // header's first line, 51 characters plus the newline.
  ASSERT_EQ(lstat((dir_ + "/linked.distr").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir_ + "/elsewhere/kept.distr").rfind(Header1D().substr(0, 52), 0), 0u);
  // The target's folder still holds one entry, so nothing temporary was left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/elsewhere"),
                          std::filesystem::directory_iterator()),
            1);
}

// A result that became a folder while the set was formatted: nothing of the
// set is written, and nothing is left behind.
TEST_F(OutputTest, ResultSetChangesNothingWhenAResultBecameAFolder) {
  p_.dimension = 1;
  p_.TXtype = "T2";
  const std::string distr = p_.basename + ".distr";
  const std::string decay = p_.basename + ".decay";
  test_util::WriteFile(distr, "earlier distribution\n");
  test_util::WriteFile(decay, "earlier decay\n");
  // "second" is another name for the earlier decay file, so that file outlives the removal of the
  // decay name. The final listing expects it.
  ASSERT_EQ(link(decay.c_str(), (dir_ + "/second").c_str()), 0);
  struct stat before;
  // The inode recorded here must match after the failed Commit, showing the distr file was neither
  // replaced nor rewritten.
  ASSERT_EQ(stat(distr.c_str(), &before), 0);

  testing::internal::CaptureStdout();
  std::string message;
  {
    ResultSet results(p_);
    WriteBoth1D(results);
    // The decay file becomes a folder: it cannot be written.
    ASSERT_EQ(std::remove(decay.c_str()), 0);
    ASSERT_EQ(mkdir(decay.c_str(), 0700), 0);
    try {
      results.Commit();
    } catch (const FatalError& e) {
      message = e.what();
    }
  }
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  // "Is a directory" is the text for EISDIR. Here the message is taken from what() and ends in a
  // newline.
  EXPECT_EQ(message, "Cannot create the result file " + decay + ": Is a directory\n");
  struct stat after;
  ASSERT_EQ(stat(distr.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(distr), "earlier distribution\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // run.decay is now the folder; the failed Commit added no other name.
  EXPECT_EQ(names, std::vector<std::string>({"run.decay", "run.distr", "second"}));
}

// The base name is the data file's name without the extension of its last
// path component.
struct BaseNameCase {
  // Used by the generator at the end as the test's name suffix, so it must contain letters, digits
  // or underscores only.
  const char* name;
  const char* infile;
  const char* basename;
};

class BaseName : public testing::TestWithParam<BaseNameCase> {};

TEST_P(BaseName, CutsOnlyTheFileNamesExtension) {
  Parameter p;
  SetParameter(&p);
  // A stale value shows that GetBaseName overwrites the field instead of keeping it.
  p.basename = "stale";
  p.infile = GetParam().infile;
  GetBaseName(&p);
  EXPECT_EQ(p.basename, GetParam().basename);
}

// Only the last dot of the last path component counts, and a trailing dot is dropped too. A dot
// that starts the component (".hidden", "..") is no extension, and "-" stays "-", the base name
// that sends results to standard output.
INSTANTIATE_TEST_SUITE_P(
    GetBaseName, BaseName,
    testing::Values(BaseNameCase{"Extension", "data.txt", "data"},
                    BaseNameCase{"LastDotOnly", "run.1.dat", "run.1"},
                    BaseNameCase{"NoExtension", "data", "data"},
                    BaseNameCase{"TrailingDot", "data.", "data"},
                    BaseNameCase{"DotInFolder", "results/run.2/data", "results/run.2/data"},
                    BaseNameCase{"DotsInFolderAndName", "results/run.2/data.txt",
                                 "results/run.2/data"},
                    BaseNameCase{"CurrentFolder", "./data", "./data"},
                    BaseNameCase{"ParentFolder", "../data.dat", "../data"},
                    BaseNameCase{"HiddenFile", "dir/.hidden", "dir/.hidden"},
                    BaseNameCase{"HiddenFileWithExtension", ".hidden.txt", ".hidden"},
                    BaseNameCase{"DotsOnly", "dir/..", "dir/.."},
                    BaseNameCase{"StandardInput", "-", "-"}),
    [](const testing::TestParamInfo<BaseNameCase>& info) { return std::string(info.param.name); });

}  // namespace
