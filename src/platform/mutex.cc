/*
 * Places pthread mutex and rwlock objects in each class's 64-byte aligned storage and forwards
 * every call to the matching pthread function; only TryLock passes a result on.
 */
#include "platform/mutex.h"

#include <pthread.h>

namespace vexo::platform {

namespace {

pthread_mutex_t* AsMutex(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}

pthread_rwlock_t* AsRwLock(unsigned char* storage) {
  return reinterpret_cast<pthread_rwlock_t*>(storage);
}

}  // namespace

// The storage arrays are 64 bytes, so compilation stops wherever a pthread type would not fit.
static_assert(sizeof(pthread_mutex_t) <= 64);
static_assert(sizeof(pthread_rwlock_t) <= 64);

void RecursiveMutex::Init() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // PTHREAD_MUTEX_RECURSIVE lets the owner lock again, counting locks that Unlock must match.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(AsMutex(storage_), &attr);
  // The attribute is needed only while initializing, so it is freed at once.
  pthread_mutexattr_destroy(&attr);
}

void RecursiveMutex::Destroy() { pthread_mutex_destroy(AsMutex(storage_)); }

void RecursiveMutex::Lock() { pthread_mutex_lock(AsMutex(storage_)); }

// True only when the lock was taken; a mutex held by another thread gives false without blocking.
bool RecursiveMutex::TryLock() { return pthread_mutex_trylock(AsMutex(storage_)) == 0; }

void RecursiveMutex::Unlock() { pthread_mutex_unlock(AsMutex(storage_)); }

RwLock::RwLock() { pthread_rwlock_init(AsRwLock(storage_), nullptr); }

RwLock::~RwLock() { pthread_rwlock_destroy(AsRwLock(storage_)); }

void RwLock::LockShared() { pthread_rwlock_rdlock(AsRwLock(storage_)); }

void RwLock::UnlockShared() { pthread_rwlock_unlock(AsRwLock(storage_)); }

void RwLock::Lock() { pthread_rwlock_wrlock(AsRwLock(storage_)); }

void RwLock::Unlock() { pthread_rwlock_unlock(AsRwLock(storage_)); }

}  // namespace vexo::platform
