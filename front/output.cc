#include "front/output.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/blas.h"
#include "engine/fatal.h"
#include "engine/ilt.h"

// The temporary files of the results being written, renamed onto their
// destinations together by Commit() or removed when it is destroyed first.
class ResultStaging {
 public:
  ResultStaging() = default;
  ~ResultStaging() { Discard(); }
  ResultStaging(const ResultStaging&) = delete;
  ResultStaging& operator=(const ResultStaging&) = delete;

  // The stream that result file `name` is written to: a new temporary file
  // beside its destination, or the file itself when it is a device or pipe.
  [[nodiscard]] std::FILE* Open(const std::string& name);
  void Commit();

 private:
  struct Staged {
    std::string name;  // as the user gave it, for messages
    std::string path;  // the file it replaces
    std::string temp;
  };
  void Discard();
  void HoldPipeSignal();
  void ReleasePipeSignal();

  std::vector<Staged> files_;
  bool holding_ = false;
  sigset_t saved_mask_;
};

namespace {

// The run's result set while one lives; the writers write into it.
ResultStaging* g_staging = nullptr;

[[noreturn]] void CannotCreate(const std::string& name, int err) {
  throw FatalError("Cannot create the result file " + name + ": " + std::strerror(err) + "\n");
}

// Names the result file on the console; always before it is opened.
void ConsoleLine(const Parameter& p, const char* label, const char* suffix) {
  std::printf("  %s: %s%s\n", label, p.basename.c_str(), suffix);
}

// Suffixes of the files a run writes.
std::vector<std::string> ResultSuffixes(const Parameter& p) {
  std::vector<std::string> suffixes = {".distr", ".decay"};
  if (p.dimension == 2 && ScurveIsSet(p)) suffixes.push_back(".scurve");
  return suffixes;
}

// Where a result file goes: the regular file it replaces (for a link, the
// file the link points to, so the link keeps working) or, for a device or a
// pipe, the name itself, written in place. `mode` is what a file created or
// emptied by fopen "w" would have: the old file's, else 0666 less the umask.
struct Destination {
  std::string path;
  bool in_place = false;
  mode_t mode = 0;
};

Destination Resolve(const std::string& name) {
  Destination d;
  d.path = name;
  const mode_t mask = umask(0);
  umask(mask);
  d.mode = 0666 & ~mask;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return d;  // a new file; a dangling link is replaced
  if (S_ISDIR(st.st_mode)) CannotCreate(name, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    d.in_place = true;
    return d;
  }
  d.mode = st.st_mode & 0777;
  struct stat link;
  if (lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = realpath(name.c_str(), nullptr)) {
      d.path = real;
      std::free(real);
    }
  }
  return d;
}

// A new temporary file ".NAME.XXXXXX" in the folder of `path`; -1 with errno
// set when the folder cannot take it.
int MakeTemp(const std::string& path, std::string* temp) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  *temp = folder + "." + leaf + ".XXXXXX";
  return mkstemp(temp->data());
}

// Refused before any work, so that nothing is lost and no time is spent: a
// result file that is the data file (through any name or link), one that is
// a folder, and one whose folder cannot take a new file.
void CheckResultFile(const Parameter& p, const std::string& name) {
  struct stat data;
  struct stat result;
  const bool from_stdin = p.infile == "-";
  const int got = from_stdin ? fstat(STDIN_FILENO, &data) : stat(p.infile.c_str(), &data);
  if (got == 0 && stat(name.c_str(), &result) == 0 && data.st_dev == result.st_dev &&
      data.st_ino == result.st_ino) {
    throw FatalError("The result file " + name + " is the data file " +
                     (from_stdin ? std::string("on standard input") : p.infile) +
                     ": writing it would destroy the data. Choose another base name with "
                     "--output.\n");
  }
  const Destination d = Resolve(name);
  if (d.in_place) return;
  std::string temp;
  const int fd = MakeTemp(d.path, &temp);
  if (fd < 0) CannotCreate(name, errno);
  close(fd);
  unlink(temp.c_str());
}

