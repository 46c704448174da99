#include "libquic_cli/common/clock_timer.h"

#include <event2/event.h>

namespace quic {

ClockTimer::ClockTimer(const QuicClock* clock, event_base* base, std::function<void()> on_fire)
    : clock_(clock), on_fire_(std::move(on_fire)) {
  if (base != nullptr) {
    timer_ = evtimer_new(base, &ClockTimer::OnTimer, this);
    changed_ = event_new(base, -1, 0, &ClockTimer::OnChanged, this);
  }
  if (changed_ != nullptr) clock_->AddObserver(this);
}

ClockTimer::~ClockTimer() {
  if (changed_ != nullptr) {
    clock_->RemoveObserver(this);
    event_free(changed_);
  }
  if (timer_ != nullptr) event_free(timer_);
}

bool ClockTimer::Start(int64_t deadline_ns) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  Stop();
  if (timer_ == nullptr) return false;
  deadline_ns_ = deadline_ns;
  armed_ = true;
  if (!Schedule()) {
    armed_ = false;
    return false;
  }
  return true;
}

void ClockTimer::Stop() {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  if (!armed_) return;
  armed_ = false;
  event_del(timer_);
}

bool ClockTimer::Schedule() {
  const int64_t wait_ns = clock_->RealWaitNanos(deadline_ns_);
  if (wait_ns < 0) {
    // Only a move of the clock brings the deadline; OnChanged looks again.
    event_del(timer_);
    return true;
  }
  if (wait_ns == 0) {
    // Due: runs on this pass of the loop, behind the events already active,
    // so that a caller waiting for the loop to settle sees it fired.
    event_del(timer_);
    event_active(timer_, EV_TIMEOUT, 0);
    return true;
  }
  const int64_t wait_us = (wait_ns + 999) / 1000;
  timeval tv;
  tv.tv_sec = static_cast<time_t>(wait_us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(wait_us % 1000000);
  return evtimer_add(timer_, &tv) == 0;
}

void ClockTimer::OnClockChanged() { event_active(changed_, EV_TIMEOUT, 0); }

void ClockTimer::OnChanged(int /*fd*/, short /*what*/, void* arg) {
  auto* self = static_cast<ClockTimer*>(arg);
  if (!self->armed_) return;
  if (self->clock_->RealWaitNanos(self->deadline_ns_) == 0) {
    event_del(self->timer_);
    self->Fire();
    return;
  }
  self->Schedule();
}

void ClockTimer::OnTimer(int /*fd*/, short /*what*/, void* arg) {
  auto* self = static_cast<ClockTimer*>(arg);
  if (self->armed_) self->Fire();
}

void ClockTimer::Fire() {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  armed_ = false;
  if (on_fire_) on_fire_();
}

}  // namespace quic
