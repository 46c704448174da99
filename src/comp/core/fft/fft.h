// AVE::CFft: the engine's handle for one fast Fourier transform of a fixed
// size, shared by the audio modules that work in the frequency domain. It
// selects a kernel set by size, scales the forward transform and owns the
// kernels' tables.
//
// Kernel sets:
// - 128-point real (Init with n = 128): accepts n = 128 only;
// - general real (Init with any other n): accepts 256, 512, 1024, 2048;
// - any-size real (InitAnySize): accepts every power of two from 2 to 8192;
// - complex (InitComplex with n floats = n/2 complex values, interleaved
//   real and imaginary): accepts the n it was set up for.
// Forward: output[i] = input[i] * 2 / n, then the transform in place on the
// output. Real sets pack n floats: output[0] the DC term, output[1] the
// Nyquist term, output[2k], output[2k+1] the cosine and sine sums of bin k
// (1 <= k < n/2). The complex forward transform is X[k] = sum x[j]
// exp(+2 pi i j k / (n/2)). Inverse: copies the input to the output and runs
// the inverse transform unscaled, so Inverse(Forward(x)) = x. Input and
// output may be the same array. A size the selected set does not accept
// returns -1 and leaves the output untouched; so does a handle with no set.
//
// Threads: a handle has no thread of its own and is not thread-safe; its
// owner serialises every call (the owners use it from more than one thread
// under their own locks, which is why no single-thread check applies).
// Different handles may be used at the same time: the complex set's plan
// building, which the library does not allow concurrently, takes a
// process-wide lock.
#ifndef VEXO_COMP_CORE_FFT_FFT_H_
#define VEXO_COMP_CORE_FFT_FFT_H_

#include <cstddef>

namespace AVE {

class CFft {
 public:
  // Largest n that InitComplex accepts.
  static constexpr int kMaxComplexSize = 8192;

  // Makes an uninitialised handle: 0, or -1 with *out = null when memory is
  // exhausted.
  static int Create(CFft** out);
  // Selects the 128-point set for n = 128, the general real set otherwise,
  // logs "[Info] NEON OPT Close! FFT Init with C,fft_size=%d\n" (flag 0) or
  // "[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=%d\n"
  // (flag set; the kernels are the same), and returns what the set's init
  // returns for n: 0, or -1 for a size the set does not accept (or when the
  // library's kernels failed their start-up check).
  static int Init(CFft* fft, int n, int optimised);
  // Selects the complex set for n floats: 0, or -1 when n > 8192, n is not
  // a positive even number or memory is exhausted.
  static int InitComplex(CFft* fft, int n);
  // Largest n that InitAnySize accepts.
  static constexpr int kMaxAnySize = 8192;
  // Selects the any-size real set and builds its tables for n: 0, or -1
  // when n exceeds 8192 or is not a power of two of at least 2 (the
  // library's real transform knows no other sizes), when memory is
  // exhausted or when the library's kernels failed their start-up check.
  // Forward and Inverse then accept any such n (a new n rebuilds the tables).
  static int InitAnySize(CFft* fft, int n);
  static int Forward(const float* input, float* output, int n, CFft* fft);
  static int Inverse(const float* input, float* output, int n, CFft* fft);
  // Frees the handle and sets *fft to null; a null handle is accepted; 0.
  static int Destroy(CFft** fft);

  // Whether the library's real kernels agree with a plain DFT (checked once
  // per process, on first use).
  static bool LibraryKernelsAgree();

 private:
  using InitKernel = int (*)(CFft* fft, int n);
  using RunKernel = int (*)(const float* input, float* output, int n, CFft* fft);
  struct Kernels {
    InitKernel init = nullptr;
    RunKernel forward = nullptr;
    RunKernel inverse = nullptr;
  };
  static const Kernels kReal128;
  static const Kernels kRealGeneral;
  static const Kernels kComplex;
  static const Kernels kAnySize;

  CFft() = default;
  ~CFft();
  CFft(const CFft&) = delete;
  CFft& operator=(const CFft&) = delete;

  static int Init128(CFft* fft, int n);
  static int Forward128(const float* input, float* output, int n, CFft* fft);
  static int Inverse128(const float* input, float* output, int n, CFft* fft);
  static int InitGeneral(CFft* fft, int n);
  static int ForwardGeneral(const float* input, float* output, int n, CFft* fft);
  static int InverseGeneral(const float* input, float* output, int n, CFft* fft);
  static int InitComplexKernel(CFft* fft, int n);
  static int ForwardComplex(const float* input, float* output, int n, CFft* fft);
  static int InverseComplex(const float* input, float* output, int n, CFft* fft);
  static int InitAnySizeKernel(CFft* fft, int n);
  static int ForwardAnySize(const float* input, float* output, int n, CFft* fft);
  static int InverseAnySize(const float* input, float* output, int n, CFft* fft);
  static bool GeneralSize(int n);
  static bool AnySize(int n);
  void RunGeneral(float* a, int n, int direction);
  void RunAnySize(float* a, int n, int direction);
  void FreeComplex();

  // General real set: the tables of the largest size (2048 points) and the
  // size they were last built for (a new size rebuilds them).
  alignas(16) float w_[1024] = {};
  size_t ip_[64] = {};
  int table_size_ = 0;
  // Any-size real set: the same tables for up to 8192 points, allocated by
  // InitAnySize (n/2 floats and 2 + sqrt(n/2) words at the largest size).
  float* any_w_ = nullptr;
  size_t* any_ip_ = nullptr;
  int any_table_size_ = 0;
  // Complex set: plans for both directions from scratch_ to result_ (n
  // floats each).
  void* plan_plus_ = nullptr;   // exp(+i...), the forward transform
  void* plan_minus_ = nullptr;  // exp(-i...), the inverse transform
  float* scratch_ = nullptr;
  float* result_ = nullptr;
  int complex_size_ = 0;
  Kernels kernels_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_FFT_FFT_H_
