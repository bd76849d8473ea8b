/*
 * Tests the run-condition summary and start prompt printed by Confirm. PipeHolding supplies a
 * prepared answer stream, and RunConfirm captures standard output while turning a thrown
 * FatalError into a refusal flag. ExpectLines compares the captured output line by line and then
 * byte for byte. Each test starts from the defaults SetParameter gives, then changes fields and
 * allocates data arrays whose sizes the summary reports.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/fatal.h"
#include "front/command.h"
#include "front/input.h"
#include "front/parameter.h"
#include "tests/test_util.h"

namespace {

using test_util::Lines;

// A read stream over a pipe that holds `answer` and is then closed.
std::FILE* PipeHolding(const std::string& answer) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  // The answer is written before any reader exists, so it must fit in the pipe's buffer; a partial
  // write yields nullptr.
  if (write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
    return nullptr;
  }
  // Closing the write end lets the reader meet end of input after the answer instead of waiting
  // for more bytes.
  close(fds[1]);
  return fdopen(fds[0], "r");
}

// What one Confirm call produced: its printed text, whether it ended by throwing FatalError, and
// that error's text.
struct ConfirmResult {
  std::string out;
  bool refused = false;
  std::string refusal_text;
};

ConfirmResult RunConfirm(const Parameter& p, const InputData& d, std::FILE* in) {
  ConfirmResult r;
  // Capture starts before the call and ends after the catch, so text printed before a throw is
  // still collected.
  testing::internal::CaptureStdout();
  try {
    Confirm(p, d, in);
  } catch (const FatalError& e) {
    r.refused = true;
    r.refusal_text = e.what();
  }
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// Without an answer to give: an empty pipe, so the test process's own
// standard input is never touched.
ConfirmResult RunConfirm(const Parameter& p, const InputData& d) {
  // An empty, closed pipe gives immediate end of input to any read Confirm makes.
  std::FILE* in = PipeHolding("");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
  EXPECT_NE(in, nullptr);
  ConfirmResult r = RunConfirm(p, d, in);
  std::fclose(in);
  return r;
}

void ExpectLines(const std::string& out, const std::vector<std::string>& expected) {
  const std::vector<std::string> lines = Lines(out);
  // On a count mismatch the whole output is printed, since the per-line messages alone would not
  // show it.
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  }
  std::string joined;
  for (const auto& line : expected) joined += line + "\n";
  // The joined check also demands a newline after the last line: {"", "a", ""} must equal
  // "\na\n\n" exactly.
  EXPECT_EQ(out, joined);
}

class ConfirmTest : public testing::Test {
 protected:
  void SetUp() override {
    // SetParameter supplies the defaults seen in the expected summaries, such as sfactor 0.0001
    // and 5000 loops.
    SetParameter(&p_);
    p_.infile = "data.txt";
    p_.basename = "data";
  }
  Parameter p_;
  InputData d_;
};

TEST_F(ConfirmTest, OneDimensionalDefaults) {
  p_.dimension = 1;
  // In one dimension the size line shows only the t1 row count, here 100, and no TY section
  // appears.
  d_.t1.Allocate(100, 1);
  d_.Iexp.Allocate(100, 1);
  const ConfirmResult r = RunConfirm(p_, d_);
  EXPECT_FALSE(r.refused);
  ExpectLines(r.out, {
                         "",
                         "-------- Solving condition -------",
                         " dimension:       1",
                         " sfactor:         0.0001",
                         " initial alpha:   0.1",
                         " sigma:           0",
                         " alpha max Loop:  5000",
                         " alpha tol:       0.0001",
                         " Newton max Loop: 5000",
                         " Newton tol:      1e-08",
                         " A_opt method:    0",
                         "--------- TX information ---------",
                         " Grid space:      log",
                         " Data type:       T1",
                         " (TXmin, TXmax, TXpoints) = (0.0001, 10, 50)",
                         "----------- Input data -----------",
                         " Input file:      data.txt",
                         " Input data size: 100",
                         " Output basename: data",
                         "",
                     });
}

TEST_F(ConfirmTest, TwoDimensionalSettings) {
  // Values differ from field to field so that a swapped field shows.
  p_.sfactor = 0.003;
  p_.alpha = 2.5;
  p_.sigma = 0.015;
  p_.alpha_loop_max = 123;
  p_.alpha_tol = 0.002;
  p_.newton_loop_max = 456;
  p_.newton_tol = 1e-10;
  p_.Atype = 2;
  p_.TXspace = "linear";
  p_.TXtype = "T1inf";
  p_.TXmin = 0.001;
  p_.TXmax = 12.5;
  p_.TXnum = 64;
  p_.TYtype = "D";
  // Prints as 1e-07 and 123456789.0 as 1.23457e+08, six significant digits.
  p_.TYmin = 1e-7;
  p_.TYmax = 123456789.0;
  p_.TYnum = 40;
  // A basename of "-" is echoed unchanged.
  p_.basename = "-";
  // Dimension is left at its default; the summary shows 2 and sizes (X, Y) taken from t1 and t2.
  d_.t1.Allocate(64, 1);
  d_.t2.Allocate(32, 1);
  const ConfirmResult r = RunConfirm(p_, d_);
  EXPECT_FALSE(r.refused);
  ExpectLines(r.out, {
                         "",
                         "-------- Solving condition -------",
                         " dimension:       2",
                         " sfactor:         0.003",
                         " initial alpha:   2.5",
                         " sigma:           0.015",
                         " alpha max Loop:  123",
                         " alpha tol:       0.002",
                         " Newton max Loop: 456",
                         " Newton tol:      1e-10",
                         " A_opt method:    2",
                         "--------- TX information ---------",
                         " Grid space:      linear",
                         " Data type:       T1inf",
                         " (TXmin, TXmax, TXpoints) = (0.001, 12.5, 64)",
                         "--------- TY information ---------",
                         " Grid space:      log",
                         " Data type:       D",
                         " (TYmin, TYmax, TYpoints) = (1e-07, 1.23457e+08, 40)",
                         "----------- Input data -----------",
                         " Input file:      data.txt",
                         " Input data size: (X, Y)=(64, 32)",
                         " Output basename: -",
                         "",
                     });
}

TEST_F(ConfirmTest, ScurveRunShowsItsGrid) {
  // Any Scurve value that counts as set adds the S-curve section with its own grid defaults (-4,
  // 6, 20).
  p_.Scurve = 0.1;
  d_.t1.Allocate(8, 1);
  d_.t2.Allocate(4, 1);
  ConfirmResult r = RunConfirm(p_, d_);
  ExpectLines(r.out, {
                         "",
                         "-------- Solving condition -------",
                         " dimension:       2",
                         " sfactor:         0.0001",
                         " initial alpha:   0.1",
                         " sigma:           0",
                         " alpha max Loop:  5000",
                         " alpha tol:       0.0001",
                         " Newton max Loop: 5000",
                         " Newton tol:      1e-08",
                         " A_opt method:    0",
                         "--------- TX information ---------",
                         " Grid space:      log",
                         " Data type:       T1",
                         " (TXmin, TXmax, TXpoints) = (0.0001, 10, 50)",
                         "--------- TY information ---------",
                         " Grid space:      log",
                         " Data type:       T2",
                         " (TYmin, TYmax, TYpoints) = (0.0001, 10, 50)",
                         "------ S-curve configuration -----",
                         " Alpha grid space: ",
                         " (start, end, points) = (-4, 6, 20)",
                         "----------- Input data -----------",
                         " Input file:      data.txt",
                         " Input data size: (X, Y)=(8, 4)",
                         " Output basename: data",
                         "",
                     });

  // The same test as the driver's: NaN selects the search, -0 does not.
  p_.Scurve = std::nan("");
  r = RunConfirm(p_, d_);
  EXPECT_NE(r.out.find("S-curve configuration"), std::string::npos);
  // -0.0 compares equal to 0, so it counts as unset, while NaN != 0 is true and selects the
  // search.
  p_.Scurve = -0.0;
  r = RunConfirm(p_, d_);
  EXPECT_EQ(r.out.find("S-curve configuration"), std::string::npos);
}

// The answer is read character by character; the first y or n decides and
// the end of input counts as y.
TEST_F(ConfirmTest, PromptAnswers) {
  const struct {
    const char* name;
    const char* answer;
    bool refused;
  } cases[] = {
      {"x then y", "x\ny\n", false},
      {"n", "n", true},
      {"capital Y then end of input", "Y", false},
      {"capital Y is passed over", "Y\nn\n", true},
      {"capital N is passed over", "N y", false},
      {"first letter decides", "yn", false},
      {"nothing at all", "", false},
  };
  // With confirm set, the prompt is printed after the summary and an answer is read.
  p_.confirm = 1;
  d_.t1.Allocate(8, 1);
  d_.t2.Allocate(4, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* in = PipeHolding(c.answer);
    ASSERT_NE(in, nullptr);
    const ConfirmResult r = RunConfirm(p_, d_, in);
    std::fclose(in);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(r.refusal_text, "");  // "n" ends the run without a message
    const std::string prompt = "Start calculation? [y/n]: ";
    ASSERT_GE(r.out.size(), prompt.size());
    // The prompt ends the output with no newline, so the answer is typed on the same line.
    EXPECT_EQ(r.out.substr(r.out.size() - prompt.size()), prompt);
    // The prompt directly follows the summary's closing empty line.
    EXPECT_EQ(r.out.substr(r.out.size() - prompt.size() - 2, 2), "\n\n");
  }
}

TEST_F(ConfirmTest, RestOfAnswerDiscarded) {
  p_.confirm = 1;
  // After the deciding "y", the test checks that the input, including the following line, has been
  // consumed.
  std::FILE* in = PipeHolding("y and more\nnext line\n");
  ASSERT_NE(in, nullptr);
  const ConfirmResult r = RunConfirm(p_, d_, in);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(std::fgetc(in), EOF);
  std::fclose(in);
}

TEST_F(ConfirmTest, WithoutConfirmNothingIsAsked) {
  // confirm keeps its default here, so the "n" waiting in the pipe is never read.
  std::FILE* in = PipeHolding("n\n");
  ASSERT_NE(in, nullptr);
  const ConfirmResult r = RunConfirm(p_, d_, in);
  std::fclose(in);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(r.out.find("Start calculation?"), std::string::npos);
  // Without a prompt, the output ends with the summary's empty last line.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
}

// A 1D run that read its data from standard input has none left to answer
// with: the prompt is written and the run goes on.
TEST_F(ConfirmTest, DataFromStandardInputEndsIt) {
  p_.confirm = 1;
  // In 1D, "-" means the data came from standard input, so the "n" in the pipe goes unread and the
  // run continues.
  p_.infile = "-";
  p_.dimension = 1;
  d_.t1.Allocate(5, 1);
  std::FILE* in = PipeHolding("n\n");
  ASSERT_NE(in, nullptr);
  ConfirmResult r = RunConfirm(p_, d_, in);
  std::fclose(in);
  EXPECT_FALSE(r.refused);
  EXPECT_NE(r.out.find("Start calculation? [y/n]: "), std::string::npos);

  // In 2D "-" is an ordinary file name, so the answer is read.
  p_.dimension = 2;
  in = PipeHolding("n\n");
  ASSERT_NE(in, nullptr);
  // Only t1 is allocated, yet in 2D the prompt still reads the "n" and refuses.
  r = RunConfirm(p_, d_, in);
  std::fclose(in);
  EXPECT_TRUE(r.refused);
}

}  // namespace
