// The queue runner and the main-task helpers.
#include "base/thread/queue_runner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log_writer.h"
#include "base/thread/main_task.h"
#include "gtest/gtest.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using VEXO::BASE::CVexoQueueRunner;
using vexo::test::DrainDue;
using vexo::test::ScopedManualClock;
using vexo::test::WaitUntil;

using vexo::test::TaskPtr;

using vexo::test::Gate;

// Each test gets a started task and a runner of its own. The task is stopped at teardown only if
// the test left it running.
class QueueRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    task_.reset(new CVEXOTaskBase("runner", 10, 1));
    ASSERT_TRUE(task_->Start());
  }
  void TearDown() override {
    if (task_->IsRunning()) task_->Stop();
  }

  CVexoQueueRunner runner_;
  TaskPtr task_;
};

// With a null task every entry point refuses. The posting calls return id 0 and SyncRun returns
// false. Each call writes one error line, tagged QueueRunner at level 3, in call order.
TEST_F(QueueRunnerTest, NullTaskIsLoggedAndPostsNothing) {
  vexo::test::QCCaptureLogger logger;
  std::function<void()> fn = [] {};
  EXPECT_EQ(runner_.AsyncRun(fn, nullptr, 2), 0u);
  EXPECT_EQ(runner_.DelayRun(fn, nullptr, 10), 0u);
  EXPECT_EQ(runner_.Dispatch(fn, nullptr), 0u);
  EXPECT_FALSE(runner_.SyncRun(fn, nullptr, -1));
  EXPECT_TRUE(static_cast<bool>(fn));  // not taken
  auto lines = logger.Lines();
  const char* expected[] = {"AsyncRun task nullptr", "DelayRun task nullptr",
                            "Dispatch task nullptr", "SyncRun task nullptr"};
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].text, expected[i]);
    EXPECT_EQ(lines[i].module, "QueueRunner");
    EXPECT_EQ(lines[i].level, 3);
    EXPECT_TRUE(lines[i].tags.empty());
  }
}

// Called off the target task's thread, Dispatch posts the job and returns a nonzero id. Called on
// that task's thread, it runs the function at once and returns 0.
TEST_F(QueueRunnerTest, DispatchRunsInlineOnItsTaskAndPostsFromElsewhere) {
  std::atomic<bool> ran_elsewhere{false};
  std::function<void()> fn = [&] { ran_elsewhere = true; };
  uint32_t id = runner_.Dispatch(fn, task_.get());
  EXPECT_GT(id, 0u);
  EXPECT_FALSE(static_cast<bool>(fn));  // moved into the job
  ASSERT_TRUE(WaitUntil([&] { return ran_elsewhere.load(); }));

  std::atomic<bool> checked{false};
  runner_.AsyncRun(
      [&] {
        bool ran_inline = false;
        // This runs inside an item already on task_, so Dispatch takes the inline path and issues
        // no id.
        uint32_t inner = runner_.Dispatch([&] { ran_inline = true; }, task_.get());
        EXPECT_EQ(inner, 0u);
        EXPECT_TRUE(ran_inline);
        // SyncRun on its own task also runs inline.
        bool sync_inline = false;
        EXPECT_TRUE(runner_.SyncRun([&] { sync_inline = true; }, task_.get(), 0));
        EXPECT_TRUE(sync_inline);
        checked = true;
      },
      task_.get(), 2);
  ASSERT_TRUE(WaitUntil([&] { return checked.load(); }));
}

// SyncRun on a task that was never started returns false at once, even with timeout -1, and queues
// nothing.
TEST_F(QueueRunnerTest, SyncRunOnATaskThatIsNotRunningReturnsAtOnce) {
  TaskPtr idle(new CVEXOTaskBase("never", 10, 1));
  std::atomic<int> runs{0};
  EXPECT_FALSE(runner_.SyncRun([&] { runs++; }, idle.get(), -1));
  // Nothing was posted: starting the task later runs nothing.
  ASSERT_TRUE(idle->Start());
  // DrainDue lets the newly started task work through whatever is due, so a stray queued job would
  // have raised runs here.
  ASSERT_TRUE(DrainDue(idle.get()));
  EXPECT_EQ(runs.load(), 0);
  idle->Stop();
}

