// Locks: the stand-in for critical sections and slim reader/writer locks.
#ifndef VEXO_PLATFORM_MUTEX_H_
#define VEXO_PLATFORM_MUTEX_H_

#include <cstddef>

namespace vexo::platform {

// A recursive mutex kept in its owner's memory (a critical section): the
// owning thread may lock it again and must unlock it as often. It is plain
// storage until Init and after Destroy, so C-style owners can embed it and
// manage its life explicitly. Lock, TryLock and Unlock may be called from any
// thread between Init and Destroy; Destroy must not race with them.
class RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Init();
  void Destroy();
  void Lock();
  bool TryLock();
  void Unlock();

 private:
  alignas(std::max_align_t) unsigned char storage_[64];
};

// A reader/writer lock (not recursive): many readers or one writer. Built on
// construction, freed on destruction; any thread may lock and unlock it.
class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void LockShared();
  void UnlockShared();
  void Lock();
  void Unlock();

 private:
  alignas(std::max_align_t) unsigned char storage_[64];
};

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_MUTEX_H_
