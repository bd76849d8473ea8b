// The built program on runs that must not lose or destroy anything: result
// files that are the data file, result names across folders, results that
// cannot be written (to a file or to standard output), earlier results that
// must survive a failed run and keep their owner, mode and links, a
// distribution that is zero everywhere; and runs held at a known point
// while a signal comes, a commit fails or another run commits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// What the test saw at one path: a file's bytes, modification time, owner,
// mode, links and extended attributes, a link's target, or a folder.
struct Entry {
  char kind = '?';
  std::string content;
  long long mtime_ns = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  std::string xattrs;
  bool operator==(const Entry& o) const {
    return kind == o.kind && content == o.content && mtime_ns == o.mtime_ns && uid == o.uid &&
           gid == o.gid && mode == o.mode && nlink == o.nlink && xattrs == o.xattrs;
  }
};

// "name=value;..." of a path's extended attributes that this user can see.
std::string Xattrs(const std::string& path) {
  char names[4096];
  const ssize_t len = llistxattr(path.c_str(), names, sizeof names);
  std::string all;
  for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[1024];
    const ssize_t n = lgetxattr(path.c_str(), names + at, value, sizeof value);
    all += std::string(names + at) + "=" + std::string(value, n > 0 ? n : 0) + ";";
  }
  return all;
}
using Snapshot = std::map<std::string, Entry>;  // by path below the folder

Snapshot Take(const std::string& dir) {
  Snapshot s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = e.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    Entry entry;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.mode = st.st_mode & 07777;
    entry.nlink = st.st_nlink;
    if (S_ISREG(st.st_mode)) {
      entry.xattrs = Xattrs(path);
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

// Who the case needs: any tester; a tester who is root (to give files to
// another user); or a root tester, the program then run by the user nobody.
enum class Who { kAnyone, kRoot, kNobody };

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
  // New or replaced by a finished run; nothing else changes. A replaced file
  // keeps its owner, group, mode, links and extended attributes.
  std::vector<std::string> written;
  Who who = Who::kAnyone;
  std::vector<std::string> immutable = {};  // given the immutable flag before the run (root)
  bool user_xattr = false;             // needs extended attributes in the user namespace
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr uid_t kNobody = 65534;
const std::string kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// Whether the immutable flag can be set here (root, and a file system that has it).
bool CanSetImmutable(const std::string& dir) {
  if (geteuid() != 0) return false;
  const std::string probe = dir + "/probe";
  WriteFile(probe, "");
  const bool ok = std::system(("chattr +i " + Quote(probe) + " 2>/dev/null").c_str()) == 0;
  if (ok) std::system(("chattr -i " + Quote(probe)).c_str());
  std::remove(probe.c_str());
  return ok;
}

// Whether this process may run a program as the user nobody.
bool CanRunAsNobody() {
  return geteuid() == 0 && std::system((kAsNobody + "true 2>/dev/null").c_str()) == 0;
}

bool CanSetUserXattr(const std::string& dir) {
  const std::string probe = dir + "/probe";
  WriteFile(probe, "");
  const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  std::remove(probe.c_str());
  return ok;
}

class Results : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    setenv("OPENBLAS_NUM_THREADS", "1", 0);
    umask(022);
  }
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path() + "/run";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    // Another user must reach the run folder and the program.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  }
  void TearDown() override {
    for (const std::string& name : GetParam().immutable) {
      std::system(("chattr -i " + Quote(dir_ + "/" + name) + " 2>/dev/null").c_str());
    }
  }

  // A copy of the program that any user may run.
  std::string SharedProgram() {
    const std::string copy = tmp_.path() + "/turvek";
    std::filesystem::copy_file(kBin, copy);
    chmod(copy.c_str(), 0755);
    return copy;
  }

  test_util::TempDir tmp_{"turvek_results"};
  std::string dir_;
};

void Chown(const char* path, uid_t uid, gid_t gid) { ASSERT_EQ(lchown(path, uid, gid), 0); }
void Chmod(const char* path, mode_t mode) { ASSERT_EQ(chmod(path, mode), 0); }

