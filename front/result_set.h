// The result files of one run, from the check before the inversion to the
// moment they are all in place.
//
// The constructor refuses, before any work (FatalError), a base name that
// holds a line end, a result file that is the data file itself (through any
// path or link), one that is a folder, an existing one that the runner may
// not write as fopen "w" would (its permissions, the immutable or
// append-only flag, a read-only file system), a new one whose folder cannot
// take it, and a folder that has no room for a new file (no space, no
// inode, a quota). The writers then ask Open() for each file's stream and
// hand it back to Close(); Commit() puts the set in place. How a file gets
// there depends on what it replaces:
//
// - Staged (a new file, or one the runner owns with a single link, in a
//   folder that takes and lets go of new files): written to a temporary file
//   ".turvek-XXXXXX" beside it, given exactly the old file's mode, group and
//   extended attributes (entries inherited from the folder's default access
//   list are removed), and renamed into place by Commit(). A result name
//   that is a link replaces the file it points to, found link by link from
//   the link's folder, and the link stays; a dangling link is replaced.
// - In place (a file that belongs to another user, has more than one link,
//   is a mount point, sits in a folder that takes no new file or is
//   append-only, or whose group or attributes a new file cannot take; and a
//   new file in an append-only folder): kept in memory and written into the
//   file itself, opened as the check opened it, by Commit() once every staged
//   file is in place. The file keeps its inode, owner, mode and links; but if
//   that write fails, the file may be left short or empty (contents beyond
//   the file-size limit are refused before it is touched).
// - A device, pipe or socket (a link to /dev/null, say): written directly.
// - The base name "-": standard output, flushed but never closed.
//
// Commit() holds an exclusive flock on each destination folder that the
// runner may read, so that the sets of two runs writing the same names never
// mix: the set that ends up in place comes whole from one run. It renames
// the staged files first, keeping each file they replace under a temporary
// hard link, then writes the in-place files. When a step fails it puts the
// renamed files' earlier versions back, removes the temporary files and
// throws, naming the file; an in-place file written before the failure keeps
// its new contents. A set that ends uncommitted (a failed run) removes its
// temporary files, so earlier results stay as they were and staged files
// appear whole or not at all. A temporary file that cannot be removed is
// named in a "Warning:" line.
//
// While temporary files exist, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU and
// SIGXFSZ remove them and then end the process by the same signal (a signal
// that was ignored stays ignored). During Commit() they wait, on whichever
// thread they arrive, until the commit has ended, and then end the process.
// A write of the run's own past the file-size limit fails with "File too
// large" instead of ending the process. SIGPIPE (standard output closed)
// waits while temporary files exist.
#ifndef TURVEK_FRONT_RESULT_SET_H_
#define TURVEK_FRONT_RESULT_SET_H_

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "front/parameter.h"

class ResultSet {
 public:
  explicit ResultSet(const Parameter& p);
  ~ResultSet();
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  // The stream that the result file base name + `suffix` is written to.
  // Throws "Cannot create the result file NAME: <reason>".
  [[nodiscard]] std::FILE* Open(const std::string& suffix);
  // Ends a stream from Open() once it is written whole: flushes it and
  // closes it (standard output is only flushed). Throws "Cannot write the
  // result file NAME: <reason>", or "Cannot write the results to standard
  // output: <reason>".
  void Close(std::FILE* fp);
  // Puts every closed result in place; see above.
  void Commit();

  struct File;

 private:
  // How results are written in one folder, found out once before any work.
  struct Folder {
    dev_t dev;
    ino_t ino;
    bool staged;     // temporary files can be made and removed there
    int create_err;  // why no new file can be made there, or 0
  };
  Folder FolderOf(const std::string& name, int dirfd, const std::string& shown);

  std::string basename_;
  std::vector<Folder> folders_;
  std::vector<std::unique_ptr<File>> files_;
};

#endif  // TURVEK_FRONT_RESULT_SET_H_
