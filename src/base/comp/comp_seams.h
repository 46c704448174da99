// How the component centre reaches the media kit's main task "mt". The AV kit
// installs its own runners at start-up; tests install theirs. Until then the
// main-task helpers (base/thread/main_task.h) are used.
#ifndef VEXO_BASE_COMP_COMP_SEAMS_H_
#define VEXO_BASE_COMP_COMP_SEAMS_H_

#include <functional>

namespace VEXO {

struct CompSeams {
  // Runs the function on "mt" (inline when already there).
  std::function<void(std::function<void()>)> dispatch_on_main;
  // Queues the function on "mt".
  std::function<void(std::function<void()>)> async_run_on_main;
};

// Installs the seams (any thread, before the engine calls back).
void SetCompSeams(CompSeams seams);
void CompDispatchOnMainTask(std::function<void()> fn);
void CompAsyncRunOnMainTask(std::function<void()> fn);

}  // namespace VEXO

#endif  // VEXO_BASE_COMP_COMP_SEAMS_H_
