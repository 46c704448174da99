// Reference counting and locks of the engine.
// - CRefObj: the base of every reference-counted engine object. The count
//   starts at 0; the holder that first stores the object gives it its first
//   reference, and the Release that brings it to 0 deletes the object.
// - CRefPtr: a holder of one reference. Storing takes a reference on the new
//   object before releasing the old one; clearing sets the pointer to null
//   first and then releases.
// - CCritSec and CAutoLock: each engine object guards its state with its own
//   critical section (re-entrant: the owning thread may take it again) and
//   takes it with a scoped CAutoLock.
// Threads: AddRef and Release are atomic and may be called from any thread;
// the last Release may run on any thread. A CRefPtr itself is used by one
// thread at a time, like any plain value.
#ifndef VEXO_COMP_CORE_REF_OBJ_H_
#define VEXO_COMP_CORE_REF_OBJ_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/mutex.h"

namespace AVE {

class CRefObj {
 public:
  CRefObj() = default;
  CRefObj(const CRefObj&) = delete;
  CRefObj& operator=(const CRefObj&) = delete;

  // Adds one reference; returns the new count.
  virtual int AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Drops one reference and returns the new count; at 0 the object deletes
  // itself (pooled objects go back to their pool instead).
  virtual int Release() {
    const int n = DropRef();
    if (n == 0) delete this;
    return n;
  }

  // The current count, for diagnostics and tests; stale as soon as it is read
  // when other threads hold references.
  int RefCount() const { return count_.load(std::memory_order_acquire); }

 protected:
  virtual ~CRefObj() = default;
  // Decrements the count; the decrement that reaches 0 sees every write that
  // other holders made before their Release.
  int DropRef() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<int32_t> count_{0};
};

template <typename T>
class CRefPtr {
 public:
  CRefPtr() = default;
  explicit CRefPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  CRefPtr(const CRefPtr& other) : CRefPtr(other.p_) {}
  CRefPtr(CRefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~CRefPtr() { Reset(); }

  CRefPtr& operator=(const CRefPtr& other) {
    Reset(other.p_);
    return *this;
  }
  CRefPtr& operator=(CRefPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      if (old != nullptr) old->Release();
    }
    return *this;
  }

  // Stores `p` (taking a reference) and releases the object held before.
  void Reset(T* p = nullptr) {
    if (p != nullptr) p->AddRef();
    T* old = std::exchange(p_, p);
    if (old != nullptr) old->Release();
  }
  // Takes over a reference the caller already owns (no AddRef).
  void Attach(T* p) {
    T* old = std::exchange(p_, p);
    if (old != nullptr) old->Release();
  }
  // Hands the reference to the caller, who must release it; the holder is empty.
  T* Detach() { return std::exchange(p_, nullptr); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A re-entrant critical section, built and freed with its owner.
class CCritSec {
 public:
  CCritSec() { mutex_.Init(); }
  ~CCritSec() { mutex_.Destroy(); }
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;

  void Lock() { mutex_.Lock(); }
  void Unlock() { mutex_.Unlock(); }

 private:
  vexo::platform::RecursiveMutex mutex_;
};

// Enters the critical section when made and leaves it at scope end.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* lock) : lock_(lock) { lock_->Lock(); }
  ~CAutoLock() { lock_->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* lock_;
};

// Frees a heap block taken with malloc and sets the variable to null;
// nothing for null.
template <typename T>
void SafeFree(T*& p) {
  std::free(p);
  p = nullptr;
}

}  // namespace AVE

#endif  // VEXO_COMP_CORE_REF_OBJ_H_
