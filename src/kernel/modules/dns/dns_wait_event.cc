/*
 * Implements a manual-reset event whose waits are timed on the base clock. Set, Poke and a
 * clock-change notice each update their state under the mutex and wake every waiter. WaitUntil
 * registers the event as a clock waiter only while it waits, so a moved clock wakes it to
 * recompute the time left. WaitDeadline repeats WaitUntil across pokes until the event is set or
 * the monotonic deadline passes.
 */
#include "kernel/modules/dns/dns_wait_event.h"

#include <chrono>

#include "base/thread/vexo_clock.h"

void QCDNSWaitEvent::Set() {
  std::lock_guard<std::mutex> g(mutex_);
  set_ = true;
  cond_.notify_all();
}

bool QCDNSWaitEvent::IsSet() {
  std::lock_guard<std::mutex> g(mutex_);
  return set_;
}

void QCDNSWaitEvent::Poke() {
  std::lock_guard<std::mutex> g(mutex_);
  ++pokes_;
  cond_.notify_all();
}

uint64_t QCDNSWaitEvent::pokes() {
  std::lock_guard<std::mutex> g(mutex_);
  return pokes_;
}

void QCDNSWaitEvent::OnClockChanged() {
  std::lock_guard<std::mutex> g(mutex_);
  ++clock_changes_;
  cond_.notify_all();
}

bool QCDNSWaitEvent::WaitUntil(uint64_t deadline_ms, uint64_t seen_pokes) {
  vexo::platform::AddClockWaiter(this);
  bool set;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (set_ || pokes_ != seen_pokes) break;
      // Taken before unlocking, so a clock change that arrives while the mutex is released still
      // ends the wait below.
      const uint64_t changes = clock_changes_;
      lock.unlock();
      // The clock is queried without this mutex held. A negative result gives no real-time bound:
      // only a set, a poke or a clock change wakes the wait.
      const int64_t wait_ms = GetBaseClock().RealWaitMs(deadline_ms);
      lock.lock();
      // Zero means the deadline is reached; the loop ends with whatever the set state is.
      if (wait_ms == 0) break;
      auto ready = [&] { return set_ || pokes_ != seen_pokes || clock_changes_ != changes; };
      if (wait_ms < 0) {
        cond_.wait(lock, ready);
      } else {
        cond_.wait_for(lock, std::chrono::milliseconds(wait_ms), ready);
      }
    }
    set = set_;
  }
  vexo::platform::RemoveClockWaiter(this);
  return set;
}

uint64_t QCDNSWaitEvent::NowMs() { return GetMonotonicMs(); }

bool QCDNSWaitEvent::WaitDeadline(uint64_t deadline) {
  for (;;) {
    if (WaitUntil(deadline, pokes())) return true;
    // A poke alone does not end this wait. Past the deadline, IsSet catches a Set that came just
    // after WaitUntil returned.
    if (GetMonotonicMs() >= deadline) return IsSet();
  }
}
