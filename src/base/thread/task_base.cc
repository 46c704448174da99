/*
 * Implements task threads. Each CVEXOTaskBase owns one worker thread, which runs Runloop. In every
 * pass the worker takes at most one immediate item, normal list before low list, and at most one
 * due delayed item, and runs their closures. PushTask and PushDelayTask wrap a TaskClosure in a
 * TaskItem. Enqueue gives it a unique id under the task's lock and wakes the worker only if the
 * worker is waiting. CancelTask only records an id, and the worker applies it at the start of its
 * next pass. Start and Stop serialize on a separate mutex and join the worker. A task released on
 * its own worker is deleted by a reaper thread once the loop has ended.
 */
#include "base/thread/task_base.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/log/base_report.h"
#include "base/thread/vexo_clock.h"

// ---------------------------------------------------------------------------
// TaskClosure

TaskClosure::TaskClosure(CRefCount* target, void* user_arg, TaskFunction function, CRefCount* param,
                         int32_t* result_out)
    : target_(target),
      user_arg_(user_arg),
      function_(function),
      param_(param),
      result_out_(result_out) {
  // The closure holds its own references to the target and the parameter and drops them in its
  // destructor, so both outlive every queued copy.
  if (target_ != nullptr) target_->AddRef();
  if (param_ != nullptr) param_->AddRef();
}

TaskClosure::TaskClosure(const TaskClosure& other)
    : target_(other.target_),
      user_arg_(other.user_arg_),
      function_(other.function_),
      param_(other.param_),
      result_out_(other.result_out_) {
  if (target_ != nullptr) target_->AddRef();
  if (param_ != nullptr) param_->AddRef();
}

// Takes over the other closure's references by swapping, without touching any count.
TaskClosure::TaskClosure(TaskClosure&& other) noexcept { Swap(other); }

// The parameter is taken by value, so copy and move assignment share one path; the old contents
// end up in `other`, and its destructor releases them.
TaskClosure& TaskClosure::operator=(TaskClosure other) noexcept {
  Swap(other);
  return *this;
}

TaskClosure::~TaskClosure() {
  if (param_ != nullptr) param_->Release();
  if (target_ != nullptr) target_->Release();
}

void TaskClosure::Swap(TaskClosure& other) noexcept {
  std::swap(target_, other.target_);
  std::swap(user_arg_, other.user_arg_);
  std::swap(function_, other.function_);
  std::swap(param_, other.param_);
  std::swap(result_out_, other.result_out_);
}

int32_t TaskClosure::Run() const {
  // The result 9 means nothing ran: the target is missing, or the target reports invalid (a scope
  // holder whose owner is gone), or there is no function. ProcessOnce drops a periodic item that
  // returns 9.
  if (target_ == nullptr || !target_->IsValid() || function_ == nullptr) return 9;
  int32_t result = function_(user_arg_, param_);
  if (result_out_ != nullptr) *result_out_ = result;
  return result;
}

// ---------------------------------------------------------------------------
// Queue

namespace {

// These are the type codes handed to the observer.
constexpr uint32_t kTypeImmediate = 1;
constexpr uint32_t kTypeDelayed = 2;
// Enqueue refuses new items once the id map holds this many entries, reserved id 0 included. This
// also guarantees that IssueId finds a free id.
constexpr size_t kMaxIds = 2147483647;

// kTaken marks an item that is in no list: it is being run, or it was cancelled or already taken.
enum class Where : uint8_t { kNormal, kLow, kDelayed, kTaken };

}  // namespace

struct TaskItem;
using DelayedList = std::multimap<uint64_t, TaskItem*>;

// One queued closure. `next` and `prev` link it into an immediate list. `delayed_pos` is
// meaningful only while `where` is kDelayed.
struct TaskItem {
  TaskItem* next = nullptr;
  TaskItem* prev = nullptr;
  TaskClosure closure;
  bool periodic = false;
  uint64_t interval = 0;
  uint64_t due = 0;
  uint32_t id = 0;
  uint64_t queued_time = 0;
  Where where = Where::kNormal;
  // Lets Unlink erase a delayed item without searching the multimap.
  DelayedList::iterator delayed_pos;
};

