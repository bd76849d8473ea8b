// The built program on runs that must not lose or destroy anything: result
// files that are the data file, result names across folders, results that
// cannot be written (to a file or to standard output), earlier results that
// must survive a failed run and keep their inode, owner, mode, links,
// attributes and flags, in the setups users have (shared sticky folders and
// the kernel's protections there, links, append-only folders, mounted files,
// full file systems, file-size limits, failing writes), a distribution that
// is zero everywhere; and runs held at a known point while a signal comes or
// another run writes the same results, and the BLAS threads a run has.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using test_util::EndsWith;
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

// An nx by ny map; the same times from 1e-3 to 1 and 0 to 0.032 at any size.
void Write2D(const std::string& path, int nx = 6, int ny = 8) {
  std::string text = "# X:" + std::to_string(nx) + "/Y:" + std::to_string(ny) + "\n";
  char line[96];
  for (int i = 0; i < nx; ++i) {
    const double t1 = std::pow(10.0, -3.0 + 3.0 * i / (nx - 1));
    for (int j = 0; j < ny; ++j) {
      const double t2 = 0.032 * (j + 1) / ny;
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
// mode, links, inode, extended attributes and inode flags, a link's target,
// or a folder.
struct Entry {
  char kind = '?';
  std::string content;
  long long mtime_ns = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  ino_t ino = 0;
  std::string xattrs;
  int flags = 0;  // chattr's
  bool operator==(const Entry& o) const {
    return kind == o.kind && content == o.content && mtime_ns == o.mtime_ns && uid == o.uid &&
           gid == o.gid && mode == o.mode && nlink == o.nlink && ino == o.ino &&
           xattrs == o.xattrs && flags == o.flags;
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

// Calls `visit(dirfd, name, path, st)` for everything below the folder
// `dirfd`, a folder before what it holds.
template <typename Visit>
void Walk(int dirfd, const std::string& prefix, const Visit& visit) {
  DIR* d = fdopendir(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(dirfd, name, prefix + name, st);
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    Walk(sub, prefix + name + "/", visit);
    close(sub);
  }
  closedir(d);
}

template <typename Visit>
void Walk(const std::string& dir, const Visit& visit) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Walk(fd, "", visit);
  close(fd);
}

Snapshot Take(const std::string& dir) {
  Snapshot s;
  Walk(dir, [&](int dirfd, const std::string& name, const std::string& path,
                const struct stat& st) {
    Entry entry;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.mode = st.st_mode & 07777;
    entry.nlink = st.st_nlink;
    if (S_ISREG(st.st_mode)) {
      entry.kind = 'f';
      entry.ino = st.st_ino;
      entry.xattrs = Xattrs("/proc/self/fd/" + std::to_string(dirfd) + "/" + name);
      const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[65536];
      for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) entry.content.append(buf, n);
      if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &entry.flags) != 0) entry.flags = -1;
      if (fd >= 0) close(fd);
      entry.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      char target[8192];
      const ssize_t n = readlinkat(dirfd, name.c_str(), target, sizeof target);
      entry.content.assign(target, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    }
    s[path] = entry;
  });
  return s;
}

// Earlier files get an old modification time, so that a rewrite shows even
// when it writes the same bytes.
void Age(const std::string& dir) {
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  Walk(dir, [&](int dirfd, const std::string& name, const std::string&, const struct stat&) {
    utimensat(dirfd, name.c_str(), old, AT_SYMLINK_NOFOLLOW);
  });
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

// A file attribute set with chattr before the run (root) and cleared after.
struct Attr {
  char flag;         // 'i' immutable, 'a' append-only, 'd' no dump
  const char* name;  // below the run's folder; "." is the folder itself
};

struct Case {
  std::string name;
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
  std::vector<Attr> attrs = {};
  bool user_xattr = false;  // needs extended attributes in the user namespace

  // Settings that few cases need, set by name.
  std::string holds = {};    // a further line that standard output must hold
  // Files whose earlier bytes come back, but not their time (status 1).
  std::vector<std::string> undated = {};
  std::string err = {};      // what standard error must hold, whole
  std::string wrapper = {};  // runs the program: fault injection, limits
  std::string tmpfs = {};    // options of a tmpfs mounted on the run's folder first (root)
  unsigned long tmpfs_flags = 0;  // and its mount flags
  std::vector<const char*> protections = {};  // fs.protected_* settings at 1 or more (root)
  bool acl = false;          // needs access lists in /tmp
  bool trusted_xattr = false;  // needs trusted.* extended attributes in /tmp (root)
  bool mounts = false;       // mounts something in the setup (root)
  // A small file system of this type (on an image file, or a tmpfs), a
  // folder of which is mounted on the run's folder first (root); filled
  // after the setup until room_kb KiB are left.
  std::string image = {};
  long room_kb = 0;
  // Near the fill level where the new set stops fitting: the run may write
  // it whole (status 0) or fail as `status` and `message` say.
  bool either = false;

  Case& Holds(std::string line) { holds = std::move(line); return *this; }
  Case& Undated(std::vector<std::string> names) { undated = std::move(names); return *this; }
  Case& EitherWay() { either = true; return *this; }
  Case& Stderr(std::string text) { err = std::move(text); return *this; }
  Case& Under(std::string command) { wrapper = std::move(command); return *this; }
  Case& OnTmpfs(std::string options, unsigned long flags = 0) {
    tmpfs = std::move(options);
    tmpfs_flags = flags;
    return Mounts();
  }
  Case& Mounts() { mounts = true; return *this; }
  Case& OnImage(std::string fs, long room) {
    image = std::move(fs);
    room_kb = room;
    return Mounts();
  }
  Case& Protected(const char* setting) { protections.push_back(setting); return *this; }
  Case& NeedsAcl() { acl = true; return *this; }
  Case& NeedsTrustedXattr() { trusted_xattr = true; return *this; }
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr uid_t kNobody = 65534;
const std::string kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// Whether chattr can set `flag` here (root, and a file system that has it).
bool CanChattr(const std::string& dir, char flag) {
  if (geteuid() != 0) return false;
  const std::string probe = dir + "/probe";
  if (mkdir(probe.c_str(), 0700) != 0) return false;
  const std::string set = std::string("chattr +") + flag + " " + Quote(probe);
  const bool ok = std::system((set + " 2>/dev/null").c_str()) == 0;
  if (ok) std::system((std::string("chattr -") + flag + " " + Quote(probe)).c_str());
  rmdir(probe.c_str());
  return ok;
}

// Whether this process may run a program as the user nobody.
bool CanRunAsNobody() {
  return geteuid() == 0 && std::system((kAsNobody + "true 2>/dev/null").c_str()) == 0;
}

bool CanSetXattr(const std::string& dir, const char* name) {
  const std::string probe = dir + "/probe";
  WriteFile(probe, "");
  const bool ok = setxattr(probe.c_str(), name, "1", 1, 0) == 0;
  std::remove(probe.c_str());
  return ok;
}

bool CanTrace() { return std::system("strace -f -o /dev/null true 2>/dev/null") == 0; }

bool CanMount(const std::string& dir) {
  const std::string probe = dir + "/probe";
  if (mkdir(probe.c_str(), 0700) != 0) return false;
  const bool ok = mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=64k") == 0;
  if (ok) umount2(probe.c_str(), MNT_DETACH);
  rmdir(probe.c_str());
  return ok;
}

// Makes a small file system of type `fs` in the file `image` (none for a
// tmpfs) and mounts it on the new folder `dir` (loop mounted, so the unmount
// frees the loop device); says why it could not. xfs is the smallest its
// mkfs makes; ext4 keeps no blocks for root, who would write into them and
// never find it full.
std::string MountImage(const std::string& fs, const std::string& image, const std::string& dir) {
  if (fs == "tmpfs") {
    if (mkdir(dir.c_str(), 0700) != 0 || mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0) {
      return "a tmpfs cannot be mounted here";
    }
    return "";
  }
  struct Make {
    const char* size;
    const char* options;
  };
  static const std::map<std::string, Make> kMake = {
      {"ext4", {"24M", "-q -m 0 -F"}}, {"xfs", {"300M", "-q -f"}}, {"btrfs", {"200M", "-q -f"}}};
  const Make& make = kMake.at(fs);
  const std::string mkfs = "mkfs." + fs;
  const auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
  if (!run("command -v " + mkfs + " >/dev/null")) return mkfs + " is not installed";
  if (!run(std::string("truncate -s ") + make.size + " " + Quote(image) + " && " + mkfs + " " +
           make.options + " " + Quote(image) + " >/dev/null 2>&1")) {
    return mkfs + " cannot make an image here";
  }
  if (mkdir(dir.c_str(), 0700) != 0 ||
      !run("mount -t " + fs + " -o loop " + Quote(image) + " " + Quote(dir) + " 2>/dev/null")) {
    return "an " + fs + " image cannot be loop mounted here";
  }
  return "";
}

// Writes out what the file system of `dir` holds, so that delayed
// allocation and copy-on-write settle into the blocks the files take, and
// waits until its free room stays the same: xfs frees a removed file's
// blocks in the background.
void Settle(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(syncfs(fd), 0);
  close(fd);
  struct statvfs last {};
  for (int tick = 0; tick < 100; ++tick) {
    struct statvfs now;
    ASSERT_EQ(statvfs(dir.c_str(), &now), 0);
    if (tick > 0 && now.f_bfree == last.f_bfree) return;
    last = now;
    usleep(20000);
  }
}

// Takes the room of the file system of `dir`, in the file "fill", until
// `kb` KiB are left.
void LeaveRoom(const std::string& dir, long kb) {
  Settle(dir);
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
  const long long fill = static_cast<long long>(fs.f_bavail) * fs.f_frsize - kb * 1024LL;
  ASSERT_GT(fill, 0);
  const int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fallocate(fd, 0, 0, fill), 0) << std::strerror(errno);
  close(fd);
  Settle(dir);
}

// The room taken below `dir`, once settled: each file's allocated blocks and
// the space its file system uses.
struct Room {
  std::map<std::string, long long> blocks;
  unsigned long long used = 0;
};

Room TakeRoom(const std::string& dir) {
  Settle(dir);
  Room room;
  Walk(dir, [&](int, const std::string&, const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) room.blocks[path] = st.st_blocks;
  });
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) == 0) room.used = (fs.f_blocks - fs.f_bfree) * fs.f_frsize;
  return room;
}

