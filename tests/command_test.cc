/*
 * Drives the command-line parser through a table of argument lists and sorts each result into one
 * of four endings: parsing runs and fills the Parameter record, it ends with only the usage text,
 * it prints a complaint on standard error and then the usage text, or it is refused with a fixed
 * message. Parse builds a writable argv behind the program word "turvek", sets POSIXLY_CORRECT
 * when asked, captures standard error, and turns a thrown FatalError into text, so every case is
 * judged from the ParseResult it returns. FieldsAndExit switches on each row's expected Outcome.
 * Separate tests check that repeated calls carry no state between them, that overlong values are
 * refused rather than cut, and the exact layout of the usage text and of the Error message.
 */
#include "front/command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/fatal.h"
#include "front/parameter.h"
#include "tests/test_util.h"

namespace {

using test_util::Lines;

// Result of one Parse call: ok becomes true only when SetArgment returns without throwing, and in
// that case fatal stays empty.
struct ParseResult {
  bool ok = false;
  std::string fatal;  // text of the FatalError, what main would print
  std::string err;    // what went to standard error
  // Filled with the SetParameter defaults before parsing, so any field the words do not name keeps
  // its default value.
  Parameter p;
};

// Runs SetArgment on "turvek" followed by `words`, on a record with defaults.
ParseResult Parse(const std::vector<std::string>& words, bool posix = false) {
  ParseResult r;
  SetParameter(&r.p);
  // store owns the strings and argv points into them, so store must stay alive and unchanged until
  // the call returns; it is fully built before any pointer is taken.
  std::vector<std::string> store = {"turvek"};
  store.insert(store.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // &w[0] yields the writable char* that argv entries are, and the trailing nullptr keeps the
  // argv[argc] == nullptr convention.
  for (auto& w : store) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  // The variable is set only around this one call and is removed at the end, so later cases see
  // the default permuting behaviour.
  if (posix) setenv("POSIXLY_CORRECT", "1", 1);
  testing::internal::CaptureStderr();
  try {
    // The expectation sits inside the try; if SetArgment throws, it is never evaluated and ok
    // stays false.
    EXPECT_EQ(SetArgment(static_cast<int>(store.size()), argv.data(), &r.p), 0);
    r.ok = true;
  } catch (const FatalError& e) {
    r.fatal = e.what();
  }
  // Capture ends after the catch, on both paths, so a thrown error never leaves standard error
  // captured for the next case.
  r.err = testing::internal::GetCapturedStderr();
  if (posix) unsetenv("POSIXLY_CORRECT");
  return r;
}

// kRuns means parsing finished; kUsage means only the usage text came back, with standard error
// silent; kComplaintThenUsage adds a parser line on standard error; kRefused compares the whole
// thrown message.
enum class Outcome { kRuns, kUsage, kComplaintThenUsage, kRefused };

// One table row; check is called only for kRuns, so rows with any other outcome pass Nothing.
struct CommandCase {
  const char* name;
  std::vector<std::string> words;
  bool posix;
  Outcome outcome;
  const char* complaint;  // part of the parser's line on stderr; kRefused: the whole message
  std::function<void(const Parameter&)> check;
};

// Failures then name the case instead of dumping its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Check that accepts any record, used by rows whose outcome is not kRuns.
void Nothing(const Parameter&) {}

// Fresh record with the defaults applied, used as the baseline for fields that a row leaves
// unnamed.
Parameter Defaults() {
  Parameter p;
  SetParameter(&p);
  return p;
}

class CommandLineTest : public testing::TestWithParam<CommandCase> {};

// Each outcome also pins down standard error, so output going to the wrong stream fails the case
// as well.
TEST_P(CommandLineTest, FieldsAndExit) {
  const CommandCase& c = GetParam();
  ParseResult r = Parse(c.words, c.posix);
  switch (c.outcome) {
    case Outcome::kRuns:
      // On failure the FatalError text is printed next to the assertion.
      ASSERT_TRUE(r.ok) << r.fatal;
      EXPECT_EQ(r.err, "");
      c.check(r.p);
      break;
    case Outcome::kUsage:
      ASSERT_FALSE(r.ok);
      // The thrown text must equal the usage text exactly, with nothing in front of it.
      EXPECT_EQ(r.fatal, UsageText());
      EXPECT_EQ(r.err, "");
      break;
    case Outcome::kComplaintThenUsage:
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.fatal, UsageText());
      // The complaint only has to appear somewhere on standard error, because the row holds just a
      // fragment of the parser's line.
      EXPECT_NE(r.err.find(c.complaint), std::string::npos) << "stderr: " << r.err;
      EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << "usage text belongs on stdout";
      break;
    case Outcome::kRefused:
      ASSERT_FALSE(r.ok);
      // The whole message is compared, so its wording and its trailing newline both matter.
      EXPECT_EQ(r.fatal, c.complaint);
      EXPECT_EQ(r.err, "");
      break;
  }
}

// The rows show, among other rules, that a long name may be shortened to a unique prefix ("--d"
// reaches dimension while "--alph" is ambiguous), that names match case-sensitively, that an exact
// name wins over longer names beginning with it, and that a value option takes the next word
// whatever it looks like.
const CommandCase kCommandCases[] = {
    {"NoArguments", {}, false, Outcome::kUsage, "", Nothing},
    {"ConfirmAloneNoDataFile", {"-i"}, false, Outcome::kUsage, "", Nothing},
    {"HelpAloneNoDataFile", {"--help"}, false, Outcome::kUsage, "", Nothing},
    {"OptionsButNoDataFile", {"--dim=1", "--TXnum=3"}, false, Outcome::kUsage, "", Nothing},
    {"DataFileOnlyKeepsDefaults", {"data.txt"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // Defaults are compared instead of literal numbers, so changing a default does not break
       // this row.
       const Parameter d = Defaults();
       EXPECT_EQ(p.infile, "data.txt");
       // The basename is the data file name with its extension removed: "data.txt" gives "data".
       EXPECT_EQ(p.basename, "data");
       EXPECT_EQ(p.dimension, d.dimension);
       EXPECT_EQ(p.confirm, 0);
       EXPECT_EQ(p.TXnum, d.TXnum);
       EXPECT_EQ(p.alpha, d.alpha);
       EXPECT_EQ(p.TXtype, d.TXtype);
     }},
    {"HelpWithDataFileChangesNothing", {"--help", "data.txt", "-h"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // Help flags next to a data file still let parsing run, and confirm stays 0.
       EXPECT_EQ(p.infile, "data.txt");
       EXPECT_EQ(p.confirm, 0);
     }},
    {"ShortOptionsGrouped", {"-ih", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_EQ(p.confirm, 1); }},
    {"ConfirmLongOption", {"--confirm", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_EQ(p.confirm, 1); }},
    {"ConfirmWithValueRejected", {"--confirm=1", "d.int"}, false,
     Outcome::kComplaintThenUsage, "confirm", Nothing},
    {"HelpWithValueRejected", {"--help=yes", "d.int"}, false, Outcome::kComplaintThenUsage,
     "help", Nothing},
    {"UnrecognisedLongOption", {"--foo=1", "d.int"}, false, Outcome::kComplaintThenUsage,
     "--foo", Nothing},
    {"NamesMatchedWithCase", {"--txnum=3", "d.int"}, false, Outcome::kComplaintThenUsage,
     "--txnum", Nothing},
    {"UnrecognisedShortOption", {"-x", "d.int"}, false, Outcome::kComplaintThenUsage, "'x'",
     Nothing},
    {"LongNameAfterSingleDashFailsAtD", {"-dimension=1", "d.int"}, false,
     Outcome::kComplaintThenUsage, "'d'", Nothing},
    {"AmbiguousAlph", {"--alph=0.5", "d.int"}, false, Outcome::kComplaintThenUsage, "--alph",
     Nothing},
    {"AmbiguousTX", {"--TX=1", "d.int"}, false, Outcome::kComplaintThenUsage, "--TX", Nothing},
    {"AmbiguousCapitalS", {"--S=1", "d.int"}, false, Outcome::kComplaintThenUsage, "--S",
     Nothing},
    {"AmbiguousSmallS", {"--s=1", "d.int"}, false, Outcome::kComplaintThenUsage, "--s",
     Nothing},
    {"AmbiguousD", {"--D=1", "d.int"}, false, Outcome::kComplaintThenUsage, "--D", Nothing},
    {"ValueOptionLast", {"d.int", "--TXtype"}, false, Outcome::kComplaintThenUsage, "TXtype",
     Nothing},
    {"PrefixDim", {"--dim=1", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_EQ(p.dimension, 1); }},
    {"PrefixSmallDIsDimension", {"--d=1", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_EQ(p.dimension, 1); }},
    {"PrefixSfAndO", {"--sf=0.01", "--o=out", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // "--sf" and "--o" are unique prefixes of sfactor and output.
       EXPECT_EQ(p.sfactor, 0.01);
       EXPECT_EQ(p.basename, "out");
     }},
    {"FullNameWinsOverLongerNames", {"--alpha=0.5", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // "--alpha" is also the start of alpha_tol and alpha_loop_max, yet only alpha changes.
       EXPECT_EQ(p.alpha, 0.5);
       EXPECT_EQ(p.alpha_tol, Defaults().alpha_tol);
       EXPECT_EQ(p.alpha_loop_max, Defaults().alpha_loop_max);
     }},
    {"PrefixAlphaT", {"--alpha_t=1e-5", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // "--alpha_t" is a prefix of alpha_tol alone, so alpha keeps its default.
       EXPECT_EQ(p.alpha_tol, 1e-5);
       EXPECT_EQ(p.alpha, Defaults().alpha);
     }},
    {"RealDecimalForm", {"--alpha_tol=0.001", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_EQ(p.alpha_tol, 0.001); }},
    {"RealExponentForm", {"--alpha_tol=1e-3", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_EQ(p.alpha_tol, 0.001); }},
    {"IntegerInExponentFormRefused", {"--TXnum=1e2", "d.int"}, false, Outcome::kRefused,
     "The value of --TXnum must be a whole number, got \"1e2\".\n", Nothing},
    {"IntegerWithoutDigitsRefused", {"--TXnum=abc", "d.int"}, false, Outcome::kRefused,
     "The value of --TXnum must be a whole number, got \"abc\".\n", Nothing},
    {"RealWithTrailingJunkRefused", {"--TXmax=2.5e1xyz", "--TYmin=junk", "d.int"}, false,
     Outcome::kRefused, "The value of --TXmax must be a number, got \"2.5e1xyz\".\n", Nothing},
    {"EmptyNumberRefused", {"--sigma=", "d.int"}, false, Outcome::kRefused,
     "The value of --sigma must be a number, got \"\".\n", Nothing},
    {"NumbersInEveryFormAccepted",
     {"--TXnum=+30", "--TYnum= 40 ", "--TXmin=.0001", "--TXmax=1E1", "--alpha=-0",
      "--sigma=+1e-4", "--Smin=6", "--Smax=-4", "--Scurve=-0.5", "d.int"},
     false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // A leading plus sign, spaces around " 40 ", ".0001" with no leading digit and the capital
       // exponent in "1E1" are all accepted.
       EXPECT_EQ(p.TXnum, 30);
       EXPECT_EQ(p.TYnum, 40);
       EXPECT_EQ(p.TXmin, 1e-4);
       EXPECT_EQ(p.TXmax, 10.0);
       EXPECT_EQ(p.alpha, 0.0);  // -0 is no negative alpha
       EXPECT_EQ(p.sigma, 1e-4);
       EXPECT_EQ(p.Smin, 6.0);
       EXPECT_EQ(p.Smax, -4.0);
       EXPECT_EQ(p.Scurve, -0.5);
     }},
    // Without an S-curve target the S-curve grid is not used.
    {"EqualScurveBoundsWithoutTarget", {"--Smin=3", "--Smax=3", "d.int"}, false, Outcome::kRuns,
     "", [](const Parameter& p) { EXPECT_EQ(p.Smin, p.Smax); }},
    // Grid bounds are judged by the grid, with its own message.
    {"NonFiniteGridBoundLeftToTheGrid", {"--TXmin=inf", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_TRUE(std::isinf(p.TXmin)); }},
    {"LastOccurrenceWins", {"--TXnum=30", "--TXnum=40", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_EQ(p.TXnum, 40); }},
    {"ValueAsNextWord", {"--TXnum", "30", "d.int"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // The separate word "30" is taken as the value, and "d.int" still becomes the data file.
       EXPECT_EQ(p.TXnum, 30);
       EXPECT_EQ(p.infile, "d.int");
     }},
    {"NextWordTakenWhateverItLooksLike", {"--TXtype", "-i", "--output", "--dim=1", "d.int"},
     false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // "-i" is consumed as the TXtype value, so confirm stays 0; "--dim=1" is consumed as the
       // output basename, so dimension keeps its default of 2.
       EXPECT_EQ(p.TXtype, "-i");
       EXPECT_EQ(p.confirm, 0);
       EXPECT_EQ(p.basename, "--dim=1");
       EXPECT_EQ(p.dimension, 2);
     }},
    {"EmptyOutputGivesBaseNameFromFile", {"--output=", "run/data.txt"}, false, Outcome::kRuns,
     "", [](const Parameter& p) { EXPECT_EQ(p.basename, "run/data"); }},
    {"OutputDashKept", {"--output=-", "data.txt"}, false, Outcome::kRuns, "",
     [](const Parameter& p) { EXPECT_EQ(p.basename, "-"); }},
    {"DataFileBeforeOptions", {"data.txt", "--dim=1", "-i", "--TXnum=7"}, false,
     Outcome::kRuns, "",
     [](const Parameter& p) {
       // Without POSIXLY_CORRECT, options placed after the data file are still applied.
       EXPECT_EQ(p.infile, "data.txt");
       EXPECT_EQ(p.dimension, 1);
       EXPECT_EQ(p.confirm, 1);
       EXPECT_EQ(p.TXnum, 7);
     }},
    {"TwoDataFilesFirstTaken", {"a.txt", "--TXnum=7", "b.txt"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // Only the first non-option word is taken; the basename follows it as "a" and "b.txt" is
       // ignored.
       EXPECT_EQ(p.infile, "a.txt");
       EXPECT_EQ(p.basename, "a");
       EXPECT_EQ(p.TXnum, 7);
     }},
    {"DoubleDashThenDashX", {"--", "-x"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // After "--", "-x" is a data file, and having no extension it serves unchanged as the
       // basename.
       EXPECT_EQ(p.infile, "-x");
       EXPECT_EQ(p.basename, "-x");
     }},
    {"NothingAfterDoubleDashIsAnOption", {"--dim=1", "--", "-x", "--TXnum=3"}, false,
     Outcome::kRuns, "",
     [](const Parameter& p) {
       // "--TXnum=3" comes after "--" and is not parsed, so TXnum keeps its default of 50, as
       // listed in the usage text.
       EXPECT_EQ(p.infile, "-x");
       EXPECT_EQ(p.dimension, 1);
       EXPECT_EQ(p.TXnum, 50);
     }},
    {"LoneDashIsDataFile", {"--dim=1", "-"}, false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // A lone "-" is an ordinary data file name and also becomes the basename.
       EXPECT_EQ(p.infile, "-");
       EXPECT_EQ(p.basename, "-");
     }},
    {"PosixlyCorrectStopsAtDataFile", {"--TXnum=7", "data.txt", "--dim=1", "b.txt"}, true,
     Outcome::kRuns, "",
     [](const Parameter& p) {
       // Under POSIXLY_CORRECT, scanning stops at the first non-option, so "--dim=1" is never
       // applied and dimension stays 2.
       EXPECT_EQ(p.TXnum, 7);
       EXPECT_EQ(p.infile, "data.txt");
       EXPECT_EQ(p.dimension, 2);
     }},
    {"PosixlyCorrectDataFileFirst", {"data.txt", "--confirm=1"}, true, Outcome::kRuns, "",
     [](const Parameter& p) {
       // "--confirm=1" follows the data file and is never examined, so its value raises no
       // complaint and confirm stays 0.
       EXPECT_EQ(p.infile, "data.txt");
       EXPECT_EQ(p.confirm, 0);
     }},
    {"WithoutPosixlyCorrectSameWordsPermute", {"--TXnum=7", "data.txt", "--dim=1", "b.txt"},
     false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // The same words without the variable are permuted, so "--dim=1" takes effect.
       EXPECT_EQ(p.infile, "data.txt");
       EXPECT_EQ(p.dimension, 1);
     }},
    {"EveryOptionReachesItsField",
     {"--DX=11", "--DY=12", "--TXtype=T2inf", "--TXspace=linear", "--TXmin=0.5",
      "--TXmax=7.5", "--TXnum=13", "--TYtype=D", "--TYspace=lin", "--TYmin=0.25",
      "--TYmax=8.5", "--TYnum=14", "--output=res", "--sfactor=0.003", "--dimension=1",
      "--alpha=2.5", "--alpha_loop_max=15", "--alpha_tol=0.02", "--newton_loop_max=16",
      "--newton_tol=1e-9", "--sigma=0.75", "--Scurve=0.1", "--Smin=-3", "--Smax=5.5",
      "--Snum=17", "--Atype=3", "--confirm", "in.dat"},
     false, Outcome::kRuns, "",
     [](const Parameter& p) {
       // One option per field, each with a value different from its default, so a value routed to
       // the wrong field shows up here.
       EXPECT_EQ(p.DX, 11);
       EXPECT_EQ(p.DY, 12);
       EXPECT_EQ(p.TXtype, "T2inf");
       EXPECT_EQ(p.TXspace, "linear");
       EXPECT_EQ(p.TXmin, 0.5);
       EXPECT_EQ(p.TXmax, 7.5);
       EXPECT_EQ(p.TXnum, 13);
       EXPECT_EQ(p.TYtype, "D");
       EXPECT_EQ(p.TYspace, "lin");
       EXPECT_EQ(p.TYmin, 0.25);
       EXPECT_EQ(p.TYmax, 8.5);
       EXPECT_EQ(p.TYnum, 14);
       EXPECT_EQ(p.basename, "res");
       EXPECT_EQ(p.sfactor, 0.003);
       EXPECT_EQ(p.dimension, 1);
       EXPECT_EQ(p.alpha, 2.5);
       EXPECT_EQ(p.alpha_loop_max, 15);
       EXPECT_EQ(p.alpha_tol, 0.02);
       EXPECT_EQ(p.newton_loop_max, 16);
       EXPECT_EQ(p.newton_tol, 1e-9);
       EXPECT_EQ(p.sigma, 0.75);
       EXPECT_EQ(p.Scurve, 0.1);
       EXPECT_EQ(p.Smin, -3.0);
       EXPECT_EQ(p.Smax, 5.5);
       EXPECT_EQ(p.Snum, 17);
       EXPECT_EQ(p.Atype, 3);
       EXPECT_EQ(p.confirm, 1);
       EXPECT_EQ(p.infile, "in.dat");
     }},
    {"KeywordOfNineCharactersFits", {"--TYtype=123456789", "d.int"}, false, Outcome::kRuns,
     "", [](const Parameter& p) { EXPECT_EQ(p.TYtype, "123456789"); }},
};