// Doubly linked list of items: appended at the tail, taken from the head.
namespace {

struct ItemList {
  TaskItem* head = nullptr;
  TaskItem* tail = nullptr;
  uint32_t count = 0;

  void PushBack(TaskItem* item) {
    item->next = nullptr;
    item->prev = tail;
    if (tail != nullptr) {
      tail->next = item;
    } else {
      head = item;
    }
    tail = item;
    ++count;
  }

  // The item must be in this list. Its links are cleared so that a later PushBack starts clean.
  void Remove(TaskItem* item) {
    if (item->prev != nullptr) {
      item->prev->next = item->next;
    } else {
      head = item->next;
    }
    if (item->next != nullptr) {
      item->next->prev = item->prev;
    } else {
      tail = item->prev;
    }
    item->next = item->prev = nullptr;
    --count;
  }

  TaskItem* PopFront() {
    TaskItem* item = head;
    if (item != nullptr) Remove(item);
    return item;
  }
};

// The info lives on the stack and is valid only during the observer call. Phase 1 is queued, phase
// 2 is started and phase 3 is finished.
void Observe(CVEXOTaskBase* task, TaskObserver observer, uint32_t id, uint32_t type, uint32_t phase,
             uint64_t queued, uint64_t start, uint64_t end) {
  if (observer == nullptr) return;
  TaskObserveInfo info{id, type, phase, queued, start, end};
  observer(task, &info);
}

}  // namespace

struct TaskQueue {
  ItemList normal;
  ItemList low;
  // Sorted by due tick; equal ticks keep their push order (a multimap inserts
  // at the upper end of an equal range).
  DelayedList delayed;
  // Ids recorded by CancelTask and not yet applied; the set folds duplicates into one.
  std::set<uint32_t> cancels;
  // Every id in use, with its item (null for the reserved id 0). A periodic
  // item keeps its id while it runs.
  std::unordered_map<uint32_t, TaskItem*> ids;
  uint32_t next_id = 1;
  // Mirrors of the list sizes, readable without the lock.
  std::atomic<uint32_t> immediate_count{0};
  std::atomic<uint32_t> delayed_count{0};

  // Reserving id 0 keeps IssueId from ever returning it, so 0 can mean failure.
  TaskQueue() { ids.emplace(0, nullptr); }

  // Skips ids in use. With ids {0, 1, 2} and next_id 1, it returns 3 and leaves next_id at 4. When
  // next_id wraps from 4294967295 to 0, the next call skips the reserved 0 and returns 1.
  uint32_t IssueId() {
    while (ids.count(next_id) != 0) ++next_id;
    return next_id++;
  }

  // The multimap keeps items ordered by due tick, so the soonest item is always at begin().
  void InsertDelayed(TaskItem* item) {
    item->where = Where::kDelayed;
    item->delayed_pos = delayed.emplace(item->due, item);
    delayed_count.fetch_add(1, std::memory_order_relaxed);
  }

  void AppendImmediate(TaskItem* item, bool low_priority) {
    item->where = low_priority ? Where::kLow : Where::kNormal;
    (low_priority ? low : normal).PushBack(item);
    immediate_count.fetch_add(1, std::memory_order_relaxed);
  }

  // Takes the item out of whichever list holds it.
  void Unlink(TaskItem* item) {
    // kTaken needs nothing, so unlinking an item twice is harmless.
    switch (item->where) {
      case Where::kNormal:
        normal.Remove(item);
        immediate_count.fetch_sub(1, std::memory_order_relaxed);
        break;
      case Where::kLow:
        low.Remove(item);
        immediate_count.fetch_sub(1, std::memory_order_relaxed);
        break;
      case Where::kDelayed:
        delayed.erase(item->delayed_pos);
        delayed_count.fetch_sub(1, std::memory_order_relaxed);
        break;
      case Where::kTaken:
        break;
    }
    item->where = Where::kTaken;
  }

  // A low-priority item runs only when the normal list is empty. The id is freed at once, so
  // cancelling an immediate item that is already running finds nothing.
  TaskItem* TakeImmediate() {
    TaskItem* item = normal.head != nullptr ? normal.head : low.head;
    if (item == nullptr) return nullptr;
    Unlink(item);
    ids.erase(item->id);
    return item;
  }

