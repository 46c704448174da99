/*
 * Implements the runtime's thread, thread-local, lock and event calls over the platform layer.
 * Caller-chosen thread-local keys map to platform slots through one sorted, mutex-guarded table
 * that grows as keys are first stored. Each new thread passes through a bootstrap that applies its
 * priority and stores its ThreadRecord before the entry runs. The record's ownership flag lets
 * whichever of a timed-out joiner and the ending thread comes second delete it. Lock and event
 * calls check the handle and forward to the platform object.
 */
#include "base/thread/vexo_thread.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>

#include "base/log/base_report.h"
#include "platform/tls_slot.h"

namespace {

namespace platform = vexo::platform;

// The process-wide table that maps caller-chosen keys to platform slots,
// sorted by key.
struct KeyEntry {
  uint32_t key;
  int32_t slot;
};

class KeyTable {
 public:
  constexpr KeyTable() = default;

  ~KeyTable() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs at static destruction and frees every platform slot the table allocated.
    for (int i = 0; i < count_; ++i) platform::FreeTlsSlot(entries_[i].slot);
    count_ = 0;
  }

  // Slot of `key`, inserting it when new; -1 when the table is full or the
  // platform has no slot left.
  int32_t SlotFor(uint32_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    KeyEntry* end = entries_ + count_;
    // LowerBound gives the first entry whose key is not less than `key`, so an existing key is
    // found there and a new key belongs there.
    KeyEntry* it = LowerBound(key);
    if (it != end && it->key == key) return it->slot;
    // The capacity check comes before AllocTlsSlot so that a full table never allocates a slot it
    // cannot record.
    if (count_ >= kThreadKeyTableSize) return -1;
    int32_t slot = platform::AllocTlsSlot();
    if (slot < 0) return -1;
    // Shifts the tail one place right, and backward because the ranges overlap; e.g. keys {3,7}
    // with 5 inserted: `it` is at 7, 7 moves to index 2 and 5 fills index 1, giving {3,5,7}.
    std::move_backward(it, end, end + 1);
    *it = KeyEntry{key, slot};
    ++count_;
    return slot;
  }

  // Slot of `key`; false when the key was never stored.
  bool Find(uint32_t key, int32_t* slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    KeyEntry* it = LowerBound(key);
    // A key never stored yields false, so reading it allocates no slot.
    if (it == entries_ + count_ || it->key != key) return false;
    *slot = it->slot;
    return true;
  }

 private:
  KeyEntry* LowerBound(uint32_t key) {
    return std::lower_bound(entries_, entries_ + count_, key,
                            [](const KeyEntry& e, uint32_t k) { return e.key < k; });
  }

  std::mutex mutex_;
  KeyEntry entries_[kThreadKeyTableSize] = {};
  int count_ = 0;
};

KeyTable g_key_table;

// kJoinerOwns until a timed-out join or the thread's end; the second of the two sees the other's
// state and deletes the record.
enum Ownership : int32_t { kJoinerOwns = 0, kThreadEnded = 1, kThreadOwns = 2 };

void ThreadStartRoutine(void* arg) {
  auto* record = static_cast<ThreadRecord*>(arg);
  // The entry runs only when the record could be stored for this thread; otherwise the thread ends
  // without calling it.
  if (SetThreadLocal(kThreadKeyRecord, record) == 0) {
    record->entry(record->arg);
  }
  record->stop.store(1);
  // If a timed-out joiner already handed the record over, this thread deletes it; otherwise
  // kThreadEnded tells a later joiner to delete it.
  if (record->ownership.exchange(kThreadEnded) == kThreadOwns) delete record;
}

// Runs first on the new thread: applies the priority before the entry.
struct StartArgs {
  ThreadRecord* record;
  int32_t priority;
};

void ThreadBootstrap(void* raw) {
  // The bootstrap owns the heap-allocated arguments, so it copies them and frees them at once.
  StartArgs args = *static_cast<StartArgs*>(raw);
  delete static_cast<StartArgs*>(raw);
  // Priority 1 keeps the thread's default priority.
  if (args.priority != 1) {
    platform::ThreadPriority p = args.priority == 0 ? platform::ThreadPriority::kBelowNormal
                                                    : platform::ThreadPriority::kTimeCritical;
    if (!platform::SetCurrentThreadPriority(p)) {
      BaseReport(kBaseReportWarning, "thread", __LINE__,
                 "failed to config priority for new thread!");
    }
  }
  ThreadStartRoutine(args.record);
}

}  // namespace

