// The media kit's main task "mt" as the base runtime sees it: where the
// main-task helpers find "mt" and the queue runner that posts to it. The
// media kit's API object owns both (through MainTaskOwner or its own
// members) and installs them with SetMainTask; the helpers read them at
// every call.
#ifndef VEXO_BASE_THREAD_MAIN_TASK_H_
#define VEXO_BASE_THREAD_MAIN_TASK_H_

#include <cstdint>
#include <functional>

#include "base/thread/queue_runner.h"
#include "base/thread/task_base.h"

namespace VEXO::AV {

// Installs (or, with nulls, removes) "mt" and its runner. Both must stay
// alive while installed. Any thread.
void SetMainTask(CVEXOTaskBase* task, VEXO::BASE::CVexoQueueRunner* runner);
CVEXOTaskBase* GetMainTask();
VEXO::BASE::CVexoQueueRunner* GetMainRunner();

// Shorthands for posting to "mt" through its runner. While nothing is
// installed they post nothing and return 0 / false.
uint32_t AsyncRunOnMainTask(std::function<void()> fn);                     // priority 2
uint32_t DelayRunOnMainTask(std::function<void()> fn, uint64_t delay_ms);  // one-shot
uint32_t DispatchOnMainTask(std::function<void()> fn);                     // inline when on "mt"
bool SyncRunOnMainTask(std::function<void()> fn);                          // waits without limit

// Owns "mt" (an IO task thread, idle wait 10 ms, priority 1, not started)
// and its runner, and installs both for the helpers while it lives. Create
// and destroy it off "mt".
class MainTaskOwner {
 public:
  MainTaskOwner();
  // Uninstalls, stops "mt" and releases it.
  ~MainTaskOwner();
  MainTaskOwner(const MainTaskOwner&) = delete;
  MainTaskOwner& operator=(const MainTaskOwner&) = delete;

  // Starts "mt" unless it runs already; true when it runs afterwards.
  bool Start();
  // Stops "mt" after its queued immediate items ran.
  void Stop();

  CVEXOTaskBase* task() const { return task_; }
  VEXO::BASE::CVexoQueueRunner* runner() const { return runner_; }

 private:
  CVEXOTaskBase* task_;
  VEXO::BASE::CVexoQueueRunner* runner_;
};

}  // namespace VEXO::AV

#endif  // VEXO_BASE_THREAD_MAIN_TASK_H_
