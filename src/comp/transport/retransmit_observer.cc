/*
 * Keeps, per stream, the list of sequence numbers still awaited and decides when to ask for them
 * again. OnPacket and OnPacketV21 extend the list for each gap, resolve late arrivals and feed
 * send and arrival times to the reorder estimator. Every kept packet ends in a Scan, which waits
 * for the estimator's reorder delay and then asks for the entries. The list lives in a
 * power-of-two ring addressed from head_, oldest first. The front entry is always released once
 * resolved, which advances the last resolved number.
 */
#include "comp/transport/retransmit_observer.h"

#include <algorithm>
#include <cmath>

#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"

namespace AVE {
namespace {

// The weights start at 2^28 in bucket 0; once their total reaches 2^29, Update halves every bucket
// so the sums stay bounded.
constexpr int64_t kInitialWeight = int64_t{1} << 28;
constexpr int64_t kWeightLimit = int64_t{1} << 29;
constexpr int32_t kOne = 1 << 14;     // 1.0 in Q14
constexpr int32_t kQuantile = 14746;  // 0.9 in Q14
constexpr int kFactorWindowMs = 5000;
// A packet more than 1000 ms of media time and more than 20 numbers ahead of the newest clears the
// observer and is then handled as a first packet.
constexpr int kSanityTimeMs = 1000;
constexpr int kSanitySeqs = 20;
// A run of 21 consecutive packets, each more than the capacity behind and over 4000 ms older than
// the newest, clears the observer.
constexpr int kVeryOldMs = 4000;
constexpr int kVeryOldRun = 21;
constexpr int kFirstListLimit = 9;
constexpr int kMinTimerMs = 20;

// Wrap-around difference, e.g. SeqDiff(2, 65534) = 4 and SeqDiff(65534, 2) = -4.
int16_t SeqDiff(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

// Smallest power of two not below the capacity (300 gives 512), so that At can index the ring with
// mask_ instead of a modulo.
int SlotsFor(int capacity) {
  int slots = 1;
  while (slots < capacity) slots <<= 1;
  return slots;
}

}  // namespace

void CReorderEstimator::Reset() {
  started_ = false;
  newest_ = 0;
  last_update_ = 0;
  std::fill(std::begin(buckets_), std::end(buckets_), 0);
  total_ = 0;
  factor_ = 0;
  delay_ms_ = 0;
  LogPrintLevel(kLogInfo, "[Info] CReorderEstimator -- reset.\n");
}

// The first call only seeds: all weight goes to bucket 0, the growth factor is 2.0 and the delay
// is 0.
void CReorderEstimator::Update(uint32_t send_time, uint32_t arrival) {
  if (!started_) {
    started_ = true;
    newest_ = send_time;
    std::fill(std::begin(buckets_), std::end(buckets_), 0);
    buckets_[0] = kInitialWeight;
    total_ = kInitialWeight;
    factor_ = 2 * kOne;
    delay_ms_ = 0;
    last_update_ = arrival;
    return;
  }
  int bucket = 0;
  // A packet sent 45 ms before the newest send time lands in bucket 2; one sent at or after it
  // lands in bucket 0 and becomes the newest.
  const int32_t late = TickDiff(newest_, send_time);
  if (late > 0) {
    bucket = std::min(kBuckets - 1, late / kBucketMs);
  } else {
    newest_ = send_time;
  }
  // The observation gets total * (factor - 1) of new weight, so at 2.0 it weighs as much as all
  // earlier ones together, and the older buckets' share shrinks.
  const int64_t grown = (total_ * factor_) >> 14;
  buckets_[bucket] += grown - total_;
  total_ = grown;

  // The target factor comes from the gap since the last update: 5000 ms or more gives 2.0, a
  // negative gap gives 1.0, and 1000 ms gives 5000 * 16384 / 4000 = 20480, i.e. 1.25; the factor
  // then moves a sixteenth of the way toward it.
  const int32_t since = TickDiff(arrival, last_update_);
  int32_t target;
  if (since >= kFactorWindowMs) {
    target = 2 * kOne;
  } else if (since < 0) {
    target = kOne;
  } else {
    target = static_cast<int32_t>(
        std::min<int64_t>(2 * kOne, int64_t{kFactorWindowMs} * kOne / (kFactorWindowMs - since)));
  }
  factor_ += (target - factor_) >> 4;
  last_update_ = arrival;

  if (total_ >= kWeightLimit) {
    total_ >>= 1;
    int64_t sum = 0;
    for (int64_t& b : buckets_) {
      b >>= 1;
      sum += b;
    }
    // The rounding loss of the halving goes to bucket 0, so the buckets still sum to total_.
    buckets_[0] += total_ - sum;
  }
  // The delay is the lower edge of the first bucket at which the cumulative weight reaches 0.9 of
  // the total; 2000 is kept only if no bucket reaches it.
  delay_ms_ = kBuckets * kBucketMs;
  int64_t cumulative = 0;
  for (int i = 0; i < kBuckets; ++i) {
    cumulative += buckets_[i];
    if (cumulative * kOne >= total_ * kQuantile) {
      delay_ms_ = i * kBucketMs;
      break;
    }
  }
}

CRetransmitObserver::CRetransmitObserver(int capacity, RequestFn request, void* context,
                                         CCSTimers* timers)
    : capacity_(std::max(1, capacity)),
      ring_(static_cast<size_t>(SlotsFor(capacity_))),
      mask_(SlotsFor(capacity_) - 1),
      request_(request),
      context_(context),
      timers_(timers) {
  // A scan emits at most one record per listed entry, so reserving the capacity avoids
  // reallocation in Scan.
  records_.reserve(static_cast<size_t>(capacity_));
  if (timers_ != nullptr) timers_->NewTimer(&timer_);
}

CRetransmitObserver::~CRetransmitObserver() {
  // The timer's callback holds this pointer, so it must not fire after destruction.
  if (timer_.Get() != nullptr) timer_->Kill();
}

void CRetransmitObserver::SetStartSeq(uint16_t seq, bool request_earlier) {
  VEXO_DCHECK_RUN_ON(&thread_);
  start_seq_ = seq;
  request_earlier_ = request_earlier;
}

void CRetransmitObserver::SetBatchSize(int n) {
  VEXO_DCHECK_RUN_ON(&thread_);
  batch_ = std::clamp(n, 1, kMaxBatch);
}

bool CRetransmitObserver::timer_armed() const {
  return timer_.Get() != nullptr && timer_->IsArmed();
}

void CRetransmitObserver::Clear() {
  VEXO_DCHECK_RUN_ON(&thread_);
  // The newest listed number counts as resolved, so the acknowledged point moves past everything
  // dropped here.
  if (count_ > 0) last_resolved_ = At(count_ - 1).seq;
  for (int i = 0; i < count_; ++i) At(i) = Entry();
  head_ = 0;
  count_ = 0;
  newest_seq_ = 0;
  newest_media_ = 0;
  newest_arrival_ = 0;
  very_old_ = 0;
  received_anything_ = false;
  first_packet_ = true;
  LogPrintLevel(kLogInfo, "[Info] CRetransmitObserver Clear.\n");
}

void CRetransmitObserver::Reset() {
  Clear();
  reorder_.Reset();
  if (timer_.Get() != nullptr) timer_->Kill();
  LogPrintLevel(kLogInfo, "[Info] CRetransmitObserver reset.\n");
}

void CRetransmitObserver::ReleaseResolvedHead() {
  // Keeps the front entry unresolved whenever the list is not empty; Resolve and ArmTimer rely on
  // At(0) being the oldest awaited number.
  while (count_ > 0 && At(0).resolved != 0) {
    last_resolved_ = At(0).seq;
    At(0) = Entry();
    head_ = (head_ + 1) & mask_;
    --count_;
  }
}

void CRetransmitObserver::Append(uint16_t seq, bool received, uint32_t found) {
  // A full list drops its oldest entry even if it is still missing, which means it is never asked
  // for again.
  if (count_ == capacity_) {
    // The oldest goes unresolved; the list then starts at the next entry
    // that still waits.
    At(0) = Entry();
    head_ = (head_ + 1) & mask_;
    --count_;
    ReleaseResolvedHead();
  }
  // A received packet with nothing awaited needs no entry; it only advances the last resolved
  // number.
  if (received && count_ == 0) {
    last_resolved_ = seq;
    return;
  }
  Entry& e = At(count_);
  e = Entry();
  e.seq = seq;
  e.resolved = received ? 1 : 0;
  e.found = static_cast<int32_t>(found);
  ++count_;
}

void CRetransmitObserver::TakeNewest(uint16_t seq, uint32_t media_ms, uint32_t arrival) {
  newest_seq_ = seq;
  newest_media_ = media_ms;
  newest_arrival_ = arrival;
}

void CRetransmitObserver::ListFirst(uint16_t first, uint16_t seq, uint32_t arrival, int limit) {
  // Unsigned 16-bit distance: first 100 and seq 103 list 100-102 as missing and 103 as received; a
  // seq equal to or before first lists nothing.
  const int d = static_cast<uint16_t>(seq - first);
  if (d < 1 || d > limit) return;
  for (int i = 0; i < d; ++i) Append(static_cast<uint16_t>(first + i), false, arrival);
  Append(seq, true, arrival);
}

bool CRetransmitObserver::VeryOld(int n, uint16_t seq, uint32_t media_ms, uint32_t arrival) {
  // n is at most 0 here; with capacity 256, n = -256 gives 1 - n = 257, past the capacity. The run
  // counter is reset by any packet that is not very old.
  if (1 - n <= capacity_ || TickDiff(newest_media_, media_ms) <= kVeryOldMs) return false;
  if (++very_old_ >= kVeryOldRun) {
    Clear();
    TakeNewest(seq, media_ms, arrival);
  }
  return true;
}

int CRetransmitObserver::Resolve(uint16_t seq) {
  if (count_ == 0) return 1;
  // Position in the list; it returns the flag held before, so a second copy of a received packet
  // yields 1.
  const int d = SeqDiff(seq, At(0).seq);
  if (d < 0 || d >= count_) return 0;
  Entry& e = At(d);
  const int before = e.resolved;
  e.resolved = 1;
  ReleaseResolvedHead();
  return before;
}

int CRetransmitObserver::OnPacket(uint16_t seq, uint32_t media_ms, uint32_t send_time,
                                  uint32_t arrival, bool no_reorder) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!enabled_) return 0;
  if (!first_packet_) {
    const int32_t dt = TickDiff(media_ms, newest_media_);
    const int ds = SeqDiff(seq, newest_seq_);
    if (dt > kSanityTimeMs && ds > kSanitySeqs) {
      LogPrintLevel(kLogWarning, "[Warning] CRetransmitObserver -- sanity check reset [%d|%d|%d]\n",
                    dt, ds, TickDiff(arrival, newest_arrival_));
      Clear();
    }
  }
  received_anything_ = true;
  // A first packet only seeds the newest packet, plus the earlier numbers once when requested, and
  // does not update the reorder estimator.
  if (first_packet_) {
    first_packet_ = false;
    if (request_earlier_) {
      ListFirst(start_seq_, seq, arrival, kFirstListLimit);
      request_earlier_ = false;
    }
    TakeNewest(seq, media_ms, arrival);
    Scan(TickCountMs());
    return 0;
  }
  if (!no_reorder) reorder_.Update(send_time, arrival);
  const int n = SeqDiff(seq, newest_seq_);
  int result = 0;
  if (n == 1) {
    Append(seq, true, arrival);
    TakeNewest(seq, media_ms, arrival);
  } else if (n > 1) {
    if (n - 1 > capacity_) {
      Clear();
      TakeNewest(seq, media_ms, arrival);
      return -1;
    }
    for (int i = 1; i < n; ++i) Append(static_cast<uint16_t>(newest_seq_ + i), false, arrival);
    Append(seq, true, arrival);
    TakeNewest(seq, media_ms, arrival);
  } else {
    // n is 0 or negative: a duplicate, a late arrival or a very old packet.
    if (VeryOld(n, seq, media_ms, arrival)) return -1;
    result = Resolve(seq);
  }
  very_old_ = 0;
  Scan(TickCountMs());
  return result;
}