  // Looks only at the earliest item. A periodic item keeps its id while it runs, so a cancel
  // during the run can still find it.
  TaskItem* TakeDueDelayed(uint64_t now) {
    if (delayed.empty() || delayed.begin()->first > now) return nullptr;
    TaskItem* item = delayed.begin()->second;
    Unlink(item);
    if (!item->periodic) ids.erase(item->id);
    return item;
  }

  // Applies the recorded cancellations; the removed items go to `dropped`.
  void ApplyCancels(std::vector<TaskItem*>* dropped) {
    for (uint32_t id : cancels) {
      if (id == 0) continue;
      auto it = ids.find(id);
      if (it == ids.end()) continue;
      TaskItem* item = it->second;
      // Erasing the id of a running periodic item (where is kTaken) is what stops its re-arm:
      // ProcessOnce re-arms only while the id still maps to the item.
      ids.erase(it);
      // A periodic item that is running is dropped when it would re-arm.
      if (item != nullptr && item->where != Where::kTaken) {
        Unlink(item);
        dropped->push_back(item);
      }
    }
    cancels.clear();
  }

  // Called only by the destructor. Items are deleted unrun, and deleting them releases their
  // closures' references.
  void DeleteAll() {
    while (TaskItem* item = normal.PopFront()) delete item;
    while (TaskItem* item = low.PopFront()) delete item;
    for (auto& entry : delayed) delete entry.second;
    delayed.clear();
    ids.clear();
  }
};

// ---------------------------------------------------------------------------
// CVEXOTaskBase

CVEXOTaskBase::CVEXOTaskBase(const char* name, uint32_t idle_wait_ms, int32_t priority)
    : priority_(priority), idle_wait_ms_(idle_wait_ms), queue_(new TaskQueue), name_(name) {
  LockInit(&lock_);
  if (name_.length() > 0) {
    BaseReport(kBaseReportNotice, "task", __LINE__, "create a Task[%s]", name_.data());
  } else {
    BaseReport(kBaseReportNotice, "task", __LINE__, "create a Task[unname]");
  }
}

// Same count as CRefCountSafe, except that the object cannot be deleted while its own worker loop
// is still using it.
bool CVEXOTaskBase::Release() {
  if (std::atomic_ref<int32_t>(m_refCount).fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return false;
  }
  if (VexoRunsOnCurrentThread(this)) {
    // The loop still runs on this object: it ends after this pass, and
    // RunloopEntry hands the destruction to another thread.
    reap_after_loop_.store(true);
    // The loop then exits once the immediate lists are empty.
    stop_.store(true);
    return true;
  }
  delete this;
  return true;
}

CVEXOTaskBase::~CVEXOTaskBase() {
  // The worker is joined before the queue is freed, so no pass runs on freed items.
  JoinWorker();
  // A worker that stopped itself still has its record here.
  if (ThreadRecord* record = thread_record_.exchange(nullptr)) ThreadJoin(record, kWaitInfinite);
  if (name_.length() > 0) {
    BaseReport(kBaseReportNotice, "task", __LINE__, "delete a Task[%s][%d]", name_.data(),
               static_cast<int>(last_thread_id_));
  } else {
    BaseReport(kBaseReportNotice, "task", __LINE__, "delete a Task[unname][%d]",
               static_cast<int>(last_thread_id_));
  }
  // Sets every watched event, so a SyncRun still waiting on this task returns.
  ReleaseStopWatchers();
  queue_->DeleteAll();
  delete queue_;
  LockDestroy(&lock_);
}

// Joins the worker for the destructor, without reporting.
void CVEXOTaskBase::JoinWorker() {
  if (thread_record_.load() == nullptr) return;
  // A thread cannot join itself, so on the worker this returns without joining.
  if (thread_id_.load() == CurrentThreadId()) return;
  std::lock_guard<std::mutex> guard(start_stop_mutex_);
  ThreadRecord* record = thread_record_.load();
  // Checked again under the mutex, because a concurrent Stop may already have joined the worker
  // and cleared the record.
  if (record == nullptr) return;
  stop_.store(true);
  Wake();
  ThreadJoin(record, kWaitInfinite);
  thread_record_.store(nullptr);
}

