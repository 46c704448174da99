// The receiving side of automatic repeat requests on the avertp transport.
//
// AVE::CReorderEstimator measures how late packets arrive behind the newest
// send time seen: a histogram of 100 buckets of 20 ms whose weights grow
// with each update, so that older observations fade (faster the sooner
// updates follow each other); the reorder delay is the 0.9 quantile, a
// multiple of 20 ms from 0 to 2000.
//
// AVE::CRetransmitObserver (one per stream kind: audio 256, video 2048,
// data channel 512 entries) keeps an entry for every sequence number from
// the oldest unresolved one to the newest seen. Each entry is received,
// missing, or given up (4000 ms after it was found missing). Scan asks for
// the missing entries once they have been missing for the reorder delay, and
// again every u = max(50, rtt + min(2 * dev, 50)) ms; on long, lossy links
// it adds extra copies of a request (credit) spaced by an interval. Requests
// go to the request callback in increasing sequence order, in batches of the
// batch size, with the loss byte and whether anything was received. The last
// resolved number is what the receiver acknowledges.
//
// The data channel's observer (made with timers) also arms a one-shot timer
// for the earliest moment a requested entry is due again (its last request +
// u, or + its interval while it has credit), at least 20 ms away, and scans
// when it fires.
//
// Sequence numbers compare with wrap-around (a difference read as signed
// 16-bit); times are engine clock milliseconds (TickCountMs), differences
// signed 32-bit.
//
// Threads: an observer is driven by one thread, the source's receive path
// (checked with VEXO_DCHECK_RUN_ON); the data channel's timers must fire on
// that thread too (the control session's transport thread runs both). The
// request callback runs on it.
#ifndef VEXO_COMP_TRANSPORT_RETRANSMIT_OBSERVER_H_
#define VEXO_COMP_TRANSPORT_RETRANSMIT_OBSERVER_H_

#include <cstdint>
#include <vector>

#include "comp/core/cs_timers.h"
#include "comp/lib_format/feedback.h"
#include "platform/thread_check.h"

namespace AVE {

class CReorderEstimator {
 public:
  static constexpr int kBuckets = 100;
  static constexpr int kBucketMs = 20;

  // Logs "[Info] CReorderEstimator -- reset.".
  void Reset();
  void Update(uint32_t send_time, uint32_t arrival);
  // The reorder delay in ms.
  int delay_ms() const { return delay_ms_; }

 private:
  bool started_ = false;
  uint32_t newest_ = 0;
  uint32_t last_update_ = 0;
  int64_t buckets_[kBuckets] = {};
  int64_t total_ = 0;
  int32_t factor_ = 0;  // Q14
  int delay_ms_ = 0;
};

// What the source knows about the link when the observer scans.
struct RetransmitNetStats {
  float rtt_ms = 0;  // the connection's smoothed round-trip time
  float rtt_dev_ms = 0;
  float own_mean_ms = 0;  // the source's own delay estimate
  float own_dev_ms = 0;
  uint8_t loss = 0;  // loss fraction, 1/256 units
  bool overuse = false;
};

class CRetransmitObserver {
 public:
  // How long a missing entry is asked for before it is given up.
  static constexpr int kGiveUpMs = 4000;
  static constexpr int kMaxBatch = 20;

  // (context, records, count, loss byte, received anything).
  using RequestFn = void (*)(void* context, const RetransmitEntry* records, int count, uint8_t loss,
                             bool received_anything);

  // `timers` only for the data channel; then the timer is armed after
  // scans. The timers must outlive the observer.
  CRetransmitObserver(int capacity, RequestFn request, void* context, CCSTimers* timers = nullptr);
  ~CRetransmitObserver();
  CRetransmitObserver(const CRetransmitObserver&) = delete;
  CRetransmitObserver& operator=(const CRetransmitObserver&) = delete;

