#include "base/thread/vexo_timer.h"

#include <vector>

#include "base/log/base_report.h"

CVEXORealTimer::CVEXORealTimer(bool thread_safe)
    : lock_(thread_safe ? LockInit(new VexoLock) : nullptr) {}

CVEXORealTimer::~CVEXORealTimer() {
  for (auto& entry : timers_) Disarm(entry.second);
  if (lock_ != nullptr) {
    LockDestroy(lock_);
    delete lock_;
  }
}

void CVEXORealTimer::Lock() {
  if (lock_ != nullptr) LockEnter(lock_);
}

void CVEXORealTimer::Unlock() {
  if (lock_ != nullptr) LockLeave(lock_);
}

void CVEXORealTimer::Disarm(Entry& entry) {
  if (entry.task == nullptr) return;
  if (entry.task_id != 0) CancelTask(entry.task, entry.task_id);
  entry.task->Release();
  entry.task = nullptr;
}

int32_t CVEXORealTimer::OnTimerTask(void* real_timer, CRefCount* arg) {
  auto* self = static_cast<CVEXORealTimer*>(real_timer);
  uint32_t id = static_cast<tagCVEXORealTimerArg*>(arg)->timer_id;
  CVEXOTaskBase* released_task = nullptr;
  self->Lock();
  auto it = self->timers_.find(id);
  if (it == self->timers_.end()) {
    BaseReport(kBaseReportNotice, "Timer", __LINE__, "Timer not Exist [%u]", id);
    self->Unlock();
    return 1;
  }
  VEXO_DCHECK_RUN_ON(it->second.task);
  if (it->second.once) {
    // The item is running, so there is nothing left to cancel.
    released_task = it->second.task;
    self->timers_.erase(it);
  }
  self->Unlock();
  if (released_task != nullptr) released_task->Release();
  if (CVEXOTimer* owner = self->owner_.load()) owner->OnTimer(id);
  return 0;
}

CVEXOTimer::CVEXOTimer(bool thread_safe, CVEXOTaskBase* task)
    : real_timer_(new CVEXORealTimer(thread_safe)), task_(task) {
  if (task_ != nullptr) task_->AddRef();
  real_timer_->owner_.store(this);
}

CVEXOTimer::~CVEXOTimer() {
  KillTimer(kAllTimers);
  real_timer_->owner_.store(nullptr);
  real_timer_->Release();
  if (task_ != nullptr) task_->Release();
}

void CVEXOTimer::SetTimer(uint32_t interval_ms, uint32_t timer_id, bool once) {
  if (task_ == nullptr) {
    CVEXOTaskBase* current = GetCurrentTaskBase();
    if (current == nullptr) {
      BaseReport(kBaseReportError, "Timer", __LINE__, "SetTimer Fail, Task = NULL");
      return;
    }
    current->AddRef();
    task_ = current;
  }
  if (real_timer_->lock_ == nullptr && task_->GetThreadId() != CurrentThreadId()) {
    BaseReport(kBaseReportError, "Timer", __LINE__,
               "SetTimer fail, in other thread curthread[%u] != [%u]", CurrentThreadId(),
               task_->GetThreadId());
    return;
  }
  CVEXORealTimer* rt = real_timer_;
  rt->Lock();
  auto it = rt->timers_.find(timer_id);
  if (it != rt->timers_.end()) {
    CVEXORealTimer::Disarm(it->second);
    rt->timers_.erase(it);
  }
  auto* arg = new tagCVEXORealTimerArg(timer_id);
  TaskClosure closure(rt, rt, &CVEXORealTimer::OnTimerTask, arg);
  arg->Release();
  uint32_t task_id = PushDelayTask(task_, closure, interval_ms, !once);
  task_->AddRef();
  rt->timers_[timer_id] = CVEXORealTimer::Entry{task_, task_id, once};
  rt->Unlock();
}

void CVEXOTimer::KillTimer(uint32_t timer_id) {
  if (task_ == nullptr) return;
  CVEXORealTimer* rt = real_timer_;
  rt->Lock();
  if (timer_id == kAllTimers) {
    for (auto& entry : rt->timers_) CVEXORealTimer::Disarm(entry.second);
    rt->timers_.clear();
  } else {
    auto it = rt->timers_.find(timer_id);
    if (it != rt->timers_.end()) {
      CVEXORealTimer::Disarm(it->second);
      rt->timers_.erase(it);
    }
  }
  rt->Unlock();
}

void CVEXOTimer::SetTask(CVEXOTaskBase* task) {
  if (task == task_) return;
  if (task_ != nullptr) KillTimer(kAllTimers);
  if (task != nullptr) task->AddRef();
  if (task_ != nullptr) task_->Release();
  task_ = task;
}
