// The built program, run as a user runs it: console, exit status and result
// files of whole runs, recovered peaks on the example data, the same map for
// data in any unit, and every way a run ends early.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "front/command.h"
#include "tests/test_util.h"

namespace {

using test_util::Count;
using test_util::EndsWith;
using test_util::Exists;
using test_util::Lines;
using test_util::Quote;
using test_util::ReadFile;
using test_util::RunResult;
using test_util::WriteFile;

const std::string kBin = TURVEK_BIN;
const std::string kSource = TURVEK_SOURCE_DIR;
const std::string kRule(70, '-');

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// A small pattern match for whole lines: '@' stands for one or more digits,
// '%' for one digit, '~' for a sign, '$' for any rest of the line; every other
// character stands for itself.
bool Matches(const char* s, const char* pat) {
  for (;; ++s, ++pat) {
    switch (*pat) {
      case '\0': return *s == '\0';
      case '$': return true;
      case '@':
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
        while (std::isdigit(static_cast<unsigned char>(s[1]))) ++s;
        break;
      case '%':
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
        break;
      case '~':
        if (*s != '+' && *s != '-') return false;
        break;
      default:
        if (*s != *pat) return false;
    }
  }
}
bool Matches(const std::string& s, const std::string& pat) { return Matches(s.c_str(), pat.c_str()); }

// The words of a result file's table lines: every line that is neither a
// comment nor empty.
std::vector<std::vector<std::string>> TableWords(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<std::string> row;
    for (std::string word; in >> word;) row.push_back(word);
    rows.push_back(row);
  }
  return rows;
}

// The same table as numbers.
std::vector<std::vector<double>> Table(const std::string& text) {
  std::vector<std::vector<double>> rows;
  for (const auto& words : TableWords(text)) {
    std::vector<double> row;
    for (const std::string& word : words) row.push_back(std::strtod(word.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

// A number in "%e" form with its decimal exponent moved by `shift`:
// ("1.5e-01", 3) -> "1.5e+02". The digits stay as they are.
std::string Shifted(const std::string& number, int shift) {
  const std::size_t e = number.find('e');
  if (e == std::string::npos) return number;
  char exponent[16];
  std::snprintf(exponent, sizeof exponent, "e%+03d", std::atoi(number.c_str() + e + 1) + shift);
  return number.substr(0, e) + exponent;
}
std::string Shifted(double v, int shift) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6e", v);
  return Shifted(buf, shift);
}

class E2eTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Many test processes share the machine; one BLAS thread each keeps the
    // runs quick. A value the user set is left alone.
    setenv("OPENBLAS_NUM_THREADS", "1", 0);
  }
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ASSERT_EQ(mkdir((dir_ + "/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/io").c_str(), 0700), 0);
    WriteSmall2D(dir_ + "/data/small2d.dat");
    WriteSmall1D(dir_ + "/data/small1d.dat");
  }

  // Runs turvek in a fresh directory `cwd` under the test directory (made if
  // missing), with `input` on standard input; standard error is kept apart.
  RunResult Run(const std::string& cwd, const std::string& args,
                const std::string& input = std::string()) {
    const std::string wd = dir_ + "/" + cwd;
    mkdir(wd.c_str(), 0700);
    const std::string in = dir_ + "/io/stdin";
    const std::string err = dir_ + "/io/stderr";
    WriteFile(in, input);
    const std::string cmd = "cd " + Quote(wd) + " && exec " + Quote(kBin) + " " + args + " < " +
                            Quote(in) + " 2> " + Quote(err);
    RunResult r = test_util::RunCommand(cmd);
    r.err = ReadFile(err);
    return r;
  }

  // T1-T2 data, 12 x 16 points, one peak at T1 = 0.05 s, T2 = 0.02 s. Each
  // signal is written as "%.6e" with its decimal exponent raised by `shift`,
  // so data of another unit differ from these by that power of ten alone.
  static void WriteSmall2D(const std::string& path, int shift = 0) {
    std::ostringstream s;
    s << "# X:12/Y:16\n";
    char line[128];
    int k = 0;
    for (int i = 0; i < 12; ++i) {
      const double t1 = std::pow(10.0, -3.0 + i * 3.5 / 11);
      for (int j = 0; j < 16; ++j, ++k) {
        const double t2 = 0.004 * (j + 1);
        const double v = (1 - 2 * std::exp(-t1 / 0.05)) * std::exp(-t2 / 0.02) +
                         1e-3 * std::sin(1.7 * k);
        std::snprintf(line, sizeof line, "%.6e %.6e ", t1, t2);
        s << line << Shifted(v, shift) << "\n";
      }
    }
    WriteFile(path, s.str());
  }
  // T2 data, 60 points, two components over a constant `offset`; `shift` as
  // in 2D.
  static void WriteSmall1D(const std::string& path, int shift = 0, double offset = 0.0) {
    std::ostringstream s;
    s << "# time signal\n";
    char line[128];
    for (int k = 0; k < 60; ++k) {
      const double t = 0.001 * (k + 1);
      const double v = std::exp(-t / 0.003) + 0.5 * std::exp(-t / 0.03) + offset +
                       1e-3 * std::sin(2.3 * k);
      std::snprintf(line, sizeof line, "%.6e ", t);
      s << line << Shifted(v, shift) << "\n";
    }
    WriteFile(path, s.str());
  }

  test_util::TempDir tmp_{"turvek_e2e"};
  std::string dir_;
};

