// Timers on a task thread, driven by the manual test clock.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread/vexo_clock.h"
#include "base/thread/vexo_timer.h"
#include "gtest/gtest.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::DrainDue;
using vexo::test::ReportCapture;
using vexo::test::RunOnTask;
using vexo::test::ScopedManualClock;
using vexo::test::WaitUntil;

using vexo::test::TaskPtr;

// A component with timers that records every OnTimer as (id, clock time).
class Component : public CVEXOTimer {
 public:
  // With the defaults, a component built on a task thread reports that task from GetTask. One
  // built on a thread with no task reports null.
  explicit Component(bool thread_safe = false, CVEXOTaskBase* task = nullptr)
      : CVEXOTimer(thread_safe, task) {}

  // Called after the firing is recorded and outside mutex_, so it may call back into the timer
  // (for example KillTimer) without taking the lock twice.
  std::function<void(uint32_t)> on_timer;

  void OnTimer(uint32_t id) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Records the clock time of the call, so tests can compare it with t0_ plus whole intervals.
      fired_.emplace_back(id, GetMonotonicMs());
    }
    if (on_timer) on_timer(id);
  }

  // Returns a copy taken under the lock, so the test thread reads without racing the task thread's
  // appends.
  std::vector<std::pair<uint32_t, uint64_t>> Fired() {
    std::lock_guard<std::mutex> guard(mutex_);
    return fired_;
  }
  size_t Count() { return Fired().size(); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint64_t>> fired_;
};

class TimerTest : public testing::Test {
 protected:
  // t0_ is the clock time before any timer is armed, and the base for every expected firing time.
  void SetUp() override {
    task_.reset(new CVEXOTaskBase("timers", 10, 1));
    ASSERT_TRUE(task_->Start());
    t0_ = clock_.NowMs();
  }
  void TearDown() override {
    task_->Stop();
    task_.reset();
  }

  // Moves the clock and waits until every item due by then has run.
  void Advance(uint64_t ms) {
    clock_.Advance(ms);
    // DrainDue waits until the worker has run everything due at the new time, so counts read
    // afterwards are settled.
    ASSERT_TRUE(DrainDue(task_.get()));
  }

  // Creates (and later destroys) the component on the task thread.
  std::unique_ptr<Component> MakeOnTask() {
    std::unique_ptr<Component> c;
    // The component is built on the worker so that it belongs to the task thread, where a timer
    // that is not thread safe must be armed and destroyed.
    EXPECT_TRUE(RunOnTask(task_.get(), [&] { c = std::make_unique<Component>(); }));
    return c;
  }
  void DestroyOnTask(std::unique_ptr<Component>& c) {
    EXPECT_TRUE(RunOnTask(task_.get(), [&] { c.reset(); }));
  }

  ScopedManualClock clock_;
  TaskPtr task_;
  uint64_t t0_ = 0;
};

TEST_F(TimerTest, ThreeHundredSecondTimerFiresExactlyOnEachAdvance) {
  auto c = MakeOnTask();
  ASSERT_TRUE(RunOnTask(task_.get(), [&] { c->SetTimer(300000, 1, false); }));
  for (int round = 1; round <= 4; ++round) {
    // The timer is due at 300000 ms per round. It does not fire one millisecond early, and it
    // fires exactly on time. For example, in round 2 the clock reaches 599999 with one firing and
    // 600000 with two, and each firing time shows no drift.
    Advance(299999);
    EXPECT_EQ(c->Count(), static_cast<size_t>(round - 1));
    Advance(1);
    ASSERT_EQ(c->Count(), static_cast<size_t>(round));
    EXPECT_EQ(c->Fired().back().second, t0_ + 300000u * round);
  }
  EXPECT_EQ(c->GetTask(), task_.get());
  DestroyOnTask(c);
}

