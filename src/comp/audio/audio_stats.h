// The figures the encoder and the jitter module keep for the engine's
// once-a-second channel checks:
// - CEncoderRates: frame and byte counters with their rates, snapshot at
//   most once a second;
// - CJitterRates: two counters with their rates, a 20-bucket histogram with
//   its distribution score, and the play quality score;
// - CPlayQualityScore: the play quality score of the last 3 s from the
//   jitter's events and stalls (0-500; 500 a clean stream).
//
// Thread rule: the module's audio thread counts (plain words: a reader may
// see them one frame apart); the engine's check thread takes the snapshots,
// one caller at a time. CPlayQualityScore guards its rings with its own
// lock, so events and stalls may come from any thread.
#ifndef VEXO_COMP_AUDIO_AUDIO_STATS_H_
#define VEXO_COMP_AUDIO_AUDIO_STATS_H_

#include <atomic>
#include <cstdint>
#include <mutex>

namespace AVE {

// Score of a histogram's counts since the last snapshot, -10 to 10: 10 with
// no counts; else, with S1..S4 the shares of buckets 0-4, 5-9, 10-11 and
// 12-19, trunc(trunc(trunc(trunc(S1 x 10) + S2 x 5) - S3 x 5) - S4 x 10).
int DistributionScore(const int counts[20]);

class CPlayQualityScore {
 public:
  static constexpr int kEvents = 150;
  static constexpr int kStalls = 20;
  static constexpr uint32_t kWindowMs = 3000;

  struct Stall {
    uint32_t start;
    uint32_t end;  // 0 while the stall lasts
    uint32_t duration;
  };

  // An event at `now` (the oldest is overwritten when 150 are kept).
  void AddEvent(uint32_t now);
  // A stall begins; the oldest of 20 is overwritten.
  void BeginStall(uint32_t now);
  // The newest stall, when it still lasts, ends.
  void EndStall(uint32_t now);
  // The delay figure D (ms) and the level L (0, 1 or 2) the jitter sets.
  void SetFigures(int delay_ms, int level);
  // Drops what left the window [now - 3000, now] and scores the rest;
  // out (when given) receives the score, the events, the stalls and their
  // total duration. The score is also kept as the last score.
  int Score(uint32_t now, int out[4]);
  int last_score();
  int events();
  int stalls();

 private:
  int Evaluate(int n, int d, int64_t t) const;

  std::mutex lock_;
  uint32_t events_[kEvents] = {};
  int event_count_ = 0;
  int event_head_ = 0;
  Stall stalls_[kStalls] = {};
  int stall_count_ = 0;
  int stall_head_ = 0;
  int delay_ms_ = 0;
  int level_ = 0;
  int last_score_ = 0;
};

class CEncoderRates {
 public:
  struct Figures {
    int64_t frames;
    double fps;
    int64_t bytes;
    double kbps;
    int value;
  };

  // Counted by the encoder per encoded frame.
  void Count(int bytes) {
    frames_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void SetValue(int value) { value_.store(value, std::memory_order_relaxed); }
  // Rates renewed when more than 999 ms passed (or the clock went back).
  Figures Snapshot(uint32_t now);

 private:
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int> value_{0};
  int64_t last_frames_ = 0;
  int64_t last_bytes_ = 0;
  uint32_t last_ms_ = 0;
  double fps_ = 0;
  double kbps_ = 0;
};

class CJitterRates {
 public:
  static constexpr int kBuckets = 20;

  // The jitter's statistics block as the play record carries it.
  struct Figures {
    int counter_a;
    double rate_a;
    int distribution_score;
    int quality_score;
    int quality_events;
    int quality_stalls;
    int quality_stall_ms;
    int counter_b;
    double rate_b;
  };

  void CountA() { counter_a_.fetch_add(1, std::memory_order_relaxed); }
  void CountB() { counter_b_.fetch_add(1, std::memory_order_relaxed); }
  void CountBucket(int bucket) {
    if (bucket >= 0 && bucket < kBuckets) {
      histogram_[bucket].fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Switches the quality score off (score and first output -1).
  void SetQualityScoreOff(bool off) { quality_off_ = off; }
  CPlayQualityScore& quality() { return quality_; }
  Figures Snapshot(uint32_t now);

 private:
  std::atomic<int> counter_a_{0};
  std::atomic<int> counter_b_{0};
  std::atomic<int> histogram_[kBuckets] = {};
  int last_histogram_[kBuckets] = {};
  int last_a_ = 0;
  int last_b_ = 0;
  uint32_t last_ms_ = 0;
  double rate_a_ = 0;
  double rate_b_ = 0;
  int distribution_score_ = 10;
  int quality_score_ = 0;
  std::atomic<bool> quality_off_{false};
  CPlayQualityScore quality_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_AUDIO_STATS_H_
