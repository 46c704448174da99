// The jitter buffer's target level: how much audio a play channel keeps
// buffered, learnt from the arrival-time jitter of its packets, and the
// playout speed decision that steers the buffered amount towards it.
// - CJitterPeakDetector: remembers recurring delay peaks (up to 8), so that a
//   network with periodic spikes keeps a target above them.
// - CJitterNetworkChangeDetector: compares the mean delay of 3 s windows and
//   reports when it fell by more than 10 bins (the network got better).
// - CJitterLevelEstimator: smoothed arrival delay in 20 ms bins, a forgetting
//   histogram of it and its quantile (99.8 % or 98 %) as the target.
// - CJitterSpeedControl: slow down / normal / speed up / speed up fast from
//   the buffered amount against the target, with smoothing and hysteresis.
//
// Fixed point: the delay accumulator is Q10 bins (1024 = 20 ms), the growth
// factor and the quantile Q14, the speed control's levels ms x 256. Clocks are
// milliseconds advanced by the jitter buffer's Tick, not read from the system.
//
// Thread rule: none of these lock; their owner (CJitterBuffer, or the decoded
// side for the speed control) runs them under the jitter module's lock, on
// the network thread (arrivals) and the tick thread (the rest). The owner's
// entry points check that with SerialUse (serial_use.h).
#ifndef VEXO_COMP_DSP_JITTER_LEVEL_H_
#define VEXO_COMP_DSP_JITTER_LEVEL_H_

#include <cstdint>

#include "comp/dsp/serial_use.h"

namespace AVE {

constexpr int kJitterBins = 200;  // bin k = k x 20 ms of arrival delay

class CJitterPeakDetector {
 public:
  static constexpr int kMaxPeaks = 8;

  // Forgets every peak; the clock is kept.
  void Clear();
  // A new packet duration: threshold = ((ms >> 1) + 80) / ms bins.
  void SetPacketMs(int packet_ms);
  // One arrival of delay height `h` bins against the quantile bin `u`; true
  // when the stored peaks recur often enough to count (found).
  bool Update(int h, int u);
  // The clock advances 20 per 10 ms tick.
  void Tick() { clock_ += 20; }
  // The largest stored height, -1 with none.
  int HighestPeak() const;

  int peak_count() const { return count_; }
  bool found() const { return found_; }
  int threshold() const { return threshold_; }
  int64_t time_since_last_peak() const { return since_last_; }

 private:
  struct Peak {
    int64_t period;
    int height;
  };
  Peak peaks_[kMaxPeaks] = {};
  int count_ = 0;
  int64_t since_last_ = -1;
  bool found_ = false;
  int threshold_ = 4;
  int64_t clock_ = 0;
  int64_t clock_at_last_ = 0;
};

class CJitterNetworkChangeDetector {
 public:
  static constexpr int kWindowMs = 3000;

  // The next update starts a new window (the previous ones are kept).
  void Restart() { elapsed_ = -1; }
  // One arrival in `bin` (0..199); true when the mean delay of the window
  // that just closed fell by more than 10 bins ("[Info] jitter -- Network
  // status change. \n" is logged).
  bool Update(int bin);
  void Tick() { clock_ += 10; }

  // The window that closed last (what the estimator rescales with).
  int closed_count() const { return previous_.count; }
  const uint32_t* closed_histogram() const { return previous_.histogram; }

 private:
  struct Window {
    int count = 0;
    int64_t sum = 0;
    int64_t mean = 0;  // mean bin x 256
    uint32_t histogram[kJitterBins] = {};
  };
  int64_t clock_ = 0;
  int64_t start_ = 0;
  int64_t elapsed_ = -1;
  Window current_;
  Window previous_;
  int64_t older_mean_ = 0;
};

class CJitterLevelEstimator {
 public:
  // (context, new target ms) after the network got better.
  struct ChangeCallback {
    void* context = nullptr;
    void (*function)(void* context, int target_ms) = nullptr;
  };

  CJitterLevelEstimator() { Reset(); }

  // Restores the initial histogram and state: waiting, accumulator 0,
  // growth factor 32768, target 3 bins; the clocks, the quantile, the limits
  // and the peak history are kept; the network-change window restarts.
  void Reset();
  // The stream format; `packet_ms` > 0.
  void SetFormat(int rate, int channels, int packet_ms);
  // One packet arrived now (at the current clock) with packet time `t_ms`.
  void Update(int64_t t_ms);
  // Every 10 ms tick: estimator and network-change clocks +10, peak clock +20.
  void Tick();
  // Sets the waiting flag: the next packet only restarts the measurement.
  void SetWaiting() { waiting_ = true; }
  // 1: 99.8 % quantile (16351), 0: 98 % (16056).
  void SetDelayMode(int mode) { quantile_ = mode == 1 ? 16351 : 16056; }
  void SetLevelLimits(int lower_ms, int upper_ms) {
    lower_ms_ = lower_ms;
    upper_ms_ = upper_ms;
  }
  void SetChangeCallback(ChangeCallback callback) { callback_ = callback; }

  // min(max(packet ms + 20 x target bins, lower limit), upper limit).
  int TargetLevelMs() const;

  int target_bins() const { return target_bins_; }
  int packet_ms() const { return packet_ms_; }
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  int quantile() const { return quantile_; }
  bool waiting() const { return waiting_; }
  int accumulator() const { return accumulator_; }
  uint64_t total() const { return total_; }
  const uint32_t* histogram() const { return histogram_; }
  const CJitterPeakDetector& peaks() const { return peaks_; }

 private:
  void Rescale();
  int QuantileBin() const;

  int rate_ = 16000;
  int channels_ = 1;
  int packet_ms_ = 20;
  bool waiting_ = true;
  int64_t clock_ = 0;
  int64_t last_arrival_clock_ = 0;
  int64_t last_packet_ms_ = 0;
  int accumulator_ = 0;
  uint32_t histogram_[kJitterBins] = {};
  uint64_t total_ = 0;
  int growth_ = 32768;
  int quantile_ = 16351;
  int target_bins_ = 3;
  int lower_ms_ = 0;
  int upper_ms_ = 4000;
  ChangeCallback callback_;
  CJitterPeakDetector peaks_;
  CJitterNetworkChangeDetector change_;
};

class CJitterSpeedControl {
 public:
  enum Decision : int { kSlowDown = -1, kNormal = 0, kSpeedUp = 1, kSpeedUpFast = 2 };

  // Reads the engine's ultra-low-latency setting and sets the reset flag.
  void Reset();
  // The target in ms; the thresholds follow from it.
  void SetTarget(int target_ms);
  // The decision for `buffered_ms` (ring plus decoded queue).
  int Decide(int buffered_ms);

  // Tests and the replay tools set the mode without the engine store.
  void SetUltraLowLatency(bool on) { ultra_low_latency_ = on; }

  int64_t smoothed() const { return smoothed_; }
  int64_t high_threshold() const { return high_; }
  int64_t low_threshold() const { return low_; }

 private:
  SerialUse use_;
  int64_t target_ = 5120;
  int64_t smoothed_ = 5120;
  int falling_ = 255;
  int rising_ = 255;
  int64_t high_ = 15360;
  int64_t low_ = 5120;
  bool reset_ = true;
  int last_ = 0;
  bool latched_ = false;
  bool ultra_low_latency_ = false;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_JITTER_LEVEL_H_
