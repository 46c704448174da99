/*
 * CFft chooses one of four kernel sets, each an init, a forward and an inverse function, and keeps
 * it in kernels_; Forward and Inverse only dispatch through it. The three real sets run the
 * library's packed real transforms: a fixed 128-point routine, or WebRtc_rdft with tables kept per
 * object. The complex set runs FFTW plans over n/2 complex values. Every forward transform scales
 * its input by 2/n first, and every inverse copies its input unscaled. The real sets refuse to
 * initialise unless a one-time check finds both library routines agreeing with a direct DFT.
 */
#include "comp/core/fft/fft.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "comp/core/engine_log.h"
#include "comp/core/fft/fft_kernels.h"

namespace AVE {

namespace {

std::once_flag g_aec_rdft_once;

// aec_rdft_init runs once per process, on whichever thread first needs it.
void EnsureAecRdft() { std::call_once(g_aec_rdft_once, [] { aec_rdft_init(); }); }

void ScaleInto(const float* input, float* output, int n) {
  // For example, n = 128 gives 2/128 = 0.015625; the output is the transform of the input times
  // 2/n.
  const float scale = 2.0f / static_cast<float>(n);
  for (int i = 0; i < n; ++i) output[i] = input[i] * scale;
}

void CopyInto(const float* input, float* output, int n) {
  // memmove handles overlapping buffers; an in-place call copies nothing.
  if (input != output) std::memmove(output, input, static_cast<size_t>(n) * sizeof(float));
}

// True when `a` (a forward transform of `x` without scaling) matches the
// plain DFT in the packed layout.
bool MatchesPlainDft(const float* x, const float* a, int n) {
  const double pi = std::acos(-1.0);
  double peak = 0.0;
  double worst = 0.0;
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (int j = 0; j < n; ++j) {
      // im sums +sin terms, matching a transform with exp(+i·2πjk/n).
      const double angle = 2.0 * pi * j * k / n;
      re += x[j] * std::cos(angle);
      im += x[j] * std::sin(angle);
    }
    double got_re;
    double got_im = 0.0;
    // Packed layout: a[0] holds real bin 0 and a[1] real bin n/2, both with zero imaginary part;
    // each bin k between them sits at a[2k] and a[2k+1].
    if (k == 0) {
      got_re = a[0];
    } else if (k == n / 2) {
      got_re = a[1];
    } else {
      got_re = a[2 * k];
      got_im = a[2 * k + 1];
      worst = std::fmax(worst, std::fabs(got_im - im));
    }
    worst = std::fmax(worst, std::fabs(got_re - re));
    peak = std::fmax(peak, std::fmax(std::fabs(re), std::fabs(im)));
  }
  // Relative tolerance: for example, a peak of 1000 allows an error of about 0.1.
  return worst <= 1e-4 * (peak + 1.0);
}

bool CheckLibraryKernels() {
  float x[256];
  for (int j = 0; j < 256; ++j) x[j] = static_cast<float>(std::sin(0.37 * j) + 0.25 * (j % 7));
  float a[256];
  // Only the first 128 values feed the 128-point routine.
  std::memcpy(a, x, sizeof(float) * 128);
  EnsureAecRdft();
  aec_rdft_forward_128(a);
  if (!MatchesPlainDft(x, a, 128)) return false;
  // Zeroed tables, as RunRdft uses after a size change, so the 256-point call builds its own.
  size_t ip[64] = {};
  float w[128] = {};
  std::memcpy(a, x, sizeof(a));
  WebRtc_rdft(256, 1, a, ip, w);
  return MatchesPlainDft(x, a, 256);
}

}  // namespace

const CFft::Kernels CFft::kReal128 = {&CFft::Init128, &CFft::Forward128, &CFft::Inverse128};
const CFft::Kernels CFft::kRealGeneral = {&CFft::InitGeneral, &CFft::ForwardGeneral,
                                          &CFft::InverseGeneral};
const CFft::Kernels CFft::kComplex = {&CFft::InitComplexKernel, &CFft::ForwardComplex,
                                      &CFft::InverseComplex};
const CFft::Kernels CFft::kAnySize = {&CFft::InitAnySizeKernel, &CFft::ForwardAnySize,
                                      &CFft::InverseAnySize};

CFft::~CFft() {
  FreeComplex();
  delete[] any_w_;
  delete[] any_ip_;
}

bool CFft::LibraryKernelsAgree() {
  // A static local, so the check runs once per process, on the first init of any real set.
  static const bool agree = CheckLibraryKernels();
  return agree;
}

