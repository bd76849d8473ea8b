#include "front/result_set.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "engine/fatal.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace {

[[noreturn]] void CannotCreate(const std::string& name, int err) {
  throw FatalError("Cannot create the result file " + name + ": " + std::strerror(err) + "\n");
}

// A file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Temporary files and the signals that must not leave them behind.
//
// The list is read by a signal handler, so it is plain memory of fixed size,
// and the thread that writes the results changes it only while the signals
// it guards are blocked there. A guarded signal that reaches another thread
// (the BLAS library's workers do not block them) is passed on to that
// thread, so the handler runs only where the list is never half-changed and
// where the signals wait while a commit runs.

constexpr int kGuarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGXFSZ};
constexpr int kGuardedCount = sizeof kGuarded / sizeof kGuarded[0];
constexpr int kMaxTemps = 16;

struct TempEntry {
  int dirfd;
  char leaf[16];
};

TempEntry g_temps[kMaxTemps];
volatile sig_atomic_t g_temp_count = 0;
volatile pid_t g_writer_tid = 0;
struct sigaction g_saved_actions[kGuardedCount];
bool g_installed[kGuardedCount];
bool g_guarded = false;
bool g_committing = false;
// SIGPIPE (standard output closed) is held back while temporary files
// exist; unless the program blocked it itself, it is let go with the last.
bool g_pipe_held = false;
bool g_caller_blocks_pipe = false;

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

extern "C" void RemoveTempsAndDie(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // A write of ours past the file-size limit: the write itself fails with
  // EFBIG and the run reports it.
  if (sig == SIGXFSZ && info != nullptr && info->si_code == SI_USER && info->si_pid == getpid()) {
    errno = saved_errno;
    return;
  }
  if (ThisThread() != g_writer_tid) {
    syscall(SYS_tgkill, getpid(), g_writer_tid, sig);
    errno = saved_errno;
    return;
  }
  for (int k = 0; k < g_temp_count; ++k) unlinkat(g_temps[k].dirfd, g_temps[k].leaf, 0);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // blocked until the handler returns, then ends the process
  errno = saved_errno;
}

sigset_t GuardedSet() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kGuarded) sigaddset(&s, sig);
  return s;
}

