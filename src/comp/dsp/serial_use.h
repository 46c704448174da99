// A debug check for objects that several threads use one at a time under
// their owner's lock (the jitter module's lock, for the jitter buffer): a
// thread checker cannot bind to one thread there, but two threads inside the
// object at once mean the lock was not held.
//
//   SerialUse use_;
//   void Foo() { SerialUse::Scope scope(&use_); VEXO_DCHECK_RUN_ON(&scope); ... }
//
// The scope claims the object for the calling thread (nested claims by the
// same thread are fine) and VEXO_DCHECK_RUN_ON fails when another thread held
// it. Release builds keep only an empty object.
//
// Thread rule: any thread; the claim is atomic.
#ifndef VEXO_COMP_DSP_SERIAL_USE_H_
#define VEXO_COMP_DSP_SERIAL_USE_H_

#include <atomic>
#include <thread>

#include "platform/thread_check.h"

namespace AVE {

class SerialUse {
 public:
  class Scope {
   public:
#if VEXO_DCHECK_IS_ON()
    explicit Scope(SerialUse* use) : use_(use) {
      std::thread::id free;
      const std::thread::id self = std::this_thread::get_id();
      if (use_->owner_.compare_exchange_strong(free, self, std::memory_order_acq_rel)) {
        claimed_ = true;
        ok_ = true;
      } else {
        ok_ = free == self;  // nested call on the same thread
      }
    }
    ~Scope() {
      if (claimed_) use_->owner_.store(std::thread::id(), std::memory_order_release);
    }
#else
    explicit Scope(SerialUse*) {}
#endif
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // False when another thread was inside the object.
    bool ok() const {
#if VEXO_DCHECK_IS_ON()
      return ok_;
#else
      return true;
#endif
    }

#if VEXO_DCHECK_IS_ON()
   private:
    SerialUse* use_;
    bool claimed_ = false;
    bool ok_ = false;
#endif
  };

 private:
#if VEXO_DCHECK_IS_ON()
  std::atomic<std::thread::id> owner_{};
#endif
};

inline bool VexoRunsOnCurrentThread(const SerialUse::Scope* scope) { return scope->ok(); }

}  // namespace AVE

#endif  // VEXO_COMP_DSP_SERIAL_USE_H_
