// A counting semaphore with waits bounded on a QuicClock, used to hand
// results from the worker thread back to a caller that waits for them. Any
// thread may call any method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "libquic_cli/common/quic_clock.h"

namespace quic {

class Semaphore {
 public:
  explicit Semaphore(int64_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }

  void Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

  // True when the semaphore was taken before `clock` reached `deadline_ns`.
  // A manual clock ends the wait only when it is moved to the deadline.
  bool TryAcquireUntil(const QuicClock& clock, int64_t deadline_ns) {
    ClockWake wake(this);
    clock.AddObserver(&wake);
    bool taken = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (count_ == 0) {
        const int64_t wait_ns = clock.RealWaitNanos(deadline_ns);
        if (wait_ns == 0) break;
        if (wait_ns < 0) {
          cv_.wait(lock);
        } else {
          cv_.wait_for(lock, std::chrono::nanoseconds(wait_ns));
        }
      }
      if (count_ > 0) {
        --count_;
        taken = true;
      }
    }
    clock.RemoveObserver(&wake);
    return taken;
  }

  // The same on the real clock.
  bool TryAcquireFor(int64_t timeout_ms) {
    const QuicClock& clock = RealQuicClock();
    return TryAcquireUntil(clock, clock.NowNanos() + timeout_ms * 1000000);
  }

 private:
  // Wakes the waiter when the clock is moved, so that it reads the time
  // again. Taking the lock keeps the wake from slipping in between the
  // waiter's reading of the clock and its wait.
  struct ClockWake final : QuicClockObserver {
    explicit ClockWake(Semaphore* s) : semaphore(s) {}
    void OnClockChanged() override {
      { std::lock_guard<std::mutex> lock(semaphore->mutex_); }
      semaphore->cv_.notify_all();
    }
    Semaphore* semaphore;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_;
};

}  // namespace quic
