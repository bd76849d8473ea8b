#include "front/input.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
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

std::string Format(const char* fmt, ...) {
  char buf[1024 + 512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The shortest "%g" form that reads back as the same double, so two times
// that differ never print alike.
std::string Exact(double v) {
  char buf[40];
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// A line holding "#" anywhere, or only blanks and tabs before its line end
// (if any), carries no data.
bool IsDataLine(const std::string& line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return line.find('#') == std::string::npos && first != std::string::npos &&
         line[first] != '\r' && line[first] != '\n';
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// ENOENT keeps the short message; any other reason is named.
[[noreturn]] void CannotOpen(const std::string& file, int err) {
  if (err == ENOENT) throw FatalError(file + " is not found.\n");
  throw FatalError("Cannot read the data file " + file + ": " + std::strerror(err) + "\n");
}

std::FILE* OpenData(const std::string& file) {
  std::FILE* fp = std::fopen(file.c_str(), "r");
  if (fp == nullptr) CannotOpen(file, errno);
  return fp;
}

// Reads whole lines of any length and counts them (1-based file line
// numbers for the messages). A line ends at "\n", "\r\n" or a lone "\r"
// (old Mac text). A read error (a directory, say) throws. A NUL byte ends
// the line at once, so an endless binary stream such as /dev/zero is not
// taken in whole; Next() refuses such a line.
class LineReader {
 public:
  LineReader(std::FILE* fp, const std::string& file, int lines_before = 0)
      : fp_(fp), file_(file), lineno_(lines_before) {}

  // The next line, its line end included when it has one; false at the end.
  bool Next(std::string* line) {
    if (!Read(line)) return false;
    if (nul_) {
      throw FatalError(Format("Data error in %s: line %d holds a NUL byte; the data file must be "
                              "text.\n",
                              file_.c_str(), lineno_));
    }
    return true;
  }

  // The file line of the next data line, or 0 when none is left. Only
  // looks: a NUL byte counts as data here.
  int NextDataLine() {
    std::string line;
    while (Read(&line)) {
      if (nul_ || IsDataLine(line)) return lineno_;
    }
    return 0;
  }

  int lineno() const { return lineno_; }

 private:
  bool Read(std::string* line) {
    line->clear();
    nul_ = false;
    int c;
    while ((c = getc_unlocked(fp_)) != EOF) {
      if (c == '\0') {
        nul_ = true;
        break;
      }
      line->push_back(static_cast<char>(c));
      if (c == '\n') break;
      if (c == '\r') {
        // "\r\n" is one line end; whatever else follows starts the next line.
        c = getc_unlocked(fp_);
        if (c == '\n') {
          line->push_back('\n');
        } else if (c != EOF) {
          ungetc(c, fp_);
        }
        break;
      }
    }
    if (c == EOF && std::ferror(fp_)) CannotOpen(file_, errno);
    if (c == EOF && line->empty()) return false;
    ++lineno_;
    return true;
  }

  std::FILE* fp_;
  const std::string& file_;
  int lineno_;
  bool nul_ = false;
};

[[noreturn]] void NotFinite(const std::string& file, int lineno) {
  throw FatalError(Format("Data error in %s: line %d holds a value that is not a finite number.\n",
                          file.c_str(), lineno));
}

[[noreturn]] void TooFewLines(const std::string& file, long expected, long found) {
  throw FatalError(Format("Data error in %s: %ld data lines expected, only %ld found.\n",
                          file.c_str(), expected, found));
}

// The text from `s` (leading blanks skipped) up to `end`, or to the next
// blank when `end` is null, shortened for a message.
std::string FieldText(const char* s, const char* end = nullptr) {
  while (IsSpace(*s)) ++s;
  std::string field;
  for (; *s != '\0' && (end != nullptr ? s < end : !IsSpace(*s)); ++s) field.push_back(*s);
  if (field.size() > 40) field = field.substr(0, 37) + "...";
  return field;
}

// Converts the first n numbers of a data line into out and returns how many
// there were. A number that runs into other text ("0,5", "1.0D-3") is not
// taken for its leading part: that throws, naming the line and the field.
// What follows the last number after white space is not looked at.
int ParseNumbers(const std::string& line, int n, double* out, const std::string& file,
                 int lineno) {
  const char* s = line.c_str();
  for (int k = 0; k < n; ++k) {
    char* end;
    const double v = std::strtod(s, &end);
    if (end == s) return k;
    if (*end != '\0' && !IsSpace(*end)) {
      throw FatalError("Data error in " + file + ": line " + std::to_string(lineno) +
                       " holds \"" + FieldText(s) +
                       "\", which is not a number: write numbers such as 0.5 or 1.0e-3, "
                       "separated by blanks or tabs.\n");
    }
    out[k] = v;
    s = end;
  }
  return n;
}

// A count of the 2D size line: its leading whole number, whatever text
// follows ("8," and "30 points" give 8 and 30). No leading number at all
// reads as 0 (the caller's message for a count of 0 follows). A number that
// goes on as another one ("8.5", "1e3", "0x1A": strtod reads further) or
// does not fit an int is refused rather than cut.
int ParseCount(const char* token, const char* axis, const std::string& file) {
  char* end;
  errno = 0;
  const long v = std::strtol(token, &end, 10);
  if (end == token) return 0;
  const bool in_range = errno != ERANGE && v <= INT_MAX && v >= INT_MIN;
  char* real_end;
  std::strtod(token, &real_end);
  if (!in_range || real_end != end) {
    throw FatalError("Data size error for " + file + ": the size line gives " + axis + " as \"" +
                     FieldText(token, std::max(end, real_end)) +
                     "\", which is not a whole number of at most " + std::to_string(INT_MAX) +
                     ".\n");
  }
  return static_cast<int>(v);
}

// A regular file can be measured before it is read; a pipe, a terminal or
// a device cannot, and may block when read past what it holds.
bool IsRegularFile(std::FILE* fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
}

// Where the 2D reader puts the data line of first-axis block i, place j. A
// regular file's arrays were sized by SetDataSize after its length was
// checked against the counts, and are filled in place. Any other stream
// cannot be measured: its values grow with the lines that really come and
// are laid out once all have come, so a size line that promises more than
// the stream holds costs only what was sent.
class Store2D {
 public:
  Store2D(InputData* d, long total, int dy, bool in_place)
      : d_(d), total_(total), dy_(dy), in_place_(in_place) {
    if (!in_place) {
      d->t1.data.clear();
      d->t2.data.clear();
    }
  }

  void Put(int i, int j, double t1, double t2, double v) {
    if (in_place_) {
      d_->Iexp.at(i, j) = v;
      if (i == 0) d_->t2.data[j] = t2;
      if (j == 0) d_->t1.data[i] = t1;
      return;
    }
    // Doubling, but never past the counts: a whole map costs its own size
    // here and once more in Iexp.
    if (values_.size() == values_.capacity()) {
      values_.reserve(static_cast<std::size_t>(
          std::min(total_, std::max<long>(1024, 2 * static_cast<long>(values_.size())))));
    }
    values_.push_back(v);
    if (i == 0) d_->t2.data.push_back(t2);
    if (j == 0) d_->t1.data.push_back(t1);
  }
  double t1(int i) const { return d_->t1.data[i]; }
  double t2(int j) const { return d_->t2.data[j]; }

  // Gives grown values their DX x DY layout once every line has come.
  void Finish() {
    if (in_place_) return;
    const int dx = static_cast<int>(total_ / dy_);
    d_->t1.rows = dx;
    d_->t1.cols = 1;
    d_->t2.rows = dy_;
    d_->t2.cols = 1;
    d_->Iexp.Allocate(dx, dy_);
    for (std::size_t k = 0; k < values_.size(); ++k) {
      d_->Iexp.at(static_cast<int>(k / dy_), static_cast<int>(k % dy_)) = values_[k];
    }
  }

 private:
  InputData* d_;
  long total_;
  int dy_;
  bool in_place_;
  std::vector<double> values_;  // a stream's signal in reading order
};

// One warning of each kind at most, for 2D data whose times do not follow
// the DX blocks of DY lines the counts describe.
class LayoutWarnings {
 public:
  LayoutWarnings(const std::string& file, int dx, int dy) : file_(file), dx_(dx), dy_(dy) {}

  void FirstAxis(int lineno, double t, double block_t, int block_lineno) {
    if (first_axis_) return;
    first_axis_ = true;
    Warn(lineno, "the first-axis time " + Exact(t) + " differs from " + Exact(block_t) +
                     ", the time that opens its block on line " + std::to_string(block_lineno));
  }
  void SecondAxis(int lineno, double t, double first_block_t) {
    if (second_axis_) return;
    second_axis_ = true;
    Warn(lineno, "the second-axis time " + Exact(t) + " differs from " + Exact(first_block_t) +
                     " at the same place in the first block");
  }
  void LinesLeft(int lineno) { Warn(lineno, "data lines remain after the last block"); }

 private:
  void Warn(int lineno, const std::string& what) {
    std::printf("Warning: %s, line %d: %s; the data are read as DX=%d blocks of DY=%d lines: "
                "check the size line or --DX and --DY.\n",
                file_.c_str(), lineno, what.c_str(), dx_, dy_);
  }

  const std::string& file_;
  int dx_, dy_;
  bool first_axis_ = false;
  bool second_axis_ = false;
};

// Reads up to `total` 2D data lines from p->infp in order, storing each in
// `store` (laid out by dy) unless it is null, and returns how many were
// read. A malformed or non-finite line throws as soon as it is met. While
// storing, times that do not follow the layout are warned about.
long ReadLines2D(Parameter* p, long total, int dy, Store2D* store) {
  // A pipe that could not be rewound has lost its first line already.
  LineReader reader{p->infp, p->infile, std::ftell(p->infp) == 0 ? 0 : 1};
  LayoutWarnings warn(p->infile, static_cast<int>(total / dy), dy);
  std::string line;
  long k = 0;
  int block_line = 0;
  while (k < total && reader.Next(&line)) {
    if (!IsDataLine(line)) continue;
    double v[3];
    if (ParseNumbers(line, 3, v, p->infile, reader.lineno()) < 3) {
      throw FatalError(Format("read error. line:%ld (%s)\n", k, p->infile.c_str()));
    }
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
      NotFinite(p->infile, reader.lineno());
    }
    if (store != nullptr) {
      const int i = static_cast<int>(k / dy);
      const int j = static_cast<int>(k % dy);
      store->Put(i, j, v[0], v[1], v[2]);
      if (i > 0 && v[1] != store->t2(j)) warn.SecondAxis(reader.lineno(), v[1], store->t2(j));
      if (j == 0) {
        block_line = reader.lineno();
      } else if (v[0] != store->t1(i)) {
        warn.FirstAxis(reader.lineno(), v[0], store->t1(i), block_line);
      }
    }
    ++k;
  }
  // Only a regular file is looked at further: a pipe or terminal could
  // keep the run waiting for a line that never comes.
  if (store != nullptr && k == total && IsRegularFile(p->infp)) {
    if (const int left = reader.NextDataLine()) warn.LinesLeft(left);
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
  p->infp = OpenData(p->infile);

  // Every failure below leaves no stream open behind it.
  try {
    std::string line;
    if (!LineReader(p->infp, p->infile).Next(&line)) {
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
      std::strtok(&line[0], delim);  // whatever stands before the first count
      const char* x = std::strtok(nullptr, delim);
      if (x == nullptr) throw FatalError("X Dimesion for input data error!\n");
      p->DX = ParseCount(x, "X", p->infile);
      const char* y = std::strtok(nullptr, delim);
      if (y == nullptr) throw FatalError("Y Dimesion for input data error!\n");
      p->DY = ParseCount(y, "Y", p->infile);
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

  // A stream's arrays grow while ReadData reads it.
  if (IsRegularFile(p->infp)) {
    d->t1.Allocate(p->DX, 1);
    d->t2.Allocate(p->DY, 1);
    d->Iexp.Allocate(p->DX, p->DY);
  }
}

void ReadData(Parameter* p, InputData* d) {
  const long total = static_cast<long>(p->DX) * p->DY;
  try {
    Store2D store(d, total, p->DY, IsRegularFile(p->infp));
    const long k = ReadLines2D(p, total, p->DY, &store);
    if (k < total) TooFewLines(p->infile, total, k);
    store.Finish();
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
  p->infp = from_stdin ? stdin : OpenData(p->infile);

  // The data lines with the file line each came from. Without DX the input
  // is read in one pass and kept here: a pipe cannot be rewound.
  struct DataLine {
    std::string text;
    int lineno;
  };
  std::vector<DataLine> kept;
  LineReader reader{p->infp, p->infile};
  std::string line;

  try {
    const bool counted = p->DX == 0;
    if (counted) {
      while (reader.Next(&line)) {
        if (IsDataLine(line)) kept.push_back({line, reader.lineno()});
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
      const std::string* text;
      int lineno;
      if (counted) {
        text = &kept[next_kept].text;
        lineno = kept[next_kept].lineno;
        ++next_kept;
      } else {
        if (!reader.Next(&line)) break;
        if (!IsDataLine(line)) continue;
        text = &line;
        lineno = reader.lineno();
      }
      double v[2];
      if (ParseNumbers(*text, 2, v, p->infile, lineno) < 2) {
        throw FatalError(Format("read error. line numeber=%d (%s)\n",
                                static_cast<int>(times.size()), p->infile.c_str()));
      }
      if (!std::isfinite(v[0]) || !std::isfinite(v[1])) NotFinite(p->infile, lineno);
      times.push_back(v[0]);
      values.push_back(v[1]);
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
