#include "front/input.h"

#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/fatal.h"
#include "front/parameter.h"
#include "tests/largest_alloc.h"
#include "tests/test_util.h"

namespace {

// Replaces every "{file}" in `text` by `path`.
std::string WithFile(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("{file}")) != std::string::npos;) {
    text.replace(at, 6, path);
  }
  return text;
}

void ExpectHas(const std::string& text, const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    EXPECT_NE(text.find(part), std::string::npos) << "\"" << part << "\" not in: " << text;
  }
  EXPECT_FALSE(text.empty());
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n');
  }
}

class ReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    file1d_ = dir_ + "/data1d.txt";
    file2d_ = dir_ + "/data2d.txt";
    SetParameter(&p_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    test_util::WriteFile(path, content);
    return path;
  }

  // Runs the 2D readers on `content`; returns the fatal message or "".
  // `sized` tells whether SetDataSize got through.
  std::string Read2D(const std::string& content, bool* sized = nullptr) {
    p_.infile = Write("data2d.txt", content);
    if (sized) *sized = false;
    try {
      SetDataSize(&p_, &d_);
      if (sized) *sized = true;
      ReadData(&p_, &d_);
    } catch (const FatalError& e) {
      EXPECT_EQ(p_.infp, nullptr) << "stream left open after: " << e.what();
      return e.what();
    }
    EXPECT_EQ(p_.infp, nullptr) << "the 2D reader closes its stream";
    return "";
  }

  // Runs the 2D readers on a pipe named as a file (/dev/fd/N here, like
  // /dev/stdin or a shell's <(...)) holding `content`; returns the fatal
  // message or "".
  std::string Read2DFromPipe(const std::string& content) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    close(fds[1]);
    p_.infile = "/dev/fd/" + std::to_string(fds[0]);
    std::string message;
    try {
      SetDataSize(&p_, &d_);
      ReadData(&p_, &d_);
    } catch (const FatalError& e) {
      message = e.what();
    }
    close(fds[0]);
    return message;
  }

  std::string Read1D(const std::string& content) {
    p_.infile = Write("data1d.txt", content);
    return Read1DNamed();
  }

  std::string Read1DNamed() {
    try {
      ReadData1D(&p_, &d_);
    } catch (const FatalError& e) {
      return e.what();
    }
    return "";
  }

  test_util::TempDir tmp_{"turvek_input"};
  std::string dir_;
  std::string file1d_;  // where Read1D writes its data
  std::string file2d_;  // where Read2D writes its data
  Parameter p_;
  InputData d_;
};

// ---- 2D size line ------------------------------------------------------

struct SizeLineCase {
  const char* first_line;
  int data_lines;  // well-formed data lines written after the first line
  bool sized;      // SetDataSize gets through
  int dx, dy;
  const char* message;  // "" when the whole read succeeds
};

// Data line k of a DX x DY file: first-axis time, second-axis time, signal.
std::string Line2D(int k, int dy) {
  const int i = k / dy, j = k % dy;
  return std::to_string(0.001 * (i + 1)) + " " + std::to_string(0.01 * (j + 1)) + " " +
         std::to_string(100 * i + j) + "\n";
}