// Flushes a result stream and closes it when it is a file; the errno of the
// first failure, or 0. A write that failed earlier leaves its data in the
// buffer, so the flush fails again with the same reason.
[[nodiscard]] int Finish(std::FILE* fp, bool close_it) {
  int err = 0;
  if (std::fflush(fp) != 0) {
    err = errno;
  } else if (std::ferror(fp)) {
    err = EIO;
  }
  if (close_it && std::fclose(fp) != 0 && err == 0) err = errno;
  return err;
}

// A result stream: a file of its own, or standard output for the base name
// "-". Standard output is flushed but never closed: the console lines and
// the closing banner still follow on it. Close() must end every stream that
// was written whole; one left open (the writer failed) is dropped.
class ResultFile {
 public:
  ResultFile(const Parameter& p, const char* suffix) : name_(p.basename + suffix) {
    if (p.basename == "-") {
      fp_ = stdout;
      return;
    }
    staging_ = g_staging != nullptr ? g_staging : &own_;
    fp_ = staging_->Open(name_);
  }
  ~ResultFile() {
    if (fp_ != nullptr && fp_ != stdout) std::fclose(fp_);
  }
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  std::FILE* get() const { return fp_; }

  // Every write, the flush and the close are checked: a result that did not
  // reach its file or standard output ends the run with status 1.
  void Close() {
    const bool is_stdout = fp_ == stdout;
    const int err = Finish(fp_, !is_stdout);
    fp_ = nullptr;
    if (err != 0) {
      throw FatalError((is_stdout ? std::string("Cannot write the results to standard output")
                                  : "Cannot write the result file " + name_) +
                       ": " + std::strerror(err) + "\n");
    }
    // A writer on its own replaces its file at once.
    if (staging_ == &own_) own_.Commit();
  }

 private:
  std::string name_;
  ResultStaging own_;
  ResultStaging* staging_ = nullptr;
  std::FILE* fp_ = nullptr;
};

// Entries of f per TX block: the columns of K2, which gain the constant
// column when the second-axis type has one.
int Stride2D(const Parameter& p, const Matrix& TY) {
  return TY.rows + (HasBaselineColumn(p.TYtype) ? 1 : 0);
}

// Magnitude of the largest distribution entry: f[i * stride + j] for
// i < nx, j < ny. Baseline terms stored behind or beside the grid entries
// take no part. Ties keep the first entry, as idamax_ does.
double NormCoeff(const std::vector<double>& f, int nx, int ny, int stride) {
  const int one = 1;
  if (stride == ny) {
    const int n = nx * ny;
    const int k = idamax_(&n, f.data(), &one);
    return k > 0 ? std::fabs(f[k - 1]) : 0.0;
  }
  // The grid entries are not contiguous: take the largest of each TX block.
  double best = 0.0;
  for (int i = 0; i < nx; ++i) {
    const double* block = f.data() + static_cast<std::size_t>(i) * stride;
    const int k = idamax_(&ny, block, &one);
    if (k > 0 && std::fabs(block[k - 1]) > best) best = std::fabs(block[k - 1]);
  }
  return best;
}

// A value of the distribution file divided by the normalisation
// coefficient. A distribution that is zero everywhere has no entry to divide
// by: its amplitudes (+0 or -0) print as 0 and its baseline values as they
// are, rather than as the NaN and infinities of a division by 0.
double Normalised(double v, double norm) { return norm == 0.0 ? v + 0.0 : v / norm; }

// Said after the distribution file when it is zero everywhere: no
// non-negative distribution on the grid fits the data.
void WarnIfZero(const Parameter& p, double norm) {
  if (norm != 0.0) return;
  const bool two_d = p.dimension == 2;
  std::printf("Warning: the distribution is zero everywhere, so its amplitudes are written as 0. "
              "Check that the data types (%s) suit the measurement and that the grid range%s "
              "(%s) cover%s its relaxation times.\n",
              two_d ? "--TXtype, --TYtype" : "--TXtype", two_d ? "s" : "",
              two_d ? "--TXmin/--TXmax, --TYmin/--TYmax" : "--TXmin/--TXmax", two_d ? "" : "s");
}

