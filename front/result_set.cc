#include "front/result_set.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "engine/fatal.h"
#include "front/console.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& name, int err) {
  throw FatalError(std::string(what) + name + ": " + std::strerror(err) + "\n");
}
[[noreturn]] void CannotCreate(const std::string& name, int err) {
  Fail("Cannot create the result file ", name, err);
}
[[noreturn]] void CannotWrite(const std::string& name, int err) {
  Fail("Cannot write the result file ", name, err);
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
// Signals. While the set is written the held signals are blocked in the
// writing thread; one that reaches another thread (the BLAS library's
// workers do not block them) is passed on to it, so it waits there too.

constexpr int kHeld[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU};
constexpr int kHeldCount = sizeof kHeld / sizeof kHeld[0];
volatile sig_atomic_t g_holding = 0;
volatile pid_t g_writer = 0;

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

extern "C" void OnSignal(int sig, siginfo_t* info, void*) {
  // A write of the run's own past the file-size limit: it fails with EFBIG.
  if (sig == SIGXFSZ && info != nullptr && info->si_code == SI_USER && info->si_pid == getpid()) {
    return;
  }
  const int saved_errno = errno;
  if (g_holding != 0 && ThisThread() != g_writer) {
    syscall(SYS_tgkill, getpid(), g_writer, sig);
  } else {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // taken as the handler returns: the default action
  }
  errno = saved_errno;
}

sigset_t HeldSet() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kHeld) sigaddset(&s, sig);
  sigaddset(&s, SIGXFSZ);
  return s;
}

// Installs OnSignal for `sig` when its action is the default one (a signal
// that is ignored stays so); `saved` receives the action to put back.
bool InstallIfDefault(int sig, struct sigaction* saved) {
  if (sigaction(sig, nullptr, saved) != 0) return false;
  if ((saved->sa_flags & SA_SIGINFO) != 0 || saved->sa_handler != SIG_DFL) return false;
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_sigaction = OnSignal;
  act.sa_mask = HeldSet();
  act.sa_flags = SA_RESTART | SA_SIGINFO;
  return sigaction(sig, &act, nullptr) == 0;
}

// Holds the signals for its lifetime; at its end a signal that waited ends
// the process by its default action.
class SignalHold {
 public:
  SignalHold() {
    const sigset_t held = HeldSet();
    pthread_sigmask(SIG_BLOCK, &held, &old_mask_);
    g_writer = ThisThread();
    for (int k = 0; k < kHeldCount; ++k) installed_[k] = InstallIfDefault(kHeld[k], &saved_[k]);
    g_holding = 1;
  }
  ~SignalHold() {
    g_holding = 0;
    for (int k = 0; k < kHeldCount; ++k) {
      if (installed_[k]) sigaction(kHeld[k], &saved_[k], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t old_mask_;
  struct sigaction saved_[kHeldCount];
  bool installed_[kHeldCount] = {};
};

// ---------------------------------------------------------------------------
// The check before the work.

// Refused: a result that is the data file itself, through any name or link.
// In 1D, "-" is standard input; in 2D it is a file name.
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

std::vector<std::string> ResultSuffixes(const Parameter& p) {
  std::vector<std::string> suffixes = {".distr", ".decay"};
  if (p.dimension == 2 && ScurveIsSet(p)) suffixes.push_back(".scurve");
  return suffixes;
}

std::string FolderOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Throws unless fopen "w" could open `name`, and changes nothing: the kernel
// opens an existing result with O_CREAT, as fopen "w" does (so that its
// links, permissions and protections apply) but without O_TRUNC. A device or
// pipe so opened is returned, to be written later: closing a pipe now would
// end what its reader reads.
Fd Check(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) CannotCreate(name, errno);
    // A dangling link: its target is made at the end, where the kernel
    // finds it. Else a new file, whose folder must take it.
    if (lstat(name.c_str(), &st) == 0) return Fd();
    if (faccessat(AT_FDCWD, FolderOf(name).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      CannotCreate(name, errno);
    }
    return Fd();
  }
  if (S_ISDIR(st.st_mode)) CannotCreate(name, EISDIR);
  const bool regular = S_ISREG(st.st_mode);
  Fd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (regular ? 0 : O_NONBLOCK),
             0666));
  if (!fd.ok()) {
    if (S_ISFIFO(st.st_mode) && errno == ENXIO) return Fd();  // no reader yet: the write waits
    CannotCreate(name, errno);
  }
  return regular ? Fd() : std::move(fd);
}

