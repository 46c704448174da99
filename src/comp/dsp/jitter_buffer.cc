/*
 * Files encoded packets into a slot ring by their rounded packet offset from expected_time_, hands
 * them out in order, and fills gaps with lost placeholders. GetPacket takes the read slot, and
 * Advance moves the expected time and sequence on one packet, or onto the next stored packet.
 * Concealed slots enter a bounded lost list that Insert checks for late arrivals. Offsets use
 * packet_duration_, which SetFormat sets (20 ms until then).
 */
#include "comp/dsp/jitter_buffer.h"

#include <algorithm>
#include <cstdint>

#include "comp/core/engine_log.h"

namespace AVE {
namespace {

// All in 100 ns units: over 2 s late counts toward a reset, within 5 ms matches a lost entry, and
// lost entries older than 4 s are dropped.
constexpr uint64_t kLateLimit = 20000000;  // 2 s in 100 ns
constexpr uint64_t kLostMatch = 50000;     // 5 ms
constexpr int64_t kLostMaxAge = 40000000;  // 4 s
constexpr int kLateRunLimit = 10;
constexpr int kFullRunLimit = 3;

// b - a in 100 ns as a signed 64-bit value; times are taken modulo 2^64, so
// no operand can overflow.
int64_t TimeDiff(uint64_t b, uint64_t a) { return static_cast<int64_t>(b - a); }

// Unsigned negation gives even INT64_MIN a magnitude.
uint64_t Magnitude(int64_t d) {
  return d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
}

}  // namespace

CJitterBuffer::CJitterBuffer() {
  for (CJitterSlot& slot : slots_) {
    slot.blockAllocator.Reset(pool_.GetAllocator());
    slot.blockBacked = 1;
  }
}

// Slots drop their blocks and detach from the pool before the members, the pool among them, are
// destroyed.
CJitterBuffer::~CJitterBuffer() {
  for (CJitterSlot& slot : slots_) {
    slot.Reset();
    slot.blockAllocator.Reset();
  }
}

int CJitterBuffer::SetFormat(int rate, int channels, int samples_per_packet) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  // Whole ms per packet: 320 samples at 16000 Hz give 20 ms and a duration of 200000. Less than 1
  // ms is rejected.
  const int64_t ms = rate > 0 ? int64_t{samples_per_packet} * 1000 / rate : 0;
  if (rate <= 0 || channels <= 0 || samples_per_packet <= 0 || ms <= 0 ||
      ms > INT32_MAX / (2 * kSlots)) {  // ring durations must fit an int
    LogPrint("[Error] jitter -- bad format rate %d channels %d samples %d.\n", rate, channels,
             samples_per_packet);
    return -1;
  }
  rate_ = rate;
  channels_ = channels;
  packet_ms_ = static_cast<int>(ms);
  packet_duration_ = static_cast<uint64_t>(int64_t{samples_per_packet} * 10000000 / rate);
  estimator_.SetFormat(rate, channels, packet_ms_);
  return 0;
}

void CJitterBuffer::Store(CJitterSlot* slot, CDataBufferImpl* packet) {
  if (packet->blockBacked != 0) {
    slot->Reset();
    if (slot->ShareFrom(packet) == 0) return;
  }
  // A fresh pool block, so that nothing written now reaches blocks that an
  // earlier share left behind. When no block can be had CopyFrom still
  // copies the description: the slot is then an empty packet.
  slot->Allocate(kSlotBlockBytes);
  slot->CopyFrom(packet);
}

