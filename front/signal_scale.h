// Data of any unit. The inversion squares signal values (the Newton
// objective, the residuals), so far from 1 they overflow or underflow and
// the run goes silently wrong. The driver therefore inverts the signal
// times a power of two that brings its largest absolute value near 1, and
// brings every figure the result files print back to the data's unit.
// Powers of two are exact in floating point: alpha, the normalised
// distribution and the S-curve alphas do not depend on the unit, and data
// already near 1 are not touched at all.
#ifndef TURVEK_FRONT_SIGNAL_SCALE_H_
#define TURVEK_FRONT_SIGNAL_SCALE_H_

#include <vector>

#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"

struct SignalScale {
  int exponent = 0;    // the signal is inverted times 2^exponent
  double sigma = 0.0;  // --sigma as given, in the data's unit
};

// Throws FatalError when the data are zero everywhere; when the fit and
// residual of data this large could pass the largest double, or, for a 2D
// S-curve run, when the S-curve file could not hold their mean squares (the
// message names the largest absolute value and a unit to try); and when a
// non-zero --sigma would not keep its value in the unit the inversion works
// in (the message names a --sigma that would).
void RequireInvertibleSignal(const Parameter& p, const InputData& d);

// When the largest absolute value of d->Iexp lies outside [2^-100, 2^100],
// multiplies d->Iexp and p->sigma by a power of two that brings it near 1
// and says so on the console; inside, changes nothing.
SignalScale ScaleSignal(Parameter* p, InputData* d);

// Brings the data, the simulated decay, the distribution, the baseline
// list, Sigma, --sigma and, in a 2D S-curve run, the S-curve's mean
// squared residuals back to the data's unit. Throws FatalError, with a
// unit to try, when an amplitude, the simulated decay or the residual would
// pass the largest double there.
void RestoreUnit(const SignalScale& scale, Parameter* p, InputData* d, std::vector<double>& f,
                 std::vector<double>& baseline, Matrix& Isim);

#endif  // TURVEK_FRONT_SIGNAL_SCALE_H_