// Test names come from each row's name rather than from its index.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, testing::ValuesIn(kCommandCases),
                         [](const testing::TestParamInfo<CommandCase>& info) {
                           return std::string(info.param.name);
                         });

// The parser must start afresh on every call, also after one that failed
// half-way or one that ran under POSIXLY_CORRECT.
TEST(CommandLine, RepeatedCallsStartAfresh) {
  // The first call fails part-way on the ambiguous "--alph"; the second runs under
  // POSIXLY_CORRECT; the third must permute again, so "--dim=1" after "c.txt" sets dimension to 1.
  EXPECT_FALSE(Parse({"--alph=1", "a.txt"}).ok);
  ParseResult r = Parse({"--TXnum=3", "b.txt", "--dim=1"}, true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.p.dimension, 2);
  r = Parse({"c.txt", "--dim=1"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.p.infile, "c.txt");
  EXPECT_EQ(r.p.dimension, 1);
}

// Values that do not fit their fields are refused, never cut short.
TEST(CommandLine, OverlongValuesRefused) {
  // The words to parse and the fragments that must each appear in the thrown message.
  struct Overlong {
    std::vector<std::string> words;
    std::vector<std::string> message_parts;
  };
  // One character longer than the 1023 that the messages give as the limit.
  const std::string name1024(1024, 'f');
  const std::vector<Overlong> cases = {
      {{"--TXtype=T2ginfinit", "d.int"}, {"--TXtype", "at most 9"}},
      {{"--TYspace=logarithm2", "d.int"}, {"--TYspace", "at most 9"}},
      {{"--TXspace", "linearlin1", "d.int"}, {"--TXspace", "at most 9"}},
      {{"--TYtype=T2ginf_and", "d.int"}, {"--TYtype", "at most 9"}},
      {{"--output=" + name1024, "d.int"}, {"--output", "at most 1023"}},
      {{name1024}, {"data file name", "at most 1023"}},
  };
  // Each case must throw a message ending in a newline while standard error stays empty.
  for (const auto& c : cases) {
    // Only the first 40 characters are traced, so the 1024-character word does not flood the log.
    SCOPED_TRACE(c.words[0].substr(0, 40));
    ParseResult r = Parse(c.words);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.err, "");
    for (const auto& part : c.message_parts) {
      EXPECT_NE(r.fatal.find(part), std::string::npos) << r.fatal;
    }
    EXPECT_EQ(r.fatal.back(), '\n');
  }
  // The longest values that fit are taken whole.
  const std::string name1023(1023, 'g');
  // A 1023-character value fits both the output name and the data file name, and with no extension
  // in it the basename matches the output value.
  ParseResult r = Parse({"--output=" + name1023, name1023});
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.p.basename, name1023);
  EXPECT_EQ(r.p.infile, name1023);
}

