// The rate transposer: resamples by an arbitrary ratio (cubic interpolation
// behind a 16-tap anti-alias low-pass) and carries the voice changer's
// dynamic pitch contour. It is the voice changer's last stage and its output
// pipe.
//
// Thread rule: the setters (SetRate, SetFormat, RequestInit, SetDynShift)
// may be called from any thread; they only store requested values under the
// transposer's lock. Push, Clear and the pipe operations run on one
// processing thread (checked in debug builds); Push takes the lock only to
// apply the requested values at its start.
#ifndef VEXO_COMP_DSP_VOICE_RATE_TRANSPOSER_H_
#define VEXO_COMP_DSP_VOICE_RATE_TRANSPOSER_H_

#include <memory>
#include <mutex>

#include "comp/dsp/voice/fifo_sample_buffer.h"
#include "comp/dsp/voice/fir_filter.h"
#include "platform/thread_check.h"

namespace AVE {

// A resampling kernel. rate is input frames per output frame (1.0 keeps the
// length; output frames = input frames / rate). The contour fields serve the
// dynamic pitch contour (see RateTransposer).
class TransposerBase {
 public:
  virtual void ResetFract() {}
  // Each kernel resamples `frames` input frames into `dst` at `rate` and
  // returns the frames written; *consumed gets the input frames used (the
  // rest must be offered again). `dst` has room for int(frames / rate) + 8.
  virtual int TransposeMono(float* dst, const float* src, int frames, double rate,
                            int* consumed) = 0;
  virtual int TransposeStereo(float* dst, const float* src, int frames, double rate,
                              int* consumed) = 0;
  virtual int TransposeMulti(float* dst, const float* src, int frames, double rate,
                             int* consumed) = 0;
  virtual ~TransposerBase() = default;
  // Moves what `src` holds through the kernel into `dst`: at the kernel's
  // rate, or with the dynamic contour chunk by chunk.
  virtual void Transpose(FIFOSampleBuffer& dst, FIFOSampleBuffer& src);
  virtual void SetRate(double rate) { rate_ = rate; }
  virtual void SetChannels(int channels) {
    channels_ = channels;
    ResetFract();
  }

  double rate() const { return rate_; }
  int channels() const { return channels_; }
  int sample_rate() const { return sample_rate_; }
  void set_sample_rate(int rate) { sample_rate_ = rate; }
  bool dyn_shift() const { return dyn_shift_; }
  void set_dyn_shift(bool on) { dyn_shift_ = on; }
  // Chunks processed by the contour (wraps to 0 on a multiple of 72).
  int contour_counter() const { return counter_; }
  void reset_contour() { counter_ = 0; }

  // Contour chunk: 5.5 ms of frames, rounded up (176 at 32000 Hz).
  static int ContourChunk(int sample_rate);
  // The contour's rate at chunk `step` (0-71) for a sample rate.
  static double ContourRate(int step, int sample_rate);

 private:
  int Run(float* dst, const float* src, int frames, double rate, int* consumed);
  void TransposeContour(FIFOSampleBuffer& dst, FIFOSampleBuffer& src);

  double rate_ = 1.0;
  int channels_ = 1;
  int sample_rate_ = 0;
  bool dyn_shift_ = false;
  int counter_ = 0;
};

// Cubic (Catmull-Rom) interpolation: each output lies between the second
// and third of four consecutive input frames, at the fractional position.
class InterpolateCubic : public TransposerBase {
 public:
  void ResetFract() override { fract_ = 0; }
  int TransposeMono(float* dst, const float* src, int frames, double rate, int* consumed) override;
  int TransposeStereo(float* dst, const float* src, int frames, double rate,
                      int* consumed) override;
  int TransposeMulti(float* dst, const float* src, int frames, double rate, int* consumed) override;
  double fract() const { return fract_; }

 private:
  template <int kChannels>
  int Interpolate(float* dst, const float* src, int frames, double rate, int channels,
                  int* consumed);

  double fract_ = 0;  // 0 <= fract_ < 1
};

class RateTransposer : public FIFOProcessor {
 public:
  RateTransposer();
  ~RateTransposer() override;

  // Requests a rate; it takes effect at the next Push without clearing, and
  // the kernel's fractional position continues.
  void SetRate(double rate);
  // Requests a sample rate and channel count (1 or 2); logged when either
  // differs from those in use. Taking them clears the FIFOs.
  void SetFormat(int sample_rate, int channels);
  // Requests (true) that the next Push clears the three FIFOs.
  void RequestInit(bool flag);
  // Requests the dynamic pitch contour on or off.
  void SetDynShift(bool flag);

  // Applies the requested values, then resamples `frames` frames.
  void Push(const float* samples, int frames) override;
  // Clears the three FIFOs.
  void Clear() override;

  // Read-only views for diagnostics, on the processing thread.
  const InterpolateCubic& kernel() const { return *kernel_; }
  const AntiAliasFilter& anti_alias() const { return *anti_alias_; }
  bool uses_anti_alias() const { return use_anti_alias_; }
  // Frames waiting before the kernel and the filter (not yet output).
  int pending_frames() const { return input_.Count() + mid_.Count(); }

 private:
  void ApplySettings();

  FIFOSampleBuffer input_{1};
  FIFOSampleBuffer mid_{1};
  FIFOSampleBuffer output_{1};
  std::unique_ptr<InterpolateCubic> kernel_;
  std::unique_ptr<AntiAliasFilter> anti_alias_;
  bool use_anti_alias_ = true;

  std::mutex lock_;
  double rate_requested_ = 1.0;
  int channels_requested_ = 1;
  bool dyn_requested_ = false;
  int sample_rate_requested_ = 0;
  bool changed_ = false;
  bool init_requested_ = false;

  vexo::platform::ThreadChecker thread_;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_VOICE_RATE_TRANSPOSER_H_
