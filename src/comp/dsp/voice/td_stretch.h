// Waveform-similarity overlap-add time stretch: changes a signal's duration
// without changing its pitch. Windowed segments of the input, at positions
// chosen by cross-correlation with the natural continuation of the previous
// segment, are overlap-added at a fixed output hop h (10 ms) while the input
// advances by h x tempo. The voice changer uses it as the stretcher of its
// mode 1, with tempo = 1 / pitch.
//
// Thread rule: the setters (SetFormat, RequestInit, SetMode, SetTempo) may
// be called from any thread; they only store requested values under the
// stretcher's lock. Push, Clear and the pipe operations run on one
// processing thread (checked in debug builds); Push holds the lock only while
// it takes the requested values. Every sample buffer is touched by Push alone.
#ifndef VEXO_COMP_DSP_VOICE_TD_STRETCH_H_
#define VEXO_COMP_DSP_VOICE_TD_STRETCH_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "comp/dsp/voice/fifo_sample_buffer.h"
#include "platform/thread_check.h"

namespace AVE {

class TDStretch : public FIFOProcessor {
 public:
  TDStretch();
  ~TDStretch() override;

  // The SSE form when the processor offers SSE, else the plain one.
  static std::unique_ptr<TDStretch> Create();

  // Requests a sample rate and channel count (1 or 2).
  void SetFormat(int sample_rate, int channels);
  // Requests (true) a re-initialisation at the next Push.
  void RequestInit(bool flag);
  // Requests a mode; the voice changer uses mode 1 only. Other modes skip
  // the leading silence and the mode-1 choice rules.
  void SetMode(int mode);
  // Requests a tempo (input frames consumed per output frame); it takes
  // effect at the next step without clearing.
  void SetTempo(double tempo);

  // Applies the requested settings, then stretches. Nothing is produced
  // before a format has been taken (input pushed before is dropped).
  void Push(const float* samples, int frames) override;
  // Clears both FIFOs, zeroes the reference and the accumulator and starts
  // again with a first segment and h frames of leading silence.
  void Clear() override;

  // Values in use, for diagnostics, on the processing thread.
  int overlap_length() const { return overlap_; }
  int window_length() const { return win_len_; }
  int search_length() const { return search_len_; }
  int need() const { return need_; }
  double tempo() const { return tempo_; }
  int mode() const { return mode_; }
  int channels() const { return channels_; }
  int sample_rate() const { return sample_rate_; }
  // Input frames waiting.
  int input_frames() const { return input_.Count(); }

  // Cross-correlation of `values` interleaved values: sum(candidate x
  // reference). The sum runs in 16 lanes (value k goes to lane k mod 16),
  // which are added in lane order at the end, so the SSE form gives the same
  // bits. `values` is a multiple of 16. The search divides it by the square
  // root of the candidate's energy (taken as 1 below 1e-9), which it reads
  // from running sums of squares kept per step.
  virtual float CrossCorr(const float* candidate, const float* reference, int values) const;
  // The same for two candidates against one reference (out[0] for `a`,
  // out[1] for `b`), each with CrossCorr's bits.
  virtual void CrossCorrPair(const float* a, const float* b, const float* reference, int values,
                             float out[2]) const;

 protected:
  // The quick search over the first search_length() frames of `input`:
  // returns the best position and leaves its score in best_score_.
  virtual int QuickSearch(const float* input);
  // The search and, in mode 1, the choice rules; returns the segment start.
  virtual int SelectSegmentStart(const float* input);
  // Overlap-add of the winLen frames from frame `offset` of `input`.
  virtual void OverlapStereo(const float* input, int offset);
  virtual void OverlapMono(const float* input, int offset);

  float best_score_ = 0;

 private:
  void Init(int sample_rate, int channels, int mode);
  void ApplySettings();
  void RunSteps();
  void RefreshReference(const float* input);
  bool IsSilent(const float* values, int count) const;
  double SearchScore(const float* input, int position) const;
  double Score(int position, float corr) const;

  FIFOSampleBuffer input_{1};
  FIFOSampleBuffer output_{1};

  int channels_ = 1;
  int sample_rate_ = 0;
  int16_t mode_ = 1;
  double tempo_ = 1.0;

  int overlap_ = 0;     // h
  int win_len_ = 0;     // 2h
  int search_len_ = 0;  // 4h
  int need_ = 0;        // 5h
  std::vector<float> window_;
  std::vector<float> reference_;
  std::vector<float> accumulator_;
  std::vector<double> energy_sums_;  // running sums of squares over the search region
  double nominal_skip_ = 0;
  double skip_fract_ = 0;
  int next_offset_ = 0;
  bool is_beginning_ = true;
  bool prime_ = true;
  float prev_best_ = -3.4028235e38f;
  float ratio1_ = 1.0f;
  float ratio2_ = 1.0f;

  std::mutex lock_;
  int channels_requested_ = 1;
  int sample_rate_requested_ = 0;
  int16_t mode_requested_ = 1;
  double tempo_requested_ = 1.0;
  bool init_requested_ = false;
  bool changed_ = false;

  vexo::platform::ThreadChecker thread_;
};

// The same stretcher with the cross-correlation in SSE vector arithmetic;
// bit for bit the results of the plain form.
class TDStretchSSE : public TDStretch {
 public:
  float CrossCorr(const float* candidate, const float* reference, int values) const override;
  void CrossCorrPair(const float* a, const float* b, const float* reference, int values,
                     float out[2]) const override;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_VOICE_TD_STRETCH_H_