TEST(Usage, TextLineByLine) {
  const std::vector<std::string> expected = {
      "Usage: turvek [options] infile.int",
      "",
      "Options:",
      " -i                      confirm calculation condition",
      " -h --help               show this help message",
      "    --dimension=%d       one- or two-dimension [2]",
      "    --alpha=%f           initial value of alpha (only BRD) [0.1]",
      "    --sigma=%f           standard error, 0=auto [0.0]",
      "    --sfactor=%f         sfactor for SVD [1e-4]",
      "    --output=%s          basename of output file [basename]",
      "    --TXspace=%s         TX space (log | linear) [log]",
      "    --TXtype=%s          TX data type (T1 | T1inf | T1p | T2 | D) [T1]",
      "    --TXmin=%f           TX minimum [0.0001]",
      "    --TXmax=%f           TX maximum [10]",
      "    --TXnum=%d           TX points [50]",
      "    --TYspace=%s         TY space (log | linear) [log]",
      "    --TYtype=%s          TY data type (T1 | T2 | D) [T2]",
      "    --TYmin=%f           TY minimum [0.0001]",
      "    --TYmax=%f           TY maximum [10]",
      "    --TYnum=%d           TY points [50]",
      "    --alpha_loop_max=%d  maximum interation for alpha [5000]",
      "    --alpha_tol=%f       alpha tolereance [1e-3]",
      "    --newton_loop_max=%d maximum interation for newton method [5000]",
      "    --newton_tol=%f      newton tolerance [1e-8]",
      "    --Scurve=%f          target for dlog10(chi)/dlog10(alpha) [0.0]",
      "    --Smin=%f            search grid for s-curve [1e+6]",
      "    --Smax=%f            search grid for s-curve [1e-6]",
      "    --Snum=%d            search grid number for s-curve [20]",
      "    --Atype=%d           calculation method of alpha for BRD routine [0]",
  };
  const std::string text = UsageText();
  // The text must end in a newline before Lines splits it, so the last option line is complete.
  ASSERT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  }
  // Every description starts in column 26.
  for (std::size_t i = 3; i < lines.size(); ++i) {
    // Index 25 holds the first description character and index 24 must be the blank before it, so
    // a name that overruns its column fails here.
    EXPECT_NE(lines[i][25], ' ') << "line " << i + 1;
    EXPECT_EQ(lines[i][24], ' ') << "line " << i + 1;
  }
}

TEST(Usage, ErrorCarriesLeadThenUsage) {
  try {
    // The lead is followed directly by the usage text, with no separator between them.
    Error("Kernel space cubic is strange.");
    // Reached only if Error returns instead of throwing.
    FAIL() << "Error returned";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "Kernel space cubic is strange." + UsageText());
  }
  try {
    // With no lead, the thrown text is the usage text alone.
    Error();
    FAIL() << "Error returned";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), UsageText());
  }
}

}  // namespace
