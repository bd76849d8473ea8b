#include "front/command.h"

#include <getopt.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/fatal.h"

namespace {

// Order and codes matter: the dispatch below switches on the codes.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"confirm", no_argument, nullptr, 'i'},
    {"DX", required_argument, nullptr, 'A'},
    {"DY", required_argument, nullptr, 'B'},
    {"TXtype", required_argument, nullptr, 'C'},
    {"TXspace", required_argument, nullptr, 'D'},
    {"TXmin", required_argument, nullptr, 'E'},
    {"TXmax", required_argument, nullptr, 'F'},
    {"TXnum", required_argument, nullptr, 'G'},
    {"TYtype", required_argument, nullptr, 'H'},
    {"TYspace", required_argument, nullptr, 'I'},
    {"TYmin", required_argument, nullptr, 'J'},
    {"TYmax", required_argument, nullptr, 'K'},
    {"TYnum", required_argument, nullptr, 'L'},
    {"output", required_argument, nullptr, 'M'},
    {"sfactor", required_argument, nullptr, 'N'},
    {"dimension", required_argument, nullptr, 'O'},
    {"alpha", required_argument, nullptr, 'P'},
    {"alpha_loop_max", required_argument, nullptr, 'Q'},
    {"alpha_tol", required_argument, nullptr, 'R'},
    {"newton_loop_max", required_argument, nullptr, 'S'},
    {"newton_tol", required_argument, nullptr, 'T'},
    {"sigma", required_argument, nullptr, 'U'},
    {"Scurve", required_argument, nullptr, 'V'},
    {"Smin", required_argument, nullptr, 'W'},
    {"Smax", required_argument, nullptr, 'X'},
    {"Snum", required_argument, nullptr, 'Y'},
    {"Atype", required_argument, nullptr, 'Z'},
    {nullptr, 0, nullptr, 0},
};

// The fields are std::string and could take anything, but the keywords and
// file names are documented with fixed limits; a value cut to fit would open
// the wrong file or select another keyword, so it is refused instead.
void CopyText(const char* value, std::size_t max_len, const char* what, std::string* field) {
  const std::size_t len = std::strlen(value);
  if (len > max_len) {
    throw FatalError(std::string(what) + " is too long: " + std::to_string(len) +
                     " characters, at most " + std::to_string(max_len) + " are allowed.\n");
  }
  field->assign(value, len);
}

void CopyKeyword(const char* option, std::string* field) {
  CopyText(optarg, kKeywordMaxLen, (std::string("The value of --") + option).c_str(), field);
}

bool OnlyBlanks(const char* s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  return *s == '\0';
}

// The whole value must be the number (blanks around it aside): taking its
// leading part would run with another value than the one written.
int ToInt(const char* option, const char* value) {
  char* end;
  errno = 0;
  const long v = std::strtol(value, &end, 10);
  const std::string named = std::string("The value of --") + option;
  if (end == value || !OnlyBlanks(end)) {
    throw FatalError(named + " must be a whole number, got \"" + value + "\".\n");
  }
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    throw FatalError(named + " is out of range, got \"" + value + "\" (from " +
                     std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX) + ").\n");
  }
  return static_cast<int>(v);
}

double ToReal(const char* option, const char* value) {
  char* end;
  const double v = std::strtod(value, &end);
  if (end == value || !OnlyBlanks(end)) {
    throw FatalError(std::string("The value of --") + option + " must be a number, got \"" +
                     value + "\".\n");
  }
  return v;
}

[[noreturn]] void BadValue(const char* option, const char* rule, double value) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "The value of --%s must %s, got %g.\n", option, rule, value);
  throw FatalError(buf);
}

// Judged once all options are read (the last occurrence counts). The grid
// bounds and counts, the dimension and the loop settings are judged where
// they are used. A negative sfactor has a meaning: the SVD keeps every
// singular value.
void CheckValues(const Parameter& p) {
  const struct {
    const char* option;
    double value;
    bool may_be_negative;
  } reals[] = {
      {"sfactor", p.sfactor, true},
      {"alpha", p.alpha, false},
      {"alpha_tol", p.alpha_tol, false},
      {"newton_tol", p.newton_tol, false},
      {"sigma", p.sigma, false},
      {"Scurve", p.Scurve, true},
      {"Smin", p.Smin, true},
      {"Smax", p.Smax, true},
  };
  for (const auto& r : reals) {
    if (!std::isfinite(r.value)) BadValue(r.option, "be a finite number", r.value);
    if (!r.may_be_negative && r.value < 0.0) BadValue(r.option, "not be negative", r.value);
  }
  // The S-curve slopes divide by the step between grid alphas.
  if (ScurveIsSet(p) && p.Smin == p.Smax) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "With --Scurve, --Smin and --Smax must differ, but both are %g: the S-curve "
                  "grid would hold a single alpha.\n",
                  p.Smin);
    throw FatalError(buf);
  }
}

}  // namespace