int CFft::Create(CFft** out) {
  *out = new (std::nothrow) CFft();
  return *out == nullptr ? -1 : 0;
}

int CFft::Destroy(CFft** fft) {
  if (fft == nullptr) return 0;
  // A null *fft is allowed, since delete of null does nothing.
  delete *fft;
  *fft = nullptr;
  return 0;
}

int CFft::Init(CFft* fft, int n, int optimised) {
  // Any n other than 128 takes the general set, whose init accepts only 256 to 2048. The optimised
  // flag only chooses the log line.
  fft->kernels_ = n == 128 ? kReal128 : kRealGeneral;
  if (optimised == 0) {
    LogPrint("[Info] NEON OPT Close! FFT Init with C,fft_size=%d\n", n);
  } else {
    LogPrint("[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=%d\n", n);
  }
  return fft->kernels_.init(fft, n);
}

int CFft::InitComplex(CFft* fft, int n) {
  fft->kernels_ = kComplex;
  return fft->kernels_.init(fft, n);
}

int CFft::Forward(const float* input, float* output, int n, CFft* fft) {
  if (fft->kernels_.forward == nullptr) return -1;
  return fft->kernels_.forward(input, output, n, fft);
}

int CFft::Inverse(const float* input, float* output, int n, CFft* fft) {
  if (fft->kernels_.inverse == nullptr) return -1;
  return fft->kernels_.inverse(input, output, n, fft);
}

// 128-point real set.

int CFft::Init128(CFft* /*fft*/, int n) {
  if (n != 128 || !LibraryKernelsAgree()) return -1;
  EnsureAecRdft();
  return 0;
}

int CFft::Forward128(const float* input, float* output, int n, CFft* /*fft*/) {
  if (n != 128) return -1;
  ScaleInto(input, output, n);
  aec_rdft_forward_128(output);
  return 0;
}

int CFft::Inverse128(const float* input, float* output, int n, CFft* /*fft*/) {
  if (n != 128) return -1;
  CopyInto(input, output, n);
  aec_rdft_inverse_128(output);
  return 0;
}

// General real set.

bool CFft::GeneralSize(int n) { return n == 256 || n == 512 || n == 1024 || n == 2048; }

namespace {
// The library's real transform with tables kept in (ip, w) for *table_size.
void RunRdft(float* a, int n, int direction, size_t* ip, size_t ip_words, float* w,
             int* table_size) {
  // table_size holds the size the tables were last built for; any change of size, up or down,
  // clears ip.
  if (n != *table_size) {
    // The routine only rebuilds its tables for a larger size; a smaller one
    // would read tables laid out for another size.
    std::memset(ip, 0, sizeof(size_t) * ip_words);
    *table_size = n;
  }
  WebRtc_rdft(static_cast<size_t>(n), direction, a, ip, w);
}
}  // namespace

void CFft::RunGeneral(float* a, int n, int direction) {
  RunRdft(a, n, direction, ip_, sizeof(ip_) / sizeof(ip_[0]), w_, &table_size_);
}

int CFft::InitGeneral(CFft* fft, int n) {
  if (!GeneralSize(n) || !LibraryKernelsAgree()) return -1;
  // Build the tables now, so that the first transform does not.
  float zeros[2048] = {};
  // Zero forces RunRdft to clear the tables for any n.
  fft->table_size_ = 0;
  fft->RunGeneral(zeros, n, 1);
  return 0;
}

int CFft::ForwardGeneral(const float* input, float* output, int n, CFft* fft) {
  if (!GeneralSize(n)) return -1;
  ScaleInto(input, output, n);
  fft->RunGeneral(output, n, 1);
  return 0;
}

int CFft::InverseGeneral(const float* input, float* output, int n, CFft* fft) {
  if (!GeneralSize(n)) return -1;
  CopyInto(input, output, n);
  fft->RunGeneral(output, n, -1);
  return 0;
}

// Any-size real set.

namespace {
constexpr int kAnyWords = 2 + 64;  // 2 + sqrt(8192 / 2)
}  // namespace

// (n & (n - 1)) == 0 holds only for powers of two: 64 & 63 = 0, but 96 & 95 = 64.
bool CFft::AnySize(int n) { return n >= 2 && n <= kMaxAnySize && (n & (n - 1)) == 0; }

void CFft::RunAnySize(float* a, int n, int direction) {
  RunRdft(a, n, direction, any_ip_, kAnyWords, any_w_, &any_table_size_);
}

int CFft::InitAnySize(CFft* fft, int n) {
  fft->kernels_ = kAnySize;
  return fft->kernels_.init(fft, n);
}

