/*
 * Turns packet sizes into a windowed bit count, paces zero-filled filler sends from a time-driven
 * byte budget, and writes and sends filler packets. Add rotates the bucket ring forward to the
 * slot of the current time before adding bits to the newest bucket. CFillerPacer::Tick feeds each
 * filler it hands to its send callback into its own counter. SendFillerThunk adapts that callback
 * to SendFillerPacket, which encodes a packet with EncodeFillerPacket and sends it through the
 * owner's channel.
 */
#include "comp/transport/bitrate_counter.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "comp/core/cs_channel.h"
#include "comp/core/cs_packet_header.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"

namespace AVE {

CBitrateCounter::CBitrateCounter(int window_ms, int buckets)
    : window_ms_(window_ms), count_(std::clamp(buckets, 1, kMaxBuckets)) {}

void CBitrateCounter::Clear() {
  std::fill(buckets_, buckets_ + count_, 0);
  total_ = 0;
  head_ = 0;
  slot_ = 0;
  // -1 makes the next Add take its own `now` as the start time and restart elapsed at 0.
  elapsed_ = -1;
}

void CBitrateCounter::Reset(uint32_t now) {
  // The owner restarts: the next thread that counts takes the counter over.
  thread_.Detach();
  Clear();
  start_time_ = now;
}

void CBitrateCounter::Add(int bytes, uint32_t now) {
  VEXO_DCHECK_RUN_ON(&thread_);
  const uint32_t n = static_cast<uint32_t>(count_);
  // The slot number the oldest bucket should stand for.
  const uint32_t oldest = now / kSlotMs - n + 1;
  if (oldest < slot_) {
    Clear();
    start_time_ = TickCountMs();
    LogPrint("[Info] bitrate counter -- reset, reason: time go back");
  }
  // 8 ms times the bucket count (2000 for 250 buckets); once elapsed reaches it, elapsed is no
  // longer updated.
  const int full = kSlotMs * count_;
  if (elapsed_ < 0) {
    start_time_ = now;
    elapsed_ = 0;
  } else if (elapsed_ < full) {
    elapsed_ = static_cast<int>(now - start_time_);
  }
  // Drops the oldest buckets until slot_ reaches `oldest`, but at most one full turn, so a long
  // idle gap costs at most count_ steps.
  for (int i = 0; i < count_ && slot_ < oldest; ++i) {
    total_ -= buckets_[head_];
    buckets_[head_] = 0;
    head_ = (head_ + 1) % count_;
    ++slot_;
  }
  // An empty window need not keep its place, so the ring restarts at index 0 and jumps straight to
  // the current slot.
  if (total_ <= 0) {
    total_ = 0;
    head_ = 0;
    slot_ = oldest;
  }
  // The newest bucket is the one just behind head_, which always holds the oldest.
  const int newest = (head_ + count_ - 1) % count_;
  buckets_[newest] += bytes * 8;
  total_ += bytes * 8;
  last_time_ = now;
}

// Zero-filled source for every filler; no filler is larger than kMaxFiller bytes.
const uint8_t CFillerPacer::kZeros[CFillerPacer::kMaxFiller + 8] = {};

void CFillerPacer::Tick(uint32_t now) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (rate_ <= 0) return;
  if (last_time_ == 0) {
    last_time_ = now;
    budget_ = 0;
    return;
  }
  const uint32_t gap = now - last_time_;
  if (gap < kMinGapMs) return;
  last_time_ = now;
  if (gap > kMaxGapMs) {
    budget_ = 0;
    return;
  }
  // For example, rate 100 bytes/ms and a 10 ms gap add 1000 bytes, which go out as one 1000-byte
  // filler; a remainder under 600 waits for the next tick.
  budget_ += rate_ * static_cast<int>(gap);
  while (budget_ >= kMinFiller) {
    const int size = std::min(budget_, kMaxFiller);
    send_.Call(kZeros, size);
    counter_.Add(size, now);
    budget_ -= size;
  }
}

int EncodeFillerPacket(uint8_t* buffer, int capacity, uint16_t seq, uint32_t rate_request_kbps,
                       int payload_length) {
  const int length = kPacketHeaderSize + payload_length;
  if (buffer == nullptr || payload_length < 0 || capacity < length ||
      capacity < kPacketHeaderSize + kRateRequestSize) {
    return -1;
  }
  // Zeroing at least the request area means the checksum bytes are still 0 when XXH32 hashes the 9
  // request bytes below.
  std::memset(buffer, 0, static_cast<size_t>(std::max(length, kPacketHeaderSize + kRateRequestSize)));
  PacketHeader header;
  header.kind = kPacketFiller;
  header.seq = seq;
  EncodePacketHeader(buffer, capacity, header);
  if (rate_request_kbps > 0) {
    uint8_t* p = buffer + kPacketHeaderSize;
    p[0] = 1;
    p[1] = static_cast<uint8_t>(rate_request_kbps >> 24);
    p[2] = static_cast<uint8_t>(rate_request_kbps >> 16);
    p[3] = static_cast<uint8_t>(rate_request_kbps >> 8);
    p[4] = static_cast<uint8_t>(rate_request_kbps);
    const uint32_t sum = XXH32(p, kRateRequestSize, 0);
    p[5] = static_cast<uint8_t>(sum >> 24);
    p[6] = static_cast<uint8_t>(sum >> 16);
    p[7] = static_cast<uint8_t>(sum >> 8);
    p[8] = static_cast<uint8_t>(sum);
  }
  return length;
}

int SendFillerPacket(CFillerSender* owner, int payload_length) {
  uint8_t packet[kFillerBufferSize];
  // At most 1500 - 12 payload bytes, so the encoded packet always fits the stack buffer.
  const int payload = std::clamp(payload_length, 0, kFillerBufferSize - kPacketHeaderSize);
  // Post-increment: each call uses the current sequence number, which wraps from 65535 to 0.
  const int length = EncodeFillerPacket(packet, sizeof(packet), owner->filler_seq++,
                                        owner->rate_request_kbps, payload);
  if (length > 0 && owner->channel != nullptr) owner->channel->SendPacket(packet, length);
  return 0;
}

// The pacer's zero bytes are ignored; only the length is used to build a new packet.
int SendFillerThunk(void* owner, const uint8_t* /*bytes*/, int length) {
  return SendFillerPacket(static_cast<CFillerSender*>(owner), length);
}

}  // namespace AVE