std::string Shown(double v) {
  if (std::isnan(v)) return "nan";  // without the sign printf may give it
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string Printed(const char* fmt, double a, double b = 0.0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

[[noreturn]] void NotFinite(const std::string& figure, double v, const std::string& hint) {
  throw FatalError("No results are written: " + figure + " is " + Shown(v) +
                   ", not a finite number. " + hint + "\n");
}

// The alphas and mean squared residuals of the S-curve search and, when
// the run writes them (`file`), the logarithms and slopes of the S-curve
// file: log10 of a 0, or a slope between equal alphas, is not finite.
void RequireFiniteScurve(const Parameter& p, bool file, const std::string& hint) {
  const std::vector<double>& a = p.alpha_list;
  const std::vector<double>& s = p.sigma_list;
  // The entries the writer prints: Snum, but never past the lists.
  std::size_t n = p.Snum > 0 ? static_cast<std::size_t>(p.Snum) : 0;
  if (n > a.size()) n = a.size();
  if (n > s.size()) n = s.size();
  const auto entry = [](std::size_t k) { return " of S-curve entry " + std::to_string(k + 1); };
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(a[k])) NotFinite("the alpha" + entry(k), a[k], hint);
    if (!std::isfinite(s[k])) NotFinite("the sigma" + entry(k), s[k], hint);
  }
  if (!file) return;
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(std::log10(a[k]))) {
      NotFinite("log10(alpha)" + entry(k), std::log10(a[k]),
                "Its alpha is 0: use --Smin and --Smax of at least -300.");
    }
    if (!std::isfinite(std::log10(s[k]))) {
      NotFinite("log10(sigma)" + entry(k), std::log10(s[k]),
                "Its sigma is 0: the fit leaves no residual at all, as for data that are zero "
                "everywhere; check the data.");
    }
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double grad = (std::log10(s[k + 1]) - std::log10(s[k])) /
                        (std::log10(a[k + 1]) - std::log10(a[k]));
    if (!std::isfinite(grad)) {
      NotFinite("the grad" + entry(k), grad,
                "It and the next entry have the same alpha (" + Shown(a[k]) +
                    "): use --Smin and --Smax further apart.");
    }
  }
}

}  // namespace

void RequireFiniteResults(const Parameter& p, const Matrix& TX, const Matrix& TY,
                          const std::vector<double>& f, const std::vector<double>& baseline,
                          const InputData& d, const Matrix& Isim) {
  const bool two_d = p.dimension == 2;
  const std::string hint =
      std::string(ScurveIsSet(p) ? "Try other S-curve bounds (--Smin, --Smax)"
                                 : "Try a larger --alpha") +
      " or, for signal values of about 1e150 or more, the data in a smaller unit.";

  if (!std::isfinite(p.alpha_opt)) NotFinite("the final alpha (Alpha)", p.alpha_opt, hint);
  if (!std::isfinite(p.sigma_opt)) NotFinite("the fit's sigma (Sigma)", p.sigma_opt, hint);

  // The distribution file, as its writer divides it.
  const int ny = two_d ? TY.rows : 1;
  const int stride = two_d ? Stride2D(p, TY) : 1;
  const double norm = NormCoeff(f, TX.rows, ny, stride);
  if (!std::isfinite(norm)) {
    NotFinite("the distribution's normalisation coefficient", norm, hint);
  }
  for (int i = 0; i < TX.rows; ++i) {
    for (int j = 0; j < ny; ++j) {
      const double v = Normalised(f[static_cast<std::size_t>(i) * stride + j], norm);
      if (std::isfinite(v)) continue;
      NotFinite(two_d ? Printed("the amplitude at TX = %g, TY = %g", TX.data[i], TY.data[j])
                      : Printed("the amplitude at TX = %g", TX.data[i]),
                v, hint);
    }
  }
  const int nb = two_d ? p.TYnum : 1;
  for (int j = 0; j < nb; ++j) {
    const double v = Normalised(baseline[j], norm);
    if (!std::isfinite(v)) NotFinite("baseline value " + std::to_string(j + 1), v, hint);
  }

  // The decay file, in the order of its lines: the first axis outer.
  const int n1 = d.t1.rows;
  const int n2 = two_d ? d.t2.rows : 1;
  for (int i = 0; i < n1; ++i) {
    for (int j = 0; j < n2; ++j) {
      const std::size_t k = i + static_cast<std::size_t>(j) * n1;
      const double s = Isim.data[k];
      const double r = d.Iexp.data[k] - s;
      if (std::isfinite(s) && std::isfinite(r)) continue;
      const std::string at = two_d ? Printed("at t1 = %g, t2 = %g", d.t1.data[i], d.t2.data[j])
                                   : Printed("at t1 = %g", d.t1.data[i]);
      if (!std::isfinite(s)) NotFinite("the simulated decay (Isim) " + at, s, hint);
      NotFinite("the residual (Iexp - Isim) " + at, r, hint);
    }
  }

  if (ScurveIsSet(p)) RequireFiniteScurve(p, two_d, hint);
}

