// CTaskQueue: a worker thread with a FIFO of tasks. Tasks run one at a time,
// in posting order, on the worker. At most 16 tasks wait for the blocking
// posts (PostTask, PostCall, SendCall): a 17th waits for room without
// time-out. SendTask and PostDataTask never wait for room, so they can raise
// the pending count above 16. Steady state allocates nothing: task nodes are
// recycled through a pool and freed only when the queue stops.
//
// States: stopped (2, a new queue) -> Start -> running (0) -> Stop ->
// stopping (1: posts refused, pending tasks still run) -> stopped (2).
// A queue that is not running refuses every post with -1; a thread that
// cannot be created leaves the queue stopped, so posts are refused.
//
// Thread rules: any thread may post; only the worker runs tasks. Start and
// Stop belong to the owner. The waiting calls (SendTask, SendCall, Stop, and
// a blocking post to a full queue) are refused with -1 and an error line on
// the worker itself, where they would wait for themselves. Code that must
// run on the worker states it with VEXO_DCHECK_RUN_ON(&queue).
#ifndef VEXO_COMP_CORE_TASK_QUEUE_H_
#define VEXO_COMP_CORE_TASK_QUEUE_H_

#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "comp/core/data_buffer.h"
#include "comp/core/engine_callback.h"
#include "comp/core/engine_thread.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_obj.h"
#include "platform/event.h"

namespace AVE {

class CTaskQueue {
 public:
  enum State : int { kRunning = 0, kStopping = 1, kStopped = 2 };
  static constexpr int kMaxPending = 16;
  // Bytes a bound call's object, function and copied arguments may take.
  static constexpr size_t kPayloadBytes = 96;

  // A data task: function(context, holder). The holder carries the buffer's
  // reference to the function, which takes it over by moving it out; a
  // reference left in the holder is released when the function returns.
  using DataTask = CallbackOf<int, CRefPtr<CRefDataBuffer>*>;

  CTaskQueue();
  // Stops a running queue (running its pending tasks first).
  ~CTaskQueue();
  CTaskQueue(const CTaskQueue&) = delete;
  CTaskQueue& operator=(const CTaskQueue&) = delete;

  // Starts the worker named `name` at normal priority when the queue is
  // stopped. 0 when started; 1 when running or stopping (left alone); -1
  // when the thread cannot be created (the queue stays stopped).
  int Start(const char* name);

  // Queues task.function(task.context), waiting for room while 16 or more
  // tasks are pending. When it has run, its result goes to *result and
  // *done is released by one. *status (and the return value) is 0 when
  // queued and -1 when refused; a refused post releases *done at once.
  // All three pointers are optional.
  int PostTask(Callback task, Semaphore* done = nullptr, int* status = nullptr,
               int* result = nullptr);

  // Queues the task without waiting for room and waits until it has run:
  // its result, or -1 when refused.
  int SendTask(Callback task);

  // Queues task.function(task.context, buffer) without waiting for room. 0
  // when queued: *buffer is emptied, its reference travels with the task. -1
  // when refused: the caller keeps the reference.
  int PostDataTask(DataTask task, CRefPtr<CRefDataBuffer>* buffer);

  // Queues function(object, args...) with copies of the arguments, as
  // PostTask (waiting for room). A text argument is taken as std::string,
  // copied with the task. 0 when queued, -1 when refused.
  template <typename Obj, typename... Params, typename... Args>
  int PostCall(Obj* object, int (*function)(Obj*, Params...), Args&&... args) {
    return PostBound(nullptr, nullptr, object, function, std::forward<Args>(args)...);
  }

  // As PostCall, then waits until the call has run: its result, or -1 when
  // refused.
  template <typename Obj, typename... Params, typename... Args>
  int SendCall(Obj* object, int (*function)(Obj*, Params...), Args&&... args);

  // Refuses new posts, waits until every pending task has run, ends the
  // worker and frees the idle task nodes. 0 when this call stopped the
  // queue; 1 when it was not running; -1 on the worker itself.
  int Stop();

  int GetState();
  int PendingCount();
  const char* Name() const { return thread_.Name(); }
  bool IsCurrent() const { return thread_.IsCurrent(); }

 private:
  struct TaskNode : GenericQueue::CNodeBase {
    alignas(std::max_align_t) unsigned char payload[kPayloadBytes];
    Callback task;
    Semaphore* done = nullptr;
    int* result = nullptr;
  };

  template <typename Obj, typename Fn, typename Tuple>
  struct BoundCall {
    Obj* object;
    Fn function;
    Tuple args;
    static int Invoke(void* payload) {
      auto* call = static_cast<BoundCall*>(payload);
      const int result =
          std::apply([call](auto&... a) { return call->function(call->object, a...); }, call->args);
      call->~BoundCall();
      return result;
    }
  };

  struct DataCall {
    DataTask task;
    CRefDataBuffer* buffer;  // one reference, owned
    static int Invoke(void* payload);
  };

  template <typename Obj, typename... Params, typename... Args>
  int PostBound(Semaphore* done, int* result, Obj* object, int (*function)(Obj*, Params...),
                Args&&... args) {
    using Call = BoundCall<Obj, int (*)(Obj*, Params...), std::tuple<std::decay_t<Params>...>>;
    static_assert(sizeof(Call) <= kPayloadBytes, "bound call too large for a task node");
    static_assert(alignof(Call) <= alignof(std::max_align_t));
    TaskNode* node = nullptr;
    if (AcquireNode(true, done, nullptr, &node) != 0) return -1;
    new (node->payload)
        Call{object, function, std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)};
    node->task = Callback{node->payload, &Call::Invoke};
    node->done = done;
    node->result = result;
    Enqueue(node);
    return 0;
  }

  // Takes the lock, waits for room when `wait_for_room`, and hands out a
  // node (lock still held) or refuses (*status -1, *done released).
  int AcquireNode(bool wait_for_room, Semaphore* done, int* status, TaskNode** out);
  // Appends a node that AcquireNode handed out, releases the lock and wakes
  // the worker.
  void Enqueue(TaskNode* node);
  int Post(Callback task, bool wait_for_room, Semaphore* done, int* status, int* result);
  void RefuseLocked(Semaphore* done, int* status);

  // Posts with post(done, result) and waits until the task has run: its
  // result, or -1 when refused or called on the worker.
  template <typename PostFn>
  int SendAndWait(PostFn post) {
    if (RefusedOnWorker("send")) return -1;
    Semaphore done{0};
    int result = -1;
    if (post(&done, &result) != 0) return -1;
    done.acquire();
    return result;
  }
  // True (with an error line) when called on the worker itself.
  bool RefusedOnWorker(const char* what);

  static uint32_t Run(void* self);

  CCritSec lock_;
  CThread thread_;
  vexo::platform::Event space_{false, false};
  vexo::platform::Event work_{false, false};
  CObjPool<TaskNode> pool_;
  GenericQueue::CNodeList pending_;
  int pending_count_ = 0;
  bool exit_ = false;
  int state_ = kStopped;
};

template <typename Obj, typename... Params, typename... Args>
int CTaskQueue::SendCall(Obj* object, int (*function)(Obj*, Params...), Args&&... args) {
  return SendAndWait([&](Semaphore* done, int* result) {
    return PostBound(done, result, object, function, std::forward<Args>(args)...);
  });
}

// For VEXO_DCHECK_RUN_ON: true on the queue's worker.
inline bool VexoRunsOnCurrentThread(const CTaskQueue* queue) { return queue->IsCurrent(); }

}  // namespace AVE

#endif  // VEXO_COMP_CORE_TASK_QUEUE_H_
