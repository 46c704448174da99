/*
 * CThread wraps one platform thread. Start records the routine and argument and hands ThreadProc
 * to the platform; ThreadProc publishes the thread id, names the thread, applies the priority and
 * stores the routine's exit code. CCmdThread runs a CThread whose routine is Run, a loop that
 * takes Slots from a 16-entry ring. free_slots_ counts empty slots: posters take one and Run gives
 * it back after the command. pending_ counts filled slots: posters give one and Run takes it. Stop
 * takes all 16 free slots before it sets quit_ and wakes Run, so every queued command has run
 * before the quit is seen.
 */
#include "comp/core/engine_thread.h"

#include <cstring>

#include "comp/core/engine_log.h"

namespace AVE {
namespace {

constexpr char kDefaultName[] = "no_name_thread";

char* CopyName(const char* name) {
  const size_t n = std::strlen(name);
  char* copy = new char[n + 1];
  std::memcpy(copy, name, n + 1);
  return copy;
}

}  // namespace

// The name is always a heap copy, so Start and the destructor can always delete[] it.
CThread::CThread() : name_(CopyName(kDefaultName)) {}

CThread::~CThread() {
  Join();
  delete[] name_;
}

void CThread::SetPriority(int priority) {
  // Any other value, such as 7 or -1, becomes normal (0).
  priority_ = (priority == kPriorityAboveNormal || priority == kPriorityTimeCritical)
                  ? priority
                  : kPriorityNormal;
}

int CThread::Start(void* arg, Routine routine, const char* name) {
  if (has_thread_ || routine == nullptr) return -1;
  // An equal name is kept, which also covers passing Name() back in; a different one is copied
  // before the thread starts, because ThreadProc reads it.
  if (name != nullptr && std::strcmp(name, name_) != 0) {
    delete[] name_;
    name_ = CopyName(name);
  }
  routine_ = routine;
  arg_ = arg;
  // Reset so that ExitCode does not report the previous run's result.
  exit_code_ = 0;
  if (!vexo::platform::StartThread(&CThread::ThreadProc, this, &handle_)) {
    LogPrintLevel(kLogError, "[ERROR] thread -- cannot create thread %s\n", name_);
    return -1;
  }
  has_thread_ = true;
  return 0;
}

int CThread::Join() {
  if (!has_thread_) return 0;
  // Joining the calling thread would wait forever.
  if (IsCurrent()) return -1;
  vexo::platform::JoinThread(handle_, -1);
  has_thread_ = false;
  handle_ = 0;
  thread_id_.store(0, std::memory_order_relaxed);
  return 0;
}

bool CThread::IsCurrent() const {
  const uint32_t id = thread_id_.load(std::memory_order_relaxed);
  // Id 0 means no running thread, so an object that was never started is current to no thread.
  return id != 0 && id == vexo::platform::CurrentThreadId();
}

void CThread::ThreadProc(void* raw) {
  auto* self = static_cast<CThread*>(raw);
  // Stored first, so IsCurrent is already true inside the routine, where CCmdThread's refusals
  // depend on it.
  self->thread_id_.store(vexo::platform::CurrentThreadId(), std::memory_order_relaxed);
  vexo::platform::SetCurrentThreadSystemName(self->name_);
  if (self->priority_ == kPriorityTimeCritical &&
      !vexo::platform::SetCurrentThreadPriority(vexo::platform::ThreadPriority::kTimeCritical)) {
    LogPrintLevel(kLogWarning,
                  "[WARNING] thread -- %s: time-critical priority refused, runs at normal\n",
                  self->name_);
  }
  self->exit_code_ = self->routine_(self->arg_);
  self->thread_id_.store(0, std::memory_order_relaxed);
}

// The ring starts with all 16 slots free.
CCmdThread::CCmdThread() { free_slots_.release(kSlots); }

CCmdThread::~CCmdThread() { Stop(); }

int CCmdThread::Start(const char* name, int priority) {
  // Stop fails only on the command thread itself; the thread is then not restarted.
  if (Stop() != 0) return -1;
  quit_.store(false, std::memory_order_relaxed);
  thread_.SetPriority(priority);
  // Set before the thread exists so that posts made right after Start are
  // accepted; cleared again when it cannot be created.
  running_.store(true, std::memory_order_release);
  if (thread_.Start(this, &CCmdThread::Run, name) != 0) {
    running_.store(false, std::memory_order_release);
    return -1;
  }
  return 0;
}

void CCmdThread::Refuse(Semaphore* done, int* result) {
  if (result != nullptr) *result = -1;
  if (done != nullptr) done->release();
}

int CCmdThread::Post(void* argument, Command routine, Semaphore* done, int* result) {
  if (routine == nullptr || argument == nullptr || !IsRunning()) {
    Refuse(done, result);
    return -1;
  }
  if (thread_.IsCurrent()) {
    // The command thread frees slots itself: waiting here would never end.
    if (!free_slots_.try_acquire()) {
      LogPrintLevel(kLogError, "[ERROR] cmd-thread -- %s: post to own full ring refused\n",
                    thread_.Name());
      Refuse(done, result);
      return -1;
    }
  } else {
    // Blocks while 16 commands are queued or running, until Run frees a slot.
    free_slots_.acquire();
  }
  {
    CAutoLock lock(&lock_);
    // A Stop may have run while this poster waited for its slot.
    if (!IsRunning()) {
      // Returns the slot taken above, so that Stop's grab of all 16 slots can complete.
      free_slots_.release();
      Refuse(done, result);
      return -1;
    }
    ring_[write_index_] = Slot{routine, argument, done, result};
    // Wraps from 15 back to 0. Posters cannot overtake the reader, because a slot is only reused
    // after Run frees it.
    write_index_ = (write_index_ + 1) % kSlots;
  }
  pending_.release();
  return 0;
}

int CCmdThread::Send(void* argument, Command routine) {
  if (thread_.IsCurrent()) {
    LogPrintLevel(kLogError, "[ERROR] cmd-thread -- %s: send on own thread refused\n",
                  thread_.Name());
    return -1;
  }
  Semaphore done{0};
  int result = -1;
  if (Post(argument, routine, &done, &result) != 0) return -1;
  // Released either by Post's refusal or by Run once the result has been stored.
  done.acquire();
  return result;
}

int CCmdThread::Stop() {
  if (!IsRunning()) return 0;
  if (thread_.IsCurrent()) {
    LogPrintLevel(kLogError, "[ERROR] cmd-thread -- %s: stop on own thread refused\n",
                  thread_.Name());
    return -1;
  }
  // Holding every slot means every queued command has finished, and keeps
  // new posts out until the end of the stop.
  for (int i = 0; i < kSlots; ++i) free_slots_.acquire();
  quit_.store(true, std::memory_order_release);
  // Every earlier pending_ release has been consumed by now, so this wake reaches Run as the quit.
  pending_.release();
  thread_.Join();
  running_.store(false, std::memory_order_release);
  // Gives the 16 slots back, so a later Start accepts posts again.
  free_slots_.release(kSlots);
  return 0;
}

uint32_t CCmdThread::Run(void* raw) {
  auto* self = static_cast<CCmdThread*>(raw);
  VEXO_DCHECK_RUN_ON(self);  // the read side of the ring is this thread's own
  for (;;) {
    self->pending_.acquire();
    // quit_ is set only once the ring is empty, so no queued command is dropped.
    if (self->quit_.load(std::memory_order_acquire)) return 0;
    const Slot slot = self->ring_[self->read_index_];
    const int result = slot.routine(slot.argument);
    if (slot.result != nullptr) *slot.result = result;
    if (slot.done != nullptr) slot.done->release();
    self->read_index_ = (self->read_index_ + 1) % kSlots;
    // Freed only after the result and done signal are delivered; Stop's grab of every slot
    // therefore waits for them.
    self->free_slots_.release();
  }
}

}  // namespace AVE
