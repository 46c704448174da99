// The connection library's shared network task "net" and the posting of
// closures to task threads, held once per process.
//
// The thread pool, the DNS request layer, the name-service requests and the
// HTTP module keep a shared reference for posting (AsyncRun); the network
// probes run their sockets on "net" and register as its users, so that "net"
// stops when the last of them leaves. Any thread may call every operation.
#ifndef VEXO_BASE_THREAD_NET_TASK_HOLDER_H_
#define VEXO_BASE_THREAD_NET_TASK_HOLDER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/thread/queue_runner.h"

class CVEXOTaskBase;
class CVEXOTaskIO;

class QCNetTaskHolder {
 public:
  // Users of "net".
  enum User : uint32_t { kNetDetect = 2, kNetTrace = 8, kNtp = 16 };

  static std::shared_ptr<QCNetTaskHolder> GetInstance();
  QCNetTaskHolder();
  virtual ~QCNetTaskHolder();

  // Creates "net" (idle wait 10 ms, priority 1) on first demand and starts it
  // when it is not running.
  CVEXOTaskIO* GetNetTask();
  void AddUser(uint32_t bits);
  // Stops "net" (waiting for it, unless called on it) when the last user
  // leaves; the task object stays for a later GetNetTask.
  void RemoveUser(uint32_t bits);
  uint32_t user_mask();

  // The shared queue runner; closures it queued that have not run when the
  // holder goes are dropped unrun.
  VEXO::BASE::CVexoQueueRunner* GetQueueRunner() { return &runner_; }
  // Queues `fn` on `task` through the runner; the item's id, or 0 for a null
  // task ("AsyncRun task nullptr").
  uint32_t AsyncRun(std::function<void()> fn, CVEXOTaskBase* task, int priority) {
    return runner_.AsyncRun(std::move(fn), task, priority);
  }

 private:
  std::mutex lock_;
  uint32_t user_mask_ = 0;
  CVEXOTaskIO* net_task_ = nullptr;
  VEXO::BASE::CVexoQueueRunner runner_;
};

#endif  // VEXO_BASE_THREAD_NET_TASK_HOLDER_H_
