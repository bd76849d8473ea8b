// Writes the example data sets of turvek from known distributions:
//
//   t2_cpmg_1d.dat  1D T2 decay (CPMG echo train), two log-normal T2 peaks
//   t1t2_2d.dat     2D T1-T2 map (inversion recovery x CPMG), two peaks
//   true_peaks.txt  the peak positions and amplitudes used
//
// Usage: make_examples [output directory]   (default: the current directory)
//
// The noise is Gaussian from a fixed seed, made with std::mt19937 (whose
// output the C++ standard fixes) and our own Box-Muller step, so every
// machine writes the same files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A log-normal peak: amplitude, centre (log10 of the time) and width (one
// standard deviation, in decades). In 2D the peak is the product of two.
struct Peak {
  double amplitude;
  double log_t1;  // first axis (the only axis of the 1D set)
  double log_t2;  // second axis of the 2D set
};
constexpr double kWidth = 0.08;  // decades
constexpr int kSamples = 81;     // quadrature points across +-4 widths

// sum_a w_a kernel(t, 10^(centre + x_a)) with Gaussian weights w_a summing
// to 1: the signal of a unit log-normal peak.
template <typename Kernel>
double PeakSignal(double t, double centre, Kernel kernel) {
  double sum = 0.0;
  double wsum = 0.0;
  for (int a = 0; a < kSamples; ++a) {
    const double x = -4.0 * kWidth + 8.0 * kWidth * a / (kSamples - 1);
    const double w = std::exp(-0.5 * (x / kWidth) * (x / kWidth));
    sum += w * kernel(t, std::pow(10.0, centre + x));
    wsum += w;
  }
  return sum / wsum;
}

double T2Decay(double t, double T) { return std::exp(-t / T); }
double T1Recovery(double t, double T) { return 1.0 - 2.0 * std::exp(-t / T); }

class Noise {
 public:
  explicit Noise(std::uint32_t seed) : gen_(seed) {}
  // A standard normal value (Box-Muller on two uniforms in (0, 1]).
  double Next() {
    const double u1 = (static_cast<double>(gen_()) + 1.0) / 4294967296.0;
    const double u2 = (static_cast<double>(gen_()) + 1.0) / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
  }

 private:
  std::mt19937 gen_;
};