TEST_F(ReaderTest, SizeLineTable) {
  const SizeLineCase cases[] = {
      {"# X:64/Y:32", 2048, true, 64, 32, ""},
      {"X:64/Y:32", 0, false, 0, 0, "Y Dimesion for input data error!\n"},
      {"# X:64/ Y:32", 0, false, 0, 0, "XY Dimesion for input data error!\n"},
      {"# EXP X:64/Y:32", 0, false, 0, 0, "XY Dimesion for input data error!\n"},
      {"size X:4/Y:3", 12, true, 4, 3, "read error. line:0 ({file})\n"},
      {"0.1 0.2 5.0", 0, false, 0, 0, "X Dimesion for input data error!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    SetParameter(&p_);
    d_ = InputData();
    std::string content = std::string(c.first_line) + "\n";
    for (int k = 0; k < c.data_lines; ++k) content += Line2D(k, c.dy);
    bool sized;
    const std::string message = Read2D(content, &sized);
    EXPECT_EQ(message, WithFile(c.message, p_.infile));
    EXPECT_EQ(sized, c.sized);
    if (!c.sized) continue;
    EXPECT_EQ(p_.DX, c.dx);
    EXPECT_EQ(p_.DY, c.dy);
    EXPECT_EQ(d_.t1.rows, c.dx);
    EXPECT_EQ(d_.t2.rows, c.dy);
    EXPECT_EQ(d_.Iexp.rows, c.dx);
    EXPECT_EQ(d_.Iexp.cols, c.dy);
    if (!message.empty()) continue;
    EXPECT_DOUBLE_EQ(d_.t1.data[63], 0.064);
    EXPECT_DOUBLE_EQ(d_.t2.data[31], 0.32);
    EXPECT_EQ(d_.Iexp.at(63, 31), 6331.0);
    EXPECT_EQ(d_.Iexp.at(5, 7), 507.0);
  }
}

TEST_F(ReaderTest, SizeOptionsMustComeTogether) {
  const struct {
    int dx, dy;
  } cases[] = {{4, 0}, {0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "DX=" << c.dx << " DY=" << c.dy);
    SetParameter(&p_);
    p_.DX = c.dx;
    p_.DY = c.dy;
    EXPECT_EQ(Read2D("# X:4/Y:3\n1 2 3\n"), "XY Dimesion for input data error!\n");
  }
}

TEST_F(ReaderTest, EmptyAndMissing2DFiles) {
  // With both sizes given the first line is not parsed, but it must exist.
  p_.DX = 2;
  p_.DY = 2;
  std::string message = Read2D("");
  EXPECT_EQ(message, "Read error. " + file2d_ + "\n");

  SetParameter(&p_);
  p_.infile = dir_ + "/absent.txt";
  try {
    SetDataSize(&p_, &d_);
    FAIL() << "missing file accepted";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), p_.infile + " is not found.\n");
  }
}

TEST_F(ReaderTest, DashIsAFileNameIn2D) {
  if (std::filesystem::exists("-")) GTEST_SKIP() << "a file named - exists here";
  p_.infile = "-";
  try {
    SetDataSize(&p_, &d_);
    FAIL() << "standard input taken for a 2D run";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "- is not found.\n");
  }
}

// ---- 2D layout ---------------------------------------------------------

TEST_F(ReaderTest, LayoutWithDY3) {
  p_.DX = 3;
  p_.DY = 3;
  // Line k holds t1 = 100 + k, t2 = 200 + k, signal k. Comment and
  // line-end lines in between do not count; a malformed line after the
  // ninth data line is never read.
  std::string content = "# sizes from the options\n";
  for (int k = 0; k < 9; ++k) {
    content += std::to_string(100 + k) + "\t" + std::to_string(200 + k) + " " +
               std::to_string(k) + "\n";
    if (k == 1) content += "\r\n";
    if (k == 4) content += "\n";
  }
  content += "not a data line\n";
  ASSERT_EQ(Read2D(content), "");
  EXPECT_EQ(d_.t2.data, (std::vector<double>{200, 201, 202}));
  EXPECT_EQ(d_.t1.data, (std::vector<double>{100, 103, 106}));
  EXPECT_EQ(d_.Iexp.at(1, 2), 5.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(d_.Iexp.at(i, j), 3 * i + j) << i << "," << j;
  }
}

