// Debug thread checks: VEXO_DCHECK_RUN_ON(x) stops the process with a message
// when the calling thread is not the one `x` stands for. It is active in
// Debug builds (the CI and sanitizer builds) and compiled out of Release
// (NDEBUG), where the argument is type-checked but never evaluated.
//
// `x` is a pointer to anything that has an overload of
// VexoRunsOnCurrentThread found by argument-dependent lookup:
// - a ThreadChecker (below), for classes that keep to one thread of their
//   own choosing: the first thread that checks it, or an explicit one;
// - a CVEXOTaskBase (base/thread/task_base.h): true on the task's worker;
// - any other worker type that declares such an overload beside itself.
//
// Header only, so that every library can use it without a link dependency.
#ifndef VEXO_PLATFORM_THREAD_CHECK_H_
#define VEXO_PLATFORM_THREAD_CHECK_H_

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if !defined(NDEBUG) || defined(VEXO_DCHECK_ALWAYS_ON)
#define VEXO_DCHECK_IS_ON() 1
#else
#define VEXO_DCHECK_IS_ON() 0
#endif

namespace vexo::platform {

// Binds to one thread and answers whether the caller is that thread. Any
// thread may call it; binding is atomic, so two threads racing to bind it
// leave exactly one of them bound.
class ThreadChecker {
 public:
  enum class Bind {
    kFirstUse,       // the first thread that calls IsCurrent()
    kCurrentThread,  // the constructing thread
  };

  explicit ThreadChecker(Bind bind = Bind::kFirstUse) {
    if (bind == Bind::kCurrentThread) BindToCurrentThread();
  }
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  // True on the bound thread; an unbound checker binds to the caller.
  bool IsCurrent() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id bound = owner_.load(std::memory_order_acquire);
    if (bound == std::thread::id()) {
      if (owner_.compare_exchange_strong(bound, self, std::memory_order_acq_rel)) return true;
    }
    return bound == self;
  }

  // Binds to the calling thread, e.g. first thing on a worker that was
  // created elsewhere.
  void BindToCurrentThread() {
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }

  // Unbinds: the next thread that checks becomes the owner (an object handed
  // over to another thread).
  void Detach() { owner_.store(std::thread::id(), std::memory_order_release); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

inline bool VexoRunsOnCurrentThread(const ThreadChecker* checker) { return checker->IsCurrent(); }

[[noreturn]] inline void ThreadCheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: thread check failed: not running on %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vexo::platform

#if VEXO_DCHECK_IS_ON()
#define VEXO_DCHECK_RUN_ON(x)                                      \
  do {                                                             \
    if (!VexoRunsOnCurrentThread(x)) {                             \
      ::vexo::platform::ThreadCheckFailed(#x, __FILE__, __LINE__); \
    }                                                              \
  } while (0)
#else
#define VEXO_DCHECK_RUN_ON(x)                                 \
  do {                                                        \
    if (false) static_cast<void>(VexoRunsOnCurrentThread(x)); \
  } while (0)
#endif

#endif  // VEXO_PLATFORM_THREAD_CHECK_H_