  // A packet with sequence number `seq` and media time `media_ms`, sent at
  // `send_time` (bytes 8-11) and received at `arrival`; `no_reorder` for a
  // packet rebuilt by FEC (it tells nothing about reordering). 1 for a
  // duplicate, 0 for a new packet, -1 when the packet cleared the observer
  // (a gap beyond the capacity, or the 21st packet in a row more than the
  // capacity behind and 4000 ms older than the newest) or was such a very
  // old packet. Scans (engine clock) unless -1. A disabled observer ignores
  // packets (0).
  int OnPacket(uint16_t seq, uint32_t media_ms, uint32_t send_time, uint32_t arrival,
               bool no_reorder);

  // The form used with peers of protocol version 2.1: `first_seq` is the
  // number from which a first packet lists earlier numbers as missing (the
  // frame's first packet for video, the packet itself for audio). Mode 1
  // clears an observer that has received nothing first; a first packet
  // marked `resent` is dropped; no duplicate result, 0 also when it
  // clears, -1 only for a very old packet; scans at `arrival` after each
  // packet it keeps.
  int OnPacketV21(uint16_t seq, uint32_t media_ms, uint16_t first_seq, uint32_t send_time,
                  uint32_t arrival, bool resent, int mode);

  // Gives up, asks and asks again (see above).
  void Scan(uint32_t now);

  // The session's first number and whether packets before the first arrival
  // are asked for (used up by the next first packet).
  void SetStartSeq(uint16_t seq, bool request_earlier);
  // 1 .. kMaxBatch.
  void SetBatchSize(int n);
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  void SetNetStats(const RetransmitNetStats& stats) { stats_ = stats; }

  // Empties the list (the newest entry's number becomes the last resolved
  // one), forgets the newest packet and the counters; the next packet is a
  // first packet. Logs "[Info] CRetransmitObserver Clear.".
  void Clear();
  // Clear, and resets the reorder estimator; logs "[Info]
  // CRetransmitObserver reset.".
  void Reset();

  int entry_count() const { return count_; }
  uint16_t last_resolved() const { return last_resolved_; }
  bool received_anything() const { return received_anything_; }
  int reorder_delay_ms() const { return reorder_.delay_ms(); }
  int batch_size() const { return batch_; }
  bool timer_armed() const;

 private:
  struct Entry {
    uint16_t seq = 0;
    uint8_t resolved = 0;
    int32_t last_request = 0;
    int32_t interval = -1;
    int32_t credit = 0;
    int32_t count = 0;
    int32_t loss = 0;
    int32_t found = 0;
  };

  Entry& At(int i) { return ring_[(head_ + i) & mask_]; }
  void Append(uint16_t seq, bool received, uint32_t found);
  void ReleaseResolvedHead();
  void TakeNewest(uint16_t seq, uint32_t media_ms, uint32_t arrival);
  // Lists first .. seq-1 as missing and seq as received when seq is 1 to
  // `limit` after `first`.
  void ListFirst(uint16_t first, uint16_t seq, uint32_t arrival, int limit);
  // The very-old check; true when the packet is one.
  bool VeryOld(int n, uint16_t seq, uint32_t media_ms, uint32_t arrival);
  // Resolves `seq` when listed; its resolved flag before, or 0 outside the
  // list (1 with an empty list).
  int Resolve(uint16_t seq);
  void ArmTimer(uint32_t now, int u);
  static void OnTimer(void* self, int code);

  vexo::platform::ThreadChecker thread_;
  const int capacity_;
  std::vector<Entry> ring_;
  int mask_;
  int head_ = 0;
  int count_ = 0;
  RequestFn request_;
  void* context_;
  bool enabled_ = true;
  bool first_packet_ = true;
  uint16_t newest_seq_ = 0;
  uint32_t newest_media_ = 0;
  uint32_t newest_arrival_ = 0;
  uint16_t last_resolved_ = 0;
  uint16_t start_seq_ = 0;
  bool request_earlier_ = false;
  int batch_ = 1;
  bool received_anything_ = false;
  int very_old_ = 0;
  uint32_t last_scan_ = 0;
  CReorderEstimator reorder_;
  RetransmitNetStats stats_;
  std::vector<RetransmitEntry> records_;
  CCSTimers* timers_;
  CCSTimers::CTimer timer_;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_RETRANSMIT_OBSERVER_H_