bool CVEXOTaskBase::Start() {
  // On its own worker the task is running by definition; answering without
  // the start/stop lock keeps a Start from inside an item from waiting for a
  // Stop on another thread that is joining this very worker.
  const bool on_worker = thread_id_.load() != 0 && thread_id_.load() == CurrentThreadId();
  std::unique_lock<std::mutex> guard(start_stop_mutex_, std::defer_lock);
  if (!on_worker) guard.lock();
  if (on_worker || thread_record_.load() != nullptr) {
    BaseReport(kBaseReportWarning, "task", __LINE__, "thread[%d] aready started!",
               static_cast<int>(CurrentThreadId()));
    return false;
  }
  // Cleared before the thread exists, so a restarted worker does not see the previous stop.
  stop_.store(false);
  ThreadRecord* record = ThreadCreate(&CVEXOTaskBase::RunloopEntry, this, priority_);
  thread_record_.store(record);
  // The worker waits for its record on the base event whatever its form.
  wake_event_.Set();
  // False only when the thread could not be created.
  return record != nullptr;
}

bool CVEXOTaskBase::Stop() {
  if (thread_record_.load() != nullptr && thread_id_.load() == CurrentThreadId()) {
    // The worker stops itself: it ends after this pass drained the
    // immediate lists; the record stays until the destructor.
    stop_.store(true);
    return true;
  }
  // The mutex keeps a concurrent Start or Stop from racing this join.
  std::lock_guard<std::mutex> guard(start_stop_mutex_);
  ThreadRecord* record = thread_record_.load();
  if (record == nullptr) {
    BaseReport(kBaseReportWarning, "task", __LINE__, "thread[%d] has not started yet!",
               static_cast<int>(CurrentThreadId()));
    return false;
  }
  stop_.store(true);
  Wake();
  ThreadJoin(record, kWaitInfinite);
  thread_record_.store(nullptr);
  return true;
}

// Enqueue reads shut_down_ under the same lock, so no push succeeds once this flag is set; then
// the worker is stopped.
void CVEXOTaskBase::Shutdown() {
  {
    VexoLockGuard guard(&lock_);
    shut_down_ = true;
  }
  if (thread_record_.load() != nullptr) Stop();
}

// False as soon as a stop is requested, even while the worker is still draining.
bool CVEXOTaskBase::IsRunning() const { return thread_record_.load() != nullptr && !stop_.load(); }

// Uses the relaxed mirror counters without the lock, so the answer can be momentarily stale.
bool CVEXOTaskBase::IsIdle() const {
  return !stop_.load() && queue_->immediate_count.load(std::memory_order_relaxed) == 0 &&
         queue_->delayed_count.load(std::memory_order_relaxed) == 0;
}

const char* CVEXOTaskBase::GetName() const { return name_.data() != nullptr ? name_.data() : ""; }

uint32_t CVEXOTaskBase::GetThreadId() const { return thread_id_.load(); }

void CVEXOTaskBase::SetTaskObserver(TaskObserver observer) { observer_.store(observer); }

// Refused when the task is not running. An accepted event is set when the worker ends or the task
// is destroyed.
bool CVEXOTaskBase::WatchStop(EventHandle event) {
  VexoLockGuard guard(&lock_);
  if (!IsRunning()) return false;
  stop_watchers_.push_back(event);
  return true;
}

void CVEXOTaskBase::UnwatchStop(EventHandle event) {
  VexoLockGuard guard(&lock_);
  auto it = std::find(stop_watchers_.begin(), stop_watchers_.end(), event);
  if (it != stop_watchers_.end()) stop_watchers_.erase(it);
}

void CVEXOTaskBase::ReleaseStopWatchers() {
  VexoLockGuard guard(&lock_);
  for (EventHandle event : stop_watchers_) EventSet(event);
  stop_watchers_.clear();
}

bool CVEXOTaskBase::ImmediateListsEmpty() const {
  return queue_->immediate_count.load(std::memory_order_relaxed) == 0;
}