TEST_P(Results, NothingLostOrDestroyed) {
  const Case& c = GetParam();
  if ((c.who != Who::kAnyone || !c.immutable.empty()) && geteuid() != 0) {
    GTEST_SKIP() << "needs root: the case gives files to another user, runs as another user or "
                    "sets the immutable flag";
  }
  if (c.who == Who::kNobody && !CanRunAsNobody()) {
    GTEST_SKIP() << "setpriv cannot run a program as the user nobody here";
  }
  if (!c.immutable.empty() && !CanSetImmutable(tmp_.path())) {
    GTEST_SKIP() << "the file system of /tmp has no immutable flag";
  }
  if (c.user_xattr && !CanSetUserXattr(tmp_.path())) {
    GTEST_SKIP() << "the file system of /tmp has no user extended attributes";
  }
  const std::string program =
      c.who == Who::kNobody ? kAsNobody + Quote(SharedProgram()) : Quote(kBin);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  c.setup();
  ASSERT_EQ(chdir(cwd), 0);
  Age(dir_);
  for (const std::string& name : c.immutable) {
    ASSERT_EQ(std::system(("chattr +i " + Quote(dir_ + "/" + name)).c_str()), 0);
  }
  const Snapshot before = Take(dir_);

  // A time limit, so that a hang fails the test instead of blocking it.
  const std::string err = tmp_.path() + "/stderr";
  RunResult r = test_util::RunCommand("cd " + Quote(dir_) + " && exec timeout -k 5 120 " +
                                      program + " " + c.args + " < /dev/null " + c.redirect +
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
    const bool scurve = name.size() > 7 && name.compare(name.size() - 7, 7, ".scurve") == 0;
    EXPECT_EQ(e.content.rfind(scurve ? "# n " : kHeadLine, 0), 0u) << e.content.substr(0, 200);
    EXPECT_TRUE(AllFinite(e.content));
    EXPECT_EQ(e.content.find("Making kernel"), std::string::npos);
    if (before.count(name) == 1) {
      const Entry& old = before.at(name);
      EXPECT_EQ(e.uid, old.uid);
      EXPECT_EQ(e.gid, old.gid);
      EXPECT_EQ(e.mode, old.mode);
      EXPECT_EQ(e.nlink, old.nlink);
      EXPECT_EQ(e.xattrs, old.xattrs);
    }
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
        // In 2D, "-" is a file name like any other.
        Case{"DataFileNamedDashIn2D",
             [] {
               Write2D("-");
               HardLink("-", "r.decay");
             },
             k2D + std::string("--output=r -"), "", 1,
             "The result file r.decay is the data file -" + kDestroys, true, {"-", "r.decay"}, {}},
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
        // Earlier results that the runner may not write are refused before
        // any work, as fopen "w" refuses them.
        Case{"WriteProtectedResult",
             [] {
               Chmod(".", 0777);
               Write1D("data.txt");
               WriteFile("y.distr", "earlier distribution\n");
               Chown("y.distr", kNobody, kNobody);
               Chmod("y.distr", 0444);
             },
             k1D + std::string("--output=y data.txt"), "", 1,
             "Cannot create the result file y.distr: Permission denied", true, {"y.distr"}, {},
             Who::kNobody},
        Case{"OtherUsersResult",
             [] {
               Chmod(".", 0777);
               Write1D("data.txt");
               WriteFile("z.decay", "root's decay\n");
             },
             k1D + std::string("--output=z data.txt"), "", 1,
             "Cannot create the result file z.decay: Permission denied", true, {"z.decay"}, {},
             Who::kNobody},
        Case{"ImmutableResult",
             [] {
               Write1D("data.txt");
               WriteFile("z.distr", "earlier distribution\n");
               WriteFile("z.decay", "earlier decay\n");
             },
             k1D + std::string("--output=z data.txt"), "", 1,
             "Cannot create the result file z.decay: Operation not permitted", true,
             {"z.distr", "z.decay"}, {}, Who::kRoot, {"z.decay"}},
        // A replaced file keeps its owner, group, mode, links and attributes;
        // where a rename could not keep them, or the folder takes no new
        // file, it is written in place.
        Case{"OtherUsersResultKeepsItsOwner",
             [] {
               Write1D("data.txt");
               WriteFile("w.distr", "nobody's distribution\n");
               Chown("w.distr", kNobody, kNobody);
               Chmod("w.distr", 0664);
             },
             k1D + std::string("--output=w data.txt"), "", 0, "", false, {"data.txt"},
             {"w.distr", "w.decay"}, Who::kRoot},
        Case{"GroupAndModeKept",
             [] {
               Write1D("data.txt");
               WriteFile("g.distr", "earlier distribution\n");
               Chown("g.distr", 0, kNobody);
               Chmod("g.distr", 0640);
             },
             k1D + std::string("--output=g data.txt"), "", 0, "", false, {"data.txt"},
             {"g.distr", "g.decay"}, Who::kRoot},
        Case{"HardLinkSharesTheNewResult",
             [] {
               Write1D("data.txt");
               WriteFile("h.distr", "earlier distribution\n");
               HardLink("h.distr", "h.link");
             },
             k1D + std::string("--output=h data.txt"), "", 0, "", false, {"data.txt"},
             {"h.distr", "h.link", "h.decay"}},
        Case{"ExtendedAttributesKept",
             [] {
               Write1D("data.txt");
               WriteFile("x.distr", "earlier distribution\n");
               ASSERT_EQ(setxattr("x.distr", "user.origin", "lab 3", 5, 0), 0);
             },
             k1D + std::string("--output=x data.txt"), "", 0, "", false, {"data.txt"},
             {"x.distr", "x.decay"}, Who::kAnyone, {}, true},
        Case{"WriteProtectedFolderWritesInPlace",
             [] {
               Write1D("data.txt");
               for (const char* name : {"p.distr", "p.decay"}) {
                 WriteFile(name, "earlier results\n");
                 Chown(name, kNobody, kNobody);
                 Chmod(name, 0666);
               }
               Chmod(".", 0555);
             },
             k1D + std::string("--output=p data.txt"), "", 0, "", false, {"data.txt"},
             {"p.distr", "p.decay"}, Who::kNobody},
        // A shared sticky folder: the runner's own s.distr is staged, root's
        // s.decay (writable by all) is written in place; the set is whole.
        Case{"StickyFolderMixedOwners",
             [] {
               Chmod(".", 01777);
               Write1D("data.txt");
               WriteFile("s.distr", "earlier distribution\n");
               Chown("s.distr", kNobody, kNobody);
               WriteFile("s.decay", "root's decay\n");
               Chmod("s.decay", 0666);
             },
             k1D + std::string("--output=s data.txt"), "", 0, "", false, {"data.txt"},
             {"s.distr", "s.decay"}, Who::kNobody},
        // The longest valid result names are not refused for their
        // temporary files; one byte more is refused before any work.
        Case{"LongestResultNames1D", [] { Write1D("data.txt"); },
             std::string(k1D) + "--output=" + std::string(249, 'n') + " data.txt", "", 0, "", false,
             {"data.txt"}, {std::string(249, 'n') + ".distr", std::string(249, 'n') + ".decay"}},
        Case{"LongestScurveName2D", [] { Write2D("map.dat"); },
             k2D + std::string(kScurve) + "--output=" + std::string(248, 'm') + " map.dat", "", 0,
             "", false, {"map.dat"},
             {std::string(248, 'm') + ".distr", std::string(248, 'm') + ".decay",
              std::string(248, 'm') + ".scurve"}},
        Case{"ResultNameTooLong", [] { Write1D("data.txt"); },
             std::string(k1D) + "--output=" + std::string(250, 'n') + " data.txt", "", 1,
             "Cannot create the result file " + std::string(250, 'n') +
                 ".distr: File name too long",
             true, {"data.txt"}, {}},
        // No non-negative distribution fits a signal of the wrong sign.
        Case{"ZeroDistribution", [] { Write1D("neg.dat", -1.0); },
             k1D + std::string("--output=z neg.dat"), "", 0,
             "Warning: the distribution is zero everywhere, so its amplitudes are written as 0. "
             "Check that the data types (--TXtype) suit the measurement and that the grid range "
             "(--TXmin/--TXmax) covers its relaxation times.",
             false, {"neg.dat"}, {"z.distr", "z.decay"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Runs held at a known point: writing a result into a pipe that the test
// does not read, or waiting for the results' folder, which the test locks as
// a run does while it puts its results in place.

// 1D data of 3,000 points: the decay file outgrows a pipe's buffer.
void WriteLong1D(const std::string& path) {
  std::string text;
  char line[96];
  for (int k = 0; k < 3000; ++k) {
    const double t = 0.0005 * (k + 1);
    std::snprintf(line, sizeof line, "%.6e %.6e\n", t,
                  std::exp(-t / 0.003) + 0.5 * std::exp(-t / 0.06));
    text += line;
  }
  WriteFile(path, text);
}

const int kGuarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Starts the program in `dir` with standard output into `out`, standard
// input from /dev/null and the guarded signals at their default action
// (SIGHUP ignored when `ignore_hup`, as under nohup).
pid_t Start(const std::string& dir, const std::string& args, const std::string& out,
            bool ignore_hup = false) {
  std::vector<std::string> words = {kBin};
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kGuarded) {
    if (!(ignore_hup && sig == SIGHUP)) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  struct sigaction ign;
  struct sigaction old;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  if (ignore_hup) sigaction(SIGHUP, &ign, &old);
  pid_t pid = -1;
  if (posix_spawn(&pid, kBin.c_str(), &actions, &attr, argv.data(), environ) != 0) pid = -1;
  if (ignore_hup) sigaction(SIGHUP, &old, nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The run's exit status, or 128 + the signal that ended it; the run is
// killed after two minutes (status -1), so that a hang fails the test.
int Finish(pid_t pid) {
  for (int tick = 0; tick < 12000; ++tick) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Waits (at most a minute) until `pid` waits for an flock that another
// process holds.
bool WaitsForLock(pid_t pid) {
  for (int tick = 0; tick < 6000; ++tick) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream words(line);
      std::string n, arrow, kind, advisory, mode, holder;
      words >> n >> arrow >> kind >> advisory >> mode >> holder;
      if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid)) return true;
    }
    usleep(10000);
  }
  return false;
}

// The temporary files left in `dir`: every hidden name (the tests make none).
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// The folder's exclusive lock, as a run holds it while it commits.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) Release();
  }
  ~FolderLock() { Release(); }
  bool held() const { return fd_ >= 0; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class HeldRun : public testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("OPENBLAS_NUM_THREADS", "1", 0); }
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  test_util::TempDir tmp_{"turvek_held"};
  const std::string& dir_ = tmp_.path();
};

struct SignalCase {
  const char* name;
  int sig;
  bool ignore_hup;  // SIGHUP ignored when the run starts
  bool at_lock;     // held waiting for the folder's lock, else while writing
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalWhileWriting : public HeldRun, public testing::WithParamInterface<SignalCase> {};

// A signal while results are written or wait to be put in place removes
// the temporary files and ends the run by that signal; earlier results stay.
// An ignored signal stays ignored.
TEST_P(SignalWhileWriting, LeavesNoTemporaryFile) {
  const SignalCase& c = GetParam();
  WriteLong1D(Path("data.dat"));
  WriteFile(Path("r.distr"), "earlier distribution\n");
  const std::string args = std::string(k1D) + "--output=r data.dat";

  int reader = -1;
  FolderLock lock(dir_);
  if (c.at_lock) {
    WriteFile(Path("r.decay"), "earlier decay\n");
    ASSERT_TRUE(lock.held());
  } else {
    lock.Release();
    ASSERT_EQ(mkfifo(Path("r.decay").c_str(), 0600), 0);
    reader = open(Path("r.decay").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
  }
  const pid_t pid = Start(dir_, args, tmp_.path() + "/out", c.ignore_hup);
  ASSERT_GT(pid, 0);
  if (c.at_lock) {
    ASSERT_TRUE(WaitsForLock(pid));
  } else {
    // Data in the pipe: the distribution is staged and the decay, too large
    // for the pipe, is being written.
    pollfd p = {reader, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
  }
  EXPECT_FALSE(Temporaries(dir_).empty());
  ASSERT_EQ(kill(pid, c.sig), 0);

  if (c.ignore_hup) {
    // Drain the pipe: the run goes on to the end.
    fcntl(reader, F_SETFL, 0);
    char buf[65536];
    while (read(reader, buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(Finish(pid), 0);
    EXPECT_EQ(ReadFile(Path("r.distr")).rfind(kHeadLine, 0), 0u);
  } else {
    EXPECT_EQ(Finish(pid), 128 + c.sig);
    EXPECT_EQ(ReadFile(Path("r.distr")), "earlier distribution\n");
  }
  if (reader >= 0) close(reader);
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalWhileWriting,
    testing::Values(SignalCase{"Interrupt", SIGINT, false, false},
                    SignalCase{"Terminate", SIGTERM, false, false},
                    SignalCase{"Hangup", SIGHUP, false, false},
                    SignalCase{"TerminateWhileWaitingForTheFolder", SIGTERM, false, true},
                    SignalCase{"IgnoredHangup", SIGHUP, true, false}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A step of the commit that fails puts back what was already replaced. The
// run is held while it writes its S-curve file into a pipe; meanwhile its
// earlier decay file becomes a folder, so that renaming onto it fails after
// the distribution file was renamed.
TEST_F(HeldRun, FailedCommitPutsBackTheEarlierSet) {
  Write2D(Path("map.dat"));
  WriteFile(Path("res.distr"), "earlier distribution\n");
  WriteFile(Path("res.decay"), "earlier decay\n");
  ASSERT_EQ(mkfifo(Path("res.scurve").c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(stat(Path("res.distr").c_str(), &before), 0);

  const std::string out = tmp_.path() + "/out";
  const pid_t pid =
      Start(dir_, std::string(k2D) + kScurve + "--output=res map.dat", out);
  ASSERT_GT(pid, 0);
  // Both staged files exist once the run waits to open the S-curve pipe.
  for (int tick = 0; tick < 6000 && Temporaries(dir_).size() < 2; ++tick) usleep(10000);
  ASSERT_EQ(Temporaries(dir_).size(), 2u);
  ASSERT_EQ(std::remove(Path("res.decay").c_str()), 0);
  ASSERT_EQ(mkdir(Path("res.decay").c_str(), 0700), 0);
  const std::string scurve = ReadFile(Path("res.scurve"));  // lets the run go on

  EXPECT_EQ(Finish(pid), 1);
  const std::string console = ReadFile(out);
  const std::string tail = "Cannot create the result file res.decay: Is a directory\n";
  EXPECT_TRUE(console.size() > tail.size() &&
              console.compare(console.size() - tail.size(), tail.size(), tail) == 0)
      << console;
  EXPECT_EQ(scurve.rfind("# n ", 0), 0u);
  struct stat after;
  ASSERT_EQ(stat(Path("res.distr").c_str(), &after), 0);
  EXPECT_EQ(ReadFile(Path("res.distr")), "earlier distribution\n");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>());
}

// Two runs that write the same base name at once: both are held until each
// waits to put its set in place; the set that ends up there is whole.
TEST_F(HeldRun, ConcurrentRunsLeaveOneWholeSet) {
  Write1D(Path("a.dat"));
  Write1D(Path("b.dat"), 2.0);
  FolderLock lock(dir_);
  ASSERT_TRUE(lock.held());
  const std::string common = std::string(k1D) + "--output=res ";
  const pid_t a = Start(dir_, common + "a.dat", tmp_.path() + "/out_a");
  const pid_t b = Start(dir_, common + "b.dat", tmp_.path() + "/out_b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(WaitsForLock(a));
  ASSERT_TRUE(WaitsForLock(b));
  EXPECT_EQ(Temporaries(dir_).size(), 4u);
  EXPECT_FALSE(test_util::Exists(Path("res.distr")));
  lock.Release();
  EXPECT_EQ(Finish(a), 0);
  EXPECT_EQ(Finish(b), 0);

  auto input_line = [&](const std::string& name) {
    for (const std::string& line : test_util::Lines(ReadFile(Path(name)))) {
      if (line.rfind("#  Input file:", 0) == 0) return line;
    }
    return std::string("none");
  };
  const std::string distr_from = input_line("res.distr");
  EXPECT_TRUE(distr_from == "#  Input file:      a.dat" ||
              distr_from == "#  Input file:      b.dat")
      << distr_from;
  EXPECT_EQ(input_line("res.decay"), distr_from);
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>());
}

}  // namespace