TEST_F(QueueRunnerTest, SyncRunWaitsForItsFunction) {
  int value = 0;
  EXPECT_TRUE(runner_.SyncRun([&] { value = 42; }, task_.get(), -1));
  EXPECT_EQ(value, 42);
}

// The gate keeps the worker busy, so SyncRun with timeout 0 and then 5 both give up and return
// false. Their jobs stay queued and each runs once after the gate opens.
TEST_F(QueueRunnerTest, TimedOutSyncRunStillRunsItsFunctionExactlyOnce) {
  Gate gate;
  runner_.AsyncRun(gate.Fn(), task_.get(), 2);
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<int> runs{0};
  EXPECT_FALSE(runner_.SyncRun([&] { runs++; }, task_.get(), 0));
  EXPECT_FALSE(runner_.SyncRun([&] { runs++; }, task_.get(), 5));
  EXPECT_EQ(runs.load(), 0);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
  // Draining after both runs shows that a timed-out wait neither drops nor repeats its job.
  ASSERT_TRUE(DrainDue(task_.get()));
  EXPECT_EQ(runs.load(), 2);
}

// SyncRun returns false on timeout while its job stays queued. The job must therefore own, by
// capture, anything it touches after its caller's frame is gone.
TEST_F(QueueRunnerTest, TimedOutJobRunsAfterItsCallerReturnedOnTheStateItShares) {
  Gate gate;
  runner_.AsyncRun(gate.Fn(), task_.get(), 2);
  ASSERT_TRUE(gate.WaitEntered());
  struct Shared {
    std::atomic<int> runs{0};
    std::vector<int> written;
  };
  auto runs_seen = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<Shared> alive;
  // The caller's frame is gone before its job runs; the job reaches only
  // what it holds a reference on.
  auto caller = [&] {
    auto state = std::make_shared<Shared>();
    alive = state;
    return runner_.SyncRun(
        [state, runs_seen] {
          state->written.assign(64, 7);
          state->runs++;
          runs_seen->store(state->runs.load());
        },
        task_.get(), 5);
  };
  // The caller gets false because the gate still holds the worker when the 5 ms wait ends.
  EXPECT_FALSE(caller());
  EXPECT_FALSE(alive.expired());  // the queued job keeps the state
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return alive.expired(); }));  // ran once, then freed
  EXPECT_EQ(runs_seen->load(), 1);
}

// A SyncRun waiting with no timeout returns false, without running its function, once its queued
// item is cancelled.
TEST_F(QueueRunnerTest, SyncRunWaitEndsWhenItsItemIsDropped) {
  Gate gate;
  uint32_t gate_id = runner_.AsyncRun(gate.Fn(), task_.get(), 2);
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<int> runs{0};
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = runner_.SyncRun([&] { runs++; }, task_.get(), -1) ? 1 : 0; });
  // The waiter's item gets the next id; cancelling it frees the job unrun.
  // The gate's item is running, so the queue is empty until the waiter posts.
  ASSERT_TRUE(WaitUntil([&] { return !task_->IsIdle(); }));
  CancelTask(task_.get(), gate_id + 1);
  gate.Open();
  waiter.join();
  // 0 is the false the waiter got back from SyncRun after its item was cancelled.
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(runs.load(), 0);
}

// SyncRun refuses an empty std::function, but AsyncRun still issues an id for one. The final
// SyncRun shows the worker still serves its queue after that item.
TEST_F(QueueRunnerTest, EmptyFunctionDoesNotStopTheWorker) {
  EXPECT_FALSE(runner_.SyncRun(std::function<void()>(), task_.get(), -1));
  EXPECT_GT(runner_.AsyncRun(std::function<void()>(), task_.get(), 2), 0u);
  bool ran = false;
  EXPECT_TRUE(runner_.SyncRun([&] { ran = true; }, task_.get(), -1));
  EXPECT_TRUE(ran);
}

