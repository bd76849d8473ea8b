// Cost of the NNLS start of a 2D inversion as the grid grows.
//
// The problem is the one a 2D run hands the solver (tests/nnls_problem.h):
// the combined compressed kernel of a T1 kernel on 30 recovery times and a
// T2 kernel on 200 echoes, each cut at the default sfactor, and the
// compressed data of a two-peak map. The grid is 50^2, 100^2 or 200^2 points
// (N = 2,500, 10,000, 40,000); M is the product of the kept singular values
// of the two axes. Counters:
//   M, N       the compressed problem's size
//   passive    the columns with a positive amplitude at the solution
//   mode       the solver's outcome (1 solved)
// Each timed call solves fresh copies of K and m; the copies are not timed.
// Besides mean, median and spread, the repetitions report their minimum,
// the figure least disturbed by other work on the machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "nnls/nnls.h"
#include "tests/nnls_problem.h"

namespace {

void BM_NnlsStart(benchmark::State& state) {
  const int grid = static_cast<int>(state.range(0));
  const CompressedProblem pr = MakeCompressedT1T2(grid, grid, 30, 200, 0.005);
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

BENCHMARK(BM_NnlsStart)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });

}  // namespace

BENCHMARK_MAIN();
