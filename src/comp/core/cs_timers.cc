/*
 * Runs one-shot timers from a pool of entries kept in armed_, sorted by due time. SetTimer arms a
 * bare callback; CTimerImpl handles arm through Set, which routes expiry through Expire so that a
 * replaced or killed arming is ignored. RunDue takes the due entries under lock_, calls them
 * outside it through CallTaken, and returns how long to wait. wake_ is called when a new entry
 * falls due well before that. StopAll fires every armed entry with the stopped code.
 */
#include "comp/core/cs_timers.h"

#include "comp/core/engine_clock.h"

namespace AVE {
namespace {

// Entries due this close to now fire in the current run.
constexpr int32_t kEarlyMs = 3;
constexpr int kMinWaitMs = 10;
constexpr int kMaxWaitMs = 200;

CCSTimers::Entry* EntryOf(GenericQueue::CNodeBase* node) {
  return static_cast<CCSTimers::Entry*>(node);
}

}  // namespace

CCSTimers::CCSTimers() { handles_.Reset(new HandleAllocator({this, &CCSTimers::BindHandle}, {})); }

CCSTimers::~CCSTimers() {
  CAutoLock lock(&lock_);
  while (GenericQueue::CNodeBase* node = armed_.PopFront()) {
    Entry* entry = EntryOf(node);
    if (entry->handle != nullptr) entry->handle->entry_ = nullptr;
    FreeEntry(entry);
  }
}

void CCSTimers::BindHandle(void* timers, CTimerImpl* handle) {
  handle->timers_ = static_cast<CCSTimers*>(timers);
}

void CCSTimers::SetWake(Callback wake) {
  CAutoLock lock(&lock_);
  wake_ = wake;
}

CCSTimers::Entry* CCSTimers::TakeEntry() {
  Entry* entry = pool_.Get();
  if (entry != nullptr) {
    entry->callback = {};
    entry->handle = nullptr;
    entry->firing = false;
  }
  return entry;
}

void CCSTimers::FreeEntry(Entry* entry) {
  entry->callback = {};
  entry->handle = nullptr;
  entry->firing = false;
  pool_.Put(entry);
}

bool CCSTimers::InsertLocked(Entry* entry) {
  GenericQueue::CNodeBase* pos = armed_.Back();
  while (pos != nullptr && TickDiff(EntryOf(pos)->due, entry->due) > 0) pos = pos->prev;
  armed_.InsertAfter(pos, entry);
  // Returns true only when the new entry is due more than 3 ms before the planned wakeup, the one
  // case in which wake_ must be called.
  if (TickDiff(next_wakeup_, entry->due) > kEarlyMs) {
    next_wakeup_ = entry->due;
    return true;
  }
  return false;
}

void CCSTimers::KillLocked(Entry* entry) {
  if (entry->list == &armed_) {
    armed_.Remove(entry);
    if (entry->handle != nullptr) entry->handle->entry_ = nullptr;
    FreeEntry(entry);
  } else if (entry->firing) {
    // RunDue or StopAll holds it: it is skipped there and freed after.
    entry->callback = {};
  }
}

CCSTimers::Entry* CCSTimers::SetTimer(uint32_t delay_ms, CSTimerCallback callback) {
  int refusal = 0;
  bool wake = false;
  Entry* entry = nullptr;
  Callback wake_call;
  {
    CAutoLock lock(&lock_);
    // While stopped, a timer with a callback is refused, and the refusal code reaches that
    // callback after the lock is released.
    if (stopped_ && callback.IsSet()) {
      refusal = kTimerStopped;
    } else if ((entry = TakeEntry()) == nullptr) {
      refusal = kTimerNoEntry;
    } else {
      entry->due = TickCountMs() + delay_ms;
      entry->callback = callback;
      wake = InsertLocked(entry);
      wake_call = wake_;
    }
  }
  if (refusal != 0) {
    callback.Call(refusal);
    return nullptr;
  }
  // wake_ is copied under the lock and called outside it, so the wake function runs without lock_
  // held.
  if (wake) wake_call.Call();
  return entry;
}

void CCSTimers::KillTimer(Entry* entry) {
  if (entry == nullptr) return;
  CAutoLock lock(&lock_);
  KillLocked(entry);
}

int CCSTimers::NewTimer(CTimer* out) { return handles_->Allocate(out); }

int CCSTimers::ArmedCount() {
  CAutoLock lock(&lock_);
  return armed_.Count();
}

void CCSTimers::CallTaken(GenericQueue::CNodeList* taken, int code) {
  for (GenericQueue::CNodeBase* node = taken->Front(); node != nullptr; node = node->next) {
    Entry* entry = EntryOf(node);
    CSTimerCallback callback;
    {
      CAutoLock lock(&lock_);
      callback = entry->callback;
      // firing is cleared before the call, so a Kill from inside the callback or later finds the
      // entry in neither state and leaves it for the loop below to free.
      entry->firing = false;
    }
    callback.Call(code);
  }
  // The handles were held while their entries were out of the list, so that
  // a handle released meanwhile could not go back to its pool and serve
  // another arming under the same address.
  CTimerImpl* held[16];
  for (;;) {
    int n = 0;
    {
      CAutoLock lock(&lock_);
      while (n < 16 && !taken->Empty()) {
        Entry* entry = EntryOf(taken->PopFront());
        if (entry->handle != nullptr) held[n++] = entry->handle;
        FreeEntry(entry);
      }
    }
    for (int i = 0; i < n; ++i) held[i]->Release();
    // A full batch of 16 may leave more entries, so the loop goes again; a short batch means the
    // list is empty.
    if (n < 16) break;
  }
}

int CCSTimers::RunDue() {
  const uint32_t now = TickCountMs();
  GenericQueue::CNodeList taken;
  int wait;
  {
    CAutoLock lock(&lock_);
    next_wakeup_ = now + kMaxWaitMs;
    if (armed_.Empty()) return kMaxWaitMs;
    GenericQueue::CNodeBase* node;
    while ((node = armed_.Front()) != nullptr && TickDiff(EntryOf(node)->due, now) <= kEarlyMs) {
      Entry* entry = EntryOf(node);
      armed_.Remove(entry);
      entry->firing = true;
      if (entry->handle != nullptr) entry->handle->AddRef();
      taken.PushBack(entry);
    }
    if (node != nullptr) next_wakeup_ = EntryOf(node)->due;
    // Example: the next entry due in 50 ms gives a wait of 50; one due in 5 ms stays armed (it is
    // over 3 ms) and gives the minimum of 10; anything 200 ms or more away gives 200.
    wait = TickDiff(next_wakeup_, now);
    if (wait < kMinWaitMs) wait = kMinWaitMs;
    if (wait > kMaxWaitMs) wait = kMaxWaitMs;
    next_wakeup_ = now + wait;
  }
  CallTaken(&taken, kTimerExpired);
  return wait;
}

void CCSTimers::StopAll() {
  GenericQueue::CNodeList taken;
  bool was_stopped;
  {
    CAutoLock lock(&lock_);
    was_stopped = stopped_;
    stopped_ = true;
    while (GenericQueue::CNodeBase* node = armed_.PopFront()) {
      Entry* entry = EntryOf(node);
      entry->firing = true;
      if (entry->handle != nullptr) entry->handle->AddRef();
      taken.PushBack(entry);
    }
    next_wakeup_ = 0;
  }
  CallTaken(&taken, kTimerStopped);
  // The earlier stopped flag is restored after the callbacks, so re-arming is refused only while
  // StopAll runs, unless the timers were already stopped.
  CAutoLock lock(&lock_);
  stopped_ = was_stopped;
}

void CCSTimers::CTimerImpl::Set(uint32_t delay_ms, CSTimerCallback callback) {
  CCSTimers* timers = timers_;
  int refusal = 0;
  bool wake = false;
  Callback wake_call;
  {
    CAutoLock lock(&timers->lock_);
    if (entry_ != nullptr) timers->KillLocked(entry_);
    entry_ = nullptr;
    callback_ = callback;
    Entry* entry;
    if (timers->stopped_) {
      refusal = kTimerStopped;
    } else if ((entry = timers->TakeEntry()) == nullptr) {
      refusal = kTimerNoEntry;
    } else {
      entry->due = TickCountMs() + delay_ms;
      // The entry carries Expire, not the user's callback, which the handle keeps, so Set can
      // replace a callback without touching an entry that is firing.
      entry->callback = {entry, &CTimerImpl::Expire};
      entry->handle = this;
      entry_ = entry;
      wake = timers->InsertLocked(entry);
      wake_call = timers->wake_;
    }
  }
  if (refusal != 0) {
    callback.Call(refusal);
    return;
  }
  if (wake) wake_call.Call();
}

void CCSTimers::CTimerImpl::Kill() {
  if (timers_ == nullptr) return;
  CAutoLock lock(&timers_->lock_);
  if (entry_ != nullptr) timers_->KillLocked(entry_);
  entry_ = nullptr;
}

bool CCSTimers::CTimerImpl::IsArmed() {
  CAutoLock lock(&timers_->lock_);
  return entry_ != nullptr;
}

void CCSTimers::CTimerImpl::Expire(void* context, int code) {
  Entry* entry = static_cast<Entry*>(context);
  CTimerImpl* handle = entry->handle;
  CSTimerCallback callback;
  {
    CAutoLock lock(&handle->timers_->lock_);
    if (handle->entry_ != entry) return;  // replaced or killed since
    handle->entry_ = nullptr;
    callback = handle->callback_;
  }
  callback.Call(code);
}

}  // namespace AVE
