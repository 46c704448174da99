// Task threads: one worker thread that owns its queues and runs the closures
// posted to it one at a time, in order. Work arrives through PushTask (normal
// or low-priority list), PushDelayTask (delayed list, one-shot or periodic)
// and leaves through CancelTask; the queue runner (base/queue_runner.h) and
// the timers (base/vexo_timer.h) build on them.
//
// One pass of the loop (ProcessOnce) applies the cancellations recorded since
// the last pass, runs at most one immediate item (normal before low) and then
// at most one delayed item that was due at the pass's start. Between passes
// with nothing to run the worker sleeps on its wake-up until a push, a cancel,
// a stop, the next due time on the base clock (base/vexo_clock.h) or a move of
// that clock wakes it; it never polls.
#ifndef VEXO_BASE_THREAD_TASK_BASE_H_
#define VEXO_BASE_THREAD_TASK_BASE_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/strings/strutf8.h"
#include "base/thread/ref_count.h"
#include "base/thread/vexo_thread.h"
#include "platform/clock.h"
#include "platform/thread_check.h"

class CVEXOTaskBase;

// The callable of a queued item, copied by value: copies hold a reference on
// the target and on the parameter.
using TaskFunction = int32_t (*)(void* user_arg, CRefCount* param);

class TaskClosure {
 public:
  TaskClosure() = default;
  // Takes a reference on `target` (never null in a pushed closure) and on
  // `param` (may be null). `user_arg` is not owned. When `result_out` is set
  // it receives the function's result.
  TaskClosure(CRefCount* target, void* user_arg, TaskFunction function, CRefCount* param,
              int32_t* result_out = nullptr);
  TaskClosure(const TaskClosure& other);
  TaskClosure(TaskClosure&& other) noexcept;
  TaskClosure& operator=(TaskClosure other) noexcept;
  ~TaskClosure();

  // Calls the function unless the target's IsValid() is false, in which case
  // it returns 9 without calling it.
  int32_t Run() const;

  CRefCount* target() const { return target_; }
  CRefCount* param() const { return param_; }

 private:
  void Swap(TaskClosure& other) noexcept;

  CRefCount* target_ = nullptr;
  void* user_arg_ = nullptr;
  TaskFunction function_ = nullptr;
  CRefCount* param_ = nullptr;
  int32_t* result_out_ = nullptr;
};

// What a task observer hears about each item.
struct TaskObserveInfo {
  uint32_t task_id;
  uint32_t type;         // 1 normal or low-priority item, 2 delayed item
  uint32_t phase;        // 1 queued, 2 started, 3 finished
  uint64_t queued_time;  // wall-clock ms
  uint64_t start_time;   // 0 in phase 1
  uint64_t end_time;     // 0 in phases 1 and 2
};

// Called for phase 1 on the pushing thread once the item is queued, with no
// lock of the task held (so the worker may already have started it: phase 1
// can come after phase 2 of the same item), for phases 2 and 3 on the worker.
using TaskObserver = void (*)(CVEXOTaskBase* task, TaskObserveInfo* info);

struct TaskQueue;
struct TaskItem;

class CVEXOTaskBase : public CRefCountSafe, private vexo::platform::ClockWaiter {
 public:
  // `name` is copied (null or empty: unnamed). `idle_wait_ms` bounds the
  // worker's wait for its own start-up; `priority` goes to ThreadCreate.
  CVEXOTaskBase(const char* name, uint32_t idle_wait_ms, int32_t priority);

  // Dropping the last reference on the worker itself (inside an item or a
  // hook) does not destroy the task there: the worker ends after the current
  // pass drained the immediate lists, and a thread of its own then joins it
  // and destroys the task. Elsewhere the last Release destroys it at once.
  bool Release() override;

  // Creates the worker. False when a worker exists already ("thread[%d]
  // aready started!"), also when called on the worker itself, or when none
  // could be made. Any thread.
  bool Start();

  // Asks the worker to stop. From another thread it returns after the worker
  // ran every queued immediate item and ended (delayed items stay queued and
  // never run); the task may then be started again. On the worker itself it
  // returns at once and the worker ends after the current pass drained the
  // immediate lists; such a task keeps its thread record until destroyed.
  // False when no worker exists ("thread[%d] has not started yet!").
  bool Stop();

  // Stop for good: stops the worker like Stop (from another thread) and from
  // then on refuses every push ("push to a shut down task[%s]!", id 0).
  // Queued items that did not run are freed with the task. For owners that
  // hand the task to others who may still post after it ended.
  void Shutdown();

  bool IsRunning() const;        // a worker exists and no stop was asked for
  bool IsIdle() const;           // no stop asked for and all three lists empty
  const char* GetName() const;   // never null; "" when unnamed
  uint32_t GetThreadId() const;  // the worker's id; 0 while it is not in its loop
  void SetTaskObserver(TaskObserver observer);

  // Registers a manual-reset event to be set when the worker ends or the
  // task is destroyed, so that a thread waiting for work on this task is
  // released. False, registering nothing, when the task is not running.
  bool WatchStop(EventHandle event);
  void UnwatchStop(EventHandle event);

