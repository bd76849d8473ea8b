#include "front/input.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "engine/fatal.h"

namespace {

// Lines are taken at most 1023 characters at a time; a longer line arrives
// in pieces, each judged as a line of its own.
constexpr int kLineBuf = 1024;

std::string Format(const char* fmt, ...) {
  char buf[kLineBuf + 256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// A line holding "#" anywhere, or starting with a line end, carries no data.
bool IsDataLine(const char* line) {
  return std::strchr(line, '#') == nullptr && line[0] != '\r' && line[0] != '\n';
}

// Reads the next piece into buf and keeps count of the file's line number
// (1-based) for the messages that point at a line.
struct LineReader {
  std::FILE* fp;
  int lineno = 0;
  bool at_line_start = true;

  bool Next(char* buf) {
    if (std::fgets(buf, kLineBuf, fp) == nullptr) return false;
    if (at_line_start) ++lineno;
    const std::size_t len = std::strlen(buf);
    at_line_start = len > 0 && buf[len - 1] == '\n';
    return true;
  }
};

[[noreturn]] void NotFinite(const std::string& file, int lineno) {
  throw FatalError(Format("Data error in %s: line %d holds a value that is not a finite number.\n",
                          file.c_str(), lineno));
}

[[noreturn]] void TooFewLines(const std::string& file, long expected, long found) {
  throw FatalError(Format("Data error in %s: %ld data lines expected, only %ld found.\n",
                          file.c_str(), expected, found));
}

// Reads up to `total` 2D data lines from p->infp in order, storing each in d
// (laid out by dy) unless d is null, and returns how many were read. A
// malformed or non-finite line throws as soon as it is met.
long ReadLines2D(Parameter* p, long total, int dy, InputData* d) {
  LineReader reader{p->infp};
  char line[kLineBuf];
  long k = 0;
  while (k < total && reader.Next(line)) {
    if (!IsDataLine(line)) continue;
    double a, b, v;
    if (std::sscanf(line, "%lf %lf %lf", &a, &b, &v) < 3) {
      throw FatalError(Format("read error. line:%ld (%s)\n", k, p->infile.c_str()));
    }
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(v)) {
      NotFinite(p->infile, reader.lineno);
    }
    if (d != nullptr) {
      const int i = static_cast<int>(k / dy);
      const int j = static_cast<int>(k % dy);
      d->Iexp.at(i, j) = v;
      if (k < dy) d->t2.data[j] = b;
      if (j == 0) d->t1.data[i] = a;
    }
    ++k;
  }
  return k;
}

// A regular file too short to hold DX x DY data lines (the shortest is
// "1 2 3\n") is read through before the arrays are sized, so a mistyped
// count ends in the same message as any short file instead of allocating
// memory that the data could never fill.
void CheckRoomFor2D(Parameter* p) {
  const long total = static_cast<long>(p->DX) * p->DY;
  struct stat st;
  if (fstat(fileno(p->infp), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (total <= (static_cast<long>(st.st_size) + 1) / 6) return;
  const long found = ReadLines2D(p, total, p->DY, nullptr);
  TooFewLines(p->infile, total, found);
}

void CloseStream(Parameter* p) {
  if (p->infp != nullptr && p->infp != stdin) std::fclose(p->infp);
  p->infp = nullptr;
}

}  // namespace

void SetDataSize(Parameter* p, InputData* d) {
  p->infp = std::fopen(p->infile.c_str(), "r");
  if (p->infp == nullptr) throw FatalError(p->infile + " is not found.\n");

  // Every failure below leaves no stream open behind it.
  try {
    char line[kLineBuf];
    if (std::fgets(line, kLineBuf, p->infp) == nullptr) {
      throw FatalError("Read error. " + p->infile + "\n");
    }
    // A pipe (a FIFO, /dev/stdin, <(...)) cannot be rewound, so its first
    // line is gone. Harmless when that line would be skipped anyway; a lost
    // data line would shift every later point, which is refused below.
    const bool first_is_data = IsDataLine(line);
    const bool rewound = std::fseek(p->infp, 0, SEEK_SET) == 0;
    std::clearerr(p->infp);

    if (p->DX != 0 || p->DY != 0) {
      if (p->DX == 0 || p->DY == 0) throw FatalError("XY Dimesion for input data error!\n");
    } else {
      const char* delim = "X:/Y:";
      std::strtok(line, delim);  // whatever stands before the first count
      const char* x = std::strtok(nullptr, delim);
      if (x == nullptr) throw FatalError("X Dimesion for input data error!\n");
      p->DX = std::atoi(x);
      const char* y = std::strtok(nullptr, delim);
      if (y == nullptr) throw FatalError("Y Dimesion for input data error!\n");
      p->DY = std::atoi(y);
      if (p->DX == 0 || p->DY == 0) throw FatalError("XY Dimesion for input data error!\n");
    }
    if (p->DX < 0 || p->DY < 0) {
      throw FatalError(Format("Data size error for %s: DX=%d and DY=%d must both be positive.\n",
                              p->infile.c_str(), p->DX, p->DY));
    }
    if (!rewound && first_is_data) {
      throw FatalError(Format("%s cannot be rewound (a pipe?), so its first line, a data line, "
                              "would be lost: give the 2D data as a regular file.\n",
                              p->infile.c_str()));
    }
    CheckRoomFor2D(p);
  } catch (...) {
    CloseStream(p);
    throw;
  }

  d->t1.Allocate(p->DX, 1);
  d->t2.Allocate(p->DY, 1);
  d->Iexp.Allocate(p->DX, p->DY);
}

void ReadData(Parameter* p, InputData* d) {
  const int dx = d->t1.rows;
  const int dy = d->t2.rows;
  const long total = static_cast<long>(dx) * dy;
  long k = 0;
  try {
    k = ReadLines2D(p, total, dy, d);
    if (k < total) TooFewLines(p->infile, total, k);
  } catch (...) {
    CloseStream(p);
    throw;
  }
  // Nothing reads the data file after this.
  CloseStream(p);
}

void ReadData1D(Parameter* p, InputData* d) {
  const bool from_stdin = p->infile == "-";
  if (p->DX < 0) {
    throw FatalError(Format("Data size error for %s: DX=%d must be positive.\n",
                            p->infile.c_str(), p->DX));
  }
  if (from_stdin) {
    p->infp = stdin;
  } else {
    p->infp = std::fopen(p->infile.c_str(), "r");
    if (p->infp == nullptr) throw FatalError(p->infile + " is not found.\n");
  }

  // The data lines with the file line each came from. Without DX the input
  // is read in one pass and kept here: a pipe cannot be rewound.
  struct DataLine {
    std::string text;
    int lineno;
  };
  std::vector<DataLine> kept;
  LineReader reader{p->infp};
  char line[kLineBuf];

  try {
    const bool counted = p->DX == 0;
    if (counted) {
      while (reader.Next(line)) {
        if (IsDataLine(line)) kept.push_back({line, reader.lineno});
      }
      p->DX = static_cast<int>(kept.size());
      if (p->DX == 0) {
        throw FatalError(Format("Data error in %s: no data lines found.\n", p->infile.c_str()));
      }
    }

    // The values grow with the lines read, so a DX larger than the input
    // (standard input included) costs no memory before it is found out.
    std::vector<double> times;
    std::vector<double> values;
    std::size_t next_kept = 0;
    while (static_cast<int>(times.size()) < p->DX) {
      const char* text;
      int lineno;
      if (counted) {
        text = kept[next_kept].text.c_str();
        lineno = kept[next_kept].lineno;
        ++next_kept;
      } else {
        if (!reader.Next(line)) break;
        if (!IsDataLine(line)) continue;
        text = line;
        lineno = reader.lineno;
      }
      double t, v;
      if (std::sscanf(text, "%lf %lf", &t, &v) < 2) {
        throw FatalError(Format("read error. line numeber=%d (%s)\n",
                                static_cast<int>(times.size()), p->infile.c_str()));
      }
      if (!std::isfinite(t) || !std::isfinite(v)) NotFinite(p->infile, lineno);
      times.push_back(t);
      values.push_back(v);
    }
    const int read = static_cast<int>(times.size());
    if (read < p->DX) TooFewLines(p->infile, p->DX, read);

    d->t1.Allocate(p->DX, 1);
    d->Iexp.Allocate(p->DX, 1);
    d->t2.Allocate(0, 0);
    std::copy(times.begin(), times.end(), d->t1.data.begin());
    std::copy(values.begin(), values.end(), d->Iexp.data.begin());
  } catch (...) {
    CloseStream(p);
    throw;
  }
  // Standard input stays open, but nothing reads it after this.
  CloseStream(p);
}