// Runs the program in the current folder, as a setup makes earlier results.
void RunHere(const std::string& args) {
  ASSERT_EQ(test_util::RunCommand(Quote(kBin) + " " + args + " >/dev/null").status, 0) << args;
}

// An access list in the kernel's form: a version, then {tag, permissions, id}.
std::string AccessList(const std::vector<std::array<unsigned, 3>>& entries) {
  std::string acl;
  const auto put = [&](unsigned v, int bytes) {
    for (int k = 0; k < bytes; ++k) acl.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return acl;
}

// The default access list of a folder whose new files give the user nobody
// rwx, as `setfacl -d -m u:nobody:rwx` makes it.
std::string DefaultListForNobody() {
  const unsigned kUndefined = ~0u;
  return AccessList({{0x01, 7, kUndefined},  // owner
                     {0x02, 7, kNobody},     // nobody
                     {0x04, 5, kUndefined},  // group
                     {0x10, 7, kUndefined},  // mask
                     {0x20, 5, kUndefined}});  // others
}

bool CanSetAcl(const std::string& dir) {
  const std::string probe = dir + "/probe";
  if (mkdir(probe.c_str(), 0700) != 0) return false;
  const std::string acl = DefaultListForNobody();
  const bool ok = setxattr(probe.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
  rmdir(probe.c_str());
  return ok;
}

std::string ReadSetting(const char* path) {
  std::string v = ReadFile(path);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

bool WriteSetting(const char* path, const std::string& value) {
  std::ofstream out(path);
  out << value << "\n";
  out.close();
  return ReadSetting(path) == value;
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
    for (const Attr& a : GetParam().attrs) {
      std::system((std::string("chattr -") + a.flag + " " + Quote(dir_ + "/" + a.name) +
                   " 2>/dev/null")
                      .c_str());
    }
    for (const std::string& mount_point : MountsBelow(tmp_.path())) {
      umount2(mount_point.c_str(), MNT_DETACH);
    }
    for (const auto& [path, value] : saved_settings_) WriteSetting(path.c_str(), value);
  }

  // Mount points at or below `dir`, deepest first.
  static std::vector<std::string> MountsBelow(const std::string& dir) {
    std::vector<std::string> found;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream words(line);
      std::string id, parent, devno, root, point;
      words >> id >> parent >> devno >> root >> point;
      if (point.rfind(dir, 0) == 0) found.push_back(point);
    }
    std::sort(found.rbegin(), found.rend());
    return found;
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
  std::map<std::string, std::string> saved_settings_;  // kernel settings to put back
};

void Chown(const char* path, uid_t uid, gid_t gid) { ASSERT_EQ(lchown(path, uid, gid), 0); }
void Chmod(const char* path, mode_t mode) { ASSERT_EQ(chmod(path, mode), 0); }

TEST_P(Results, NothingLostOrDestroyed) {
  const Case& c = GetParam();
  const bool as_root = c.who != Who::kAnyone || !c.attrs.empty() || c.mounts ||
                       !c.protections.empty() || c.trusted_xattr;
  if (as_root && geteuid() != 0) {
    GTEST_SKIP() << "needs root: the case gives files to another user, runs as another user, "
                    "sets file attributes, mounts a file system or changes a kernel setting";
  }
  if (c.who == Who::kNobody && !CanRunAsNobody()) {
    GTEST_SKIP() << "setpriv cannot run a program as the user nobody here";
  }
  for (const Attr& a : c.attrs) {
    if (!CanChattr(tmp_.path(), a.flag)) {
      GTEST_SKIP() << "the file system of /tmp has no '" << a.flag << "' attribute";
    }
  }
  if (c.user_xattr && !CanSetXattr(tmp_.path(), "user.probe")) {
    GTEST_SKIP() << "the file system of /tmp has no user extended attributes";
  }
  if (c.trusted_xattr && !CanSetXattr(tmp_.path(), "trusted.probe")) {
    GTEST_SKIP() << "the file system of /tmp has no trusted extended attributes";
  }
  if (c.acl && !CanSetAcl(tmp_.path())) {
    GTEST_SKIP() << "the file system of /tmp has no access lists";
  }
  if (c.wrapper.find("strace ") != std::string::npos && !CanTrace()) {
    GTEST_SKIP() << "strace cannot trace a program here";
  }
  if (c.mounts && !CanMount(tmp_.path())) GTEST_SKIP() << "nothing can be mounted here";
  if (!c.tmpfs.empty()) {
    ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", c.tmpfs_flags, c.tmpfs.c_str()), 0);
  }
  const std::string disk = tmp_.path() + "/disk";
  if (!c.image.empty()) {
    const std::string why = MountImage(c.image, tmp_.path() + "/image", disk);
    if (!why.empty()) GTEST_SKIP() << why;
    // The run's folder is a folder of the image; what fills the image lies
    // beside it, where the snapshots need not read it.
    ASSERT_EQ(mkdir((disk + "/run").c_str(), 0700), 0);
    ASSERT_EQ(mount((disk + "/run").c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0);
  }
  for (const char* setting : c.protections) {
    const std::string path = std::string("/proc/sys/fs/") + setting;
    const std::string now = ReadSetting(path.c_str());
    if (now.empty()) GTEST_SKIP() << "this kernel has no fs." << setting;
    if (now == "0") {
      if (!WriteSetting(path.c_str(), "1")) {
        GTEST_SKIP() << "fs." << setting << " is 0 and cannot be set here";
      }
      saved_settings_[path] = now;
    }
  }
  const std::string program =
      c.wrapper + (c.who == Who::kNobody ? kAsNobody + Quote(SharedProgram()) : Quote(kBin));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  c.setup();
  ASSERT_EQ(chdir(cwd), 0);
  if (!c.image.empty()) LeaveRoom(disk, c.room_kb);
  Age(dir_);
  for (const Attr& a : c.attrs) {
    ASSERT_EQ(std::system((std::string("chattr +") + a.flag + " " + Quote(dir_ + "/" + a.name))
                              .c_str()),
              0);
  }
  const Snapshot before = Take(dir_);
  const Room room_before = c.image.empty() ? Room{} : TakeRoom(dir_);

  // A time limit, so that a hang fails the test instead of blocking it.
  const std::string err = tmp_.path() + "/stderr";
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  RunResult r = test_util::RunCommand("exec timeout -k 5 120 " + program + " " + c.args +
                                      " < /dev/null " + c.redirect + " 2> " + Quote(err));
  ASSERT_EQ(chdir(cwd), 0);
  r.err = ReadFile(err);
  const Snapshot after = Take(dir_);

  // A run that may go either way is judged by the way it went.
  const int status = c.either && r.status == 0 ? 0 : c.status;
  EXPECT_EQ(r.status, status) << r.out;
  if (!c.image.empty() && status != 0) {
    // A failed run gives back the room it took, block for block.
    const Room room_after = TakeRoom(dir_);
    EXPECT_EQ(room_after.blocks, room_before.blocks);
    EXPECT_EQ(room_after.used, room_before.used);
  }
  EXPECT_EQ(r.err, c.err);
  if (!c.message.empty() && status == c.status) {
    const std::string line = c.message + "\n";
    if (status == 0) {
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    } else {
      const std::string tail = c.before_work ? kBannerEnd + line : line;
      EXPECT_TRUE(EndsWith(r.out, tail)) << r.out;
    }
  }
  if (!c.holds.empty()) {
    EXPECT_NE(r.out.find(c.holds + "\n"), std::string::npos) << r.out;
  }
  for (const std::string& name : c.kept) {
    SCOPED_TRACE("kept " + name.substr(0, 80));
    ASSERT_EQ(before.count(name), 1u);
    ASSERT_EQ(after.count(name), 1u);
    EXPECT_TRUE(after.at(name) == before.at(name));
  }
  for (const std::string& name : c.undated) {
    SCOPED_TRACE("put back without its time " + name.substr(0, 80));
    ASSERT_EQ(before.count(name), 1u);
    ASSERT_EQ(after.count(name), 1u);
    EXPECT_TRUE(after.at(name).content == before.at(name).content);
    EXPECT_NE(after.at(name).mtime_ns, before.at(name).mtime_ns);
  }
  if (status != 0 && (c.written.empty() || c.either)) {
    // A failed run leaves every file as it was, and no new one.
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, entry] : before) {
      if (std::find(c.undated.begin(), c.undated.end(), name) != c.undated.end()) continue;
      SCOPED_TRACE("after a failed run: " + name.substr(0, 80));
      EXPECT_TRUE(after.count(name) == 1 && after.at(name) == entry);
    }
    return;
  }
  // The same setup and run where room is plenty: the set written on a
  // nearly full image must be that one, whole.
  const std::string roomy = tmp_.path() + "/roomy";
  if (!c.image.empty()) {
    ASSERT_EQ(mkdir(roomy.c_str(), 0700), 0);
    ASSERT_EQ(chdir(roomy.c_str()), 0);
    c.setup();
    RunHere(c.args);
    ASSERT_EQ(chdir(cwd), 0);
  }
  for (const std::string& name : c.written) {
    SCOPED_TRACE("written " + name.substr(0, 80));
    ASSERT_EQ(after.count(name), 1u);
    const Entry& e = after.at(name);
    EXPECT_FALSE(before.count(name) == 1 && before.at(name) == e);
    const bool scurve = name.size() > 7 && name.compare(name.size() - 7, 7, ".scurve") == 0;
    EXPECT_EQ(e.content.rfind(scurve ? "# n " : kHeadLine, 0), 0u) << e.content.substr(0, 200);
    EXPECT_TRUE(AllFinite(e.content));
    EXPECT_EQ(e.content.find("Making kernel"), std::string::npos);
    if (!c.image.empty()) {
      const std::string whole = ReadFile(roomy + "/" + name);
      EXPECT_TRUE(e.content == whole) << e.content.size() << " bytes, not the " << whole.size()
                                      << " of the whole file";
    }
    // A replaced file is the earlier one, written in place, and dated now,
    // also when a failed run could not put it back.
    if (before.count(name) == 1) {
      const Entry& old = before.at(name);
      EXPECT_NE(e.mtime_ns, old.mtime_ns);
      EXPECT_EQ(e.ino, old.ino);
      EXPECT_EQ(e.uid, old.uid);
      EXPECT_EQ(e.gid, old.gid);
      EXPECT_EQ(e.mode, old.mode);
      EXPECT_EQ(e.nlink, old.nlink);
      EXPECT_EQ(e.xattrs, old.xattrs);
      EXPECT_EQ(e.flags, old.flags);
    }
  }
  for (const auto& [name, entry] : after) {
    if (std::find(c.written.begin(), c.written.end(), name) != c.written.end()) continue;
    if (std::find(c.undated.begin(), c.undated.end(), name) != c.undated.end()) continue;
    SCOPED_TRACE("not a result: " + name.substr(0, 80));
    EXPECT_TRUE(before.count(name) == 1 && before.at(name) == entry);
  }
}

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

// Uses up the inodes of the file system of the current folder.
void FillInodes() {
  for (int k = 0; k < 10000; ++k) {
    std::FILE* fp = std::fopen(("fill" + std::to_string(k)).c_str(), "w");
    if (fp == nullptr) break;
    std::fclose(fp);
  }
}

// Uses up the space of the file system of the current folder.
void FillSpace() {
  std::FILE* fp = std::fopen("fill", "w");
  ASSERT_NE(fp, nullptr);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), fp) == block.size() && std::fflush(fp) == 0) {
  }
  std::fclose(fp);
}