ThreadRecord* ThreadCreate(ThreadEntryFn entry, void* arg, int32_t priority) {
  if (entry == nullptr) {
    BaseReport(kBaseReportError, "thread", __LINE__, "thread create illegal argument!");
    errno = 22;
    return nullptr;
  }
  auto* record = new (std::nothrow) ThreadRecord;
  auto* args = new (std::nothrow) StartArgs;
  if (record == nullptr || args == nullptr) {
    delete record;
    delete args;
    BaseReport(kBaseReportError, "thread", __LINE__, "out of memory!");
    return nullptr;
  }
  record->handle = 0;
  record->stop.store(0);
  record->entry = entry;
  record->arg = arg;
  record->ownership.store(kJoinerOwns);
  *args = StartArgs{record, priority};
  platform::NativeThread handle;
  // On failure the new thread never ran, so both allocations are freed here.
  if (!platform::StartThread(&ThreadBootstrap, args, &handle)) {
    delete args;
    delete record;
    BaseReport(kBaseReportError, "thread", __LINE__, "out of memory!");
    return nullptr;
  }
  // Only the joiner reads the handle, and only after this call returned.
  record->handle = handle;
  return record;
}

int ThreadJoin(ThreadRecord* record, uint32_t timeout_ms) {
  if (record == nullptr) {
    BaseReport(kBaseReportError, "thread", __LINE__, "thread terminate illegal argument!");
    errno = 22;
    return 22;
  }
  int32_t expected = 0;
  // The compare-exchange moves stop only from 0 to 1, leaving it at 1 when the thread already
  // ended.
  record->stop.compare_exchange_strong(expected, 1);
  // kWaitInfinite becomes the platform's -1, meaning no limit.
  int64_t timeout = timeout_ms == kWaitInfinite ? -1 : static_cast<int64_t>(timeout_ms);
  if (platform::JoinThread(record->handle, timeout) == platform::JoinResult::kJoined) {
    delete record;
    return 0;
  }
  // Still running (or a thread joining itself): the thread frees the record
  // when its entry returns.
  platform::DetachThread(record->handle);
  // Detaching comes first; then the exchange decides who frees the record: if the thread already
  // ended it is deleted here, otherwise the thread deletes it when its entry returns.
  if (record->ownership.exchange(kThreadOwns) == kThreadEnded) delete record;
  return 0;
}

int SetThreadName(const char* name) {
  int result = SetThreadLocal(kThreadKeyName, const_cast<char*>(name));
  if (name != nullptr) platform::SetCurrentThreadSystemName(name);
  return result;
}

const char* GetThreadName() { return static_cast<const char*>(GetThreadLocal(kThreadKeyName)); }

int SetThreadLocal(uint32_t key, void* value) {
  int32_t slot = g_key_table.SlotFor(key);
  if (slot < 0) {
    BaseReport(kBaseReportError, "thread", __LINE__, "out of memory!");
    errno = 12;
    return 12;
  }
  // A store the platform refuses is reported as 1.
  return platform::SetTlsSlot(slot, value) ? 0 : 1;
}

void* GetThreadLocal(uint32_t key) {
  int32_t slot = -1;
  if (!g_key_table.Find(key, &slot)) return nullptr;
  if (slot < 0) {
    BaseReport(kBaseReportError, "thread", __LINE__, "failed to alloc new slot for key[%u]!", key);
    return nullptr;
  }
  return platform::GetTlsSlot(slot);
}

uint32_t CurrentThreadId() { return platform::CurrentThreadId(); }

VexoLock* LockInit(VexoLock* lock) {
  if (lock != nullptr) lock->Init();
  return lock;
}

int LockEnter(VexoLock* lock) {
  if (lock == nullptr) {
    BaseReport(kBaseReportError, "lock", __LINE__, "lock illegal argument!");
    errno = 9;
    return 9;
  }
  lock->Lock();
  return 0;
}

int LockLeave(VexoLock* lock) {
  if (lock == nullptr) {
    BaseReport(kBaseReportError, "lock", __LINE__, "unlock illegal argument!");
    errno = 9;
    return 9;
  }
  lock->Unlock();
  return 0;
}

int LockDestroy(VexoLock* lock) {
  if (lock == nullptr) {
    BaseReport(kBaseReportError, "lock", __LINE__, "destroy illegal argument!");
    errno = 9;
    return 9;
  }
  lock->Destroy();
  return 0;
}

EventHandle EventCreate(bool manual_reset, bool initially_signalled) {
  return new (std::nothrow) platform::Event(manual_reset, initially_signalled);
}

int EventSet(EventHandle event) {
  if (event == nullptr) {
    BaseReport(kBaseReportError, "event", __LINE__, "signal illegal argument!");
    return 9;
  }
  event->Set();
  return 0;
}

int EventWait(EventHandle event, int32_t timeout_ms) {
  if (event == nullptr) {
    errno = 9;
    return 9;
  }
  // Any negative time-out becomes -1, no limit; e.g. -5 waits without limit.
  return event->Wait(timeout_ms < 0 ? -1 : timeout_ms) ? 0 : 9;
}

int EventDestroy(EventHandle event) {
  if (event == nullptr) {
    BaseReport(kBaseReportError, "event", __LINE__, "destroy illegal argument!");
    return 9;
  }
  delete event;
  return 0;
}