const char kArgs2D[] =
    "--TXnum=20 --TYnum=20 --TXmin=1e-3 --TXmax=10 --TYmin=1e-3 --TYmax=1 --Scurve=0.2 "
    "--Snum=6 ../data/small2d.dat";
const char kArgs1D[] =
    "--dimension=1 --TXtype=T2 --TXnum=30 --TXmin=1e-4 --TXmax=1 ../data/small1d.dat";

// The banner as the first six lines and as the last six.
void ExpectFramedByBanner(const std::vector<std::string>& lines) {
  ASSERT_GE(lines.size(), 12u);
  for (std::size_t base : {std::size_t{0}, lines.size() - 6}) {
    SCOPED_TRACE(base == 0 ? "opening banner" : "closing banner");
    EXPECT_EQ(lines[base + 0], "");
    EXPECT_EQ(lines[base + 1], kRule);
    EXPECT_TRUE(Matches(lines[base + 2], "  turvek @.@.@ $")) << lines[base + 2];
    EXPECT_EQ(lines[base + 3], "");
    EXPECT_EQ(lines[base + 4], kRule);
    EXPECT_EQ(lines[base + 5], "");
  }
}

// The driver's lines between the end of the solving condition (the empty
// line after " Output basename:") and the NNLS line.
std::vector<std::string> DriverLines(const std::vector<std::string>& lines) {
  std::size_t at = 0;
  while (at < lines.size() && lines[at].rfind(" Output basename: ", 0) != 0) ++at;
  std::vector<std::string> between;
  if (at + 1 >= lines.size() || !lines[at + 1].empty()) return between;
  for (at += 2; at < lines.size() && lines[at] != "Calculating initial F using NNLS... "; ++at)
    between.push_back(lines[at]);
  if (at == lines.size()) between.push_back("(no NNLS line)");
  return between;
}

int SizeAfterStar(const std::string& size_line) {
  return std::atoi(size_line.substr(size_line.find('*') + 1).c_str());
}
int SizeBeforeStar(const std::string& size_line) {
  return std::atoi(size_line.substr(size_line.find(": ") + 2).c_str());
}

// Root mean square of the decay file's residual column, against which the
// header's Sigma is checked.
double ResidualRms(const std::vector<std::vector<double>>& rows) {
  double s = 0.0;
  for (const auto& r : rows) s += r.back() * r.back();
  return std::sqrt(s / rows.size());
}

double LargestSignal(const std::vector<std::vector<double>>& rows, std::size_t column) {
  double m = 0.0;
  for (const auto& r : rows) m = std::max(m, std::fabs(r[column]));
  return m;
}

