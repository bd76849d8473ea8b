// The solver works on several columns at once and forms the dual vector
// while it reflects the columns; none of that may change a single bit. Each
// problem is solved by the solver and by the plain routine kept in
// nnls_reference.cc, and everything either leaves behind is compared
// bitwise (any NaN equals any NaN). The rare ends of the work the solver
// holds back are counted, so that the cases are seen to reach them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nnls/nnls.h"
#include "nnls/nnls_internal.h"
#include "tests/nnls_problem.h"
#include "tests/nnls_reference.h"

namespace {

struct Problem {
  int m = 0;
  int n = 0;
  int mda = 0;
  std::vector<double> a;  // mda x n
  std::vector<double> b;
};

struct Outcome {
  int ret = -1;
  int mode = -1;
  double rnorm = 0.0;
  std::vector<double> a, b, x, w, zz;
  std::vector<int> index;
  std::string out;
};

// solve takes the arguments of nnls_c.
template <typename Solver>
Outcome Solve(Solver solve, const Problem& p) {
  Outcome o;
  o.a = p.a;
  o.b = p.b;
  // Outputs start as garbage that the solver must overwrite the same way.
  o.x.assign(p.n, -3.5);
  o.w.assign(p.n, 7.25);
  o.zz.assign(p.m, -1.75);
  o.index.assign(p.n, -9);
  o.rnorm = 99.0;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  o.ret = solve(o.a.data(), &p.mda, &p.m, &p.n, o.b.data(), o.x.data(), &o.rnorm, o.w.data(),
                o.zz.data(), o.index.data(), &o.mode);
  std::fflush(stdout);
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

bool SameBits(double u, double v) {
  if (std::isnan(u) && std::isnan(v)) return true;
  return std::memcmp(&u, &v, sizeof u) == 0;
}

// The first position where the two differ, or -1.
long FirstDifference(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!SameBits(got[i], want[i])) return static_cast<long>(i);
  }
  return -1;
}

void ExpectSameBits(const std::vector<double>& got, const std::vector<double>& want,
                    const char* what) {
  const long i = FirstDifference(got, want);
  if (i < 0) return;
  ADD_FAILURE() << what << " differs first at " << i << ": " << got[i] << " vs " << want[i]
                << " (" << got.size() << " and " << want.size() << " entries)";
}

// ---------------------------------------------------------------------------
// Problem makers. Doubles come straight from the engine's bits, so the cases
// do not depend on a library's distributions.

class Bits {
 public:
  explicit Bits(std::uint64_t seed) : gen_(seed) {}
  double Unit() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }  // [0, 1)
  double Signed() { return 2.0 * Unit() - 1.0; }                           // [-1, 1)
  int Below(int k) { return static_cast<int>(gen_() % static_cast<std::uint64_t>(k)); }

 private:
  std::mt19937_64 gen_;
};

Problem Shape(int m, int n, int mda = 0) {
  Problem p;
  p.m = m;
  p.n = n;
  p.mda = mda > 0 ? mda : m;
  p.a.assign(static_cast<std::size_t>(p.mda) * n, 0.0);
  p.b.assign(m, 0.0);
  return p;
}

double& At(Problem& p, int i, int j) { return p.a[i + static_cast<std::size_t>(j) * p.mda]; }

// Entries in [-1, 1) (or [0, 1) when positive), right-hand side in [-1, 1).
Problem Uniform(std::uint64_t seed, int m, int n, bool positive) {
  Bits r(seed);
  Problem p = Shape(m, n);
  for (double& v : p.a) v = positive ? r.Unit() : r.Signed();
  for (double& v : p.b) v = r.Signed();
  return p;
}

// A = L R with L m x k and R k x n: rank k below both sizes.
Problem RankDeficient(std::uint64_t seed, int m, int n, int k) {
  Bits r(seed);
  std::vector<double> L(static_cast<std::size_t>(m) * k), R(static_cast<std::size_t>(k) * n);
  for (double& v : L) v = r.Signed();
  for (double& v : R) v = r.Unit();
  Problem p = Shape(m, n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int q = 0; q < k; ++q) s += L[i + q * m] * R[q + j * k];
      At(p, i, j) = s;
    }
  }
  for (double& v : p.b) v = r.Signed();
  return p;
}

