#include "front/signal_scale.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/fatal.h"

namespace {

// Data whose largest absolute value lies in this range are inverted as they
// are, so every run on data of a usual unit prints what it always printed.
const double kUntouchedMin = std::ldexp(1.0, -100);
const double kUntouchedMax = std::ldexp(1.0, 100);

// The S-curve file holds mean squared residuals in the data's unit, which
// no scaling inside can keep representable. With the largest absolute
// signal at most 2^500 the largest of them, near the mean square of the
// data (the fit of the largest alphas), stays below 2^1000, well short of
// overflow. At least 2^-450 keeps a fit as good as the data's own rounding
// (a residual 2^-53 of the signal, a square 2^-106 of it) at 2^-1006 or
// more, still a normal double, so its logarithm and slopes keep their
// precision.
const double kScurveMin = std::ldexp(1.0, -450);
const double kScurveMax = std::ldexp(1.0, 500);

std::string Shown(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// 10^exponent as "1e+200"; written out rather than computed, since 1e+324
// is no double.
std::string PowerOfTen(int exponent) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "1e%+d", exponent);
  return buf;
}

// What to do about data whose unit leaves a figure no double can hold: the
// power of ten that brings `largest` to between 1 and 10.
std::string UnitAdvice(double largest) {
  return "Multiply the data by " + PowerOfTen(-static_cast<int>(std::floor(std::log10(largest)))) +
         " (alpha and the normalised map do not depend on the unit) and run again.\n";
}

double LargestSignal(const InputData& d) {
  double largest = 0.0;
  for (double v : d.Iexp.data) largest = std::fmax(largest, std::fabs(v));
  return largest;
}

// The inversion works on the signal times 2^ScaleExponent(largest), which
// brings its largest absolute value to at least 0.5, below 1; data already
// near 1 keep their unit.
int ScaleExponent(double largest) {
  if (largest >= kUntouchedMin && largest <= kUntouchedMax) return 0;
  int e;
  std::frexp(largest, &e);
  return -e;
}

// Whether twice the root-sum-square of the data passes the largest double;
// summed on the data times a power of two so that no square overflows.
bool TwiceRootSumSquareOverflows(const InputData& d, double largest) {
  int e;
  std::frexp(largest, &e);
  double sum = 0.0;
  for (double v : d.Iexp.data) {
    const double x = std::ldexp(v, -e);
    sum += x * x;
  }
  return !std::isfinite(std::ldexp(std::sqrt(sum), e + 1));
}

[[noreturn]] void RefuseUnit(const Parameter& p, double largest, const std::string& why) {
  throw FatalError("Data error in " + p.infile + ": the largest absolute signal is " +
                   Shown(largest) + ", too " + why + ". " + UnitAdvice(largest));
}

// A --sigma is used in the unit the inversion works in; there it must be
// the same number, not 0, infinite or short of digits (subnormal), or the
// run would silently estimate sigma or pick another alpha.
void RequireSigmaInScaledUnit(const Parameter& p, double largest) {
  const int exponent = ScaleExponent(largest);
  const double scaled = std::ldexp(p.sigma, exponent);
  if (p.sigma == 0.0 || std::ldexp(scaled, -exponent) == p.sigma) return;
  const char* fate = scaled == 0.0        ? "be 0"
                     : std::isinf(scaled) ? "be infinite"
                                          : "lose digits";
  // Any --sigma between these stays a normal double once scaled.
  const std::string usable =
      exponent < 0
          ? "at least " + PowerOfTen(static_cast<int>(
                              std::floor(std::log10(std::ldexp(DBL_MIN, -exponent)))) + 1)
          : "at most " + PowerOfTen(static_cast<int>(
                             std::ceil(std::log10(std::ldexp(DBL_MAX, -exponent)))) - 1);
  throw FatalError("Data error in " + p.infile + ": --sigma=" + Shown(p.sigma) + " is too " +
                   (exponent < 0 ? "small" : "large") +
                   " for data whose largest absolute signal is " + Shown(largest) +
                   ": the inversion works on the data times 2^" + std::to_string(exponent) +
                   ", where it would " + fate + ". Give a --sigma of " + usable +
                   ", or 0 to estimate it from the fit.\n");
}

