/*
 * Ties the task thread's loop to a socket event set. The worker is handed the set before its loop
 * starts, and each pass runs the queued items and then dispatches ready socket events without
 * waiting. The idle wait sleeps in the set's dispatch wait, which Wake cuts short from any thread.
 */
#include "base/thread/task_io.h"

#include <limits>

#include "base/log/base_report.h"

CVEXOTaskIO::CVEXOTaskIO(const char* name, uint32_t idle_wait_ms, int32_t priority)
    : CVEXOTaskBase(name, idle_wait_ms, priority), set_(fevent_create()) {}

CVEXOTaskIO::~CVEXOTaskIO() {
  JoinWorker();
  fevent_destroy(set_);
  set_ = nullptr;
}

bool CVEXOTaskIO::ProcessOnce() {
  bool ran = CVEXOTaskBase::ProcessOnce();
  return fevent_dispatch(set_) > 0 || ran;
}

void CVEXOTaskIO::Runloop() {
  fevent_bind_thread(set_);
  CVEXOTaskBase::Runloop();
}

void CVEXOTaskIO::WaitForWork(int64_t timeout_ms) {
  VEXO_DCHECK_RUN_ON(this);
  // Negative means no limit (-1). Values above int's range are clamped, so 3,000,000,000 ms
  // becomes INT_MAX.
  int wait = timeout_ms < 0                                 ? -1
             : timeout_ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                            : static_cast<int>(timeout_ms);
  fevent_dispatch_wait(set_, wait);
}

void CVEXOTaskIO::Wake() { fevent_wakeup(set_); }

FEventSet* GetCurrentTaskEventSet() {
  CVEXOTaskBase* task = GetCurrentTaskBase();
  if (task == nullptr) {
    BaseReport(kBaseReportNotice, "task", __LINE__, "get task error");
    return nullptr;
  }
  auto* io = dynamic_cast<CVEXOTaskIO*>(task);
  return io != nullptr ? io->GetEventSet() : nullptr;
}
