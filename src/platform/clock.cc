/*
 * Supplies the process clock from CLOCK_MONOTONIC and CLOCK_REALTIME, a registry of ClockWaiter
 * pointers that clock changes walk, and the default Clock::SleepMs built on both. SleepMs
 * registers a private waiter, sleeps as long as RealWaitMs allows and loops. When a clock reports
 * -1 (only a change can help), NotifyClockWaiters wakes it by calling each registered waiter under
 * the registry lock.
 */
#include "platform/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vexo::platform {

namespace {

class SystemClockImpl final : public Clock {
 public:
  std::uint64_t MonotonicMs() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: tv_sec 5 and tv_nsec 250000000 give 5250; nanoseconds below a whole millisecond are
    // dropped.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  }

  std::int64_t WallTimeUs() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  std::int64_t RealWaitMs(std::uint64_t deadline_ms) override {
    std::uint64_t now = MonotonicMs();
    // Real time always reaches a deadline, so this clock never returns -1; a passed deadline gives
    // 0 rather than an underflowed difference.
    return deadline_ms <= now ? 0 : static_cast<std::int64_t>(deadline_ms - now);
  }
};

// Wakes a sleeper when the clock is moved.
class SleepWaiter final : public ClockWaiter {
 public:
  void OnClockChanged() override {
    std::lock_guard<std::mutex> lock(mutex);
    changed = true;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool changed = false;
};

struct WaiterRegistry {
  std::mutex mutex;
  std::vector<ClockWaiter*> waiters;
};

// Allocated once and never destroyed, so waiter calls made while other statics are torn down at
// exit still find it.
WaiterRegistry& Registry() {
  static WaiterRegistry* registry = new WaiterRegistry;
  return *registry;
}

}  // namespace

void Clock::SleepMs(std::uint64_t ms) {
  const std::uint64_t deadline = MonotonicMs() + ms;
  SleepWaiter waiter;
  AddClockWaiter(&waiter);
  for (;;) {
    // changed is cleared and RealWaitMs read while waiter.mutex is held; OnClockChanged needs that
    // mutex, so a change landing after the read waits until the wait has begun and then wakes it.
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.changed = false;
    const std::int64_t wait = RealWaitMs(deadline);
    if (wait == 0) break;
    if (wait > 0) {
      waiter.cv.wait_for(lock, std::chrono::milliseconds(wait));
    } else {
      waiter.cv.wait(lock, [&] { return waiter.changed; });
    }
  }
  RemoveClockWaiter(&waiter);
}

Clock& SystemClock() {
  static SystemClockImpl* clock = new SystemClockImpl;
  return *clock;
}

void AddClockWaiter(ClockWaiter* waiter) {
  WaiterRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.waiters.push_back(waiter);
}

void RemoveClockWaiter(ClockWaiter* waiter) {
  WaiterRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = std::find(r.waiters.begin(), r.waiters.end(), waiter);
  // Only the first matching entry is removed; a waiter that is not registered is ignored.
  if (it != r.waiters.end()) r.waiters.erase(it);
}

void NotifyClockWaiters() {
  WaiterRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (ClockWaiter* w : r.waiters) w->OnClockChanged();
}

LocalZone LocalTimeZone(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return LocalZone{0, 0};
  // tm_gmtoff is seconds east of UTC: at UTC+2 it is 7200, giving minutes_west -120; a failed
  // conversion yields {0, 0}.
  return LocalZone{static_cast<std::int32_t>(-local.tm_gmtoff / 60), local.tm_isdst > 0 ? 1 : 0};
}

}  // namespace vexo::platform