TEST_F(TimerTest, ReArmingAnIdReplacesIt) {
  auto c = MakeOnTask();
  ASSERT_TRUE(RunOnTask(task_.get(), [&] {
    c->SetTimer(1000, 7, false);
    // Arming id 7 again replaces the 1000 ms interval. Firings land at 200, 400, …, 1000 with no
    // extra firing from the old interval at 1000.
    c->SetTimer(200, 7, false);
  }));
  for (int i = 0; i < 5; ++i) Advance(200);
  auto fired = c->Fired();
  ASSERT_EQ(fired.size(), 5u);
  for (size_t i = 0; i < fired.size(); ++i) {
    EXPECT_EQ(fired[i].first, 7u);
    EXPECT_EQ(fired[i].second, t0_ + 200 * (i + 1));
  }
  DestroyOnTask(c);
}

TEST_F(TimerTest, OnceTimerFiresOnceAndItsIdIsFreeAfterwards) {
  ReportCapture reports;
  auto c = MakeOnTask();
  // The last argument true makes a one-shot timer. It fires at 50 ms only, whatever the later
  // advances.
  ASSERT_TRUE(RunOnTask(task_.get(), [&] { c->SetTimer(50, 3, true); }));
  Advance(50);
  Advance(50);
  Advance(50);
  EXPECT_EQ(c->Count(), 1u);
  // Killing an id that has already fired once is quiet: it does not report "Timer not Exist".
  ASSERT_TRUE(RunOnTask(task_.get(), [&] { c->KillTimer(3); }));
  Advance(50);
  EXPECT_EQ(c->Count(), 1u);
  EXPECT_FALSE(reports.Contains("Timer not Exist"));
  DestroyOnTask(c);
}

TEST_F(TimerTest, KillTimerInsideOnTimerStopsIt) {
  auto c = MakeOnTask();
  // Each timer kills itself when it fires, so over three intervals each id fires once, 1 before 2.
  c->on_timer = [&](uint32_t id) { c->KillTimer(id); };
  ASSERT_TRUE(RunOnTask(task_.get(), [&] {
    c->SetTimer(100, 1, false);
    c->SetTimer(100, 2, false);
  }));
  Advance(100);
  Advance(100);
  Advance(100);
  auto fired = c->Fired();
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].first, 1u);
  EXPECT_EQ(fired[1].first, 2u);
  DestroyOnTask(c);
}

TEST_F(TimerTest, KillAllInsideAPassWhereATimerIsDueReportsItOnce) {
  ReportCapture reports;
  auto c = MakeOnTask();
  ASSERT_TRUE(RunOnTask(task_.get(), [&] {
    c->SetTimer(100, 1, false);
    c->SetTimer(100, 2, true);
  }));
  // Move the clock while an immediate item holds the worker: the next pass
  // runs the immediate item (which kills everything) and then the due timer
  // item, whose id is no longer armed.
  std::atomic<bool> go{false};
  std::atomic<bool> entered{false};
  // This first item holds the worker until go is set, so the clock can move while nothing runs.
  PushTask(task_.get(), vexo::test::MakeClosure([&] {
             entered = true;
             while (!go) std::this_thread::yield();
             return 0;
           }),
           2);
  // Waits until the worker is inside the blocking item before queuing the kill and moving the
  // clock.
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  PushTask(task_.get(), vexo::test::MakeClosure([&] {
             c->KillTimer(kAllTimers);
             return 0;
           }),
           2);
  clock_.Advance(100);
  go = true;
  ASSERT_TRUE(DrainDue(task_.get()));
  EXPECT_EQ(c->Count(), 0u);
  EXPECT_TRUE(reports.Contains("[notice] Timer("));
  // The timer item that was already due finds its id gone, and reports it once.
  EXPECT_TRUE(reports.Contains("Timer not Exist [1]") || reports.Contains("Timer not Exist [2]"));
  int reported = reports.Count("Timer not Exist");
  Advance(100);
  Advance(100);
  EXPECT_EQ(c->Count(), 0u);
  // Later passes report nothing more, so the kill left no item behind.
  EXPECT_EQ(reports.Count("Timer not Exist"), reported);
  DestroyOnTask(c);
}