TEST_F(E2eTest, Finished2DRunWithScurve) {
  const RunResult r = Run("run", std::string(kArgs2D) + " --output=res");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  ExpectFramedByBanner(lines);

  const std::vector<std::string> drv = DriverLines(lines);
  ASSERT_EQ(drv.size(), 7u) << r.out;
  EXPECT_EQ(drv[0], "Making kernel...");
  EXPECT_EQ(drv[1], "SVD compressing...");
  EXPECT_EQ(drv[2], "   Kernel size (K1): 12*20");
  EXPECT_EQ(drv[3], "   Kernel size (K2): 16*20");
  EXPECT_EQ(drv[4], "Making compress kernel...");
  EXPECT_TRUE(Matches(drv[5], "   Kernel size (K1): @*20")) << drv[5];
  EXPECT_TRUE(Matches(drv[6], "   Kernel size (K2): @*20")) << drv[6];
  const int r1 = SizeBeforeStar(drv[5]);
  const int r2 = SizeBeforeStar(drv[6]);
  EXPECT_GE(r1, 1);
  EXPECT_LE(r1, 12);
  EXPECT_GE(r2, 1);
  EXPECT_LE(r2, 16);

  // The search named, then the result files named in order after "Output results...".
  EXPECT_EQ(Count(r.out, "Start S-curve routine...\n"), 1);
  EXPECT_EQ(Count(r.out, "Start BRD routine..."), 0);
  EXPECT_NE(r.out.find("Output results...\n"
                       "  Distribution data: res.distr\n"
                       "  Decay data: res.decay\n"
                       "  Scurve data: res.scurve\n\n" + kRule),
            std::string::npos);

  const std::string head =
      "# -------------- solving condition -------------- #\n"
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
      "#  (TXmin, TXmax, TXpoints)=(0.001, 10, 20)\n"
      "# ---------------- TY information --------------- #\n"
      "#  Data space:      log\n"
      "#  Data type:       T2\n"
      "#  (TYmin, TYmax, TYpoints)=(0.001, 1, 20)\n"
      "# ------------------ input data ----------------- #\n"
      "#  Input file:      ../data/small2d.dat\n"
      "#  Output basename: res\n"
      "# ---------------- Compress data ---------------- #\n"
      "#  K1 original :    12\n"
      "#  K1 compress :    " + std::to_string(r1) + "\n"
      "#  K2 original :    16\n"
      "#  K2 compress :    " + std::to_string(r2) + "\n"
      "# ------------- Calculation results ------------- #\n";
  const std::string distr = ReadFile(dir_ + "/run/res.distr");
  const std::string decay = ReadFile(dir_ + "/run/res.decay");
  for (const std::string* text : {&distr, &decay}) {
    ASSERT_EQ(text->compare(0, head.size(), head), 0) << text->substr(0, head.size());
    const std::vector<std::string> h = Lines(*text);
    ASSERT_GE(h.size(), 29u);
    EXPECT_TRUE(Matches(h[25], "#  Alpha :          %.%%%%%%e~%%")) << h[25];
    EXPECT_TRUE(Matches(h[26], "#  Sigma :          %.%%%%%%e~%%")) << h[26];
    EXPECT_EQ(h[27], "# ----------------------------------------- #");
    EXPECT_EQ(h[28], "");
  }
  EXPECT_EQ(distr.substr(0, distr.find("#  Alpha")), decay.substr(0, decay.find("#  Alpha")));

  // The distribution: 20 x 20 lines, largest entry exactly 1, and 20 baseline lines.
  const auto dist = Table(distr);
  ASSERT_EQ(dist.size(), 400u);
  double largest = 0.0;
  for (const auto& row : dist) largest = std::max(largest, std::fabs(row[2]));
  EXPECT_EQ(largest, 1.0);
  EXPECT_NE(distr.find(" 1.00000000e+00\n"), std::string::npos);
  EXPECT_EQ(Count(distr, "\n#  0.00000000e+00"), 20);  // T1: no baseline terms

  // The decay: every data point, fifth column = third - fourth, and Sigma is
  // the RMS of that column.
  const auto dec = Table(decay);
  ASSERT_EQ(dec.size(), 12u * 16u);
  for (const auto& row : dec) {
    ASSERT_EQ(row.size(), 5u);
    EXPECT_NEAR(row[4], row[2] - row[3], 2e-8 * std::max(1.0, std::fabs(row[2])));
  }
  const double sigma = std::strtod(Lines(decay)[26].substr(20).c_str(), nullptr);
  EXPECT_NEAR(sigma, ResidualRms(dec), 1e-5 * sigma + 1e-12);
  // A fit, not a failure: the residual is a small part of the signal.
  EXPECT_LT(sigma, 0.02 * LargestSignal(dec, 2));

  // The S-curve: 6 grid entries rising from 1e-4 to 1e6, then the bisection
  // entries after the one separator, all below the last grid alpha.
  const std::string scurve = ReadFile(dir_ + "/run/res.scurve");
  EXPECT_EQ(Count(scurve, "\n\n\n"), 1);
  const std::string grid_part = scurve.substr(0, scurve.find("\n\n\n") + 1);
  const auto grid = Table(grid_part);
  const auto bisection = Table(scurve.substr(grid_part.size()));
  ASSERT_EQ(grid.size(), 6u);
  ASSERT_GE(bisection.size(), 1u);
  EXPECT_NEAR(grid.front()[1], 1e-4, 1e-12);
  EXPECT_NEAR(grid.back()[1], 1e6, 1e-2);
  for (std::size_t k = 1; k < grid.size(); ++k) EXPECT_GT(grid[k][1], grid[k - 1][1]);
  for (const auto& row : bisection) EXPECT_LT(row[1], grid.back()[1]);
  EXPECT_EQ(grid.back().size(), 6u);       // grad across the separator
  EXPECT_EQ(bisection.back().size(), 5u);  // the last entry has none
}