// Columns drawn from a few distinct ones, so dual entries tie exactly, and
// the right-hand side in their span plus a little.
Problem Ties(std::uint64_t seed, int m, int n) {
  Bits r(seed);
  const int distinct = 5;
  std::vector<double> base(static_cast<std::size_t>(m) * distinct);
  for (double& v : base) v = r.Unit();
  Problem p = Shape(m, n);
  for (int j = 0; j < n; ++j) {
    const int c = r.Below(distinct);
    for (int i = 0; i < m; ++i) At(p, i, j) = base[i + c * m];
  }
  for (int i = 0; i < m; ++i) p.b[i] = base[i] - 0.5 * base[i + m] + 0.01 * r.Signed();
  return p;
}

// Every third column exactly zero (some of them -0), the others uniform.
Problem ZeroColumns(std::uint64_t seed, int m, int n) {
  Problem p = Uniform(seed, m, n, true);
  for (int j = 0; j < n; j += 3) {
    for (int i = 0; i < m; ++i) At(p, i, j) = j % 2 == 0 ? 0.0 : -0.0;
  }
  return p;
}

// Columns and rows scaled over many decades: rounding moves columns in and
// out of the passive set, with long runs of the secondary loop.
Problem BadlyScaled(std::uint64_t seed, int m, int n) {
  Bits r(seed);
  std::vector<double> cs(n), rs(m);
  for (double& v : cs) v = std::pow(10.0, 12.0 * r.Unit() - 6.0);
  for (double& v : rs) v = std::pow(10.0, 6.0 * r.Unit() - 3.0);
  Problem p = Shape(m, n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) At(p, i, j) = r.Signed() * cs[j] * rs[i];
  }
  for (double& v : p.b) v = r.Signed();
  return p;
}

// Uniform entries stored with a stride above m; the padding is NaN.
Problem Padded(std::uint64_t seed, int m, int n, int mda) {
  const Problem u = Uniform(seed, m, n, false);
  Problem p = Shape(m, n, mda);
  for (double& v : p.a) v = std::numeric_limits<double>::quiet_NaN();
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) At(p, i, j) = u.a[i + static_cast<std::size_t>(j) * m];
  }
  p.b = u.b;
  return p;
}

// A few entries that are not numbers or infinite in otherwise uniform data.
Problem NotFinite(std::uint64_t seed, int m, int n) {
  Problem p = Uniform(seed, m, n, true);
  Bits r(seed + 1);
  const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (int q = 0; q < 3; ++q) At(p, r.Below(m), r.Below(n)) = special[q];
  return p;
}

// The compressed problem of a 2D run.
Problem Compressed2D(int gx, int gy, int nx, int ny, double noise) {
  const CompressedProblem c = MakeCompressedT1T2(gx, gy, nx, ny, noise);
  Problem p = Shape(c.K.rows, c.K.cols);
  p.a = c.K.data;
  p.b = c.m.data;
  return p;
}

// `chain` columns enter one by one without a removal, column 1 first, then
// one more drives column 1's amplitude below zero, and its removal from
// position 1 rotates the `chain` columns after it in one secondary loop.
// Column q <= chain is the unit column q plus small entries in rows
// 2 .. q-1, with b(q) = 1 for q = 1 and in [0.5, 0.9) after: each enters
// by its dual, about b(q), with an amplitude near b(q). Column chain+1 is
// 0.5 e(1) + 0.2 e(chain+1) + 0.1 e(chain+2) against b = 0.6, 0.4 in the
// last two rows: its dual is 0.66 at the start and 0.16 once the others are
// in, and its amplitude 3.2 leaves column 1 with 1 - 0.5 * 3.2 = -0.6.
// Nine columns of negative entries stay active meanwhile (a block of 8 and
// one more) for the held-back work to reach.
Problem LongRemovalChain(std::uint64_t seed, int chain) {
  Bits r(seed);
  const int m = chain + 2;
  const int last = chain;  // the column that forces the removal, from 0
  Problem p = Shape(m, chain + 1 + 9);
  for (int q = 0; q < chain; ++q) {
    At(p, q, q) = 1.0;
    for (int i = 1; i < q; ++i) At(p, i, q) = 0.1 * r.Signed() / chain;
  }
  At(p, 0, last) = 0.5;
  At(p, chain, last) = 0.2;
  At(p, chain + 1, last) = 0.1;
  for (int j = last + 1; j < p.n; ++j) {
    for (int i = 0; i < m; ++i) At(p, i, j) = -0.1 - r.Unit();
  }
  p.b[0] = 1.0;
  for (int i = 1; i < chain; ++i) p.b[i] = 0.5 + 0.4 * r.Unit();
  p.b[chain] = 0.6;
  p.b[chain + 1] = 0.4;
  return p;
}

