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
// f must hold K.cols entries. With p->alpha 0 it only sets alpha_opt to 0;
// otherwise an Atype outside 0..3, Atype 1 or 3 with K.rows <= 2, and an
// alpha_loop_max below 1 throw FatalError before anything is changed.
void BRDAlphaLoop(const Matrix& K, const Matrix& m, Parameter* p, std::vector<double>& f,
                  const Matrix& K1, const Matrix& K2, const InputData& d);

// Chooses alpha on the S-curve for the target slope p->Scurve; sets
// p->alpha_opt, p->alpha_list, p->sigma_list and p->Snum.
void ScurveAlphaLoop(const Matrix& K, const Matrix& m, Parameter* p, std::vector<double>& f,
                     const Matrix& K1, const Matrix& K2, const InputData& d);

#endif  // TURVEK_ENGINE_ALPHA_LOOP_H_
