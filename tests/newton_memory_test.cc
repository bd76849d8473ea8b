// Work storage of the BRD solve on a wide grid: a 2D grid easily has tens of
// thousands of points, and anything of N x N doubles would not fit. This is
// its own executable because it replaces the global operator new.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/alpha_loop.h"
#include "engine/brd_newton.h"
#include "engine/matrix.h"
#include "front/input.h"
#include "front/parameter.h"
#include "tests/largest_alloc.h"
#include "tests/test_util.h"

namespace {

using test_util::Count;

constexpr int kM = 6;
constexpr int kN = 20000;
// N x N doubles would be 3.2 GB; M x N doubles are under 1 MB.
constexpr std::size_t kSquareBytes = static_cast<std::size_t>(kN) * kN * sizeof(double);
constexpr std::size_t kWideBytes = static_cast<std::size_t>(kM) * kN * sizeof(double);

Matrix RandomPositive(int rows, int cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.01, 1.0);
  Matrix k;
  k.Allocate(rows, cols);
  for (double& v : k.data) v = u(gen);
  return k;
}

// m = K f for a sparse nonnegative f, so the data come from a feasible
// distribution.
Matrix DataOf(const Matrix& K) {
  Matrix m;
  m.Allocate(K.rows, 1);
  for (int j = 0; j < K.cols; j += 997) {
    for (int i = 0; i < K.rows; ++i) m.data[i] += 0.05 * K.at(i, j);
  }
  return m;
}

struct Measured {
  std::string out;
  std::size_t largest = 0;  // bytes of the largest single allocation
};

// Runs `call` with standard output captured, noting its largest allocation.
Measured Measure(const std::function<void()>& call) {
  Measured r;
  g_largest_alloc = 0;
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.largest = g_largest_alloc.load();
  return r;
}

// K H is the one M x N work array; nothing may come near N x N.
void ExpectNoSquareAllocation(std::size_t largest) {
  EXPECT_LT(largest, kSquareBytes / 1000) << "largest allocation " << largest << " bytes";
  EXPECT_LE(largest, 2 * kWideBytes) << "largest allocation " << largest << " bytes";
}

TEST(NewtonMemory, CounterSeesVectorStorage) {
  g_largest_alloc = 0;
  { std::vector<double> probe(12345); }
  EXPECT_GE(g_largest_alloc.load(), 12345 * sizeof(double));
}

TEST(NewtonMemory, SolveOnAWideGridAllocatesNothingNearNSquared) {
  const Matrix K = RandomPositive(kM, kN, 11);
  const Matrix m = DataOf(K);
  std::vector<double> A(static_cast<std::size_t>(kM) * kM, 0.0);
  for (int i = 0; i < kM; ++i) A[i + i * kM] = 1.0;
  std::vector<double> c(kM, 0.0);
  std::vector<double> h(kN, -7.0);
  Parameter p;
  SetParameter(&p);
  p.newton_loop_max = 40;

  const int M = kM, N = kN;
  const Measured r = Measure(
      [&] { BRDnewton_modify(K.ptr(), m.ptr(), A.data(), c.data(), h.data(), p, &M, &N); });
  ExpectNoSquareAllocation(r.largest);

  // It really iterated over the whole grid: several accepted passes, and the
  // active set rewritten for every grid point.
  EXPECT_GE(Count(r.out, " chi: "), 2) << r.out;
  int active = 0, inactive = 0;
  for (double v : h) {
    active += v == 1.0;
    inactive += v == 0.0;
  }
  EXPECT_GT(active, 0);
  EXPECT_EQ(active + inactive, kN);
  for (double v : c) EXPECT_TRUE(std::isfinite(v));
}

TEST(NewtonMemory, NothingIsAllocatedInsideThePasses) {
  // The same call with a pass limit of 0 (one pass) and of 40 (many passes)
  // makes the same number of allocations: all of them at entry.
  const Matrix K = RandomPositive(kM, kN, 11);
  const Matrix m = DataOf(K);
  std::vector<double> A(static_cast<std::size_t>(kM) * kM, 0.0);
  for (int i = 0; i < kM; ++i) A[i + i * kM] = 1.0;
  Parameter p;
  SetParameter(&p);
  const int M = kM, N = kN;

  struct Run {
    std::size_t allocations = 0;
    std::string out;
  };
  const auto run = [&](int loop_max) {
    p.newton_loop_max = loop_max;
    std::vector<double> c(kM, 0.0);
    std::vector<double> h(kN, -7.0);
    Run r;
    r.out = Measure([&] {
              const std::size_t before = g_alloc_count.load();
              BRDnewton_modify(K.ptr(), m.ptr(), A.data(), c.data(), h.data(), p, &M, &N);
              r.allocations = g_alloc_count.load() - before;
            }).out;
    return r;
  };
  const Run one = run(0);
  const Run many = run(40);
  EXPECT_EQ(Count(one.out, " chi: "), 1) << one.out;
  EXPECT_GE(Count(many.out, " chi: "), 3) << many.out;
  EXPECT_GT(one.allocations, 0u);
  EXPECT_EQ(many.allocations, one.allocations);
}

TEST(NewtonMemory, AlphaLoopOnAWideGridAllocatesNothingNearNSquared) {
  struct Case {
    const char* name;
    int dimension;
    int r1, c1, r2, c2;  // uncompressed kernels; c1 * c2 = N in 2D
  };
  const Case cases[] = {
      {"2D", 2, 20, 100, 16, 200},
      {"1D", 1, 30, kN, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Matrix K = RandomPositive(kM, kN, 21);
    const Matrix m = DataOf(K);
    const Matrix K1 = RandomPositive(tc.r1, tc.c1, 22);
    Matrix K2;
    InputData d;
    if (tc.dimension == 2) {
      K2 = RandomPositive(tc.r2, tc.c2, 23);
      d.Iexp = RandomPositive(tc.r1, tc.r2, 24);
    } else {
      d.Iexp = RandomPositive(tc.r1, 1, 24);
    }
    Parameter p;
    SetParameter(&p);
    p.dimension = tc.dimension;
    p.alpha = 1.0;
    p.Atype = 0;
    p.alpha_tol = 0.0;  // run every pass up to the limit
    p.alpha_loop_max = 3;
    p.newton_loop_max = 4;
    std::vector<double> f(kN, 0.0);

    const Measured r = Measure([&] { BRDAlphaLoop(K, m, &p, f, K1, K2, d); });
    ExpectNoSquareAllocation(r.largest);

    // Every alpha pass solved on the whole grid and produced a distribution.
    EXPECT_GE(Count(r.out, "c_norm = "), 2) << r.out;
    EXPECT_NE(r.out.find("Iteration reached maximum alpha loop.\n"), std::string::npos) << r.out;
    int positive = 0, negative = 0;
    for (double v : f) {
      positive += v > 0.0;
      negative += v < 0.0;
    }
    EXPECT_GT(positive, 0);
    EXPECT_EQ(negative, 0);
    EXPECT_TRUE(std::isfinite(p.alpha_opt));
  }
}

}  // namespace
