// AVE::CCSTimers: the timer list of one avertp control connection, driven by
// the transport's thread. Entries are kept sorted by due time (engine clock);
// RunDue fires those that are due (up to 3 ms early) and tells the transport
// how long it may wait before calling again (10-200 ms). Arming a timer
// earlier than the transport plans to wake calls the wake callback.
//
// Timer callbacks get a code: 0 the timer ran out, -2 the timers were
// stopped (StopAll, or arming during StopAll), -3 no entry could be had.
//
// CTimerImpl is a reference-counted one-shot handle over one entry, drawn
// from a pool (CGenericRefObjAllocator): each Set replaces the previous
// arming; the callback fires once. A handle whose last reference goes is
// killed and returns to the pool. Handles must be released before their
// timers are destroyed.
//
// Threads: SetTimer, KillTimer, NewTimer and the handles may be used from any
// thread; the timers' lock guards the lists. RunDue runs on the transport's
// thread, StopAll on the owner's or the transport's. Callbacks run outside
// the lock: RunDue's on its thread, -2 on StopAll's caller, and an immediate
// -2 or -3 on the arming thread. A kill that comes while its callback is
// already running cannot stop that call; a handle's callback never runs for
// an arming that was replaced or killed before RunDue reached it.
#ifndef VEXO_COMP_CORE_CS_TIMERS_H_
#define VEXO_COMP_CORE_CS_TIMERS_H_

#include <cstdint>

#include "comp/core/engine_callback.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_allocator.h"
#include "comp/core/ref_obj.h"

namespace AVE {

// (context, code).
using CSTimerCallback = CallbackOf<void, int>;

enum CSTimerCode {
  kTimerExpired = 0,
  kTimerStopped = -2,
  kTimerNoEntry = -3,
};

class CCSTimers {
 public:
  class CTimerImpl;
  using CTimer = CRefPtr<CTimerImpl>;

  // An armed timer; owned by the timers.
  struct Entry : GenericQueue::CNodeBase {
    uint32_t due = 0;
    CSTimerCallback callback;
    CTimerImpl* handle = nullptr;  // the handle this entry serves, if any
    bool firing = false;           // taken by RunDue, not yet called
  };

  // A one-shot timer handle.
  class CTimerImpl : public CRefObj {
   public:
    // Arms the timer `delay_ms` from now with `callback`, replacing any
    // earlier arming. Stopped timers call it with -2 at once, and -3 when no
    // entry can be had.
    void Set(uint32_t delay_ms, CSTimerCallback callback);
    // Disarms it; the callback is not called.
    void Kill();
    bool IsArmed();

    // Pool hooks: a handle is bound to its timers when made and killed when
    // it returns.
    void OnReturnToPool() { Kill(); }

   protected:
    ~CTimerImpl() override = default;

   private:
    friend class CCSTimers;
    static void Expire(void* entry, int code);

    CCSTimers* timers_ = nullptr;
    Entry* entry_ = nullptr;
    CSTimerCallback callback_;
  };

  CCSTimers();
  // Every armed entry is freed without a call; handles still held lose
  // their entry.
  ~CCSTimers();
  CCSTimers(const CCSTimers&) = delete;
  CCSTimers& operator=(const CCSTimers&) = delete;

  // (context) -> int: makes the transport's thread call RunDue soon.
  void SetWake(Callback wake);

  // Arms `callback` `delay_ms` from now; entries due at the same time fire in
  // arming order. Returns the entry, or null when the callback was called at
  // once with -2 (stopped) or -3 (no entry). While stopped a callback without
  // a function is still armed, and does nothing when due.
  Entry* SetTimer(uint32_t delay_ms, CSTimerCallback callback);
  // Disarms `entry` (from SetTimer) without calling it; null is ignored.
  void KillTimer(Entry* entry);
  // A fresh unarmed handle in *out. 0, or -1 (*out empty) when none can be
  // made.
  int NewTimer(CTimer* out);

  // Fires every entry due within 3 ms, in due order. Returns the ms until
  // the next call: the next due time, within 10-200 ms; 200 with nothing
  // armed.
  int RunDue();
  // Calls every armed entry with -2, oldest due first; entries armed from
  // those calls are called with -2 at once. The timers work normally after.
  void StopAll();

  // Entries armed now.
  int ArmedCount();

 private:
  using HandleAllocator = CGenericRefObjAllocator<CTimerImpl, 0>;

  static void BindHandle(void* timers, CTimerImpl* handle);
  Entry* TakeEntry();
  void FreeEntry(Entry* entry);
  // Inserts `entry` after the last entry due no later; returns whether the
  // transport must be woken.
  bool InsertLocked(Entry* entry);
  void KillLocked(Entry* entry);
  void CallTaken(GenericQueue::CNodeList* taken, int code);

  CCritSec lock_;
  CObjPool<Entry> pool_;
  GenericQueue::CNodeList armed_;
  bool stopped_ = false;
  uint32_t next_wakeup_ = 0;
  Callback wake_;
  CRefPtr<HandleAllocator> handles_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_TIMERS_H_