// The 4 x 5 problem that stops one pass after the iteration limit.
Problem IterationLimit() {
  Problem p = Shape(4, 5);
  p.a = {106.16651208890028,      79343.83378437582,      -0.73179511059612845,
         23493.312238582304,      0.00036239066937318148, -0.66062151640993172,
         0.00023217125992219839,  727116.58116589417,     0.0058423991800725592,
         -0.0015952002420746231,  1.1908736068384958e-06, -1.0208861542435293e-05,
         -398.48466245562014,     -1138896.2236928018,    -0.00037289436741478796,
         -7244210.3193342816,     -2.8013926577589674e-08, 253792.6132839997,
         0.0053883923390542271,   165938.33941566534};
  p.b = {0.037573166374276434, 0.20192658575202049, 0.31625423576870437, 0.11296814822199042};
  return p;
}

// The same problem with rows of zeros below: the rounding that makes it
// cycle is unchanged, but the passive set no longer fills the rows, so W is
// not cleared at the finish and shows the last dual vector formed.
Problem IterationLimitWithRowsLeft() {
  const Problem small = IterationLimit();
  Problem p = Shape(7, small.n);
  for (int j = 0; j < small.n; ++j) {
    for (int i = 0; i < small.m; ++i) At(p, i, j) = small.a[i + j * small.m];
  }
  for (int i = 0; i < small.m; ++i) p.b[i] = small.b[i];
  return p;
}

// Paths of the held-back work that a case must reach, as bits.
enum Reaches {
  kFullListFlush = 1,           // the list of rotations fills up
  kLimitWithWorkHeld = 2,       // the iteration limit comes with work held back
  kLimitWithRotationsHeld = 4,  // ... and rotations among it
};

struct Case {
  std::string name;
  std::function<Problem()> make;
  int expected_mode;
  int reaches = 0;
};