int CJitterBuffer::Insert(CDataBufferImpl* packet) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  if (packet == nullptr) return kLateOrDuplicate;
  const uint64_t p = static_cast<uint64_t>(packet->dts);

  // -1 only after construction or Reset; the first packet anchors slot 0, the expected time and
  // the sequence.
  if (packet_count_ == -1) {
    read_index_ = 0;
    Store(&slots_[0], packet);
    slots_[0].slotFlags = packet->flags | kJitterSlotOccupied;
    packet_count_ = 1;
    late_run_ = 0;
    full_run_ = 0;
    span_ = 1;
    expected_time_ = p;
    expected_seq_ = packet->seq;
    RecomputeBuffered();
    return kStored;
  }

  // e = d / D rounded to the nearest packet, halves away from zero:
  // (2|d| + D) / 2D without forming 2|d|.
  const int64_t d = TimeDiff(p, expected_time_);
  const uint64_t magnitude = Magnitude(d);
  // With D = 200000, |d| = 300000 gives 1 + 1 = 2 and |d| = 90000 gives 0, so a packet less than
  // half a packet off counts as on time.
  const uint64_t e = magnitude / packet_duration_ +
                     (2 * (magnitude % packet_duration_) >= packet_duration_ ? 1 : 0);

  // A lost-list match wins. Otherwise only packets more than 2 s late count, and late_run_ clears
  // only on a packet that is not late, so the 10 need not be adjacent.
  if (d < 0 && e > 0) {
    if (TakeLost(p)) return kLateOfLost;
    full_run_ = 0;
    if (magnitude <= kLateLimit) return kLateOrDuplicate;
    if (++late_run_ < kLateRunLimit) return kLateOrDuplicate;
    late_run_ = 0;
    LogPrint("[Info] jitter -- continuous late.\n");
    return kResetStream;
  }

  // An on-time packet re-anchors the expected time to its own dts.
  if (e == 0) expected_time_ = p;
  late_run_ = 0;
  // Offsets above 198 are beyond the ring, and 3 of them with no late or in-ring packet between
  // them reset the stream.
  if (e + 1 >= kSlots) {
    if (++full_run_ < kFullRunLimit) return kBeyondRing;
    full_run_ = 0;
    LogPrint("[Info] jitter -- continuous full.\n");
    return kResetStream;
  }
  full_run_ = 0;
  const int offset = static_cast<int>(e);
  CJitterSlot* slot = &slots_[(read_index_ + offset) % kSlots];
  // A second packet at the same offset is dropped here as a duplicate.
  if ((slot->slotFlags & kJitterSlotOccupied) != 0) return kLateOrDuplicate;
  Store(slot, packet);
  slot->slotFlags = packet->flags | kJitterSlotOccupied;
  ++packet_count_;
  // span_ is one past the farthest occupied offset.
  span_ = std::max(span_, offset + 1);
  RecomputeBuffered();
  return kStored;
}

CJitterSlot* CJitterBuffer::GetPacket(bool conceal) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  if (span_ == 0) return nullptr;
  CJitterSlot* slot = &slots_[read_index_];
  // The data stays until ReleasePacket; only the occupied flag clears.
  if ((slot->slotFlags & kJitterSlotOccupied) != 0) {
    --packet_count_;
    --span_;
    read_index_ = (read_index_ + 1) % kSlots;
    slot->slotFlags &= ~static_cast<uint32_t>(kJitterSlotOccupied);
    Advance();
    RecomputeBuffered();
    return slot;
  }
  // The empty slot becomes a placeholder with the expected time and sequence and is listed as
  // lost. packet_count_ stays unchanged.
  if (!conceal) return nullptr;
  slot->Reset();
  slot->flags = 0;
  slot->dts = static_cast<int64_t>(expected_time_);
  slot->pts = slot->dts;
  slot->seq = expected_seq_;
  slot->slotFlags = kJitterSlotLost | 0x01;
  read_index_ = (read_index_ + 1) % kSlots;
  --span_;
  AddLost(expected_seq_, expected_time_);
  Advance();
  RecomputeBuffered();
  return slot;
}

CJitterSlot* CJitterBuffer::PeekPacket(int k) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  if (k < 0 || k >= kSlots || span_ < k) return nullptr;
  CJitterSlot* slot = &slots_[(read_index_ + k) % kSlots];
  return (slot->slotFlags & kJitterSlotOccupied) != 0 ? slot : nullptr;
}

void CJitterBuffer::ReleasePacket(CJitterSlot* slot) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  if (slot != nullptr) slot->Reset();
}