void OutputHeader(std::FILE* fp, const Parameter& p) {
  const bool two_d = p.dimension == 2;
  std::fprintf(fp, "# -------------- solving condition -------------- #\n");
  std::fprintf(fp, "#  sfactor:         %e\n", p.sfactor);
  std::fprintf(fp, "#  initial alpha:   %g\n", p.alpha);
  std::fprintf(fp, "#  alpha max loop:  %d\n", p.alpha_loop_max);
  std::fprintf(fp, "#  alpha tol:       %g\n", p.alpha_tol);
  std::fprintf(fp, "#  Newton max loop: %d\n", p.newton_loop_max);
  std::fprintf(fp, "#  Newton tol:      %e\n", p.newton_tol);
  std::fprintf(fp, "#  A_opt method:    %d\n", p.Atype);
  std::fprintf(fp, "# --------------- TX information ---------------- #\n");
  std::fprintf(fp, "#  Data space:      %s\n", p.TXspace.c_str());
  std::fprintf(fp, "#  Data type:       %s\n", p.TXtype.c_str());
  std::fprintf(fp, "#  (TXmin, TXmax, TXpoints)=");
  std::fprintf(fp, "(%g, %g, %d)\n", p.TXmin, p.TXmax, p.TXnum);
  if (two_d) {
    std::fprintf(fp, "# ---------------- TY information --------------- #\n");
    std::fprintf(fp, "#  Data space:      %s\n", p.TYspace.c_str());
    std::fprintf(fp, "#  Data type:       %s\n", p.TYtype.c_str());
    std::fprintf(fp, "#  (TYmin, TYmax, TYpoints)=");
    std::fprintf(fp, "(%g, %g, %d)\n", p.TYmin, p.TYmax, p.TYnum);
  }
  std::fprintf(fp, "# ------------------ input data ----------------- #\n");
  std::fprintf(fp, "#  Input file:      %s\n", p.infile.c_str());
  std::fprintf(fp, "#  Output basename: %s\n", p.basename.c_str());
  std::fprintf(fp, "# ---------------- Compress data ---------------- #\n");
  std::fprintf(fp, "#  K1 original :    %d\n", p.K1_original);
  std::fprintf(fp, "#  K1 compress :    %d\n", p.K1_compress);
  if (two_d) {
    std::fprintf(fp, "#  K2 original :    %d\n", p.K2_original);
    std::fprintf(fp, "#  K2 compress :    %d\n", p.K2_compress);
  }
  std::fprintf(fp, "# ------------- Calculation results ------------- #\n");
  std::fprintf(fp, "#  Alpha :          %e\n", p.alpha_opt);
  std::fprintf(fp, "#  Sigma :          %e\n", p.sigma_opt);
  std::fprintf(fp, "# ----------------------------------------- #\n");
  std::fprintf(fp, "\n");
}

