// The IO form of the task thread: it owns a socket event set and serves its
// sockets and its task queue on one thread. Between passes that ran nothing
// the worker sleeps in poll() on its sockets and its own wake-up descriptor
// together, until a socket event, a push, a due item or a socket time-out;
// socket events found while it waits are delivered there and then.
#ifndef VEXO_BASE_THREAD_TASK_IO_H_
#define VEXO_BASE_THREAD_TASK_IO_H_

#include "base/net/fevent.h"
#include "base/thread/task_base.h"

class CVEXOTaskIO : public CVEXOTaskBase {
 public:
  CVEXOTaskIO(const char* name, uint32_t idle_wait_ms, int32_t priority);

  // The thread's event set: used only on this task's worker.
  FEventSet* GetEventSet() const { return set_; }

  // The base pass, then one socket pass without waiting; true when either
  // ran something.
  bool ProcessOnce() override;
  // Hands the event set to the worker, then runs the base loop.
  void Runloop() override;

 protected:
  // Joins the worker, then frees the set (no procedure or finaliser runs).
  ~CVEXOTaskIO() override;

  void WaitForWork(int64_t timeout_ms) override;
  void Wake() override;

 private:
  FEventSet* set_;
};

// The event set of the calling thread's IO task. Null, with the report "get
// task error" (module "task"), on a thread that is no task thread; null on
// a task thread of another kind.
FEventSet* GetCurrentTaskEventSet();

#endif  // VEXO_BASE_THREAD_TASK_IO_H_