int CRetransmitObserver::OnPacketV21(uint16_t seq, uint32_t media_ms, uint16_t first_seq,
                                     uint32_t send_time, uint32_t arrival, bool resent, int mode) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!enabled_) return 0;
  // Mode 1 restarts an observer that has not received anything yet, so its first real packet sets
  // the list.
  if (mode == 1 && !received_anything_) Clear();
  if (!first_packet_) {
    const int32_t dt = TickDiff(media_ms, newest_media_);
    const int ds = SeqDiff(seq, newest_seq_);
    if (dt > kSanityTimeMs && ds > kSanitySeqs) {
      LogPrintLevel(kLogWarning, "[Warning] CRetransmitObserver -- sanity check reset [%d|%d|%d]\n",
                    dt, ds, TickDiff(arrival, newest_arrival_));
      Clear();
    }
  }
  if (first_packet_) {
    // A re-sent packet cannot start the list; first_packet_ stays set for the next packet.
    if (resent) return 0;
    first_packet_ = false;
    received_anything_ = true;
    ListFirst(first_seq, seq, arrival, capacity_ - 1);
    TakeNewest(seq, media_ms, arrival);
    Scan(arrival);
    return 0;
  }
  received_anything_ = true;
  reorder_.Update(send_time, arrival);
  const int n = SeqDiff(seq, newest_seq_);
  if (n == 1) {
    Append(seq, true, arrival);
    TakeNewest(seq, media_ms, arrival);
  } else if (n > 1) {
    if (n - 1 > capacity_) {
      Clear();
      TakeNewest(seq, media_ms, arrival);
    } else {
      for (int i = 1; i < n; ++i) Append(static_cast<uint16_t>(newest_seq_ + i), false, arrival);
      Append(seq, true, arrival);
      TakeNewest(seq, media_ms, arrival);
    }
  } else {
    if (VeryOld(n, seq, media_ms, arrival)) {
      // The 21st very old packet has cleared the observer, so first_packet_ is true again and it
      // scans and returns 0; earlier very old packets return -1.
      if (!first_packet_) return -1;
    } else {
      Resolve(seq);
    }
  }
  very_old_ = 0;
  Scan(arrival);
  return 0;
}

