/*
 * A microsecond alarm over a ClockTimer, which counts in nanoseconds. listening_ tracks whether
 * the timer is armed. deadline_us_ 0 means nothing is pending. Fire clears both and then calls
 * on_fire_. Each method checks that it runs on the alarm's single thread.
 */
#include "libquic_cli/common/quic_vexo_alarm.h"

#include <algorithm>

#include "libquic_cli/common/quic_log.h"

namespace quic {

QuicVexoAlarm::QuicVexoAlarm(const QuicClock* clock, event_base* base, std::string name,
                             std::function<void()> on_fire)
    : clock_(clock),
      name_(std::move(name)),
      on_fire_(std::move(on_fire)),
      timer_(clock, base, [this] { Fire(); }) {}

QuicVexoAlarm::~QuicVexoAlarm() = default;

void QuicVexoAlarm::Set(int64_t deadline_us) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  // An armed alarm refuses Set; Update is the way to move a deadline.
  if (listening_) {
    QLOG(WARNING) << "alarm -- cancel listenning, name: " << name_;
    return;
  }
  deadline_us_ = deadline_us;
  const int64_t now = clock_->NowMicros();
  last_update_us_ = now;
  // A deadline in the past is due at once: it fires on the next pass.
  if (!timer_.Start(std::max(deadline_us, now) * 1000)) {
    QLOG(ERROR) << "alarm -- event_add failed, name: " << name_;
    return;
  }
  // Left false when Start fails, so a later Set can try again.
  listening_ = true;
}

void QuicVexoAlarm::Cancel() {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  if (!listening_) {
    QLOG(WARNING) << "alarm -- cancel failed, not listen, name: " << name_;
    return;
  }
  timer_.Stop();
  listening_ = false;
  deadline_us_ = 0;
}

void QuicVexoAlarm::Update(int64_t deadline_us) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  if (listening_) {
    timer_.Stop();
    listening_ = false;
  }
  // A deadline of 0 or less just disarms, without the warning Cancel would log.
  deadline_us_ = 0;
  if (deadline_us > 0) Set(deadline_us);
}

void QuicVexoAlarm::Fire() {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  listening_ = false;
  // A fire with no deadline pending does not call on_fire_.
  if (deadline_us_ == 0) return;
  const int64_t now = clock_->NowMicros();
  // For example, a deadline of 10000 with now at 6000 gives a delta of 4000, above 3000, so it
  // warns but still fires.
  if (deadline_us_ - now > 3000) {
    QLOG(WARNING) << "alarm -- may have been re-set to a later time, delta: " << deadline_us_ - now
                  << ", last update:" << now - last_update_us_ << ", name: " << name_;
  }
  // Cleared before the callback, so on_fire_ may Set the alarm again.
  deadline_us_ = 0;
  if (on_fire_) on_fire_();
}

}  // namespace quic