  // One pass of the loop (see the file comment); true when an item ran.
  // Runs on the worker.
  virtual bool ProcessOnce();
  // Hooks on the worker: after it entered its loop, before it ends, and on
  // each turn of the loop that finds the task idle.
  virtual void OnThreadStart();
  virtual void OnThreadStop();
  virtual void OnIdle();
  // The worker's entry.
  virtual void Runloop();

 protected:
  // A derived class that overrides a hook above or the wait below must call
  // JoinWorker() first thing in its destructor, so that the worker is gone
  // before the derived parts are.
  ~CVEXOTaskBase() override;

  // Blocks the worker until Wake() is called or timeout_ms of real time
  // passed (negative: no limit). The default waits on the task's own event;
  // an IO task thread waits on its sockets and a wake-up descriptor instead.
  // Runs on the worker, only after a pass that ran nothing.
  virtual void WaitForWork(int64_t timeout_ms);
  // Cuts WaitForWork short, or makes the next one return at once. Any
  // thread; must not block.
  virtual void Wake();

  // From OnIdle: asks for one more idle turn of the loop once the base clock
  // reaches `tick_ms`, even if nothing else wakes the worker. Worker only.
  void RequestIdleWakeup(uint64_t tick_ms);

  // Asks the worker to stop and waits for it to end (no-op when there is no
  // worker or when called on the worker). For derived destructors.
  void JoinWorker();

  int32_t priority() const { return priority_; }
  uint32_t idle_wait_ms() const { return idle_wait_ms_; }

 private:
  friend class CVEXOTaskBaseTestPeer;
  friend uint32_t PushTask(CVEXOTaskBase* task, const TaskClosure& closure, int32_t priority);
  friend uint32_t PushDelayTask(CVEXOTaskBase* task, const TaskClosure& closure, uint64_t delay_ms,
                                bool periodic);
  friend bool CancelTask(CVEXOTaskBase* task, uint32_t task_id);

  static void RunloopEntry(void* arg);
  // Entry of the thread that destroys a task released on its own worker.
  static void ReapEntry(void* arg);
  // Issues an id for `item` (taking ownership) and queues it on the delayed
  // list or an immediate list; 0 when the id map is full (item freed).
  uint32_t Enqueue(TaskItem* item, bool delayed, bool low_priority);
  // For tests of id wrap-around (through CVEXOTaskBaseTestPeer).
  void SetNextTaskId(uint32_t next_id);
  void OnClockChanged() override;
  // Wakes the worker when it is (about to be) waiting.
  void NotifyWork();
  // The loop's wait after a pass that ran nothing.
  void WaitStep();
  bool ImmediateListsEmpty() const;
  void ReleaseStopWatchers();

  const int32_t priority_;
  std::atomic<uint32_t> thread_id_{0};
  uint32_t last_thread_id_ = 0;  // for the destructor's report; set by the worker
  std::atomic<ThreadRecord*> thread_record_{nullptr};
  std::atomic<bool> stop_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> reap_after_loop_{false};  // last reference dropped on the worker
  const uint32_t idle_wait_ms_;
  uint64_t idle_wake_tick_ = 0;  // worker only

  mutable VexoLock lock_;
  TaskQueue* queue_;
  vexo::strutf8 name_;
  std::atomic<TaskObserver> observer_{nullptr};
  vexo::platform::Event wake_event_{false, false};

  std::mutex start_stop_mutex_;             // serialises Start and Stop from other threads
  std::vector<EventHandle> stop_watchers_;  // under lock_
  bool shut_down_ = false;                  // under lock_
};

// Queues a closure on the normal list (priority 1: the low-priority list).
// Returns the item's id, or 0 for a null task ("push task illegal argument!"),
// a task that was shut down or a full id map ("not enough space to place more
// task!"). Any thread.
uint32_t PushTask(CVEXOTaskBase* task, const TaskClosure& closure, int32_t priority);

// Queues a closure due `delay_ms` from now on the base clock; a periodic item
// runs again `delay_ms` after the end of each run, until cancelled or until
// its target is gone. Returns the id, or 0 ("push delay illegal argument!").
// Any thread.
uint32_t PushDelayTask(CVEXOTaskBase* task, const TaskClosure& closure, uint64_t delay_ms,
                       bool periodic);

// Records the id for removal at the start of the worker's next pass; an item
// already running or run is not affected (a periodic one does not run
// again). False for a null task or id 0 ("cancel task illegal argument!").
// Any thread.
bool CancelTask(CVEXOTaskBase* task, uint32_t task_id);

// The task whose worker is the calling thread, or null.
CVEXOTaskBase* GetCurrentTaskBase();

// For VEXO_DCHECK_RUN_ON(task) (platform/thread_check.h): true on the task's
// worker while it runs its loop (from OnThreadStart to OnThreadStop).
bool VexoRunsOnCurrentThread(const CVEXOTaskBase* task);

#endif  // VEXO_BASE_THREAD_TASK_BASE_H_
