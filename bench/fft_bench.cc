// The FFT work object's real forward transform (128 and 512 points) against
// FFTW3 (single precision, r2c plan, FFTW_MEASURE) and kissfft's real
// transform called directly. The three run in interleaved batches (ours,
// FFTW, kissfft, ours, ...) in one run so that they see the same load; the
// counters are the median nanoseconds per transform over the batches.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "comp/core/fft/fft.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 2000;
constexpr int kRounds = 31;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double NsPerCall(F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) f();
  const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / kBatch;
}

void BM_RealForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<float> input(n);
  for (int j = 0; j < n; ++j) input[j] = static_cast<float>(std::sin(0.1 * j) + 0.01 * j);

  AVE::CFft* ours = nullptr;
  AVE::CFft::Create(&ours);
  AVE::CFft::Init(ours, n, 0);
  std::vector<float> ours_out(n);

  float* fftw_in = fftwf_alloc_real(n);
  fftwf_complex* fftw_out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, fftw_in, fftw_out, FFTW_MEASURE);
  std::copy(input.begin(), input.end(), fftw_in);

  kiss_fftr_cfg kiss = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  std::vector<kiss_fft_cpx> kiss_out(n / 2 + 1);

  std::vector<double> t_ours, t_fftw, t_kiss;
  for (auto _ : state) {
    t_ours.clear();
    t_fftw.clear();
    t_kiss.clear();
    for (int r = 0; r < kRounds; ++r) {
      t_ours.push_back(NsPerCall([&] {
        AVE::CFft::Forward(input.data(), ours_out.data(), n, ours);
        benchmark::DoNotOptimize(ours_out.data());
      }));
      t_fftw.push_back(NsPerCall([&] {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(fftw_out);
      }));
      t_kiss.push_back(NsPerCall([&] {
        kiss_fftr(kiss, input.data(), kiss_out.data());
        benchmark::DoNotOptimize(kiss_out.data());
      }));
    }
  }
  state.counters["ours_ns"] = Median(t_ours);
  state.counters["fftw_ns"] = Median(t_fftw);
  state.counters["kissfft_ns"] = Median(t_kiss);

  kiss_fftr_free(kiss);
  fftwf_destroy_plan(plan);
  fftwf_free(fftw_out);
  fftwf_free(fftw_in);
  AVE::CFft::Destroy(&ours);
}
BENCHMARK(BM_RealForward)->Arg(128)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
