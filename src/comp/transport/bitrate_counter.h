// Bandwidth measuring and probing on an avertp connection.
//
// AVE::CBitrateCounter turns a stream of packet sizes into a bit rate: a
// sliding window of 8 ms buckets (at most 250), each holding the bits added
// in its slot. The owner reads total() and elapsed(); once elapsed() is at
// least 400 ms, total() / min(elapsed(), 8 * buckets) is the rate in kbit/s.
// A clock that steps back clears the window ("[Info] bitrate counter --
// reset, reason: time go back").
//
// AVE::CFillerPacer spends a byte budget that grows with time (rate bytes per
// ms) on filler packets of at most 1000 bytes, at every Tick. Its first tick
// only sets the time base; ticks closer than 3 ms are ignored; a gap above
// 500 ms drops the budget rather than bursting. Each filler it sends is
// counted in its own counter.
//
// Filler packets (kind 0) are written by EncodeFillerPacket; a player asking
// the server for a downlink rate puts the request (kbit/s) and its XXH32 in
// the payload. CFillerSender holds an owner's filler state and sends through
// the owner's packet channel.
//
// Threads: none of these takes a lock; each object is used by one thread at
// a time (its owner's tick thread), checked in debug builds. Nothing
// allocates after construction.
#ifndef VEXO_COMP_TRANSPORT_BITRATE_COUNTER_H_
#define VEXO_COMP_TRANSPORT_BITRATE_COUNTER_H_

#include <cstdint>

#include "comp/core/engine_callback.h"
#include "platform/thread_check.h"

namespace AVE {

class CCSChannel;

class CBitrateCounter {
 public:
  static constexpr int kMaxBuckets = 250;
  static constexpr int kSlotMs = 8;

  // `buckets` is clamped to 1-250. The media sink and source use 2000 ms
  // and 250 buckets.
  CBitrateCounter(int window_ms = 2000, int buckets = kMaxBuckets);

  void Add(int bytes, uint32_t now);
  // Clears the window; elapsed -1, start time `now`.
  void Reset(uint32_t now);

  int window_ms() const { return window_ms_; }
  int bucket_count() const { return count_; }
  int total() const { return total_; }    // bits in the window
  int elapsed() const { return elapsed_; }  // ms counted, -1 after a reset
  int bucket(int i) const { return buckets_[(head_ + i) % count_]; }  // 0 = oldest
  uint32_t last_time() const { return last_time_; }

 private:
  void Clear();

  int window_ms_;
  int count_;
  int buckets_[kMaxBuckets] = {};
  int head_ = 0;
  uint32_t slot_ = 0;
  int total_ = 0;
  int elapsed_ = -1;
  uint32_t start_time_ = 0;
  uint32_t last_time_ = 0;
  vexo::platform::ThreadChecker thread_;
};

// (context, bytes, length) -> int: sends one filler of `length` payload
// bytes. The pacer hands a zero-filled buffer.
using FillerSend = CallbackOf<int, const uint8_t*, int>;

class CFillerPacer {
 public:
  static constexpr int kMaxFiller = 1000;
  static constexpr int kMinFiller = 600;
  static constexpr uint32_t kMinGapMs = 3;
  static constexpr uint32_t kMaxGapMs = 500;

  void SetSend(FillerSend send) { send_ = send; }
  // Bytes per ms; 0 switches the pacer off.
  void SetRate(int bytes_per_ms) { rate_ = bytes_per_ms; }

  void Tick(uint32_t now);

  int rate() const { return rate_; }
  int budget() const { return budget_; }
  uint32_t last_time() const { return last_time_; }
  const CBitrateCounter& counter() const { return counter_; }

 private:
  FillerSend send_;
  int rate_ = 0;
  int budget_ = 0;
  uint32_t last_time_ = 0;
  CBitrateCounter counter_;
  vexo::platform::ThreadChecker thread_;
  static const uint8_t kZeros[kMaxFiller + 8];
};

constexpr int kFillerBufferSize = 1500;
constexpr int kRateRequestSize = 9;  // flag, rate, checksum

// Writes a filler packet with `payload_length` payload bytes into `buffer`
// (at least 12 + payload_length and 21 bytes): header kind 0, version 0x21,
// `seq`, the other header fields 0 for the channel to stamp; with a rate
// request above 0, byte 12 = 1, bytes 13-16 the request and bytes 17-20 the
// XXH32 (seed 0) of bytes 12-20 taken with the checksum 0; all else zero.
// Returns 12 + payload_length, or -1 when it does not fit.
int EncodeFillerPacket(uint8_t* buffer, int capacity, uint16_t seq, uint32_t rate_request_kbps,
                       int payload_length);

// An owner's filler state: its channel, the downlink rate it asks for
// (kbit/s, 0 none) and its filler counter.
struct CFillerSender {
  CCSChannel* channel = nullptr;
  uint32_t rate_request_kbps = 0;
  uint16_t filler_seq = 0;
};

// Builds a filler of `payload_length` bytes (capped to the 1500-byte
// buffer) with the owner's request and counter, and sends it through the
// owner's channel. Returns 0. Matches FillerSend with the owner as context
// when called through SendFillerThunk.
int SendFillerPacket(CFillerSender* owner, int payload_length);
int SendFillerThunk(void* owner, const uint8_t* bytes, int length);

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_BITRATE_COUNTER_H_
