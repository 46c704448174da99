// The queue runner: hands a std::function to a task thread (base/task_base.h)
// as an immediate or delayed item, runs it inline when the caller already is
// on that thread, or posts it and waits for it. A runner has no thread of its
// own; the target task is named at every call, so one runner serves any
// number of task threads.
#ifndef VEXO_BASE_THREAD_QUEUE_RUNNER_H_
#define VEXO_BASE_THREAD_QUEUE_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/thread/scope_holder.h"
#include "base/thread/task_base.h"
#include "base/thread/vexo_thread.h"

namespace VEXO::BASE {

class CVexoQueueRunner {
 public:
  // The event a SyncRun waits on, shared between the waiter and the job.
  class DoneEvent {
   public:
    DoneEvent();
    ~DoneEvent();
    DoneEvent(const DoneEvent&) = delete;
    DoneEvent& operator=(const DoneEvent&) = delete;

    EventHandle handle() const { return event_; }
    // Whether the job's function was called.
    bool ran() const { return ran_.load(); }
    void MarkRan() { ran_.store(true); }

   private:
    EventHandle event_;  // manual reset, created unsignalled
    std::atomic<bool> ran_{false};
  };

  CVexoQueueRunner();
  // Never blocks. Items this runner posted that have not run yet are dropped
  // by their task thread without calling their functions.
  ~CVexoQueueRunner();
  CVexoQueueRunner(const CVexoQueueRunner&) = delete;
  CVexoQueueRunner& operator=(const CVexoQueueRunner&) = delete;

  // Every operation may be called from any thread. Those that post move the
  // function into the job (an lvalue argument is left empty). A null task is
  // logged ("AsyncRun task nullptr" and so on) and nothing is posted.

  // Posts an immediate item: priority 1 goes to the task's low-priority list,
  // any other value to its normal list. Returns the task id, 0 on failure.
  uint32_t AsyncRun(std::function<void()>& fn, CVEXOTaskBase* task, int32_t priority);
  uint32_t AsyncRun(std::function<void()>&& fn, CVEXOTaskBase* task, int32_t priority) {
    return AsyncRun(fn, task, priority);
  }

  // Posts a one-shot item due `delay_ms` from now on the base clock (an
  // immediate item with priority 2 when the delay is 0).
  uint32_t DelayRun(std::function<void()>& fn, CVEXOTaskBase* task, uint64_t delay_ms);
  uint32_t DelayRun(std::function<void()>&& fn, CVEXOTaskBase* task, uint64_t delay_ms) {
    return DelayRun(fn, task, delay_ms);
  }

  // On the task's own thread: runs `fn` before returning and returns 0.
  // Elsewhere: posts it like AsyncRun with priority 2 and returns the id.
  uint32_t Dispatch(std::function<void()>& fn, CVEXOTaskBase* task);
  uint32_t Dispatch(std::function<void()>&& fn, CVEXOTaskBase* task) { return Dispatch(fn, task); }

  // On the task's own thread: runs `fn` at once and returns true. On a task
  // that is not running: false at once, nothing posted. Otherwise posts `fn`
  // and waits up to `timeout_ms` (-1: no limit) for it to run: true when it
  // ran. A time-out returns false and leaves the item queued (it still runs
  // once, later). The wait also ends, with false, when the task's worker
  // ends or the item is dropped (runner destroyed, task destroyed), so it
  // never outlasts the task. Must not be used between two task threads in
  // both directions.
  // With a time-out the function may run after the caller returned: it must
  // not refer to the caller's stack, only to state it shares ownership of
  // (captured shared_ptr, values). Only a wait without limit may capture by
  // reference.
  bool SyncRun(std::function<void()>& fn, CVEXOTaskBase* task, int32_t timeout_ms);
  bool SyncRun(std::function<void()>&& fn, CVEXOTaskBase* task, int32_t timeout_ms) {
    return SyncRun(fn, task, timeout_ms);
  }

  // The common step: queues `fn` on `task` (delayed when delay_ms > 0), with
  // an optional done event that is set after the function ran. Returns the
  // task id, 0 on failure (the job is then freed at once).
  uint32_t PostTask(std::function<void()>& fn, CVEXOTaskBase* task, uint64_t delay_ms,
                    const std::shared_ptr<DoneEvent>& done, int32_t priority);

 private:
  static int32_t RunJob(void* runner, CRefCount* job);

  CScopeHolder<CVexoQueueRunner>* holder_;
};

}  // namespace VEXO::BASE

#endif  // VEXO_BASE_THREAD_QUEUE_RUNNER_H_