// The data's size bounds the fit and its residual, but not the amplitudes:
// a kernel small at every data time (a relaxation time well below the first
// one) makes them large. Brought back to the data's unit, such a figure can
// pass the largest double while the data do not; the unit is at fault there,
// not alpha. The baseline values are amplitudes too, and Sigma is bounded by
// the residuals.
void RequireFiniteBack(const InputData& d, const std::vector<double>& f, const Matrix& Isim,
                       int back) {
  if (back <= 0) return;
  const auto passes = [back](double v) {
    return std::isfinite(v) && !std::isfinite(std::ldexp(v, back));
  };
  const char* figure = nullptr;
  for (double v : f) {
    if (passes(v)) figure = "an amplitude of the distribution";
  }
  for (std::size_t k = 0; figure == nullptr && k < Isim.data.size(); ++k) {
    if (passes(Isim.data[k])) {
      figure = "the simulated decay (Isim)";
    } else if (passes(d.Iexp.data[k] - Isim.data[k])) {
      figure = "the residual (Iexp - Isim)";
    }
  }
  if (figure == nullptr) return;
  throw FatalError(std::string("No results are written: ") + figure +
                   " passes the largest double once brought back to the data's unit. " +
                   UnitAdvice(std::ldexp(LargestSignal(d), back)));
}

}  // namespace

void RequireInvertibleSignal(const Parameter& p, const InputData& d) {
  const double largest = LargestSignal(d);
  if (largest == 0.0) {
    throw FatalError("Data error in " + p.infile +
                     ": the data are zero everywhere, so there is nothing to invert.\n");
  }
  // The regularised fit is never worse than no fit at all (the distribution
  // 0), so the residual's root-sum-square stays within the data's, and each
  // simulated value within |Iexp| plus that: twice the data's root-sum-square
  // bounds Isim, Iexp - Isim and Sigma in the data's unit. The amplitudes
  // have no such bound; RestoreUnit judges them after the work.
  if (TwiceRootSumSquareOverflows(d, largest)) {
    RefuseUnit(p, largest,
               "large for the decay file, whose fit and residual may reach twice the data's "
               "root-sum-square, beyond the largest double");
  }
  if (p.dimension == 2 && ScurveIsSet(p) && (largest < kScurveMin || largest > kScurveMax)) {
    RefuseUnit(p, largest,
               std::string(largest < kScurveMin ? "small" : "large") +
                   " for the S-curve file, whose mean squared residuals would not fit in a "
                   "double");
  }
  RequireSigmaInScaledUnit(p, largest);
}

SignalScale ScaleSignal(Parameter* p, InputData* d) {
  const double largest = LargestSignal(*d);
  SignalScale scale;
  scale.sigma = p->sigma;
  scale.exponent = ScaleExponent(largest);
  if (scale.exponent == 0) return scale;

  for (double& v : d->Iexp.data) v = std::ldexp(v, scale.exponent);
  p->sigma = std::ldexp(p->sigma, scale.exponent);
  std::printf("The largest absolute signal is %s: the inversion works on the data times 2^%d, "
              "so its progress lines (uncompressed and compressed sigma, chi, c_norm) are in "
              "that unit; the result files are in the data's unit.\n",
              Shown(largest).c_str(), scale.exponent);
  return scale;
}

void RestoreUnit(const SignalScale& scale, Parameter* p, InputData* d, std::vector<double>& f,
                 std::vector<double>& baseline, Matrix& Isim) {
  if (scale.exponent == 0) return;
  const int back = -scale.exponent;
  RequireFiniteBack(*d, f, Isim, back);
  for (std::vector<double>* values : {&d->Iexp.data, &Isim.data, &f, &baseline}) {
    for (double& v : *values) v = std::ldexp(v, back);
  }
  p->sigma_opt = std::ldexp(p->sigma_opt, back);
  p->sigma = scale.sigma;
  // Only a 2D run writes the S-curve; a 1D run's list is judged, not
  // written, and stays in the unit it was found in.
  if (p->dimension == 2 && ScurveIsSet(*p)) {
    for (double& s : p->sigma_list) s = std::ldexp(s, 2 * back);
  }
}
