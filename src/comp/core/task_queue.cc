/*
 * Runs posted tasks on one worker thread. AcquireNode takes the lock and a pooled node, the post
 * fills the node, and Enqueue appends it, unlocks and signals work_. Run then pops the nodes and
 * runs them one at a time. The space_ event is set after each task and wakes posters waiting for
 * room, and Stop waiting for the queue to drain.
 */
#include "comp/core/task_queue.h"

#include "comp/core/engine_log.h"

namespace AVE {

CTaskQueue::CTaskQueue() = default;

CTaskQueue::~CTaskQueue() { Stop(); }

int CTaskQueue::Start(const char* name) {
  CAutoLock lock(&lock_);
  if (state_ != kStopped) return 1;
  state_ = kRunning;
  exit_ = false;
  thread_.SetPriority(kPriorityNormal);
  if (thread_.Start(this, &CTaskQueue::Run, name) != 0) {
    state_ = kStopped;
    return -1;
  }
  return 0;
}

void CTaskQueue::RefuseLocked(Semaphore* done, int* status) {
  if (status != nullptr) *status = -1;
  // A refused post still releases done, so a waiting sender returns -1 instead of blocking.
  if (done != nullptr) done->release();
  // Passes the wake-up on to another poster waiting for room.
  space_.Set();
}

int CTaskQueue::AcquireNode(bool wait_for_room, Semaphore* done, int* status, TaskNode** out) {
  if (status != nullptr) *status = 0;
  lock_.Lock();
  // On the worker, only that same thread can drain a full queue, so waiting for room would never
  // end.
  if (wait_for_room && state_ == kRunning && pending_count_ >= kMaxPending &&
      RefusedOnWorker("post to a full queue")) {
    RefuseLocked(done, status);
    lock_.Unlock();
    return -1;
  }
  while (wait_for_room && state_ == kRunning && pending_count_ >= kMaxPending) {
    lock_.Unlock();
    space_.Wait(-1);
    lock_.Lock();
  }
  // The state is checked again after the wait, since Stop may have begun meanwhile. On success the
  // lock stays held for Enqueue.
  TaskNode* node = state_ == kRunning ? pool_.Get() : nullptr;
  if (node == nullptr) {
    RefuseLocked(done, status);
    lock_.Unlock();
    return -1;
  }
  *out = node;
  return 0;
}

void CTaskQueue::Enqueue(TaskNode* node) {
  pending_.PushBack(node);
  ++pending_count_;
  lock_.Unlock();
  work_.Set();
}

int CTaskQueue::Post(Callback task, bool wait_for_room, Semaphore* done, int* status, int* result) {
  TaskNode* node = nullptr;
  if (AcquireNode(wait_for_room, done, status, &node) != 0) return -1;
  node->task = task;
  node->done = done;
  node->result = result;
  Enqueue(node);
  return 0;
}

int CTaskQueue::PostTask(Callback task, Semaphore* done, int* status, int* result) {
  return Post(task, true, done, status, result);
}

int CTaskQueue::SendTask(Callback task) {
  return SendAndWait(
      [&](Semaphore* done, int* result) { return Post(task, false, done, nullptr, result); });
}

bool CTaskQueue::RefusedOnWorker(const char* what) {
  if (!thread_.IsCurrent()) return false;
  LogPrintLevel(kLogError, "[ERROR] task-queue -- %s: %s on own worker refused\n", thread_.Name(),
                what);
  return true;
}

int CTaskQueue::DataCall::Invoke(void* payload) {
  auto* call = static_cast<DataCall*>(payload);
  CRefPtr<CRefDataBuffer> buffer;
  // Attach takes over the reference carried in the call without adding one. Whatever the task
  // leaves in the holder is released on return.
  buffer.Attach(call->buffer);
  return call->task.Call(&buffer);
}

int CTaskQueue::PostDataTask(DataTask task, CRefPtr<CRefDataBuffer>* buffer) {
  TaskNode* node = nullptr;
  if (AcquireNode(false, nullptr, nullptr, &node) != 0) return -1;
  static_assert(sizeof(DataCall) <= kPayloadBytes);
  // The buffer's reference is detached only once a node is held, so a refused post leaves it with
  // the caller.
  new (node->payload) DataCall{task, buffer != nullptr ? buffer->Detach() : nullptr};
  node->task = Callback{node->payload, &DataCall::Invoke};
  node->done = nullptr;
  node->result = nullptr;
  Enqueue(node);
  return 0;
}

int CTaskQueue::Stop() {
  CAutoLock lock(&lock_);
  if (state_ != kRunning) return 1;
  if (RefusedOnWorker("stop")) return -1;
  state_ = kStopping;
  // New posts are refused now, and each finished task sets space_, so this loop wakes until every
  // pending task has run.
  while (pending_count_ > 0) {
    lock_.Unlock();
    space_.Wait(-1);
    lock_.Lock();
  }
  exit_ = true;
  // The lock is dropped before Join so the worker can take it and see exit_.
  lock_.Unlock();
  work_.Set();
  space_.Set();
  thread_.Join();
  lock_.Lock();
  pool_.Clear();
  state_ = kStopped;
  return 0;
}

int CTaskQueue::GetState() {
  CAutoLock lock(&lock_);
  return state_;
}

int CTaskQueue::PendingCount() {
  CAutoLock lock(&lock_);
  return pending_count_;
}

uint32_t CTaskQueue::Run(void* raw) {
  auto* self = static_cast<CTaskQueue*>(raw);
  VEXO_DCHECK_RUN_ON(self);
  TaskNode* ran = nullptr;
  for (;;) {
    self->work_.Wait(-1);
    for (;;) {
      TaskNode* node;
      {
        CAutoLock lock(&self->lock_);
        // The node that ran last goes back to the pool only here, under the lock, after its result
        // and done were delivered.
        if (ran != nullptr) {
          self->pool_.Put(ran);
          ran = nullptr;
        }
        // exit_ is checked before popping. Stop sets it only once nothing is pending.
        if (self->exit_) return 0;
        node = static_cast<TaskNode*>(self->pending_.PopFront());
        if (node == nullptr) break;
        --self->pending_count_;
      }
      const int result = node->task.Call();
      if (node->result != nullptr) *node->result = result;
      if (node->done != nullptr) node->done->release();
      self->space_.Set();
      ran = node;
    }
  }
}

}  // namespace AVE
