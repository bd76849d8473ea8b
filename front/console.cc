#include "front/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

WriteWatch g_console;
bool g_watched = false;

ssize_t WatchedWrite(void* cookie, const char* buf, size_t size) {
  auto* w = static_cast<WriteWatch*>(cookie);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(w->fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (w->error == 0) w->error = n < 0 ? errno : EIO;
      ++w->failures;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);  // short: stdio marks the stream failed
}

int WatchedClose(void* cookie) {
  auto* w = static_cast<WriteWatch*>(cookie);
  return w->owns_fd ? close(w->fd) : 0;
}

}  // namespace

std::FILE* OpenWatched(WriteWatch* watch) {
  cookie_io_functions_t io = {};
  io.write = WatchedWrite;
  io.close = WatchedClose;
  std::FILE* fp = fopencookie(watch, "w", io);
  if (fp != nullptr && isatty(watch->fd)) std::setvbuf(fp, nullptr, _IOLBF, BUFSIZ);
  return fp;
}

void WatchStandardOutput() {
  // A closed standard stream is held by a path-only descriptor of "/": it
  // takes no reading or writing (EBADF, as when closed), and a name that
  // reaches it through /proc/self/fd opens a folder, which no result is.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = open("/", O_PATH | O_DIRECTORY);
    if (got >= 0 && got != fd) close(got);
  }
  g_console.fd = STDOUT_FILENO;
  std::FILE* fp = OpenWatched(&g_console);
  if (fp == nullptr) return;  // the plain stream stays
  std::fflush(stdout);
  stdout = fp;
  g_watched = true;
}

int ConsoleError() {
  if (g_watched) return g_console.error;
  return std::ferror(stdout) ? EIO : 0;
}

void Say(const std::string& text) {
  if (text.empty()) return;
  const long failures = g_console.failures;
  const bool sent = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 &&
                    (!g_watched || g_console.failures == failures);
  if (!sent) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
}
