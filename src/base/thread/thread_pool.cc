/*
 * Keeps pools of task threads. QCThreadP hands out plain or IO workers from working, idle and
 * released lists kept under one mutex. QCThreadPool holds two of them: one whose tasks callers own
 * through GetTaskBase and DetachTaskBase, and a default one that Post spreads closures over. Each
 * worker reports its idle turns through OnPoolTaskIdle, which moves it to idle and, past the
 * auto-exit time, to released and shuts it down. Its stop hook then posts AutoReleasePoolTask to
 * the Init thread's task. Lines logged under a pool lock are held per thread until the outermost
 * lock is left.
 */
#include "base/thread/thread_pool.h"

#include <algorithm>
#include <cstdarg>
#include <string>

#include "base/log/conn_log.h"
#include "base/strings/format_string.h"
#include "base/thread/net_task_holder.h"
#include "base/thread/vexo_clock.h"
#include "base/thread/vexo_thread.h"

namespace {

constexpr char kTag[] = "ThreadPool";

#define POOL_LOG(level, ...) PoolLog(level, "QCThreadP", __LINE__, __VA_ARGS__)
#define TASK_LOG(level, ...) PoolLog(level, "QCThreadPBase", __LINE__, __VA_ARGS__)

constexpr int kLogError = kConnLogError;
constexpr int kLogInfo = kConnLogInfo;
constexpr int kLogWarning = kConnLogWarning;

// Lines the pool writes while its lock is held wait on the writing thread
// until the lock is left: the logger may block while its queue is full, and
// whatever drains that queue must never wait for the pool.
struct DeferredLine {
  int level;
  const char* module;
  int line;
  std::string text;
};
// Count of PoolLockGuards held on this thread, for example those of two pools. Lines are deferred
// while it is above zero.
thread_local int t_pool_lock_depth = 0;
// Allocated by the first deferred line and freed by the outermost guard once it has written them.
thread_local std::vector<DeferredLine>* t_deferred_lines = nullptr;

void PoolLog(int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void PoolLog(int level, const char* module, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  if (t_pool_lock_depth > 0) {
    if (t_deferred_lines == nullptr) t_deferred_lines = new std::vector<DeferredLine>;
    t_deferred_lines->push_back(DeferredLine{level, module, line, std::move(text)});
    return;
  }
  ConnLog(level, module, kTag, line, text);
}

// The pool's lock; the lines written under it go out when it is left.
class PoolLockGuard {
 public:
  explicit PoolLockGuard(std::mutex& mutex) : mutex_(mutex) {
    mutex_.lock();
    ++t_pool_lock_depth;
  }
  ~PoolLockGuard() {
    mutex_.unlock();
    // Unlocks first, so the held lines are written with no pool lock held. Inner guards leave the
    // flushing to the outermost one.
    if (--t_pool_lock_depth > 0 || t_deferred_lines == nullptr) return;
    // Detached before writing so that a line logged during the flush goes straight out (depth is
    // zero) instead of into the vector being walked.
    std::unique_ptr<std::vector<DeferredLine>> lines(t_deferred_lines);
    t_deferred_lines = nullptr;
    for (const DeferredLine& l : *lines) {
      ConnLog(l.level, l.module, kTag, l.line, l.text);
    }
  }
  PoolLockGuard(const PoolLockGuard&) = delete;
  PoolLockGuard& operator=(const PoolLockGuard&) = delete;

 private:
  std::mutex& mutex_;
};

class CThreadPoolTask : public CVEXOTaskBase, public QCPoolTaskEntry {
 public:
  // Idle wait of 10 ms and priority 1. Kind 1 is what GetTaskBase matches for a plain task.
  explicit CThreadPoolTask(const char* name) : CVEXOTaskBase(name, 10, 1) { kind = 1; }

  const char* GetName() const override { return CVEXOTaskBase::GetName(); }
  // A pool task is shut down for good, so later posts from holders that still keep it are refused.
  void Stop() override { CVEXOTaskBase::Shutdown(); }
  bool IsIdle() const override { return CVEXOTaskBase::IsIdle(); }
  CVEXOTaskBase* Task() override { return this; }

  void OnThreadStart() override {
    TASK_LOG(kLogInfo, "task base start");
    CVEXOTaskBase::OnThreadStart();
    if (observer != nullptr) observer->OnPoolTaskStart(this);
  }
  void OnThreadStop() override {
    TASK_LOG(kLogInfo, "task base stop");
    if (observer != nullptr) observer->OnPoolTaskStop(this);
  }
  void OnIdle() override {
    if (observer == nullptr) return;
    // A non-zero tick asks for one more idle turn at that clock time, so the auto-exit check runs
    // even if nothing is posted.
    if (uint64_t tick = observer->OnPoolTaskIdle(this)) RequestIdleWakeup(tick);
  }

 protected:
  // Joins the worker before the overridden hooks are destroyed, as the base class requires.
  ~CThreadPoolTask() override { JoinWorker(); }
};

class CThreadPoolIOTask : public CVEXOTaskIO, public QCPoolTaskEntry {
 public:
  // Kind 2 marks an IO task.
  explicit CThreadPoolIOTask(const char* name) : CVEXOTaskIO(name, 10, 1) { kind = 2; }

  const char* GetName() const override { return CVEXOTaskBase::GetName(); }
  void Stop() override {
    TASK_LOG(kLogInfo, "stop thread:%s", GetName());
    CVEXOTaskBase::Shutdown();
  }
  bool IsIdle() const override { return CVEXOTaskBase::IsIdle(); }
  CVEXOTaskBase* Task() override { return this; }

  void OnThreadStart() override {
    TASK_LOG(kLogInfo, "iotask start");
    CVEXOTaskIO::OnThreadStart();
    if (observer != nullptr) observer->OnPoolTaskStart(this);
  }
  void OnThreadStop() override {
    TASK_LOG(kLogInfo, "iotask stop");
    if (observer != nullptr) observer->OnPoolTaskStop(this);
  }
  void OnIdle() override {
    if (observer == nullptr) return;
    if (uint64_t tick = observer->OnPoolTaskIdle(this)) RequestIdleWakeup(tick);
  }

 protected:
  ~CThreadPoolIOTask() override {
    TASK_LOG(kLogInfo, "destroy CThreadPoolIOTask");
    JoinWorker();
  }
};

// Callers check Contains first, because Erase needs the entry to be present in the list.
bool Contains(const std::vector<QCPoolTaskEntry*>& list, QCPoolTaskEntry* e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

void Erase(std::vector<QCPoolTaskEntry*>* list, QCPoolTaskEntry* e) {
  list->erase(std::find(list->begin(), list->end(), e));
}

}  // namespace

// Every pool posts through the one shared net task holder.
QCThreadP::QCThreadP(int type) : holder_(QCNetTaskHolder::GetInstance()), type_(type) {}

QCThreadP::~QCThreadP() { UnInit(); }

void QCThreadP::SetMaxThreadCount(uint32_t count) {
  POOL_LOG(kLogInfo, "set max thread count:%d", static_cast<int>(count));
  PoolLockGuard guard(lock_);
  max_threads_ = count;
}

void QCThreadP::SetAutoExitTime(uint64_t ms) {
  POOL_LOG(kLogInfo, "set thread auto exit in %d ms", static_cast<int>(ms));
  PoolLockGuard guard(lock_);
  auto_exit_ms_ = ms;
}

void QCThreadP::Init() {
  POOL_LOG(kLogInfo, "Init");
  PoolLockGuard guard(lock_);
  owner_task_ = GetCurrentTaskBase();
  shutting_down_ = false;
}

void QCThreadP::UnInit() {
  POOL_LOG(kLogInfo, "UnInit");
  // The lists are emptied under the lock, and shutting_down_ makes the stop hooks skip posting a
  // release, because this loop releases every entry itself.
  List all;
  {
    PoolLockGuard guard(lock_);
    shutting_down_ = true;
    for (List* l : {&working_, &idle_, &released_}) {
      all.insert(all.end(), l->begin(), l->end());
      l->clear();
    }
  }
  // Outside the lock: a stopping thread calls back into the pool.
  for (QCPoolTaskEntry* e : all) {
    CVEXOTaskBase* task = e->Task();
    task->Shutdown();
    task->Release();  // an owner's reference keeps it until the owner lets go
  }
}

// Both kinds draw from one counter, so names run base_1, io_2, base_3 and so on. Any kind other
// than 2 gives a plain task. The worker is not started here, and callers hold the lock.
QCPoolTaskEntry* QCThreadP::CreateTask(uint32_t kind) {
  char name[32];
  QCPoolTaskEntry* e;
  if (kind == 2) {
    std::snprintf(name, sizeof(name), "io_%d", ++name_counter_);
    e = new CThreadPoolIOTask(name);
  } else {
    std::snprintf(name, sizeof(name), "base_%d", ++name_counter_);
    e = new CThreadPoolTask(name);
  }
  e->observer = this;
  return e;
}

// A duplicate is logged and leaves the list unchanged.
void QCThreadP::AddToTaskBase(List* list, QCPoolTaskEntry* e) {
  if (Contains(*list, e)) {
    POOL_LOG(kLogError, "AddToTaskBase. name:%s", e->GetName());
    return;
  }
  list->push_back(e);
}

// An entry missing from `from` is still appended to `to`. One already in `to` is logged and not
// added twice.
void QCThreadP::MoveToTaskBase(List* from, List* to, QCPoolTaskEntry* e) {
  if (Contains(*from, e)) {
    Erase(from, e);
  } else {
    POOL_LOG(kLogError, "MoveToTaskBase failed. not find src name:%s", e->GetName());
  }
  if (Contains(*to, e)) {
    POOL_LOG(kLogError, "MoveToTaskBase failed. find in dest name:%s", e->GetName());
    return;
  }
  to->push_back(e);
}

// Search order is: an idle task of this kind, then an unowned working one of this kind, then a new
// one. For example, with max 4, three working and one idle of the other kind, the total is 4,
// which is not below 4, so the result is null.
CVEXOTaskBase* QCThreadP::GetTaskBase(uint32_t kind) {
  POOL_LOG(kLogInfo, "get task base type:%d(1:normal,2:io)", static_cast<int>(kind));
  PoolLockGuard guard(lock_);
  QCPoolTaskEntry* found = nullptr;
  for (QCPoolTaskEntry* e : idle_) {
    if (e->kind == kind) {
      found = e;
      break;
    }
  }
  if (found != nullptr) {
    MoveToTaskBase(&idle_, &working_, found);
    POOL_LOG(kLogInfo, "get task in idle");
  } else {
    for (QCPoolTaskEntry* e : working_) {
      if (e->kind == kind && !e->owned) {
        found = e;
        POOL_LOG(kLogInfo, "get task in work no owner");
        break;
      }
    }
  }
  if (found == nullptr) {
    // Released tasks do not count toward the limit.
    if (working_.size() + idle_.size() < max_threads_) {
      found = CreateTask(kind);
      AddToTaskBase(&working_, found);
      POOL_LOG(kLogInfo, "create new task");
    } else {
      POOL_LOG(kLogError, "thread pool is full");
      POOL_LOG(kLogError, "get task failed");
      return nullptr;
    }
  }
  // owned keeps the task out of the idle list until DetachTaskBase clears it. The caller also gets
  // a reference of its own.
  found->idle_since = 0;
  found->owned = true;
  CVEXOTaskBase* task = found->Task();
  if (!task->IsRunning()) task->Start();
  POOL_LOG(kLogInfo, "GetTaskBase. task:%p  name:%s", static_cast<void*>(task), found->GetName());
  task->AddRef();  // the caller's
  return task;
}

bool QCThreadP::DetachTaskBase(CVEXOTaskBase* task) {
  PoolLockGuard guard(lock_);
  QCPoolTaskEntry* entry = nullptr;
  // Only the working list is searched, since an owned task is never moved to idle.
  for (QCPoolTaskEntry* e : working_) {
    if (e->Task() == task) {
      entry = e;
      break;
    }
  }
  // Only a task the pool still holds is read: one handed back after the pool
  // shut down has been stopped and freed with it.
  const char* name = entry != nullptr ? entry->GetName() : "";
  POOL_LOG(kLogInfo, "DetachTaskBase. task:%p, name:%s", static_cast<void*>(task), name);
  if (entry == nullptr) {
    POOL_LOG(kLogError, "DetachTaskBase. task:%p, name:%s", static_cast<void*>(task), name);
    return false;
  }
  entry->owned = false;
  // The thread may be asleep with nothing queued: one empty item gives it
  // the idle turn that moves it to the idle list.
  holder_->AsyncRun([] {}, task, 2);
  return true;
}

// Called with the lock held. The order is: the front idle entry, then a new plain task while
// working is under the limit, then the working task with the oldest last_assigned.
QCPoolTaskEntry* QCThreadP::GetAvailableTaskBase() {
  QCPoolTaskEntry* found = nullptr;
  if (!idle_.empty()) {
    found = idle_.front();
    MoveToTaskBase(&idle_, &working_, found);
    POOL_LOG(kLogInfo, "get idle taskbase");
  } else if (working_.size() < max_threads_) {
    found = CreateTask(1);
    AddToTaskBase(&working_, found);
    POOL_LOG(kLogInfo, "create new taskbase");
  } else if (!working_.empty()) {
    // The smallest stamp wins. With stamps 500 and 900, the 500 entry gets the item.
    found = *std::min_element(
        working_.begin(), working_.end(),
        [](QCPoolTaskEntry* a, QCPoolTaskEntry* b) { return a->last_assigned < b->last_assigned; });
    POOL_LOG(kLogInfo, "get recent worked taskbase");
  } else {
    POOL_LOG(kLogError, "find avalible taskbase failed.");
    return nullptr;
  }
  found->idle_since = 0;
  // The stamp orders later choices among working tasks when the pool is full.
  found->last_assigned = GetMonotonicMs();
  CVEXOTaskBase* task = found->Task();
  if (!task->IsRunning()) task->Start();
  POOL_LOG(kLogInfo, "get avalible taskbase. task:%p, name:%s", static_cast<void*>(task),
           found->GetName());
  return found;
}

uint32_t QCThreadP::PostTask(std::function<void()> fn) {
  if (!holder_) return 0;
  // The lock is held through AsyncRun, so the worker's idle check, which takes the same lock,
  // already sees the item queued.
  PoolLockGuard guard(lock_);
  QCPoolTaskEntry* e = GetAvailableTaskBase();
  return holder_->AsyncRun(std::move(fn), e != nullptr ? e->Task() : nullptr, 2);
}

void QCThreadP::OnPoolTaskStart(QCPoolTaskEntry* entry) {
  VEXO_DCHECK_RUN_ON(entry->Task());
  POOL_LOG(kLogInfo, "OnPoolTaskStart");
}

void QCThreadP::OnPoolTaskStop(QCPoolTaskEntry* entry) {
  VEXO_DCHECK_RUN_ON(entry->Task());
  POOL_LOG(kLogInfo, "OnPoolTaskStop. name:%s", entry->GetName());
  // Runs on the ending worker. Unless the pool is shutting down, it posts the final release to the
  // thread whose task called Init.
  CVEXOTaskBase* owner;
  {
    PoolLockGuard guard(lock_);
    if (shutting_down_) return;  // UnInit joins and releases it
    owner = owner_task_;
  }
  // The weak pointer keeps a pool destroyed in the meantime from being touched. weak_from_this is
  // empty unless the pool is owned by a shared_ptr.
  std::weak_ptr<QCThreadP> weak = weak_from_this();
  holder_->AsyncRun(
      [weak, entry] {
        if (auto self = weak.lock()) self->AutoReleasePoolTask(entry);
      },
      owner, 2);
}

// Returns the clock tick for the next idle turn, or 0 for none. For example, with auto_exit_ms_
// 30000 and idle_since 1000 it asks for 31001. At that turn 30001 > 30000, so the task is shut
// down.
uint64_t QCThreadP::OnPoolTaskIdle(QCPoolTaskEntry* e) {
  VEXO_DCHECK_RUN_ON(e->Task());
  PoolLockGuard guard(lock_);
  // An owned task of the object-thread pool stays working however long it idles.
  if (type_ == kObjectThread && e->owned) return 0;
  const uint64_t now = GetMonotonicMs();
  if (Contains(idle_, e)) {
    // now >= idle_since keeps the unsigned subtraction from wrapping.
    if (e->idle_since != 0 && now >= e->idle_since && now - e->idle_since > auto_exit_ms_) {
      POOL_LOG(kLogInfo, "auto stop pool task");
      MoveToTaskBase(&idle_, &released_, e);
      // Once the worker ends, OnPoolTaskStop posts AutoReleasePoolTask for this entry.
      e->Stop();
      return 0;
    }
    if (e->idle_since == 0) e->idle_since = now;
    return e->idle_since + auto_exit_ms_ + 1;
  }
  if (Contains(working_, e)) {
    // The object-thread pool moves an unowned task to idle even if items are queued. The default
    // pool waits until all of the task's lists are empty.
    if (type_ == kObjectThread) {
      POOL_LOG(kLogInfo, "move thread pool task to idle list");
    } else if (!e->IsIdle()) {
      POOL_LOG(kLogWarning, "still working, skipped");
      return 0;
    } else {
      POOL_LOG(kLogInfo, "move default pool task to idle list");
    }
    MoveToTaskBase(&working_, &idle_, e);
    // This starts the auto-exit countdown.
    e->idle_since = now;
    return e->idle_since + auto_exit_ms_ + 1;
  }
  return 0;
}

// Runs on the owner task. An entry already taken by UnInit is no longer in released, so it is only
// logged.
void QCThreadP::AutoReleasePoolTask(QCPoolTaskEntry* e) {
  {
    PoolLockGuard guard(lock_);
    VEXO_DCHECK_RUN_ON(owner_task_);
    if (!Contains(released_, e)) {
      POOL_LOG(kLogError, "AutoReleasePoolTask not find ");
      return;
    }
    Erase(&released_, e);
  }
  POOL_LOG(kLogInfo, "AutoReleasePoolTask. task:%p, name:%s", static_cast<void*>(e->Task()),
           e->GetName());
  e->Task()->Release();  // waits for the already ending thread
  POOL_LOG(kLogInfo, "AutoReleasePoolTask ok");
}

size_t QCThreadP::working_count() {
  PoolLockGuard guard(lock_);
  return working_.size();
}
size_t QCThreadP::idle_count() {
  PoolLockGuard guard(lock_);
  return idle_.size();
}
size_t QCThreadP::released_count() {
  PoolLockGuard guard(lock_);
  return released_.size();
}

// Built once on first use; C++ makes the initialisation of a local static thread-safe.
std::shared_ptr<QCThreadPool> QCThreadPool::GetInstance() {
  static std::shared_ptr<QCThreadPool> instance = std::make_shared<QCThreadPool>();
  return instance;
}

QCThreadPool::QCThreadPool() = default;
QCThreadPool::~QCThreadPool() { UnInit(); }

// Creates the two pools only on the first call. Later calls reuse them, reapply the limits and
// make the calling thread's task the owner again. It always returns 0.
int QCThreadPool::Init(uint32_t max_threads, uint64_t auto_exit_ms) {
  std::shared_ptr<QCThreadP> a, b;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!object_thread_) object_thread_ = std::make_shared<QCThreadP>(QCThreadP::kObjectThread);
    if (!object_default_) object_default_ = std::make_shared<QCThreadP>(QCThreadP::kObjectDefault);
    a = object_thread_;
    b = object_default_;
  }
  a->SetMaxThreadCount(max_threads);
  // The default pool is capped at five threads whatever max_threads is.
  b->SetMaxThreadCount(5);
  a->SetAutoExitTime(auto_exit_ms);
  b->SetAutoExitTime(auto_exit_ms);
  a->Init();
  b->Init();
  return 0;
}

