// Receive-side loss statistics of an avertp packet channel (cs_channel.h).
// - CSeqLossTracker: one sequence-number window over a fixed ring of 256
//   entries (timestamp and lost mark). Gaps become lost marks; a late packet
//   clears its mark; entries are judged once they are older than the reorder
//   window (the largest recent lateness, decaying with time, clamped to the
//   tracker's bounds) and dropped a second after that. `loss` is the lost
//   fraction of the judged entries in 1/256 units, 255 when all are lost.
// - CMediaLossTracker: four such windows, one per packet category (0 audio,
//   1 video, 2 probe filler, 3 receiver feedback), and their combined loss.
//
// Threads: OnPacket and Age run on the channel's receive thread only.
// RequestReset may be called from any thread: it clears the loss figure at
// once and the receive thread restarts the window at its next packet. The
// loss figures may be read from any thread.
#ifndef VEXO_COMP_CORE_CS_LOSS_TRACKER_H_
#define VEXO_COMP_CORE_CS_LOSS_TRACKER_H_

#include <atomic>
#include <cstdint>

namespace AVE {

class CSeqLossTracker {
 public:
  static constexpr int kRingSize = 256;

  // Bounds of the reorder window in ms.
  CSeqLossTracker(float lower_bound_ms, float upper_bound_ms);
  CSeqLossTracker(const CSeqLossTracker&) = delete;
  CSeqLossTracker& operator=(const CSeqLossTracker&) = delete;

  // A received packet: its sequence number, its sender timestamp and the
  // engine clock at arrival.
  void OnPacket(uint16_t seq, uint32_t timestamp, uint32_t now);
  // Another tracker of the same channel received a packet with `timestamp`:
  // moves this window on in time without a packet of its own.
  void Age(uint32_t timestamp);
  // Loss 0 now; the next packet starts a new window.
  void RequestReset();

  uint8_t loss() const { return loss_.load(std::memory_order_relaxed); }
  // What the last loss figure covered (receive thread only).
  int judged() const { return judged_; }
  int lost() const { return lost_; }
  int entry_count() const { return count_; }
  float reorder_window() const { return window_; }

 private:
  struct Entry {
    uint32_t timestamp;
    uint8_t lost;
  };

  Entry& At(int i) { return ring_[(start_ + i) & (kRingSize - 1)]; }
  bool TakeReset();
  void Clear();
  void DropOldest();
  // Judges the entries whose timestamp is not after `ref`.
  void Recount(uint32_t ref);

  const float lower_bound_;
  const float upper_bound_;
  std::atomic<uint8_t> loss_{0};
  std::atomic<bool> reset_requested_{false};
  int judged_ = 0;
  int lost_ = 0;
  Entry ring_[kRingSize] = {};
  int count_ = 0;
  int start_ = 0;
  bool restart_ = true;
  uint16_t base_seq_ = 0;
  uint32_t last_timestamp_ = 0;
  uint32_t last_arrival_ = 0;
  uint32_t newest_timestamp_ = 0;
  float window_ = 0;
};

class CMediaLossTracker {
 public:
  enum Category { kAudio = 0, kVideo = 1, kFiller = 2, kFeedback = 3, kCategories = 4 };

  CMediaLossTracker();

  // A received packet of `category` (0-3; others are ignored).
  void OnPacket(uint16_t seq, uint32_t timestamp, int category, uint32_t now);
  // Combined loss 0 now; every window restarts at the next packet.
  void RequestReset();

  uint8_t combined_loss() const { return combined_loss_.load(std::memory_order_relaxed); }
  const CSeqLossTracker& tracker(int category) const { return trackers_[category]; }

 private:
  CSeqLossTracker trackers_[kCategories];
  std::atomic<uint8_t> combined_loss_{0};
  std::atomic<bool> reset_all_{true};
};

// lost * 256 / judged in one byte: 255 when every judged entry is lost.
uint8_t LossFraction(int lost, int judged);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_LOSS_TRACKER_H_
