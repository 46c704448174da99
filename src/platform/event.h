// Events: the stand-in for Windows event objects, built on a mutex and a
// condition variable. Set, Reset and Wait may be called from any thread; the
// event must outlive every call in progress, except that a thread whose Wait
// saw it signalled may destroy it at once, while the Set is still returning.
#ifndef VEXO_PLATFORM_EVENT_H_
#define VEXO_PLATFORM_EVENT_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vexo::platform {

class Event {
 public:
  // A manual-reset event stays signalled until Reset and releases every
  // waiter; an auto-reset event releases one waiter and resets itself.
  Event(bool manual_reset, bool initially_signalled);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();

  // Waits until the event is signalled (true) or timeout_ms of real time
  // (CLOCK_MONOTONIC) passed (false). A negative time-out waits without
  // limit; 0 only tests the state.
  bool Wait(std::int64_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  const bool manual_reset_;
  bool signalled_;
};

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_EVENT_H_