// One pass: apply pending cancels, run at most one immediate item, then at most one due delayed
// item. The lock is held only while taking items, never while a closure runs, so closures may post
// to or cancel on this task.
bool CVEXOTaskBase::ProcessOnce() {
  VEXO_DCHECK_RUN_ON(this);
  // Read once per pass, so a delayed item that falls due while the immediate item runs waits for
  // the next pass.
  const uint64_t now = GetMonotonicMs();
  std::vector<TaskItem*> dropped;
  TaskItem* immediate = nullptr;
  {
    VexoLockGuard guard(&lock_);
    if (!queue_->cancels.empty()) queue_->ApplyCancels(&dropped);
    immediate = queue_->TakeImmediate();
  }
  // Deleted outside the lock, since freeing a closure may run destructors that take this lock, for
  // example by posting.
  for (TaskItem* item : dropped) delete item;

  bool ran = false;
  if (immediate != nullptr) {
    TaskObserver observer = observer_.load();
    uint64_t start = GetSystemTimeMs();
    Observe(this, observer, immediate->id, kTypeImmediate, 2, immediate->queued_time, start, 0);
    immediate->closure.Run();
    uint64_t end = GetSystemTimeMs();
    // The observer is loaded again, so a change made by the closure applies to the finish report.
    Observe(this, observer_.load(), immediate->id, kTypeImmediate, 3, immediate->queued_time, start,
            end);
    delete immediate;
    ran = true;
  }

  TaskItem* delayed = nullptr;
  {
    VexoLockGuard guard(&lock_);
    delayed = queue_->TakeDueDelayed(now);
  }
  if (delayed != nullptr) {
    TaskObserver observer = observer_.load();
    uint64_t start = GetSystemTimeMs();
    Observe(this, observer, delayed->id, kTypeDelayed, 2, delayed->queued_time, start, 0);
    int32_t result = delayed->closure.Run();
    uint64_t end = GetSystemTimeMs();
    Observe(this, observer_.load(), delayed->id, kTypeDelayed, 3, delayed->queued_time, start, end);
    ran = true;
    if (!delayed->periodic) {
      delete delayed;
    } else if (result == 9) {
      BaseReport(kBaseReportError, "task", __LINE__,
                 "object is not valid anymore for task[%d], just remove it! please call "
                 "CancelTask when object destroyed....",
                 static_cast<int>(delayed->id));
      {
        VexoLockGuard guard(&lock_);
        auto it = queue_->ids.find(delayed->id);
        // The id is erased only while it still names this item.
        if (it != queue_->ids.end() && it->second == delayed) queue_->ids.erase(it);
      }
      delete delayed;
    } else {
      // The next run is measured from the end of this one.
      delayed->due = GetMonotonicMs() + delayed->interval;
      delayed->queued_time = GetSystemTimeMs();
      bool rearmed = false;
      {
        VexoLockGuard guard(&lock_);
        auto it = queue_->ids.find(delayed->id);
        // A missing id means the item was cancelled while it ran, so it is deleted instead of
        // re-armed.
        if (it != queue_->ids.end() && it->second == delayed) {
          queue_->InsertDelayed(delayed);
          rearmed = true;
        }
      }
      if (!rearmed) delete delayed;
    }
  }
  return ran;
}

void CVEXOTaskBase::SetNextTaskId(uint32_t next_id) {
  VexoLockGuard guard(&lock_);
  // IssueId still skips ids in use, so setting a taken or zero value never yields a duplicate.
  queue_->next_id = next_id;
}

void CVEXOTaskBase::OnThreadStart() { VEXO_DCHECK_RUN_ON(this); }

void CVEXOTaskBase::OnThreadStop() {
  VEXO_DCHECK_RUN_ON(this);
  BaseReport(kBaseReportNotice, "task", __LINE__, "thread %s stop", GetName());
}

void CVEXOTaskBase::OnIdle() { VEXO_DCHECK_RUN_ON(this); }

void CVEXOTaskBase::RunloopEntry(void* arg) {
  auto* task = static_cast<CVEXOTaskBase*>(arg);
  task->Runloop();
  // A task that was not released on its own worker is deleted elsewhere; the thread just ends.
  if (!task->reap_after_loop_.load()) return;
  // Nothing on this thread touches the task after this point: the reaper
  // joins this thread before it destroys the task.
  ThreadRecord* reaper = ThreadCreate(&CVEXOTaskBase::ReapEntry, task, 1);
  // Without a reaper nobody deletes the task.
  if (reaper == nullptr) {
    BaseReport(kBaseReportError, "task", __LINE__, "task[%s] released on its worker is leaked!",
               task->GetName());
    return;
  }
  ThreadJoin(reaper, 0);  // hands the reaper's record to the reaper
}

