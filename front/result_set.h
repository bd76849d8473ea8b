// The result files of one run: checked before the work, written in place as
// fopen "w" writes them once the whole set is formatted.
//
// - The constructor refuses (FatalError), before any work, a base name
//   holding a line end, a result that is the data file, one that is a
//   folder, and every name fopen "w" would refuse: the kernel opens each
//   existing result as fopen "w" would, but without emptying it, so its
//   links, permissions and protections apply; a new name needs a folder the
//   runner may write. A new file that finds no room is refused at the end,
//   with nothing changed.
// - Open()/Close(): a regular file (or a new one) is formatted in memory; a
//   device, pipe or socket is written at once, standard output ("-") too.
// - Commit() locks every result file (flock, in inode order) and keeps the
//   earlier contents in memory. Then it writes each file as fopen "w" does:
//   emptied, which gives its blocks back, then written. If a step fails,
//   all it wrote is given back first (the files it created emptied and
//   removed, the earlier ones emptied), then the earlier files get their
//   contents (and, where the runner may set it, their modification time)
//   back; a file that cannot be put back exactly is named with what is
//   wrong with it. SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGXCPU wait
//   meanwhile, on whichever thread they arrive, and end the process once
//   the set is written or put back and the failure said.
// As with fopen "w", a SIGKILL or a power loss while the set is written can
// leave a result short, and a program holding a result open sees the change.
#ifndef TURVEK_FRONT_RESULT_SET_H_
#define TURVEK_FRONT_RESULT_SET_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "front/parameter.h"

// From the start of a run: a write of the run's own past the file-size
// limit (ulimit -f) fails with "File too large" instead of ending the
// process by SIGXFSZ, so that the run can say which file it was. A SIGXFSZ
// sent from outside keeps its default action.
void CatchOwnFileSizeSignal();

class ResultSet {
 public:
  explicit ResultSet(const Parameter& p);
  ~ResultSet();
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  // The stream that the result file base name + `suffix` is written to.
  // Throws "Cannot create the result file NAME: <reason>".
  [[nodiscard]] std::FILE* Open(const std::string& suffix);
  // Ends a stream from Open() once it is written whole. Throws "Cannot write
  // the result file NAME: <reason>", or "Cannot write the results to
  // standard output: <reason>".
  void Close(std::FILE* fp);
  // Writes every closed result held in memory into its file; see above. A
  // failure found before any file changes throws FatalError with its text.
  // One found while the set is written is said at once (Say), while the
  // signals still wait, and the FatalError then carries no text.
  void Commit();

  struct File;

 private:
  File& Add(const std::string& name);

  std::string basename_;
  // Devices and pipes opened by the check, then the files from Open().
  std::vector<std::unique_ptr<File>> files_;
};

#endif  // TURVEK_FRONT_RESULT_SET_H_
