// The run's console on standard output, and streams that remember why a
// write failed. stdio drops a failed buffer together with its errno, so a
// failure found later, at a flush or at the end of the run, could only be
// reported without its reason.
#ifndef TURVEK_FRONT_CONSOLE_H_
#define TURVEK_FRONT_CONSOLE_H_

#include <cstdio>
#include <string>

// What became of the writes through one stream.
struct WriteWatch {
  int fd = -1;
  bool owns_fd = false;  // closing the stream closes `fd`
  int error = 0;         // errno of the first failed write, or 0
  long failures = 0;     // failed writes so far
};

// A stdio stream that writes to `watch->fd`, buffered as fdopen's would be
// (by lines on a terminal). `watch` must outlive the stream. nullptr when
// no stream can be made (errno tells).
[[nodiscard]] std::FILE* OpenWatched(WriteWatch* watch);

// First thing in main. A closed standard stream gets a descriptor that
// takes no reading or writing, so that no file of the run takes its number
// while every use of it still fails as on a closed stream (EBADF). Then
// stdout becomes a watched stream over descriptor 1.
void WatchStandardOutput();

// errno of the first write that standard output could not take, or 0; EIO
// for a failure of a stream that is not watched.
[[nodiscard]] int ConsoleError();

// A message for the user: on standard output, or, when standard output
// cannot take it, on standard error.
void Say(const std::string& text);

#endif  // TURVEK_FRONT_CONSOLE_H_