// The destructor's JoinWorker joins the old worker, which by then only returns from RunloopEntry.
void CVEXOTaskBase::ReapEntry(void* arg) { delete static_cast<CVEXOTaskBase*>(arg); }

void CVEXOTaskBase::Runloop() {
  BaseReport(kBaseReportNotice, "task", __LINE__, "enter Runloop");
  // The worker may start before Start() stored its record.
  while (thread_record_.load() == nullptr) wake_event_.Wait(idle_wait_ms_);

  // On failure the worker leaves without setting thread_id_ and frees any SyncRun waiters.
  if (SetThreadLocal(kThreadKeyTask, this) != 0 ||
      (name_.length() > 0 && SetThreadName(name_.data()) != 0)) {
    BaseReport(kBaseReportError, "task", __LINE__, "thread[%d] stop exceptly!",
               static_cast<int>(CurrentThreadId()));
    ReleaseStopWatchers();
    return;
  }
  thread_id_.store(CurrentThreadId());
  last_thread_id_ = thread_id_.load();
  OnThreadStart();
  // Registers for clock changes; OnClockChanged wakes the wait so that deadlines are recomputed.
  vexo::platform::AddClockWaiter(this);

  for (;;) {
    bool idle = IsIdle();
    if (idle) {
      // The idle wakeup request is one-shot: it is cleared at every idle moment, and OnIdle may
      // request a new one.
      idle_wake_tick_ = 0;
      OnIdle();
    }
    // A stop drains the immediate lists first; delayed items still pending are left for the
    // destructor.
    if (stop_.load() && ImmediateListsEmpty()) break;
    // After work, the next pass starts at once without sleeping.
    if (ProcessOnce()) continue;
    // A pass that emptied the queue (cancellations) gives the idle hook its
    // turn before the worker sleeps.
    if (!idle && IsIdle()) continue;
    WaitStep();
  }

  vexo::platform::RemoveClockWaiter(this);
  BaseReport(kBaseReportNotice, "task", __LINE__, "thread %s will stop", GetName());
  OnThreadStop();
  SetThreadLocal(kThreadKeyTask, nullptr);
  thread_id_.store(0);
  ReleaseStopWatchers();
}

void CVEXOTaskBase::WaitStep() {
  // Posters test `waiting_` after they queued; setting it before looking at
  // the queue means a push is either seen here or followed by a Wake().
  waiting_.store(true);
  // A pending stop counts as work, so the loop checks for exit without sleeping.
  bool has_work = stop_.load();
  uint64_t deadline = UINT64_MAX;
  {
    VexoLockGuard guard(&lock_);
    if (queue_->immediate_count.load(std::memory_order_relaxed) != 0 || !queue_->cancels.empty()) {
      has_work = true;
    } else if (!queue_->delayed.empty()) {
      deadline = queue_->delayed.begin()->first;
    }
  }
  if (!has_work) {
    if (idle_wake_tick_ != 0 && IsIdle()) deadline = std::min(deadline, idle_wake_tick_);
    // RealWaitMs turns the deadline tick into a wait; a result of 0 means it is already due, so
    // the worker does not sleep.
    int64_t timeout = deadline == UINT64_MAX ? -1 : GetBaseClock().RealWaitMs(deadline);
    if (timeout != 0) WaitForWork(timeout);
  }
  waiting_.store(false);
}

void CVEXOTaskBase::WaitForWork(int64_t timeout_ms) {
  VEXO_DCHECK_RUN_ON(this);
  wake_event_.Wait(timeout_ms);
}

void CVEXOTaskBase::Wake() { wake_event_.Set(); }

// Posters set the event only while the worker is in WaitStep; at other times the worker sees the
// new item in its next pass.
void CVEXOTaskBase::NotifyWork() {
  if (waiting_.load()) Wake();
}

void CVEXOTaskBase::OnClockChanged() { Wake(); }

