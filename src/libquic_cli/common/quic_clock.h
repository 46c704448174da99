// Clocks of the QUIC client library. All times are on a monotonic clock in
// microseconds (NowNanos gives the same clock in nanoseconds for the
// transport stack). Implementations are safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace quic {

class QuicClock {
 public:
  virtual ~QuicClock() = default;
  virtual int64_t NowNanos() const = 0;
  int64_t NowMicros() const { return NowNanos() / 1000; }
};

// CLOCK_MONOTONIC.
class QuicRealClock : public QuicClock {
 public:
  int64_t NowNanos() const override;
};

// A clock that tests set by hand.
class QuicManualClock : public QuicClock {
 public:
  int64_t NowNanos() const override { return now_nanos_.load(); }
  void SetMicros(int64_t micros) { now_nanos_.store(micros * 1000); }
  void AdvanceMicros(int64_t micros) { now_nanos_.fetch_add(micros * 1000); }

 private:
  std::atomic<int64_t> now_nanos_{0};
};

}  // namespace quic
