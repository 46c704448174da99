// The FFT work object against a plain DFT computed here in double precision:
// the packing of the real sets, the sign and scaling of the complex set,
// round trips, size refusals and the Init log lines.
#include "comp/core/fft/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "comp/core/core_test_util.h"

namespace {

using AVE::CFft;

// Pi in double precision for the reference transforms.
const double kPi = std::acos(-1.0);

// Deterministic test signal; the seed changes its frequencies and phase, so each size and test
// uses different data.
std::vector<float> Signal(int n, int seed) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    x[j] = static_cast<float>(std::sin(0.11 * (j + 1) * (seed + 1)) +
                              0.5 * std::cos(0.023 * j * j + seed) - 0.1 * (j % 5));
  }
  return x;
}

// The packed real layout of 2/n * DFT(x): [DC, Nyquist, re1, im1, ...] with
// im_k = sum x_j sin(2 pi j k / n).
std::vector<double> PlainRealForward(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> out(x.size());
  // Runs bins 0 to n/2; for real input DC and Nyquist have no imaginary part, which leaves out[1]
  // free for the Nyquist real part. For n = 8: out = [re0, re4, re1, im1, re2, im2, re3, im3].
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0;
    double im = 0;
    for (int j = 0; j < n; ++j) {
      re += x[j] * std::cos(2 * kPi * j * k / n);
      im += x[j] * std::sin(2 * kPi * j * k / n);
    }
    // Both parts are scaled by 2/n, as the forward real transform must match.
    re *= 2.0 / n;
    im *= 2.0 / n;
    if (k == 0) {
      out[0] = re;
    } else if (k == n / 2) {
      out[1] = re;
    } else {
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
  }
  return out;
}

// Interleaved complex: X[k] = 1/m * sum x_j exp(+2 pi i j k / m), m = n/2.
std::vector<double> PlainComplexForward(const std::vector<float>& x) {
  // The n floats hold m = n/2 complex values, real part first.
  const int m = static_cast<int>(x.size()) / 2;
  std::vector<double> out(x.size());
  for (int k = 0; k < m; ++k) {
    std::complex<double> sum = 0;
    for (int j = 0; j < m; ++j) {
      // polar(1, +angle) gives the positive exponent sign; the sum is divided by m below.
      sum += std::complex<double>(x[2 * j], x[2 * j + 1]) *
             std::polar(1.0, 2 * kPi * j * k / m);
    }
    out[2 * k] = sum.real() / m;
    out[2 * k + 1] = sum.imag() / m;
  }
  return out;
}

double MaxError(const std::vector<float>& got, const std::vector<double>& want) {
  double worst = 0;
  // Largest absolute difference over got; want must be at least as long.
  for (size_t i = 0; i < got.size(); ++i) worst = std::fmax(worst, std::fabs(got[i] - want[i]));
  return worst;
}

struct Handle {
  // Create must succeed before fft is used; the destructor frees it even when an assertion returns
  // early.
  Handle() { EXPECT_EQ(CFft::Create(&fft), 0); }
  ~Handle() { CFft::Destroy(&fft); }
  CFft* fft = nullptr;
};

// The library's own check of its kernels must report agreement.
TEST(FftTest, LibraryKernelsPassTheirStartUpCheck) { EXPECT_TRUE(CFft::LibraryKernelsAgree()); }

TEST(FftTest, RealSetsMatchThePlainDftAndRoundTrip) {
  for (int n : {128, 256, 512, 1024, 2048}) {
    SCOPED_TRACE(n);
    Handle h;
    // Flag 0 selects the plain C path, as its log line in InitResultsAndLogLines shows.
    ASSERT_EQ(CFft::Init(h.fft, n, 0), 0);
    const std::vector<float> x = Signal(n, n);
    std::vector<float> spectrum(x.size());
    ASSERT_EQ(CFft::Forward(x.data(), spectrum.data(), n, h.fft), 0);
    EXPECT_LT(MaxError(spectrum, PlainRealForward(x)), 1e-5);
    std::vector<float> back(x.size());
    ASSERT_EQ(CFft::Inverse(spectrum.data(), back.data(), n, h.fft), 0);
    EXPECT_LT(MaxError(back, std::vector<double>(x.begin(), x.end())), 1e-5);
  }
}