// A named file that is a pipe (/dev/fd/N here, like /dev/stdin or a shell's
// <(...)) cannot be rewound after the first line is read. A "#" size line
// is not missed; a lost first data line would shift the whole layout.
TEST_F(ReaderTest, PipeNamedAs2DFile) {
  const std::vector<double> t1 = {1, 2}, t2 = {10, 20}, iexp = {0, 2, 1, 3};
  const struct {
    const char* name;
    int dx, dy;
    const char* content;
    bool ok;
    std::vector<double> t1, t2, iexp;  // when ok
  } cases[] = {
      {"size line", 0, 0, "# X:2/Y:2\n1 10 0\n1 20 1\n2 10 2\n2 20 3\n", true, t1, t2, iexp},
      // The size line's lone CR is only known as its end once the next
      // character has been read from the pipe.
      {"size line, lone CR line ends", 0, 0, "# X:2/Y:2\r1 10 0\r1 20 1\r2 10 2\r2 20 3\r", true,
       t1, t2, iexp},
      {"comment first, sizes given", 2, 2, "# remark\n1 10 0\n1 20 1\n2 10 2\n2 20 3\n", true, t1,
       t2, iexp},
      // A first line of blanks carries no data, so losing it loses nothing.
      {"blank first, sizes given", 2, 2, " \t\n1 10 0\n1 20 1\n2 10 2\n2 20 3\n", true, t1, t2,
       iexp},
      // A pipe's values are laid out once they have all come: DX and DY
      // must not be mixed up there.
      {"3 x 2 map", 0, 0, "# X:3/Y:2\n1 10 0\n1 20 1\n2 10 2\n2 20 3\n3 10 4\n3 20 5\n", true,
       {1, 2, 3}, t2, {0, 2, 4, 1, 3, 5}},
      // One line more than DX x DY: without the check the run would go on
      // with every point moved by one line.
      {"data first, sizes given", 2, 2, "1 10 0\n1 20 1\n2 10 2\n2 20 3\n3 10 4\n", false,
       {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetParameter(&p_);
    d_ = InputData();
    p_.DX = c.dx;
    p_.DY = c.dy;
    const std::string message = Read2DFromPipe(c.content);
    EXPECT_EQ(p_.infp, nullptr);
    if (c.ok) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(d_.t1.data, c.t1);
      EXPECT_EQ(d_.t2.data, c.t2);
      EXPECT_EQ(d_.Iexp.data, c.iexp);
      EXPECT_EQ(d_.t1.rows, static_cast<int>(c.t1.size()));
      EXPECT_EQ(d_.t2.rows, static_cast<int>(c.t2.size()));
      EXPECT_EQ(d_.Iexp.rows, d_.t1.rows);
      EXPECT_EQ(d_.Iexp.cols, d_.t2.rows);
    } else {
      ExpectHas(message, {p_.infile, "cannot be rewound", "regular file"});
    }
  }
}

TEST_F(ReaderTest, HashAfterNumbersSkipsWholeLine2D) {
  const std::string content =
      "# X:2/Y:2\n"
      "1 10 0\n"
      "1 20 99 # bad point\n"
      "1 20 1\n"
      "2 10 2\n"
      "2 20 3\n";
  ASSERT_EQ(Read2D(content), "");
  EXPECT_EQ(d_.Iexp.data, (std::vector<double>{0, 2, 1, 3}));
  EXPECT_EQ(d_.t1.data, (std::vector<double>{1, 2}));
  EXPECT_EQ(d_.t2.data, (std::vector<double>{10, 20}));
}

TEST_F(ReaderTest, MalformedLineCountsDataLinesOnly2D) {
  const std::string content =
      "# X:2/Y:2\n"
      "# remark\n"
      "1 10 0\n"
      "\n"
      "1 20\n";
  EXPECT_EQ(Read2D(content), "read error. line:1 (" + file2d_ + ")\n");
}

// ---- 1D ----------------------------------------------------------------

TEST_F(ReaderTest, OneDimensionalCountsDataLines) {
  const std::string content =
      "# time signal\n"
      "0.1 10\n"
      "\r\n"
      "0.2\t20 trailing words\n"
      "0.25 99 # dropped\n"
      "\n"
      "0.3 30\n";
  ASSERT_EQ(Read1D(content), "");
  EXPECT_EQ(p_.DX, 3);
  EXPECT_EQ(d_.t1.data, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(d_.Iexp.data, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(d_.t1.rows, 3);
  EXPECT_EQ(d_.Iexp.rows, 3);
  EXPECT_EQ(d_.Iexp.cols, 1);
  EXPECT_EQ(d_.t2.rows, 0);
  EXPECT_EQ(d_.t2.cols, 0);
  EXPECT_TRUE(d_.t2.data.empty());
  EXPECT_EQ(d_.norm_coeff, 1.0);
}

// A line of nothing but blanks and tabs is an empty line, whatever ends it:
// skipped, not counted as a 1D point, and no data line left after the last
// 2D block.
TEST_F(ReaderTest, BlankLinesAreEmptyLines) {
  const struct {
    const char* name;
    int dimension;
    int dx;  // --DX, 0 for none
    std::string content;
  } cases[] = {
      {"1D, blanks inside and at the end without a line end", 1, 0, "0.1 1\n   \n0.2 2\n  "},
      {"1D, CRLF", 1, 0, "0.1 1\r\n\t\r\n0.2 2\r\n \t\r\n"},
      {"1D, lone CR", 1, 0, " \r0.1 1\r\t\r0.2 2\r  \r"},
      {"1D, DX given", 1, 2, "\t\n0.1 1\n \n0.2 2\n"},
      {"2D, between blocks", 2, 0, "# X:2/Y:1\n1 10 1\n   \n2 10 2\n"},
      {"2D, after the last block", 2, 0, "# X:2/Y:1\n1 10 1\n2 10 2\n\t\n \n"},
      {"2D, CRLF", 2, 0, "# X:2/Y:1\r\n1 10 1\r\n \t\r\n2 10 2\r\n\t\r\n"},
      {"2D, lone CR", 2, 0, "# X:2/Y:1\r1 10 1\r  \r2 10 2\r\t\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetParameter(&p_);
    d_ = InputData();
    p_.DX = c.dx;
    testing::internal::CaptureStdout();
    const std::string message = c.dimension == 1 ? Read1D(c.content) : Read2D(c.content);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(message, "");
    EXPECT_EQ(p_.DX, 2);
    EXPECT_EQ(d_.t1.data, c.dimension == 1 ? (std::vector<double>{0.1, 0.2})
                                           : (std::vector<double>{1, 2}));
    EXPECT_EQ(d_.Iexp.data, (std::vector<double>{1, 2}));
  }
}

TEST_F(ReaderTest, DXShorterThanFileStopsReading1D) {
  p_.DX = 3;
  ASSERT_EQ(Read1D("1 10\n2 20\n# c\n3 30\nbroken\n5\n"), "");
  EXPECT_EQ(p_.DX, 3);
  EXPECT_EQ(d_.t1.data, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(d_.Iexp.data, (std::vector<double>{10, 20, 30}));
}

// However long, a line is judged whole: the numbers in the tail of a long
// comment are no data, and long trailing blanks are nothing.
TEST_F(ReaderTest, LongLinesJudgedWhole1D) {
  const std::string content = "#" + std::string(1100, ' ') + "0.5 0.5\n" + "0.1 10" +
                              std::string(1100, ' ') + "\n0.2 20\n";
  ASSERT_EQ(Read1D(content), "");
  EXPECT_EQ(d_.t1.data, (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(d_.Iexp.data, (std::vector<double>{10, 20}));
}

TEST_F(ReaderTest, NumberFormsReadExactly1D) {
  ASSERT_EQ(Read1D("1.0E-1 +1e-4\r\n.0001\t-.5 0,5 more\n"), "");
  EXPECT_EQ(d_.t1.data, (std::vector<double>{0.1, 1e-4}));
  EXPECT_EQ(d_.Iexp.data, (std::vector<double>{1e-4, -0.5}));
}

// Counts that do not match the data: the points land where the counts put
// them, as always, and the console is warned once per kind.
TEST_F(ReaderTest, MisdescribedMapReadAsCountedWithWarnings) {
  // A 2 x 3 map declared as 3 x 2, from a file and through a pipe.
  const std::string content =
      "# X:3/Y:2\n"
      "1 10 0\n1 20 1\n1 30 2\n"
      "2 10 3\n2 20 4\n2 30 5\n";
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    SetParameter(&p_);
    d_ = InputData();
    testing::internal::CaptureStdout();
    const std::string message = pipe ? Read2DFromPipe(content) : Read2D(content);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(message, "");
    EXPECT_EQ(d_.t1.data, (std::vector<double>{1, 1, 2}));
    EXPECT_EQ(d_.t2.data, (std::vector<double>{10, 20}));
    EXPECT_EQ(d_.Iexp.data, (std::vector<double>{0, 2, 4, 1, 3, 5}));
    const std::string tail = "; the data are read as DX=3 blocks of DY=2 lines: check the size "
                             "line or --DX and --DY.\n";
    EXPECT_EQ(out, "Warning: " + p_.infile + ", line 4: the second-axis time 30 differs from 10 "
                   "at the same place in the first block" + tail +
                   "Warning: " + p_.infile + ", line 5: the first-axis time 2 differs from 1, "
                   "the time that opens its block on line 4" + tail);
  }
}

// Times that differ only past the sixth digit are still told apart.
TEST_F(ReaderTest, WarningShowsTimesThatDifferInFull) {
  testing::internal::CaptureStdout();
  const std::string message = Read2D("# X:2/Y:1\n1 0.1 0\n2 0.10000000000000002 1\n");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(message, "");
  EXPECT_NE(out.find("the second-axis time 0.10000000000000002 differs from 0.1 at"),
            std::string::npos)
      << out;
}

// A pipe whose "#" first line could not be read again still numbers the
// lines of the file in the messages.
TEST_F(ReaderTest, PipeKeepsFileLineNumbers2D) {
  for (const char* eol : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(eol));
    const std::string e = eol;
    const std::string message = Read2DFromPipe("# X:1/Y:2" + e + "1 10 0" + e + "1 2,0 1" + e);
    ExpectHas(message, {p_.infile + ": line 3 holds \"2,0\""});
  }
}

TEST_F(ReaderTest, Missing1DFile) {
  p_.infile = dir_ + "/absent.txt";
  EXPECT_EQ(Read1DNamed(), p_.infile + " is not found.\n");
}

// Puts a pipe holding `data` on file descriptor 0 for the scope; the real
// standard input comes back afterwards.
class StdinFromPipe {
 public:
  explicit StdinFromPipe(const std::string& data) {
    saved_ = dup(0);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    __fpurge(stdin);
    dup2(fds[0], 0);
    close(fds[0]);
    clearerr(stdin);
  }
  ~StdinFromPipe() {
    __fpurge(stdin);
    dup2(saved_, 0);
    close(saved_);
    clearerr(stdin);
  }

 private:
  int saved_;
};

TEST_F(ReaderTest, StandardInputPipeWithoutDX) {
  p_.infile = "-";
  {
    StdinFromPipe in("# from a pipe\n1 5\n2 4\n\n3 3\n4 2\n");
    ASSERT_EQ(Read1DNamed(), "");
  }
  EXPECT_EQ(p_.DX, 4);
  EXPECT_EQ(d_.t1.data, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(d_.Iexp.data, (std::vector<double>{5, 4, 3, 2}));
}

TEST_F(ReaderTest, StandardInputPipeWithDX) {
  p_.infile = "-";
  p_.DX = 2;
  {
    StdinFromPipe in("1 5\n# c\n2 4\nbroken\n");
    ASSERT_EQ(Read1DNamed(), "");
  }
  EXPECT_EQ(p_.DX, 2);
  EXPECT_EQ(d_.t1.data, (std::vector<double>{1, 2}));
  EXPECT_EQ(d_.Iexp.data, (std::vector<double>{5, 4}));
}

// ---- mended faults -----------------------------------------------------

TEST_F(ReaderTest, FewerLinesThanCountsRefused) {
  p_.DX = 5;
  std::string message = Read1D("1 10\n2 20\n3 30\n");
  ExpectHas(message, {p_.infile, "5 data lines expected", "only 3 found"});

  SetParameter(&p_);
  message = Read2D("# X:2/Y:2\n1 1 1\n1 2 2\n2 1 3\n");
  ExpectHas(message, {p_.infile, "4 data lines expected", "only 3 found"});

  SetParameter(&p_);
  p_.infile = "-";
  p_.DX = 3;
  {
    StdinFromPipe in("1 10\n");
    message = Read1DNamed();
  }
  ExpectHas(message, {"in -:", "3 data lines expected", "only 1 found"});
}

// A mistyped count far beyond the data must end in the short-file message,
// not in an allocation of the mistyped size (which the system would kill),
// and at once: a file is measured first, a pipe's arrays grow with the lines
// it sends.
TEST_F(ReaderTest, HugeCountsOnShortDataRefusedWithoutAllocating) {
  constexpr std::size_t kSmall = 1 << 20;
  const std::string five_lines = "0.1 0.1 1\n0.1 0.2 1\n0.1 0.3 1\n0.1 0.4 1\n0.1 0.5 1\n";
  const struct {
    const char* name;
    int dimension, dx, dy;
    std::string content;
    std::vector<std::string> expected;
    bool pipe = false;
  } cases[] = {
      {"1D option", 1, 2000000000, 0, "1 10\n2 20\n3 30\n",
       {"2000000000 data lines expected", "only 3 found"}},
      {"2D size line", 2, 0, 0, "# X:100000/Y:100000\n1 1 1\n1 2 2\n",
       {"10000000000 data lines expected", "only 2 found"}},
      {"2D options", 2, 2000000000, 2000000000, "1 1 1\n1 2 2\n2 1 3\n",
       {"4000000000000000000 data lines expected", "only 3 found"}},
      // The lines are still judged in reading order before the count.
      {"2D malformed first", 2, 0, 0, "# X:100000/Y:100000\n1 1 1\n1 x 2\n",
       {"read error. line:1 ("}},
      {"2D not finite first", 2, 0, 0, "# X:100000/Y:100000\n1 1 nan\n",
       {"line 2 holds a value that is not a finite number"}},
      {"2D size line, pipe", 2, 0, 0, "# X:20000/Y:20000\n" + five_lines,
       {": 400000000 data lines expected, only 5 found.\n"}, true},
      {"2D largest size line, pipe", 2, 0, 0, "# X:2147483647/Y:2147483647\n" + five_lines,
       {": 4611686014132420609 data lines expected, only 5 found.\n"}, true},
      {"2D options, pipe", 2, 2000000000, 2000000000, "# sizes given\n" + five_lines,
       {": 4000000000000000000 data lines expected, only 5 found.\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetParameter(&p_);
    p_.dimension = c.dimension;
    p_.DX = c.dx;
    p_.DY = c.dy;
    g_largest_alloc = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string message = c.dimension == 1 ? Read1D(c.content)
                                : c.pipe         ? Read2DFromPipe(c.content)
                                                 : Read2D(c.content);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ExpectHas(message, c.expected);
    EXPECT_LT(g_largest_alloc.load(), kSmall);
    // A few lines take microseconds; the mistyped size would take seconds.
    EXPECT_LT(took.count(), 2.0);
  }
}

TEST_F(ReaderTest, NegativeCountsRefused) {
  const struct {
    int dx, dy;
    const char* first_line;
  } cases2d[] = {
      {-2, 3, "1 1 1"},
      {2, -3, "1 1 1"},
      {0, 0, "# X:-2/Y:3"},
      {0, 0, "# X:2/Y:-3"},
  };
  for (const auto& c : cases2d) {
    SCOPED_TRACE(c.first_line);
    SetParameter(&p_);
    p_.DX = c.dx;
    p_.DY = c.dy;
    bool sized;
    const std::string message = Read2D(std::string(c.first_line) + "\n1 1 1\n", &sized);
    EXPECT_FALSE(sized);
    ExpectHas(message, {p_.infile, "DX", "DY", "positive", "-"});
  }

  SetParameter(&p_);
  p_.DX = -1;
  ExpectHas(Read1D("1 10\n"), {file1d_, "DX=-1", "positive"});
}

TEST_F(ReaderTest, NonFiniteValuesRefused) {
  const struct {
    const char* content;
    const char* line;
  } cases1d[] = {
      {"1 10\n2 nan\n", "line 2"},
      {"# c\n1 10\ninf 3\n", "line 3"},
      {"1 -Infinity\n", "line 1"},
  };
  for (const auto& c : cases1d) {
    SCOPED_TRACE(c.content);
    SetParameter(&p_);
    ExpectHas(Read1D(c.content), {file1d_, c.line, "not a finite number"});
    SetParameter(&p_);
    p_.DX = 5;  // the single-pass road must check too
    ExpectHas(Read1D(c.content), {file1d_, c.line, "not a finite number"});
  }

  SetParameter(&p_);
  ExpectHas(Read2D("# X:1/Y:2\n1 1 1\n1 2 NAN\n"), {file2d_, "line 3", "not a finite number"});
}

TEST_F(ReaderTest, NoDataLinesRefused1D) {
  ExpectHas(Read1D("# only a comment\n\n"), {file1d_, "no data"});
}

}  // namespace
