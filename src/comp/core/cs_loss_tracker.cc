/*
 * Computes packet loss from sequence numbers. Each CSeqLossTracker::OnPacket first updates the
 * reorder window, then places the packet in the ring by its distance from base_seq_, marking gaps
 * lost. Recount then judges the entries older than the newest entry minus the window.
 * CMediaLossTracker gives a packet to its category's tracker, calls Age on the other three with
 * the same timestamp and sums judged and lost over all four. Reset requests cross threads through
 * atomics and take effect on the receive thread.
 */
#include "comp/core/cs_loss_tracker.h"

#include "comp/core/engine_clock.h"

namespace AVE {
namespace {

// Entries are dropped this long after they left the reorder window.
constexpr int kKeepMs = 1000;

}  // namespace

uint8_t LossFraction(int lost, int judged) {
  if (judged <= 0) return 0;
  // Example: 3 lost of 12 judged gives 3 * 256 / 12 = 64; 12 of 12 gives 256, clipped to 255.
  const int fraction = lost * 256 / judged;
  return static_cast<uint8_t>(fraction > 255 ? 255 : fraction);
}

CSeqLossTracker::CSeqLossTracker(float lower_bound_ms, float upper_bound_ms)
    : lower_bound_(lower_bound_ms), upper_bound_(upper_bound_ms) {}

void CSeqLossTracker::RequestReset() {
  loss_.store(0, std::memory_order_relaxed);
  reset_requested_.store(true, std::memory_order_release);
}

bool CSeqLossTracker::TakeReset() {
  // restart_ stays set until OnPacket starts a new window; while it is set, Age only zeros the
  // figures.
  if (reset_requested_.exchange(false, std::memory_order_acquire)) restart_ = true;
  return restart_;
}

void CSeqLossTracker::Clear() {
  count_ = 0;
  start_ = 0;
  judged_ = 0;
  lost_ = 0;
  loss_.store(0, std::memory_order_relaxed);
}

void CSeqLossTracker::DropOldest() {
  start_ = (start_ + 1) & (kRingSize - 1);
  --count_;
  ++base_seq_;
}

void CSeqLossTracker::Recount(uint32_t ref) {
  int judged = 0;
  int lost = 0;
  while (judged < count_ && TickDiff(At(judged).timestamp, ref) <= 0) {
    lost += At(judged).lost;
    ++judged;
  }
  judged_ = judged;
  lost_ = lost;
  // When nothing is judged yet, the previous loss figure is kept.
  if (judged > 0) loss_.store(LossFraction(lost, judged), std::memory_order_relaxed);
}

void CSeqLossTracker::OnPacket(uint16_t seq, uint32_t timestamp, uint32_t now) {
  if (TakeReset()) {
    Clear();
    ring_[0] = Entry{timestamp, 0};
    count_ = 1;
    base_seq_ = seq;
    last_timestamp_ = timestamp;
    last_arrival_ = now;
    newest_timestamp_ = timestamp;
    window_ = 0;
    restart_ = false;
    return;
  }

  // The reorder window: the largest recent lateness, decaying by 0.02 % per ms.
  int32_t gap = TickDiff(now, last_arrival_);
  if (gap < 0) gap = 0;
  // Example: a 300 ms window after 1000 ms without packets decays to 300 * 0.8 = 240 ms before the
  // new lateness is compared.
  float window = static_cast<float>(window_ * (1.0 - gap * 0.0002));
  int32_t lateness = TickDiff(newest_timestamp_, timestamp);
  if (lateness < 0) lateness = 0;
  if (window < static_cast<float>(lateness)) window = static_cast<float>(lateness);
  if (window < lower_bound_) window = lower_bound_;
  if (window > upper_bound_) window = upper_bound_;
  window_ = window;
  last_timestamp_ = timestamp;
  last_arrival_ = now;
  if (TickDiff(timestamp, newest_timestamp_) > 0) newest_timestamp_ = timestamp;

  // d is the offset from the oldest entry, read as a signed 16-bit difference so the sequence wrap
  // works: base 65530 and seq 4 give d = 10.
  int d = static_cast<int16_t>(static_cast<uint16_t>(seq - base_seq_));
  if (d < count_) {
    if (d < 0) return;  // older than the window
    At(d) = Entry{timestamp, 0};
  } else {
    // Drop what lies a second past the window, and as much as keeps the new
    // packet within the ring. Each step looks one entry further from the
    // oldest that is left, so at most half the ring goes in one call.
    const uint32_t limit = newest_timestamp_ - static_cast<int32_t>(window_) - kKeepMs;
    for (int k = 0; k < count_; ++k) {
      if (TickDiff(At(k).timestamp, limit) >= 0 && d < kRingSize) break;
      DropOldest();
      --d;
    }
    if (d >= kRingSize) {
      // The figure covers nothing any more: it must not count in the
      // combined loss of the kind trackers either.
      restart_ = true;
      judged_ = 0;
      lost_ = 0;
      loss_.store(0, std::memory_order_relaxed);
      return;
    }
    // Each skipped sequence number becomes a lost entry stamped with this packet's timestamp.
    for (int missing = d - count_; missing > 0 && count_ < kRingSize; --missing) {
      At(count_++) = Entry{timestamp, 1};
    }
    if (count_ < kRingSize) At(count_++) = Entry{timestamp, 0};
  }
  // The reference is the timestamp of the highest-sequence entry minus the window, so only entries
  // at least a window older are judged.
  Recount(At(count_ - 1).timestamp - static_cast<int32_t>(window_));
}

void CSeqLossTracker::Age(uint32_t timestamp) {
  if (TakeReset() || count_ == 0) {
    judged_ = 0;
    lost_ = 0;
    loss_.store(0, std::memory_order_relaxed);
    return;
  }
  if (TickDiff(timestamp, newest_timestamp_) > 0) newest_timestamp_ = timestamp;
  const uint32_t limit = newest_timestamp_ - static_cast<int32_t>(window_) - kKeepMs;
  // Unlike OnPacket, ageing drops by timestamp alone, since no new entry needs room.
  for (int k = 0; k < count_; ++k) {
    if (TickDiff(At(k).timestamp, limit) >= 0) break;
    DropOldest();
  }
  Recount(newest_timestamp_ - static_cast<int32_t>(window_));
}

CMediaLossTracker::CMediaLossTracker()
    : trackers_{CSeqLossTracker(0, 2000), CSeqLossTracker(0, 2000), CSeqLossTracker(0, 500),
                CSeqLossTracker(0, 2000)} {}

void CMediaLossTracker::RequestReset() {
  combined_loss_.store(0, std::memory_order_relaxed);
  reset_all_.store(true, std::memory_order_release);
}

void CMediaLossTracker::OnPacket(uint16_t seq, uint32_t timestamp, int category, uint32_t now) {
  if (category < 0 || category >= kCategories) return;
  // reset_all_ starts true, so the very first packet also starts every window afresh.
  if (reset_all_.exchange(false, std::memory_order_acquire)) {
    for (CSeqLossTracker& t : trackers_) t.RequestReset();
    combined_loss_.store(0, std::memory_order_relaxed);
  }
  for (int c = 0; c < kCategories; ++c) {
    if (c == category)
      trackers_[c].OnPacket(seq, timestamp, now);
    else
      trackers_[c].Age(timestamp);
  }
  int judged = 0;
  int lost = 0;
  for (const CSeqLossTracker& t : trackers_) {
    judged += t.judged();
    lost += t.lost();
  }
  if (judged > 0) combined_loss_.store(LossFraction(lost, judged), std::memory_order_relaxed);
}

}  // namespace AVE
