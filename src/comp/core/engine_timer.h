// CTimer: a periodic timer thread that calls one callback every `period`
// milliseconds at time-critical priority.
//
// Deadlines lie on a fixed grid from the start time (TimerSchedule): a late
// call does not shift later ones. When the loop is behind, or 3 ms or less
// from the next deadline, it calls again at once until it has caught up.
// The first call comes at once after Start. Deadlines are read on the engine
// clock (TickCountMs); the waits between them are real time.
//
// Thread rules: the owner sets the period and callback before Start and
// calls Start and Stop; the callback runs on the timer's own thread. Stop
// waits for a callback in progress to return; called from the callback it
// only ends the loop after that call. The owner stops a running timer
// before destroying it.
#ifndef VEXO_COMP_CORE_ENGINE_TIMER_H_
#define VEXO_COMP_CORE_ENGINE_TIMER_H_

#include <atomic>
#include <cstdint>

#include "comp/core/engine_callback.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_thread.h"
#include "comp/core/ref_obj.h"

namespace AVE {

// The timer's schedule: deadlines start, start + period, start + 2 period...
// on the 32-bit engine clock (right across its wrap).
class TimerSchedule {
 public:
  // Waits of this many milliseconds or less are skipped.
  static constexpr int32_t kMinWaitMs = 3;

  TimerSchedule(uint32_t start_ms, int period_ms) : next_(start_ms), period_(period_ms) {}

  // After a call: moves to the next deadline and returns how long to wait
  // from `now_ms` (0: call again at once).
  int32_t Advance(uint32_t now_ms) {
    next_ += static_cast<uint32_t>(period_);
    const int32_t wait = TickDiff(next_, now_ms);
    return wait > kMinWaitMs ? wait : 0;
  }
  uint32_t next() const { return next_; }

 private:
  uint32_t next_;
  int period_;
};

class CTimer {
 public:
  // `name` (copied; may be null) names the timer's thread.
  explicit CTimer(const char* name = nullptr);
  ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // Set by the owner before Start.
  void SetPeriod(int period_ms) { period_ = period_ms; }
  // function(context) runs every period; its result is ignored.
  void SetCallback(Callback callback) { callback_ = callback; }

  // Starts calling the callback. -1 without a callback function, or when the
  // thread cannot be created; 0 otherwise, also when already running (then
  // nothing changes, not even the name). A non-null `name` replaces the
  // timer's name first.
  int Start(const char* name = nullptr);

  // Ends the loop and waits for a callback in progress. Always 0.
  int Stop();

  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // True on the timer's own thread (in the callback).
  bool IsCurrent() const { return thread_.IsCurrent(); }

 private:
  static int Run(void* self);
  static int Nop(void* self);

  char* name_ = nullptr;
  int period_ = 0;
  CCmdThread thread_;
  std::atomic<bool> running_{false};
  Callback callback_;
  Semaphore wake_{0};
  CCritSec lock_;  // the running flag's transitions
};

// For VEXO_DCHECK_RUN_ON: true in the timer's callback.
inline bool VexoRunsOnCurrentThread(const CTimer* timer) { return timer->IsCurrent(); }

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_TIMER_H_
