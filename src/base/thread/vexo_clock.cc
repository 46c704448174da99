/*
 * Routes every time reading through one swappable clock pointer, falling back to the system clock
 * while none is installed; all wall-clock helpers derive from one microsecond reading, so a manual
 * clock moves them together.
 */
#include "base/thread/vexo_clock.h"

#include <atomic>

#include "platform/thread.h"

namespace {

std::atomic<vexo::platform::Clock*> g_clock{nullptr};

}  // namespace

vexo::platform::Clock& GetBaseClock() {
  vexo::platform::Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : vexo::platform::SystemClock();
}

vexo::platform::Clock* SetBaseClock(vexo::platform::Clock* clock) {
  // The acq_rel exchange pairs with the acquire load in GetBaseClock so readers see the installed
  // clock; waiters are notified only after the swap so they re-read the new clock.
  vexo::platform::Clock* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
  vexo::platform::NotifyClockWaiters();
  return previous;
}

uint64_t GetMonotonicMs() { return GetBaseClock().MonotonicMs(); }

int GetTimeOfDay(VexoTimeVal* tv, VexoTimeZone* tz) {
  int64_t now_us = GetSystemTimeUs();
  // Seconds and microseconds come from one reading, e.g. 5123456 us gives 5 s and 123456 us.
  int64_t seconds = now_us / 1000000;
  if (tv != nullptr) {
    tv->tv_sec = static_cast<int32_t>(seconds);
    tv->tv_usec = static_cast<int32_t>(now_us % 1000000);
  }
  if (tz != nullptr) {
    vexo::platform::LocalZone zone = vexo::platform::LocalTimeZone(seconds);
    tz->tz_minuteswest = zone.minutes_west;
    tz->tz_dsttime = zone.daylight;
  }
  return 0;
}

int64_t GetSystemTimeUs() { return GetBaseClock().WallTimeUs(); }

uint64_t GetSystemTimeMs() { return static_cast<uint64_t>(GetSystemTimeUs() / 1000); }

int64_t GetUnixTime() { return GetSystemTimeUs() / 1000000; }

int SleepMs(uint32_t ms) {
  vexo::platform::SleepMs(ms);
  return 0;
}
