/*
 * Wraps POSIX threads behind an integer handle: the pthread_t is copied byte for byte into a
 * 64-bit NativeThread and back, which the static_assert allows. StartThread passes entry and
 * argument in a heap block that the new thread copies and frees before it runs the entry. Joining,
 * detaching, priority, naming, sleeping and yielding map onto the pthread and system calls.
 * CurrentThreadId caches the kernel tid for each thread, and a fork handler clears that cache in
 * the child.
 */
#include "platform/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace vexo::platform {

static_assert(sizeof(pthread_t) <= sizeof(NativeThread));

namespace {

pthread_t ToPthread(NativeThread t) {
  pthread_t p;
  std::memcpy(&p, &t, sizeof(p));
  return p;
}

NativeThread FromPthread(pthread_t p) {
  // The handle is zeroed first, so bytes beyond a smaller pthread_t stay 0.
  NativeThread t = 0;
  std::memcpy(&t, &p, sizeof(p));
  return t;
}

struct StartBlock {
  ThreadEntry entry;
  void* arg;
};

void* StartRoutine(void* raw) {
  // The block is copied and freed before entry runs, so it is released even if entry never
  // returns.
  StartBlock block = *static_cast<StartBlock*>(raw);
  delete static_cast<StartBlock*>(raw);
  block.entry(block.arg);
  return nullptr;
}

}  // namespace

bool StartThread(ThreadEntry entry, void* arg, NativeThread* out) {
  auto* block = new StartBlock{entry, arg};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &StartRoutine, block) != 0) {
    // The thread never started, so the block is freed here.
    delete block;
    return false;
  }
  *out = FromPthread(thread);
  return true;
}

JoinResult JoinThread(NativeThread thread, std::int64_t timeout_ms) {
  pthread_t t = ToPthread(thread);
  // Joining oneself would deadlock, so it is refused before either join path.
  if (pthread_equal(t, pthread_self())) return JoinResult::kFailed;
  if (timeout_ms < 0) {
    return pthread_join(t, nullptr) == 0 ? JoinResult::kJoined : JoinResult::kFailed;
  }
  // pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline.
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  // For example, 1500 ms at a clock of 10 s 700,000,000 ns gives 11 s 1,200,000,000 ns, which the
  // step below normalises to 12 s 200,000,000 ns.
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = pthread_timedjoin_np(t, nullptr, &deadline);
  if (rc == 0) return JoinResult::kJoined;
  if (rc == ETIMEDOUT) return JoinResult::kTimedOut;
  return JoinResult::kFailed;
}

void DetachThread(NativeThread thread) { pthread_detach(ToPthread(thread)); }

bool IsCurrentThread(NativeThread thread) {
  return pthread_equal(ToPthread(thread), pthread_self()) != 0;
}

bool SetCurrentThreadPriority(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kNormal:
      return true;
    case ThreadPriority::kBelowNormal: {
      // On Linux each thread has its own nice value, addressed by its tid.
      id_t tid = static_cast<id_t>(syscall(SYS_gettid));
      // getpriority can legitimately return -1, so only a set errno marks a failure.
      errno = 0;
      int nice_value = getpriority(PRIO_PROCESS, tid);
      if (nice_value == -1 && errno != 0) return false;
      // 19 is the highest nice value, so the thread is already as low as it can go.
      if (nice_value >= 19) return true;
      return setpriority(PRIO_PROCESS, tid, nice_value + 1) == 0;
    }
    case ThreadPriority::kTimeCritical: {
      sched_param param{};
      param.sched_priority = sched_get_priority_max(SCHED_FIFO);
      return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
  }
  // Reached only for a value outside the enumerators.
  return false;
}

namespace {

// The calling thread's id, asked of the kernel once per thread (0: not yet).
// A forked child starts with its parent thread's value, so it is reset there.
thread_local std::uint32_t t_thread_id = 0;

void ResetThreadIdInChild() { t_thread_id = 0; }

}  // namespace

std::uint32_t CurrentThreadId() {
  if (t_thread_id == 0) {
    // The fork handler is registered once per process, thread-safely, on the first lookup by any
    // thread.
    static const int registered = pthread_atfork(nullptr, nullptr, &ResetThreadIdInChild);
    (void)registered;
    t_thread_id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  }
  return t_thread_id;
}

bool SetCurrentThreadSystemName(const char* name) {
  if (name == nullptr) return false;
  char short_name[16];
  // Linux allows 16 bytes including the NUL, so at most 15 are copied; the terminator is set by
  // hand because strncpy adds none when the source is longer.
  std::strncpy(short_name, name, sizeof(short_name) - 1);
  short_name[sizeof(short_name) - 1] = '\0';
  return pthread_setname_np(pthread_self(), short_name) == 0;
}

void SleepMs(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept remainder back into `left`, so each retry after EINTR sleeps only
  // what is left.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void YieldThread() { sched_yield(); }

}  // namespace vexo::platform
