/*
 * Sends main-task work through runners installed at run time and falls back to the AV main-task
 * helpers for any runner left empty. The runner set lives in one shared_ptr that is swapped under
 * a mutex, so callers take a snapshot and run it outside the lock.
 */
#include "base/comp/comp_seams.h"

#include <memory>
#include <mutex>

#include "base/thread/main_task.h"

namespace VEXO {
namespace {

std::mutex g_seams_lock;
std::shared_ptr<const CompSeams> g_seams = std::make_shared<CompSeams>();

std::shared_ptr<const CompSeams> Seams() {
  std::lock_guard<std::mutex> guard(g_seams_lock);
  return g_seams;
}

}  // namespace

void SetCompSeams(CompSeams seams) {
  auto next = std::make_shared<const CompSeams>(std::move(seams));
  std::lock_guard<std::mutex> guard(g_seams_lock);
  g_seams = std::move(next);
}

void CompDispatchOnMainTask(std::function<void()> fn) {
  auto s = Seams();
  if (s->dispatch_on_main) {
    s->dispatch_on_main(std::move(fn));
  } else {
    AV::DispatchOnMainTask(std::move(fn));
  }
}

void CompAsyncRunOnMainTask(std::function<void()> fn) {
  auto s = Seams();
  if (s->async_run_on_main) {
    s->async_run_on_main(std::move(fn));
  } else {
    AV::AsyncRunOnMainTask(std::move(fn));
  }
}

}  // namespace VEXO
