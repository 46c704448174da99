// Reference-counted base classes of task threads, timers, socket proxies,
// scope holders and the closures' parameters. An object starts with one
// reference, owned by its creator; the Release that drops the last reference
// deletes it.
#ifndef VEXO_BASE_THREAD_REF_COUNT_H_
#define VEXO_BASE_THREAD_REF_COUNT_H_

#include <cstdint>

// Plain counts: an object and all its references belong to one thread.
class CRefCount {
 public:
  CRefCount() = default;
  CRefCount(const CRefCount&) = delete;
  CRefCount& operator=(const CRefCount&) = delete;
  virtual ~CRefCount() = default;

  // Adds one reference and returns the new count.
  virtual int32_t AddRef();
  // Drops one reference; deletes the object when it was the last one and
  // returns whether it did.
  virtual bool Release();
  // The object behind the reference (the object itself by default).
  virtual void* GetObject();
  // Whether a call through this reference may still be made (true here;
  // scope holders answer false once their owner is gone).
  virtual bool IsValid();

 protected:
  int32_t m_refCount = 1;
};

// Interlocked counts: references may be taken and dropped on any thread.
class CRefCountSafe : public CRefCount {
 public:
  int32_t AddRef() override;
  bool Release() override;
};

#endif  // VEXO_BASE_THREAD_REF_COUNT_H_