// Flushes a result stream and closes it unless it is standard output; the
// errno of the first failure, or 0. A failure inside stdio's buffering is
// only seen as the stream's error flag: `recorded` then gives its reason.
[[nodiscard]] int Finish(std::FILE* fp, int recorded) {
  int err = 0;
  if (std::fflush(fp) != 0) {
    err = errno;
  } else if (std::ferror(fp)) {
    err = EIO;
  }
  if (err != 0 && recorded != 0) err = recorded;
  if (fp != stdout && std::fclose(fp) != 0 && err == 0) err = errno;
  return err;
}

enum class Kind { kStdout, kDirect, kMemory };

}  // namespace

void CatchOwnFileSizeSignal() {
  struct sigaction saved;
  InstallIfDefault(SIGXFSZ, &saved);
}

struct ResultSet::File {
  std::string name;
  Kind kind = Kind::kMemory;
  Fd fd;  // a device or pipe, until its stream is opened
  WriteWatch watch;  // of a device or pipe's stream
  std::FILE* fp = nullptr;
  bool closed = false;
  char* buf = nullptr;  // the contents of a file written at Commit()
  std::size_t size = 0;

  ~File() {
    if (fp != nullptr && fp != stdout) std::fclose(fp);
    std::free(buf);
  }
};

ResultSet::ResultSet(const Parameter& p) : basename_(p.basename) {
  if (basename_.find_first_of("\n\r") != std::string::npos) {
    throw FatalError("The output base name holds a line end, which would split the header line "
                     "that names it: choose another base name with --output.\n");
  }
  if (basename_ != "-") {
    for (const std::string& suffix : ResultSuffixes(p)) {
      const std::string name = basename_ + suffix;
      RefuseDataFile(p, name);
      Fd fd = Check(name);
      if (fd.ok()) {
        File& f = Add(name);
        f.kind = Kind::kDirect;
        f.fd = std::move(fd);
      }
    }
  }
}

ResultSet::~ResultSet() = default;

ResultSet::File& ResultSet::Add(const std::string& name) {
  files_.push_back(std::make_unique<File>());
  files_.back()->name = name;
  return *files_.back();
}