// Blocks the guarded signals and SIGPIPE in this thread for its lifetime.
// At its end the guarded signals that were not blocked before are let go,
// and SIGPIPE too unless temporary files remain; a signal that waited takes
// effect then.
class BlockGuarded {
 public:
  BlockGuarded() {
    sigset_t s = GuardedSet();
    sigaddset(&s, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
    if (!g_pipe_held) g_caller_blocks_pipe = sigismember(&old_, SIGPIPE) == 1;
  }
  ~BlockGuarded() {
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : kGuarded) {
      if (sigismember(&old_, sig) != 1) sigaddset(&unblock, sig);
    }
    const bool temps_remain = g_temp_count > 0;
    g_pipe_held = temps_remain && !g_caller_blocks_pipe;
    if (!temps_remain && !g_caller_blocks_pipe) sigaddset(&unblock, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
  BlockGuarded(const BlockGuarded&) = delete;
  BlockGuarded& operator=(const BlockGuarded&) = delete;

 private:
  sigset_t old_;
};

// The handler for each guarded signal whose action is the default (one that
// is ignored stays so), from the first temporary file or the start of a
// commit on.
void Guard() {
  if (g_guarded) return;
  g_guarded = true;
  g_writer_tid = ThisThread();
  for (int k = 0; k < kGuardedCount; ++k) {
    g_installed[k] = false;
    if (sigaction(kGuarded[k], nullptr, &g_saved_actions[k]) != 0) continue;
    const bool default_action = (g_saved_actions[k].sa_flags & SA_SIGINFO) == 0 &&
                                g_saved_actions[k].sa_handler == SIG_DFL;
    if (!default_action) continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_sigaction = RemoveTempsAndDie;
    act.sa_mask = GuardedSet();
    act.sa_flags = SA_RESTART | SA_SIGINFO;
    g_installed[k] = sigaction(kGuarded[k], &act, nullptr) == 0;
  }
}

// The actions as they were, once no temporary file is left and no commit
// runs.
void UnguardWhenDone() {
  if (!g_guarded || g_temp_count > 0 || g_committing) return;
  for (int k = 0; k < kGuardedCount; ++k) {
    if (g_installed[k]) sigaction(kGuarded[k], &g_saved_actions[k], nullptr);
    g_installed[k] = false;
  }
  g_guarded = false;
}

// Keeps the handlers from the start of a commit to its end, so that a
// signal arriving on any thread meanwhile waits for the commit to finish.
class CommitGuard {
 public:
  CommitGuard() {
    g_committing = true;
    Guard();
  }
  ~CommitGuard() {
    g_committing = false;
    UnguardWhenDone();
  }
  CommitGuard(const CommitGuard&) = delete;
  CommitGuard& operator=(const CommitGuard&) = delete;
};

// Both with the guarded signals blocked.
void ListTemp(int dirfd, const std::string& leaf) {
  if (g_temp_count == kMaxTemps || leaf.size() >= sizeof g_temps[0].leaf) {
    throw std::logic_error("too many temporary result files");
  }
  Guard();
  TempEntry& e = g_temps[g_temp_count];
  e.dirfd = dirfd;
  std::memcpy(e.leaf, leaf.c_str(), leaf.size() + 1);
  g_temp_count = g_temp_count + 1;
}

void UnlistTemp(int dirfd, const std::string& leaf) {
  for (int k = 0; k < g_temp_count; ++k) {
    if (g_temps[k].dirfd == dirfd && leaf == g_temps[k].leaf) {
      g_temps[k] = g_temps[g_temp_count - 1];
      g_temp_count = g_temp_count - 1;
      UnguardWhenDone();
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Names and folders.

// A name of fixed, short length, so that it fits wherever the longest valid
// result name does.
std::string TempLeaf() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 rng{std::random_device{}() ^ static_cast<unsigned>(getpid())};
  std::string leaf = ".turvek-";
  for (int k = 0; k < 6; ++k) leaf += kChars[rng() % (sizeof kChars - 1)];
  return leaf;
}

// "dir/name" -> {"dir", "name"}; "name" -> {".", "name"}; "/name" -> {"/", "name"}.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// `folder` as seen from `base`, both as the user would write them.
std::string JoinFolder(const std::string& base, const std::string& folder) {
  if (folder[0] == '/' || base == ".") return folder;
  if (folder == ".") return base;
  return base + "/" + folder;
}

// A folder to create, rename and remove in; for a folder the runner may
// search but not read, one that serves names only (it cannot be locked).
int OpenFolder(int at, const std::string& folder) {
  int fd = openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Removes a file the run made; a failure other than its being gone already
// is named on the console, since the file then stays behind. False then.
bool RemoveOrWarn(int dirfd, const std::string& folder, const std::string& leaf) {
  if (unlinkat(dirfd, leaf.c_str(), 0) == 0 || errno == ENOENT) return true;
  std::printf("Warning: the temporary file %s/%s could not be removed: %s.\n", folder.c_str(),
              leaf.c_str(), std::strerror(errno));
  return false;
}

// A new file under a fresh temporary name in `dirfd`, listed for the signal
// handler before it exists; -1 with errno set when the folder takes none.
int CreateTemp(int dirfd, mode_t mode, std::string* leaf) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *leaf = TempLeaf();
    BlockGuarded block;
    ListTemp(dirfd, *leaf);
    const int fd = openat(dirfd, leaf->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int err = errno;
    UnlistTemp(dirfd, *leaf);
    errno = err;
    if (err != EEXIST) return -1;
  }
  return -1;
}

bool RemoveTemp(int dirfd, const std::string& folder, const std::string& leaf) {
  BlockGuarded block;
  const bool removed = RemoveOrWarn(dirfd, folder, leaf);
  UnlistTemp(dirfd, leaf);
  return removed;
}

// The names of a file's extended attributes, each ending in '\0'; a file
// system without them has none. False when they cannot be read.
bool XattrNames(int fd, std::string* names) {
  names->clear();
  for (;;) {
    const ssize_t len = flistxattr(fd, nullptr, 0);
    if (len < 0) return errno == ENOTSUP;
    names->resize(static_cast<std::size_t>(len));
    if (len == 0) return true;
    const ssize_t got = flistxattr(fd, names->data(), names->size());
    if (got >= 0) {
      names->resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
}

bool HasName(const std::string& names, const char* name) {
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    if (std::strcmp(names.c_str() + at, name) == 0) return true;
  }
  return false;
}

// Gives a new file exactly what the file it replaces has: group, extended
// attributes (access lists among them: those inherited from the folder's
// default list are removed) and mode. False when it cannot.
bool Adopt(int fd, int old_fd, const struct stat& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    return false;
  }
  std::string old_names;
  std::string new_names;
  if (!XattrNames(old_fd, &old_names) || !XattrNames(fd, &new_names)) return false;
  for (std::size_t at = 0; at < new_names.size(); at = new_names.find('\0', at) + 1) {
    const char* attr = new_names.c_str() + at;
    if (!HasName(old_names, attr) && fremovexattr(fd, attr) != 0) return false;
  }
  for (std::size_t at = 0; at < old_names.size(); at = old_names.find('\0', at) + 1) {
    const char* attr = old_names.c_str() + at;
    const ssize_t size = fgetxattr(old_fd, attr, nullptr, 0);
    if (size < 0) return false;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t read = fgetxattr(old_fd, attr, value.data(), value.size());
    if (read < 0 || fsetxattr(fd, attr, value.data(), static_cast<std::size_t>(read), 0) != 0) {
      return false;
    }
  }
  return fchmod(fd, old.st_mode & 07777) == 0;
}

// Flushes a result stream and closes it unless it is standard output; the
// errno of the first failure, or 0. A write that failed earlier leaves its
// data in the buffer, so the flush fails again with the same reason.
[[nodiscard]] int Finish(std::FILE* fp) {
  int err = 0;
  if (std::fflush(fp) != 0) {
    err = errno;
  } else if (std::ferror(fp)) {
    err = EIO;
  }
  if (fp != stdout && std::fclose(fp) != 0 && err == 0) err = errno;
  return err;
}

// Opens an existing result for writing as the check before the work did
// (no O_CREAT, which fs.protected_regular refuses for another user's file
// in a shared sticky folder); one that has gone meanwhile is made anew, as
// fopen "w" makes it.
int OpenForWriting(int dirfd, const std::string& leaf) {
  const int flags = O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC;
  const int fd = openat(dirfd, leaf.c_str(), flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  return openat(dirfd, leaf.c_str(), flags | O_CREAT, 0666);
}

// Refused before any work: a result that is the data file itself, through
// any name or link. In 1D, "-" is standard input; in 2D it is a file name.
void RefuseDataFile(const Parameter& p, const std::string& name) {
  const bool from_stdin = p.infile == "-" && p.dimension == 1;
  struct stat data;
  struct stat result;
  const int got = from_stdin ? fstat(STDIN_FILENO, &data) : stat(p.infile.c_str(), &data);
  if (got == 0 && stat(name.c_str(), &result) == 0 && data.st_dev == result.st_dev &&
      data.st_ino == result.st_ino) {
    throw FatalError("The result file " + name + " is the data file " +
                     (from_stdin ? std::string("on standard input") : p.infile) +
                     ": writing it would destroy the data. Choose another base name with "
                     "--output.\n");
  }
}

// Suffixes of the files a run writes.
std::vector<std::string> ResultSuffixes(const Parameter& p) {
  std::vector<std::string> suffixes = {".distr", ".decay"};
  if (p.dimension == 2 && ScurveIsSet(p)) suffixes.push_back(".scurve");
  return suffixes;
}

enum class Way { kStdout, kStaged, kInPlace, kDirect };

// Where a result name leads: the folder that holds the file (a link's
// target's folder, reached link by link from the name's own folder, so that
// no path has to fit PATH_MAX) and the file's name there.
struct Target {
  Fd dir;
  std::string leaf;
  std::string folder;  // that folder as the user would write it, for messages
  bool exists = false;
  struct stat st {};
  Fd file;  // an existing regular file, opened for writing as the check
};

// The target of the link `leaf` in `dirfd`; throws, naming `name`, when it
// cannot be read.
std::string ReadLink(const std::string& name, int dirfd, const std::string& leaf) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(dirfd, leaf.c_str(), buf.data(), buf.size());
    if (n < 0) CannotCreate(name, errno);
    if (static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Target Resolve(const std::string& name) {
  Target t;
  auto [folder, leaf] = SplitPath(name);
  t.dir = Fd(OpenFolder(AT_FDCWD, folder));
  if (!t.dir.ok()) CannotCreate(name, errno);
  t.folder = folder;
  t.leaf = leaf;
  // Where the name itself stands, while it is a link: one that leads
  // nowhere is replaced there by the new file.
  Fd link_dir;
  std::string link_leaf;
  std::string link_folder;
  for (int hops = 0;; ++hops) {
    if (fstatat(t.dir.get(), t.leaf.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) CannotCreate(name, errno);
      break;
    }
    if (!S_ISLNK(t.st.st_mode)) {
      t.exists = true;
      return t;
    }
    if (hops == 40) CannotCreate(name, ELOOP);
    const std::string target = ReadLink(name, t.dir.get(), t.leaf);
    auto [next_folder, next_leaf] = SplitPath(target);
    Fd next(OpenFolder(target[0] == '/' ? AT_FDCWD : t.dir.get(), next_folder));
    if (!next.ok()) {
      if (errno != ENOENT) CannotCreate(name, errno);
      break;
    }
    if (hops == 0) {
      link_dir = std::move(t.dir);
      link_leaf = t.leaf;
      link_folder = t.folder;
    }
    t.folder = JoinFolder(t.folder, next_folder);
    t.dir = std::move(next);
    t.leaf = next_leaf.empty() ? "." : next_leaf;
  }
  if (link_dir.ok()) {
    t.dir = std::move(link_dir);
    t.leaf = link_leaf;
    t.folder = link_folder;
  }
  return t;
}

// What a result name stands for now, and how it would be written: the
// check fopen "w" makes, before any work and again when the file is opened.
Way Decide(const std::string& name, Target* t) {
  *t = Resolve(name);
  if (!t->exists) return Way::kStaged;
  if (S_ISDIR(t->st.st_mode)) CannotCreate(name, EISDIR);
  if (!S_ISREG(t->st.st_mode)) {
    // A pipe would block an open for writing; ask the permissions instead.
    if (faccessat(t->dir.get(), t->leaf.c_str(), W_OK, AT_EACCESS) != 0) CannotCreate(name, errno);
    return Way::kDirect;
  }
  // Permissions, the immutable and append-only flags, a read-only file
  // system. Opening without O_TRUNC changes nothing.
  t->file = Fd(openat(t->dir.get(), t->leaf.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!t->file.ok()) CannotCreate(name, errno);
  // A rename would give the file the runner as owner, split it from its
  // other names, or fail on a file mounted there (as containers mount one).
  struct statx sx;
  const bool mount_root = statx(t->file.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
                          (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (t->st.st_uid != geteuid() || t->st.st_nlink > 1 || mount_root) return Way::kInPlace;
  return Way::kStaged;
}

// Whether a folder has the append-only flag: it takes new files but never
// lets one go, so nothing may be staged there.
bool AppendOnly(int dirfd) {
  struct statx sx;
  if (statx(dirfd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
    return (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
  }
  int flags = 0;
  return ioctl(dirfd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

}  // namespace

struct ResultSet::File {
  std::string name;  // as the user gave it, for messages
  Way way = Way::kStaged;
  std::FILE* fp = nullptr;  // while the writer writes
  bool closed = false;
  // Staged and in place: the destination's folder and its name there.
  Fd dir;
  std::string leaf;
  std::string folder;
  // Staged: the temporary file beside it and, while committing, the
  // earlier file's temporary second name.
  std::string temp;
  std::string backup;
  bool had_earlier = false;
  bool renamed = false;
  // In place: the file's contents, written at commit.
  char* buf = nullptr;
  std::size_t size = 0;

  ~File() {
    if (fp != nullptr && fp != stdout) std::fclose(fp);
    if (!temp.empty()) RemoveTemp(dir.get(), folder, temp);
    std::free(buf);
  }
};

ResultSet::Folder ResultSet::FolderOf(const std::string& name, int dirfd,
                                      const std::string& shown) {
  struct stat st;
  if (fstat(dirfd, &st) != 0) CannotCreate(name, errno);
  for (const Folder& f : folders_) {
    if (f.dev == st.st_dev && f.ino == st.st_ino) return f;
  }
  Folder f{st.st_dev, st.st_ino, true, 0};
  if (AppendOnly(dirfd)) {
    f.staged = false;
  } else {
    // Make the real thing once, so that the answer holds for root too.
    std::string leaf;
    const Fd probe(CreateTemp(dirfd, 0600, &leaf));
    if (probe.ok()) {
      // Whatever is made there may stay: write in place, as fopen "w" does.
      if (!RemoveTemp(dirfd, shown, leaf)) f.staged = false;
    } else if (errno == EACCES || errno == EPERM) {
      f.staged = false;  // earlier results there are written in place
      f.create_err = errno;
    } else {
      CannotCreate(name, errno);  // no space or inodes left, or worse
    }
  }
  if (!f.staged && f.create_err == 0 &&
      faccessat(dirfd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    f.create_err = errno;
  }
  folders_.push_back(f);
  return f;
}

ResultSet::ResultSet(const Parameter& p) : basename_(p.basename) {
  if (basename_.find_first_of("\n\r") != std::string::npos) {
    throw FatalError("The output base name holds a line end, which would split the header line "
                     "that names it: choose another base name with --output.\n");
  }
  if (basename_ == "-") return;
  for (const std::string& suffix : ResultSuffixes(p)) {
    const std::string name = basename_ + suffix;
    RefuseDataFile(p, name);
    Target t;
    const Way way = Decide(name, &t);
    if (way != Way::kStaged) continue;
    const Folder folder = FolderOf(name, t.dir.get(), t.folder);
    if (!t.exists && folder.create_err != 0) CannotCreate(name, folder.create_err);
  }
}

ResultSet::~ResultSet() = default;

std::FILE* ResultSet::Open(const std::string& suffix) {
  auto f = std::make_unique<File>();
  f->name = basename_ + suffix;
  if (basename_ == "-") {
    f->way = Way::kStdout;
    f->fp = stdout;
    files_.push_back(std::move(f));
    return files_.back()->fp;
  }
  Target t;
  f->way = Decide(f->name, &t);
  if (f->way == Way::kStaged) {
    const Folder folder = FolderOf(f->name, t.dir.get(), t.folder);
    if (!folder.staged) {
      if (!t.exists && folder.create_err != 0) CannotCreate(f->name, folder.create_err);
      f->way = Way::kInPlace;
    }
  }
  f->dir = std::move(t.dir);
  f->leaf = t.leaf;
  f->folder = t.folder;
  if (f->way == Way::kStaged) {
    // A new file gets what fopen "w" gives (0666 less the umask, or the
    // folder's default access list); a replacing one starts private.
    Fd fd(CreateTemp(f->dir.get(), t.exists ? 0600 : 0666, &f->temp));
    if (!fd.ok()) {
      const int err = errno;
      f->temp.clear();
      // Only a folder that may not take a new file leads to writing in place.
      if (!t.exists || (err != EACCES && err != EPERM)) CannotCreate(f->name, err);
      f->way = Way::kInPlace;
    } else if (t.exists && !Adopt(fd.get(), t.file.get(), t.st)) {
      RemoveTemp(f->dir.get(), f->folder, f->temp);
      f->temp.clear();
      f->way = Way::kInPlace;
    } else {
      f->fp = fdopen(fd.get(), "w");
      if (f->fp == nullptr) CannotCreate(f->name, errno);
      fd.Release();
    }
  }
  if (f->way == Way::kInPlace) {
    f->fp = open_memstream(&f->buf, &f->size);
    if (f->fp == nullptr) throw std::bad_alloc();
  } else if (f->way == Way::kDirect) {
    const int fd = OpenForWriting(f->dir.get(), f->leaf);
    if (fd < 0) CannotCreate(f->name, errno);
    f->fp = fdopen(fd, "w");
    if (f->fp == nullptr) {
      const int err = errno;
      close(fd);
      CannotCreate(f->name, err);
    }
  }
  files_.push_back(std::move(f));
  return files_.back()->fp;
}

void ResultSet::Close(std::FILE* fp) {
  for (const auto& f : files_) {
    if (f->fp != fp || f->closed) continue;
    const int err = Finish(fp);
    f->fp = nullptr;
    f->closed = true;
    if (err != 0) {
      const std::string what = f->way == Way::kStdout
                                   ? std::string("Cannot write the results to standard output")
                                   : "Cannot write the result file " + f->name;
      throw FatalError(what + ": " + std::strerror(err) + "\n");
    }
    return;
  }
  throw std::logic_error("closing a stream that is no open result file");
}

namespace {

// Locks each destination folder once, in a fixed order so that two runs
// cannot wait on each other; unlocked when the object goes. A folder the
// runner may not read cannot be locked.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<int>& dirfds) {
    struct Held {
      dev_t dev;
      ino_t ino;
      int fd;
    };
    std::vector<Held> held;
    for (int fd : dirfds) {
      struct stat st;
      if (fstat(fd, &st) != 0) continue;
      const bool seen = std::any_of(held.begin(), held.end(), [&](const Held& h) {
        return h.dev == st.st_dev && h.ino == st.st_ino;
      });
      if (!seen) held.push_back({st.st_dev, st.st_ino, fd});
    }
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
      return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
    });
    for (const Held& h : held) {
      int got;
      while ((got = flock(h.fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (got == 0) fds_.push_back(h.fd);
    }
  }
  ~FolderLocks() {
    for (int fd : fds_) flock(fd, LOCK_UN);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// Keeps the file that a staged result replaces under a second, temporary
// name; `had_earlier` is false when there is no such file. On a file system
// without hard links the file keeps no second name. Any other failure
// (no space, say) is returned as its errno, so that nothing is replaced.
int LinkBackup(ResultSet::File* f) {
  f->backup.clear();
  f->had_earlier = true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string backup = TempLeaf();
    if (linkat(f->dir.get(), f->leaf.c_str(), f->dir.get(), backup.c_str(), 0) == 0) {
      f->backup = backup;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  if (err == ENOENT) {
    f->had_earlier = false;
    return 0;
  }
  if (err == EPERM || err == ENOTSUP || err == EMLINK) return 0;
  return err;
}

// Writes an in-place result into its file; the errno of the first failure,
// or 0. Contents beyond the file-size limit are refused before the file is
// emptied.
int WriteInPlace(const ResultSet::File& f) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      f.size > limit.rlim_cur) {
    return EFBIG;
  }
  const Fd fd(OpenForWriting(f.dir.get(), f.leaf));
  if (!fd.ok()) return errno;
  for (std::size_t done = 0; done < f.size;) {
    const ssize_t n = write(fd.get(), f.buf + done, f.size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void ResultSet::Commit() {
  std::vector<File*> staged;
  std::vector<File*> in_place;
  std::vector<int> dirfds;
  for (const auto& f : files_) {
    if (!f->closed) throw std::logic_error("committing a result file that is still open");
    if (f->way == Way::kStaged) {
      staged.push_back(f.get());
    } else if (f->way == Way::kInPlace) {
      in_place.push_back(f.get());
    } else {
      continue;
    }
    dirfds.push_back(f->dir.get());
  }
  if (staged.empty() && in_place.empty()) return;

  const FolderLocks locks(dirfds);
  // From here the set must not be left half replaced: signals wait, on
  // whichever thread they arrive, until the commit has ended.
  const CommitGuard guard;
  BlockGuarded block;

  std::string failed;
  for (File* f : staged) {
    if (const int err = LinkBackup(f)) {
      failed = "Cannot create the result file " + f->name + ": " + std::strerror(err) + "\n";
      break;
    }
  }
  // An earlier file that could not be kept is replaced last, when nothing
  // but the in-place writes can fail after it.
  std::stable_partition(staged.begin(), staged.end(),
                        [](const File* f) { return !f->had_earlier || !f->backup.empty(); });
  for (File* f : staged) {
    if (!failed.empty()) break;
    if (renameat(f->dir.get(), f->temp.c_str(), f->dir.get(), f->leaf.c_str()) != 0) {
      failed = "Cannot create the result file " + f->name + ": " + std::strerror(errno) + "\n";
      break;
    }
    f->renamed = true;
    UnlistTemp(f->dir.get(), f->temp);
    f->temp.clear();
  }
  if (failed.empty()) {
    for (File* f : in_place) {
      const int err = WriteInPlace(*f);
      if (err != 0) {
        failed = "Cannot write the result file " + f->name + ": " + std::strerror(err) + "\n";
        break;
      }
    }
  }

  // Success drops the earlier files' second names; failure puts them back.
  for (File* f : staged) {
    if (failed.empty() || !f->renamed) {
      if (!f->backup.empty()) RemoveOrWarn(f->dir.get(), f->folder, f->backup);
      continue;
    }
    if (!f->had_earlier) {
      if (unlinkat(f->dir.get(), f->leaf.c_str(), 0) != 0) {
        failed += "The new " + f->name + " could not be removed: " + std::strerror(errno) + ".\n";
      }
    } else if (f->backup.empty()) {
      failed += "The earlier " + f->name + " could not be kept: it holds the new results.\n";
    } else if (renameat(f->dir.get(), f->backup.c_str(), f->dir.get(), f->leaf.c_str()) != 0) {
      failed += "The earlier " + f->name + " could not be put back (" + std::strerror(errno) +
                "): it is kept as " + f->folder + "/" + f->backup + ".\n";
    }
  }
  if (!failed.empty()) throw FatalError(failed);
  files_.clear();  // all in place; a second Commit() has nothing to do
}
