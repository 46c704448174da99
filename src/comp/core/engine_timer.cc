/*
 * CTimer runs its loop as one long command on a CCmdThread: Start posts Run, which calls the
 * callback and then waits on wake_ for as long as the schedule says. Stop ends a wait early by
 * releasing wake_. The running flag changes only under lock_; it keeps concurrent Start and Stop
 * calls apart and ends Run's loop.
 */
#include "comp/core/engine_timer.h"

#include <chrono>
#include <cstring>

namespace AVE {
namespace {

char* CopyName(const char* name) {
  if (name == nullptr) return nullptr;
  const size_t n = std::strlen(name);
  char* copy = new char[n + 1];
  std::memcpy(copy, name, n + 1);
  return copy;
}

}  // namespace

CTimer::CTimer(const char* name) : name_(CopyName(name)) {}

CTimer::~CTimer() {
  Stop();
  thread_.Stop();
  delete[] name_;
}

int CTimer::Start(const char* name) {
  if (!callback_.IsSet()) return -1;
  {
    CAutoLock lock(&lock_);
    if (IsRunning()) return 0;
    running_.store(true, std::memory_order_release);
  }
  if (name != nullptr) {
    delete[] name_;
    name_ = CopyName(name);
  }
  // Ends a thread left behind by a Stop made inside the callback, which cannot stop its own
  // thread.
  thread_.Stop();
  // A wake-up left over from an earlier Stop must not cut the first wait.
  while (wake_.try_acquire()) {
  }
  if (thread_.Start(name_, kPriorityTimeCritical) != 0 ||
      thread_.Post(this, &CTimer::Run, nullptr, nullptr) != 0) {
    running_.store(false, std::memory_order_release);
    thread_.Stop();
    return -1;
  }
  return 0;
}

int CTimer::Stop() {
  {
    CAutoLock lock(&lock_);
    if (!IsRunning()) return 0;
    running_.store(false, std::memory_order_release);
  }
  wake_.release();
  // Runs only after the loop has returned, so the last callback is over.
  thread_.Send(this, &CTimer::Nop);
  thread_.Stop();
  return 0;
}

int CTimer::Nop(void*) { return 0; }

int CTimer::Run(void* raw) {
  auto* self = static_cast<CTimer*>(raw);
  VEXO_DCHECK_RUN_ON(self);
  TimerSchedule schedule(TickCountMs(), self->period_);
  while (self->running_.load(std::memory_order_acquire)) {
    self->callback_.Call();
    const int32_t wait = schedule.Advance(TickCountMs());
    // A release by Stop ends the wait early; on time-out the loop simply moves on.
    if (wait > 0) self->wake_.try_acquire_for(std::chrono::milliseconds(wait));
  }
  return 0;
}

}  // namespace AVE