std::FILE* ResultSet::Open(const std::string& suffix) {
  const std::string name = basename_ + suffix;
  if (basename_ == "-") {
    File& f = Add(name);
    f.kind = Kind::kStdout;
    f.fp = stdout;
    return stdout;
  }
  File* f = nullptr;
  for (const auto& g : files_) {
    if (g->name == name && g->fd.ok()) f = g.get();
  }
  if (f == nullptr) {
    f = &Add(name);
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      f->fp = open_memstream(&f->buf, &f->size);
      if (f->fp == nullptr) throw std::bad_alloc();
      return f->fp;
    }
    // As fopen "w" opens it: a pipe waits here for its reader, with no
    // signal held.
    f->kind = Kind::kDirect;
    f->fd = Fd(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
    if (!f->fd.ok()) CannotCreate(name, errno);
  }
  const int flags = fcntl(f->fd.get(), F_GETFL);
  if (flags >= 0) fcntl(f->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  f->watch.fd = f->fd.get();
  f->watch.owns_fd = true;
  f->fp = OpenWatched(&f->watch);
  if (f->fp == nullptr) CannotCreate(name, errno);
  f->fd.Release();
  return f->fp;
}

void ResultSet::Close(std::FILE* fp) {
  for (const auto& f : files_) {
    if (f->fp != fp || f->closed) continue;
    const int err = Finish(fp, f->kind == Kind::kStdout ? ConsoleError() : f->watch.error);
    f->fp = nullptr;
    f->closed = true;
    if (err == 0) return;
    if (f->kind == Kind::kStdout) {
      throw FatalError(std::string("Cannot write the results to standard output: ") +
                       std::strerror(err) + "\n");
    }
    CannotWrite(f->name, err);
  }
  throw std::logic_error("closing a stream that is no open result file");
}

// ---------------------------------------------------------------------------
// Writing the set.

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One result file while the set is written.
struct Slot {
  Slot(const std::string& n, const char* d, std::size_t z) : name(&n), data(d), size(z) {}
  const std::string* name;
  const char* data;
  std::size_t size;
  Fd earlier_fd;  // the earlier file, opened to lock and read it
  bool readable = false;
  std::string earlier;
  timespec earlier_mtime{};
  Fd fd;  // opened as fopen "w" opens it
  struct stat st {};
  bool made = false;     // this run's own open created it, in this round
  bool touched = false;  // emptied: its contents may have changed
  // A file this run made in an earlier round, which another run locked
  // first and took as its earlier file: still the run's own while empty.
  bool taken = false;
  struct stat taken_st {};

  bool Existed() const { return earlier_fd.ok(); }
  bool Own() const {
    return made || (taken && Existed() && SameFile(st, taken_st) && readable && earlier.empty());
  }
};

// A file system without locks leaves the file unlocked, as it leaves any
// other program's.
void WaitForLock(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// The whole file, read from its start; the errno of a failure, or 0.
int ReadAll(int fd, off_t size, std::string* out) {
  out->clear();
  try {
    out->reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(out->size()));
      if (n == 0) return 0;
      if (n > 0) {
        out->append(buf, static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        return errno;
      }
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// Writes `size` bytes at the start of the file; the errno of a failure, or 0.
int WriteAll(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Opens the results that exist now, locks them in inode order (so that two
// runs cannot wait on each other) and keeps their contents. Signals are not
// held: nothing has changed yet, and nothing of this run's exists.
void LockEarlier(std::vector<Slot>& slots) {
  std::vector<Slot*> held;
  for (Slot& s : slots) {
    s.fd.Reset();  // and with it a lock from an earlier round
    s.earlier_fd.Reset();
    s.made = s.touched = false;
    const char* name = s.name->c_str();
    // Not blocking, in case the name has become a pipe; but another
    // program's lease is waited for, as fopen "w" waits.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EWOULDBLOCK) fd = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    s.readable = fd >= 0;
    // One the runner may write but not read is locked all the same.
    if (fd < 0 && errno == EACCES) fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;  // new
    if (fd < 0) CannotCreate(*s.name, errno);
    s.earlier_fd = Fd(fd);
    if (fstat(fd, &s.st) != 0) CannotCreate(*s.name, errno);
    if (S_ISDIR(s.st.st_mode)) CannotCreate(*s.name, EISDIR);
    if (!S_ISREG(s.st.st_mode)) {
      throw FatalError("Cannot write the result file " + *s.name +
                       ": it became a device, pipe or socket during the run\n");
    }
    held.push_back(&s);
  }
  std::sort(held.begin(), held.end(), [](const Slot* a, const Slot* b) {
    return a->st.st_dev != b->st.st_dev ? a->st.st_dev < b->st.st_dev : a->st.st_ino < b->st.st_ino;
  });
  for (std::size_t k = 0; k < held.size(); ++k) {
    if (k == 0 || !SameFile(held[k]->st, held[k - 1]->st)) WaitForLock(held[k]->earlier_fd.get());
  }
  for (Slot* s : held) {
    struct stat now;
    if (fstat(s->earlier_fd.get(), &now) != 0) CannotWrite(*s->name, errno);
    s->earlier_mtime = now.st_mtim;
    if (!s->readable) continue;
    if (const int err = ReadAll(s->earlier_fd.get(), now.st_size, &s->earlier)) {
      throw FatalError("Cannot keep the earlier " + *s->name + " (" +
                       std::to_string(static_cast<long long>(now.st_size)) +
                       " bytes) to put it back if the new results cannot be written: " +
                       std::strerror(err) + "\n");
    }
  }
}

// Opens `name` as fopen "w" opens it, without emptying it. `made` tells
// whether this open created the file: O_EXCL says so for a plain name. A
// link gives EEXIST even when dangling; its target, made through it, counts
// as made here when it was missing just before the open.
Fd OpenAsFopen(const std::string& name, bool* made) {
  const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  Fd fd(open(name.c_str(), flags | O_EXCL, 0666));
  *made = fd.ok();
  if (fd.ok() || errno != EEXIST) return fd;
  struct stat target;
  *made = stat(name.c_str(), &target) != 0 && errno == ENOENT;
  return Fd(open(name.c_str(), flags, 0666));
}

// Opens every result as fopen "w" opens it, without emptying it, which makes
// the new ones; false when another program made, replaced or removed one
// meanwhile, so that the set must be locked again.
bool OpenAll(std::vector<Slot>& slots) {
  for (std::size_t k = 0; k < slots.size(); ++k) {
    Slot& s = slots[k];
    bool made = false;
    s.fd = OpenAsFopen(*s.name, &made);
    if (!s.fd.ok()) CannotCreate(*s.name, errno);
    // Counted as made at once, so that a failure from here on removes it.
    s.made = made;
    struct stat st;
    if (fstat(s.fd.get(), &st) != 0) CannotCreate(*s.name, errno);
    if (s.Existed()) {
      if (made || !SameFile(st, s.st)) return false;  // removed or replaced meanwhile
      continue;
    }
    s.st = st;
    if (std::any_of(slots.begin(), slots.begin() + static_cast<long>(k),
                    [&](const Slot& o) { return o.made && SameFile(o.st, s.st); })) {
      s.made = false;
      continue;  // made a moment ago under another result name
    }
    if (!made || s.st.st_size != 0) {
      s.made = false;
      return false;  // another program's
    }
    if (flock(s.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      // Another run locked it first and has taken it as its earlier file.
      s.made = false;
      s.taken = true;
      s.taken_st = s.st;
      return false;
    }
  }
  // A result removed meanwhile would take results that no name reaches.
  for (const Slot& s : slots) {
    struct stat st;
    if (fstat(s.fd.get(), &st) == 0 && st.st_nlink == 0) return false;
  }
  return true;
}

// Writes each file as fopen "w" does, one after the other: emptied first,
// which gives its earlier blocks back, then written. Throws at the first
// failure.
void Write(std::vector<Slot>& slots) {
  // Of result names that reach one file, the last is written, as it would
  // be the last written over the others.
  std::vector<Slot*> order;
  for (auto s = slots.begin(); s != slots.end(); ++s) {
    if (std::none_of(s + 1, slots.end(), [&](const Slot& o) { return SameFile(o.st, s->st); })) {
      order.push_back(&*s);
    }
  }
  // A file that cannot be read cannot be put back: it goes last.
  std::stable_partition(order.begin(), order.end(),
                        [](const Slot* s) { return s->readable || !s->earlier_fd.ok(); });
  struct rlimit limit;
  const bool limited = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  for (Slot* s : order) {
    if (limited && s->size > limit.rlim_cur) CannotWrite(*s->name, EFBIG);
  }
  for (Slot* s : order) {
    if (ftruncate(s->fd.get(), 0) != 0) CannotWrite(*s->name, errno);
    s->touched = true;
    if (const int err = WriteAll(s->fd.get(), s->data, s->size)) CannotWrite(*s->name, err);
  }
}

// Removes a file this run made: the result name itself, or, for a link, the
// file the kernel reached through it. One that another program removed
// already is gone as it should be.
int RemoveMade(const Slot& s) {
  struct stat own;
  if (fstat(s.fd.get(), &own) != 0) return errno;
  if (own.st_nlink == 0) return 0;
  std::string path = *s.name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !SameFile(st, own)) {
    char target[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(s.fd.get());
    const ssize_t n = readlink(self.c_str(), target, sizeof target - 1);
    if (n < 0) return errno;
    path.assign(target, static_cast<std::size_t>(n));
    if (stat(path.c_str(), &st) != 0) return errno;
    if (!SameFile(st, own)) return ENOENT;
  }
  return unlink(path.c_str()) == 0 ? 0 : errno;
}

int ErrnoOf(int result) { return result == 0 ? 0 : errno; }

// Puts an earlier file back once all was given back: `emptied` and `synced`
// are the errno of emptying it again and of syncing it, or 0. Says what is
// wrong with it if it is not exactly the earlier file; only one whose
// earlier bytes are back gets its earlier time.
std::string PutBack(const Slot& s, int emptied, int synced) {
  const std::string& name = *s.name;
  if (emptied != 0) {
    return "The earlier " + name + " could not be put back: " + std::strerror(emptied) +
           "; it holds the new results, which may be short.\n";
  }
  // Nearly full, ext4 allocates a file page by page as it is written, and
  // it can come out in more pieces than before, whose index then takes a
  // block of its own or finds no room; its room is asked for at once there.
  // Not elsewhere: xfs and btrfs mark a file so allocated for good. Nor for
  // a file of one block or less, which ext4 may keep inside its inode.
  struct statfs fs;
  if (s.earlier.size() > static_cast<std::size_t>(s.st.st_blksize) &&
      fstatfs(s.fd.get(), &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC) {
    (void)fallocate(s.fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(s.earlier.size()));
  }
  if (const int err = WriteAll(s.fd.get(), s.earlier.data(), s.earlier.size())) {
    return "The earlier " + name + " could not be put back: " + std::strerror(err) +
           "; the file may be left short.\n";
  }
  std::string said;
  if (synced != 0) {
    said = "The earlier " + name + " is put back, but the file system reported a fault: " +
           std::strerror(synced) + ".\n";
  }
  // Only its owner (or root) may set a file's time: where the runner may
  // not, the file is dated now, as any write dates it.
  const timespec times[2] = {{0, UTIME_OMIT}, s.earlier_mtime};
  const int err = ErrnoOf(futimens(s.fd.get(), times));
  if (err != 0 && err != EPERM) {
    said += "The earlier " + name + " is put back, but not its modification time: " +
            std::strerror(err) + ".\n";
  }
  return said;
}

// Undoes a round: gives back all it wrote, then puts the earlier files back;
// says what could not be undone. All is given back first, so that the
// earlier contents find the room they had: the files the round made are
// emptied, removed and closed, and the earlier files it wrote are emptied,
// then synced (ext4 reuses freed blocks only once they are committed).
std::string Undo(std::vector<Slot>& slots) {
  struct Earlier {
    const Slot* slot;
    int emptied;
    int synced;
  };
  std::vector<Earlier> earlier;
  std::string said;
  for (Slot& s : slots) {
    if (s.Own()) {
      (void)ftruncate(s.fd.get(), 0);  // its blocks go even where it cannot be removed
      if (const int err = RemoveMade(s)) {
        said += "The new " + *s.name + " could not be removed: " + std::strerror(err) + ".\n";
      }
      s.fd.Reset();
      s.earlier_fd.Reset();
    } else if (s.touched && s.Existed()) {
      // One the runner may not read was written last, and cannot be put back.
      earlier.push_back({&s, s.readable ? ErrnoOf(ftruncate(s.fd.get(), 0)) : EACCES, 0});
    }
  }
  for (Earlier& e : earlier) {
    if (e.emptied == 0) e.synced = ErrnoOf(fsync(e.slot->fd.get()));
  }
  for (const Earlier& e : earlier) said += PutBack(*e.slot, e.emptied, e.synced);
  return said;
}

}  // namespace

void ResultSet::Commit() {
  std::vector<Slot> slots;
  for (const auto& f : files_) {
    if (f->kind != Kind::kMemory) continue;
    if (!f->closed) throw std::logic_error("committing a result file that is still open");
    slots.emplace_back(f->name, f->buf, f->size);
  }
  while (!slots.empty()) {
    LockEarlier(slots);
    // From here the set is written whole, or nothing of this run's is left.
    const SignalHold hold;
    std::string failed;
    try {
      if (OpenAll(slots)) {
        Write(slots);
        break;
      }
    } catch (const FatalError& e) {
      failed = e.what();
    }
    // A failure, or another program made, replaced or removed a result
    // meanwhile: then what this round made goes before the set is locked
    // again.
    failed += Undo(slots);
    if (!failed.empty()) {
      // Said while the signals still wait: one that then ends the run must
      // not take the reason with it.
      Say(failed);
      throw FatalError("");
    }
  }
  files_.clear();  // all written; a second Commit() has nothing to do
}
