/*
 * Tests SetParameter and ScurveIsSet. Scribbled fills every field with a value no default has,
 * SetParameter runs on it, and a table of FieldCase rows compares each field against its default,
 * or against the scribbled value for fields without a default. Both sides of each comparison are
 * rendered by Typed, so a field of the wrong type fails as clearly as a wrong value. ScurveIsSet
 * is checked across signed zeros, a tiny negative, NaN and infinity.
 */
#include "front/parameter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Field values rendered with their type, so a field of the wrong type fails
// as clearly as a wrong value.
std::string Typed(double v) {
  char buf[64];
  // %.17g gives enough digits to round-trip any double, so neighbouring values render differently;
  // 0.1 prints as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "double %.17g", v);
  return buf;
}
std::string Typed(int v) { return "int " + std::to_string(v); }
std::string Typed(const std::string& v) { return "text \"" + v + "\""; }

// Every field given a value that no default has.
Parameter Scribbled() {
  Parameter p;
  // Chained assignment gives every listed field the same negative value, which none of the
  // expected defaults has.
  p.newton_tol = p.alpha_tol = p.sfactor = p.alpha = p.sigma = -99.5;
  p.confirm = p.alpha_loop_max = p.newton_loop_max = p.TXnum = p.TYnum = -99;
  p.DX = p.DY = p.dimension = p.Atype = p.alpha_loop_count = p.Snum = -99;
  p.TXmin = p.TXmax = p.TYmin = p.TYmax = p.Scurve = p.Smin = p.Smax = -99.5;
  p.TXspace = p.TYspace = p.TXtype = p.TYtype = "junk";
  p.infile = "data/run.txt";
  p.basename = "old-base";
  p.alpha_list = {1.0, 2.0};
  p.sigma_list = {3.0};
  p.alpha_opt = 4.5;
  p.K1_compress = 11;
  p.K2_compress = 12;
  p.K1_original = 13;
  p.K2_original = 14;
  p.sigma_opt = 5.5;
  // Not a default value: the test checks that SetParameter leaves this pointer unchanged.
  p.infp = stdin;
  return p;
}

struct FieldCase {
  const char* field;
  std::function<std::string(const Parameter&)> get;
  std::string want;
};

// #name gives the trace label, and Typed on both sides makes an int field compared with a double
// default show "int" against "double".
#define FIELD(name, value) \
  FieldCase { #name, [](const Parameter& p) { return Typed(p.name); }, Typed(value) }

TEST(SetParameter, GivesEveryDefaultAndLeavesResultsAlone) {
  const std::vector<FieldCase> cases = {
      FIELD(newton_tol, 1e-8),
      FIELD(alpha_tol, 1e-4),
      FIELD(sfactor, 1e-4),
      FIELD(alpha, 0.1),
      FIELD(sigma, 0.0),
      FIELD(confirm, 0),
      FIELD(alpha_loop_max, 5000),
      FIELD(newton_loop_max, 5000),
      FIELD(TXnum, 50),
      FIELD(TYnum, 50),
      FIELD(DX, 0),
      FIELD(DY, 0),
      FIELD(dimension, 2),
      FIELD(TXmin, 1e-4),
      FIELD(TXmax, 10.0),
      FIELD(TYmin, 1e-4),
      FIELD(TYmax, 10.0),
      FIELD(Atype, 0),
      FIELD(TXspace, std::string("log")),
      FIELD(TYspace, std::string("log")),
      FIELD(TXtype, std::string("T1")),
      FIELD(TYtype, std::string("T2")),
      FIELD(basename, std::string()),
      FIELD(alpha_loop_count, 0),
      FIELD(Scurve, 0.0),
      FIELD(Smin, -4.0),
      FIELD(Smax, 6.0),
      FIELD(Snum, 20),
      // Fields without a default keep what they held.
      FIELD(infile, std::string("data/run.txt")),
      FIELD(alpha_opt, 4.5),
      FIELD(K1_compress, 11),
      FIELD(K2_compress, 12),
      FIELD(K1_original, 13),
      FIELD(K2_original, 14),
      FIELD(sigma_opt, 5.5),
  };
  Parameter p = Scribbled();
  SetParameter(&p);
  for (const FieldCase& c : cases) {
    // Names the field in any failure report, since the loop runs one EXPECT_EQ for every field.
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.get(p), c.want);
  }
  EXPECT_EQ(p.alpha_list, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(p.sigma_list, (std::vector<double>{3.0}));
  EXPECT_EQ(p.infp, stdin);
  // Scurve must be +0, not -0: the S-curve test treats both alike, but the
  // header prints the value.
  EXPECT_FALSE(std::signbit(p.Scurve));
}

TEST(ScurveIsSet, PlainComparisonWithZero) {
  struct Case {
    double value;
    bool set;
  };
  // -0.0 compares equal to 0.0, so it counts as unset; NaN compares unequal to zero, so it counts
  // as set, as does -1e-300.
  const std::vector<Case> cases = {{0.0, false},
                                   {-0.0, false},
                                   {0.5, true},
                                   {-1e-300, true},
                                   {std::numeric_limits<double>::quiet_NaN(), true},
                                   {std::numeric_limits<double>::infinity(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Parameter p;
    p.Scurve = c.value;
    EXPECT_EQ(ScurveIsSet(p), c.set);
  }
}

}  // namespace
