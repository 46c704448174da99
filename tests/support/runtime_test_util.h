// Helpers for tests of code that runs on the base runtime's task threads:
// capture of base reports, the manual test clock, and closures made from
// lambdas.
#ifndef VEXO_TESTS_SUPPORT_RUNTIME_TEST_UTIL_H_
#define VEXO_TESTS_SUPPORT_RUNTIME_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/base_report.h"
#include "base/thread/ref_count.h"
#include "base/thread/task_base.h"
#include "base/thread/task_io.h"
#include "platform/manual_clock.h"

namespace vexo::test {

// Owns one reference to a task thread; releasing it destroys a stopped task.
struct TaskReleaser {
  void operator()(CVEXOTaskBase* task) const { task->Release(); }
};
using TaskPtr = std::unique_ptr<CVEXOTaskBase, TaskReleaser>;

// Collects every BaseReport line while it lives (and restores the previous
// sink afterwards). Lines look like "[error ] Timer(120) SetTimer Fail, ...".
class ReportCapture {
 public:
  ReportCapture();
  ~ReportCapture();
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Number of captured lines that contain `text`.
  int Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear();

 private:
  // Shared with the sink: a report already on its way on another thread may
  // still arrive after this capture is gone.
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  BaseReportSink previous_;
};

// Installs a ManualClock as the base runtime's clock for its lifetime. Create
// it before the task threads under test start; destroy those tasks first.
class ScopedManualClock {
 public:
  ScopedManualClock();
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  // Moves the clock forward and wakes the task threads waiting for it.
  void Advance(uint64_t ms) { clock_.Advance(ms); }
  uint64_t NowMs() { return clock_.MonotonicMs(); }
  vexo::platform::ManualClock& clock() { return clock_; }

 private:
  vexo::platform::ManualClock clock_;
  vexo::platform::Clock* previous_;
};

// Polls `condition` until it holds or `timeout_ms` of real time passed; for
// waiting on another thread's progress, never for measuring time.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = 10000);

// A closure whose target is a plain reference-counted object and whose call
// runs `fn` (returning its result). `target` may be given to share one target
// between closures (e.g. to invalidate them together); by default each
// closure gets its own target that stays valid.
TaskClosure MakeClosure(std::function<int32_t()> fn, CRefCount* target = nullptr);

// A target whose IsValid() can be switched off, like a cleared scope holder.
class SwitchableTarget : public CRefCountSafe {
 public:
  bool IsValid() override { return valid_.load(); }
  void Invalidate() { valid_.store(false); }

 private:
  std::atomic<bool> valid_{true};
};

// Runs `fn` on `task`'s worker as an immediate item and waits for it.
// Returns false when it did not run within `timeout_ms`.
bool RunOnTask(CVEXOTaskBase* task, std::function<void()> fn, int timeout_ms = 10000);

// An IO task thread started for one test, stopped and released with it.
class IoTask {
 public:
  explicit IoTask(const char* name = "io_test") : task_(new CVEXOTaskIO(name, 10, 1)) {
    task_->Start();
  }
  ~IoTask() {
    task_->Stop();
    task_->Release();
  }
  IoTask(const IoTask&) = delete;
  IoTask& operator=(const IoTask&) = delete;
  CVEXOTaskIO* get() { return task_; }

 private:
  CVEXOTaskIO* task_;
};

// Runs on `task`'s worker after every delayed item due now has run: queues a
// delayed item with delay 0 (it sorts behind every item already due) and
// waits for it. Returns false when it did not run within `timeout_ms`.
bool DrainDue(CVEXOTaskBase* task, int timeout_ms = 10000);

// Lets `task`'s worker make two full passes (for an IO task, two socket
// passes too), so that every event already pending has been delivered: a
// check for "nothing more arrived" after it does not depend on how fast the
// machine is. False when the passes did not happen within `timeout_ms`.
bool SettleTask(CVEXOTaskBase* task, int timeout_ms = 10000);

// RunOnTask and SettleTask as assertions: a failure is reported and ends the
// calling helper (the test goes on unless it checks HasFatalFailure()).
inline void RunOn(CVEXOTaskBase* task, std::function<void()> fn) {
  ASSERT_TRUE(RunOnTask(task, std::move(fn)));
}
inline void Settle(CVEXOTaskBase* task) { ASSERT_TRUE(SettleTask(task)); }

// Blocks the worker inside an item until opened.
class Gate {
 public:
  std::function<void()> Fn() {
    return [this] {
      entered_ = true;
      while (!open_) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
  }
  TaskClosure Closure() {
    return MakeClosure([fn = Fn()] {
      fn();
      return 0;
    });
  }
  bool WaitEntered() {
    return WaitUntil([this] { return entered_.load(); });
  }
  void Open() { open_ = true; }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> open_{false};
};

}  // namespace vexo::test

#endif  // VEXO_TESTS_SUPPORT_RUNTIME_TEST_UTIL_H_
