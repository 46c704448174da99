#include "platform/event.h"

#include <chrono>

namespace vexo::platform {

Event::Event(bool manual_reset, bool initially_signalled)
    : manual_reset_(manual_reset), signalled_(initially_signalled) {}

void Event::Set() {
  // Notified under the lock: a waiter that sees the event signalled may
  // destroy it as soon as it gets the lock, so nothing of the event may be
  // touched after the unlock.
  std::lock_guard<std::mutex> lock(mutex_);
  if (signalled_) return;
  signalled_ = true;
  if (manual_reset_) {
    cond_.notify_all();
  } else {
    cond_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::Wait(std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool signalled;
  if (timeout_ms < 0) {
    cond_.wait(lock, [this] { return signalled_; });
    signalled = true;
  } else {
    // steady_clock waits map to CLOCK_MONOTONIC, so a change of the wall
    // clock neither shortens nor stretches the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    signalled = cond_.wait_until(lock, deadline, [this] { return signalled_; });
  }
  if (signalled && !manual_reset_) signalled_ = false;
  return signalled;
}

}  // namespace vexo::platform