// Runs after read_index_ moved: steps one packet, then snaps to the new read slot's stored packet,
// if any.
void CJitterBuffer::Advance() {
  expected_time_ += packet_duration_;
  ++expected_seq_;
  const CJitterSlot& next = slots_[read_index_];
  if (packet_count_ > 0 && (next.slotFlags & kJitterSlotOccupied) != 0) {
    expected_time_ = static_cast<uint64_t>(next.dts);
    expected_seq_ = next.seq;
  }
}

void CJitterBuffer::RecomputeBuffered() {
  if (span_ == 0) {
    buffered_ms_ = 0;
    return;
  }
  const CJitterSlot& last = slots_[(read_index_ + span_ - 1) % kSlots];
  // Time from the expected packet to the end of the last one held: expected 0, last dts 600000 and
  // 20 ms packets give 80 ms. Negative or over 200 packets falls back to span x packet ms.
  const int64_t held =
      packet_ms_ + TimeDiff(static_cast<uint64_t>(last.dts), expected_time_) / 10000;
  const int64_t value =
      held < 0 || held > int64_t{kSlots} * packet_ms_ ? int64_t{span_} * packet_ms_ : held;
  buffered_ms_ = static_cast<int>(std::min<int64_t>(value, INT32_MAX));
}

bool CJitterBuffer::TakeLost(uint64_t time) {
  for (int i = 0; i < lost_count_; ++i) {
    const int at = (lost_first_ + i) % kMaxLost;
    if (Magnitude(TimeDiff(lost_[at].time, time)) > kLostMatch) continue;
    // Later entries move down one, so the order is kept.
    for (int j = i; j + 1 < lost_count_; ++j) {
      lost_[(lost_first_ + j) % kMaxLost] = lost_[(lost_first_ + j + 1) % kMaxLost];
    }
    --lost_count_;
    return true;
  }
  return false;
}

void CJitterBuffer::AddLost(uint16_t seq, uint64_t time) {
  // Drops the oldest entries while 100 are held or the oldest is more than 4 s before the expected
  // time.
  while (lost_count_ >= kMaxLost ||
         (lost_count_ > 0 && TimeDiff(expected_time_, lost_[lost_first_].time) > kLostMaxAge)) {
    lost_first_ = (lost_first_ + 1) % kMaxLost;
    --lost_count_;
  }
  lost_[(lost_first_ + lost_count_) % kMaxLost] = Lost{seq, time};
  ++lost_count_;
}

void CJitterBuffer::Reset(bool clear_pool) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  read_index_ = 0;
  packet_count_ = -1;
  late_run_ = 0;
  full_run_ = 0;
  span_ = 0;
  buffered_ms_ = 0;
  expected_time_ = 0;
  expected_seq_ = 0;
  for (CJitterSlot& slot : slots_) {
    slot.slotFlags = 0;
    slot.Reset();
  }
  // Slots were reset first, so their blocks are back in the pool before its free blocks go.
  if (clear_pool) pool_.GetAllocator()->ClearFree();
  lost_first_ = 0;
  lost_count_ = 0;
}

// This and the following methods only add the SerialUse check around the level estimator.
void CJitterBuffer::UpdateArrival(int64_t packet_ms) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  estimator_.Update(packet_ms);
}

void CJitterBuffer::Tick() {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  estimator_.Tick();
}

void CJitterBuffer::SetLevelLimits(int lower_ms, int upper_ms) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  estimator_.SetLevelLimits(lower_ms, upper_ms);
}

void CJitterBuffer::SetDelayMode(int mode) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  estimator_.SetDelayMode(mode);
}

void CJitterBuffer::ResetEstimator() {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  estimator_.Reset();
}

void CJitterBuffer::SetEstimatorWaiting() {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  estimator_.SetWaiting();
}

void CJitterBuffer::SetNetworkChangeCallback(CJitterLevelEstimator::ChangeCallback callback) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  estimator_.SetChangeCallback(callback);
}

}  // namespace AVE