// The gate holds the worker while three items queue, so the task's lists decide their order.
// DelayRun with delay 0 enters the priority-2 list ahead of item 3, pushed after it. The
// priority-1 item runs last, giving 2, 3, 1.
TEST_F(QueueRunnerTest, PrioritiesAndZeroDelayMatchTheTaskLists) {
  Gate gate;
  runner_.AsyncRun(gate.Fn(), task_.get(), 2);
  ASSERT_TRUE(gate.WaitEntered());
  std::mutex m;
  std::vector<int> order;
  auto add = [&](int v) {
    return [&, v] {
      std::lock_guard<std::mutex> guard(m);
      order.push_back(v);
    };
  };
  runner_.AsyncRun(add(1), task_.get(), 1);  // low priority
  runner_.DelayRun(add(2), task_.get(), 0);  // like AsyncRun with priority 2
  runner_.AsyncRun(add(3), task_.get(), 2);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(m);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

// Destroying a runner keeps its queued items from running even after they fall due. The same task
// then runs a live runner's delayed item at exactly 1000 ms.
TEST(QueueRunnerLifetime, ItemsOfADestroyedRunnerNeverRun) {
  ScopedManualClock clock;
  TaskPtr task(new CVEXOTaskBase("lifetime", 10, 1));
  ASSERT_TRUE(task->Start());
  std::atomic<int> runs{0};
  auto runner = std::make_unique<CVexoQueueRunner>();
  EXPECT_GT(runner->DelayRun([&] { runs++; }, task.get(), 1000), 0u);
  runner.reset();
  // Moves the test clock to the 1000 ms due time of the orphaned item.
  clock.Advance(1000);
  ASSERT_TRUE(DrainDue(task.get()));
  EXPECT_EQ(runs.load(), 0);
  // A live runner's delayed item runs on the clock.
  CVexoQueueRunner live;
  live.DelayRun([&] { runs++; }, task.get(), 1000);
  // At 999 of 1000 ms the item is not due yet, so draining runs nothing.
  clock.Advance(999);
  ASSERT_TRUE(DrainDue(task.get()));
  EXPECT_EQ(runs.load(), 0);
  clock.Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  task->Stop();
}

// Without a MainTaskOwner the helpers return 0 or false. An owner installs task "mt" and its
// runner for its scope. SyncRun fails until the owner starts the task.
TEST(MainTask, HelpersPostToMtThroughItsRunner) {
  using namespace VEXO::AV;
  // Nothing installed: nothing posted.
  EXPECT_EQ(AsyncRunOnMainTask([] {}), 0u);
  EXPECT_FALSE(SyncRunOnMainTask([] {}));

  ScopedManualClock clock;
  {
    MainTaskOwner owner;
    EXPECT_EQ(GetMainTask(), owner.task());
    EXPECT_EQ(GetMainRunner(), owner.runner());
    EXPECT_STREQ(owner.task()->GetName(), "mt");
    EXPECT_FALSE(SyncRunOnMainTask([] {}));  // "mt" not started yet
    ASSERT_TRUE(owner.Start());

    std::string thread_name;
    // Shows that the job ran on the "mt" thread, not on the caller's.
    EXPECT_TRUE(SyncRunOnMainTask([&] { thread_name = GetThreadName(); }));
    EXPECT_EQ(thread_name, "mt");

    std::atomic<int> step{0};
    EXPECT_GT(AsyncRunOnMainTask([&] {
                bool inline_ran = false;
                // Inside an item on mt, DispatchOnMainTask runs inline and returns 0.
                EXPECT_EQ(DispatchOnMainTask([&] { inline_ran = true; }), 0u);
                EXPECT_TRUE(inline_ran);
                step = 1;
              }),
              0u);
    ASSERT_TRUE(WaitUntil([&] { return step.load() == 1; }));
    // This item falls due only after the test clock moves 15000 ms, two lines down.
    EXPECT_GT(DelayRunOnMainTask([&] { step = 2; }, 15000), 0u);
    EXPECT_GT(DispatchOnMainTask([&] {}), 0u);  // posted from here
    clock.Advance(15000);
    ASSERT_TRUE(WaitUntil([&] { return step.load() == 2; }));
  }
  // Leaving the owner's scope uninstalls the main task, so the helpers refuse again.
  EXPECT_EQ(GetMainTask(), nullptr);
  EXPECT_EQ(DispatchOnMainTask([] {}), 0u);
}

}  // namespace
