/*
 * Keeps both times in atomics that only Advance, SetWallTimeUs and SleepMs move, each followed by
 * NotifyClockWaiters so sleepers re-read.
 */
#include "platform/manual_clock.h"

namespace vexo::platform {

ManualClock::ManualClock(std::uint64_t monotonic_ms, std::int64_t wall_time_us)
    : monotonic_ms_(monotonic_ms), wall_time_us_(wall_time_us) {}

std::uint64_t ManualClock::MonotonicMs() { return monotonic_ms_.load(); }

std::int64_t ManualClock::WallTimeUs() { return wall_time_us_.load(); }

std::int64_t ManualClock::RealWaitMs(std::uint64_t deadline_ms) {
  // Never a positive wait, since real time does not move this clock.
  return deadline_ms <= monotonic_ms_.load() ? 0 : -1;
}

void ManualClock::SleepMs(std::uint64_t ms) { Advance(ms); }

void ManualClock::Advance(std::uint64_t ms) {
  monotonic_ms_.fetch_add(ms);
  wall_time_us_.fetch_add(static_cast<std::int64_t>(ms) * 1000);
  // Notified after both stores, so a woken waiter reads the new times.
  NotifyClockWaiters();
}

void ManualClock::SetWallTimeUs(std::int64_t wall_time_us) {
  wall_time_us_.store(wall_time_us);
  NotifyClockWaiters();
}

}  // namespace vexo::platform
