// Signals for the delay estimators' tests: speech from espeak-ng (resampled
// by sox) as the far end, and near ends made from it (delayed by whole or
// fractional samples, with a delay step, gain and noise). Debian's binary
// delay estimator is declared here as the oracle.
//
// Thread rule: Speech() caches its result; call it from the test thread.
#ifndef VEXO_TESTS_COMP_DSP_DSP_TEST_UTIL_H_
#define VEXO_TESTS_COMP_DSP_DSP_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comp/core/engine_log.h"
#include "support/audio_measures.h"

extern "C" {
void* WebRtc_CreateDelayEstimatorFarend(int spectrum_size, int history_size);
void WebRtc_FreeDelayEstimatorFarend(void* handle);
int WebRtc_InitDelayEstimatorFarend(void* handle);
int WebRtc_AddFarSpectrumFix(void* handle, const uint16_t* far_spectrum, int spectrum_size,
                             int far_q);
void* WebRtc_CreateDelayEstimator(void* farend_handle, int max_lookahead);
void WebRtc_FreeDelayEstimator(void* handle);
int WebRtc_InitDelayEstimator(void* handle);
int WebRtc_DelayEstimatorProcessFix(void* handle, const uint16_t* near_spectrum,
                                    int spectrum_size, int near_q);
}

namespace vexo::test::dsp {

// Collects the engine's log lines while it lives (one at a time).
class DspLogCapture {
 public:
  DspLogCapture() {
    Clear();
    AVE::SetLogCallback(&DspLogCapture::Sink);
  }
  ~DspLogCapture() { AVE::SetLogCallback(nullptr); }
  DspLogCapture(const DspLogCapture&) = delete;
  DspLogCapture& operator=(const DspLogCapture&) = delete;

  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(State().mutex);
    int n = 0;
    for (const std::string& line : State().lines) n += line.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().lines.clear();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  static Shared& State() {
    static Shared shared;
    return shared;
  }
  static void Sink(int, const char* text) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().lines.emplace_back(text);
  }
};

// At least `seconds` of speech at `rate` (espeak-ng's voice repeated),
// peaking near -6 dBFS; empty when espeak-ng or sox is missing.
inline std::vector<int16_t> Speech(int rate, double seconds) {
  static std::map<int, std::vector<int16_t>> cache;
  std::vector<int16_t>& pcm = cache[rate];
  if (pcm.empty()) {
    const std::string command =
        "espeak-ng -s 150 --stdout 'The quick brown fox jumps over the lazy dog. "
        "Seven slow ships sailed north, carrying heavy loads of grain and iron.' 2>/dev/null"
        " | sox -t wav - -t raw -e signed -b 16 -c 1 -r " +
        std::to_string(rate) + " - norm -6 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return {};
    int16_t buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 2, 4096, p)) > 0) pcm.insert(pcm.end(), buf, buf + n);
    pclose(p);
  }
  std::vector<int16_t> out = pcm;
  if (out.empty()) return out;
  while (out.size() < static_cast<size_t>(seconds * rate)) {
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  return out;
}

// `far` delayed by `delay` samples (fractional delays by linear
// interpolation), scaled by `gain`, with white noise of `noise_rms` added.
inline std::vector<int16_t> Echo(const std::vector<int16_t>& far, double delay, double gain,
                                 double noise_rms, uint32_t seed = 1) {
  std::vector<double> out(far.size(), 0.0);
  for (size_t i = 0; i < far.size(); ++i) {
    const double t = static_cast<double>(i) - delay;
    if (t < 0) continue;
    const auto i0 = static_cast<size_t>(t);
    const double f = t - static_cast<double>(i0);
    const double a = far[i0];
    const double b = i0 + 1 < far.size() ? far[i0 + 1] : 0.0;
    out[i] = gain * (a + f * (b - a));
  }
  if (noise_rms > 0) {
    vexo::test::audio::Add(
        out, vexo::test::audio::WhiteNoise(static_cast<int>(out.size()), noise_rms, seed));
  }
  return vexo::test::audio::ToPcm16(out);
}

}  // namespace vexo::test::dsp

#endif  // VEXO_TESTS_COMP_DSP_DSP_TEST_UTIL_H_
