#include "front/output.h"

#include <cmath>
#include <string>

#include "engine/blas.h"
#include "engine/fatal.h"
#include "engine/ilt.h"

namespace {

// Names the result file on the console; always before it is opened.
void ConsoleLine(const Parameter& p, const char* label, const char* suffix) {
  std::printf("  %s: %s%s\n", label, p.basename.c_str(), suffix);
}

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
      ScurveIsSet(p) ? "Try other S-curve bounds (--Smin, --Smax)." : "Try a larger --alpha.";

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
  // A line end in the data file's name would split this line: it is shown as
  // the two characters \n or \r.
  std::string infile;
  for (char c : p.infile) infile += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  std::fprintf(fp, "#  Input file:      %s\n", infile.c_str());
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
                 const std::vector<double>& f, const std::vector<double>& baseline,
                 ResultSet& results) {
  ConsoleLine(p, "Distribution data", ".distr");
  std::FILE* fp = results.Open(".distr");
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
  results.Close(fp);
  WarnIfZero(p, norm);
}

void OutputDistr1D(const Parameter& p, const Matrix& TX, const std::vector<double>& f,
                   const std::vector<double>& baseline, ResultSet& results) {
  ConsoleLine(p, "Distribution data", ".distr");
  std::FILE* fp = results.Open(".distr");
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
  results.Close(fp);
  WarnIfZero(p, norm);
}

void OutputDecay(const Parameter& p, const InputData& d, const Matrix& Isim,
                 ResultSet& results) {
  {
    ConsoleLine(p, "Decay data", ".decay");
    // Transposed copies hold element (i, j) at i * t2.rows + j: one running
    // position walks the table in the order of the data file's lines.
    Matrix Iexp_t;
    Matrix Isim_t;
    Transpose(d.Iexp, Iexp_t);
    Transpose(Isim, Isim_t);

    std::FILE* fp = results.Open(".decay");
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
    results.Close(fp);  // before the S-curve file is written
  }
  if (ScurveIsSet(p)) OutputScurve(p, results);
}

void OutputDecay1D(const Parameter& p, const InputData& d, const Matrix& Isim,
                   ResultSet& results) {
  ConsoleLine(p, "Decay data", ".decay");
  std::FILE* fp = results.Open(".decay");
  OutputHeader(fp, p);
  std::fprintf(fp, "# Signal normalized coeff.: %g\n", d.norm_coeff);
  std::fprintf(fp, "# %13s %15s %15s %15s\n", "t1", "Iexp", "Isim", "Iexp - Isim");
  for (int i = 0; i < d.t1.rows; ++i) {
    const double e = d.Iexp.data[i];
    const double s = Isim.data[i];
    std::fprintf(fp, "%15.8e %15.8e %15.8e %15.8e\n", d.t1.data[i], e, s, e - s);
  }
  results.Close(fp);
}

void OutputScurve(const Parameter& p, ResultSet& results) {
  ConsoleLine(p, "Scurve data", ".scurve");
  std::FILE* fp = results.Open(".scurve");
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
  results.Close(fp);
}
