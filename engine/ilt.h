// Grids, kernels, SVD compression, the initial distribution and the fit
// simulation.
#ifndef TURVEK_ENGINE_ILT_H_
#define TURVEK_ENGINE_ILT_H_

#include <string>
#include <vector>

#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"

// num points from min to max, spaced by "log" or "linear". A bad keyword,
// fewer than 2 points or a non-positive bound of a log grid throw FatalError.
void MakeKspace(double min, double max, int num, Matrix& grid, const std::string& space);
// True for the data types whose kernel ends in a constant 1.0 column.
bool HasBaselineColumn(const std::string& type);
// kernel(i, j) = the type's decay function of t[i] and grid[j]; an unknown
// type throws FatalError.
void MakeKernel(const Matrix& t, const Matrix& grid, const std::string& type, Matrix& kernel);
// Throws FatalError naming the kernel (`name`), the data time and the grid
// value of the first entry that is not a finite number (a negative time
// overflows exp), so that no such kernel reaches the SVD, which can loop
// forever on it. grid_name ("TX", "TY") points the message at the options.
void RequireFiniteKernel(const Matrix& kernel, const Matrix& t, const Matrix& grid,
                         const char* name, const char* grid_name);

// Truncated SVD of kernel (R x C): U R x r, S r x r diagonal, Vt r x C, keeping
// the singular values strictly above sfactor times the largest.
void SvdCompress(const Matrix& kernel, Matrix& U, Matrix& S, Matrix& Vt, double sfactor);

// The compressed problem (K, m) of a 2D run from K1, K2 and Iexp. Prints the
// run's lines from "SVD compressing..." to the compressed kernel sizes, and
// stores K1_original, K1_compress, K2_original, K2_compress in *p.
void Compress2D(const Matrix& K1, const Matrix& K2, const Matrix& Iexp, Parameter* p,
                Matrix& K, Matrix& m);
// The 1D compressed problem: K = S1 V1t, m = U1^T Iexp. Prints
// "Making compress kernel..." and the size line; stores K1_original and
// K1_compress; sets K2.cols to 1 (it sizes the baseline list).
void Compress1D(const Matrix& K1, const Matrix& Iexp, Parameter* p, Matrix& K2, Matrix& K,
                Matrix& m);

// f = the NNLS solution of min ||K f - m||, f >= 0; K and m are not changed.
// f must hold K.cols entries.
void Calcf0(const Matrix& K, const Matrix& m, std::vector<double>& f);

// Simulated decay Isim = K1 F K2^T (F(i, j) = f[i * K2.cols + j]), the
// baseline list (K2.cols entries) and p->sigma_opt, the RMS of Isim - Iexp.
void CalcSim(const Matrix& K1, const Matrix& K2, const std::vector<double>& f,
             std::vector<double>& baseline, Matrix& Isim, const InputData& d, Parameter* p);
// 1D: Isim = K1 f; baseline has one entry.
void CalcSim1D(const Matrix& K1, const std::vector<double>& f, std::vector<double>& baseline,
               Matrix& Isim, const InputData& d, Parameter* p);

#endif  // TURVEK_ENGINE_ILT_H_