TEST_F(TimerTest, SetTimerOffTheTaskThreadIsRefusedAndArmsNothing) {
  ReportCapture reports;
  auto c = MakeOnTask();
  ASSERT_TRUE(RunOnTask(task_.get(), [&] { c->SetTimer(100, 1, false); }));
  // From this (foreign) thread: refused, and timer 1 keeps its interval.
  c->SetTimer(10, 1, false);
  // Both calls come from the test thread and are refused with the same message, which names both
  // thread ids.
  c->SetTimer(10, 2, false);
  std::string expected = "SetTimer fail, in other thread curthread[" +
                         std::to_string(CurrentThreadId()) + "] != [" +
                         std::to_string(task_->GetThreadId()) + "]";
  EXPECT_EQ(reports.Count(expected), 2);
  EXPECT_TRUE(reports.Contains("[error ] Timer("));
  Advance(10);
  EXPECT_EQ(c->Count(), 0u);
  // Timer 1 still fires at its original 100 ms, not at 10 ms.
  Advance(90);
  ASSERT_EQ(c->Count(), 1u);
  EXPECT_EQ(c->Fired()[0].first, 1u);
  DestroyOnTask(c);
}

TEST_F(TimerTest, SetTimerWithoutAnyTaskIsRefused) {
  ReportCapture reports;
  // Built on the test thread, which has no task, so arming finds no task.
  Component c;
  c.SetTimer(10, 1, false);
  EXPECT_EQ(c.GetTask(), nullptr);
  EXPECT_TRUE(reports.Contains("SetTimer Fail, Task = NULL"));
  c.KillTimer(1);  // no task: nothing to do
}

TEST_F(TimerTest, ThreadSafeTimerMayBeArmedFromAnyThread) {
  // A thread-safe component given its task explicitly can be armed and killed from the test
  // thread.
  Component c(true, task_.get());
  c.SetTimer(100, 9, false);
  Advance(100);
  Advance(100);
  EXPECT_EQ(c.Count(), 2u);
  c.KillTimer(9);
  Advance(100);
  EXPECT_EQ(c.Count(), 2u);
}

TEST_F(TimerTest, DestroyedComponentHearsNothing) {
  auto c = MakeOnTask();
  std::atomic<int> calls{0};
  c->on_timer = [&](uint32_t) { calls++; };
  ASSERT_TRUE(RunOnTask(task_.get(), [&] { c->SetTimer(100, 1, false); }));
  // The component dies in the immediate item of the pass in which its timer
  // is due; the timer's item then runs without reaching it.
  std::atomic<bool> go{false};
  std::atomic<bool> entered{false};
  PushTask(task_.get(), vexo::test::MakeClosure([&] {
             entered = true;
             while (!go) std::this_thread::yield();
             // The component is destroyed here, inside the held item, after its timer became due.
             c.reset();
             return 0;
           }),
           2);
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  clock_.Advance(100);
  go = true;
  ASSERT_TRUE(DrainDue(task_.get()));
  Advance(100);
  // The due timer item ran without reaching the destroyed component, and later passes find
  // nothing.
  EXPECT_EQ(calls.load(), 0);
}

// Where a BlockingComponent's OnTimer stands; outside the component, which
// may be half destroyed while OnTimer waits.
struct BlockingState {
  // Static, so OnTimer can still write here after the component's memory is freed.
  static inline std::atomic<bool> entered{false};
  static inline std::atomic<bool> open{false};
  static inline std::atomic<bool> deleted_inside{false};
  static void Reset() {
    entered = false;
    open = false;
    deleted_inside = false;
  }
};

// A thread-safe component whose OnTimer stays inside until the test opens it;
// with kStopsCallsFirst its destructor stops the calls first and OnTimer then
// writes to a member of its own. It may instead destroy itself in OnTimer.
template <bool kStopsCallsFirst>
class BlockingComponent : public CVEXOTimer {
 public:
  explicit BlockingComponent(CVEXOTaskBase* task, bool delete_self = false)
      : CVEXOTimer(true, task), delete_self_(delete_self) {}
  ~BlockingComponent() override {
    // Only this variant calls StopTimerCalls before its members are destroyed.
    if constexpr (kStopsCallsFirst) StopTimerCalls();
  }

