/*
 * Keeps each clock's observer list and notifies it, reads CLOCK_MONOTONIC for the real clock, and
 * picks the process-wide default. Observers are called with the list's mutex held, so
 * RemoveObserver waits for any call that is running.
 */
#include "libquic_cli/common/quic_clock.h"

#include <time.h>

#include <algorithm>

namespace quic {
namespace {

std::atomic<const QuicClock*> g_default_clock{nullptr};

}  // namespace

void QuicClock::AddObserver(QuicClockObserver* observer) const {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  // Duplicates are kept; RemoveObserver erases only the first match.
  observers_.push_back(observer);
}

void QuicClock::RemoveObserver(QuicClockObserver* observer) const {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

size_t QuicClock::ObserverCount() const {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  return observers_.size();
}

// The lock is held across the calls: RemoveObserver cannot return mid-call, and an observer that
// added or removed observers here would deadlock.
void QuicClock::NotifyObservers() const {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  for (QuicClockObserver* observer : observers_) observer->OnClockChanged();
}

int64_t QuicRealClock::NowNanos() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t QuicRealClock::RealWaitNanos(int64_t deadline_ns) const {
  const int64_t now = NowNanos();
  return deadline_ns <= now ? 0 : deadline_ns - now;
}

const QuicClock& RealQuicClock() {
  // Allocated once and never freed, so it still exists while static objects are being destroyed.
  static const QuicRealClock* clock = new QuicRealClock;
  return *clock;
}

const QuicClock& DefaultQuicClock() {
  const QuicClock* clock = g_default_clock.load();
  // No installed clock, or one reset to null, falls back to the real clock.
  return clock != nullptr ? *clock : RealQuicClock();
}

void SetDefaultQuicClock(const QuicClock* clock) { g_default_clock.store(clock); }

}  // namespace quic
