// QCDNSWaitEvent: what a resolve waits on. Manual-reset: once Set it stays
// set and releases every waiter. Waits are measured on the base runtime's
// monotonic clock (base/thread/vexo_clock.h), so a test's manual clock drives
// them; Poke wakes the waiters without setting the event, so that they look
// again at a deadline that moved.
//
// Thread rule: any thread may call every operation; the event is held by
// shared pointer by each party that may still call it.
#ifndef VEXO_KERNEL_MODULES_DNS_DNS_WAIT_EVENT_H_
#define VEXO_KERNEL_MODULES_DNS_DNS_WAIT_EVENT_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

class QCDNSWaitEvent final : private vexo::platform::ClockWaiter {
 public:
  QCDNSWaitEvent() = default;
  QCDNSWaitEvent(const QCDNSWaitEvent&) = delete;
  QCDNSWaitEvent& operator=(const QCDNSWaitEvent&) = delete;

  void Set();
  bool IsSet();
  void Poke();
  // Counts the pokes: a waiter reads it before it decides its deadline and
  // passes it to WaitUntil, so that a poke in between is not lost.
  uint64_t pokes();

  // Until the event is set (true), the monotonic time reaches `deadline_ms`
  // or a poke newer than `seen_pokes` arrives (false, unless set).
  bool WaitUntil(uint64_t deadline_ms, uint64_t seen_pokes);
  // Until the event is set (true) or the monotonic time reaches
  // `deadline_ms` (false); pokes do not end it.
  bool WaitDeadline(uint64_t deadline_ms);
  // Waits at most `timeout_ms` from now (0: only tests the state).
  bool WaitFor(uint32_t timeout_ms) { return WaitDeadline(NowMs() + timeout_ms); }

 private:
  static uint64_t NowMs();
  void OnClockChanged() override;

  std::mutex mutex_;
  std::condition_variable cond_;
  bool set_ = false;
  uint64_t pokes_ = 0;
  uint64_t clock_changes_ = 0;
};

#endif  // VEXO_KERNEL_MODULES_DNS_DNS_WAIT_EVENT_H_
