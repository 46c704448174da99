/*
 * Keeps the installed main task and its queue runner in two process-wide atomics, and routes the
 * posting shorthands through them. Each helper reads the runner and the task again at every call,
 * so after an uninstall later calls post nothing and return 0 or false. MainTaskOwner creates both
 * objects and installs them in its constructor. Its destructor uninstalls them only while they are
 * still the installed pair, stops the task, deletes the runner and releases the task.
 */
#include "base/thread/main_task.h"

#include <atomic>
#include <utility>

#include "base/thread/task_io.h"

namespace VEXO::AV {

namespace {

std::atomic<CVEXOTaskBase*> g_main_task{nullptr};
std::atomic<VEXO::BASE::CVexoQueueRunner*> g_main_runner{nullptr};

}  // namespace

void SetMainTask(CVEXOTaskBase* task, VEXO::BASE::CVexoQueueRunner* runner) {
  g_main_task.store(task);
  g_main_runner.store(runner);
}

CVEXOTaskBase* GetMainTask() { return g_main_task.load(); }

VEXO::BASE::CVexoQueueRunner* GetMainRunner() { return g_main_runner.load(); }

uint32_t AsyncRunOnMainTask(std::function<void()> fn) {
  VEXO::BASE::CVexoQueueRunner* runner = GetMainRunner();
  if (runner == nullptr) return 0;
  // Priority 2 puts the item on the task's normal list; only priority 1 selects the low-priority
  // list.
  return runner->AsyncRun(fn, GetMainTask(), 2);
}

uint32_t DelayRunOnMainTask(std::function<void()> fn, uint64_t delay_ms) {
  VEXO::BASE::CVexoQueueRunner* runner = GetMainRunner();
  if (runner == nullptr) return 0;
  return runner->DelayRun(fn, GetMainTask(), delay_ms);
}

uint32_t DispatchOnMainTask(std::function<void()> fn) {
  VEXO::BASE::CVexoQueueRunner* runner = GetMainRunner();
  if (runner == nullptr) return 0;
  return runner->Dispatch(fn, GetMainTask());
}

bool SyncRunOnMainTask(std::function<void()> fn) {
  VEXO::BASE::CVexoQueueRunner* runner = GetMainRunner();
  if (runner == nullptr) return false;
  // A timeout of -1 makes the runner wait without limit.
  return runner->SyncRun(fn, GetMainTask(), -1);
}

MainTaskOwner::MainTaskOwner()
    : task_(new CVEXOTaskIO("mt", 10, 1)), runner_(new VEXO::BASE::CVexoQueueRunner) {
  SetMainTask(task_, runner_);
}

MainTaskOwner::~MainTaskOwner() {
  // Another owner's later installation is left in place.
  if (GetMainTask() == task_) SetMainTask(nullptr, nullptr);
  if (task_->IsRunning()) task_->Stop();
  // The runner goes first: items it posted that are still queued find its scope holder cleared and
  // are dropped unrun.
  delete runner_;
  task_->Release();
}

// When the task already runs, this returns true without calling Start, which would report a second
// start.
bool MainTaskOwner::Start() { return task_->IsRunning() || task_->Start(); }

void MainTaskOwner::Stop() {
  if (task_->IsRunning()) task_->Stop();
}

}  // namespace VEXO::AV
