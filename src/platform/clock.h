// Clocks: monotonic milliseconds for due times, wall-clock microseconds for
// time stamps, and the local time zone. The base runtime reads time through
// one replaceable Clock (base/vexo_clock.h); SystemClock is the default and
// ManualClock (platform/manual_clock.h) the test double.
#ifndef VEXO_PLATFORM_CLOCK_H_
#define VEXO_PLATFORM_CLOCK_H_

#include <cstdint>

namespace vexo::platform {

// Implementations are safe for concurrent use from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds on a time line that never goes back (not related to 1970).
  virtual std::uint64_t MonotonicMs() = 0;

  // Microseconds since 1970-01-01 UTC; may jump when the clock is set.
  virtual std::int64_t WallTimeUs() = 0;

  // How long (real milliseconds) a thread may block before MonotonicMs()
  // reaches deadline_ms: 0 when it already has, -1 when only a change of the
  // clock (announced to the clock waiters) can bring it.
  virtual std::int64_t RealWaitMs(std::uint64_t deadline_ms) = 0;

  // Blocks the calling thread while `ms` milliseconds of this clock pass.
  // For retry pauses of library code; waits that others must be able to cut
  // short use RealWaitMs with a ClockWaiter instead. The default sleeps what
  // RealWaitMs asks and, when only a change of the clock can help, waits for
  // the clock waiters' notice.
  virtual void SleepMs(std::uint64_t ms);
};

// CLOCK_MONOTONIC and CLOCK_REALTIME. Lives for the whole process.
Clock& SystemClock();

// A thread that blocks until a deadline read from a Clock registers a waiter,
// so that a clock moved on command, or the exchange of the base runtime's
// clock, cuts its wait short and it recomputes the deadline.
class ClockWaiter {
 public:
  // Called on the thread that changed the clock, with the waiter registry
  // locked: it must only signal (set an event, write a descriptor), never
  // block or add or remove waiters.
  virtual void OnClockChanged() = 0;

 protected:
  ~ClockWaiter() = default;
};

// Any thread. After RemoveClockWaiter returns, OnClockChanged is not running
// and will not be called for that waiter.
void AddClockWaiter(ClockWaiter* waiter);
void RemoveClockWaiter(ClockWaiter* waiter);

// Calls OnClockChanged of every registered waiter. Any thread.
void NotifyClockWaiters();

// The local time zone in effect at a moment (localtime_r): minutes to add to
// local time to get UTC, and whether daylight saving time is in effect.
struct LocalZone {
  std::int32_t minutes_west;
  std::int32_t daylight;
};
LocalZone LocalTimeZone(std::int64_t unix_seconds);

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_CLOCK_H_
