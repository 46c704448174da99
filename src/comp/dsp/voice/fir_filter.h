// The FIR filter of the rate transposer's anti-alias stage and the anti-alias
// filter that designs its coefficients.
//
// Thread rule: a filter belongs to its transposer and is used on the
// transposer's processing thread only.
#ifndef VEXO_COMP_DSP_VOICE_FIR_FILTER_H_
#define VEXO_COMP_DSP_VOICE_FIR_FILTER_H_

#include <memory>
#include <vector>

#include "comp/dsp/voice/fifo_sample_buffer.h"

namespace AVE {

// A FIR filter over interleaved float frames. Output frame i of a call is
// sum over j of coef[j] * input frame (i + j), per channel, for i below
// frames - length; the sums run in j order, so every variant gives the same
// bits.
class VC_FIRFilter {
 public:
  VC_FIRFilter() = default;
  // Each filter returns the frames written to `dst`: frames - length, or 0
  // when fewer than length frames are given.
  virtual int FilterStereo(float* dst, const float* src, int frames) const;
  virtual int FilterMono(float* dst, const float* src, int frames) const;
  virtual int FilterMulti(float* dst, const float* src, int frames, int channels) const;
  virtual ~VC_FIRFilter() = default;
  // `coefficients` are whole numbers with the divisor 2^divisor_bits; the
  // filter stores coefficient / divisor. A length that is not a multiple of
  // 8 is logged and cut down to one.
  virtual void SetCoefficients(const double* coefficients, int length, int divisor_bits);

  // Picks the filter for the channel count.
  int Evaluate(float* dst, const float* src, int frames, int channels) const;
  int length() const { return length_; }
  const std::vector<float>& coefficients() const { return coefficients_; }

 protected:
  // The plain sums for output frames [first, end): the whole filter, and
  // the frames a vector form leaves over.
  void StereoFrames(float* dst, const float* src, int first, int end) const;
  void MonoFrames(float* dst, const float* src, int first, int end) const;

  int length_ = 0;
  std::vector<float> coefficients_;  // already divided
};

// The SSE form: four outputs (mono) or two stereo frames at a time, with a
// copy of each coefficient spread over a vector. Same results as the plain
// form, bit for bit.
class FIRFilterSSE : public VC_FIRFilter {
 public:
  int FilterStereo(float* dst, const float* src, int frames) const override;
  int FilterMono(float* dst, const float* src, int frames) const override;
  void SetCoefficients(const double* coefficients, int length, int divisor_bits) override;

 private:
  std::vector<float> spread_;  // each coefficient four times
};

// The SSE form when the processor offers SSE, else the plain one.
std::unique_ptr<VC_FIRFilter> CreateFIRFilter();

// The low-pass before or after the transposer's kernel: a windowed sinc of
// `length` taps (16 in the transposer) for a cutoff given as a fraction of
// the sample rate (0.5 at construction, which passes everything through).
class AntiAliasFilter {
 public:
  explicit AntiAliasFilter(int length = 16);
  void SetCutoff(double cutoff);
  double cutoff() const { return cutoff_; }
  int length() const { return fir_->length(); }
  const VC_FIRFilter& fir() const { return *fir_; }

  // Filters `src` into `dst`: with n waiting frames (n >= length) commits
  // n - length frames to `dst` and drops as many from `src`; the last
  // `length` frames wait for more input. Returns the frames written.
  int Evaluate(FIFOSampleBuffer& dst, FIFOSampleBuffer& src) const;

 private:
  std::unique_ptr<VC_FIRFilter> fir_;
  double cutoff_ = 0.5;
  int design_length_;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_VOICE_FIR_FILTER_H_
