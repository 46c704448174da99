// Clocks of the QUIC client library. All times are on a monotonic clock in
// nanoseconds (NowMicros gives the same clock in microseconds). Everything in
// the library that keeps time reads it through a QuicClock: the transport's
// time stamps, the alarms, the read timer and the waits of quic_close and
// quic_stream_create. Contexts take the process-wide clock (DefaultQuicClock)
// when they are created, so tests that install a QuicManualClock first run
// time-outs of seconds in milliseconds of real time.
//
// Implementations are safe to call from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quic {

// Told when a clock is moved on command, so that a wait or a timer computed
// from the old time is computed again.
class QuicClockObserver {
 public:
  // Runs on the thread that moved the clock, with the clock's observer list
  // locked: it only signals (wakes a condition variable, activates an event),
  // never blocks, and never adds or removes observers.
  virtual void OnClockChanged() = 0;

 protected:
  ~QuicClockObserver() = default;
};

class QuicClock {
 public:
  virtual ~QuicClock() = default;
  virtual int64_t NowNanos() const = 0;
  int64_t NowMicros() const { return NowNanos() / 1000; }

  // Real nanoseconds a thread may sleep before NowNanos() reaches
  // `deadline_ns`: 0 when it already has, -1 when only a move of the clock
  // (announced to the observers) can bring it.
  virtual int64_t RealWaitNanos(int64_t deadline_ns) const = 0;

  // Any thread. After RemoveObserver returns, OnClockChanged of that observer
  // is not running and is not called again.
  void AddObserver(QuicClockObserver* observer) const;
  void RemoveObserver(QuicClockObserver* observer) const;
  // How many timers and waits follow the clock now (tests use it to see that
  // a thread has begun to wait).
  size_t ObserverCount() const;

 protected:
  void NotifyObservers() const;

 private:
  mutable std::mutex observers_mutex_;
  mutable std::vector<QuicClockObserver*> observers_;
};

// CLOCK_MONOTONIC. It moves by itself and never notifies observers.
class QuicRealClock : public QuicClock {
 public:
  int64_t NowNanos() const override;
  int64_t RealWaitNanos(int64_t deadline_ns) const override;
};

// A clock that tests move by hand; every move wakes the waits and timers that
// read it.
class QuicManualClock : public QuicClock {
 public:
  int64_t NowNanos() const override { return now_nanos_.load(); }
  int64_t RealWaitNanos(int64_t deadline_ns) const override {
    return deadline_ns <= now_nanos_.load() ? 0 : -1;
  }
  void SetMicros(int64_t micros) {
    now_nanos_.store(micros * 1000);
    NotifyObservers();
  }
  void AdvanceMicros(int64_t micros) {
    now_nanos_.fetch_add(micros * 1000);
    NotifyObservers();
  }
  void AdvanceMillis(int64_t millis) { AdvanceMicros(millis * 1000); }

 private:
  std::atomic<int64_t> now_nanos_{0};
};

// The process-wide real clock; lives for the whole process.
const QuicClock& RealQuicClock();

// The clock that contexts created from now on read. `clock` null restores the
// real clock. A context keeps the clock it was created with, so the clock
// must outlive it.
const QuicClock& DefaultQuicClock();
void SetDefaultQuicClock(const QuicClock* clock);

}  // namespace quic