// Owned tasks come from the object-thread pool, while Post uses the default pool.
CVEXOTaskBase* QCThreadPool::GetTaskBase(uint32_t kind) {
  std::shared_ptr<QCThreadP> p;
  {
    std::lock_guard<std::mutex> guard(lock_);
    p = object_thread_;
  }
  return p ? p->GetTaskBase(kind) : nullptr;
}

void QCThreadPool::DetachTaskBase(CVEXOTaskBase* task) {
  std::shared_ptr<QCThreadP> p;
  {
    std::lock_guard<std::mutex> guard(lock_);
    p = object_thread_;
  }
  if (p) p->DetachTaskBase(task);
}

uint32_t QCThreadPool::Post(std::function<void()> fn) {
  std::shared_ptr<QCThreadP> p;
  {
    std::lock_guard<std::mutex> guard(lock_);
    p = object_default_;
  }
  return p ? p->PostTask(std::move(fn)) : 0;
}

// The pools stay allocated, so a later Init clears shutting_down_ and reuses them.
void QCThreadPool::UnInit() {
  std::shared_ptr<QCThreadP> a, b;
  {
    std::lock_guard<std::mutex> guard(lock_);
    a = object_thread_;
    b = object_default_;
  }
  if (a) a->UnInit();
  if (b) b->UnInit();
}
