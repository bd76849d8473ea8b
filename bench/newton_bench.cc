// Cost of the BRD Newton solve and of the BRD alpha loop as the grid grows.
//
// The compressed problem has M = 30 rows (6 x 5 kept singular values of two
// exponential kernels on 64-point time axes) and N = 50^2, 100^2 or 200^2
// distribution entries. Counters:
//   passes          Newton passes per call (a Newton call that stalls runs to
//                   newton_loop_max; those passes count too)
//   time_per_pass   seconds per Newton pass
//   heap_peak_MB    largest heap growth during one call (operator new)
//   maxrss_MB       the process's peak resident size so far (monotone)
//   active          (Newton solve) columns with (K^T c)_j > 0 in the last pass,
//                   the ones that enter K H K^T
// The progress lines are written to a scratch file, not to the terminal.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/alpha_loop.h"
#include "engine/brd_newton.h"
#include "engine/ilt.h"
#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"

// ---------------------------------------------------------------------------
// Heap accounting: every operator new carries its size in a 16-byte header.

namespace {
std::atomic<long long> g_heap_now{0};
std::atomic<long long> g_heap_peak{0};

void* CountedAlloc(std::size_t n) {
  void* raw = std::malloc(n + 16);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = n;
  const long long now = g_heap_now.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(raw) + 16;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - 16;
  g_heap_now.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(raw)));
  std::free(raw);
}
}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

// ---------------------------------------------------------------------------
// Test problem.

struct BenchProblem {
  Matrix K1, K2, K, m;
  InputData d;
};

// The first r rows of S V^T and the first r columns of U of a kernel.
void Truncate(const Matrix& kernel, int r, Matrix& Kc, Matrix& Ur) {
  Matrix U, S, Vt;
  SvdCompress(kernel, U, S, Vt, 0.0);
  Kc.Allocate(r, kernel.cols);
  for (int j = 0; j < kernel.cols; ++j) {
    for (int i = 0; i < r; ++i) Kc.at(i, j) = S.at(i, i) * Vt.at(i, j);
  }
  Ur.Allocate(kernel.rows, r);
  for (int j = 0; j < r; ++j) {
    for (int i = 0; i < kernel.rows; ++i) Ur.at(i, j) = U.at(i, j);
  }
}

