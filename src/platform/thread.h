// Native threads: the stand-in for the Windows thread calls the base runtime
// builds on. Every function may be called from any thread unless its comment
// says otherwise; none of them reports through the base runtime (callers do).
#ifndef VEXO_PLATFORM_THREAD_H_
#define VEXO_PLATFORM_THREAD_H_

#include <cstdint>

namespace vexo::platform {

// Opaque handle of a started, joinable thread.
using NativeThread = std::uint64_t;

using ThreadEntry = void (*)(void* arg);

// Starts a joinable thread with the default stack size that runs entry(arg)
// at once. Returns false when the system refuses (no memory, too many
// threads); *out is then untouched. The caller owns the handle and must pass
// it exactly once to JoinThread or DetachThread.
bool StartThread(ThreadEntry entry, void* arg, NativeThread* out);

enum class JoinResult { kJoined, kTimedOut, kFailed };

// Waits for the thread to end, at most timeout_ms (negative: no limit), and
// frees the handle when it ended. kTimedOut leaves the handle valid. Joining
// the calling thread itself fails (kFailed) instead of dead-locking.
JoinResult JoinThread(NativeThread thread, std::int64_t timeout_ms);

// Lets the thread free its own resources when it ends; the handle is spent.
void DetachThread(NativeThread thread);

// True when `thread` is the calling thread.
bool IsCurrentThread(NativeThread thread);

enum class ThreadPriority { kBelowNormal, kNormal, kTimeCritical };

// Applies a scheduling class to the calling thread: below normal raises the
// thread's nice value by 1, normal keeps the inherited policy, time critical
// asks for SCHED_FIFO at the highest priority. Returns false when the system
// refuses (time critical needs CAP_SYS_NICE); the thread's priority is then
// unchanged.
bool SetCurrentThreadPriority(ThreadPriority priority);

// The kernel's id of the calling thread (gettid), never 0.
std::uint32_t CurrentThreadId();

// Gives the calling thread a name for debuggers, ps and top. Linux keeps only
// the first 15 bytes; longer names are cut, not refused. Returns false when
// the system refuses.
bool SetCurrentThreadSystemName(const char* name);

// Blocks the calling thread for `ms` milliseconds of real time; signals do
// not shorten the sleep.
void SleepMs(std::uint32_t ms);

// Gives up the rest of the calling thread's time slice.
void YieldThread();

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_THREAD_H_
