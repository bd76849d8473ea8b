// The built program on runs that must not lose or destroy anything: result
// files that are the data file, result names across folders, results that
// cannot be written (to a file or to standard output), earlier results that
// must survive a failed run, and a distribution that is zero everywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using test_util::Quote;
using test_util::ReadFile;
using test_util::RunResult;
using test_util::WriteFile;

const std::string kBin = TURVEK_BIN;
// The end of the opening banner: a message right after it was given before
// any work.
const std::string kBannerEnd = std::string(70, '-') + "\n\n";

void Write1D(const std::string& path, double sign = 1.0) {
  std::string text = "# time signal\n";
  char line[96];
  for (int k = 0; k < 40; ++k) {
    const double t = 0.002 * (k + 1);
    const double v = std::exp(-t / 0.005) + 0.5 * std::exp(-t / 0.04) + 1e-3 * std::sin(2.3 * k);
    std::snprintf(line, sizeof line, "%.6e %.6e\n", t, sign * v);
    text += line;
  }
  WriteFile(path, text);
}

void Write2D(const std::string& path) {
  std::string text = "# X:6/Y:8\n";
  char line[96];
  for (int i = 0; i < 6; ++i) {
    const double t1 = std::pow(10.0, -3.0 + 0.6 * i);
    for (int j = 0; j < 8; ++j) {
      const double t2 = 0.004 * (j + 1);
      const double v = (1 - 2 * std::exp(-t1 / 0.05)) * std::exp(-t2 / 0.02);
      std::snprintf(line, sizeof line, "%.6e %.6e %.6e\n", t1, t2, v);
      text += line;
    }
  }
  WriteFile(path, text);
}

void SymLink(const char* target, const char* path) { ASSERT_EQ(symlink(target, path), 0); }
void HardLink(const char* target, const char* path) { ASSERT_EQ(link(target, path), 0); }

// What the test saw at one path: a file's bytes and modification time, a
// link's target, or a folder.
struct Entry {
  char kind = '?';
  std::string content;
  long long mtime_ns = 0;
  bool operator==(const Entry& o) const {
    return kind == o.kind && content == o.content && mtime_ns == o.mtime_ns;
  }
};
using Snapshot = std::map<std::string, Entry>;  // by path below the folder

Snapshot Take(const std::string& dir) {
  Snapshot s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = e.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    Entry entry;
    if (S_ISREG(st.st_mode)) {
      entry.kind = 'f';
      entry.content = ReadFile(path);
      entry.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      entry.content = std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    }
    s[path.substr(dir.size() + 1)] = entry;
  }
  return s;
}

// Earlier files get an old modification time, so that a rewrite shows even
// when it writes the same bytes.
void Age(const std::string& dir) {
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    utimensat(AT_FDCWD, e.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
  }
}

// Every value of a result file's tables and of its baseline list (comment
// lines holding one number) is finite: no NaN, no infinity.
bool AllFinite(const std::string& text) {
  for (const std::string& line : test_util::Lines(text)) {
    const bool comment = !line.empty() && line[0] == '#';
    std::istringstream in(comment ? line.substr(1) : line);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;) tokens.push_back(token);
    if (comment && tokens.size() != 1) continue;
    for (const std::string& token : tokens) {
      char* end = nullptr;
      const double v = std::strtod(token.c_str(), &end);
      if (comment && *end != '\0') break;  // a title, not a number
      if (*end != '\0' || !std::isfinite(v)) {
        ADD_FAILURE() << "not a finite number: " << line;
        return false;
      }
    }
  }
  return true;
}

const char kHeadLine[] = "# -------------- solving condition -------------- #\n";
const char k1D[] = "--dimension=1 --TXtype=T2 --TXnum=12 --TXmin=1e-4 --TXmax=1 ";
const char k2D[] = "--TXnum=8 --TYnum=8 --TXmin=1e-3 --TXmax=10 --TYmin=1e-3 --TYmax=1 ";
const char kScurve[] = "--Scurve=0.2 --Snum=4 ";
const std::string kDestroys =
    ": writing it would destroy the data. Choose another base name with --output.";

struct Case {
  const char* name;
  void (*setup)();  // runs in the run's folder: data and earlier results
  std::string args;
  std::string redirect;  // of standard input or output
  int status;
  // A line that standard output must end with (status 1) or hold (status
  // 0); empty when standard output itself is the broken stream.
  std::string message;
  bool before_work;                  // the message follows the opening banner at once
  std::vector<std::string> kept;     // must stay as they were, also after a finished run
  std::vector<std::string> written;  // new or replaced by a finished run; nothing else changes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Results : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { setenv("OPENBLAS_NUM_THREADS", "1", 0); }
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path() + "/run";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }

  test_util::TempDir tmp_{"turvek_results"};
  std::string dir_;
};

