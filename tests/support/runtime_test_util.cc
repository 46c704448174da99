/*
 * Helpers for runtime tests. ReportCapture and ScopedManualClock each install a process-wide hook
 * for their lifetime and restore the previous hook when destroyed. The task helpers wrap a
 * std::function in a TaskClosure so a test can run code on a task's thread and then poll for
 * completion. RunOnTask and DrainDue post a closure that sets a shared atomic flag and wait on it
 * with WaitUntil. The flag is held by shared_ptr, so a closure that runs after the wait has timed
 * out still writes to live memory.
 */
#include "support/runtime_test_util.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/thread/vexo_clock.h"

namespace vexo::test {

ReportCapture::ReportCapture() : state_(std::make_shared<State>()) {
  // The sink holds its own reference to the state, and appends to it under the state's mutex.
  previous_ = SetBaseReportSink([state = state_](int, const char*, const char* line) {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->lines.emplace_back(line);
  });
}

// Restoring the saved sink lets nested captures unwind in reverse order.
ReportCapture::~ReportCapture() { SetBaseReportSink(previous_); }

std::vector<std::string> ReportCapture::Lines() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->lines;
}

int ReportCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  int n = 0;
  for (const std::string& line : state_->lines) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

void ReportCapture::Clear() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->lines.clear();
}

ScopedManualClock::ScopedManualClock() : previous_(SetBaseClock(&clock_)) {}

ScopedManualClock::~ScopedManualClock() { SetBaseClock(previous_); }

// The condition is checked before the deadline, so a timeout of 0 still checks once. Polling
// happens every 200 µs.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

namespace {

class FunctionParam : public CRefCountSafe {
 public:
  explicit FunctionParam(std::function<int32_t()> fn) : fn_(std::move(fn)) {}
  int32_t Call() { return fn_(); }

 private:
  std::function<int32_t()> fn_;
};

// MakeClosure always pairs this function with a FunctionParam.
int32_t CallFunctionParam(void*, CRefCount* param) {
  return static_cast<FunctionParam*>(param)->Call();
}

}  // namespace

// When no target is given, a fresh CRefCountSafe serves as the target. The creation references of
// the param and of that target are released right after the closure is built, so their lifetime
// rests on the closure's references.
TaskClosure MakeClosure(std::function<int32_t()> fn, CRefCount* target) {
  auto* param = new FunctionParam(std::move(fn));
  CRefCount* own_target = target != nullptr ? target : new CRefCountSafe;
  TaskClosure closure(own_target, nullptr, &CallFunctionParam, param);
  param->Release();
  if (target == nullptr) own_target->Release();
  return closure;
}

bool RunOnTask(CVEXOTaskBase* task, std::function<void()> fn, int timeout_ms) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (PushTask(task, MakeClosure([done, fn = std::move(fn)] {
                 fn();
                 done->store(true);
                 return 0;
               }),
               2) == 0) {
    return false;
  }
  return WaitUntil([done] { return done->load(); }, timeout_ms);
}

bool DrainDue(CVEXOTaskBase* task, int timeout_ms) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (PushDelayTask(task, MakeClosure([done] {
                      done->store(true);
                      return 0;
                    }),
                    0, false) == 0) {
    return false;
  }
  return WaitUntil([done] { return done->load(); }, timeout_ms);
}

// Succeeds only when both empty tasks run, each within timeout_ms, so the whole wait can take up
// to twice timeout_ms.
bool SettleTask(CVEXOTaskBase* task, int timeout_ms) {
  return RunOnTask(
             task, [] {}, timeout_ms) &&
         RunOnTask(
             task, [] {}, timeout_ms);
}

}  // namespace vexo::test
