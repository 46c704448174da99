// Threads, thread-local values, locks and events of the base runtime: small
// C-style calls over the platform layer with one error convention. Failures
// are reported through BaseReport (modules "thread", "lock", "event") and most
// also store their number in errno and return it: 9 bad handle or argument of
// a lock or event, 12 out of memory or out of slots, 22 illegal argument of a
// thread call. Every call may be made from any thread.
#ifndef VEXO_BASE_THREAD_VEXO_THREAD_H_
#define VEXO_BASE_THREAD_VEXO_THREAD_H_

#include <atomic>
#include <cstdint>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"

// Thread-local keys the runtime itself uses.
constexpr uint32_t kThreadKeyName = 0x80000000;    // the thread's name text
constexpr uint32_t kThreadKeyRecord = 0x80000001;  // the thread's ThreadRecord
constexpr uint32_t kThreadKeyTask = 0x80000002;    // the CVEXOTaskBase it runs

// Most distinct keys the process-wide key table holds.
constexpr int kThreadKeyTableSize = 1024;

// ThreadJoin time-out that waits without limit.
constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;

using ThreadEntryFn = void (*)(void* arg);

// One started thread, from ThreadCreate to ThreadJoin.
struct ThreadRecord {
  vexo::platform::NativeThread handle;
  // 0 at creation; 1 once ThreadJoin began or the entry function returned.
  std::atomic<int32_t> stop;
  ThreadEntryFn entry;
  void* arg;
  // Hand-over between a timed-out ThreadJoin and the ending thread: whichever
  // comes second frees the record.
  std::atomic<int32_t> ownership;
};

// Starts a thread that runs entry(arg). Priority 0 is below normal, 1 normal,
// any other value time critical. A priority the system refuses (time critical
// needs privileges on Linux) is reported ("failed to config priority for new
// thread!") and the thread runs at its default priority instead. Returns null
// for a null entry (errno 22) or when no thread can be made.
ThreadRecord* ThreadCreate(ThreadEntryFn entry, void* arg, int32_t priority);

// Sets the stop flag, waits for the thread up to timeout_ms (kWaitInfinite:
// no limit) and frees the record. When the time-out elapses first, the record
// is handed to the thread, which frees it when it ends. Returns 0, or 22 for a
// null record.
int ThreadJoin(ThreadRecord* record, uint32_t timeout_ms);

// Stores `name` (kept by reference, not copied) as the calling thread's name
// and gives its first 15 bytes to the system (debuggers, ps, top). Returns 0;
// 1 when the store was refused; 12 when no slot could be had.
int SetThreadName(const char* name);

// The calling thread's name, or null.
const char* GetThreadName();

// Stores a value for the calling thread under `key`. Returns 0; 1 when the
// store was refused; 12 when the key table is full ("out of memory!").
int SetThreadLocal(uint32_t key, void* value);

// The calling thread's value under `key`, or null when this thread never
// stored one.
void* GetThreadLocal(uint32_t key);

// The system's id of the calling thread (never 0).
uint32_t CurrentThreadId();

// A critical section: recursive for its owner, embedded in its owner's memory.
using VexoLock = vexo::platform::RecursiveMutex;

VexoLock* LockInit(VexoLock* lock);  // returns `lock`
int LockEnter(VexoLock* lock);       // 0; 9 for null
int LockLeave(VexoLock* lock);       // 0; 9 for null
int LockDestroy(VexoLock* lock);     // 0; 9 for null; the memory stays the owner's

// Holds a VexoLock for a scope.
class VexoLockGuard {
 public:
  explicit VexoLockGuard(VexoLock* lock) : lock_(lock) { LockEnter(lock_); }
  ~VexoLockGuard() { LockLeave(lock_); }
  VexoLockGuard(const VexoLockGuard&) = delete;
  VexoLockGuard& operator=(const VexoLockGuard&) = delete;

 private:
  VexoLock* lock_;
};

using EventHandle = vexo::platform::Event*;

// An unnamed event, manual- or auto-reset; null when it cannot be made.
EventHandle EventCreate(bool manual_reset, bool initially_signalled);
int EventSet(EventHandle event);  // 0; 9 for a bad handle
// 0 when the event was signalled; 9 on a bad handle or when timeout_ms
// (-1: no limit) elapsed first.
int EventWait(EventHandle event, int32_t timeout_ms);
int EventDestroy(EventHandle event);  // 0; 9 for a bad handle

#endif  // VEXO_BASE_THREAD_VEXO_THREAD_H_
