// The base runtime's clock: monotonic milliseconds for due times of delayed
// items, periodic items and timers, and wall-clock time for time stamps, all
// read through one replaceable vexo::platform::Clock. Tests install a
// vexo::platform::ManualClock and move time forward without sleeping; task
// threads waiting for a due time wake up when it moves.
#ifndef VEXO_BASE_THREAD_VEXO_CLOCK_H_
#define VEXO_BASE_THREAD_VEXO_CLOCK_H_

#include <cstdint>

#include "platform/clock.h"

// The clock in use (the system clock unless one was installed). Any thread.
vexo::platform::Clock& GetBaseClock();

// Installs `clock` (null: back to the system clock) and returns the one it
// replaces (null when that was the system clock). Waiting task threads are
// woken so that they read the new clock. The clock must stay alive while it
// is installed and while any thread may still be reading it; install it
// before the task threads under test start and restore it after they stop.
vexo::platform::Clock* SetBaseClock(vexo::platform::Clock* clock);

// Milliseconds on the monotonic time line of the base clock.
uint64_t GetMonotonicMs();

// Time-value and time-zone records of GetTimeOfDay.
struct VexoTimeVal {
  int32_t tv_sec;   // seconds since 1970-01-01 UTC
  int32_t tv_usec;  // microseconds within the second
};
struct VexoTimeZone {
  int32_t tz_minuteswest;  // local time + this = UTC
  int32_t tz_dsttime;      // 1 while daylight saving time is in effect
};

// Wall clock and local time zone; either pointer may be null. Returns 0.
int GetTimeOfDay(VexoTimeVal* tv, VexoTimeZone* tz);

// Wall clock since 1970-01-01 UTC.
int64_t GetSystemTimeUs();
uint64_t GetSystemTimeMs();
int64_t GetUnixTime();  // seconds

// Blocks the calling thread for `ms` milliseconds of real time (not
// interruptible, not moved by a manual clock). Returns 0.
int SleepMs(uint32_t ms);

#endif  // VEXO_BASE_THREAD_VEXO_CLOCK_H_