// A write of a result fails with EIO (the n-th write, with ":when=n"). The
// leak checker of a sanitizer build cannot run under a tracer.
const std::string kTrace = "env ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e ";
const std::string kInjectEio = kTrace + "inject=pwrite64:error=EIO";

// Writes to the file "when" which of the program's stat calls comes first
// after its open that makes `made`, when run here with `args`: a failure
// injected there (`kAfterMaking`) comes right after the run made the file.
// The traced run's results are removed.
void WriteStatAfterMaking(const std::string& args, const std::string& made) {
  const std::string trace = "../trace.txt";
  ASSERT_EQ(test_util::RunCommand("env ASAN_OPTIONS=detect_leaks=0 strace -f -o " + trace +
                                  " -e trace=newfstatat,openat " + Quote(kBin) + " " + args +
                                  " >/dev/null")
                .status,
            0);
  std::string pid;  // the main thread's, whose calls the injection counts
  int stats = 0;
  bool opened = false;
  for (const std::string& line : test_util::Lines(ReadFile(trace))) {
    std::istringstream words(line);
    std::string who;
    words >> who;
    if (pid.empty()) pid = who;
    if (who != pid) continue;
    if (line.find("newfstatat(") != std::string::npos) {
      ++stats;
      if (opened) break;
    }
    opened = opened || (line.find("\"" + made + "\", O_WRONLY|O_CREAT|O_EXCL") != std::string::npos &&
                        line.find("= -1") == std::string::npos);
  }
  ASSERT_TRUE(opened) << made << " was not made";
  std::remove(trace.c_str());
  for (const char* suffix : {".distr", ".decay", ".scurve"}) {
    std::remove((made.substr(0, made.rfind('.')) + suffix).c_str());
  }
  WriteFile("when", std::to_string(stats) + "\n");
}
const std::string kAfterMaking =
    "sh -c 'exec " + kTrace + "inject=newfstatat:error=EIO:when=$(cat when) \"$0\" \"$@\"' ";

// Writes to the file "limit" the size of the whole console of a run here
// with `args` and standard output as a file, less one byte: under that
// file-size limit only the closing lines are lost.
void WriteConsoleSizeLessOne(const std::string& args) {
  ASSERT_EQ(test_util::RunCommand(Quote(kBin) + " " + args + " > ../whole").status, 0);
  struct stat st;
  ASSERT_EQ(stat("../whole", &st), 0);
  std::remove("../whole");
  WriteFile("limit", std::to_string(st.st_size - 1) + "\n");
}

// Nearly full ext4, xfs and btrfs images with `room_kb` KiB left, where a
// default 2D run writes the set r (about 120 KB and 480 KB). Written as ">"
// writes it, file after file, each emptied first, the set needs room only
// for what each file adds.
enum NewSet { kAboutTheSameSize, kTooLarge };

