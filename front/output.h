// Result files: distribution, decay and S-curve. Each writer prints the
// console line naming its file, then writes the file through the run's
// result set (front/result_set.h), which decides where it goes (standard
// output for the base name "-") and when it is put in place. A file that
// cannot be created or written, and a failed write to standard output,
// throw FatalError naming it.
#ifndef TURVEK_FRONT_OUTPUT_H_
#define TURVEK_FRONT_OUTPUT_H_

#include <cstdio>
#include <vector>

#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"
#include "front/result_set.h"

// Throws FatalError, before any result is written, when a number the result
// files would print is not finite: the final alpha and sigma, the
// distribution as normalised (coefficient, amplitudes, baseline list), the
// simulated decay and its residual, the alphas and residuals of an S-curve
// search and, in a 2D run, the other columns of the S-curve file. The
// message names the first such figure in that order and what to try.
// Arguments are those the writers get.
void RequireFiniteResults(const Parameter& p, const Matrix& TX, const Matrix& TY,
                          const std::vector<double>& f, const std::vector<double>& baseline,
                          const InputData& d, const Matrix& Isim);

void OutputHeader(std::FILE* fp, const Parameter& p);
void OutputDistr(const Parameter& p, const Matrix& TX, const Matrix& TY,
                 const std::vector<double>& f, const std::vector<double>& baseline,
                 ResultSet& results);
void OutputDistr1D(const Parameter& p, const Matrix& TX, const std::vector<double>& f,
                   const std::vector<double>& baseline, ResultSet& results);
// Also writes the S-curve file when an S-curve target is set.
void OutputDecay(const Parameter& p, const InputData& d, const Matrix& Isim,
                 ResultSet& results);
void OutputDecay1D(const Parameter& p, const InputData& d, const Matrix& Isim,
                   ResultSet& results);
void OutputScurve(const Parameter& p, ResultSet& results);

#endif  // TURVEK_FRONT_OUTPUT_H_
