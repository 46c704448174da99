// CScopeHolder: the target of every closure an owner posts to task threads.
// The owner creates one holder pointing at itself; its destructor calls
// Clear() and drops its reference. Closures still queued then find IsValid()
// false and are dropped instead of calling into the destroyed owner; the
// holder lives until the last closure referring to it is gone.
#ifndef VEXO_BASE_THREAD_SCOPE_HOLDER_H_
#define VEXO_BASE_THREAD_SCOPE_HOLDER_H_

#include <atomic>

#include "base/thread/ref_count.h"

template <typename Owner>
class CScopeHolder : public CRefCountSafe {
 public:
  explicit CScopeHolder(Owner* owner) : owner_(owner) {}

  // The holder hands out nothing through the generic interface.
  void* GetObject() override { return nullptr; }
  // True while the owner is alive.
  bool IsValid() override { return owner_.load(std::memory_order_acquire) != nullptr; }

  Owner* Get() const { return owner_.load(std::memory_order_acquire); }
  // Called by the owner's destructor.
  void Clear() { owner_.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<Owner*> owner_;
};

#endif  // VEXO_BASE_THREAD_SCOPE_HOLDER_H_
