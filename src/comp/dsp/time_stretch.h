// CTimeStretch: changes the playout speed of decoded audio without changing
// its pitch, one 20 ms block at a time, so that the jitter buffer can drain
// or fill while it plays. Time-domain, pitch-synchronous overlap-add: to play
// faster one pitch period is cut out of the block, to play slower one pitch
// period of the audio just played is replayed; the two pieces are joined by a
// 10 ms raised-cosine crossfade at the best-matching lag. A periodicity
// score with hysteresis refuses stretches of audio that is not periodic
// enough (each accepted stretch makes the next one harder); silence is
// stretched freely.
//
// Speed is the output length in percent of the input (50-150): 80 plays
// faster (a 20 ms block becomes about 16 ms), 120 slower. Audio is
// interleaved 16-bit PCM, 1 or 2 channels, 1000-48000 Hz.
//
// Memory: everything lives in the object (a 12288-sample history of the
// output and the crossfade window) or on the stack (a work area of two
// blocks); nothing is allocated after Create.
//
// Thread rule: no lock of its own; its owner (the jitter buffer's decoded
// side) calls it under the jitter module's lock, checked with SerialUse.
#ifndef VEXO_COMP_DSP_TIME_STRETCH_H_
#define VEXO_COMP_DSP_TIME_STRETCH_H_

#include <cstdint>

#include "comp/dsp/serial_use.h"

namespace AVE {

class CTimeStretch {
 public:
  enum Result : int {
    kOk = 0,
    kNullObject = 1,
    kNoMemory = 2,        // Create
    kNotInitialised = 2,  // Process
    kBadCount = 3,
    kHistoryOverflow = 5,
  };
  static constexpr int kHistorySamples = 12288;
  static constexpr int kMinRate = 1000;
  static constexpr int kMaxRate = 48000;
  static constexpr int kMaxChannels = 2;
  static constexpr int kMaxBlock = kMaxChannels * (kMaxRate / 50);
  static constexpr int kMaxWindow = 2 * (kMaxRate / 100);

  // A new object in *out (speed 100, not initialised): 0, 1 for a null out
  // pointer, 2 when memory is short.
  static int Create(CTimeStretch** out);
  // Frees *object and clears the pointer; nothing for null.
  static void Free(CTimeStretch** object);

  // Back to the created state: the object must be initialised again.
  void Reset();
  // Sizes from the rate, history cleared, speed 100, length error 0, both
  // search steps 1, the crossfade window built. 1 (failure) for a rate
  // outside 1000-48000 or a channel count other than 1 or 2; else 0.
  int Init(int rate, int channels);
  // 1 (failure, nothing changed) outside 50-150. A change across or onto
  // 100 clears the length error.
  int SetSpeed(int percent);
  // Frames between correlated samples and between candidate lags, each
  // 1-1000; 1 (failure, nothing changed) otherwise.
  int SetSearchSteps(int correlation_step, int candidate_step);
  // The base acceptance threshold and the limits of the two hysteresis
  // counters; clears both counters.
  void SetQualityThreshold(float threshold, int max_rejects, int max_accepts);

  // One block in (exactly block() samples), up to block() + max lag + min
  // lag samples out (*produced of them). `max_change`: the most samples the
  // block may grow or shrink by, 0 for no limit. 0; 2 not initialised; 3 a
  // count other than one block (nothing produced); 5 history overflow.
  int Process(const int16_t* input, int count, int max_change, int16_t* output,
              uint16_t* produced);

  // The threshold the next stretch must reach.
  float EffectiveThreshold() const {
    return threshold_ - 0.1f * static_cast<float>(rejects_) + 0.2f * static_cast<float>(accepts_);
  }
  int speed() const { return speed_; }
  int sample_rate() const { return rate_; }
  int channels() const { return channels_; }
  int block() const { return block_; }
  int segment() const { return segment_; }
  int min_lag() const { return min_lag_; }
  int max_lag() const { return max_lag_; }
  int history_fill() const { return history_fill_; }
  float length_error() const { return length_error_; }
  uint32_t processed() const { return processed_; }
  int last_lag() const { return last_lag_; }
  int accepts() const { return accepts_; }
  int rejects() const { return rejects_; }

 private:
  CTimeStretch() = default;

  int Accelerate(const int16_t* work, int max_change, int16_t* out);
  int Expand(const int16_t* work, int16_t* out);
  int Search(const int16_t* x, int start, int end, bool ties_to_larger) const;
  // Periodicity of x at `lag` (0 poor .. 2 perfect, plus a bonus for quiet
  // audio); `available`: samples from x to the end of the work area.
  float LagQuality(const int16_t* x, int lag, int available) const;
  bool Accept(float quality);
  bool Silent(const int16_t* x, int count) const;
  void Crossfade(const int16_t* fading_out, const int16_t* fading_in, int16_t* out) const;

  SerialUse use_;
  int16_t history_[kHistorySamples] = {};
  uint16_t history_fill_ = 0;
  float window_[kMaxWindow] = {};
  uint16_t frames_10ms_ = 0;
  uint16_t rate_ = 0;
  uint16_t segment_ = 0;
  uint16_t block_ = 0;
  uint32_t processed_ = 0;
  float length_error_ = 0;
  uint16_t speed_ = 100;
  uint16_t min_lag_ = 0;
  uint16_t max_lag_ = 0;
  uint16_t correlation_step_ = 1;
  uint16_t candidate_step_ = 1;
  float threshold_ = 0;
  uint16_t max_rejects_ = 0;
  uint16_t max_accepts_ = 0;
  uint16_t last_lag_ = 0;
  uint16_t rejects_ = 0;
  uint16_t accepts_ = 0;
  uint16_t channels_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_TIME_STRETCH_H_
