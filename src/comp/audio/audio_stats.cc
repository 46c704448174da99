/*
 * Keeps the jitter and encoder statistics. DistributionScore rates a histogram's new counts, and
 * CPlayQualityScore keeps events and stalls in fixed rings under one mutex and scores the last
 * 3000 ms. The Snapshot methods turn free-running atomic counters into per-second rates, renewing
 * them only when more than 999 ms passed or the clock went back, and otherwise returning the last
 * rates; the jitter snapshot scores quality on every call.
 */
#include "comp/audio/audio_stats.h"

#include <cmath>

namespace AVE {

namespace {

// Differences of the engine clock, as signed 32-bit numbers.
int32_t Elapsed(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

// Truncates toward zero, so -2.7 becomes -2.
int Trunc(double value) { return static_cast<int>(value); }

}  // namespace

int DistributionScore(const int counts[20]) {
  int64_t sum = 0;
  int64_t s[4] = {0, 0, 0, 0};
  for (int i = 0; i < 20; ++i) {
    sum += counts[i];
    s[i < 5 ? 0 : i < 10 ? 1 : i < 12 ? 2 : 3] += counts[i];
  }
  if (sum == 0) return 10;
  const double total = static_cast<double>(sum);
  // Example: 6 counts in bucket 0 and 4 in bucket 15 give 6, then 6, 6, and trunc(6 - 0.4 x 10) =
  // 2.
  int score = Trunc(s[0] / total * 10);
  score = Trunc(score + s[1] / total * 5);
  score = Trunc(score - s[2] / total * 5);
  return Trunc(score - s[3] / total * 10);
}

void CPlayQualityScore::AddEvent(uint32_t now) {
  std::lock_guard<std::mutex> lock(lock_);
  // When the ring is full, the new event overwrites the oldest and the head advances, so entries
  // stay oldest-first from the head.
  if (event_count_ == kEvents) {
    events_[event_head_] = now;
    event_head_ = (event_head_ + 1) % kEvents;
    return;
  }
  events_[(event_head_ + event_count_) % kEvents] = now;
  ++event_count_;
}

void CPlayQualityScore::BeginStall(uint32_t now) {
  std::lock_guard<std::mutex> lock(lock_);
  const Stall stall{now, 0, 0};
  if (stall_count_ == kStalls) {
    stalls_[stall_head_] = stall;
    stall_head_ = (stall_head_ + 1) % kStalls;
    return;
  }
  stalls_[(stall_head_ + stall_count_) % kStalls] = stall;
  ++stall_count_;
}

void CPlayQualityScore::EndStall(uint32_t now) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stall_count_ == 0) return;
  Stall& newest = stalls_[(stall_head_ + stall_count_ - 1) % kStalls];
  // A stall that has already ended is not ended again.
  if (newest.end != 0) return;
  newest.end = now;
  newest.duration = now - newest.start;
}

void CPlayQualityScore::SetFigures(int delay_ms, int level) {
  std::lock_guard<std::mutex> lock(lock_);
  delay_ms_ = delay_ms;
  level_ = level;
}

int CPlayQualityScore::last_score() {
  std::lock_guard<std::mutex> lock(lock_);
  return last_score_;
}

int CPlayQualityScore::events() {
  std::lock_guard<std::mutex> lock(lock_);
  return event_count_;
}

int CPlayQualityScore::stalls() {
  std::lock_guard<std::mutex> lock(lock_);
  return stall_count_;
}

int CPlayQualityScore::Score(uint32_t now, int out[4]) {
  std::lock_guard<std::mutex> lock(lock_);
  const uint32_t w = now - kWindowMs;
  // Events of the window.
  if (event_count_ > 0 && events_[(event_head_ + event_count_ - 1) % kEvents] < w) {
    // Entries run oldest-first from the head, so when even the newest is before w the ring is
    // emptied at once; otherwise old entries are popped from the head.
    event_count_ = 0;
  }
  while (event_count_ > 0 && events_[event_head_] < w) {
    event_head_ = (event_head_ + 1) % kEvents;
    --event_count_;
  }
  // Stalls of the window; one lasting across its start is cut at it.
  if (stall_count_ > 0) {
    const Stall& newest = stalls_[(stall_head_ + stall_count_ - 1) % kStalls];
    if (newest.end != 0 && newest.end < w) stall_count_ = 0;
  }
  while (stall_count_ > 0 && stalls_[stall_head_].start < w) {
    const Stall& head = stalls_[stall_head_];
    // The last stall is kept when it still lasts or ends inside the window; it is then cut at w
    // below.
    if (stall_count_ == 1 && (head.end == 0 || head.end >= w)) break;
    stall_head_ = (stall_head_ + 1) % kStalls;
    --stall_count_;
  }
  if (stall_count_ > 0 && stalls_[stall_head_].start < w) {
    Stall& head = stalls_[stall_head_];
    head.start = w;
    // A lasting stall cut at w counts the full 3000 ms, and one that ended counts end - w.
    head.duration = head.end != 0 ? head.end - w : kWindowMs;
  }
  int64_t total = 0;
  for (int i = 0; i < stall_count_; ++i) {
    const Stall& stall = stalls_[(stall_head_ + i) % kStalls];
    total += stall.end != 0 ? stall.duration : now - stall.start;
  }
  const int score = Evaluate(stall_count_, event_count_, total);
  last_score_ = score;
  if (out != nullptr) {
    out[0] = score;
    out[1] = event_count_;
    out[2] = stall_count_;
    out[3] = static_cast<int>(total);
  }
  return score;
}

