// Engine threads: CThread (a named native thread) and CCmdThread (a thread
// that runs posted commands, in posting order, from a ring of 16 slots).
// The task queue, periodic timer and event-wait thread (task_queue.h,
// engine_timer.h, event_loop.h) are built on them.
//
// Thread rules:
// - Any thread may Post or Send to a command thread; only its own thread
//   runs the commands. Start and Stop belong to the owner (one thread at a
//   time).
// - Blocking calls are refused (-1, with an error line) on the command
//   thread itself, where they would wait for themselves: Send, Stop, and a
//   Post that would have to wait for a free slot.
// - Stop waits without time-out for the running command to return.
// Code that must run on one of these threads states it with
// VEXO_DCHECK_RUN_ON(&thread) (platform/thread_check.h); the overloads below
// make CThread and CCmdThread usable there.
#ifndef VEXO_COMP_CORE_ENGINE_THREAD_H_
#define VEXO_COMP_CORE_ENGINE_THREAD_H_

#include <atomic>
#include <cstdint>
#include <semaphore>

#include "comp/core/engine_callback.h"
#include "comp/core/ref_obj.h"
#include "platform/thread.h"
#include "platform/thread_check.h"

namespace AVE {

// A counting semaphore (maximum 0x7FFFFFFF): the done signal of posted
// commands and tasks.
using Semaphore = std::counting_semaphore<0x7FFFFFFF>;

// Thread priority settings of the engine.
enum ThreadPriority : int {
  kPriorityNormal = 0,
  kPriorityAboveNormal = 1,  // no Linux class of its own: runs as normal
  kPriorityTimeCritical = 2,
};

// One native thread. The owner makes the routine return before the object is
// destroyed (CThread never asks it to end); the destructor then joins it.
// Owner-only object, except IsCurrent, which any thread may call.
class CThread {
 public:
  using Routine = uint32_t (*)(void* arg);

  CThread();
  // Waits for a started thread to end (no time-out) and frees the name.
  ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Priority the next Start applies (kPriority*; other values read as 0).
  // Time-critical needs the right to raise priority; without it the refusal
  // is logged at warning level and the thread runs at normal priority.
  void SetPriority(int priority);

  // Runs routine(arg) on a new thread named `name` (null keeps the current
  // name, "no_name_thread" at first; Linux shows the first 15 bytes, logs
  // the whole name). 0; -1 when the thread cannot be created (or one still
  // exists, or the routine is null).
  int Start(void* arg, Routine routine, const char* name);

  // Waits for the thread to end, without time-out. 0 when it ended (or none
  // existed); -1 when called on the thread itself.
  int Join();

  // True on the thread this object started, while it runs.
  bool IsCurrent() const;
  bool HasThread() const { return has_thread_; }
  const char* Name() const { return name_; }
  // The routine's result once Join returned.
  uint32_t ExitCode() const { return exit_code_; }

 private:
  static void ThreadProc(void* self);

  Routine routine_ = nullptr;
  void* arg_ = nullptr;
  vexo::platform::NativeThread handle_ = 0;
  bool has_thread_ = false;
  std::atomic<uint32_t> thread_id_{0};
  char* name_ = nullptr;
  int priority_ = kPriorityNormal;
  uint32_t exit_code_ = 0;
};

// A command thread: a thread that runs commands posted to a ring of 16
// slots, one at a time, in posting order. A full ring makes posters wait
// for a free slot (without time-out).
class CCmdThread {
 public:
  static constexpr int kSlots = 16;
  // A command: routine(argument) -> int.
  using Command = int (*)(void* argument);

  CCmdThread();
  // Stops the thread (running every queued command first).
  ~CCmdThread();
  CCmdThread(const CCmdThread&) = delete;
  CCmdThread& operator=(const CCmdThread&) = delete;

  // Stops a running thread, then starts a new one named `name` at `priority`
  // (kPriority*). 0; -1 when the thread cannot be created: the object then
  // refuses posts until a Start succeeds.
  int Start(const char* name, int priority);

  // Queues routine(argument). When it has run, its result is stored in
  // *result and *done is released by one (both optional). 0 when queued; -1
  // when refused (not running, null routine or argument, or a full ring on
  // the command thread itself): *result is then -1 and *done is released,
  // so that a waiter does not hang. Blocks while all 16 slots are taken.
  int Post(void* argument, Command routine, Semaphore* done, int* result);

  // Queues routine(argument) and waits until it has run; its result, or -1
  // when refused (as Post, and on the command thread itself).
  int Send(void* argument, Command routine);

  // Runs every queued command, ends the thread and lets the object be
  // started again. 0; -1 on the command thread itself (nothing done).
  int Stop();

  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  bool IsCurrent() const { return thread_.IsCurrent(); }
  const char* Name() const { return thread_.Name(); }

 private:
  struct Slot {
    Command routine;
    void* argument;
    Semaphore* done;
    int* result;
  };

  static uint32_t Run(void* self);
  static void Refuse(Semaphore* done, int* result);

  CThread thread_;
  Semaphore free_slots_{0};
  Semaphore pending_{0};
  Slot ring_[kSlots] = {};
  int write_index_ = 0;
  int read_index_ = 0;  // the command thread's own
  std::atomic<bool> quit_{false};
  std::atomic<bool> running_{false};
  CCritSec lock_;  // the write side of the ring
};

// For VEXO_DCHECK_RUN_ON: true on the object's own thread.
inline bool VexoRunsOnCurrentThread(const CThread* thread) { return thread->IsCurrent(); }
inline bool VexoRunsOnCurrentThread(const CCmdThread* thread) { return thread->IsCurrent(); }

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_THREAD_H_
