// The check before the result files: every number they would print must be
// finite, and the first one that is not is named. Small hand-made result
// sets, one figure spoiled per case.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine/fatal.h"
#include "engine/matrix.h"
#include "front/input.h"
#include "front/output.h"
#include "front/parameter.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A sound result set: 2 x 3 grid (TX 0.01, 0.1; TY 0.1, 1, 10) and 2 x 2
// data points (t1 0.01, 0.02; t2 0.001, 0.002), or in 1D the TX grid and
// the two t1 times.
struct Results {
  Parameter p;
  Matrix TX, TY;
  std::vector<double> f, baseline;
  InputData d;
  Matrix Isim;

  explicit Results(int dimension) {
    SetParameter(&p);
    p.dimension = dimension;
    p.TYnum = 3;
    p.alpha_opt = 0.5;
    p.sigma_opt = 0.01;
    TX.Allocate(2, 1);
    TX.data = {0.01, 0.1};
    TY.Allocate(3, 1);
    TY.data = {0.1, 1, 10};
    d.t1.Allocate(2, 1);
    d.t1.data = {0.01, 0.02};
    const int n2 = dimension == 2 ? 2 : 1;
    d.t2.Allocate(n2, 1);
    d.t2.data.assign(n2, 0.001);
    if (n2 == 2) d.t2.data[1] = 0.002;
    d.Iexp.Allocate(2, n2);
    Isim.Allocate(2, n2);
    for (std::size_t k = 0; k < d.Iexp.data.size(); ++k) {
      d.Iexp.data[k] = 1.0 - 0.1 * k;
      Isim.data[k] = 0.99 - 0.1 * k;
    }
    f = dimension == 2 ? std::vector<double>{0, 0.2, 0.1, 0.3, 0.05, 0}
                       : std::vector<double>{0.2, 0.4};
    baseline.assign(dimension == 2 ? 3 : 1, 0.0);
  }
};

struct FiniteCase {
  const char* name;
  int dimension;
  std::function<void(Results&)> spoil;
  std::string expected;  // the start of the message; empty: the set passes
};

void PrintTo(const FiniteCase& c, std::ostream* os) { *os << c.name; }

class FiniteResults : public testing::TestWithParam<FiniteCase> {};

TEST_P(FiniteResults, FirstBadFigureNamed) {
  const FiniteCase& c = GetParam();
  Results r(c.dimension);
  c.spoil(r);
  if (c.expected.empty()) {
    EXPECT_NO_THROW(RequireFiniteResults(r.p, r.TX, r.TY, r.f, r.baseline, r.d, r.Isim));
    return;
  }
  try {
    RequireFiniteResults(r.p, r.TX, r.TY, r.f, r.baseline, r.d, r.Isim);
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
  }
}

const auto kNothing = [](Results&) {};

// An S-curve run whose search left these lists, Snum entries of them printed.
std::function<void(Results&)> ScurveLists(std::vector<double> alphas, std::vector<double> sigmas,
                                          int snum = 3) {
  return [=](Results& r) {
    r.p.Scurve = 0.2;
    r.p.Snum = snum;
    r.p.alpha_list = alphas;
    r.p.sigma_list = sigmas;
  };
}

std::vector<FiniteCase> Cases() {
  return {
      {"Sound2D", 2, kNothing, ""},
      {"Sound1D", 1, kNothing, ""},
      // Coefficient 0: the baseline prints undivided, so it stays finite.
      {"ZeroDistributionWithBaseline", 2,
       [](Results& r) {
         r.f.assign(6, 0.0);
         r.baseline = {0.5, 0.5, 0.5};
       },
       ""},
      {"AlphaNamedBeforeSigma", 2,
       [](Results& r) {
         r.p.alpha_opt = kInf;
         r.p.sigma_opt = kNan;
       },
       "No results are written: the final alpha (Alpha) is inf, not a finite number. Try a "
       "larger --alpha.\n"},
      {"SigmaNan", 1, [](Results& r) { r.p.sigma_opt = -kNan; },
       "No results are written: the fit's sigma (Sigma) is nan, not a finite number."},
      {"CoefficientInfinite", 2, [](Results& r) { r.f[3] = kInf; },
       "No results are written: the distribution's normalisation coefficient is inf"},
      {"AmplitudeNan", 2, [](Results& r) { r.f[4] = kNan; },
       "No results are written: the amplitude at TX = 0.1, TY = 1 is nan"},
      // Finite, but divided by a tiny coefficient it overflows.
      {"BaselineOverflowsWhenDivided", 1,
       [](Results& r) {
         r.f = {1e-300, 0.0};
         r.baseline = {1e10};
       },
       "No results are written: baseline value 1 is inf"},
      {"SimulatedDecayInfinite", 2, [](Results& r) { r.Isim.at(1, 0) = -kInf; },
       "No results are written: the simulated decay (Isim) at t1 = 0.02, t2 = 0.001 is -inf"},
      {"ResidualOverflows", 1,
       [](Results& r) {
         r.d.Iexp.data[1] = 1e308;
         r.Isim.data[1] = -1e308;
       },
       "No results are written: the residual (Iexp - Isim) at t1 = 0.02 is inf"},
      {"ScurveSigmaInfinite", 1, ScurveLists({1, 10, 100}, {1, kInf, 2}),
       "No results are written: the sigma of S-curve entry 2 is inf, not a finite number. Try "
       "other S-curve bounds (--Smin, --Smax).\n"},
      // A residual of 0 has no logarithm, but only the S-curve file of a 2D
      // run prints one.
      {"ScurveZeroSigmaUnwrittenIn1D", 1, ScurveLists({1, 10, 100}, {0, 1, 2}), ""},
      {"ScurveZeroSigmaIn2D", 2, ScurveLists({1, 10, 100}, {1, 0, 2}),
       "No results are written: log10(sigma) of S-curve entry 2 is -inf"},
      // Entries past Snum are not printed.
      {"ScurveEntriesPastSnumIgnored", 2, ScurveLists({1, 10, 10}, {1, 2, kNan}, 2), ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Figures, FiniteResults, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<FiniteCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
