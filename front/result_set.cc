#include "front/result_set.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

namespace {

[[noreturn]] void CannotCreate(const std::string& name, int err) {
  throw FatalError("Cannot create the result file " + name + ": " + std::strerror(err) + "\n");
}

// ---------------------------------------------------------------------------
// Temporary files and the signals that must not leave them behind.
//
// The list is read by a signal handler, so it is plain memory of fixed size,
// and the thread that writes the results changes it only while the signals
// it guards are blocked there. A guarded signal that reaches another thread
// (the BLAS library's workers do not block them) is passed on to that
// thread, so the handler runs only where the list is never half-changed.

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
// SIGPIPE (standard output closed) is held back while temporary files
// exist; unless the program blocked it itself, it is let go with the last.
bool g_pipe_held = false;
bool g_caller_blocks_pipe = false;

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

extern "C" void RemoveTempsAndDie(int sig) {
  const int saved_errno = errno;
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

// With the first temporary file: the handler for each guarded signal whose
// action is the default (one that is ignored or handled stays so).
void Guard() {
  g_writer_tid = ThisThread();
  for (int k = 0; k < kGuardedCount; ++k) {
    g_installed[k] = false;
    if (sigaction(kGuarded[k], nullptr, &g_saved_actions[k]) != 0) continue;
    const bool default_action = (g_saved_actions[k].sa_flags & SA_SIGINFO) == 0 &&
                                g_saved_actions[k].sa_handler == SIG_DFL;
    if (!default_action) continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = RemoveTempsAndDie;
    act.sa_mask = GuardedSet();
    act.sa_flags = SA_RESTART;
    g_installed[k] = sigaction(kGuarded[k], &act, nullptr) == 0;
  }
}

// With the last temporary file gone: the actions as they were.
void Unguard() {
  for (int k = 0; k < kGuardedCount; ++k) {
    if (g_installed[k]) sigaction(kGuarded[k], &g_saved_actions[k], nullptr);
    g_installed[k] = false;
  }
}

// Both with the guarded signals blocked.
void ListTemp(int dirfd, const std::string& leaf) {
  if (g_temp_count == kMaxTemps || leaf.size() >= sizeof g_temps[0].leaf) {
    throw std::logic_error("too many temporary result files");
  }
  if (g_temp_count == 0) Guard();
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
      if (g_temp_count == 0) Unguard();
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

// A folder to create, rename and remove in; for a folder the runner may
// search but not read, one that serves names only (it cannot be locked).
int OpenFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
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

void RemoveTemp(int dirfd, const std::string& leaf) {
  BlockGuarded block;
  unlinkat(dirfd, leaf.c_str(), 0);
  UnlistTemp(dirfd, leaf);
}

// Gives a new file what the file it replaces has: group, extended
// attributes (access lists among them) and mode. False when it cannot.
bool Adopt(int fd, const std::string& old_path, const struct stat& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    return false;
  }
  const ssize_t len = listxattr(old_path.c_str(), nullptr, 0);
  if (len > 0) {
    std::string names(static_cast<std::size_t>(len), '\0');
    const ssize_t got = listxattr(old_path.c_str(), names.data(), names.size());
    if (got < 0) return false;
    names.resize(static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
      const char* attr = names.c_str() + at;
      const ssize_t size = getxattr(old_path.c_str(), attr, nullptr, 0);
      if (size < 0) return false;
      std::string value(static_cast<std::size_t>(size), '\0');
      const ssize_t read = getxattr(old_path.c_str(), attr, value.data(), value.size());
      if (read < 0 || fsetxattr(fd, attr, value.data(), static_cast<std::size_t>(read), 0) != 0) {
        return false;
      }
    }
  } else if (len < 0 && errno != ENOTSUP) {
    return false;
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

// What a result name stands for now, and how it would be written: a new
// file, or an earlier one that fopen "w" may write.
struct Plan {
  Way way = Way::kStaged;
  std::string path;  // the file itself: a link's target
  bool exists = false;
  struct stat st {};
};

Plan Decide(const std::string& name) {
  Plan plan;
  plan.path = name;
  if (stat(name.c_str(), &plan.st) != 0) {
    if (errno != ENOENT) CannotCreate(name, errno);
    return plan;  // a new file; a dangling link is replaced by it
  }
  plan.exists = true;
  if (S_ISDIR(plan.st.st_mode)) CannotCreate(name, EISDIR);
  if (!S_ISREG(plan.st.st_mode)) {
    // A pipe would block an open for writing; ask the permissions instead.
    if (faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) CannotCreate(name, errno);
    plan.way = Way::kDirect;
    return plan;
  }
  // The check fopen "w" makes: permissions, the immutable and append-only
  // flags, a read-only file system. Opening without O_TRUNC changes nothing.
  const int fd = open(name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) CannotCreate(name, errno);
  close(fd);
  struct stat link;
  if (lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = realpath(name.c_str(), nullptr)) {
      plan.path = real;
      std::free(real);
    }
  }
  // A rename would give the file the runner as owner, or split it from its
  // other names.
  if (plan.st.st_uid != geteuid() || plan.st.st_nlink > 1) plan.way = Way::kInPlace;
  return plan;
}

}  // namespace

struct ResultSet::File {
  std::string name;  // as the user gave it, for messages
  Way way = Way::kStaged;
  std::FILE* fp = nullptr;  // while the writer writes
  bool closed = false;
  // Staged: the destination's folder, its name there, the temporary file
  // beside it and, while committing, the earlier file's temporary link.
  std::string folder;
  int dirfd = -1;
  std::string leaf;
  std::string temp;
  std::string backup;
  bool had_earlier = false;
  bool renamed = false;
  // In place: the file's contents, written at commit.
  char* buf = nullptr;
  std::size_t size = 0;

  ~File() {
    if (fp != nullptr && fp != stdout) std::fclose(fp);
    if (!temp.empty()) RemoveTemp(dirfd, temp);
    if (dirfd >= 0) close(dirfd);
    std::free(buf);
  }
};

namespace {

// A staged file for `plan`: its folder opened and a temporary file made
// there with the mode, group and attributes that the result must have.
// False, with errno set, when the folder takes no new file or the new file
// cannot take what the earlier one has.
bool Stage(ResultSet::File* f, const Plan& plan, int* fd) {
  const auto [folder, leaf] = SplitPath(plan.path);
  f->folder = folder;
  f->leaf = leaf;
  f->dirfd = OpenFolder(folder);
  if (f->dirfd < 0) return false;
  // A new file gets what fopen "w" gives (0666 less the umask, or the
  // folder's default access list); a replacing one starts private.
  *fd = CreateTemp(f->dirfd, plan.exists ? 0600 : 0666, &f->temp);
  if (*fd < 0) {
    f->temp.clear();
    return false;
  }
  if (plan.exists && !Adopt(*fd, plan.path, plan.st)) {
    const int err = errno;
    close(*fd);
    RemoveTemp(f->dirfd, f->temp);
    f->temp.clear();
    errno = err;
    return false;
  }
  return true;
}

}  // namespace

ResultSet::ResultSet(const Parameter& p) : basename_(p.basename) {
  if (basename_ == "-") return;
  for (const std::string& suffix : ResultSuffixes(p)) {
    const std::string name = basename_ + suffix;
    RefuseDataFile(p, name);
    const Plan plan = Decide(name);
    if (plan.way != Way::kStaged) continue;
    // Make the real thing once, so that the answer holds for root too.
    File probe;
    int fd = -1;
    if (Stage(&probe, plan, &fd)) {
      close(fd);
    } else if (!plan.exists) {
      CannotCreate(name, errno);
    }
  }
}

ResultSet::~ResultSet() = default;

std::FILE* ResultSet::Open(const std::string& suffix) {
  auto f = std::make_unique<File>();
  f->name = basename_ + suffix;
  if (basename_ == "-") {
    f->way = Way::kStdout;
    f->fp = stdout;
  } else {
    const Plan plan = Decide(f->name);
    f->way = plan.way;
    int fd = -1;
    if (f->way == Way::kStaged && !Stage(f.get(), plan, &fd)) {
      if (!plan.exists) CannotCreate(f->name, errno);
      f->way = Way::kInPlace;  // the folder takes no new file: as fopen "w" did
    }
    switch (f->way) {
      case Way::kStaged:
        f->fp = fdopen(fd, "w");
        if (f->fp == nullptr) {
          const int err = errno;
          close(fd);
          CannotCreate(f->name, err);
        }
        break;
      case Way::kInPlace:
        f->fp = open_memstream(&f->buf, &f->size);
        if (f->fp == nullptr) throw std::bad_alloc();
        break;
      case Way::kDirect:
        f->fp = std::fopen(f->name.c_str(), "w");
        if (f->fp == nullptr) CannotCreate(f->name, errno);
        break;
      case Way::kStdout:
        break;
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

// Locks each folder once, in a fixed order so that two runs cannot wait on
// each other; released when the object goes.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<std::string>& folders) {
    struct Held {
      dev_t dev;
      ino_t ino;
      int fd;
    };
    std::vector<Held> held;
    for (const std::string& folder : folders) {
      const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      if (fd < 0) continue;  // a folder the runner may not read: not locked
      if (fstat(fd, &st) != 0) {
        close(fd);
        continue;
      }
      const bool seen = std::any_of(held.begin(), held.end(), [&](const Held& h) {
        return h.dev == st.st_dev && h.ino == st.st_ino;
      });
      if (seen) {
        close(fd);
      } else {
        held.push_back({st.st_dev, st.st_ino, fd});
      }
    }
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
      return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
    });
    for (const Held& h : held) {
      while (flock(h.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      fds_.push_back(h.fd);
    }
  }
  ~FolderLocks() {
    for (int fd : fds_) close(fd);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// Keeps the file that a staged result replaces under a second, temporary
// name. `had_earlier` is false when there is no such file.
void LinkBackup(ResultSet::File* f) {
  f->backup.clear();
  f->had_earlier = true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string backup = TempLeaf();
    if (linkat(f->dirfd, f->leaf.c_str(), f->dirfd, backup.c_str(), 0) == 0) {
      f->backup = backup;
      return;
    }
    if (errno != EEXIST) break;
  }
  // A file system without hard links keeps no second name.
  struct stat st;
  f->had_earlier = fstatat(f->dirfd, f->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes an in-place result into its file as fopen "w" does; the errno of
// the first failure, or 0.
int WriteInPlace(const std::string& name, const char* buf, std::size_t size) {
  std::FILE* fp = std::fopen(name.c_str(), "w");
  if (fp == nullptr) return errno;
  int err = 0;
  if (size > 0 && std::fwrite(buf, 1, size, fp) != size) err = errno;
  const int finish = Finish(fp);
  return err != 0 ? err : finish;
}

}  // namespace

void ResultSet::Commit() {
  std::vector<File*> staged;
  std::vector<File*> in_place;
  std::vector<std::string> folders;
  for (const auto& f : files_) {
    if (!f->closed) throw std::logic_error("committing a result file that is still open");
    if (f->way == Way::kStaged) {
      staged.push_back(f.get());
      folders.push_back(f->folder);
    } else if (f->way == Way::kInPlace) {
      in_place.push_back(f.get());
      folders.push_back(SplitPath(f->name).first);
    }
  }
  if (staged.empty() && in_place.empty()) return;

  const FolderLocks locks(folders);
  // From here the set must not be left half replaced: signals wait.
  BlockGuarded block;

  std::string failed;
  for (File* f : staged) LinkBackup(f);
  // An earlier file that could not be kept is replaced last, when nothing
  // but the in-place writes can fail after it.
  std::stable_partition(staged.begin(), staged.end(),
                        [](const File* f) { return !f->had_earlier || !f->backup.empty(); });
  for (File* f : staged) {
    if (renameat(f->dirfd, f->temp.c_str(), f->dirfd, f->leaf.c_str()) != 0) {
      failed = "Cannot create the result file " + f->name + ": " + std::strerror(errno) + "\n";
      break;
    }
    f->renamed = true;
    UnlistTemp(f->dirfd, f->temp);
    f->temp.clear();
  }
  if (failed.empty()) {
    for (File* f : in_place) {
      const int err = WriteInPlace(f->name, f->buf, f->size);
      if (err != 0) {
        failed = "Cannot write the result file " + f->name + ": " + std::strerror(err) + "\n";
        break;
      }
    }
  }

  // Success drops the earlier files' second names; failure puts them back.
  for (File* f : staged) {
    if (failed.empty() || !f->renamed) {
      if (!f->backup.empty()) unlinkat(f->dirfd, f->backup.c_str(), 0);
      continue;
    }
    if (!f->had_earlier) {
      unlinkat(f->dirfd, f->leaf.c_str(), 0);
    } else if (f->backup.empty()) {
      failed += "The earlier " + f->name + " could not be kept: it holds the new results.\n";
    } else if (renameat(f->dirfd, f->backup.c_str(), f->dirfd, f->leaf.c_str()) != 0) {
      failed += "The earlier " + f->name + " could not be put back (" + std::strerror(errno) +
                "): it is kept as " + f->folder + "/" + f->backup + ".\n";
    }
  }
  if (!failed.empty()) throw FatalError(failed);
  files_.clear();  // all in place; a second Commit() has nothing to do
}