Case NearlyFull(const std::string& fs, long room_kb, NewSet set) {
  std::string where = fs + "With" + std::to_string(room_kb) + "kLeft";
  where[0] = static_cast<char>(std::toupper(where[0]));
  const std::string args = "--output=r map.dat";
  // An earlier set of about the new one's size fits.
  if (set == kAboutTheSameSize) {
    return Case{"SameSizeSetOn" + where,
                [] {
                  Write2D("map.dat", 30, 200);
                  RunHere("--sfactor=1e-3 --output=r map.dat");
                },
                args, "", 0, "", false, {"map.dat"}, {"r.distr", "r.decay"}}
        .OnImage(fs, room_kb);
  }
  // After a small 1D set it does not: with room for the distribution but
  // not the decay, the distribution already written is put back too, and
  // the earlier set takes the room it took.
  return Case{"LargerSetOn" + where,
              [] {
                Write2D("map.dat", 30, 200);
                WriteLong1D("data.txt");
                RunHere(k1D + std::string("--output=r data.txt"));
              },
              args, "", 1, "Cannot write the result file r.decay: No space left on device",
              false, {"map.dat", "r.distr", "r.decay"}, {}}
      .OnImage(fs, room_kb);
}

// Nearly full ext4, xfs, btrfs and tmpfs disks where the run makes a file
// that the earlier set does not have, at fill levels across the point where
// the new set stops fitting. A failed run gives back all it wrote, the file
// it made included, before the earlier set goes back; that set then has its
// bytes, time and blocks, and the disk its used room.
enum class Beside {
  kEarlierDistrAlone,    // larger than the new one; the run makes the decay
  kEarlierSetNewScurve,  // its distribution a little larger; the run makes the S-curve
};

struct Crowd {
  const char* fs;
  Beside beside;
  long room_kb;
  int status;  // -1: either way
};

