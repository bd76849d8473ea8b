// Small helpers that several test files share: text split into lines or
// searched, whole files read and written, and a temporary directory that
// cleans up after itself.
#ifndef TURVEK_TESTS_TEST_UTIL_H_
#define TURVEK_TESTS_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/matrix.h"

namespace test_util {

// The lines of `text` without their '\n'. A final '\n' ends the last line
// rather than starting an empty one; a last line without '\n' still counts.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `s` ends with `tail`.
inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// How many times `what` starts in `s`, overlapping ones included.
inline int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The bytes of a file; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A column vector holding `v`.
inline Matrix Column(const std::vector<double>& v) {
  Matrix m;
  m.Allocate(static_cast<int>(v.size()), 1);
  m.data = v;
  return m;
}

// A fresh directory /tmp/<prefix>_XXXXXX, removed with all it holds when the
// object goes. path() is empty when the directory could not be made, so a
// fixture can assert on it in SetUp.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `s` as one word for /bin/sh.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// How a command ended and what it wrote on standard output. `status` is the
// exit status, or 128 + the signal number when a signal ended it (as the
// shell reports it); -1 when the command could not be started.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;  // filled by callers that keep standard error apart
};

// Runs `command` with /bin/sh, reading its standard output to the end.
inline RunResult RunCommand(const std::string& command) {
  RunResult r;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

}  // namespace test_util

#endif  // TURVEK_TESTS_TEST_UTIL_H_
