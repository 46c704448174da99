// Timers: a component derives from CVEXOTimer, implements OnTimer and calls
// SetTimer / KillTimer. Each armed timer is one delayed item on the
// component's task thread (base/task_base.h), so OnTimer always runs there,
// on the base clock's time (base/vexo_clock.h).
//
// Thread rule: OnTimer runs on the timer's task thread only. A timer that is
// not thread-safe is armed and killed on that thread; a thread-safe one from
// any thread. The component may be destroyed on any thread: its destructor
// waits for an OnTimer running on another thread to return.
#ifndef VEXO_BASE_THREAD_VEXO_TIMER_H_
#define VEXO_BASE_THREAD_VEXO_TIMER_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/thread/ref_count.h"
#include "base/thread/task_base.h"
#include "base/thread/vexo_thread.h"

class CVEXOTimerBase {
 public:
  // Runs on the timer's task thread when timer `timer_id` falls due.
  virtual void OnTimer(uint32_t timer_id) = 0;

 protected:
  virtual ~CVEXOTimerBase() = default;
};

// KillTimer argument that disarms every timer of the component.
constexpr uint32_t kAllTimers = 0xFFFFFFFF;

class CVEXORealTimer;

class CVEXOTimer : public CVEXOTimerBase {
 public:
  // A timer without the thread-safe flag may be armed only on its task's
  // worker. Without a task it binds to the task thread of its first SetTimer.
  explicit CVEXOTimer(bool thread_safe = false, CVEXOTaskBase* task = nullptr);
  // Kills every timer; an item already taken by the worker calls nothing.
  // Waits for an OnTimer that is running on another thread (see
  // StopTimerCalls); from inside OnTimer itself it does not wait.
  ~CVEXOTimer() override;
  CVEXOTimer(const CVEXOTimer&) = delete;
  CVEXOTimer& operator=(const CVEXOTimer&) = delete;

  // (Re)arms timer `timer_id`: periodic every `interval_ms` (measured from
  // the end of each OnTimer) or, with `once`, a single shot. Arming an id
  // again replaces it. Refused with a report when there is no task ("SetTimer
  // Fail, Task = NULL") or, for a timer that is not thread-safe, when called
  // off the task's worker ("SetTimer fail, in other thread curthread[%u] !=
  // [%u]"); nothing is armed then and an armed timer with that id stays.
  void SetTimer(uint32_t interval_ms, uint32_t timer_id, bool once);

  // Disarms `timer_id`, or every timer for kAllTimers. Takes effect at the
  // start of the worker's next pass; an unknown id changes nothing. Called on
  // the task's worker (or anywhere for a thread-safe timer).
  void KillTimer(uint32_t timer_id);

  // Moves the timers to another task thread: every armed timer is killed
  // first (nothing happens when `task` is the current one).
  void SetTask(CVEXOTaskBase* task);

  CVEXOTaskBase* GetTask() const { return task_; }

 protected:
  // Kills every timer, makes sure no OnTimer starts any more and waits for a
  // running one to return, unless the caller is that OnTimer. The destructor
  // calls it; a derived class whose OnTimer uses members of its own calls it
  // first thing in its destructor, before those members go.
  void StopTimerCalls();

 private:
  CVEXORealTimer* real_timer_;
  CVEXOTaskBase* task_;
};

// The part of a timer that its pending items reference, so that they may
// outlive the component: they reach it only through the owner field, which
// the component clears when it is destroyed.
class CVEXORealTimer : public CRefCountSafe {
 public:
  explicit CVEXORealTimer(bool thread_safe);

  // The delayed item's function: runs timer `arg`'s OnTimer on the task
  // thread. Returns 0, or 1 for an id no longer armed ("Timer not Exist
  // [%u]").
  static int32_t OnTimerTask(void* real_timer, CRefCount* arg);

 private:
  friend class CVEXOTimer;

  struct Entry {
    CVEXOTaskBase* task;  // one reference held
    uint32_t task_id;
    bool once;
  };

  ~CVEXORealTimer() override;

  void Lock();
  void Unlock();
  // Cancels the entry's pending item and drops its task reference.
  static void Disarm(Entry& entry);

  VexoLock* lock_;  // only for thread-safe timers
  std::map<uint32_t, Entry> timers_;

  // The component and the threads inside its OnTimer, under call_mutex_.
  std::mutex call_mutex_;
  std::condition_variable call_done_;
  CVEXOTimer* owner_ = nullptr;
  std::vector<uint32_t> calling_threads_;
};

// Parameter of a timer's delayed item: the timer id.
class tagCVEXORealTimerArg : public CRefCountSafe {
 public:
  explicit tagCVEXORealTimerArg(uint32_t id) : timer_id(id) {}
  const uint32_t timer_id;
};

#endif  // VEXO_BASE_THREAD_VEXO_TIMER_H_
