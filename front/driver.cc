#include "front/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/alpha_loop.h"
#include "engine/fatal.h"
#include "engine/ilt.h"
#include "engine/matrix.h"
#include "front/command.h"
#include "front/console.h"
#include "front/input.h"
#include "front/output.h"
#include "front/parameter.h"
#include "front/result_set.h"
#include "front/signal_scale.h"

#ifndef TURVEK_VERSION
#define TURVEK_VERSION "unknown"
#endif

void Copyright() {
  const std::string rule(70, '-');
  std::printf("\n");
  std::printf("%s\n", rule.c_str());
  std::printf("  turvek %s - 1D/2D inverse Laplace transform (SVD compression, BRD)\n",
              TURVEK_VERSION);
  std::printf("\n");
  std::printf("%s\n", rule.c_str());
  std::printf("\n");
}

int RunTurvek(int argc, char** argv) {
  Copyright();

  Parameter p;
  SetParameter(&p);
  SetArgment(argc, argv, &p);

  // Both grids in every run, so a bad grid keyword is reported before any
  // data file is opened.
  Matrix TX;
  Matrix TY;
  MakeKspace(p.TXmin, p.TXmax, p.TXnum, TX, p.TXspace);
  MakeKspace(p.TYmin, p.TYmax, p.TYnum, TY, p.TYspace);

  // Only two roads exist; any other value would leave the compressed
  // problem unformed for every later stage.
  if (p.dimension != 1 && p.dimension != 2) {
    throw FatalError("Dimension " + std::to_string(p.dimension) +
                     " is not supported: use --dimension=1 or --dimension=2.\n");
  }

  // Result files that cannot be written, or that would overwrite the data,
  // are refused before any work; the results are replaced together at the end.
  ResultSet results(p);

  InputData d;
  if (p.dimension == 2) {
    SetDataSize(&p, &d);
    ReadData(&p, &d);
  } else {
    ReadData1D(&p, &d);
  }
  RequireInvertibleSignal(p, d);
  Confirm(p, d);
  // From here to the simulation the signal may be in a scaled unit.
  const SignalScale scale = ScaleSignal(&p, &d);

  std::puts("Making kernel...");
  Matrix K1;
  Matrix K2;
  Matrix K;
  Matrix m;
  MakeKernel(d.t1, TX, p.TXtype, K1);
  RequireFiniteKernel(K1, d.t1, TX, "K1", "TX");
  if (p.dimension == 2) {
    MakeKernel(d.t2, TY, p.TYtype, K2);
    RequireFiniteKernel(K2, d.t2, TY, "K2", "TY");
    Compress2D(K1, K2, d.Iexp, &p, K, m);
  } else {
    Compress1D(K1, d.Iexp, &p, K2, K, m);  // sets K2.cols to 1
  }

  std::puts("Calculating initial F using NNLS... ");
  std::vector<double> f(static_cast<std::size_t>(K.cols), 0.0);
  std::vector<double> baseline(static_cast<std::size_t>(K2.cols), 0.0);
  Calcf0(K, m, f);

  if (ScurveIsSet(p)) {
    std::puts("Start S-curve routine...");
    ScurveAlphaLoop(K, m, &p, f, K1, K2, d);
  } else {
    std::puts("Start BRD routine...");
    BRDAlphaLoop(K, m, &p, f, K1, K2, d);
  }

  std::puts("Output results...");
  Matrix Isim;
  if (p.dimension == 2) {
    CalcSim(K1, K2, f, baseline, Isim, d, &p);
  } else {
    CalcSim1D(K1, f, baseline, Isim, d, &p);
  }
  RestoreUnit(scale, &p, &d, f, baseline, Isim);
  // An alpha too small for the data, or results beyond the largest double
  // once back in the data's unit, leave inf or NaN: the run fails rather
  // than write them.
  RequireFiniteResults(p, TX, TY, f, baseline, d, Isim);
  if (p.dimension == 2) {
    OutputDistr(p, TX, TY, f, baseline, results);
    OutputDecay(p, d, Isim, results);
  } else {
    OutputDistr1D(p, TX, f, baseline, results);
    OutputDecay1D(p, d, Isim, results);
  }
  results.Commit();

  Copyright();
  // The run is done, but a console that was lost in part is a failure too.
  std::fflush(stdout);
  if (const int err = ConsoleError()) {
    // With --output=- the results went there too, whole: only what came
    // after them was lost.
    const char* results =
        p.basename == "-" ? "the results on it are whole." : "the result files are written.";
    std::fprintf(stderr, "Cannot write the console to standard output: %s; %s\n",
                 std::strerror(err), results);
    return 1;
  }
  return 0;
}
