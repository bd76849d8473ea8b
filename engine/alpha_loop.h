// The residual of the uncompressed fit and the two alpha searches.
#ifndef TURVEK_ENGINE_ALPHA_LOOP_H_
#define TURVEK_ENGINE_ALPHA_LOOP_H_

#include <vector>

#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"

// Mean squared residual of K1 F K2^T - Iexp (2D) or K1 f - Iexp (1D) over the
// data points; 0 for any other dimension.
double CalcSigma(const Matrix& K1, const Matrix& K2, const std::vector<double>& f,
                 const Parameter& p, const InputData& d);

// Refines f by BRD, choosing alpha by the rule p->Atype; sets p->alpha_opt.
void BRDAlphaLoop(const Matrix& K, const Matrix& m, Parameter* p, std::vector<double>& f,
                  const Matrix& K1, const Matrix& K2, const InputData& d);

// Chooses alpha on the S-curve for the target slope p->Scurve; sets
// p->alpha_opt, p->alpha_list, p->sigma_list and p->Snum.
void ScurveAlphaLoop(const Matrix& K, const Matrix& m, Parameter* p, std::vector<double>& f,
                     const Matrix& K1, const Matrix& K2, const InputData& d);

#endif  // TURVEK_ENGINE_ALPHA_LOOP_H_
