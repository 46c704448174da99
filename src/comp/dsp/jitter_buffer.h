// CJitterBuffer: the packet side of a play channel's jitter buffer. Encoded
// audio packets from the network source are filed into a ring of 200 slots
// by expected arrival time (slot = read index + packet offset from the
// expected time, rounded to the nearest packet); the decoded side takes them
// out in order, one per packet duration, and asks for concealment where a
// slot is empty. Slots played as lost are listed so that their late packet
// is recognised (result 1) and still teaches the level estimator.
//
// Packet times are the data buffer's dts, in 100 ns. Offsets from the
// expected time are taken in 64 bits with an exact rounding, so packets with
// far-off (hostile) times are dropped as beyond the ring or too late, and a
// run of them asks for a stream reset (result 4), never wraps around.
//
// Slot storage: every slot is a data buffer bound to the ring's own block
// pool. A block-backed packet is shared (the slot takes references to its
// blocks); any other packet is copied into a 1024-byte (or larger) pool block.
// Blocks return to the pool when a slot is released or reset, so a steady
// stream allocates nothing once the pool has grown.
//
// Thread rule: no lock of its own. The jitter module calls it under its lock
// from the network thread (Insert, UpdateArrival) and the tick thread (the
// rest); every entry point checks with SerialUse that no two threads are
// inside at once. The pool's free blocks are freed under the pool's lock.
#ifndef VEXO_COMP_DSP_JITTER_BUFFER_H_
#define VEXO_COMP_DSP_JITTER_BUFFER_H_

#include <cstdint>

#include "comp/core/data_buffer.h"
#include "comp/dsp/jitter_level.h"
#include "comp/dsp/serial_use.h"

namespace AVE {

// Slot flag bits.
enum JitterSlotFlags : uint32_t {
  kJitterSlotOccupied = 0x08,
  kJitterSlotLost = 0x10,  // played as lost; a lost slot carries 0x11
};

// One ring slot: the stored packet (or, once played as lost, an empty buffer
// whose dts and seq are the slot's) and the slot's flags word.
class CJitterSlot : public CDataBufferImpl {
 public:
  uint32_t slotFlags = 0;
};

class CJitterBuffer {
 public:
  static constexpr int kSlots = 200;
  static constexpr int kMaxLost = 100;
  static constexpr int kSlotBlockBytes = 1024;

  enum InsertResult : int {
    kStored = 0,
    kLateOfLost = 1,   // a packet that had been played as lost arrived late
    kBeyondRing = 2,   // dropped: too far ahead
    kLateOrDuplicate = 3,
    kResetStream = 4,  // "continuous late" or "continuous full"
  };

  CJitterBuffer();
  ~CJitterBuffer();
  CJitterBuffer(const CJitterBuffer&) = delete;
  CJitterBuffer& operator=(const CJitterBuffer&) = delete;

  // Files one packet (see InsertResult). The packet is shared or copied,
  // never kept: the caller still owns it.
  int Insert(CDataBufferImpl* packet);

  // The slot at the read index, taken out of the ring; with `conceal` an
  // empty slot is returned marked lost (flags 0x11, dts = the expected
  // time). Null when nothing is buffered, or for an empty slot without
  // conceal. Give it back with ReleasePacket after decoding.
  CJitterSlot* GetPacket(bool conceal);
  // The occupied slot k positions after the read index (k = 1: the next);
  // null when the span is below k or that slot is empty.
  CJitterSlot* PeekPacket(int k);
  // Drops the slot's blocks (back to the pool).
  void ReleasePacket(CJitterSlot* slot);

  int GetBufferedMs() const { return buffered_ms_; }

  // Empties the ring and the lost list; with `clear_pool` also frees the
  // pool's free blocks.
  void Reset(bool clear_pool);

  // The stream format: rate > 0, channels > 0, samples per packet > 0 with
  // at least one whole ms. -1 (nothing changed, logged) otherwise.
  int SetFormat(int rate, int channels, int samples_per_packet);

  // Feeds the level estimator with a packet time in ms (for Insert results 0
  // and 1).
  void UpdateArrival(int64_t packet_ms);
  // Once per 10 ms output tick.
  void Tick();
  // min(max(packet ms + 20 x target bins, lower), upper).
  int GetTargetLevel() const { return estimator_.TargetLevelMs(); }
  void SetLevelLimits(int lower_ms, int upper_ms);
  // 1: high (99.8 % quantile), 0: low (98 %).
  void SetDelayMode(int mode);
  void ResetEstimator();
  // The estimator's waiting flag (end of stream).
  void SetEstimatorWaiting();
  void SetNetworkChangeCallback(CJitterLevelEstimator::ChangeCallback callback);

  // Read-outs for the decoded side and the tests.
  int packet_count() const { return packet_count_; }
  int span() const { return span_; }
  int read_index() const { return read_index_; }
  uint64_t expected_time() const { return expected_time_; }
  uint16_t expected_sequence() const { return expected_seq_; }
  int packet_ms() const { return packet_ms_; }
  uint64_t packet_duration() const { return packet_duration_; }
  int sample_rate() const { return rate_; }
  int channels() const { return channels_; }
  int lost_count() const { return lost_count_; }
  const CJitterSlot& slot(int i) const { return slots_[i]; }
  const CJitterLevelEstimator& estimator() const { return estimator_; }
  // Free blocks held by the ring's pool.
  int pool_free_blocks() const { return pool_.GetAllocator()->FreeCount(); }

 private:
  struct Lost {
    uint16_t seq;
    uint64_t time;
  };

  void Store(CJitterSlot* slot, CDataBufferImpl* packet);
  void Advance();
  void RecomputeBuffered();
  bool TakeLost(uint64_t time);
  void AddLost(uint16_t seq, uint64_t time);

  SerialUse use_;
  CDataBlockPool_<0> pool_;
  CJitterSlot slots_[kSlots];
  int read_index_ = 0;
  int packet_count_ = -1;
  int late_run_ = 0;
  int full_run_ = 0;
  int span_ = 0;
  uint64_t expected_time_ = 0;
  uint16_t expected_seq_ = 0;
  int packet_ms_ = 20;
  uint64_t packet_duration_ = 200000;
  int rate_ = 16000;
  int channels_ = 1;
  Lost lost_[kMaxLost] = {};
  int lost_first_ = 0;
  int lost_count_ = 0;
  int buffered_ms_ = 0;
  CJitterLevelEstimator estimator_;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_JITTER_BUFFER_H_