std::FILE* OpenOrDie(const std::string& path) {
  std::FILE* fp = std::fopen(path.c_str(), "w");
  if (fp == nullptr) {
    std::fprintf(stderr, "make_examples: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return fp;
}

// 1D: 1000 echoes, 0.5 ms apart; T2 peaks at 3 ms and 60 ms.
const std::vector<Peak> kPeaks1D = {{1.0, std::log10(3e-3), 0.0}, {0.6, std::log10(6e-2), 0.0}};
constexpr int kEchoes1D = 1000;
constexpr double kEchoSpacing1D = 5e-4;

// 2D: 30 recovery times from 1 ms to 5 s (log spaced) x 200 echoes 2 ms
// apart; (T1, T2) peaks at (20 ms, 10 ms) and (400 ms, 80 ms).
const std::vector<Peak> kPeaks2D = {{1.0, std::log10(2e-2), std::log10(1e-2)},
                                    {0.7, std::log10(4e-1), std::log10(8e-2)}};
constexpr int kRecovery2D = 30;
constexpr double kRecoveryMin2D = 1e-3;
constexpr double kRecoveryMax2D = 5.0;
constexpr int kEchoes2D = 200;
constexpr double kEchoSpacing2D = 2e-3;

constexpr double kSnr = 300.0;  // total amplitude over the noise's standard deviation

double TotalAmplitude(const std::vector<Peak>& peaks) {
  double s = 0.0;
  for (const Peak& p : peaks) s += p.amplitude;
  return s;
}

void Write1D(const std::string& path) {
  std::FILE* fp = OpenOrDie(path);
  Noise noise(20240601u);
  const double sd = TotalAmplitude(kPeaks1D) / kSnr;
  std::fprintf(fp, "# turvek example: 1D T2 decay (CPMG), %d echoes, %g s apart\n", kEchoes1D,
               kEchoSpacing1D);
  std::fprintf(fp, "# made by make_examples; true peaks in true_peaks.txt; noise sd %.3e\n", sd);
  std::fprintf(fp, "# time/s signal\n");
  for (int k = 1; k <= kEchoes1D; ++k) {
    const double t = k * kEchoSpacing1D;
    double s = 0.0;
    for (const Peak& p : kPeaks1D) s += p.amplitude * PeakSignal(t, p.log_t1, T2Decay);
    std::fprintf(fp, "%.6e %.6e\n", t, s + sd * noise.Next());
  }
  std::fclose(fp);
}

void Write2D(const std::string& path) {
  std::vector<double> t1(kRecovery2D);
  for (int i = 0; i < kRecovery2D; ++i) {
    const double l = std::log10(kRecoveryMin2D) +
                     i * (std::log10(kRecoveryMax2D) - std::log10(kRecoveryMin2D)) /
                         (kRecovery2D - 1);
    t1[i] = std::pow(10.0, l);
  }
  std::vector<double> t2(kEchoes2D);
  for (int j = 0; j < kEchoes2D; ++j) t2[j] = (j + 1) * kEchoSpacing2D;

  // Each peak is separable: its signal is the product of its two 1D signals.
  const std::size_t np = kPeaks2D.size();
  std::vector<std::vector<double>> s1(np, std::vector<double>(kRecovery2D));
  std::vector<std::vector<double>> s2(np, std::vector<double>(kEchoes2D));
  for (std::size_t q = 0; q < np; ++q) {
    for (int i = 0; i < kRecovery2D; ++i)
      s1[q][i] = PeakSignal(t1[i], kPeaks2D[q].log_t1, T1Recovery);
    for (int j = 0; j < kEchoes2D; ++j)
      s2[q][j] = PeakSignal(t2[j], kPeaks2D[q].log_t2, T2Decay);
  }

  std::FILE* fp = OpenOrDie(path);
  Noise noise(20240602u);
  const double sd = TotalAmplitude(kPeaks2D) / kSnr;
  // The size line: the reader splits it at "X", ":", "/" and "Y".
  std::fprintf(fp, "# X:%d/Y:%d\n", kRecovery2D, kEchoes2D);
  std::fprintf(fp, "# turvek example: 2D T1-T2 (inversion recovery x CPMG)\n");
  std::fprintf(fp, "# made by make_examples; true peaks in true_peaks.txt; noise sd %.3e\n", sd);
  std::fprintf(fp, "# t1/s t2/s signal\n");
  for (int i = 0; i < kRecovery2D; ++i) {
    for (int j = 0; j < kEchoes2D; ++j) {
      double s = 0.0;
      for (std::size_t q = 0; q < np; ++q) s += kPeaks2D[q].amplitude * s1[q][i] * s2[q][j];
      std::fprintf(fp, "%.5e %.4e %.6e\n", t1[i], t2[j], s + sd * noise.Next());
    }
  }
  std::fclose(fp);
}

void WritePeaks(const std::string& path) {
  std::FILE* fp = OpenOrDie(path);
  std::fprintf(fp, "# True peaks of the example data: log-normal, %g decade wide (1 sd).\n",
               kWidth);
  std::fprintf(fp, "# TX and TY are the times on the first and second grid axis in seconds;\n");
  std::fprintf(fp, "# \"-\" where the data set has no second axis.\n");
  std::fprintf(fp, "# file TX TY amplitude\n");
  for (const Peak& p : kPeaks1D)
    std::fprintf(fp, "t2_cpmg_1d.dat %g - %g\n", std::pow(10.0, p.log_t1), p.amplitude);
  for (const Peak& p : kPeaks2D)
    std::fprintf(fp, "t1t2_2d.dat %g %g %g\n", std::pow(10.0, p.log_t1),
                 std::pow(10.0, p.log_t2), p.amplitude);
  std::fclose(fp);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? std::string(argv[1]) + "/" : std::string();
  Write1D(dir + "t2_cpmg_1d.dat");
  Write2D(dir + "t1t2_2d.dat");
  WritePeaks(dir + "true_peaks.txt");
  std::printf("wrote %st2_cpmg_1d.dat, %st1t2_2d.dat, %strue_peaks.txt\n", dir.c_str(),
              dir.c_str(), dir.c_str());
  return 0;
}
