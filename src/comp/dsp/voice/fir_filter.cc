/*
 * Provides FIR filtering over interleaved float frames and a low-pass anti-alias stage built on
 * it. Each output frame j weights input frames j through j+length-1, and a call yields frames
 * minus length outputs. The SSE subclass keeps each tap copied into four lanes so that it can
 * compute four output values per vector. CreateFIRFilter picks that subclass at run time when the
 * CPU supports SSE. AntiAliasFilter designs Hamming-windowed sinc coefficients, stores them as
 * integers that sum to 2^14, and filters from one FIFOSampleBuffer into another.
 */
#include "comp/dsp/voice/fir_filter.h"

#include <cmath>
#include <numbers>

#include "comp/core/engine_log.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace AVE {

// The [first, end) range lets the SSE paths hand over their leftover frames.
void VC_FIRFilter::StereoFrames(float* dst, const float* src, int first, int end) const {
  const float* c = coefficients_.data();
  for (int i = first; i < end; ++i) {
    const float* s = src + 2 * i;
    float left = 0;
    float right = 0;
    for (int j = 0; j < length_; ++j) {
      left += c[j] * s[2 * j];
      right += c[j] * s[2 * j + 1];
    }
    dst[2 * i] = left;
    dst[2 * i + 1] = right;
  }
}

void VC_FIRFilter::MonoFrames(float* dst, const float* src, int first, int end) const {
  const float* c = coefficients_.data();
  for (int i = first; i < end; ++i) {
    float sum = 0;
    for (int j = 0; j < length_; ++j) sum += c[j] * src[i + j];
    dst[i] = sum;
  }
}

int VC_FIRFilter::FilterStereo(float* dst, const float* src, int frames) const {
  // For example, 100 frames through 32 taps give 68 outputs.
  const int out = frames - length_;
  StereoFrames(dst, src, 0, out);
  return out;
}

int VC_FIRFilter::FilterMono(float* dst, const float* src, int frames) const {
  const int out = frames - length_;
  MonoFrames(dst, src, 0, out);
  return out;
}

// Handles any channel count, one channel at a time.
int VC_FIRFilter::FilterMulti(float* dst, const float* src, int frames, int channels) const {
  const int out = frames - length_;
  const float* c = coefficients_.data();
  for (int i = 0; i < out; ++i) {
    for (int ch = 0; ch < channels; ++ch) {
      float sum = 0;
      for (int j = 0; j < length_; ++j) sum += c[j] * src[(i + j) * channels + ch];
      dst[i * channels + ch] = sum;
    }
  }
  return out;
}

void VC_FIRFilter::SetCoefficients(const double* coefficients, int length, int divisor_bits) {
  // Lengths are cut down to a multiple of 8, e.g. 36 keeps the first 32 coefficients.
  if (length % 8 != 0) {
    LogPrint("[Info] VoiceChanger: FIR filter length not divisible by 8\n");
    length -= length % 8;
  }
  // Dividing by 2^divisor_bits undoes the caller's integer scaling (14 bits gives 16384).
  const double divisor = std::ldexp(1.0, divisor_bits);
  length_ = length;
  coefficients_.assign(length, 0.0f);
  for (int j = 0; j < length; ++j) coefficients_[j] = static_cast<float>(coefficients[j] / divisor);
}

int VC_FIRFilter::Evaluate(float* dst, const float* src, int frames, int channels) const {
  // An empty filter or too few frames yields no output.
  if (length_ == 0 || frames < length_) return 0;
  if (channels == 1) return FilterMono(dst, src, frames);
  if (channels == 2) return FilterStereo(dst, src, frames);
  return FilterMulti(dst, src, frames, channels);
}

#if defined(__SSE__)
void FIRFilterSSE::SetCoefficients(const double* coefficients, int length, int divisor_bits) {
  VC_FIRFilter::SetCoefficients(coefficients, length, divisor_bits);
  // Each tap fills four lanes, so one multiply applies the same tap to four outputs.
  spread_.assign(static_cast<size_t>(length_) * 4, 0.0f);
  for (int j = 0; j < length_; ++j) {
    for (int k = 0; k < 4; ++k) spread_[4 * j + k] = coefficients_[j];
  }
}

