// A named one-shot alarm on a libevent base: the connection schedules its
// timers (loss detection, acknowledgement delay, idle and handshake
// time-outs, pacing) through it. Deadlines are times on the client's clock
// (ClockTimer). Runs only on the loop's thread: the first thread that sets,
// cancels or fires it (checked with VEXO_DCHECK_RUN_ON).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "libquic_cli/common/clock_timer.h"
#include "libquic_cli/common/quic_clock.h"
#include "platform/thread_check.h"

struct event_base;

namespace quic {

class QuicVexoAlarm {
 public:
  // `on_fire` runs on the loop's thread when the alarm fires with a deadline.
  QuicVexoAlarm(const QuicClock* clock, event_base* base, std::string name,
                std::function<void()> on_fire);
  ~QuicVexoAlarm();
  QuicVexoAlarm(const QuicVexoAlarm&) = delete;
  QuicVexoAlarm& operator=(const QuicVexoAlarm&) = delete;

  // Arms the alarm for `deadline_us` on the clock (a deadline in the past
  // fires on the next loop pass). While the alarm is still listening the
  // running timer is kept and a WARNING is logged; use Update to move it.
  void Set(int64_t deadline_us);
  // Disarms the alarm; a WARNING when it is not listening.
  void Cancel();
  // Cancel (when listening) then Set; a deadline of 0 only cancels.
  void Update(int64_t deadline_us);

  int64_t deadline() const { return deadline_us_; }
  bool listening() const { return listening_; }

 private:
  void Fire();

  vexo::platform::ThreadChecker thread_checker_;
  const QuicClock* clock_;
  std::string name_;
  std::function<void()> on_fire_;
  ClockTimer timer_;
  bool listening_ = false;
  int64_t deadline_us_ = 0;
  int64_t last_update_us_ = 0;
};

}  // namespace quic
