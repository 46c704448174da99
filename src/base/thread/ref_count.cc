/*
 * Counts references in a plain form and in an interlocked form. In both forms, the Release that
 * takes the count from 1 to 0 deletes the object.
 */
#include "base/thread/ref_count.h"

#include <atomic>

int32_t CRefCount::AddRef() { return ++m_refCount; }

bool CRefCount::Release() {
  if (m_refCount-- == 1) {
    delete this;
    return true;
  }
  return false;
}

void* CRefCount::GetObject() { return this; }

bool CRefCount::IsValid() { return true; }

int32_t CRefCountSafe::AddRef() {
  return std::atomic_ref<int32_t>(m_refCount).fetch_add(1, std::memory_order_relaxed) + 1;
}

bool CRefCountSafe::Release() {
  // Acquire-release ordering lets the deleting thread see every write other holders made before
  // their releases.
  if (std::atomic_ref<int32_t>(m_refCount).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return true;
  }
  return false;
}
