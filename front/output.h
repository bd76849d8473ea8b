// Result files: distribution, decay and S-curve. The base name "-" writes
// them to standard output. A file that cannot be created throws FatalError.
#ifndef TURVEK_FRONT_OUTPUT_H_
#define TURVEK_FRONT_OUTPUT_H_

#include <cstdio>
#include <vector>

#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"

void OutputHeader(std::FILE* fp, const Parameter& p);
void OutputDistr(const Parameter& p, const Matrix& TX, const Matrix& TY,
                 const std::vector<double>& f, const std::vector<double>& baseline);
void OutputDistr1D(const Parameter& p, const Matrix& TX, const std::vector<double>& f,
                   const std::vector<double>& baseline);
// Also writes the S-curve file when an S-curve target is set.
void OutputDecay(const Parameter& p, const InputData& d, const Matrix& Isim);
void OutputDecay1D(const Parameter& p, const InputData& d, const Matrix& Isim);
void OutputScurve(const Parameter& p);

#endif  // TURVEK_FRONT_OUTPUT_H_