TEST_F(E2eTest, Finished1DRun) {
  const RunResult r = Run("run", std::string(kArgs1D) + " --output=res");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  ExpectFramedByBanner(lines);

  const std::vector<std::string> drv = DriverLines(lines);
  ASSERT_EQ(drv.size(), 3u) << r.out;
  EXPECT_EQ(drv[0], "Making kernel...");
  EXPECT_EQ(drv[1], "Making compress kernel...");
  EXPECT_TRUE(Matches(drv[2], "   Kernel size (K1): @*30")) << drv[2];
  const int r1 = SizeBeforeStar(drv[2]);
  EXPECT_EQ(SizeAfterStar(drv[2]), 30);
  EXPECT_GE(r1, 1);
  EXPECT_LE(r1, 30);
  EXPECT_EQ(Count(r.out, "Start BRD routine...\n"), 1);
  EXPECT_NE(r.out.find("Output results...\n"
                       "  Distribution data: res.distr\n"
                       "  Decay data: res.decay\n\n" + kRule),
            std::string::npos);

  const std::string head =
      "# -------------- solving condition -------------- #\n"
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
      "#  (TXmin, TXmax, TXpoints)=(0.0001, 1, 30)\n"
      "# ------------------ input data ----------------- #\n"
      "#  Input file:      ../data/small1d.dat\n"
      "#  Output basename: res\n"
      "# ---------------- Compress data ---------------- #\n"
      "#  K1 original :    60\n"
      "#  K1 compress :    " + std::to_string(r1) + "\n"
      "# ------------- Calculation results ------------- #\n";
  const std::string distr = ReadFile(dir_ + "/run/res.distr");
  const std::string decay = ReadFile(dir_ + "/run/res.decay");
  for (const std::string* text : {&distr, &decay}) {
    ASSERT_EQ(text->compare(0, head.size(), head), 0) << text->substr(0, head.size());
    const std::vector<std::string> h = Lines(*text);
    ASSERT_GE(h.size(), 23u);
    EXPECT_EQ(h[19].substr(0, 20), "#  Alpha :          ");
    EXPECT_EQ(h[20].substr(0, 20), "#  Sigma :          ");
    EXPECT_EQ(h[21], "# ----------------------------------------- #");
    EXPECT_EQ(h[22], "");
  }
  EXPECT_FALSE(Exists(dir_ + "/run/res.scurve"));

  const auto dist = Table(distr);
  ASSERT_EQ(dist.size(), 30u);
  double largest = 0.0;
  for (const auto& row : dist) largest = std::max(largest, std::fabs(row[1]));
  EXPECT_EQ(largest, 1.0);
  const auto dec = Table(decay);
  ASSERT_EQ(dec.size(), 60u);
  for (const auto& row : dec) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_NEAR(row[3], row[1] - row[2], 2e-8 * std::max(1.0, std::fabs(row[1])));
  }
  const double sigma = std::strtod(Lines(decay)[20].substr(20).c_str(), nullptr);
  EXPECT_NEAR(sigma, ResidualRms(dec), 1e-5 * sigma + 1e-12);
  EXPECT_LT(sigma, 0.02 * LargestSignal(dec, 1));
}