std::vector<Case> CrowdedDisks() {
  const Crowd crowds[] = {
      {"ext4", Beside::kEarlierDistrAlone, 300, 1},
      {"ext4", Beside::kEarlierDistrAlone, 416, -1},
      {"ext4", Beside::kEarlierDistrAlone, 448, -1},
      {"xfs", Beside::kEarlierDistrAlone, 300, 1},
      {"xfs", Beside::kEarlierDistrAlone, 432, -1},
      {"xfs", Beside::kEarlierDistrAlone, 480, -1},
      {"btrfs", Beside::kEarlierDistrAlone, 300, 1},
      {"btrfs", Beside::kEarlierDistrAlone, 416, -1},
      {"btrfs", Beside::kEarlierDistrAlone, 448, -1},
      {"tmpfs", Beside::kEarlierDistrAlone, 300, 1},
      {"tmpfs", Beside::kEarlierDistrAlone, 416, -1},
      {"tmpfs", Beside::kEarlierDistrAlone, 448, -1},
      {"ext4", Beside::kEarlierSetNewScurve, 4, 1},
      {"ext4", Beside::kEarlierSetNewScurve, 16, -1},
      {"ext4", Beside::kEarlierSetNewScurve, 24, -1},
      {"xfs", Beside::kEarlierSetNewScurve, 16, 1},
      {"xfs", Beside::kEarlierSetNewScurve, 176, -1},
      {"xfs", Beside::kEarlierSetNewScurve, 240, -1},
      {"btrfs", Beside::kEarlierSetNewScurve, 4, 1},
      {"btrfs", Beside::kEarlierSetNewScurve, 12, -1},
      {"btrfs", Beside::kEarlierSetNewScurve, 20, -1},
      {"tmpfs", Beside::kEarlierSetNewScurve, 4, 1},
      {"tmpfs", Beside::kEarlierSetNewScurve, 12, -1},
      {"tmpfs", Beside::kEarlierSetNewScurve, 20, -1},
  };
  std::vector<Case> cases;
  for (const Crowd& crowd : crowds) {
    const std::string fs = crowd.fs;
    const bool scurve = crowd.beside == Beside::kEarlierSetNewScurve;
    std::string on = fs;
    on[0] = static_cast<char>(std::toupper(on[0]));
    const std::string name = (scurve ? "NewScurveBesideEarlierSetOn" : "EarlierDistrAloneOn") + on +
                             "With" + std::to_string(crowd.room_kb) + "kLeft";
    const std::string made = scurve ? "r.scurve" : "r.decay";
    // xfs keeps room back for a new inode: with little left not even the
    // file is made.
    const bool not_made = fs == "xfs" && crowd.room_kb < 200;
    std::vector<std::string> set = {"r.distr", "r.decay"};
    if (scurve) set.push_back("r.scurve");
    Case c{name,
           scurve ? +[] {
             Write2D("map.dat", 30, 200);
             RunHere("--TXnum=52 --TYnum=52 --output=r map.dat");
           }
                  : +[] {
                      Write2D("map.dat", 30, 200);
                      RunHere("--TXnum=60 --TYnum=60 --output=r map.dat");
                      ASSERT_EQ(std::remove("r.decay"), 0);
                    },
           scurve ? "--Scurve=0.1 --Snum=300 --output=r map.dat" : "--output=r map.dat",
           "",
           1,
           std::string(not_made ? "Cannot create" : "Cannot write") + " the result file " + made +
               ": No space left on device",
           false,
           {"map.dat"},
           crowd.status == 1 ? std::vector<std::string>{} : set};
    c.OnImage(fs, crowd.room_kb);
    if (crowd.status < 0) c.EitherWay();
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(NearlyFullDisks, Results, testing::ValuesIn(CrowdedDisks()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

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
        // A message that standard output cannot take goes to standard error.
        Case{"StandardOutputFull", [] { Write1D("data.txt"); },
             k1D + std::string("--output=- data.txt"), "> /dev/full", 1, "", false, {}, {}}
            .Stderr("Cannot write the results to standard output: No space left on device\n"),
        Case{"StandardOutputClosed", [] { Write1D("data.txt"); },
             k1D + std::string("--output=- data.txt"), ">&-", 1, "", false, {}, {}}
            .Stderr("Cannot write the results to standard output: Bad file descriptor\n"),
        // Only the console is lost, which fails the run; the result files
        // hold nothing of it, even with a device or pipe among them, which
        // is opened before the data file.
        Case{"StandardOutputClosedResultsInFiles",
             [] {
               Write1D("data.txt");
               SymLink("/dev/null", "res.decay");
             },
             k1D + std::string("--output=res data.txt"), ">&-", 1, "", false,
             {"data.txt", "res.decay"}, {"res.distr"}}
            .Stderr("Cannot write the console to standard output: Bad file descriptor; the "
                    "result files are written.\n"),
        Case{"StandardOutputFullResultsInFiles", [] { Write1D("data.txt"); },
             k1D + std::string("--output=res data.txt"), "> /dev/full", 1, "", false,
             {"data.txt"}, {"res.distr", "res.decay"}}
            .Stderr("Cannot write the console to standard output: No space left on device; the "
                    "result files are written.\n"),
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
             {"z.distr", "z.decay"}, {}, Who::kRoot, {{'i', "z.decay"}}},
        // A replaced file is written in place: it keeps its inode, owner,
        // group, mode, links, attributes and flags.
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
        // Run by another user: attributes that user cannot even list, and
        // inode flags, stay with the file.
        Case{"TrustedAttributeAndFlagKeptForOtherUser",
             [] {
               Chmod(".", 0777);
               Write1D("data.txt");
               WriteFile("t.distr", "nobody's distribution\n");
               Chown("t.distr", kNobody, kNobody);
               ASSERT_EQ(setxattr("t.distr", "trusted.origin", "lab 3", 5, 0), 0);
             },
             k1D + std::string("--output=t data.txt"), "", 0, "", false, {"data.txt"},
             {"t.distr", "t.decay"}, Who::kNobody, {{'d', "t.distr"}}}
            .NeedsTrustedXattr(),
        // An access list of the file's own; the folder's default list is for
        // new files only.
        Case{"AccessListKept",
             [] {
               Write1D("data.txt");
               WriteFile("a.distr", "earlier distribution\n");
               const std::string own = AccessList({{0x01, 6, ~0u}, {0x02, 6, kNobody},
                                                   {0x04, 4, ~0u}, {0x10, 6, ~0u},
                                                   {0x20, 4, ~0u}});
               ASSERT_EQ(setxattr("a.distr", "system.posix_acl_access", own.data(), own.size(), 0),
                         0);
               const std::string acl = DefaultListForNobody();
               ASSERT_EQ(setxattr(".", "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
             },
             k1D + std::string("--output=a data.txt"), "", 0, "", false, {"data.txt"},
             {"a.distr", "a.decay"}}
            .NeedsAcl(),
        Case{"WriteProtectedFolder",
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
        // A result the runner may write but not read is written all the same.
        Case{"WriteOnlyResult",
             [] {
               Chmod(".", 0777);
               Write1D("data.txt");
               WriteFile("wo.distr", "earlier distribution\n");
               Chown("wo.distr", kNobody, kNobody);
               Chmod("wo.distr", 0222);
             },
             k1D + std::string("--output=wo data.txt"), "", 0, "", false, {"data.txt"},
             {"wo.distr", "wo.decay"}, Who::kNobody},
        // No new file where the folder takes none: refused before any work.
        Case{"WriteProtectedFolderNewResult",
             [] {
               Write1D("data.txt");
               WriteFile("p.distr", "earlier distribution\n");
               Chown("p.distr", kNobody, kNobody);
               Chmod(".", 0555);
             },
             k1D + std::string("--output=p data.txt"), "", 1,
             "Cannot create the result file p.decay: Permission denied", true, {"p.distr"}, {},
             Who::kNobody},
        // A shared sticky folder: the runner's own s.distr and root's s.decay
        // (writable by all) are both written.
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
        // The longest valid result names; one byte more is refused before
        // any work.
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
        // An append-only folder takes new files; earlier ones are written.
        Case{"AppendOnlyFolder",
             [] {
               Write1D("data.txt");
               WriteFile("ao.distr", "earlier distribution\n");
             },
             k1D + std::string("--output=ao data.txt"), "", 0, "", false, {"data.txt"},
             {"ao.distr", "ao.decay"}, Who::kRoot, {{'a', "."}}},
        // Links, as the kernel follows them for fopen "w".
        Case{"DanglingLinkGetsItsTarget",
             [] {
               Write1D("data.txt");
               mkdir("keep", 0700);
               SymLink("keep/dl.distr", "dl.distr");
             },
             k1D + std::string("--output=dl data.txt"), "", 0, "", false,
             {"data.txt", "dl.distr"}, {"keep/dl.distr", "dl.decay"}},
        Case{"LinkToStandardOutput",
             [] {
               Write1D("data.txt");
               SymLink("/dev/stdout", "so.distr");
             },
             k1D + std::string("--output=so data.txt"), "", 0, "# Baseline list", false,
             {"data.txt", "so.distr"}, {"so.decay"}},
        // With standard output closed there is nothing to write such a
        // result to: refused before any work, not lost.
        Case{"LinkToClosedStandardOutput",
             [] {
               Write1D("data.txt");
               SymLink("/dev/stdout", "so.distr");
             },
             k1D + std::string("--output=so data.txt"), ">&-", 1, "", false,
             {"data.txt", "so.distr"}, {}}
            .Stderr("Cannot create the result file so.distr: Is a directory\n"),
        // A link planted by another user in a shared sticky folder, to a
        // file of the runner's: with fs.protected_symlinks the kernel refuses
        // to follow it.
        Case{"PlantedLinkInStickyFolder",
             [] {
               Chmod(".", 01777);
               Write1D("data.txt");
               WriteFile("notes.txt", "nobody's notes\n");
               Chown("notes.txt", kNobody, kNobody);
               SymLink("notes.txt", "pl.distr");
               Chown("pl.distr", 1, 1);
             },
             k1D + std::string("--output=pl data.txt"), "", 1,
             "Cannot create the result file pl.distr: Permission denied", true,
             {"notes.txt", "pl.distr"}, {}, Who::kNobody}
            .Protected("protected_symlinks"),
        // A third user's writable file, or FIFO, in a shared sticky folder:
        // fs.protected_regular and fs.protected_fifos refuse them to fopen "w".
        Case{"ProtectedRegularInStickyFolder",
             [] {
               Chmod(".", 01777);
               Write1D("data.txt");
               WriteFile("pr.decay", "daemon's decay\n");
               Chown("pr.decay", 1, 1);
               Chmod("pr.decay", 0666);
             },
             k1D + std::string("--output=pr data.txt"), "", 1,
             "Cannot create the result file pr.decay: Permission denied", true, {"pr.decay"}, {},
             Who::kNobody}
            .Protected("protected_regular"),
        Case{"ProtectedFifoInStickyFolder",
             [] {
               Chmod(".", 01777);
               Write1D("data.txt");
               ASSERT_EQ(mkfifo("pf.decay", 0666), 0);
               Chown("pf.decay", 1, 1);
               Chmod("pf.decay", 0666);
             },
             k1D + std::string("--output=pf data.txt"), "", 1,
             "Cannot create the result file pf.decay: Permission denied", true, {"pf.decay"}, {},
             Who::kNobody}
            .Protected("protected_fifos"),
        Case{"NoSymlinkFollowMount",
             [] {
               Write1D("data.txt");
               WriteFile("keep.distr", "earlier distribution\n");
               SymLink("keep.distr", "ns.distr");
             },
             k1D + std::string("--output=ns data.txt"), "", 1,
             "Cannot create the result file ns.distr: Too many levels of symbolic links", true,
             {"keep.distr", "ns.distr"}, {}, Who::kRoot}
            .OnTmpfs("size=1m", MS_NOSYMFOLLOW),
        // Full file systems. The earlier set is written in place, so it
        // needs no room for a second copy and no new inode; a new set that
        // does not fit fails at the end with nothing changed.
        Case{"NoInodeLeftForASecondCopy",
             [] {
               Write2D("map.dat");
               WriteFile("r.distr", "earlier distribution\n");
               WriteFile("r.decay", "earlier decay\n");
               FillInodes();
             },
             k2D + std::string("--output=r map.dat"), "", 0, "", false, {"map.dat"},
             {"r.distr", "r.decay"}, Who::kRoot}
            .OnTmpfs("size=1m,nr_inodes=64"),
        Case{"NoInodeLeftForANewResult",
             [] {
               Write2D("map.dat");
               WriteFile("r.distr", "earlier distribution\n");
               FillInodes();
             },
             k2D + std::string("--output=r map.dat"), "", 1,
             "Cannot create the result file r.decay: No space left on device", false,
             {"r.distr"}, {}, Who::kRoot}
            .OnTmpfs("size=1m,nr_inodes=64"),
        Case{"NoRoomForASecondCopy",
             [] {
               WriteLong1D("data.txt");
               WriteFile("r.distr", std::string(40000, '#') + "\n");
               WriteFile("r.decay", std::string(300000, '#') + "\n");
               FillSpace();
             },
             k1D + std::string("--output=r data.txt"), "", 0, "", false, {"data.txt"},
             {"r.distr", "r.decay"}, Who::kRoot}
            .OnTmpfs("size=512k"),
        Case{"NoRoomForTheNewSet",
             [] {
               WriteLong1D("data.txt");
               WriteFile("r.distr", "earlier distribution\n");
               WriteFile("r.decay", "earlier decay\n");
               FillSpace();
             },
             k1D + std::string("--output=r data.txt"), "", 1,
             "Cannot write the result file r.decay: No space left on device", false,
             {"r.distr", "r.decay"}, {}, Who::kRoot}
            .OnTmpfs("size=512k"),
        NearlyFull("ext4", 100, kAboutTheSameSize), NearlyFull("xfs", 100, kAboutTheSameSize),
        NearlyFull("btrfs", 100, kAboutTheSameSize), NearlyFull("ext4", 300, kAboutTheSameSize),
        NearlyFull("xfs", 300, kAboutTheSameSize), NearlyFull("btrfs", 300, kAboutTheSameSize),
        NearlyFull("ext4", 300, kTooLarge), NearlyFull("xfs", 300, kTooLarge),
        NearlyFull("btrfs", 300, kTooLarge),
        // A write that fails midway: the file written before it gets its
        // earlier contents back, and the new file is removed.
        Case{"FailedWritePutsBackTheEarlierSet",
             [] {
               Write1D("data.txt");
               WriteFile("r.distr", "earlier distribution\n");
             },
             k1D + std::string("--output=r data.txt"), "", 1,
             "Cannot write the result file r.decay: Input/output error", false, {"r.distr"}, {}}
            .Under(kInjectEio + ":when=2 "),
        // Two result names that reach one new file through links: when its
        // write fails, the file is removed, and no earlier file is said to
        // be lost, for there was none.
        Case{"FailedWriteThroughTwoLinksToOneNewFile",
             [] {
               Write1D("data.txt");
               mkdir("sub", 0700);
               SymLink("sub/t2", "y.distr");
               SymLink("sub/link2", "y.decay");
               SymLink("../y.distr", "sub/link2");
             },
             k1D + std::string("--output=y data.txt"), "", 1,
             "Cannot write the result file y.decay: Input/output error", false,
             {"y.distr", "y.decay", "sub/link2"}, {}}
            .Under(kTrace + "inject=ftruncate:error=EIO:when=1 "),
        // The put-back fails at a step: the file is named with what is
        // wrong with it, and only a file whose earlier bytes are back gets
        // its earlier time. Here the distribution cannot be emptied again
        // (ftruncate fails from the second call on, which also leaves the
        // decay untouched): it holds the new results, dated now.
        Case{"EarlierFileThatCannotBeEmptiedIsNamed",
             [] {
               Write1D("data.txt");
               RunHere(k1D + std::string("--sfactor=1e-3 --output=r data.txt"));
             },
             k1D + std::string("--output=r data.txt"), "", 1,
             "The earlier r.distr could not be put back: Input/output error; it holds the new "
             "results, which may be short.",
             false, {"data.txt", "r.decay"}, {"r.distr"}}
            .Holds("Cannot write the result file r.decay: Input/output error")
            .Under(kTrace + "inject=ftruncate:error=EIO:when=2+ "),
        // Their bytes come back, but the time cannot be set: said for each.
        Case{"EarlierTimeThatCannotBeSetBackIsNamed",
             [] {
               Write1D("data.txt");
               RunHere(k1D + std::string("--sfactor=1e-3 --output=r data.txt"));
             },
             k1D + std::string("--output=r data.txt"), "", 1,
             "The earlier r.decay is put back, but not its modification time: Input/output error.",
             false, {"data.txt"}, {}}
            .Holds("The earlier r.distr is put back, but not its modification time: Input/output "
                   "error.")
            .Undated({"r.distr", "r.decay"})
            .Under(kTrace + "inject=utimensat:error=EIO -e inject=pwrite64:error=ENOSPC:when=2 "),
        // The sync after emptying reports a fault: the file is put back
        // whole, with its time, and the fault is said.
        Case{"EarlierFileWhoseSyncFailsIsNamed",
             [] {
               Write1D("data.txt");
               RunHere(k1D + std::string("--sfactor=1e-3 --output=r data.txt"));
             },
             k1D + std::string("--output=r data.txt"), "", 1,
             "The earlier r.decay is put back, but the file system reported a fault: "
             "Input/output error.",
             false, {"data.txt", "r.distr", "r.decay"}, {}}
            .Holds("The earlier r.distr is put back, but the file system reported a fault: "
                   "Input/output error.")
            .Under(kTrace + "inject=fsync:error=EIO -e inject=pwrite64:error=ENOSPC:when=2 "),
        // A failure right after the run made a result (a stat of the file
        // just made): the file goes too.
        Case{"FailureRightAfterMakingAResultLeavesNothing",
             [] {
               Write1D("data.txt");
               WriteStatAfterMaking(k1D + std::string("--output=x data.txt"), "x.distr");
             },
             k1D + std::string("--output=x data.txt"), "", 1,
             "Cannot create the result file x.distr: Input/output error", false, {"data.txt"}, {}}
            .Holds("  Decay data: x.decay")
            .Under(kAfterMaking),
        // A result file mounted there, as containers mount single files.
        Case{"ResultIsAMountPoint",
             [] {
               Write1D("data.txt");
               WriteFile("host.distr", "host's distribution\n");
               WriteFile("m.distr", "");
               ASSERT_EQ(mount("host.distr", "m.distr", nullptr, MS_BIND, nullptr), 0);
             },
             k1D + std::string("--output=m data.txt"), "", 0, "", false, {"data.txt"},
             {"m.distr", "host.distr", "m.decay"}, Who::kRoot}
            .Mounts(),
        // A result that is the source of a bind mount: the mounted side sees
        // the new results.
        Case{"ResultIsMountedElsewhere",
             [] {
               Write1D("data.txt");
               WriteFile("src.distr", "earlier distribution\n");
               WriteFile("view.distr", "");
               ASSERT_EQ(mount("src.distr", "view.distr", nullptr, MS_BIND, nullptr), 0);
             },
             k1D + std::string("--output=src data.txt"), "", 0, "", false, {"data.txt"},
             {"src.distr", "view.distr", "src.decay"}, Who::kRoot}
            .Mounts(),
        // A file-size limit: the write that would pass it fails with its own
        // reason, not by the signal; nothing changes.
        Case{"FileSizeLimit",
             [] {
               Write1D("data.txt");
               WriteFile("fi.distr", "earlier distribution\n");
               WriteFile("fi.decay", "earlier decay\n");
               HardLink("fi.decay", "fi.link");
             },
             k1D + std::string("--output=fi data.txt"), "", 1,
             "Cannot write the result file fi.decay: File too large", false,
             {"fi.distr", "fi.decay", "fi.link"}, {}}
            .Under("prlimit --fsize=2048: "),
        // The same on standard output: status 1, not the signal, and the
        // message on standard error.
        Case{"StandardOutputPastFileSizeLimit", [] { Write1D("data.txt"); },
             k1D + std::string("--output=- data.txt"), "> ../console", 1, "", false,
             {"data.txt"}, {}}
            .Under("prlimit --fsize=4096: ")
            .Stderr("Cannot write the results to standard output: File too large\n"),
        // Only the closing lines are lost: the results before them on
        // standard output are whole, and the line on standard error says so.
        Case{"StandardOutputLosesOnlyTheClosingLines",
             [] {
               Write1D("data.txt");
               WriteConsoleSizeLessOne(k1D + std::string("--output=- data.txt"));
             },
             k1D + std::string("--output=- data.txt"), "> ../console", 1, "", false,
             {"data.txt"}, {}}
            .Under("sh -c 'exec prlimit --fsize=$(cat limit): \"$0\" \"$@\"' ")
            .Stderr("Cannot write the console to standard output: File too large; the results on "
                    "it are whole.\n"),
        // A line end in the base name would split the header line naming it.
        Case{"BaseNameWithLineEnd", [] { Write1D("data.txt"); },
             k1D + std::string("'--output=b\nx' data.txt"), "", 1,
             "The output base name holds a line end, which would split the header line that "
             "names it: choose another base name with --output.",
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
// does not read, waiting for the lock on a result file that the test holds,
// or opening a result that the test holds a lease on.

const int kGuarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Starts the program in `dir` with standard output into `out`, standard
// input from /dev/null, the guarded signals at their default action
// (SIGHUP ignored when `ignore_hup`, as under nohup) and the environment
// less the BLAS thread variables, plus `env` ("NAME=value" words); under
// the program `under` (words, found on PATH) when given.
pid_t Start(const std::string& dir, const std::string& args, const std::string& out,
            bool ignore_hup = false, const std::vector<std::string>& env = {},
            const std::string& under = "") {
  std::vector<std::string> words;
  std::istringstream prefix(under);
  for (std::string w; prefix >> w;) words.push_back(w);
  words.push_back(kBin);
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("OPENBLAS_NUM_THREADS=", 0) != 0 && var.rfind("OMP_NUM_THREADS=", 0) != 0) {
      vars.push_back(var);
    }
  }
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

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
  if (posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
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

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A result file's exclusive lock, as a run holds it while it writes its set.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) Release();
  }
  ~FileLock() { Release(); }
  bool held() const { return fd_ >= 0; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A read lease on a result file: a run's open of it for writing waits until
// the lease goes. The lease's break is announced by SIGIO, which must not end
// the test, so SIGIO is ignored while the object lives.
class ReadLease {
 public:
  explicit ReadLease(const std::string& path) {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &saved_);
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && fcntl(fd_, F_SETLEASE, F_RDLCK) != 0) Release();
  }
  ~ReadLease() {
    Release();
    sigaction(SIGIO, &saved_, nullptr);
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  bool held() const { return fd_ >= 0; }
  // Waits (at most a minute) until an open for writing waits on the lease.
  bool Breaking() const {
    for (int tick = 0; tick < 6000 && fd_ >= 0; ++tick) {
      if (fcntl(fd_, F_GETLEASE) == F_UNLCK) return true;
      usleep(10000);
    }
    return false;
  }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  struct sigaction saved_ {};
};

// How many threads a process has.
int Threads(pid_t pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

class HeldRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  test_util::TempDir tmp_{"turvek_held"};
  const std::string dir_ = tmp_.path() + "/run";  // the run's folder; its console goes beside it
};

struct SignalCase {
  const char* name;
  int sig;
  bool ignore_hup;  // SIGHUP ignored when the run starts
  bool at_lock;     // held waiting for a result file's lock, else while writing
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalOutsideTheWrite : public HeldRun, public testing::WithParamInterface<SignalCase> {};

// A signal before the set is written (here: while a result goes into a
// pipe, or while the run waits for another's lock) ends the run at once;
// nothing was created, earlier results stay. An ignored signal stays ignored.
TEST_P(SignalOutsideTheWrite, EndsTheRunAtOnce) {
  const SignalCase& c = GetParam();
  WriteLong1D(Path("data.dat"));
  WriteFile(Path("r.distr"), "earlier distribution\n");
  const std::string args = std::string(k1D) + "--output=r data.dat";

  int reader = -1;
  if (c.at_lock) {
    WriteFile(Path("r.decay"), "earlier decay\n");
  } else {
    ASSERT_EQ(mkfifo(Path("r.decay").c_str(), 0600), 0);
    reader = open(Path("r.decay").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
  }
  const std::vector<std::string> before = Names(dir_);
  std::unique_ptr<FileLock> lock;
  if (c.at_lock) {
    lock = std::make_unique<FileLock>(Path("r.decay"));
    ASSERT_TRUE(lock->held());
  }
  const pid_t pid = Start(dir_, args, tmp_.path() + "/out", c.ignore_hup);
  ASSERT_GT(pid, 0);
  if (c.at_lock) {
    ASSERT_TRUE(WaitsForLock(pid));
  } else {
    // Data in the pipe: the decay, too large for the pipe, is being written.
    pollfd p = {reader, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
  }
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
    if (c.at_lock) {
      EXPECT_EQ(ReadFile(Path("r.decay")), "earlier decay\n");
    }
  }
  if (reader >= 0) close(reader);
  EXPECT_EQ(Names(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalOutsideTheWrite,
    testing::Values(SignalCase{"Interrupt", SIGINT, false, false},
                    SignalCase{"Terminate", SIGTERM, false, false},
                    SignalCase{"Hangup", SIGHUP, false, false},
                    SignalCase{"TerminateWhileWaitingForTheLock", SIGTERM, false, true},
                    SignalCase{"IgnoredHangup", SIGHUP, true, false}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A signal that arrives while the set is written waits until the set is
// whole, on whichever thread it lands: this run has more than one BLAS
// thread, which do not block it. The run is held in its write by a lease on
// the earlier distribution: opening it for writing waits until the test
// lets the lease go.
TEST_F(HeldRun, SignalDuringTheWriteWaitsForTheWholeSet) {
  WriteLong1D(Path("data.dat"));
  WriteFile(Path("r.distr"), "earlier distribution\n");
  WriteFile(Path("r.decay"), "earlier decay\n");
  FileLock lock(Path("r.decay"));
  ASSERT_TRUE(lock.held());

  const pid_t pid = Start(dir_, std::string(k1D) + "--output=r data.dat", tmp_.path() + "/out",
                          false, {"OPENBLAS_NUM_THREADS=4"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitsForLock(pid));
  if (sysconf(_SC_NPROCESSORS_ONLN) > 1) {
    EXPECT_GT(Threads(pid), 1);
  }

  ReadLease lease(Path("r.distr"));
  ASSERT_TRUE(lease.held());
  lock.Release();
  // The run now waits in its open of r.distr for writing, its signals held.
  ASSERT_TRUE(lease.Breaking());

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  usleep(200000);
  int status = 0;
  const pid_t ended = waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(ended, 0) << "the run ended while writing its set";
  lease.Release();

  EXPECT_EQ(ended == pid ? 128 + WTERMSIG(status) : Finish(pid), 128 + SIGTERM);
  EXPECT_EQ(ReadFile(Path("r.distr")).rfind(kHeadLine, 0), 0u);
  EXPECT_EQ(ReadFile(Path("r.decay")).rfind(kHeadLine, 0), 0u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>({"data.dat", "r.decay", "r.distr"}));
}

// Two runs that write the same base name at once: both are held at the lock
// on the earlier distribution, before they create anything; the set that
// ends up there is whole.
TEST_F(HeldRun, ConcurrentRunsLeaveOneWholeSet) {
  Write1D(Path("a.dat"));
  Write1D(Path("b.dat"), 2.0);
  WriteFile(Path("res.distr"), "earlier distribution\n");
  FileLock lock(Path("res.distr"));
  ASSERT_TRUE(lock.held());
  const std::string common = std::string(k1D) + "--output=res ";
  const pid_t a = Start(dir_, common + "a.dat", tmp_.path() + "/out_a");
  const pid_t b = Start(dir_, common + "b.dat", tmp_.path() + "/out_b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(WaitsForLock(a));
  ASSERT_TRUE(WaitsForLock(b));
  EXPECT_FALSE(test_util::Exists(Path("res.decay")));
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
  EXPECT_EQ(Names(dir_), std::vector<std::string>({"a.dat", "b.dat", "res.decay", "res.distr"}));
}

// Two runs on a new base name in a small tmpfs with room for a distribution
// but not a decay. The first is slowed in its write of the decay (by a
// tracer), and the second waits meanwhile for its lock on the files the
// first made. Both fail, and nothing is left: the second run's opens make
// the files anew once the first has removed them, and it removes them too.
TEST_F(HeldRun, TwoFailedRunsLeaveNothing) {
  if (geteuid() != 0 || !CanMount(tmp_.path())) GTEST_SKIP() << "needs to mount a tmpfs (root)";
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace a program here";
  ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir_};
  WriteLong1D(Path("data.dat"));
  LeaveRoom(dir_, 32);
  const std::string args = std::string(k1D) + "--output=r data.dat";
  const pid_t first = Start(dir_, args, tmp_.path() + "/out_first", false,
                            {"ASAN_OPTIONS=detect_leaks=0"},
                            "strace -f -o /dev/null -e inject=pwrite64:delay_enter=3s:when=2");
  ASSERT_GT(first, 0);
  for (int tick = 0; tick < 6000 && !test_util::Exists(Path("r.decay")); ++tick) usleep(10000);
  ASSERT_TRUE(test_util::Exists(Path("r.decay")));
  const pid_t second = Start(dir_, args, tmp_.path() + "/out_second");
  ASSERT_GT(second, 0);
  EXPECT_TRUE(WaitsForLock(second));
  EXPECT_EQ(Finish(first), 1);
  EXPECT_EQ(Finish(second), 1);
  const std::string tail = "Cannot write the result file r.decay: No space left on device\n";
  for (const char* out : {"/out_first", "/out_second"}) {
    const std::string text = ReadFile(tmp_.path() + out);
    EXPECT_TRUE(EndsWith(text, tail)) << text;
  }
  EXPECT_EQ(Names(dir_), std::vector<std::string>({"data.dat", "fill"}));
}

// Another program makes, removes or locks a result while a run opens its
// set. The run (2D with an S-curve: distr, decay, scurve in that order) is
// held at the lock on the earlier decay, then, once the test holds a lease
// on it, in its open of the decay for writing, after it has made the
// distribution, its signals held.
class MadeThenAgain : public HeldRun {
 protected:
  // Returns the run so held, or -1.
  pid_t StartHeldOpeningTheDecay() {
    Write2D(Path("map.dat"));
    WriteFile(Path("r.decay"), "earlier decay\n");
    FileLock decay_lock(Path("r.decay"));
    EXPECT_TRUE(decay_lock.held());
    const pid_t pid = Start(dir_, std::string(k2D) + kScurve + "--output=r map.dat",
                            tmp_.path() + "/out");
    EXPECT_TRUE(pid > 0 && WaitsForLock(pid));
    lease_ = std::make_unique<ReadLease>(Path("r.decay"));
    EXPECT_TRUE(lease_->held());
    decay_lock.Release();
    EXPECT_TRUE(lease_->Breaking());
    EXPECT_EQ(ReadFile(Path("r.distr")), "");
    EXPECT_TRUE(test_util::Exists(Path("r.distr")));
    return pid;
  }

  // Then the test makes the S-curve file and locks it, and lets the run go
  // on: it must lock the set again. Returns the run, then waiting for that
  // lock, or -1.
  pid_t StartHeldAtTheSecondRound() {
    const pid_t pid = StartHeldOpeningTheDecay();
    WriteFile(Path("r.scurve"), "another program's S-curve\n");
    lock_ = std::make_unique<FileLock>(Path("r.scurve"));
    EXPECT_TRUE(lock_->held());
    lease_.reset();
    EXPECT_TRUE(pid > 0 && WaitsForLock(pid));
    return pid;
  }

  std::unique_ptr<ReadLease> lease_;
  std::unique_ptr<FileLock> lock_;
};

// The run removes what it made before it waits again, so that a signal
// while it waits leaves nothing of its own.
TEST_F(MadeThenAgain, SignalWhileWaitingAgainLeavesNothingMade) {
  const pid_t pid = StartHeldAtTheSecondRound();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(test_util::Exists(Path("r.distr")));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(Finish(pid), 128 + SIGTERM);
  EXPECT_EQ(Names(dir_), std::vector<std::string>({"map.dat", "r.decay", "r.scurve"}));
  EXPECT_EQ(ReadFile(Path("r.decay")), "earlier decay\n");
  EXPECT_EQ(ReadFile(Path("r.scurve")), "another program's S-curve\n");
}

// While the run waits, another run writes its whole set, the distribution
// included; then the run fails (here at the file-size limit). It removes
// nothing that the other run wrote.
TEST_F(MadeThenAgain, AnotherRunsResultIsNotRemoved) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limit = saved;
  limit.rlim_cur = 2500;  // below each new result of the run, above the test's own files
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const pid_t pid = StartHeldAtTheSecondRound();
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_GT(pid, 0);
  WriteFile(Path("r.distr"), "the other run's distribution\n");
  WriteFile(Path("r.decay"), "the other run's decay\n");
  WriteFile(Path("r.scurve"), "the other run's S-curve\n");
  lock_->Release();
  EXPECT_EQ(Finish(pid), 1);
  EXPECT_EQ(ReadFile(Path("r.distr")), "the other run's distribution\n");
  EXPECT_EQ(ReadFile(Path("r.decay")), "the other run's decay\n");
  EXPECT_EQ(ReadFile(Path("r.scurve")), "the other run's S-curve\n");
}

// Another program removes the distribution the run made and makes the
// S-curve file. That is no failure: the run locks the set again, makes the
// distribution anew, and ends with its whole set, as > would.
TEST_F(MadeThenAgain, MadeResultRemovedMeanwhileIsMadeAgain) {
  const pid_t pid = StartHeldOpeningTheDecay();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(std::remove(Path("r.distr").c_str()), 0);
  WriteFile(Path("r.scurve"), "another program's S-curve\n");
  lease_.reset();
  EXPECT_EQ(Finish(pid), 0) << ReadFile(tmp_.path() + "/out");
  EXPECT_EQ(ReadFile(Path("r.distr")).rfind(kHeadLine, 0), 0u);
  EXPECT_EQ(ReadFile(Path("r.decay")).rfind(kHeadLine, 0), 0u);
  EXPECT_EQ(ReadFile(Path("r.scurve")).rfind("# n ", 0), 0u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>({"map.dat", "r.decay", "r.distr", "r.scurve"}));
}

// A signal that comes while the set is written, which then fails (here at
// the S-curve file, which another program made a folder), waits until the
// run has said why: the reason is on standard output before the signal
// ends the run, and the distribution it made is gone.
TEST_F(MadeThenAgain, SignalDuringAFailedWriteWaitsForTheReason) {
  const pid_t pid = StartHeldOpeningTheDecay();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(mkdir(Path("r.scurve").c_str(), 0700), 0);
  usleep(200000);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the run ended while writing its set";
  lease_.reset();
  EXPECT_EQ(Finish(pid), 128 + SIGTERM);
  const std::string out = ReadFile(tmp_.path() + "/out");
  const std::string tail = "  Scurve data: r.scurve\n"
                           "Cannot create the result file r.scurve: Is a directory\n";
  EXPECT_TRUE(EndsWith(out, tail)) << out;
  EXPECT_EQ(ReadFile(Path("r.decay")), "earlier decay\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>({"map.dat", "r.decay", "r.scurve"}));
}

// With standard output closed, the number of standard output is not free
// for a result: a pipe result, opened before any work, gets only results,
// none of the console.
TEST_F(HeldRun, ClosedStandardOutputLeavesAPipeResultAlone) {
  Write1D(Path("data.dat"));
  ASSERT_EQ(mkfifo(Path("r.decay").c_str(), 0600), 0);
  const int reader = open(Path("r.decay").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string err = tmp_.path() + "/err";
  const RunResult r = test_util::RunCommand(
      "cd " + Quote(dir_) + " && exec timeout -k 5 120 " + Quote(kBin) + " " + k1D +
      "--output=r data.dat </dev/null >&- 2>" + Quote(err));
  std::string piped;
  char buf[65536];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) piped.append(buf, n);
  close(reader);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(err), "Cannot write the console to standard output: Bad file descriptor; "
                           "the result files are written.\n");
  EXPECT_EQ(piped.rfind(kHeadLine, 0), 0u) << piped.substr(0, 200);
  EXPECT_EQ(piped.find("Making kernel"), std::string::npos);
  EXPECT_EQ(piped.find("turvek"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("r.distr")).rfind(kHeadLine, 0), 0u);
}

// An earlier result too large to keep in memory (a sparse file here, under
// an address-space limit) ends the run before anything changes, naming the
// file: nothing could be put back if the write failed.
TEST_F(HeldRun, EarlierResultTooLargeToKeep) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  Write1D(Path("data.dat"));
  WriteFile(Path("x.distr"), "earlier distribution\n");
  const long long kSize = 1LL << 30;
  WriteFile(Path("x.decay"), "");
  ASSERT_EQ(truncate(Path("x.decay").c_str(), kSize), 0);
  Age(dir_);
  struct stat before;
  ASSERT_EQ(stat(Path("x.decay").c_str(), &before), 0);
  const RunResult r = test_util::RunCommand(
      "cd " + Quote(dir_) + " && OPENBLAS_NUM_THREADS=1 exec timeout -k 5 120 " +
      "prlimit --as=400000000: " + Quote(kBin) + " " + k1D + "--output=x data.dat </dev/null");
  EXPECT_EQ(r.status, 1);
  const std::string tail = "Cannot keep the earlier x.decay (" + std::to_string(kSize) +
                           " bytes) to put it back if the new results cannot be written: "
                           "Cannot allocate memory\n";
  EXPECT_TRUE(EndsWith(r.out, tail)) << r.out;
  struct stat after;
  ASSERT_EQ(stat(Path("x.decay").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(Path("x.distr")), "earlier distribution\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>({"data.dat", "x.decay", "x.distr"}));
}

// A run has one BLAS thread unless the user asks for more: the threads the
// library starts when it is loaded are stopped. Seen while the run waits
// for the lock on its earlier result, after all its work.
struct ThreadCase {
  const char* name;
  const char* env;  // a BLAS thread variable, or nullptr for neither
  bool more;        // more than one thread (on a machine with more than one core)
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class BlasThreads : public HeldRun, public testing::WithParamInterface<ThreadCase> {};

TEST_P(BlasThreads, OneUnlessAsked) {
  const ThreadCase& c = GetParam();
  if (c.more && sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "this machine has one core";
  Write2D(Path("map.dat"));
  WriteFile(Path("r.distr"), "earlier distribution\n");
  FileLock lock(Path("r.distr"));
  ASSERT_TRUE(lock.held());
  std::vector<std::string> env;
  if (c.env != nullptr) env.push_back(c.env);
  const pid_t pid = Start(dir_, std::string(k2D) + "--output=r map.dat", tmp_.path() + "/out",
                          false, env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitsForLock(pid));
  if (c.more) {
    EXPECT_GT(Threads(pid), 1);
  } else {
    EXPECT_EQ(Threads(pid), 1);
  }
  lock.Release();
  EXPECT_EQ(Finish(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, BlasThreads,
    testing::Values(ThreadCase{"NeitherVariable", nullptr, false},
                    ThreadCase{"OpenBlasVariable", "OPENBLAS_NUM_THREADS=3", true},
                    ThreadCase{"OpenMpVariable", "OMP_NUM_THREADS=3", true},
                    ThreadCase{"OneAsked", "OPENBLAS_NUM_THREADS=1", false}),
    [](const testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

}  // namespace