int CPlayQualityScore::Evaluate(int n, int d, int64_t t) const {
  const double dd = d;
  const double tt = static_cast<double>(t);
  const double f = d > 0 ? 50.0 / dd : 0.0;
  if (n == 0 && d == 0) {
    // Example: no stalls or events, level 1 and delay 200 ms turn 490 into trunc(100 / 200 x 40 +
    // 450) = 470.
    int score = level_ == 0 ? 500 : level_ == 2 ? 480 : 490;
    if (delay_ms_ > 100) score = Trunc(100.0 / delay_ms_ * (score - 450) + 450);
    return score;
  }
  if (n == 0) {
    // Events only: d = 20 gives trunc(400 - 5 / 15 x 30) = 390; d = 60 gives f = 50/60 and
    // trunc(0.694 x 50 + 300) = 334.
    if (d < 15) return Trunc(450 - dd / 15 * 50);
    if (d < 30) return Trunc(400 - (dd - 15) / 15 * 30);
    if (d < 50) return Trunc(370 - (dd - 30) / 20 * 20);
    return Trunc(f * f * 50 + 300);
  }
  if (n == 1 && t < 200 && d < 15) {
    if (d < 8) return Trunc(450 - dd * 0.125 * 50);
    return Trunc(8 / dd * 30 + 370);
  }
  if (n <= 2 && t < 450 && d < 30) return Trunc(370 - tt / 450 * 10);
  if (n <= 3 && t < 900 && d < 50) return Trunc(360 - dd / 50 * 10);
  if (t == kWindowMs) return 100;
  if (t > 2100 || (n > 10 && d > 60)) {
    const int k = d <= 50 ? Trunc(230 - dd / 50 * 80) : Trunc(f * f * 35 + 115);
    // Example: d = 40 and t = 2400 give k = 230 - 64 = 166, then trunc(51 x 1050 / 2400 + 115) =
    // 137.
    return t > 2100 ? Trunc((k - 115) * (1050 / tt) + 115) : k;
  }
  const int m = d < 20   ? Trunc(350 - dd / 20 * 30)
                : d < 50 ? Trunc(320 - (dd - 20) / 30 * 10)
                         : Trunc(f * f * f * 80 + 230);
  return t > 1350 ? Trunc(m - tt / 1350 * 30) : m;
}

CEncoderRates::Figures CEncoderRates::Snapshot(uint32_t now) {
  const int64_t frames = frames_.load(std::memory_order_relaxed);
  const int64_t bytes = bytes_.load(std::memory_order_relaxed);
  const int32_t elapsed = Elapsed(now, last_ms_);
  // A negative elapsed time also resets the baseline, but no rates are computed from it.
  if (elapsed < 0 || elapsed > 999) {
    if (elapsed > 0) {
      fps_ = static_cast<double>(frames - last_frames_) / (elapsed / 1000.0);
      // bytes x 8 / ms gives kilobits per second: 12500 bytes over 1000 ms is 100.
      kbps_ = bytes != last_bytes_ ? static_cast<double>(bytes - last_bytes_) * 8 / elapsed : 0.0;
    }
    last_frames_ = frames;
    last_bytes_ = bytes;
    last_ms_ = now;
  }
  return {frames, fps_, bytes, kbps_, value_.load(std::memory_order_relaxed)};
}

CJitterRates::Figures CJitterRates::Snapshot(uint32_t now) {
  const int32_t elapsed = Elapsed(now, last_ms_);
  int quality[4] = {-1, 0, 0, 0};
  // When off, quality[0] stays -1 and the rings are not pruned.
  if (quality_off_.load()) {
    quality_score_ = -1;
  } else {
    quality_score_ = quality_.Score(now, quality);
  }
  const int a = counter_a_.load(std::memory_order_relaxed);
  const int b = counter_b_.load(std::memory_order_relaxed);
  if (elapsed < 0 || elapsed > 999) {
    int counts[kBuckets];
    for (int i = 0; i < kBuckets; ++i) counts[i] = histogram_[i].load(std::memory_order_relaxed);
    if (elapsed > 0) {
      const double seconds = elapsed / 1000.0;
      // A counter that went down gives a rate of 0 instead of a negative one.
      rate_a_ = a - last_a_ < 0 ? 0.0 : (a - last_a_) / seconds;
      rate_b_ = b - last_b_ < 0 ? 0.0 : (b - last_b_) / seconds;
      int since[kBuckets];
      // Per-bucket counts since the last renewal, so the distribution score covers only the latest
      // interval.
      for (int i = 0; i < kBuckets; ++i) since[i] = counts[i] - last_histogram_[i];
      distribution_score_ = DistributionScore(since);
    }
    last_a_ = a;
    last_b_ = b;
    for (int i = 0; i < kBuckets; ++i) last_histogram_[i] = counts[i];
    last_ms_ = now;
  }
  return {a,          rate_a_,    distribution_score_, quality_score_, quality[1],
          quality[2], quality[3], b,                   rate_b_};
}

}  // namespace AVE
