// Result files: distribution, decay and S-curve. The base name "-" writes
// them to standard output. A file that cannot be created or written, and a
// failed write to standard output, throw FatalError naming it.
#ifndef TURVEK_FRONT_OUTPUT_H_
#define TURVEK_FRONT_OUTPUT_H_

#include <cstdio>
#include <memory>
#include <vector>

#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"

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
                 const std::vector<double>& f, const std::vector<double>& baseline);
void OutputDistr1D(const Parameter& p, const Matrix& TX, const std::vector<double>& f,
                   const std::vector<double>& baseline);
// Also writes the S-curve file when an S-curve target is set.
void OutputDecay(const Parameter& p, const InputData& d, const Matrix& Isim);
void OutputDecay1D(const Parameter& p, const InputData& d, const Matrix& Isim);
void OutputScurve(const Parameter& p);

// The result files of one run, made before the inversion starts. The
// constructor refuses (FatalError) a result file that is the data file
// itself (through any path or link), one that is a folder, and one whose
// folder cannot take a new file. While the set lives, the writers write each
// result to a temporary file beside it; Commit() renames them all into place
// once every one is written and closed, and a set that ends uncommitted (a
// failed run) removes them. So a failed run leaves earlier results as they
// were, and a new set of results appears whole or not at all. A result file
// that is a link to a regular file replaces that file (the link stays); a
// device or pipe, such as a link to /dev/null, is written in place. While
// temporary files exist, SIGPIPE waits until they are renamed or removed.
// Without a set, each writer replaces its own file alone. The base name "-"
// needs none of this.
class ResultStaging;
class ResultSet {
 public:
  explicit ResultSet(const Parameter& p);
  ~ResultSet();
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  // Renames every written result into place; throws FatalError naming the
  // file that could not be replaced.
  void Commit();

 private:
  std::unique_ptr<ResultStaging> staging_;
  ResultStaging* previous_;
};

#endif  // TURVEK_FRONT_OUTPUT_H_