std::string UsageText() {
  return "Usage: turvek [options] infile.int\n"
         "\n"
         "Options:\n"
         " -i                      confirm calculation condition\n"
         " -h --help               show this help message\n"
         "    --dimension=%d       one- or two-dimension [2]\n"
         "    --alpha=%f           initial value of alpha (only BRD) [0.1]\n"
         "    --sigma=%f           standard error, 0=auto [0.0]\n"
         "    --sfactor=%f         sfactor for SVD [1e-4]\n"
         "    --output=%s          basename of output file [basename]\n"
         "    --TXspace=%s         TX space (log | linear) [log]\n"
         "    --TXtype=%s          TX data type (T1 | T1inf | T1p | T2 | D) [T1]\n"
         "    --TXmin=%f           TX minimum [0.0001]\n"
         "    --TXmax=%f           TX maximum [10]\n"
         "    --TXnum=%d           TX points [50]\n"
         "    --TYspace=%s         TY space (log | linear) [log]\n"
         "    --TYtype=%s          TY data type (T1 | T2 | D) [T2]\n"
         "    --TYmin=%f           TY minimum [0.0001]\n"
         "    --TYmax=%f           TY maximum [10]\n"
         "    --TYnum=%d           TY points [50]\n"
         "    --alpha_loop_max=%d  maximum interation for alpha [5000]\n"
         "    --alpha_tol=%f       alpha tolereance [1e-3]\n"
         "    --newton_loop_max=%d maximum interation for newton method [5000]\n"
         "    --newton_tol=%f      newton tolerance [1e-8]\n"
         "    --Scurve=%f          target for dlog10(chi)/dlog10(alpha) [0.0]\n"
         "    --Smin=%f            search grid for s-curve [1e+6]\n"
         "    --Smax=%f            search grid for s-curve [1e-6]\n"
         "    --Snum=%d            search grid number for s-curve [20]\n"
         "    --Atype=%d           calculation method of alpha for BRD routine [0]\n";
}

void Error(const std::string& lead) { throw FatalError(lead + UsageText()); }

int SetArgment(int argc, char** argv, Parameter* p) {
  if (argc <= 1) Error();

  // 0 (not 1) makes glibc start afresh: it forgets a previous scan and reads
  // POSIXLY_CORRECT again, so the parser can run more than once per process.
  optind = 0;
  int c;
  int index = 0;
  while ((c = getopt_long(argc, argv, "ih", kLongOptions, &index)) != -1) {
    // Meaningful for the long options only, which are all that carry values.
    const char* name = kLongOptions[index].name;
    switch (c) {
      case 'h': break;
      case 'i': p->confirm = 1; break;
      case 'A': p->DX = ToInt(name, optarg); break;
      case 'B': p->DY = ToInt(name, optarg); break;
      case 'C': CopyKeyword("TXtype", &p->TXtype); break;
      case 'D': CopyKeyword("TXspace", &p->TXspace); break;
      case 'E': p->TXmin = ToReal(name, optarg); break;
      case 'F': p->TXmax = ToReal(name, optarg); break;
      case 'G': p->TXnum = ToInt(name, optarg); break;
      case 'H': CopyKeyword("TYtype", &p->TYtype); break;
      case 'I': CopyKeyword("TYspace", &p->TYspace); break;
      case 'J': p->TYmin = ToReal(name, optarg); break;
      case 'K': p->TYmax = ToReal(name, optarg); break;
      case 'L': p->TYnum = ToInt(name, optarg); break;
      case 'M': CopyText(optarg, kFileNameMaxLen, "The value of --output", &p->basename); break;
      case 'N': p->sfactor = ToReal(name, optarg); break;
      case 'O': p->dimension = ToInt(name, optarg); break;
      case 'P': p->alpha = ToReal(name, optarg); break;
      case 'Q': p->alpha_loop_max = ToInt(name, optarg); break;
      case 'R': p->alpha_tol = ToReal(name, optarg); break;
      case 'S': p->newton_loop_max = ToInt(name, optarg); break;
      case 'T': p->newton_tol = ToReal(name, optarg); break;
      case 'U': p->sigma = ToReal(name, optarg); break;
      case 'V': p->Scurve = ToReal(name, optarg); break;
      case 'W': p->Smin = ToReal(name, optarg); break;
      case 'X': p->Smax = ToReal(name, optarg); break;
      case 'Y': p->Snum = ToInt(name, optarg); break;
      case 'Z': p->Atype = ToInt(name, optarg); break;
      default: Error();  // '?': getopt_long has written its complaint on stderr
    }
  }

  if (optind >= argc) Error();
  CopyText(argv[optind], kFileNameMaxLen, "The data file name", &p->infile);

  if (p->basename.empty()) GetBaseName(p);
  CheckValues(*p);
  return 0;
}