void CRetransmitObserver::Scan(uint32_t now) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!enabled_) return;
  last_scan_ = now;
  float r = stats_.rtt_ms;
  float v = stats_.rtt_dev_ms;
  // The source's own estimate replaces the connection's when its low bound, mean - 3 dev, lies
  // above the connection's high bound.
  if (stats_.own_mean_ms - 3 * stats_.own_dev_ms > r + 3 * v) {
    r = stats_.own_mean_ms;
    v = stats_.own_dev_ms;
  }
  // Rtt 120 and dev 40 give u = 120 + min(80, 50) = 170 ms; x is half the rtt below 100 ms (80
  // gives 40), else 50.
  const int u = std::max(50, static_cast<int>(r + std::min(2 * v, 50.0f)));
  const int x = r < 100 ? static_cast<int>(std::floor(r)) / 2 : 50;
  const int loss = stats_.loss;
  const bool overuse = stats_.overuse;
  const int reorder = reorder_.delay_ms();
  bool fallen = false;
  records_.clear();
  // The walk runs newest to oldest, so once an entry's loss product has fallen, the older entries
  // after it in this scan may earn a second credit.
  for (int i = count_ - 1; i >= 0; --i) {
    Entry& e = At(i);
    if (e.resolved != 0) continue;
    const int32_t missing = TickDiff(now, static_cast<uint32_t>(e.found));
    if (missing < reorder) continue;
    if (missing >= kGiveUpMs) {
      e.resolved = 1;
      continue;
    }
    if (e.count == 0) {
      e.count = 1;
      e.last_request = static_cast<int32_t>(now);
      e.loss = loss;
      e.credit = 0;
      // Rtt above 200 ms with loss between 5 and 37 (in 1/256) gives the first request one extra
      // copy after x ms.
      if (r > 200 && loss >= 5 && loss <= 37) {
        e.credit = 1;
        e.interval = x;
      }
    } else {
      const int32_t since = TickDiff(now, static_cast<uint32_t>(e.last_request));
      if (since < u) {
        // A credit copy goes out only after the entry's interval has passed and never while the
        // link reports overuse.
        if (e.credit <= 0 || since < e.interval || overuse) continue;
        e.loss = e.loss * loss / 256;
        --e.credit;
        e.interval = x;
      } else {
        ++e.count;
        e.last_request = static_cast<int32_t>(now);
        e.credit = 0;
        // The entry's loss becomes the product of the loss at each request, i.e. the estimated
        // chance that every copy so far was lost.
        e.loss = e.loss * loss / 256;
        if (e.loss < loss / 5) fallen = true;
        if (missing > 200 && !overuse) {
          e.credit += 1;
          if (fallen && loss > 25 && r > 100) e.credit += 1;
          e.interval = x;
        }
      }
    }
    records_.push_back({e.seq, static_cast<uint8_t>(e.count), static_cast<uint16_t>(e.credit)});
  }
  ReleaseResolvedHead();
  // Records were gathered newest first; reversing them gives increasing order, and 45 records with
  // a batch size of 20 go out as calls of 20, 20 and 5.
  std::reverse(records_.begin(), records_.end());
  const int total = static_cast<int>(records_.size());
  for (int i = 0; i < total && request_ != nullptr; i += batch_) {
    request_(context_, records_.data() + i, std::min(batch_, total - i), static_cast<uint8_t>(loss),
             received_anything_);
  }
  if (timers_ != nullptr) ArmTimer(now, u);
}

