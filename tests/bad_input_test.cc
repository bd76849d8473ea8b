// The built program on bad and unusual input, one case per fault: a hang,
// a number read as another, a misread line, an option value taken for
// another, data that do not match their counts, a file that cannot be read.
// Each fault ends with status 1 and a message saying what is wrong (or, for
// the counts, a warning), leaves no result file and the data file as it
// was. The unusual but sound inputs keep working, with no NaN in the results.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using test_util::Count;
using test_util::EndsWith;
using test_util::Lines;
using test_util::Quote;
using test_util::ReadFile;
using test_util::WriteFile;

const std::string kBin = TURVEK_BIN;

// A 1D run on data.dat, small enough to take a moment.
const std::string k1D = "--dimension=1 --TXtype=T2 --TXnum=10 --TXmin=1e-4 --TXmax=1 ";
const std::string k2D = "--TXnum=8 --TYnum=8 --TXmin=1e-3 --TXmax=1 --TYmin=1e-4 --TYmax=0.1 ";

using LineFormat = std::function<std::string(double t, double v)>;

std::string Printf(const char* fmt, double t, double v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, t, v);
  return buf;
}

std::string Plain(double t, double v) { return Printf("%g %.6e\n", t, v); }
// Old Mac text: every line ends in a lone carriage return.
std::string LoneCr(double t, double v) { return Printf("%g %.6e\r", t, v); }

// 1D: a two-component T2 decay at n echo times 0.001, 0.002, ...
std::string Decay1D(const LineFormat& line = Plain, int n = 20) {
  std::string s;
  for (int k = 0; k < n; ++k) {
    const double t = 0.001 * (k + 1);
    s += line(t, std::exp(-t / 0.003) + 0.5 * std::exp(-t / 0.03));
  }
  return s;
}

// 2D: an nx x ny T1-T2 map after `head`, second axis fastest; first-axis
// times 0.01, 0.02, ..., second-axis times 0.001, 0.002, ...; the signal
// times `factor`.
std::string Map2D(const std::string& head, int nx, int ny, const char* eol = "\n",
                  double factor = 1.0) {
  std::string s = head;
  char buf[96];
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      const double t1 = 0.01 * (i + 1);
      const double t2 = 0.001 * (j + 1);
      const double v = factor * (1 - 2 * std::exp(-t1 / 0.02)) * std::exp(-t2 / 0.002);
      std::snprintf(buf, sizeof buf, "%g %g %.6e%s", t1, t2, v, eol);
      s += buf;
    }
  }
  return s;
}

// `text` with `line` put after its first n lines, each ended by `eol`.
std::string WithLineAfter(const std::string& text, int n, const std::string& line,
                          const std::string& eol = "\n") {
  std::size_t at = 0;
  for (int k = 0; k < n; ++k) at = text.find(eol, at) + eol.size();
  return text.substr(0, at) + line + text.substr(at);
}

// "0.5" -> ".5"; other numbers unchanged.
std::string NoLeadingZero(std::string s) {
  if (s.rfind("0.", 0) == 0) s.erase(0, 1);
  return s;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every word of `text` that reads whole as a number but not a finite one
// ("nan", "-nan", "inf"); words such as "information" are no numbers.
std::vector<std::string> NonFiniteNumbers(const std::string& text) {
  std::vector<std::string> bad;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    char* end;
    const double v = std::strtod(word.c_str(), &end);
    if (*end == '\0' && end != word.c_str() && !std::isfinite(v)) bad.push_back(word);
  }
  return bad;
}