TEST(FftTest, InPlaceRoundTripOfA512Frame) {
  Handle h;
  // Flag 1 still runs the C path on this architecture, as its log line says.
  ASSERT_EQ(CFft::Init(h.fft, 512, 1), 0);
  const std::vector<float> x = Signal(512, 3);
  std::vector<float> a = x;
  // The same buffer serves as input and output.
  ASSERT_EQ(CFft::Forward(a.data(), a.data(), 512, h.fft), 0);
  EXPECT_LT(MaxError(a, PlainRealForward(x)), 1e-5);
  ASSERT_EQ(CFft::Inverse(a.data(), a.data(), 512, h.fft), 0);
  EXPECT_LT(MaxError(a, std::vector<double>(x.begin(), x.end())), 1e-5);
}

TEST(FftTest, GeneralSetServesEachOfItsSizesOnOneHandle) {
  // A handle set up for 2048 used for a smaller size, then the larger again:
  // the tables must follow the size.
  Handle h;
  ASSERT_EQ(CFft::Init(h.fft, 2048, 0), 0);
  // Smaller sizes and back up to 2048, so the tables must follow each call's n.
  for (int n : {256, 2048, 512, 1024, 256}) {
    SCOPED_TRACE(n);
    const std::vector<float> x = Signal(n, 7);
    std::vector<float> spectrum(x.size());
    ASSERT_EQ(CFft::Forward(x.data(), spectrum.data(), n, h.fft), 0);
    EXPECT_LT(MaxError(spectrum, PlainRealForward(x)), 1e-5);
  }
}

TEST(FftTest, AnySizeSetServesEveryPowerOfTwoUpTo8192OnOneHandle) {
  // Sizes out of order on one handle: the tables follow the size, down as
  // well as up, and the largest size fits the handle's tables.
  Handle h;
  ASSERT_EQ(CFft::InitAnySize(h.fft, 64), 0);
  // Sizes from 2 to 8192 in mixed order; the looser 1e-4 tolerance allows for the larger sizes.
  for (int n : {64, 8192, 2, 4, 4096, 16, 128, 8192, 32}) {
    SCOPED_TRACE(n);
    const std::vector<float> x = Signal(n, n + 1);
    std::vector<float> spectrum(x.size());
    ASSERT_EQ(CFft::Forward(x.data(), spectrum.data(), n, h.fft), 0);
    EXPECT_LT(MaxError(spectrum, PlainRealForward(x)), 1e-4);
    std::vector<float> back(x.size());
    ASSERT_EQ(CFft::Inverse(spectrum.data(), back.data(), n, h.fft), 0);
    EXPECT_LT(MaxError(back, std::vector<double>(x.begin(), x.end())), 1e-4);
  }
}

TEST(FftTest, AnySizeRefusesWhatTheTransformCannotServe) {
  // Over 8192, not a power of two, non-positive and 1 are all refused.
  for (int n : {16384, 8193, 0, -8, 1, 3, 384, 6000}) {
    SCOPED_TRACE(n);
    Handle h;
    EXPECT_EQ(CFft::InitAnySize(h.fft, n), -1);
    // A valid set, so the refusals below come from n itself and not from a handle with no set.
    ASSERT_EQ(CFft::InitAnySize(h.fft, 256), 0);
    // Non-positive sizes cannot size the buffers, so only InitAnySize is checked for them.
    if (n <= 0) continue;
    const std::vector<float> x = Signal(n, 2);
    std::vector<float> out(static_cast<size_t>(n), 42.0f);
    EXPECT_EQ(CFft::Forward(x.data(), out.data(), n, h.fft), -1);
    EXPECT_EQ(CFft::Inverse(x.data(), out.data(), n, h.fft), -1);
    // A refused call leaves the output untouched, still all 42.
    for (float v : out) ASSERT_EQ(v, 42.0f);
  }
}

TEST(FftTest, SizesOutsideTheSelectedSetAreRefusedWithoutWriting) {
  struct Case {
    const char* name;
    int init_n;  // 0: complex set of 64 floats
    int run_n;
  } cases[] = {
      {"256 on 128", 128, 256}, {"64 on 128", 128, 64},        {"128 on general", 512, 128},
      {"4096 on general", 1024, 4096}, {"384 on general", 256, 384}, {"32 on complex 64", 0, 32},
      {"128 on complex 64", 0, 128},
  };
  // A handle set up for 128 serves only 128, one set up for 256 to 2048 never serves 128, 384 or
  // 4096, and a complex set of 64 serves only 64.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h;
    if (c.init_n == 0) {
      ASSERT_EQ(CFft::InitComplex(h.fft, 64), 0);
    } else {
      ASSERT_EQ(CFft::Init(h.fft, c.init_n, 0), 0);
    }
    // 4096 floats cover every run_n, so a wrongly accepted call could write without overrunning.
    const std::vector<float> x = Signal(4096, 1);
    std::vector<float> out(4096, 42.0f);
    EXPECT_EQ(CFft::Forward(x.data(), out.data(), c.run_n, h.fft), -1);
    EXPECT_EQ(CFft::Inverse(x.data(), out.data(), c.run_n, h.fft), -1);
    for (float v : out) ASSERT_EQ(v, 42.0f);
  }
}