TEST_P(Results, NothingLostOrDestroyed) {
  const Case& c = GetParam();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  c.setup();
  ASSERT_EQ(chdir(cwd), 0);
  Age(dir_);
  const Snapshot before = Take(dir_);

  // A time limit, so that a hang fails the test instead of blocking it.
  const std::string err = tmp_.path() + "/stderr";
  RunResult r = test_util::RunCommand("cd " + Quote(dir_) + " && exec timeout -k 5 120 " +
                                      Quote(kBin) + " " + c.args + " < /dev/null " + c.redirect +
                                      " 2> " + Quote(err));
  r.err = ReadFile(err);
  const Snapshot after = Take(dir_);

  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_EQ(r.err, "");
  if (!c.message.empty()) {
    const std::string line = c.message + "\n";
    if (c.status == 0) {
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    } else {
      const std::string tail = c.before_work ? kBannerEnd + line : line;
      EXPECT_TRUE(r.out.size() >= tail.size() &&
                  r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
          << r.out;
    }
  }

  for (const std::string& name : c.kept) {
    SCOPED_TRACE("kept " + name);
    ASSERT_EQ(before.count(name), 1u);
    ASSERT_EQ(after.count(name), 1u);
    EXPECT_TRUE(after.at(name) == before.at(name));
  }
  if (c.status != 0) {
    // A failed run leaves every file as it was, and no new one.
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, entry] : after) {
      SCOPED_TRACE("after a failed run: " + name);
      EXPECT_TRUE(before.count(name) == 1 && before.at(name) == entry);
    }
    return;
  }
  for (const std::string& name : c.written) {
    SCOPED_TRACE("written " + name);
    ASSERT_EQ(after.count(name), 1u);
    const Entry& e = after.at(name);
    EXPECT_FALSE(before.count(name) == 1 && before.at(name) == e);
    EXPECT_EQ(e.content.rfind(kHeadLine, 0), 0u) << e.content.substr(0, 200);
    EXPECT_TRUE(AllFinite(e.content));
    EXPECT_EQ(e.content.find("Making kernel"), std::string::npos);
  }
  for (const auto& [name, entry] : after) {
    const bool is_written =
        std::find(c.written.begin(), c.written.end(), name) != c.written.end();
    if (is_written) continue;
    SCOPED_TRACE("not a result: " + name);
    EXPECT_TRUE(before.count(name) == 1 && before.at(name) == entry);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Results,
    testing::Values(
        // Results written over the data.
        Case{"DataFileIsTheDecayResult", [] { Write1D("d.decay"); }, k1D + std::string("d.decay"),
             "", 1, "The result file d.decay is the data file d.decay" + kDestroys, true,
             {"d.decay"}, {}},
        Case{"DataFileThroughLink",
             [] {
               Write1D("data.txt");
               SymLink("data.txt", "res.decay");
             },
             k1D + std::string("--output=res data.txt"), "", 1,
             "The result file res.decay is the data file data.txt" + kDestroys, true,
             {"data.txt", "res.decay"}, {}},
        Case{"DataFileThroughHardLink",
             [] {
               Write1D("data.txt");
               HardLink("data.txt", "res.distr");
             },
             k1D + std::string("--output=res data.txt"), "", 1,
             "The result file res.distr is the data file data.txt" + kDestroys, true,
             {"data.txt", "res.distr"}, {}},
        Case{"DataFileThroughOtherPath",
             [] {
               mkdir("sub", 0700);
               Write1D("sub/d.decay");
             },
             k1D + std::string("--output=sub/../sub/d ./sub/d.decay"), "", 1,
             "The result file sub/../sub/d.decay is the data file ./sub/d.decay" + kDestroys,
             true, {"sub/d.decay"}, {}},
        Case{"DataFileOnStandardInput", [] { Write1D("d.decay"); },
             k1D + std::string("--output=d -"), "< d.decay", 1,
             "The result file d.decay is the data file on standard input" + kDestroys, true,
             {"d.decay"}, {}},
        Case{"DataFileIsTheScurveResult", [] { Write2D("m.scurve"); },
             k2D + std::string(kScurve) + "m.scurve", "", 1,
             "The result file m.scurve is the data file m.scurve" + kDestroys, true,
             {"m.scurve"}, {}},
        // Without an S-curve target no .scurve file is written: the name is free.
        Case{"DataNamedScurveWithoutTarget", [] { Write2D("m.scurve"); },
             k2D + std::string("m.scurve"), "", 0, "", false, {"m.scurve"},
             {"m.distr", "m.decay"}},
        // The base name keeps the folders whole.
        Case{"BaseNameKeepsDottedFolder",
             [] {
               mkdir("run.2", 0700);
               Write1D("run.2/data");
             },
             k1D + std::string("run.2/data"), "", 0, "", false, {"run.2/data"},
             {"run.2/data.distr", "run.2/data.decay"}},
        Case{"BaseNameOfDotSlashFile", [] { Write1D("data"); }, k1D + std::string("./data"), "",
             0, "", false, {"data"}, {"data.distr", "data.decay"}},
        // Results that cannot be written; earlier results stay whole.
        Case{"ResultOnFullDisk",
             [] {
               Write1D("data.txt");
               WriteFile("res.distr", "earlier distribution\n");
               SymLink("/dev/full", "res.decay");
             },
             k1D + std::string("--output=res data.txt"), "", 1,
             "Cannot write the result file res.decay: No space left on device", false,
             {"res.distr"}, {}},
        Case{"ScurveOnFullDiskKeepsEarlierResults",
             [] {
               Write2D("map.dat");
               WriteFile("res.distr", "earlier distribution\n");
               WriteFile("res.decay", "earlier decay\n");
               SymLink("/dev/full", "res.scurve");
             },
             k2D + std::string(kScurve) + "--output=res map.dat", "", 1,
             "Cannot write the result file res.scurve: No space left on device", false,
             {"res.distr", "res.decay"}, {}},
        Case{"StandardOutputFull", [] { Write1D("data.txt"); },
             k1D + std::string("--output=- data.txt"), "> /dev/full", 1, "", false, {}, {}},
        Case{"StandardOutputClosed", [] { Write1D("data.txt"); },
             k1D + std::string("--output=- data.txt"), ">&-", 1, "", false, {}, {}},
        // Only the console is lost; the result files hold nothing of it.
        Case{"StandardOutputClosedResultsInFiles", [] { Write1D("data.txt"); },
             k1D + std::string("--output=res data.txt"), ">&-", 0, "", false, {"data.txt"},
             {"res.distr", "res.decay"}},
        // Destinations that cannot take the results, found before any work.
        Case{"MissingFolder", [] { Write1D("data.txt"); },
             k1D + std::string("--output=nodir/res data.txt"), "", 1,
             "Cannot create the result file nodir/res.distr: No such file or directory", true, {},
             {}},
        Case{"FileInPlaceOfFolder",
             [] {
               Write1D("data.txt");
               WriteFile("plain", "a file\n");
             },
             k1D + std::string("--output=plain/res data.txt"), "", 1,
             "Cannot create the result file plain/res.distr: Not a directory", true, {}, {}},
        Case{"ResultNameIsAFolder",
             [] {
               Write1D("data.txt");
               WriteFile("res.distr", "earlier distribution\n");
               mkdir("res.decay", 0700);
             },
             k1D + std::string("--output=res data.txt"), "", 1,
             "Cannot create the result file res.decay: Is a directory", true, {"res.distr"}, {}},
        // A finished run replaces earlier results; a linked result replaces
        // the file it points to and the link stays.
        Case{"ReplacesEarlierResultsThroughLink",
             [] {
               Write1D("data.txt");
               mkdir("keep", 0700);
               WriteFile("keep/res.distr", "earlier distribution\n");
               SymLink("keep/res.distr", "res.distr");
               WriteFile("res.decay", "earlier decay\n");
             },
             k1D + std::string("--output=res data.txt"), "", 0, "", false,
             {"data.txt", "res.distr"}, {"keep/res.distr", "res.decay"}},
        // No non-negative distribution fits a signal of the wrong sign.
        Case{"ZeroDistribution", [] { Write1D("neg.dat", -1.0); },
             k1D + std::string("--output=z neg.dat"), "", 0,
             "Warning: the distribution is zero everywhere, so its amplitudes are written as 0. "
             "Check that the data types (--TXtype) suit the measurement and that the grid range "
             "(--TXmin/--TXmax) covers its relaxation times.",
             false, {"neg.dat"}, {"z.distr", "z.decay"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