void OutputDistr(const Parameter& p, const Matrix& TX, const Matrix& TY,
                 const std::vector<double>& f, const std::vector<double>& baseline) {
  ConsoleLine(p, "Distribution data", ".distr");
  ResultFile out(p, ".distr");
  std::FILE* fp = out.get();
  OutputHeader(fp, p);

  const int stride = Stride2D(p, TY);
  const double norm = NormCoeff(f, TX.rows, TY.rows, stride);
  std::fprintf(fp, "# Distribution normalized coeff.: %g\n", norm);
  std::fprintf(fp, "# %13s %15s %15s", "TX", "TY", "I\n");
  for (int i = 0; i < TX.rows; ++i) {
    const std::size_t row = static_cast<std::size_t>(i) * stride;
    for (int j = 0; j < TY.rows; ++j) {
      std::fprintf(fp, "%15.8e %15.8e %15.8e\n", TX.data[i], TY.data[j],
                   Normalised(f[row + j], norm));
    }
    std::fprintf(fp, "\n");
  }
  std::fprintf(fp, "\n\n\n");
  std::fprintf(fp, "# Baseline list\n");
  for (int j = 0; j < p.TYnum; ++j) std::fprintf(fp, "# %15.8e\n", Normalised(baseline[j], norm));
  out.Close();
  WarnIfZero(p, norm);
}

void OutputDistr1D(const Parameter& p, const Matrix& TX, const std::vector<double>& f,
                   const std::vector<double>& baseline) {
  ConsoleLine(p, "Distribution data", ".distr");
  ResultFile out(p, ".distr");
  std::FILE* fp = out.get();
  OutputHeader(fp, p);

  const double norm = NormCoeff(f, TX.rows, 1, 1);
  std::fprintf(fp, "# Distribution normalized coeff.: %g\n", norm);
  std::fprintf(fp, "# %13s %15s \n", "TX", "I");
  for (int i = 0; i < TX.rows; ++i) {
    std::fprintf(fp, "%15.8e %15.8e\n", TX.data[i], Normalised(f[i], norm));
  }
  std::fprintf(fp, "\n\n\n");
  std::fprintf(fp, "# Baseline list\n");
  std::fprintf(fp, "# %15.8e\n", Normalised(baseline[0], norm));
  out.Close();
  WarnIfZero(p, norm);
}

void OutputDecay(const Parameter& p, const InputData& d, const Matrix& Isim) {
  {
    ConsoleLine(p, "Decay data", ".decay");
    // Transposed copies hold element (i, j) at i * t2.rows + j: one running
    // position walks the table in the order of the data file's lines.
    Matrix Iexp_t;
    Matrix Isim_t;
    Transpose(d.Iexp, Iexp_t);
    Transpose(Isim, Isim_t);

    ResultFile out(p, ".decay");
    std::FILE* fp = out.get();
    OutputHeader(fp, p);
    std::fprintf(fp, "# Signal normalized coeff.: %g\n", d.norm_coeff);
    std::fprintf(fp, "# %13s %15s %15s %15s %15s\n", "t1", "t2", "Iexp", "Isim", "Iexp - Isim");
    std::size_t k = 0;
    for (int i = 0; i < d.t1.rows; ++i) {
      for (int j = 0; j < d.t2.rows; ++j, ++k) {
        const double e = Iexp_t.data[k];
        const double s = Isim_t.data[k];
        std::fprintf(fp, "%15.8e %15.8e %15.8e %15.8e %15.8e\n", d.t1.data[i], d.t2.data[j], e,
                     s, e - s);
      }
      std::fprintf(fp, "\n\n");
    }
    out.Close();  // before the S-curve file is written
  }
  if (ScurveIsSet(p)) OutputScurve(p);
}

void OutputDecay1D(const Parameter& p, const InputData& d, const Matrix& Isim) {
  ConsoleLine(p, "Decay data", ".decay");
  ResultFile out(p, ".decay");
  std::FILE* fp = out.get();
  OutputHeader(fp, p);
  std::fprintf(fp, "# Signal normalized coeff.: %g\n", d.norm_coeff);
  std::fprintf(fp, "# %13s %15s %15s %15s\n", "t1", "Iexp", "Isim", "Iexp - Isim");
  for (int i = 0; i < d.t1.rows; ++i) {
    const double e = d.Iexp.data[i];
    const double s = Isim.data[i];
    std::fprintf(fp, "%15.8e %15.8e %15.8e %15.8e\n", d.t1.data[i], e, s, e - s);
  }
  out.Close();
}

