/*
 * Runs a component's timers as delayed items on a task thread. CVEXOTimer owns a reference-counted
 * CVEXORealTimer whose map ties each timer id to a task reference, a pending item id and a once
 * flag. SetTimer pushes an item carrying the real timer and the id; OnTimerTask looks the id up,
 * drops a fired single shot and calls the owner's OnTimer. owner_ and calling_threads_ sit under
 * call_mutex_, so StopTimerCalls can detach the owner and wait for running calls.
 */
#include "base/thread/vexo_timer.h"

#include <algorithm>
#include <vector>

#include "base/log/base_report.h"

// Without the thread-safe flag, lock_ stays null and Lock/Unlock do nothing, so SetTimer's thread
// check is what keeps the map on one thread.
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
  // A task_id of 0 is not cancelled, but the task reference is still dropped; nulling task makes a
  // second Disarm a no-op.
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
  // Released after Unlock, so the task's Release never runs while the map lock is held.
  if (released_task != nullptr) released_task->Release();
  const uint32_t thread_id = CurrentThreadId();
  CVEXOTimer* owner;
  {
    // Reading owner_ and registering this thread in one critical section pairs with
    // StopTimerCalls: either owner_ is already null and nothing is called, or StopTimerCalls sees
    // this thread and waits.
    std::lock_guard<std::mutex> guard(self->call_mutex_);
    owner = self->owner_;
    if (owner == nullptr) return 0;
    self->calling_threads_.push_back(thread_id);
  }
  // The item's closure holds a reference on `self`, so it outlives a
  // component destroyed inside its own OnTimer.
  owner->OnTimer(id);
  {
    std::lock_guard<std::mutex> guard(self->call_mutex_);
    auto& threads = self->calling_threads_;
    threads.erase(std::find(threads.begin(), threads.end(), thread_id));
  }
  self->call_done_.notify_all();
  return 0;
}

CVEXOTimer::CVEXOTimer(bool thread_safe, CVEXOTaskBase* task)
    : real_timer_(new CVEXORealTimer(thread_safe)), task_(task) {
  if (task_ != nullptr) task_->AddRef();
  real_timer_->owner_ = this;
}

CVEXOTimer::~CVEXOTimer() {
  // Calls are stopped before real_timer_ is released; pending items may keep the real timer alive
  // after the component is gone, but they find owner_ null.
  StopTimerCalls();
  real_timer_->Release();
  if (task_ != nullptr) task_->Release();
}

void CVEXOTimer::StopTimerCalls() {
  KillTimer(kAllTimers);
  CVEXORealTimer* rt = real_timer_;
  const uint32_t self = CurrentThreadId();
  std::unique_lock<std::mutex> guard(rt->call_mutex_);
  rt->owner_ = nullptr;
  // The wait ends once every registered thread is the caller itself, so a call from inside OnTimer
  // does not wait for itself.
  rt->call_done_.wait(guard, [rt, self] {
    for (uint32_t id : rt->calling_threads_) {
      if (id != self) return false;
    }
    return true;
  });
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
  // Without a lock, the map may be touched only on the task's own thread.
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
  // !once asks for a repeating item; the returned id is what Disarm later cancels.
  uint32_t task_id = PushDelayTask(task_, closure, interval_ms, !once);
  // This is the entry's own task reference, released by Disarm.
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
  // Entries are killed while task_ still names the old task, and the new task is referenced before
  // the old one is released.
  if (task_ != nullptr) KillTimer(kAllTimers);
  if (task != nullptr) task->AddRef();
  if (task_ != nullptr) task_->Release();
  task_ = task;
}
