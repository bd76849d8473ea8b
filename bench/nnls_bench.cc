// Cost of the NNLS start of a 2D inversion as the grid grows.
//
// The problem is the one a 2D run hands the solver: the combined compressed
// kernel of a T1 (inversion recovery, 30 log-spaced times) and a T2 (CPMG,
// 200 echoes) kernel, each cut at the default sfactor, and the compressed
// data of a two-peak map with a little deterministic noise. The grid is
// 50^2, 100^2 or 200^2 points (N = 2,500, 10,000, 40,000); M is the product
// of the kept singular values of the two axes. Counters:
//   M, N       the compressed problem's size
//   passive    the columns with a positive amplitude at the solution
//   mode       the solver's outcome (1 solved)
// Each timed call solves fresh copies of K and m; the copies are not timed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/ilt.h"
#include "engine/matrix.h"
#include "front/parameter.h"
#include "nnls/nnls.h"

namespace {

struct BenchProblem {
  Matrix K, m;
};

BenchProblem MakeProblem(int grid) {
  Matrix TX, TY, t1, t2, K1, K2;
  MakeKspace(1e-4, 10.0, grid, TX, "log");
  MakeKspace(1e-4, 10.0, grid, TY, "log");
  MakeKspace(1e-3, 5.0, 30, t1, "log");
  MakeKspace(2e-3, 0.4, 200, t2, "linear");
  MakeKernel(t1, TX, "T1", K1);
  MakeKernel(t2, TY, "T2", K2);

  Matrix F;
  F.Allocate(grid, grid);
  F.at(grid / 3, grid / 2) = 1.0;
  F.at(2 * grid / 3, grid / 4) = 0.5;
  Matrix W, Iexp;
  MultiplyMatrix(K1, F, W, "N", "N");
  MultiplyMatrix(W, K2, Iexp, "N", "T");
  for (std::size_t i = 0; i < Iexp.data.size(); ++i) Iexp.data[i] += 0.005 * std::sin(12.9898 * i);

  // Compress2D prints the run's size lines; keep them off the report.
  Parameter p;
  SetParameter(&p);
  BenchProblem pr;
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
  Compress2D(K1, K2, Iexp, &p, pr.K, pr.m);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return pr;
}

const BenchProblem& Problem(int grid) {
  static int cached_grid = -1;
  static BenchProblem cached;
  if (cached_grid != grid) {
    cached = MakeProblem(grid);
    cached_grid = grid;
  }
  return cached;
}

void BM_NnlsStart(benchmark::State& state) {
  const int grid = static_cast<int>(state.range(0));
  const BenchProblem& pr = Problem(grid);
  const int M = pr.K.rows, N = pr.K.cols;
  std::vector<double> a, b, x(N), w(N), zz(M);
  std::vector<int> index(N);
  double rnorm = 0.0;
  int mode = 0;
  for (auto _ : state) {
    state.PauseTiming();
    a = pr.K.data;
    b = pr.m.data;
    state.ResumeTiming();
    nnls_c(a.data(), &M, &M, &N, b.data(), x.data(), &rnorm, w.data(), zz.data(), index.data(),
           &mode);
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["M"] = M;
  state.counters["N"] = N;
  state.counters["passive"] =
      static_cast<double>(std::count_if(x.begin(), x.end(), [](double v) { return v > 0.0; }));
  state.counters["mode"] = mode;
}

BENCHMARK(BM_NnlsStart)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