// Column counts straddle the block width of 8 so that the remainder path
// runs too.
std::vector<Case> Cases() {
  std::vector<Case> c = {
      {"tall_40x10", [] { return Uniform(1, 40, 10, false); }, 1},
      {"tall_positive_60x23", [] { return Uniform(2, 60, 23, true); }, 1},
      {"square_17x17", [] { return Uniform(3, 17, 17, false); }, 1},
      {"wide_12x61", [] { return Uniform(4, 12, 61, false); }, 1},
      {"wide_positive_30x403", [] { return Uniform(5, 30, 403, true); }, 1},
      {"wide_3x9", [] { return Uniform(6, 3, 9, false); }, 1},
      {"one_row_1x19", [] { return Uniform(7, 1, 19, true); }, 1},
      {"one_column_9x1", [] { return Uniform(8, 9, 1, false); }, 1},
      {"rank_3_of_20x50", [] { return RankDeficient(9, 20, 50, 3); }, 1},
      {"rank_7_of_10x35", [] { return RankDeficient(10, 10, 35, 7); }, 1},
      {"ties_15x40", [] { return Ties(11, 15, 40); }, 1},
      {"ties_8x17", [] { return Ties(12, 8, 17); }, 1},
      {"zero_columns_14x33", [] { return ZeroColumns(13, 14, 33); }, 1},
      {"zero_rhs_6x20",
       [] {
         Problem p = Uniform(14, 6, 20, true);
         for (double& v : p.b) v = 0.0;
         return p;
       },
       1},
      {"stride_above_rows_9x26", [] { return Padded(15, 9, 26, 13); }, 1},
      {"not_finite_10x30", [] { return NotFinite(16, 10, 30); }, 1},
      // Removals deep in a large passive set, with long chains of rotations.
      {"many_rotations_150x200", [] { return Uniform(31, 150, 200, false); }, 1},
      {"iteration_limit_4x5", [] { return IterationLimit(); }, 3},
      {"iteration_limit_rows_left_7x5", [] { return IterationLimitWithRowsLeft(); }, 3,
       kLimitWithWorkHeld},
      {"compressed_2d_12x12", [] { return Compressed2D(12, 12, 30, 200, 0.005); }, 1},
      {"compressed_2d_30x30", [] { return Compressed2D(30, 30, 30, 200, 0.005); }, 1},
      // Without noise the broad peaks leave the solver cycling until its
      // iteration limit.
      {"compressed_2d_noiseless_limit_20x25", [] { return Compressed2D(20, 25, 24, 64, 0.0); }, 3,
       kLimitWithWorkHeld | kLimitWithRotationsHeld},
  };
  // One removal that makes one rotation more than the list holds, whatever
  // its capacity.
  const Problem chained = LongRemovalChain(41, nnls_internal::kMaxPendingRotations + 1);
  c.push_back({"removal_chain_past_full_list_" + std::to_string(chained.m) + "x" +
                   std::to_string(chained.n),
               [chained] { return chained; }, 1, kFullListFlush});
  // Badly scaled problems run many passes of the secondary loop, with
  // removals after most entries.
  for (std::uint64_t seed : {101u, 102u, 103u, 104u, 105u, 106u}) {
    const int m = 6 + static_cast<int>(seed % 5) * 3;
    const int n = 3 * m + static_cast<int>(seed % 7);
    c.push_back({"badly_scaled_" + std::to_string(m) + "x" + std::to_string(n) + "_seed" +
                     std::to_string(seed),
                 [seed, m, n] { return BadlyScaled(seed, m, n); }, 0});
  }
  return c;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NnlsIdentity : public testing::TestWithParam<Case> {};

void ExpectSameOutcome(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.ret, want.ret);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_TRUE(SameBits(got.rnorm, want.rnorm)) << got.rnorm << " vs " << want.rnorm;
  ExpectSameBits(got.x, want.x, "X");
  ExpectSameBits(got.w, want.w, "W");
  EXPECT_EQ(got.index, want.index);
  ExpectSameBits(got.a, want.a, "A");
  ExpectSameBits(got.b, want.b, "B");
  ExpectSameBits(got.zz, want.zz, "ZZ");
  EXPECT_EQ(got.out, want.out);
}

TEST_P(NnlsIdentity, SameBitsAsPlainRoutine) {
  const Case& c = GetParam();
  const Problem p = c.make();
  const Outcome want = Solve(nnls_reference::nnls_c, p);
  if (c.expected_mode != 0) {
    EXPECT_EQ(want.mode, c.expected_mode) << "the case no longer exercises what it should";
  }
  {
    SCOPED_TRACE("nnls_c");
    ExpectSameOutcome(Solve(nnls_c, p), want);
  }
  nnls_internal::HeldBackCounts counts;
  {
    SCOPED_TRACE("counting");
    ExpectSameOutcome(
        Solve([&counts](auto... args) { return nnls_internal::nnls_counting(args..., &counts); },
              p),
        want);
  }
  if (c.reaches & kFullListFlush) {
    EXPECT_GT(counts.full_list_flushes, 0) << "the list of rotations never filled up";
  }
  if (c.reaches & kLimitWithWorkHeld) {
    EXPECT_GT(counts.limits_with_work_held, 0) << "no work was held back at the iteration limit";
  }
  if (c.reaches & kLimitWithRotationsHeld) {
    EXPECT_GT(counts.rotations_held_at_limit, 0) << "no rotation was held back at the limit";
  }
}

INSTANTIATE_TEST_SUITE_P(Problems, NnlsIdentity, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