void GetBaseName(Parameter* p) {
  std::string name = p->infile;
  // Only the file's own name has an extension: a "." in a folder name, or
  // the leading dots of a name such as ".hidden" or "..", starts none.
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot >= start && name.find_first_not_of('.', start) < dot) {
    name.erase(dot);
  }
  p->basename = name;
}

void Confirm(const Parameter& p, const InputData& d, std::FILE* in) {
  std::printf("\n");
  std::puts("-------- Solving condition -------");
  std::printf(" dimension:       %d\n", p.dimension);
  std::printf(" sfactor:         %g\n", p.sfactor);
  std::printf(" initial alpha:   %g\n", p.alpha);
  std::printf(" sigma:           %g\n", p.sigma);
  std::printf(" alpha max Loop:  %d\n", p.alpha_loop_max);
  std::printf(" alpha tol:       %g\n", p.alpha_tol);
  std::printf(" Newton max Loop: %d\n", p.newton_loop_max);
  std::printf(" Newton tol:      %g\n", p.newton_tol);
  std::printf(" A_opt method:    %d\n", p.Atype);
  std::puts("--------- TX information ---------");
  std::printf(" Grid space:      %s\n", p.TXspace.c_str());
  std::printf(" Data type:       %s\n", p.TXtype.c_str());
  std::printf(" (TXmin, TXmax, TXpoints) =");
  std::printf(" (%g, %g, %d)\n", p.TXmin, p.TXmax, p.TXnum);
  if (p.dimension > 1) {
    std::puts("--------- TY information ---------");
    std::printf(" Grid space:      %s\n", p.TYspace.c_str());
    std::printf(" Data type:       %s\n", p.TYtype.c_str());
    std::printf(" (TYmin, TYmax, TYpoints) =");
    std::printf(" (%g, %g, %d)\n", p.TYmin, p.TYmax, p.TYnum);
  }
  if (ScurveIsSet(p)) {
    std::puts("------ S-curve configuration -----");
    std::puts(" Alpha grid space: ");
    std::printf(" (start, end, points) =");
    std::printf(" (%g, %g, %d)\n", p.Smin, p.Smax, p.Snum);
  }
  std::puts("----------- Input data -----------");
  std::printf(" Input file:      %s\n", p.infile.c_str());
  std::printf(" Input data size:");
  if (p.dimension == 1) {
    std::printf(" %d\n", d.t1.rows);
  } else {
    std::printf(" (X, Y)=(%d, %d)\n", d.t1.rows, d.t2.rows);
  }
  std::printf(" Output basename: %s\n", p.basename.c_str());
  std::printf("\n");
  std::fflush(stdout);

  // A 1D run that read its data from standard input has used it up.
  const bool input_ended = p.dimension == 1 && p.infile == "-";
  bool refused = false;
  if (p.confirm == 1) {
    std::printf("Start calculation? [y/n]: ");
    std::fflush(stdout);
    if (!input_ended) {
      int ch;
      while ((ch = std::fgetc(in)) != EOF) {
        if (ch == 'y') break;
        if (ch == 'n') {
          refused = true;
          break;
        }
      }
    }
  }

  // Drop whatever else was typed (the rest of the answer's line too), both
  // from the stdio buffer and from the terminal, so that none of it reaches
  // a later reader or the shell after an early end.
  __fpurge(in);
  const int fd = fileno(in);
  if (fd >= 0 && isatty(fd)) tcflush(fd, TCIFLUSH);

  if (refused) throw FatalError("");
}
