/*
 * Tests that a ThreadChecker binds to a thread in three ways: on its first IsCurrent, at
 * construction, or by an explicit call. A detached checker binds again to the next thread that
 * checks. The task check VexoRunsOnCurrentThread holds only inside work run on a started task's
 * worker. When debug checks are compiled in, VEXO_DCHECK_RUN_ON ends the process if called off the
 * bound thread. Helper threads are joined before anything they wrote is read.
 */
#include "platform/thread_check.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "base/thread/task_base.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::platform::ThreadChecker;
using vexo::test::RunOnTask;
using vexo::test::TaskPtr;

// Runs the check on a fresh thread and joins it before returning, so result is written before it
// is read and the lambda's reference never outlives it.
bool CheckOnOtherThread(const ThreadChecker& checker) {
  bool result = true;
  std::thread([&] { result = checker.IsCurrent(); }).join();
  return result;
}

TEST(ThreadCheckerTest, BindsToTheFirstThreadThatChecks) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.IsCurrent());
  EXPECT_TRUE(checker.IsCurrent());
  EXPECT_FALSE(CheckOnOtherThread(checker));

  // Bound by a thread that is still alive (a dead thread's id may be reused).
  ThreadChecker other;
  std::promise<void> checked;
  std::promise<bool> bound;
  // The owner binds the checker and then blocks on checked, so its thread id stays in use while
  // the main thread is compared against it.
  std::thread owner([&] {
    bound.set_value(other.IsCurrent());
    checked.get_future().wait();
  });
  EXPECT_TRUE(bound.get_future().get());
  EXPECT_FALSE(other.IsCurrent());
  checked.set_value();
  owner.join();
}

TEST(ThreadCheckerTest, BoundAtConstructionOrExplicitly) {
  ThreadChecker checker(ThreadChecker::Bind::kCurrentThread);
  // The checker was bound when it was built, so a thread that checks first still does not take it.
  EXPECT_FALSE(CheckOnOtherThread(checker));
  EXPECT_TRUE(checker.IsCurrent());

  // An explicit bind moves the checker to a thread that then ends, so the main thread no longer
  // matches.
  std::thread([&] { checker.BindToCurrentThread(); }).join();
  EXPECT_FALSE(checker.IsCurrent());

  // Detached, it follows the next thread that checks.
  checker.Detach();
  EXPECT_TRUE(checker.IsCurrent());
  EXPECT_FALSE(CheckOnOtherThread(checker));
}

TEST(ThreadCheckerTest, RacingThreadsBindExactlyOne) {
  ThreadChecker checker;
  std::atomic<int> owners{0};
  std::latch all_checked(4);  // no thread ends, freeing its id, before all checked
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each of the four threads checks once. Only the one that wins the binding counts itself, so
    // the expected total is 1, not 4.
    threads.emplace_back([&] {
      if (checker.IsCurrent()) owners.fetch_add(1);
      all_checked.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(owners.load(), 1);
}

TEST(ThreadCheckTest, TaskCheckHoldsOnlyOnItsRunningWorker) {
  TaskPtr task(new CVEXOTaskBase("check", 10, 1));
  EXPECT_FALSE(VexoRunsOnCurrentThread(task.get()));  // no worker yet
  ASSERT_TRUE(task->Start());
  EXPECT_FALSE(VexoRunsOnCurrentThread(task.get()));
  bool on_worker = false;
  ASSERT_TRUE(RunOnTask(task.get(), [&] { on_worker = VexoRunsOnCurrentThread(task.get()); }));
  EXPECT_TRUE(on_worker);
  task->Stop();
  EXPECT_FALSE(VexoRunsOnCurrentThread(task.get()));
}

class ThreadCheckDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without debug checks VEXO_DCHECK_RUN_ON does nothing and the process would not die, so these
    // tests are skipped instead of failing.
    if (!VEXO_DCHECK_IS_ON()) GTEST_SKIP() << "thread checks are compiled out";
    // The threadsafe death test style re-executes the test binary for the death statement instead
    // of forking a process that already has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ThreadCheckDeathTest, CheckerOffItsThreadStopsTheProcess) {
  ThreadChecker checker(ThreadChecker::Bind::kCurrentThread);
  VEXO_DCHECK_RUN_ON(&checker);  // passes
  // The expected message contains the macro argument as written, here &checker.
  EXPECT_DEATH({ std::thread([&] { VEXO_DCHECK_RUN_ON(&checker); }).join(); },
               "thread check failed: not running on &checker");
}

TEST_F(ThreadCheckDeathTest, TaskCheckOffTheWorkerStopsTheProcess) {
  TaskPtr task(new CVEXOTaskBase("check", 10, 1));
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(RunOnTask(task.get(), [&] { VEXO_DCHECK_RUN_ON(task.get()); }));
  // The argument text is matched as a regular expression, so its parentheses are escaped.
  EXPECT_DEATH(VEXO_DCHECK_RUN_ON(task.get()),
               "thread check failed: not running on task.get\\(\\)");
  task->Stop();
}

}  // namespace