int FIRFilterSSE::FilterMono(float* dst, const float* src, int frames) const {
  const int out = frames - length_;
  const float* c4 = spread_.data();
  int i = 0;
  // Lane k accumulates output i+k, because src+i+j holds inputs i+j through i+j+3. With out=70, 68
  // outputs come from vectors and 2 from the scalar tail.
  for (; i + 4 <= out; i += 4) {
    __m128 sum = _mm_setzero_ps();
    for (int j = 0; j < length_; ++j) {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(c4 + 4 * j), _mm_loadu_ps(src + i + j)));
    }
    _mm_storeu_ps(dst + i, sum);
  }
  MonoFrames(dst, src, i, out);
  return out;
}

int FIRFilterSSE::FilterStereo(float* dst, const float* src, int frames) const {
  const int out = frames - length_;
  const float* c4 = spread_.data();
  int i = 0;
  // Two frames (four values) per vector: lanes 0-1 are frame i, 2-3 frame i+1.
  for (; i + 2 <= out; i += 2) {
    __m128 sum = _mm_setzero_ps();
    for (int j = 0; j < length_; ++j) {
      // One load gives left and right of frames i+j and i+j+1, matching the lane layout.
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(c4 + 4 * j), _mm_loadu_ps(src + 2 * (i + j))));
    }
    _mm_storeu_ps(dst + 2 * i, sum);
  }
  StereoFrames(dst, src, i, out);
  return out;
}

std::unique_ptr<VC_FIRFilter> CreateFIRFilter() {
  if (__builtin_cpu_supports("sse")) return std::make_unique<FIRFilterSSE>();
  return std::make_unique<VC_FIRFilter>();
}
#else
// Builds without SSE make the subclass forward to the scalar code.
void FIRFilterSSE::SetCoefficients(const double* coefficients, int length, int divisor_bits) {
  VC_FIRFilter::SetCoefficients(coefficients, length, divisor_bits);
}
int FIRFilterSSE::FilterMono(float* dst, const float* src, int frames) const {
  return VC_FIRFilter::FilterMono(dst, src, frames);
}
int FIRFilterSSE::FilterStereo(float* dst, const float* src, int frames) const {
  return VC_FIRFilter::FilterStereo(dst, src, frames);
}
std::unique_ptr<VC_FIRFilter> CreateFIRFilter() { return std::make_unique<VC_FIRFilter>(); }
#endif

AntiAliasFilter::AntiAliasFilter(int length) : fir_(CreateFIRFilter()), design_length_(length) {
  // At 0.5 every tap except the centre has sin(x) near zero and rounds to 0, so the default filter
  // only delays.
  SetCutoff(0.5);
}

void AntiAliasFilter::SetCutoff(double cutoff) {
  cutoff_ = cutoff;
  const int n = design_length_;
  std::vector<double> c(n);
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    // Integer halving centres the sinc, e.g. n=64 gives t from -32 to 31.
    const double t = i - n / 2;
    const double x = 2 * std::numbers::pi * cutoff * t;
    const double h = x == 0 ? 1.0 : std::sin(x) / x;
    // This Hamming window peaks at 1.0 at the centre tap.
    const double w = 0.54 + 0.46 * std::cos(2 * std::numbers::pi * t / n);
    c[i] = h * w;
    sum += c[i];
  }
  // Scaled to a sum of 2^14 and rounded (halves away from zero).
  for (double& v : c) v = std::round(v * 16384.0 / sum);
  fir_->SetCoefficients(c.data(), n, 14);
}

int AntiAliasFilter::Evaluate(FIFOSampleBuffer& dst, FIFOSampleBuffer& src) const {
  const int n = src.Count();
  const int length = fir_->length();
  if (n < length) return 0;
  // The FIR output count, n minus length frames, is reserved as slack.
  float* out = dst.End(n - length);
  if (out == nullptr) return 0;
  const int written = fir_->Evaluate(out, src.Begin(), n, src.channels());
  dst.Commit(written);
  // Only the consumed frames are dropped, so length frames stay as history; for example, 100
  // waiting frames with 32 taps write 68 and leave 32.
  src.Pull(written);
  return written;
}

}  // namespace AVE