// A 1D run with an S-curve target searches alpha but writes no S-curve file.
TEST_F(E2eTest, OneDimensionalScurveRunWritesNoScurveFile) {
  const RunResult r = Run("run", std::string(kArgs1D) + " --Scurve=0.2 --Snum=5 --output=res");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Count(r.out, "Start S-curve routine...\n"), 1);
  EXPECT_EQ(Count(r.out, "Scurve data"), 0);
  EXPECT_TRUE(Exists(dir_ + "/run/res.distr"));
  EXPECT_TRUE(Exists(dir_ + "/run/res.decay"));
  EXPECT_FALSE(Exists(dir_ + "/run/res.scurve"));
}

// "-": every result on standard output, in order, byte for byte what the
// named files of the same run hold, and no file created.
TEST_F(E2eTest, DashBaseNameWritesResultsToStdout) {
  const RunResult named = Run("named", std::string(kArgs2D) + " --output=res");
  ASSERT_EQ(named.status, 0) << named.out;
  const RunResult dash = Run("dash", std::string(kArgs2D) + " --output=-");
  ASSERT_EQ(dash.status, 0) << dash.out;

  auto as_dash = [](std::string text) {
    const std::string from = "#  Output basename: res\n";
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), "#  Output basename: -\n");
    return text;
  };
  const std::string expected_tail =
      "Output results...\n"
      "  Distribution data: -.distr\n" + as_dash(ReadFile(dir_ + "/named/res.distr")) +
      "  Decay data: -.decay\n" + as_dash(ReadFile(dir_ + "/named/res.decay")) +
      "  Scurve data: -.scurve\n" + ReadFile(dir_ + "/named/res.scurve");
  const std::size_t at = dash.out.find("Output results...\n");
  ASSERT_NE(at, std::string::npos);
  const std::string tail = dash.out.substr(at);
  ASSERT_GE(tail.size(), expected_tail.size());
  EXPECT_EQ(tail.substr(0, expected_tail.size()), expected_tail);
  // The closing banner follows: standard output stayed open.
  EXPECT_EQ(tail.substr(expected_tail.size()), "\n" + kRule + "\n" +
                                                   Lines(dash.out)[2] + "\n\n" + kRule + "\n\n");
  EXPECT_TRUE(DirEntries(dir_ + "/dash").empty());
}