BenchProblem MakeProblem(int grid) {
  BenchProblem pr;
  const int points = 64;
  Matrix TX, TY;
  MakeKspace(1e-4, 10.0, grid, TX, "log");
  MakeKspace(1e-4, 10.0, grid, TY, "log");
  MakeKspace(1e-3, 3.0, points, pr.d.t1, "log");
  MakeKspace(1e-3, 3.0, points, pr.d.t2, "log");
  MakeKernel(pr.d.t1, TX, "T1", pr.K1);
  MakeKernel(pr.d.t2, TY, "T2", pr.K2);

  // Signal of two peaks plus a little deterministic noise.
  Matrix F;
  F.Allocate(grid, grid);
  F.at(grid / 3, grid / 2) = 1.0;
  F.at(2 * grid / 3, grid / 4) = 0.5;
  Matrix W;
  MultiplyMatrix(pr.K1, F, W, "N", "N");
  MultiplyMatrix(W, pr.K2, pr.d.Iexp, "N", "T");
  for (std::size_t i = 0; i < pr.d.Iexp.data.size(); ++i) {
    pr.d.Iexp.data[i] += 0.01 * std::sin(12.9898 * i);
  }

  Matrix K1c, U1, K2c, U2;
  Truncate(pr.K1, 6, K1c, U1);
  Truncate(pr.K2, 5, K2c, U2);
  Kronecker(K1c, K2c, pr.K);
  Matrix Q, Mc;
  MultiplyMatrix(U1, pr.d.Iexp, Q, "T", "N");
  MultiplyMatrix(Q, U2, Mc, "N", "N");
  Lexicographic(Mc, pr.m);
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

// ---------------------------------------------------------------------------
// Progress lines go to a scratch file while the benchmark body runs.

class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  void Clear() {
    std::fflush(stdout);
    if (ftruncate(fileno(file_), 0) != 0) std::abort();
    lseek(fileno(file_), 0, SEEK_SET);
  }
  // Newton passes in what was written since Clear(): the pass number of the
  // last progress line of each Newton call, or loop_max + 1 for a call that
  // ended at its pass limit (its last, rejected passes print nothing).
  long Passes(int loop_max) {
    std::fflush(stdout);
    std::string text;
    char buf[4096];
    lseek(fileno(file_), 0, SEEK_SET);
    ssize_t got;
    while ((got = read(fileno(file_), buf, sizeof buf)) > 0) text.append(buf, got);
    long total = 0;
    int last = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      if (line.find(" chi: ") != std::string::npos) {
        const int pass = std::atoi(line.c_str());
        if (pass <= last) total += last;
        last = pass;
      } else if (line == "Iteration reached maximum newton loop.") {
        last = loop_max + 1;
      }
      pos = end + 1;
    }
    return total + last;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

double MaxRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

void Report(benchmark::State& state, double passes, long long heap_peak) {
  state.counters["passes"] = passes;
  state.counters["time_per_pass"] = benchmark::Counter(
      passes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["heap_peak_MB"] = heap_peak / 1048576.0;
  state.counters["maxrss_MB"] = MaxRssMB();
  state.counters["N"] = state.range(0) * state.range(0);
}

// One Newton solve for alpha = 1 from c = m / alpha, to convergence.
void BM_NewtonSolve(benchmark::State& state) {
  const int grid = static_cast<int>(state.range(0));
  const BenchProblem& pr = Problem(grid);
  const int M = pr.K.rows, N = pr.K.cols;
  Parameter p;
  SetParameter(&p);
  std::vector<double> A(static_cast<std::size_t>(M) * M, 0.0);
  for (int i = 0; i < M; ++i) A[i + i * M] = 1.0;
  std::vector<double> h(N, 0.0), c(M);
  long passes = 0;
  long long heap_peak = 0;
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    quiet.Clear();
    for (int i = 0; i < M; ++i) c[i] = pr.m.data[i];
    const long long base = g_heap_now.load();
    g_heap_peak.store(base);
    state.ResumeTiming();
    benchmark::DoNotOptimize(BRDnewton_modify(pr.K.ptr(), pr.m.ptr(), A.data(), c.data(),
                                              h.data(), p, &M, &N));
    state.PauseTiming();
    passes = quiet.Passes(p.newton_loop_max);
    heap_peak = g_heap_peak.load() - base;
    state.ResumeTiming();
  }
  Report(state, static_cast<double>(passes), heap_peak);
  int active = 0;
  for (double v : h) active += v == 1.0;
  state.counters["active"] = active;
}

// The whole alpha loop (rule 0, default tolerances, at most 50 alpha passes)
// from f = 0 and alpha = 1.
void BM_AlphaLoop(benchmark::State& state) {
  const int grid = static_cast<int>(state.range(0));
  const BenchProblem& pr = Problem(grid);
  Parameter p;
  SetParameter(&p);
  p.dimension = 2;
  p.alpha = 1.0;
  p.alpha_loop_max = 50;
  std::vector<double> f;
  long passes = 0;
  long long heap_peak = 0;
  int alpha_passes = 0;
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    quiet.Clear();
    f.assign(pr.K.cols, 0.0);
    p.alpha_loop_count = 0;
    const long long base = g_heap_now.load();
    g_heap_peak.store(base);
    state.ResumeTiming();
    BRDAlphaLoop(pr.K, pr.m, &p, f, pr.K1, pr.K2, pr.d);
    state.PauseTiming();
    passes = quiet.Passes(p.newton_loop_max);
    heap_peak = g_heap_peak.load() - base;
    alpha_passes = p.alpha_loop_count;
    state.ResumeTiming();
  }
  Report(state, static_cast<double>(passes), heap_peak);
  state.counters["alpha_passes"] = alpha_passes;
}

BENCHMARK(BM_NewtonSolve)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlphaLoop)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
