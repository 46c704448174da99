#include "base/thread/queue_runner.h"

#include <utility>

#include "base/log/log_writer.h"

namespace VEXO::BASE {

namespace {

// One posted call. When it is freed without its function having been called
// (dropped, cancelled, freed with its task), the done event is still set, so
// that no waiter is left behind.
class JobHolder : public CRefCountSafe {
 public:
  JobHolder(std::function<void()> fn, std::shared_ptr<CVexoQueueRunner::DoneEvent> done)
      : fn_(std::move(fn)), done_(std::move(done)) {}

  ~JobHolder() override {
    if (done_ && !done_->ran()) EventSet(done_->handle());
  }

  void Run() {
    // An empty function is not called: the worker thread must not die of a
    // caller's mistake; a waiter then learns that nothing ran.
    if (fn_) {
      fn_();
      if (done_) done_->MarkRan();
    }
    if (done_) EventSet(done_->handle());
  }

 private:
  std::function<void()> fn_;
  std::shared_ptr<CVexoQueueRunner::DoneEvent> done_;
};

void LogNullTask(int line, const char* text) {
  QCWriteLog(GetDefaultLogTags(), kVexoLogError, "QueueRunner", line, text);
}

}  // namespace

CVexoQueueRunner::DoneEvent::DoneEvent() : event_(EventCreate(true, false)) {}

CVexoQueueRunner::DoneEvent::~DoneEvent() { EventDestroy(event_); }

CVexoQueueRunner::CVexoQueueRunner() : holder_(new CScopeHolder<CVexoQueueRunner>(this)) {}

CVexoQueueRunner::~CVexoQueueRunner() {
  holder_->Clear();
  holder_->Release();
}

int32_t CVexoQueueRunner::RunJob(void*, CRefCount* job) {
  static_cast<JobHolder*>(job)->Run();
  return 0;
}

uint32_t CVexoQueueRunner::PostTask(std::function<void()>& fn, CVEXOTaskBase* task,
                                    uint64_t delay_ms, const std::shared_ptr<DoneEvent>& done,
                                    int32_t priority) {
  auto* job = new JobHolder(std::move(fn), done);
  fn = nullptr;
  TaskClosure closure(holder_, this, &CVexoQueueRunner::RunJob, job);
  job->Release();
  if (delay_ms == 0) return PushTask(task, closure, priority);
  return PushDelayTask(task, closure, delay_ms, false);
}

uint32_t CVexoQueueRunner::AsyncRun(std::function<void()>& fn, CVEXOTaskBase* task,
                                    int32_t priority) {
  if (task == nullptr) {
    LogNullTask(__LINE__, "AsyncRun task nullptr");
    return 0;
  }
  return PostTask(fn, task, 0, nullptr, priority);
}

uint32_t CVexoQueueRunner::DelayRun(std::function<void()>& fn, CVEXOTaskBase* task,
                                    uint64_t delay_ms) {
  if (task == nullptr) {
    LogNullTask(__LINE__, "DelayRun task nullptr");
    return 0;
  }
  return PostTask(fn, task, delay_ms, nullptr, 2);
}

uint32_t CVexoQueueRunner::Dispatch(std::function<void()>& fn, CVEXOTaskBase* task) {
  if (task == nullptr) {
    LogNullTask(__LINE__, "Dispatch task nullptr");
    return 0;
  }
  if (CurrentThreadId() == task->GetThreadId()) {
    fn();
    return 0;
  }
  return PostTask(fn, task, 0, nullptr, 2);
}

bool CVexoQueueRunner::SyncRun(std::function<void()>& fn, CVEXOTaskBase* task, int32_t timeout_ms) {
  if (task == nullptr) {
    LogNullTask(__LINE__, "SyncRun task nullptr");
    return false;
  }
  if (CurrentThreadId() == task->GetThreadId()) {
    fn();
    return true;
  }
  if (!task->IsRunning()) return false;

  auto done = std::make_shared<DoneEvent>();
  // Held across the wait so that the task cannot vanish under it; the task
  // sets the event when its worker ends while the item is still queued.
  task->AddRef();
  if (!task->WatchStop(done->handle())) {
    task->Release();
    return false;
  }
  PostTask(fn, task, 0, done, 2);
  int rc = EventWait(done->handle(), timeout_ms < 0 ? -1 : timeout_ms);
  task->UnwatchStop(done->handle());
  task->Release();
  return rc == 0 && done->ran();
}

}  // namespace VEXO::BASE