// Data in another unit give the map of the unit-scale data: Alpha and the
// normalised amplitudes and baseline are the same, while the data, the fit,
// Sigma and the normalisation coefficient come back in the data's unit.
struct ScaleCase {
  const char* name;
  bool two_d;
  int shift;  // decimal exponent added to every signal value
  bool scurve = false;  // a 2D S-curve run, whose .scurve file is compared too
  bool sigma = false;   // --sigma given, in the unit of each run's data
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class DataScale : public E2eTest, public testing::WithParamInterface<ScaleCase> {};

// The last word of the first line that starts with `label`.
std::string HeaderWord(const std::string& text, const std::string& label) {
  for (const std::string& line : Lines(text)) {
    if (line.rfind(label, 0) == 0) return line.substr(line.find_last_of(' ') + 1);
  }
  return "(no " + label + ")";
}

// The values of the distribution file's "# Baseline list".
std::vector<double> BaselineList(const std::string& distr) {
  std::vector<double> values;
  const std::vector<std::string> lines = Lines(distr);
  auto at = std::find(lines.begin(), lines.end(), "# Baseline list");
  if (at == lines.end()) return values;
  for (++at; at != lines.end(); ++at) values.push_back(std::strtod(at->c_str() + 1, nullptr));
  return values;
}

TEST_P(DataScale, SameMapAsAtUnitScale) {
  const ScaleCase& c = GetParam();
  // In 1D the decay has an offset, fitted by the baseline term of T2inf.
  const std::string args =
      std::string(c.two_d ? "--TXnum=12 --TYnum=12 --TXmin=1e-3 --TXmax=10 --TYmin=1e-3 "
                            "--TYmax=1"
                          : "--dimension=1 --TXtype=T2inf --TXnum=30 --TXmin=1e-4 --TXmax=1") +
      (c.scurve ? " --Scurve=0.2 --Snum=6" : "") + " --output=res ../data/";
  for (int shift : {0, c.shift}) {
    const std::string path = dir_ + "/data/" + (shift == 0 ? "unit.dat" : "scaled.dat");
    if (c.two_d) {
      WriteSmall2D(path, shift);
    } else {
      WriteSmall1D(path, shift, 0.2);
    }
  }
  const auto sigma = [&](int shift) {
    return c.sigma ? "--sigma=" + Shifted("2.0e-03", shift) + " " : std::string();
  };
  const RunResult unit = Run("unit", sigma(0) + args + "unit.dat");
  const RunResult scaled = Run("scaled", sigma(c.shift) + args + "scaled.dat");
  ASSERT_EQ(unit.status, 0) << unit.out;
  ASSERT_EQ(scaled.status, 0) << scaled.out;
  EXPECT_EQ(Count(scaled.out, "The largest absolute signal is "), 1) << scaled.out;

  // A printed figure of the scaled run, in the unit of the unit-scale data.
  const auto unit_value = [&](const std::string& word) {
    return std::strtod(Shifted(word, -c.shift).c_str(), nullptr);
  };
  const std::string distr1 = ReadFile(dir_ + "/unit/res.distr");
  const std::string distr = ReadFile(dir_ + "/scaled/res.distr");
  const std::string decay1 = ReadFile(dir_ + "/unit/res.decay");
  const std::string decay = ReadFile(dir_ + "/scaled/res.decay");

  const double alpha1 = std::strtod(HeaderWord(distr1, "#  Alpha :").c_str(), nullptr);
  const double sigma1 = std::strtod(HeaderWord(distr1, "#  Sigma :").c_str(), nullptr);
  const double norm1 =
      std::strtod(HeaderWord(distr1, "# Distribution normalized coeff.:").c_str(), nullptr);
  EXPECT_NEAR(std::strtod(HeaderWord(distr, "#  Alpha :").c_str(), nullptr), alpha1,
              2e-6 * alpha1);
  EXPECT_NEAR(unit_value(HeaderWord(distr, "#  Sigma :")), sigma1, 2e-6 * sigma1);
  EXPECT_NEAR(unit_value(HeaderWord(distr, "# Distribution normalized coeff.:")), norm1,
              2e-5 * norm1);
  EXPECT_GT(sigma1, 0.0);

  const auto amp1 = Table(distr1);
  const auto amp = Table(distr);
  ASSERT_EQ(amp.size(), amp1.size());
  for (std::size_t k = 0; k < amp.size(); ++k) {
    EXPECT_NEAR(amp[k].back(), amp1[k].back(), 1e-6) << "distribution line " << k;
  }
  const std::vector<double> base1 = BaselineList(distr1);
  const std::vector<double> base = BaselineList(distr);
  ASSERT_EQ(base.size(), base1.size());
  for (std::size_t k = 0; k < base.size(); ++k) EXPECT_NEAR(base[k], base1[k], 1e-6);
  if (!c.two_d) {
    EXPECT_GT(base1[0], 0.01) << "no baseline term to compare";
  }

  // The data come back exactly; the fit within the print's precision.
  const auto dec1 = TableWords(decay1);
  const auto dec = TableWords(decay);
  ASSERT_EQ(dec.size(), dec1.size());
  const std::size_t iexp = c.two_d ? 2 : 1;
  const double largest = LargestSignal(Table(decay1), iexp);
  for (std::size_t k = 0; k < dec.size(); ++k) {
    SCOPED_TRACE("decay line " + std::to_string(k));
    EXPECT_EQ(unit_value(dec[k][iexp]), std::strtod(dec1[k][iexp].c_str(), nullptr));
    EXPECT_NEAR(unit_value(dec[k][iexp + 1]), std::strtod(dec1[k][iexp + 1].c_str(), nullptr),
                1e-7 * largest);
  }
  if (!c.scurve) return;

  // The S-curve: the same alphas; its mean squared residuals in the square
  // of the data's unit.
  const auto sc1 = TableWords(ReadFile(dir_ + "/unit/res.scurve"));
  const auto sc = TableWords(ReadFile(dir_ + "/scaled/res.scurve"));
  ASSERT_EQ(sc.size(), sc1.size());
  ASSERT_GE(sc.size(), 6u);
  for (std::size_t k = 0; k < sc.size(); ++k) {
    SCOPED_TRACE("S-curve line " + std::to_string(k));
    const double a1 = std::strtod(sc1[k][1].c_str(), nullptr);
    const double s1 = std::strtod(sc1[k][2].c_str(), nullptr);
    EXPECT_NEAR(std::strtod(sc[k][1].c_str(), nullptr), a1, 1e-7 * a1);
    EXPECT_NEAR(std::strtod(Shifted(sc[k][2], -2 * c.shift).c_str(), nullptr), s1, 1e-7 * s1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Units, DataScale,
    testing::Values(ScaleCase{"OneD_1e_300", false, -300}, ScaleCase{"OneD_1e_160", false, -160},
                    ScaleCase{"OneD_Subnormal_1e_310", false, -310},
                    ScaleCase{"OneD_1e152", false, 152}, ScaleCase{"OneD_1e300", false, 300},
                    ScaleCase{"TwoD_1e152", true, 152}, ScaleCase{"TwoD_1e_160", true, -160},
                    ScaleCase{"TwoD_1e_200", true, -200},
                    ScaleCase{"TwoD_Scurve_1e_120", true, -120, true},
                    ScaleCase{"TwoD_Scurve_1e140", true, 140, true},
                    ScaleCase{"OneD_GivenSigma_1e_160", false, -160, false, true}),
    [](const testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

// The examples: every true peak found within 0.15 decade, nothing else above
// 10% of the largest amplitude.
struct TruePeak {
  std::string file;
  double tx, ty;  // ty < 0: no second axis
};

std::vector<TruePeak> ReadTruePeaks() {
  std::vector<TruePeak> peaks;
  for (const std::string& line : Lines(ReadFile(kSource + "/examples/true_peaks.txt"))) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    TruePeak p;
    std::string ty;
    in >> p.file >> p.tx >> ty;
    p.ty = ty == "-" ? -1.0 : std::strtod(ty.c_str(), nullptr);
    peaks.push_back(p);
  }
  return peaks;
}

struct Found {
  double ltx, lty, value;
};

// Local maxima (against every neighbour on the grid) above `floor`.
std::vector<Found> LocalMaxima(const std::vector<std::vector<double>>& table, int nx, int ny,
                               double floor) {
  std::vector<Found> out;
  auto at = [&](int i, int j) { return table[static_cast<std::size_t>(i) * ny + j]; };
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      const double v = at(i, j).back();
      if (v <= floor) continue;
      bool peak = true;
      for (int di = -1; di <= 1 && peak; ++di)
        for (int dj = -1; dj <= 1 && peak; ++dj) {
          const int a = i + di, b = j + dj;
          if ((di || dj) && a >= 0 && a < nx && b >= 0 && b < ny && at(a, b).back() > v)
            peak = false;
        }
      if (peak)
        out.push_back({std::log10(at(i, j)[0]), ny > 1 ? std::log10(at(i, j)[1]) : 0.0, v});
    }
  }
  return out;
}

struct ExampleCase {
  const char* name;
  const char* file;
  const char* args;
  int nx, ny;
};

class ExamplePeaks : public E2eTest, public testing::WithParamInterface<ExampleCase> {};

TEST_P(ExamplePeaks, RecoversTruePeaks) {
  const ExampleCase& c = GetParam();
  const RunResult r = Run("run", std::string(c.args) + " --output=res " +
                                     Quote(kSource + "/examples/" + c.file));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto table = Table(ReadFile(dir_ + "/run/res.distr"));
  ASSERT_EQ(table.size(), static_cast<std::size_t>(c.nx * c.ny));
  const std::vector<Found> found = LocalMaxima(table, c.nx, c.ny, 0.1);

  std::vector<TruePeak> truth;
  for (const TruePeak& p : ReadTruePeaks())
    if (p.file == c.file) truth.push_back(p);
  ASSERT_GE(truth.size(), 2u);
  auto near = [&](const Found& f, const TruePeak& p) {
    return std::fabs(f.ltx - std::log10(p.tx)) <= 0.15 &&
           (p.ty < 0 || std::fabs(f.lty - std::log10(p.ty)) <= 0.15);
  };
  for (const TruePeak& p : truth) {
    SCOPED_TRACE("true peak at " + std::to_string(p.tx) + ", " + std::to_string(p.ty));
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Found& f) { return near(f, p); }));
  }
  for (const Found& f : found) {
    SCOPED_TRACE("found peak at 10^" + std::to_string(f.ltx) + ", 10^" + std::to_string(f.lty) +
                 " of " + std::to_string(f.value));
    EXPECT_TRUE(std::any_of(truth.begin(), truth.end(), [&](const TruePeak& p) { return near(f, p); }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExamplePeaks,
    testing::Values(ExampleCase{"T1T2", "t1t2_2d.dat", "", 50, 50},
                    ExampleCase{"T2", "t2_cpmg_1d.dat", "--dimension=1 --TXtype=T2", 50, 1}),
    [](const testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

// Every early end: status 1, the message last on standard output, no
// closing banner, and no result file.
struct FatalCase {
  const char* name;
  std::string args;
  std::string input;
  std::string tail;       // what standard output ends with
  const char* err_holds;  // in standard error, or nullptr for nothing there
};

class FatalRuns : public E2eTest, public testing::WithParamInterface<FatalCase> {};

TEST_P(FatalRuns, EndWithStatusOneAndMessage) {
  const FatalCase& c = GetParam();
  WriteFile(dir_ + "/data/bad2d.dat", "# X:2/Y:2\n1 1 1\n1 2 x\n2 1 1\n2 2 1\n");
  const RunResult r = Run("run", c.args, c.input);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(EndsWith(r.out, c.tail)) << "stdout:\n" << r.out;
  // The opening banner only.
  EXPECT_EQ(r.out.compare(0, kRule.size() + 2, "\n" + kRule + "\n"), 0);
  EXPECT_EQ(Count(r.out, kRule), 2);
  if (c.err_holds == nullptr) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.err_holds), std::string::npos) << r.err;
  }
  for (const std::string& name : DirEntries(dir_ + "/run")) {
    EXPECT_EQ(name.find(".decay"), std::string::npos) << name;
    EXPECT_EQ(name.find(".scurve"), std::string::npos) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllFatal, FatalRuns,
    testing::Values(
        FatalCase{"NoArguments", "", "", UsageText(), nullptr},
        FatalCase{"BadOption", "--bogus=1 ../data/small2d.dat", "", UsageText(), "bogus"},
        FatalCase{"BadGridKeyword", "--TXspace=lin ../data/small2d.dat", "",
                  "Kernel space lin is strange." + UsageText(), nullptr},
        FatalCase{"BadGridKeywordIn1D", "--dimension=1 --TYspace=Log ../data/small1d.dat", "",
                  "Kernel space Log is strange." + UsageText(), nullptr},
        FatalCase{"MissingFile", "../data/missing.dat", "", "../data/missing.dat is not found.\n",
                  nullptr},
        FatalCase{"MalformedFile", "../data/bad2d.dat", "", "read error. line:1 (../data/bad2d.dat)\n",
                  nullptr},
        FatalCase{"NoAtPrompt", "-i ../data/small2d.dat", "n\n",
                  " Output basename: ../data/small2d\n\nStart calculation? [y/n]: ", nullptr},
        FatalCase{"BadDimension", "--dimension=3 ../data/small2d.dat", "",
                  "Dimension 3 is not supported: use --dimension=1 or --dimension=2.\n", nullptr},
        // Judged before any data are read: the missing file is never opened.
        FatalCase{"BadDimensionBeforeData", "--dimension=0 ../data/missing.dat", "",
                  "Dimension 0 is not supported: use --dimension=1 or --dimension=2.\n", nullptr},
        // Judged before the data are read: nothing stands between the banner
        // and the message.
        FatalCase{"UncreatableResultFile",
                  "--TXnum=20 --TYnum=20 --output=nodir/res ../data/small2d.dat", "",
                  kRule + "\n\n"
                  "Cannot create the result file nodir/res.distr: No such file or directory\n",
                  nullptr}),
    [](const testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

}  // namespace
