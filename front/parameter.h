// The one record that steers a run and carries its results to the writers.
#ifndef TURVEK_FRONT_PARAMETER_H_
#define TURVEK_FRONT_PARAMETER_H_

#include <cstdio>
#include <string>
#include <vector>

// Longest values the text fields accept (the command line refuses longer ones).
constexpr std::size_t kKeywordMaxLen = 9;    // TXspace, TYspace, TXtype, TYtype
constexpr std::size_t kFileNameMaxLen = 1023;  // infile, basename

struct Parameter {
  double newton_tol = 0.0;
  double alpha_tol = 0.0;
  double sfactor = 0.0;
  double alpha = 0.0;
  double sigma = 0.0;
  int confirm = 0;
  int alpha_loop_max = 0;
  int newton_loop_max = 0;
  int TXnum = 0;
  int TYnum = 0;
  int DX = 0;
  int DY = 0;
  int dimension = 0;
  double TXmin = 0.0;
  double TXmax = 0.0;
  double TYmin = 0.0;
  double TYmax = 0.0;
  int Atype = 0;
  std::string TXspace;
  std::string TYspace;
  std::string TXtype;
  std::string TYtype;
  std::string infile;
  std::string basename;
  int alpha_loop_count = 0;
  double Scurve = 0.0;
  double Smin = 0.0;
  double Smax = 0.0;
  int Snum = 0;
  // Results of the S-curve search: every alpha solved and its mean squared
  // residual; their count replaces Snum.
  std::vector<double> alpha_list;
  std::vector<double> sigma_list;
  double alpha_opt = 0.0;
  int K1_compress = 0;
  int K2_compress = 0;
  int K1_original = 0;
  int K2_original = 0;
  double sigma_opt = 0.0;
  std::FILE* infp = nullptr;  // the data stream while the data are read
};

// Gives every setting its default; basename becomes empty. Run-time results
// are left alone.
void SetParameter(Parameter* p);

// The single test that selects the S-curve search: anything that does not
// compare equal to 0 (NaN included; -0 counts as 0).
inline bool ScurveIsSet(const Parameter& p) { return !(p.Scurve == 0.0); }

#endif  // TURVEK_FRONT_PARAMETER_H_