int CFft::InitAnySizeKernel(CFft* fft, int n) {
  if (!AnySize(n) || !LibraryKernelsAgree()) return -1;
  // Allocated once at the largest size and reused by any later init.
  if (fft->any_w_ == nullptr) fft->any_w_ = new (std::nothrow) float[kMaxAnySize / 2]();
  if (fft->any_ip_ == nullptr) fft->any_ip_ = new (std::nothrow) size_t[kAnyWords]();
  if (fft->any_w_ == nullptr || fft->any_ip_ == nullptr) return -1;
  // Build the tables now, so that the first transform does not.
  std::unique_ptr<float[]> zeros(new (std::nothrow) float[static_cast<size_t>(n)]());
  if (zeros == nullptr) return -1;
  fft->any_table_size_ = 0;
  fft->RunAnySize(zeros.get(), n, 1);
  return 0;
}

int CFft::ForwardAnySize(const float* input, float* output, int n, CFft* fft) {
  if (!AnySize(n)) return -1;
  ScaleInto(input, output, n);
  fft->RunAnySize(output, n, 1);
  return 0;
}

int CFft::InverseAnySize(const float* input, float* output, int n, CFft* fft) {
  if (!AnySize(n)) return -1;
  CopyInto(input, output, n);
  fft->RunAnySize(output, n, -1);
  return 0;
}

// Complex set.

namespace {
// FFTW's planner is not thread-safe; execution of a finished plan is.
std::mutex g_planner_mutex;
}  // namespace

void CFft::FreeComplex() {
  // Destroying a plan is a planner call, so it takes the planner lock.
  std::lock_guard<std::mutex> lock(g_planner_mutex);
  if (plan_plus_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_plus_));
  if (plan_minus_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_minus_));
  fftwf_free(scratch_);
  fftwf_free(result_);
  plan_plus_ = nullptr;
  plan_minus_ = nullptr;
  scratch_ = nullptr;
  result_ = nullptr;
  complex_size_ = 0;
}

int CFft::InitComplexKernel(CFft* fft, int n) {
  // n counts floats, interleaved real and imaginary, so it must be even; for example, n = 512
  // plans 256 complex points.
  if (n > kMaxComplexSize || n <= 0 || n % 2 != 0) return -1;
  // Drops any earlier plans and buffers first, so a second init with another size starts fresh.
  fft->FreeComplex();
  {
    std::lock_guard<std::mutex> lock(g_planner_mutex);
    fft->scratch_ = fftwf_alloc_real(static_cast<size_t>(n));
    fft->result_ = fftwf_alloc_real(static_cast<size_t>(n));
    if (fft->scratch_ != nullptr && fft->result_ != nullptr) {
      auto* in = reinterpret_cast<fftwf_complex*>(fft->scratch_);
      auto* out = reinterpret_cast<fftwf_complex*>(fft->result_);
      // FFTW_BACKWARD is exp(+i...), the forward transform here.
      fft->plan_plus_ = fftwf_plan_dft_1d(n / 2, in, out, FFTW_BACKWARD, FFTW_ESTIMATE);
      // Both plans read scratch_ and write result_, so each transform copies into scratch_ and
      // back out of result_.
      fft->plan_minus_ = fftwf_plan_dft_1d(n / 2, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    }
  }
  // Also covers failed allocation, since no plan is made then.
  if (fft->plan_plus_ == nullptr || fft->plan_minus_ == nullptr) {
    fft->FreeComplex();
    return -1;
  }
  // Set only on success; the complex transforms refuse any other n, including after FreeComplex
  // reset the size to 0.
  fft->complex_size_ = n;
  return 0;
}

int CFft::ForwardComplex(const float* input, float* output, int n, CFft* fft) {
  if (n != fft->complex_size_ || n == 0) return -1;
  ScaleInto(input, fft->scratch_, n);
  // Execution takes no lock; scratch_ and result_ belong to the object, so one CFft serves one
  // transform at a time.
  fftwf_execute(static_cast<fftwf_plan>(fft->plan_plus_));
  std::memcpy(output, fft->result_, static_cast<size_t>(n) * sizeof(float));
  return 0;
}

int CFft::InverseComplex(const float* input, float* output, int n, CFft* fft) {
  if (n != fft->complex_size_ || n == 0) return -1;
  CopyInto(input, fft->scratch_, n);
  fftwf_execute(static_cast<fftwf_plan>(fft->plan_minus_));
  std::memcpy(output, fft->result_, static_cast<size_t>(n) * sizeof(float));
  return 0;
}

}  // namespace AVE