void OutputScurve(const Parameter& p) {
  ConsoleLine(p, "Scurve data", ".scurve");
  ResultFile out(p, ".scurve");
  std::FILE* fp = out.get();
  std::fprintf(fp, "# %1s %15s %15s %15s %15s %15s\n", "n", "alpha", "sigma", "log10(alpha)",
               "log10(sigma)", "grad");
  // Snum counts the entries the search left in its lists; never read past them.
  int n = p.Snum;
  if (n > static_cast<int>(p.alpha_list.size())) n = static_cast<int>(p.alpha_list.size());
  if (n > static_cast<int>(p.sigma_list.size())) n = static_cast<int>(p.sigma_list.size());
  const std::vector<double>& a = p.alpha_list;
  const std::vector<double>& s = p.sigma_list;
  // The grid rises first; the first fall of alpha starts the bisection entries.
  bool separated = false;
  for (int k = 0; k < n; ++k) {
    if (k > 0 && !separated && a[k - 1] > a[k]) {
      std::fprintf(fp, "\n\n");
      separated = true;
    }
    std::fprintf(fp, "%3d %15.8e %15.8e %15.8e %15.8e", k + 1, a[k], s[k], std::log10(a[k]),
                 std::log10(s[k]));
    if (k + 1 < n) {
      const double grad = (std::log10(s[k + 1]) - std::log10(s[k])) /
                          (std::log10(a[k + 1]) - std::log10(a[k]));
      std::fprintf(fp, " %15.8e\n", grad);
    } else {
      std::fprintf(fp, "\n");
    }
  }
  out.Close();
}

std::FILE* ResultStaging::Open(const std::string& name) {
  const Destination d = Resolve(name);
  if (d.in_place) {
    std::FILE* fp = std::fopen(name.c_str(), "w");
    if (fp == nullptr) CannotCreate(name, errno);
    return fp;
  }
  std::string temp;
  const int fd = MakeTemp(d.path, &temp);
  if (fd < 0) CannotCreate(name, errno);
  HoldPipeSignal();
  files_.push_back({name, d.path, temp});
  // mkstemp makes the file 0600; give it the mode fopen would have given.
  // A file system without modes refuses, and the file keeps its own.
  (void)fchmod(fd, d.mode);
  std::FILE* fp = fdopen(fd, "w");
  if (fp == nullptr) {
    const int err = errno;
    close(fd);
    CannotCreate(name, err);
  }
  return fp;
}

void ResultStaging::Commit() {
  for (std::size_t k = 0; k < files_.size(); ++k) {
    if (std::rename(files_[k].temp.c_str(), files_[k].path.c_str()) != 0) {
      const int err = errno;
      const std::string name = files_[k].name;
      files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(k));
      CannotCreate(name, err);  // the destructor removes the rest
    }
  }
  files_.clear();
  ReleasePipeSignal();
}

void ResultStaging::Discard() {
  for (const Staged& f : files_) unlink(f.temp.c_str());
  files_.clear();
  ReleasePipeSignal();
}

// A closed pipe on standard output kills the process by SIGPIPE, which would
// leave the temporary files behind. While they exist the signal waits; it
// takes effect once they are renamed or removed.
void ResultStaging::HoldPipeSignal() {
  if (holding_) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  holding_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_mask_) == 0;
}

void ResultStaging::ReleasePipeSignal() {
  if (!holding_) return;
  holding_ = false;
  pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

ResultSet::ResultSet(const Parameter& p) : staging_(new ResultStaging), previous_(g_staging) {
  if (p.basename != "-") {
    for (const std::string& suffix : ResultSuffixes(p)) CheckResultFile(p, p.basename + suffix);
  }
  g_staging = staging_.get();
}

ResultSet::~ResultSet() { g_staging = previous_; }

void ResultSet::Commit() { staging_->Commit(); }