struct BadInputCase {
  const char* name;
  std::string data;  // written to data.dat in a fresh folder, where the run starts
  std::string args;  // the command line after the program's name
  int status;
  // Parts of standard output; after a failure the last one ends it.
  std::vector<std::string> expected;
  int warnings;           // "Warning:" lines
  bool before_condition;  // a failure comes before the solving condition
  bool earlier_results = false;  // data.distr, .decay and .scurve exist before the run
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public testing::TestWithParam<BadInputCase> {
 protected:
  static void SetUpTestSuite() { setenv("OPENBLAS_NUM_THREADS", "1", 0); }
};

TEST_P(BadInput, StatusMessageAndFiles) {
  const BadInputCase& c = GetParam();
  test_util::TempDir tmp("turvek_bad_input");
  ASSERT_FALSE(tmp.path().empty());
  const std::string data = tmp.path() + "/data.dat";
  WriteFile(data, c.data);
  const std::vector<std::string> earlier = {"data.distr", "data.decay", "data.scurve"};
  if (c.earlier_results) {
    for (const std::string& name : earlier) WriteFile(tmp.path() + "/" + name, "earlier " + name);
  }
  const std::vector<std::string> before = DirEntries(tmp.path());

  // The time limit turns a hang into a failure (status 124) instead of a
  // blocked suite.
  const test_util::RunResult r =
      test_util::RunCommand("cd " + Quote(tmp.path()) + " && exec timeout -k 5 20 " + Quote(kBin) +
                          " " + c.args + " < /dev/null 2>&1");
  ASSERT_NE(r.status, 124) << "timed out:\n" << r.out.substr(0, 4000);
  EXPECT_EQ(r.status, c.status) << r.out;
  for (const std::string& part : c.expected) {
    EXPECT_NE(r.out.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << r.out;
  }
  EXPECT_EQ(Count(r.out, "Warning:"), c.warnings) << r.out;
  for (const std::string& line : Lines(r.out)) {
    if (line.find("Warning:") != std::string::npos) {
      EXPECT_EQ(line.rfind("Warning: ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(ReadFile(data), c.data) << "the data file changed";

  if (c.status != 0) {
    EXPECT_EQ(DirEntries(tmp.path()), before) << "a failed run left a file";
    if (c.earlier_results) {
      for (const std::string& name : earlier) {
        EXPECT_EQ(ReadFile(tmp.path() + "/" + name), "earlier " + name) << "changed: " << name;
      }
    }
    ASSERT_FALSE(c.expected.empty());
    EXPECT_TRUE(EndsWith(r.out, c.expected.back())) << r.out;
    EXPECT_EQ(Count(r.out, "Solving condition"), c.before_condition ? 0 : 1) << r.out;
    return;
  }
  for (const char* name : {"data.distr", "data.decay"}) {
    SCOPED_TRACE(name);
    const std::string text = ReadFile(tmp.path() + "/" + name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(NonFiniteNumbers(text), std::vector<std::string>());
  }
}

std::vector<BadInputCase> Cases() {
  const std::string nul(1, '\0');
  const std::string decay = Decay1D();
  const std::string map = Map2D("# X:3/Y:4\n", 3, 4);
  const std::string unsized_map = Map2D("", 3, 4);
  const std::string option_end = " data.dat";
  const std::string dev_zero =
      "Data error in /dev/zero: line 1 holds a NUL byte; the data file must be text.\n";
  const auto scaled = [](double factor) {
    return Decay1D([factor](double t, double v) { return Plain(t, v * factor); });
  };
  const std::string huge_decay = scaled(1e160);
  const std::string large_decay = scaled(1e150);
  // 1D inversion recovery (T1 = 0.05 s) up to 99 % of the largest double.
  std::string near_largest_recovery;
  for (int k = 0; k < 20; ++k) {
    const double t = std::pow(10.0, -3.0 + 3.0 * k / 19);
    near_largest_recovery += Plain(t, (1 - 2 * std::exp(-t / 0.05)) * 1.78e308);
  }
  // A T2 of 0.2 ms seen from 1 ms on, largest value 4e307: the amplitudes
  // that fit it are many times the data.
  const auto fast = [](double t) { return std::exp(-t / 0.0002) + 1e-4 * std::exp(-t / 0.05); };
  std::string fast_decay;
  for (int k = 1; k <= 40; ++k) {
    fast_decay += Plain(0.001 * k, fast(0.001 * k) / fast(0.001) * 4e307);
  }
  const std::string not_finite_alpha = ", not a finite number. Try a larger --alpha.\n";
  const std::string zero_data =
      "Data error in data.dat: the data are zero everywhere, so there is nothing to invert.\n";
  const std::string huge_decay_scaled =
      "The largest absolute signal is 1.20014e+160: the inversion works on the data times "
      "2^-532, so its progress lines (uncompressed and compressed sigma, chi, c_norm) are in "
      "that unit; the result files are in the data's unit.\nMaking kernel...\n";
  return {
      // ---- Kernels that are not finite never reach the SVD.
      {"NegativeTimesWouldHang", "-0.1 1\n-0.2 0.5\n-0.3 0.25\n", k1D + "data.dat", 1,
       {"Making kernel...\nKernel K1 has an entry that is not a finite number (inf) at data time "
        "-0.1 and grid value 0.0001: check the data times and the grid (--TXmin, --TXmax, "
        "--TXspace, --TXtype).\n"},
       0, false},
      {"NegativeSecondAxisTime",
       "# X:2/Y:2\n0.01 -1 1\n0.01 0.002 0.5\n0.02 -1 1\n0.02 0.002 0.5\n",
       k2D + "data.dat", 1,
       {"Kernel K2 has an entry that is not a finite number (inf) at data time -1 and grid value "
        "0.0001: check the data times and the grid (--TYmin, --TYmax, --TYspace, --TYtype).\n"},
       0, false},
      {"TimeZeroOnLinearGridFromZero", "0 1\n" + decay,
       "--dimension=1 --TXtype=T2 --TXspace=linear --TXmin=0 --TXmax=1 --TXnum=10 data.dat", 1,
       {"Kernel K1 has an entry that is not a finite number (",
        "at data time 0 and grid value 0: check the data times and the grid (--TXmin, --TXmax, "
        "--TXspace, --TXtype).\n"},
       0, false},

      // ---- Lines are judged whole; a NUL byte is refused at once.
      {"LongCommentLineWithNumbersInItsTail", "#" + std::string(1100, ' ') + "0.5 0.5\n" + decay,
       k1D + "data.dat", 0, {" Input data size: 20\n"}, 0, false},
      {"LongTrailingBlanks",
       Decay1D([](double t, double v) {
         return Printf("%g %.6e", t, v) + std::string(1100, ' ') + "\n";
       }),
       k1D + "data.dat", 0, {" Input data size: 20\n"}, 0, false},
      {"NulByteInDataLine", "0.001 1\n0.002" + nul + " 0.5\n" + decay, k1D + "data.dat", 1,
       {"Data error in data.dat: line 2 holds a NUL byte; the data file must be text.\n"}, 0, true},
      {"DevZeroAs1D", "", k1D + "/dev/zero", 1, {dev_zero}, 0, true},
      {"DevZeroAs2D", "", k2D + "/dev/zero", 1, {dev_zero}, 0, true},

      // ---- A number must end at white space or the line end.
      {"DecimalComma", "0.001 1\n0.002 0,5\n" + decay, k1D + "data.dat", 1,
       {"Data error in data.dat: line 2 holds \"0,5\", which is not a number: write numbers such "
        "as 0.5 or 1.0e-3, separated by blanks or tabs.\n"},
       0, true},
      {"FortranExponent", decay + "0.021 1.0D-3\n", k1D + "data.dat", 1,
       {"Data error in data.dat: line 21 holds \"1.0D-3\", which is not a number: write numbers "
        "such as 0.5 or 1.0e-3, separated by blanks or tabs.\n"},
       0, true},
      {"DecimalCommaIn2D", "# X:1/Y:2\n0.01 0.001 1\n0.01 0,002 0.5\n", k2D + "data.dat", 1,
       {"Data error in data.dat: line 3 holds \"0,002\", which is not a number: write numbers "
        "such as 0.5 or 1.0e-3, separated by blanks or tabs.\n"},
       0, true},
      {"NoNumbersKeepReadError1D", "0.001 1\nabc def\n", k1D + "data.dat", 1,
       {"read error. line numeber=1 (data.dat)\n"}, 0, true},
      {"TooFewNumbersKeepReadError2D", "# X:1/Y:2\n0.01 0.001 1\n0.01 0.002\n", k2D + "data.dat", 1,
       {"read error. line:1 (data.dat)\n"}, 0, true},
      {"SizeLineCountBeyondInt", "# X:99999999999/Y:4\n" + unsized_map, k2D + "data.dat", 1,
       {"Data size error for data.dat: the size line gives X as \"99999999999\", which is not a "
        "whole number of at most 2147483647.\n"},
       0, true},
      {"SizeLineCountNotWhole", "# X:3/Y:4.5\n" + unsized_map, k2D + "data.dat", 1,
       {"Data size error for data.dat: the size line gives Y as \"4.5\", which is not a whole "
        "number of at most 2147483647.\n"},
       0, true},
      // A count is the leading whole number; text after it is no part of it
      // unless it goes on as another number.
      {"SizeLineCountWithDecimals", "# X:8.5, Y:24\n" + unsized_map, k2D + "data.dat", 1,
       {"Data size error for data.dat: the size line gives X as \"8.5\", which is not a whole "
        "number of at most 2147483647.\n"},
       0, true},
      {"SizeLineCountInExponentForm", "# X:1e3/Y:24\n" + unsized_map, k2D + "data.dat", 1,
       {"Data size error for data.dat: the size line gives X as \"1e3\", which is not a whole "
        "number of at most 2147483647.\n"},
       0, true},
      {"SizeLineCountInHex", "# X:8/Y:0x1A\n" + unsized_map, k2D + "data.dat", 1,
       {"Data size error for data.dat: the size line gives Y as \"0x1A\", which is not a whole "
        "number of at most 2147483647.\n"},
       0, true},
      {"SizeLineCountWithTrailingPoint", "# X:8/Y:24.\n" + unsized_map, k2D + "data.dat", 1,
       {"Data size error for data.dat: the size line gives Y as \"24.\", which is not a whole "
        "number of at most 2147483647.\n"},
       0, true},
      {"SizeLineCountsWithComma", Map2D("# X:8, Y:24\n", 8, 24), k2D + "data.dat", 0,
       {" Input data size: (X, Y)=(8, 24)\n"}, 0, false},
      {"SizeLineCountsWithSemicolon", Map2D("# X:8; Y:24\n", 8, 24), k2D + "data.dat", 0,
       {" Input data size: (X, Y)=(8, 24)\n"}, 0, false},
      {"SizeLineCountsInWords", Map2D("# size (X:8/Y:24)\n", 8, 24), k2D + "data.dat", 0,
       {" Input data size: (X, Y)=(8, 24)\n"}, 0, false},

      // ---- Option values: the whole value, finite, not negative where a
      // negative value means nothing; judged before any work.
      {"AlphaNotANumber", decay, k1D + "--alpha=abc" + option_end, 1,
       {"The value of --alpha must be a number, got \"abc\".\n"}, 0, true},
      {"GridCountNotWhole", decay, k1D + "--TXnum=12.5" + option_end, 1,
       {"The value of --TXnum must be a whole number, got \"12.5\".\n"}, 0, true},
      {"DimensionInExponentForm", decay, k1D + "--dimension=1e308" + option_end, 1,
       {"The value of --dimension must be a whole number, got \"1e308\".\n"}, 0, true},
      {"CountBeyondInt", decay, k1D + "--DX=99999999999" + option_end, 1,
       {"The value of --DX is out of range, got \"99999999999\" (from -2147483648 to "
        "2147483647).\n"},
       0, true},
      {"AlphaNan", decay, k1D + "--alpha=nan" + option_end, 1,
       {"The value of --alpha must be a finite number, got nan.\n"}, 0, true},
      {"SigmaInfinite", decay, k1D + "--sigma=inf" + option_end, 1,
       {"The value of --sigma must be a finite number, got inf.\n"}, 0, true},
      {"AlphaNegative", decay, k1D + "--alpha=-1" + option_end, 1,
       {"The value of --alpha must not be negative, got -1.\n"}, 0, true},
      {"SigmaNegative", decay, k1D + "--sigma=-1" + option_end, 1,
       {"The value of --sigma must not be negative, got -1.\n"}, 0, true},
      // A negative sfactor keeps every singular value: full rank, where the
      // default keeps 7 of 10 (1D), 5 of 6 and 6 of 8 (2D).
      {"SfactorNegativeKeepsEverySingularValue1D", decay, k1D + "--sfactor=-1e-4" + option_end, 0,
       {" sfactor:         -0.0001\n", "Making compress kernel...\n   Kernel size (K1): 10*10\n"},
       0, false},
      {"SfactorNegativeKeepsEverySingularValue2D", Map2D("# X:6/Y:10\n", 6, 10),
       k2D + "--sfactor=-1" + option_end, 0,
       {" sfactor:         -1\n",
        "Making compress kernel...\n   Kernel size (K1): 6*8\n   Kernel size (K2): 8*8\n"},
       0, false},
      {"SfactorNan", decay, k1D + "--sfactor=nan" + option_end, 1,
       {"The value of --sfactor must be a finite number, got nan.\n"}, 0, true},
      {"NewtonTolNegative", decay, k1D + "--newton_tol=-1e-8" + option_end, 1,
       {"The value of --newton_tol must not be negative, got -1e-08.\n"}, 0, true},
      // An abbreviated option is named in full.
      {"AlphaTolNegativeByPrefix", decay, k1D + "--alpha_t=-0.5" + option_end, 1,
       {"The value of --alpha_tol must not be negative, got -0.5.\n"}, 0, true},
      {"ScurveGridOfOnePoint", decay, k1D + "--Scurve=0.2 --Smin=3 --Smax=3" + option_end, 1,
       {"With --Scurve, --Smin and --Smax must differ, but both are 3: the S-curve grid would "
        "hold a single alpha.\n"},
       0, true},

      // ---- Counts that do not match the file: read as before, with a warning.
      {"SizeLineHalvesTheBlocks", Map2D("# X:3/Y:2\n", 3, 4), k2D + "data.dat", 0,
       {"Warning: data.dat, line 4: the second-axis time 0.003 differs from 0.001 at the same "
        "place in the first block; the data are read as DX=3 blocks of DY=2 lines: check the size "
        "line or --DX and --DY.\n",
        "Warning: data.dat, line 8: data lines remain after the last block; the data are read as "
        "DX=3 blocks of DY=2 lines"},
       2, false},
      {"SizeLineCountsSwapped", Map2D("# X:4/Y:3\n", 3, 4), k2D + "data.dat", 0,
       {"Warning: data.dat, line 5: the second-axis time 0.004 differs from 0.001 at the same "
        "place in the first block; the data are read as DX=4 blocks of DY=3 lines",
        "Warning: data.dat, line 6: the first-axis time 0.02 differs from 0.01, the time that "
        "opens its block on line 5; the data are read as DX=4 blocks of DY=3 lines"},
       2, false},
      {"SizeOptionsShortOfTheFile", unsized_map, k2D + "--DX=2 --DY=4 data.dat", 0,
       {"Warning: data.dat, line 9: data lines remain after the last block; the data are read as "
        "DX=2 blocks of DY=4 lines"},
       1, false},
      // Both blocks mix first-axis times: one warning for the kind.
      {"OneWarningPerKind", Map2D("# X:2/Y:8\n", 4, 4), k2D + "data.dat", 0,
       {"Warning: data.dat, line 6: the first-axis time 0.02 differs from 0.01"}, 1, false},

      // ---- Files that cannot be read say why; a missing one keeps its message.
      {"MissingFile", decay, k1D + "missing.dat", 1, {"missing.dat is not found.\n"}, 0, true},
      {"MissingFile2D", map, k2D + "missing.dat", 1, {"missing.dat is not found.\n"}, 0, true},
      {"PathThroughAFile", decay, k1D + "--output=res data.dat/x", 1,
       {"Cannot read the data file data.dat/x: Not a directory\n"}, 0, true},
      {"DirectoryAs1D", decay, k1D + ".", 1, {"Cannot read the data file .: Is a directory\n"}, 0,
       true},
      {"DirectoryAs2D", map, k2D + ".", 1, {"Cannot read the data file .: Is a directory\n"}, 0,
       true},

      // ---- Sound inputs that must keep working.
      {"ThirdColumnIgnored1D",
       Decay1D([](double t, double v) { return Printf("%g %.6e 0,5 junk\n", t, v); }),
       k1D + "data.dat", 0, {" Input data size: 20\n"}, 0, false},
      {"CrlfLineEnds1D",
       Decay1D([](double t, double v) { return Printf("%g %.6e\r\n", t, v); }), k1D + "data.dat", 0,
       {" Input data size: 20\n"}, 0, false},
      {"CrlfLineEnds2D", Map2D("# X:3/Y:4\r\n", 3, 4, "\r\n"), k2D + "data.dat", 0,
       {" Input data size: (X, Y)=(3, 4)\n"}, 0, false},
      // A lone CR ends a line too; "\r\n" stays one line end.
      {"LoneCrLineEnds1D", Decay1D(LoneCr, 200), k1D + "data.dat", 0,
       {" Input data size: 200\n"}, 0, false},
      {"LoneCrLineEnds2D", Map2D("# X:3/Y:4\r", 3, 4, "\r"), k2D + "data.dat", 0,
       {" Input data size: (X, Y)=(3, 4)\n"}, 0, false},
      {"LoneCrLinesLeftAfterLastBlock", Map2D("# X:2/Y:4\r", 3, 4, "\r"), k2D + "data.dat", 0,
       {"Warning: data.dat, line 10: data lines remain after the last block; the data are read "
        "as DX=2 blocks of DY=4 lines"},
       1, false},
      {"LoneCrBadNumberNamesItsLine",
       Decay1D(LoneCr, 149) + "0.15 0,5\r" + Decay1D(LoneCr, 50), k1D + "data.dat", 1,
       {"Data error in data.dat: line 150 holds \"0,5\", which is not a number: write numbers "
        "such as 0.5 or 1.0e-3, separated by blanks or tabs.\n"},
       0, true},
      {"MixedLineEndsNameTheRightLine",
       "0.001 1\r\r0.002 1\r\n\r\n0.003 1\n\r0.004 0,5\r" + decay, k1D + "data.dat", 1,
       {"Data error in data.dat: line 7 holds \"0,5\", which is not a number: write numbers such "
        "as 0.5 or 1.0e-3, separated by blanks or tabs.\n"},
       0, true},
      {"LoneCrThenNul", "0.001 1\r" + nul + "0.002 1\r" + decay, k1D + "data.dat", 1,
       {"Data error in data.dat: line 2 holds a NUL byte; the data file must be text.\n"}, 0,
       true},
      {"CapitalExponent", Decay1D([](double t, double v) { return Printf("%.1E %.6E\n", t, v); }),
       k1D + "data.dat", 0, {" Input data size: 20\n"}, 0, false},
      {"ExplicitPlusSigns",
       Decay1D([](double t, double v) { return Printf("%+.6e\t%+.6e\n", t, v); }), k1D + "data.dat",
       0, {" Input data size: 20\n"}, 0, false},
      {"NoLeadingZero", Decay1D([](double t, double v) {
         return NoLeadingZero(Printf("%.4f", t, 0)) + " " + NoLeadingZero(Printf("%.6f", v, 0)) +
                "\n";
       }),
       k1D + "data.dat", 0, {" Input data size: 20\n"}, 0, false},
      {"AlphaAndSigmaZero", decay, k1D + "--alpha=0 --sigma=0" + option_end, 0,
       {" initial alpha:   0\n"}, 0, false},
      {"OptionNumbersInEveryForm", decay,
       "--dimension=+1 --TXtype=T2 --TXnum=10 --TXmin=.0001 --TXmax=1E0 --alpha=+.5 "
       "--sfactor=1e-4 --newton_tol=0 data.dat",
       0, {" initial alpha:   0.5\n", " (TXmin, TXmax, TXpoints) = (0.0001, 1, 10)\n"}, 0, false},
      {"LastOccurrenceJudged", decay, k1D + "--alpha=-1 --alpha=0.5" + option_end, 0,
       {" initial alpha:   0.5\n"}, 0, false},
      {"DescendingScurveGrid", decay, k1D + "--Scurve=0.2 --Smin=6 --Smax=-4 --Snum=5" + option_end,
       0, {"Start S-curve routine...\n"}, 0, false},
      {"SoundMapNoWarning", map, k2D + "data.dat", 0, {" Input data size: (X, Y)=(3, 4)\n"}, 0,
       false},
      // A line of only blanks or tabs is an empty line, whatever ends it.
      {"BlankLastLine1D", decay + "  \n", k1D + "data.dat", 0, {" Input data size: 20\n"}, 0,
       false},
      {"BlankLineBetweenBlocks2D", WithLineAfter(map, 5, "   \n"), k2D + "data.dat", 0,
       {" Input data size: (X, Y)=(3, 4)\n"}, 0, false},
      {"TabLineAfterLastBlock2D", map + "\t\n", k2D + "data.dat", 0,
       {" Input data size: (X, Y)=(3, 4)\n"}, 0, false},
      {"BlankLinesWithLoneCr2D",
       WithLineAfter(Map2D("# X:3/Y:4\r", 3, 4, "\r"), 9, " \t\r", "\r") + "  \r",
       k2D + "data.dat", 0, {" Input data size: (X, Y)=(3, 4)\n"}, 0, false},

      // ---- A result that is not finite is written nowhere; earlier results stay.
      {"AlphaTooSmallOverflows", decay, k1D + "--alpha=1e-200" + option_end, 1,
       {"No results are written: the final alpha (Alpha) is inf" + not_finite_alpha}, 0, false,
       true},
      {"AlphaSubnormalGivesNan", decay, k1D + "--alpha=4.9e-324" + option_end, 1,
       {"No results are written: the final alpha (Alpha) is nan" + not_finite_alpha}, 0, false,
       true},
      {"AlphaTooSmallOverflows2D", map, k2D + "--alpha=1e-200" + option_end, 1,
       {"No results are written: the final alpha (Alpha) is inf" + not_finite_alpha}, 0, false,
       true},
      {"ScurveAlphaUnderflowsToZero", map, k2D + "--Scurve=0.2 --Smin=-400" + option_end, 1,
       {"No results are written: log10(alpha) of S-curve entry 1 is -inf, not a finite number. "
        "Its alpha is 0: use --Smin and --Smax of at least -300.\n"},
       0, false, true},
      {"ScurveGridOfEqualAlphas", map, k2D + "--Scurve=0.2 --Smin=0 --Smax=1e-17" + option_end, 1,
       {"No results are written: the grad of S-curve entry 1 is -inf, not a finite number. It and "
        "the next entry have the same alpha (1): use --Smin and --Smax further apart.\n"},
       0, false, true},

      // ---- Data that no unit makes sound: refused before the solving condition.
      {"ScurveOfZeroData", "# X:2/Y:2\n0.01 0.001 0\n0.01 0.002 0\n0.02 0.001 0\n0.02 0.002 0\n",
       k2D + "--Scurve=0.2" + option_end, 1, {zero_data}, 0, true, true},
      {"ZeroData1D", "0.001 0\n0.002 -0\n0.003 0e5\n", k1D + "data.dat", 1, {zero_data}, 0, true,
       true},
      // The S-curve file holds mean squares, which data of 1e-200 would
      // underflow and data of 1e152 overflow.
      {"ScurveDataTooSmall2D", Map2D("# X:3/Y:4\n", 3, 4, "\n", 1e-200),
       k2D + "--Scurve=0.2" + option_end, 1,
       {"Data error in data.dat: the largest absolute signal is 3.3586e-201, too small for the "
        "S-curve file, whose mean squared residuals would not fit in a double. Multiply the data "
        "by 1e+201 (alpha and the normalised map do not depend on the unit) and run again.\n"},
       0, true, true},
      {"ScurveDataTooLarge2D", Map2D("# X:3/Y:4\n", 3, 4, "\n", 1e152),
       k2D + "--Scurve=0.2" + option_end, 1,
       {"Data error in data.dat: the largest absolute signal is 3.3586e+151, too large for the "
        "S-curve file, whose mean squared residuals would not fit in a double. Multiply the data "
        "by 1e-151 (alpha and the normalised map do not depend on the unit) and run again.\n"},
       0, true, true},

      // ---- Data far from 1 are inverted times a power of two, said just
      // before the kernels; their squares once overflowed.
      {"HugeDecayInvertedScaled", huge_decay, k1D + "data.dat", 0, {huge_decay_scaled}, 0, false},
      // A 1D S-curve search judges its residuals without writing them.
      {"HugeDecayScurveInvertedScaled", huge_decay, k1D + "--Scurve=0.2" + option_end, 0,
       {huge_decay_scaled, "Start S-curve routine...\n"}, 0, false},
      {"LargeDecayStillSound", large_decay, k1D + "data.dat", 0, {" Input data size: 20\n"}, 0,
       false},

      // ---- A --sigma is kept in the unit the inversion works in, or refused.
      {"SigmaZeroInScaledUnit", scaled(1e200), k1D + "--sigma=1e-300" + option_end, 1,
       {"Data error in data.dat: --sigma=1e-300 is too small for data whose largest absolute "
        "signal is 1.20014e+200: the inversion works on the data times 2^-665, where it would be "
        "0. Give a --sigma of at least 1e-107, or 0 to estimate it from the fit.\n"},
       0, true},
      {"SigmaLosesDigitsInScaledUnit", scaled(1e200), k1D + "--sigma=1e-110" + option_end, 1,
       {"Data error in data.dat: --sigma=1e-110 is too small for data whose largest absolute "
        "signal is 1.20014e+200: the inversion works on the data times 2^-665, where it would "
        "lose digits. Give a --sigma of at least 1e-107, or 0 to estimate it from the fit.\n"},
       0, true},
      {"SigmaInfiniteInScaledUnit", scaled(1e-300), k1D + "--sigma=1e10" + option_end, 1,
       {"Data error in data.dat: --sigma=1e+10 is too large for data whose largest absolute "
        "signal is 1.20014e-300: the inversion works on the data times 2^996, where it would be "
        "infinite. Give a --sigma of at most 1e+8, or 0 to estimate it from the fit.\n"},
       0, true},

      // ---- Data whose fit and residual could pass the largest double.
      {"RecoveryNearLargestDouble1D", near_largest_recovery,
       "--dimension=1 --TXnum=10 --TXmin=1e-3 --TXmax=10 data.dat", 1,
       {"Data error in data.dat: the largest absolute signal is 1.78e+308, too large for the "
        "decay file, whose fit and residual may reach twice the data's root-sum-square, beyond "
        "the largest double. Multiply the data by 1e-308 (alpha and the normalised map do not "
        "depend on the unit) and run again.\n"},
       0, true, true},
      {"MapNearLargestDouble2D",
       "# X:2/Y:2\n0.01 0.001 -1.7e308\n0.01 0.002 -1.5e308\n0.02 0.001 1.6e308\n"
       "0.02 0.002 1.4e308\n",
       k2D + "data.dat", 1,
       {"Data error in data.dat: the largest absolute signal is 1.7e+308, too large for the "
        "decay file, whose fit and residual may reach twice the data's root-sum-square, beyond "
        "the largest double. Multiply the data by 1e-308 (alpha and the normalised map do not "
        "depend on the unit) and run again.\n"},
       0, true, true},
      // The data's size does not bound the amplitudes: judged after the work.
      {"AmplitudeBeyondLargestDouble1D", fast_decay, k1D + "--sigma=4e300" + option_end, 1,
       {"No results are written: an amplitude of the distribution passes the largest double "
        "once brought back to the data's unit. Multiply the data by 1e-307 (alpha and the "
        "normalised map do not depend on the unit) and run again.\n"},
       0, false, true},
  };
}

INSTANTIATE_TEST_SUITE_P(Faults, BadInput, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<BadInputCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