  void OnTimer(uint32_t) override {
    BlockingState::entered = true;
    if (delete_self_) {
      // After delete this, only static state is touched.
      delete this;
      BlockingState::deleted_inside = true;
      return;
    }
    while (!BlockingState::open) std::this_thread::yield();
    // Writes a member after the wait. This is safe only if the destructor has not yet destroyed
    // calls_.
    if constexpr (kStopsCallsFirst) calls_.push_back(1);
  }

 private:
  const bool delete_self_;
  std::vector<int> calls_;
};

TEST_F(TimerTest, DestroyWaitsForAnOnTimerRunningOnAnotherThread) {
  auto destroy_while_in_on_timer = [&](CVEXOTimer* c) {
    BlockingState::Reset();
    // A one-shot timer, so exactly one OnTimer is entered per run.
    c->SetTimer(100, 1, true);
    clock_.Advance(100);
    // OnTimer is now blocked on the task thread, and the object is deleted from a third thread.
    ASSERT_TRUE(WaitUntil([] { return BlockingState::entered.load(); }));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      delete c;
      destroyed = true;
    });
    // OnTimer has not returned, so neither may the destructor.
    EXPECT_FALSE(WaitUntil([&] { return destroyed.load(); }, 200));
    BlockingState::open = true;
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
  };
  {
    SCOPED_TRACE("base destructor alone");
    // Each variant is created, deleted once by the destroyer thread, and not reused.
    destroy_while_in_on_timer(new BlockingComponent<false>(task_.get()));
  }
  {
    SCOPED_TRACE("derived destructor stops the calls first");
    destroy_while_in_on_timer(new BlockingComponent<true>(task_.get()));
  }
}

TEST_F(TimerTest, ComponentDestroyedInsideItsOwnOnTimerDoesNotWaitForItself) {
  BlockingState::Reset();
  // delete_self makes the first OnTimer delete the component from inside itself.
  auto* c = new BlockingComponent<true>(task_.get(), true);
  c->SetTimer(100, 1, false);
  c->SetTimer(100, 2, false);  // still armed when the component goes
  Advance(100);
  // The destructor ran inside OnTimer and returned without waiting for the call it was in.
  EXPECT_TRUE(BlockingState::deleted_inside.load());
  // A further interval checks that no timer left behind reaches the freed component.
  Advance(100);
}

TEST_F(TimerTest, SetTaskMovesTheTimersAndKillsTheArmedOnes) {
  TaskPtr other(new CVEXOTaskBase("other", 10, 1));
  ASSERT_TRUE(other->Start());
  auto c = MakeOnTask();
  ASSERT_TRUE(RunOnTask(task_.get(), [&] {
    c->SetTimer(100, 1, false);
    // Moving the component to another task kills timer 1, armed on the old task, so it never
    // fires.
    c->SetTask(other.get());
  }));
  Advance(100);
  EXPECT_EQ(c->Count(), 0u);
  uint32_t ran_on = 0;
  c->on_timer = [&](uint32_t) { ran_on = CurrentThreadId(); };
  // Timers are now armed on the other task, from its own thread.
  ASSERT_TRUE(RunOnTask(other.get(), [&] { c->SetTimer(100, 2, true); }));
  clock_.Advance(100);
  ASSERT_TRUE(DrainDue(other.get()));
  ASSERT_EQ(c->Count(), 1u);
  // The firing ran on the other task's worker.
  EXPECT_EQ(ran_on, other->GetThreadId());
  // Destroyed on the thread that now owns its timers.
  ASSERT_TRUE(RunOnTask(other.get(), [&] { c.reset(); }));
  other->Stop();
}

}  // namespace