// Keeps the earliest request, with 0 meaning none. A request for 5000 followed by one for 4000
// leaves 4000.
void CVEXOTaskBase::RequestIdleWakeup(uint64_t tick_ms) {
  VEXO_DCHECK_RUN_ON(this);
  idle_wake_tick_ = idle_wake_tick_ == 0 ? tick_ms : std::min(idle_wake_tick_, tick_ms);
}

// Queues the item, or deletes it and returns 0. The task owns the item from this call on.
uint32_t CVEXOTaskBase::Enqueue(TaskItem* item, bool delayed, bool low_priority) {
  uint32_t id = 0;
  bool shut_down = false;
  // Read before the item is queued: from then on the worker may run and free it.
  const uint64_t queued_time = item->queued_time;
  {
    VexoLockGuard guard(&lock_);
    TaskQueue* q = queue_;
    shut_down = shut_down_;
    // Both refusals (shut down, id map full) leave id at 0.
    if (!shut_down && q->ids.size() < kMaxIds) {
      id = q->IssueId();
      item->id = id;
      if (delayed) {
        q->InsertDelayed(item);
      } else {
        q->AppendImmediate(item, low_priority);
      }
      q->ids.emplace(id, item);
    }
  }
  // Deleting the refused item drops its closure's references.
  if (id == 0) {
    if (shut_down) {
      BaseReport(kBaseReportError, "task", __LINE__, "push to a shut down task[%s]!", GetName());
    } else {
      BaseReport(kBaseReportError, "task", __LINE__, "not enough space to place more task!");
    }
    delete item;
    return 0;
  }
  NotifyWork();
  // Outside the lock: the observer may wait for threads that push here too.
  Observe(this, observer_.load(), id, delayed ? kTypeDelayed : kTypeImmediate, 1, queued_time, 0,
          0);
  return id;
}

// ---------------------------------------------------------------------------
// Free functions

uint32_t PushTask(CVEXOTaskBase* task, const TaskClosure& closure, int32_t priority) {
  if (task == nullptr) {
    BaseReport(kBaseReportError, "task", __LINE__, "push task illegal argument!");
    return 0;
  }
  // The closure is copied into the item, so it takes its own references and the caller's closure
  // stays intact.
  auto* item = new TaskItem;
  item->closure = closure;
  item->queued_time = GetSystemTimeMs();
  // Only priority 1 selects the low-priority list; every other value goes to the normal list.
  return task->Enqueue(item, false, priority == 1);
}

uint32_t PushDelayTask(CVEXOTaskBase* task, const TaskClosure& closure, uint64_t delay_ms,
                       bool periodic) {
  if (task == nullptr) {
    BaseReport(kBaseReportError, "task", __LINE__, "push delay illegal argument!");
    return 0;
  }
  auto* item = new TaskItem;
  item->closure = closure;
  item->periodic = periodic;
  item->interval = delay_ms;
  // The due tick is on the monotonic clock. A periodic item reuses delay_ms as its interval for
  // every later run.
  item->due = GetMonotonicMs() + delay_ms;
  item->queued_time = GetSystemTimeMs();
  return task->Enqueue(item, true, false);
}

// Returns true for any non-null task and nonzero id, whether or not such an item exists. Unknown
// or already finished ids are ignored when the worker applies the cancel.
bool CancelTask(CVEXOTaskBase* task, uint32_t task_id) {
  if (task == nullptr || task_id == 0) {
    BaseReport(kBaseReportError, "task", __LINE__, "cancel task illegal argument!");
    return false;
  }
  {
    VexoLockGuard guard(&task->lock_);
    task->queue_->cancels.insert(task_id);
  }
  // Wakes a sleeping worker so that the cancel is applied, and its item freed, without waiting for
  // a deadline.
  task->NotifyWork();
  return true;
}

CVEXOTaskBase* GetCurrentTaskBase() {
  return static_cast<CVEXOTaskBase*>(GetThreadLocal(kThreadKeyTask));
}

bool VexoRunsOnCurrentThread(const CVEXOTaskBase* task) {
  if (task == nullptr) return false;
  const uint32_t worker = task->GetThreadId();
  // A thread id of 0 means no worker, so this is false for a task that is stopped or not yet
  // started.
  return worker != 0 && worker == CurrentThreadId();
}
