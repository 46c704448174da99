// Test double of Clock: time moves only when a test moves it, so time-outs of
// minutes run in milliseconds of real time. Install it as the base runtime's
// clock (base/vexo_clock.h) before creating the task threads under test.
#ifndef VEXO_PLATFORM_MANUAL_CLOCK_H_
#define VEXO_PLATFORM_MANUAL_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace vexo::platform {

// Any thread may read or move the clock.
class ManualClock final : public Clock {
 public:
  // Defaults: an arbitrary non-zero tick and 2024-01-01 00:00:00 UTC.
  explicit ManualClock(std::uint64_t monotonic_ms = 1000000,
                       std::int64_t wall_time_us = 1704067200000000);

  std::uint64_t MonotonicMs() override;
  std::int64_t WallTimeUs() override;

  // 0 once the deadline is reached; otherwise -1: the waiter sleeps until
  // Advance (which notifies the clock waiters) or something else wakes it.
  std::int64_t RealWaitMs(std::uint64_t deadline_ms) override;

  // The sleeper's time passes at once: the clock advances by `ms` (waking
  // the clock waiters) and the call returns. A retry loop that pauses thus
  // runs in no real time, and a test reads the pauses off the clock.
  void SleepMs(std::uint64_t ms) override;

  // Moves monotonic and wall time forward together, then wakes every clock
  // waiter so that task threads re-read the time.
  void Advance(std::uint64_t ms);

  // Sets the wall clock alone (a jump of the system time); the monotonic time
  // is unchanged.
  void SetWallTimeUs(std::int64_t wall_time_us);

 private:
  std::atomic<std::uint64_t> monotonic_ms_;
  std::atomic<std::int64_t> wall_time_us_;
};

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_MANUAL_CLOCK_H_