TEST(FftTest, InitResultsAndLogLines) {
  struct Case {
    int n;
    int flag;
    int result;
    const char* line;
  } cases[] = {
      {128, 0, 0, "[Info] NEON OPT Close! FFT Init with C,fft_size=128\n"},
      {1024, 0, 0, "[Info] NEON OPT Close! FFT Init with C,fft_size=1024\n"},
      {2048, 1, 0, "[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=2048\n"},
      {64, 0, -1, "[Info] NEON OPT Close! FFT Init with C,fft_size=64\n"},
      {4096, 1, -1, "[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=4096\n"},
      {300, 0, -1, "[Info] NEON OPT Close! FFT Init with C,fft_size=300\n"},
  };
  vexo::test::EngineLogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Handle h;
    // Every Init logs one line with its size, whether it succeeds or not; 64, 4096 and 300 fail
    // with -1.
    EXPECT_EQ(CFft::Init(h.fft, c.n, c.flag), c.result);
  }
  const auto lines = capture.Lines();
  // One line per Init, in call order.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, cases[i].line) << i;
}

TEST(FftTest, ComplexSetMatchesThePlainDftAndRoundTrips) {
  // Complex sizes count floats, so 600 is 300 complex values and powers of two are not required;
  // for 8192 only the round trip is checked.
  for (int n : {2, 16, 128, 512, 600, 8192}) {
    SCOPED_TRACE(n);
    Handle h;
    ASSERT_EQ(CFft::InitComplex(h.fft, n), 0);
    const std::vector<float> x = Signal(n, 5);
    std::vector<float> spectrum = x;
    ASSERT_EQ(CFft::Forward(spectrum.data(), spectrum.data(), n, h.fft), 0);
    if (n <= 600) {
      EXPECT_LT(MaxError(spectrum, PlainComplexForward(x)), 1e-5);
    }
    std::vector<float> back(x.size());
    ASSERT_EQ(CFft::Inverse(spectrum.data(), back.data(), n, h.fft), 0);
    // The round trip returns x, so Inverse undoes the forward 1/m scaling.
    EXPECT_LT(MaxError(back, std::vector<double>(x.begin(), x.end())), 1e-4);
  }
}

TEST(FftTest, ComplexSizesOutOfRangeAreRefused) {
  // Refused: counts over 8192, non-positive counts and odd counts.
  for (int n : {16384, 8194, 0, -2, 7}) {
    SCOPED_TRACE(n);
    Handle h;
    EXPECT_EQ(CFft::InitComplex(h.fft, n), -1);
    std::vector<float> out(8, 1.0f);
    // On a handle whose InitComplex failed, Forward refuses.
    EXPECT_EQ(CFft::Forward(out.data(), out.data(), 8, h.fft), -1);
  }
}

TEST(FftTest, AHandleCanMoveBetweenSets) {
  Handle h;
  ASSERT_EQ(CFft::InitComplex(h.fft, 256), 0);
  // Init replaces the complex set on the same handle.
  ASSERT_EQ(CFft::Init(h.fft, 256, 0), 0);
  const std::vector<float> x = Signal(256, 2);
  std::vector<float> spectrum(x.size());
  ASSERT_EQ(CFft::Forward(x.data(), spectrum.data(), 256, h.fft), 0);
  EXPECT_LT(MaxError(spectrum, PlainRealForward(x)), 1e-5);
  ASSERT_EQ(CFft::InitComplex(h.fft, 64), 0);
  // After moving to a complex set of 64 the real size 256 is refused.
  EXPECT_EQ(CFft::Forward(x.data(), spectrum.data(), 256, h.fft), -1);
}

TEST(FftTest, CreateAndDestroy) {
  CFft* fft = nullptr;
  ASSERT_EQ(CFft::Create(&fft), 0);
  ASSERT_NE(fft, nullptr);
  // Create returns an object aligned to 16 bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fft) % 16, 0u);
  float a[128] = {};
  EXPECT_EQ(CFft::Forward(a, a, 128, fft), -1);  // no set selected yet
  EXPECT_EQ(CFft::Destroy(&fft), 0);
  EXPECT_EQ(fft, nullptr);
  EXPECT_EQ(CFft::Destroy(&fft), 0);  // null handle
  // Destroy also accepts a null pointer to the handle.
  EXPECT_EQ(CFft::Destroy(nullptr), 0);
}

}  // namespace
