// The connection library's pool of task threads.
//
// QCThreadPool (one per process) owns two pools:
// - "object thread" (type 1): hands a whole task thread to one owner at a
//   time (GetTaskBase), who gives it back with DetachTaskBase;
// - "object default" (type 2): runs posted functions on at most 5 threads,
//   choosing an idle thread, a new one, or the one given work longest ago.
// Threads idle longer than the auto-exit time stop by themselves and are
// released on the task thread that called Init. UnInit stops and joins every
// thread of the pools. A thread the pool stopped (auto-exit or UnInit) is
// shut down: posts to it are refused, so an owner that still holds it gets
// an error, never a thread that has gone.
//
// Any thread may call the facade and the pools; each pool guards its lists
// with one mutex. Pool threads call back into their pool from their own
// worker (start, stop, idle).
#ifndef VEXO_BASE_THREAD_THREAD_POOL_H_
#define VEXO_BASE_THREAD_THREAD_POOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread/task_io.h"

class QCNetTaskHolder;
class QCThreadP;

// What every pool thread carries besides its task thread.
class QCPoolTaskEntry {
 public:
  virtual ~QCPoolTaskEntry() = default;
  virtual const char* GetName() const = 0;
  virtual void Stop() = 0;
  virtual bool IsIdle() const = 0;
  virtual CVEXOTaskBase* Task() = 0;

  uint64_t last_assigned = 0;  // monotonic ms, 0: never
  uint64_t idle_since = 0;     // monotonic ms, 0: not idle
  bool owned = false;
  QCThreadP* observer = nullptr;
  uint32_t kind = 0;  // 1 normal, 2 IO
};

class QCThreadP : public std::enable_shared_from_this<QCThreadP> {
 public:
  enum Type { kObjectThread = 1, kObjectDefault = 2 };

  explicit QCThreadP(int type);
  virtual ~QCThreadP();

  void SetMaxThreadCount(uint32_t count);
  void SetAutoExitTime(uint64_t ms);
  // The calling thread's task becomes the owner task, where stopped threads
  // are released.
  void Init();
  // Stops and joins every thread of the pool and releases it.
  void UnInit();

  // "object thread" pool: a started task thread of `kind` (1 normal, 2 IO)
  // handed to the caller with one reference of the caller's own, or null
  // when the pool is full. The caller releases that reference when it no
  // longer posts to the thread, whether or not it handed it back.
  CVEXOTaskBase* GetTaskBase(uint32_t kind);
  // Hands a thread back to the pool (the caller's reference stays the
  // caller's). False for a thread the pool does not hold as working.
  bool DetachTaskBase(CVEXOTaskBase* task);
  // "object default" pool: queues `fn` on a pool thread; the item id, or 0.
  uint32_t PostTask(std::function<void()> fn);

  // Pool-thread callbacks (on the pool thread's worker).
  virtual void OnPoolTaskStart(QCPoolTaskEntry* entry);
  virtual void OnPoolTaskStop(QCPoolTaskEntry* entry);
  // Returns the monotonic tick at which the thread should look again (0:
  // no need).
  virtual uint64_t OnPoolTaskIdle(QCPoolTaskEntry* entry);

  // For tests: the number of threads in each list.
  size_t working_count();
  size_t idle_count();
  size_t released_count();

 private:
  using List = std::vector<QCPoolTaskEntry*>;
  QCPoolTaskEntry* CreateTask(uint32_t kind);
  void AddToTaskBase(List* list, QCPoolTaskEntry* e);
  void MoveToTaskBase(List* from, List* to, QCPoolTaskEntry* e);
  QCPoolTaskEntry* GetAvailableTaskBase();
  void AutoReleasePoolTask(QCPoolTaskEntry* e);

  std::mutex lock_;
  int32_t name_counter_ = 0;
  uint32_t max_threads_ = 15;
  uint64_t auto_exit_ms_ = 60000;
  std::shared_ptr<QCNetTaskHolder> holder_;
  CVEXOTaskBase* owner_task_ = nullptr;
  List working_, idle_, released_;
  int type_;
  bool shutting_down_ = false;
};

class QCThreadPool {
 public:
  static std::shared_ptr<QCThreadPool> GetInstance();
  QCThreadPool();
  virtual ~QCThreadPool();

  // Creates the pools when missing; "object thread" gets `max_threads`,
  // "object default" 5; both get the auto-exit time. Returns 0.
  int Init(uint32_t max_threads, uint64_t auto_exit_ms);
  // As QCThreadP::GetTaskBase: the caller releases the returned reference.
  CVEXOTaskBase* GetTaskBase(uint32_t kind);
  void DetachTaskBase(CVEXOTaskBase* task);
  // 0 and nothing run before Init.
  uint32_t Post(std::function<void()> fn);
  void UnInit();

 private:
  std::mutex lock_;
  std::shared_ptr<QCThreadP> object_thread_;
  std::shared_ptr<QCThreadP> object_default_;
};

#endif  // VEXO_BASE_THREAD_THREAD_POOL_H_
