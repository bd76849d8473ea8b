// Command line, usage text and the printed solving condition.
#ifndef TURVEK_FRONT_COMMAND_H_
#define TURVEK_FRONT_COMMAND_H_

#include <cstdio>
#include <string>

#include "front/input.h"
#include "front/parameter.h"

// Reads the options and the data file name into *p (getopt_long; may run
// more than once per process). A bad command line throws FatalError carrying
// the usage text; a keyword longer than kKeywordMaxLen or a file name longer
// than kFileNameMaxLen throws a message naming it, as does a numeric value
// that is not wholly a number (a whole one within int range for the integer
// options), and, once all options are read, a value of sfactor, alpha,
// alpha_tol, newton_tol, sigma, Scurve, Smin or Smax that is not finite, a
// negative alpha, alpha_tol, newton_tol or sigma, or Smin equal to Smax with
// an S-curve target. Returns 0.
int SetArgment(int argc, char** argv, Parameter* p);
// basename = infile without the extension of its last path component
// ("run.2/data.txt" gives "run.2/data"; "dir/.hidden" stays whole).
void GetBaseName(Parameter* p);
// The 29-line usage text, exactly as printed.
std::string UsageText();
// Throws FatalError whose text is `lead` followed by the usage text.
[[noreturn]] void Error(const std::string& lead = std::string());
// Prints the solving condition; with p.confirm, asks "Start calculation?"
// on `in` (standard input in a run). "n" throws FatalError(""). A 1D run
// whose data came from "-" has used up its input: nothing is read. Pending
// input on `in` is discarded in every case.
void Confirm(const Parameter& p, const InputData& d, std::FILE* in = stdin);

#endif  // TURVEK_FRONT_COMMAND_H_