void CRetransmitObserver::ArmTimer(uint32_t now, int u) {
  if (timer_.Get() == nullptr) return;
  bool any = false;
  int32_t due = 0;
  for (int i = 0; i < count_; ++i) {
    const Entry& e = At(i);
    if (e.resolved != 0 || e.count == 0) continue;
    // Each requested entry is due again at its last request + u, or earlier at last request +
    // interval while it has credit; the earliest of these arms the timer, with at least 20 ms even
    // when it is already past.
    int32_t at = TickDiff(static_cast<uint32_t>(e.last_request) + static_cast<uint32_t>(u), now);
    if (e.credit > 0 && e.interval >= 0) {
      at = std::min(at, TickDiff(static_cast<uint32_t>(e.last_request + e.interval), now));
    }
    if (!any || at < due) due = at;
    any = true;
  }
  if (!any) {
    timer_->Kill();
    return;
  }
  timer_->Set(static_cast<uint32_t>(std::max(kMinTimerMs, due)), CSTimerCallback{this, &OnTimer});
}

void CRetransmitObserver::OnTimer(void* self, int code) {
  // Only an expiry starts a scan; other timer codes are ignored.
  if (code != kTimerExpired) return;
  static_cast<CRetransmitObserver*>(self)->Scan(TickCountMs());
}

}  // namespace AVE
