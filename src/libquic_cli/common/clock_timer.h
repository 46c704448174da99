// A one-shot timer on a libevent base whose deadline is a time on a
// QuicClock: on the real clock it waits in the event loop as a libevent timer
// would; on a manual clock it fires when the clock is moved to its deadline.
// The alarms and the read timer of a client are built on it.
//
// Threads: Start, Stop and the firing run on the thread that runs the base
// (a client's worker; the first thread that uses the timer, checked with
// VEXO_DCHECK_RUN_ON). The constructor and destructor may run elsewhere while
// the base is not running (before the worker starts, after it is joined).
#pragma once

#include <cstdint>
#include <functional>

#include "libquic_cli/common/quic_clock.h"
#include "platform/thread_check.h"

struct event;
struct event_base;

namespace quic {

class ClockTimer final : private QuicClockObserver {
 public:
  // `on_fire` runs on the base's thread once the deadline is reached; the
  // timer is disarmed before it runs, so it may Start the timer again.
  ClockTimer(const QuicClock* clock, event_base* base, std::function<void()> on_fire);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Arms the timer for `deadline_ns` on the clock, replacing an armed
  // deadline. A deadline already reached fires on the loop's current pass,
  // never from inside Start. False when libevent refuses the timer.
  bool Start(int64_t deadline_ns);
  void Stop();
  bool armed() const { return armed_; }
  int64_t deadline_ns() const { return deadline_ns_; }
  const QuicClock* clock() const { return clock_; }

 private:
  // Any thread: hands the clock's move to the loop.
  void OnClockChanged() override;
  static void OnTimer(int fd, short what, void* arg);
  static void OnChanged(int fd, short what, void* arg);
  // Adds the libevent timer for the real time left; false when refused.
  bool Schedule();
  void Fire();

  vexo::platform::ThreadChecker thread_checker_;
  const QuicClock* clock_;
  std::function<void()> on_fire_;
  event* timer_ = nullptr;
  event* changed_ = nullptr;
  bool armed_ = false;
  int64_t deadline_ns_ = 0;
};

}  // namespace quic
