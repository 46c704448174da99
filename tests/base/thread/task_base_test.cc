// Task threads: ids, ordering of the pass, periodic items, cancellation,
// vanished owners, stopping, idle hooks and waking on the test clock.
#include "base/thread/task_base.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread/vexo_clock.h"
#include "gtest/gtest.h"
#include "support/runtime_test_util.h"

// Forwards to the task's SetNextTaskId, so a test can choose the id that the next push will be
// given.
class CVEXOTaskBaseTestPeer {
 public:
  static void SetNextTaskId(CVEXOTaskBase* task, uint32_t id) { task->SetNextTaskId(id); }
};

namespace {

using vexo::test::DrainDue;
using vexo::test::MakeClosure;
using vexo::test::ReportCapture;
using vexo::test::ScopedManualClock;
using vexo::test::SwitchableTarget;
using vexo::test::WaitUntil;

using vexo::test::TaskPtr;

// Builds a task that is not started; each test starts it when it needs the worker.
TaskPtr NewTask(const char* name = "worker") { return TaskPtr(new CVEXOTaskBase(name, 10, 1)); }

// Records the order in which closures ran.
class Trace {
 public:
  // Closures run on the worker while the test thread reads, so every access takes mutex_.
  void Add(int v) {
    std::lock_guard<std::mutex> guard(mutex_);
    values_.push_back(v);
  }
  std::vector<int> Get() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_;
  }
  // Goes through Get, copying the vector under the lock.
  size_t Size() const { return Get().size(); }
  // The closure returns 0. A periodic item whose function returns 9 is dropped and reported, as a
  // test below shows.
  TaskClosure Closure(int v) {
    return MakeClosure([this, v] {
      Add(v);
      return 0;
    });
  }

 private:
  // Declared mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<int> values_;
};

using vexo::test::Gate;

// Ids come from one counter shared by immediate and delayed pushes, starting at 1.
TEST(TaskIds, StartAtOneAndWrapAroundSkippingIdsInUse) {
  TaskPtr task = NewTask();
  Trace trace;
  EXPECT_EQ(PushTask(task.get(), trace.Closure(1), 2), 1u);
  EXPECT_EQ(PushDelayTask(task.get(), trace.Closure(2), 1000, false), 2u);
  EXPECT_EQ(PushTask(task.get(), trace.Closure(3), 1), 3u);

  // Near the top of the range: ids 1 to 3 are still queued, 0 is reserved.
  CVEXOTaskBaseTestPeer::SetNextTaskId(task.get(), 0xFFFFFFFE);
  EXPECT_EQ(PushTask(task.get(), trace.Closure(4), 2), 0xFFFFFFFEu);
  EXPECT_EQ(PushTask(task.get(), trace.Closure(5), 2), 0xFFFFFFFFu);
  // After 0xFFFFFFFF the counter wraps. 0 is reserved and ids 1 to 3 still belong to queued items,
  // so the next id given is 4.
  EXPECT_EQ(PushTask(task.get(), trace.Closure(6), 2), 4u);
}

// A null task, or id 0, makes push and cancel fail with 0 or false. Each failure is reported once
// at error level, so the two bad cancels give two cancel reports.
TEST(TaskIds, IllegalArgumentsAreReported) {
  ReportCapture reports;
  EXPECT_EQ(PushTask(nullptr, MakeClosure([] { return 0; }), 2), 0u);
  EXPECT_EQ(PushDelayTask(nullptr, MakeClosure([] { return 0; }), 5, false), 0u);
  TaskPtr task = NewTask();
  EXPECT_FALSE(CancelTask(nullptr, 1));
  EXPECT_FALSE(CancelTask(task.get(), 0));
  EXPECT_TRUE(reports.Contains("[error ] task("));
  EXPECT_EQ(reports.Count("push task illegal argument!"), 1);
  EXPECT_EQ(reports.Count("push delay illegal argument!"), 1);
  EXPECT_EQ(reports.Count("cancel task illegal argument!"), 2);
}

// Four threads push 10000 items each at the same time. Items from different producers may
// interleave, but each producer's items must run in its own order.
TEST(TaskOrder, FourProducersKeepTheirOwnOrder) {
  TaskPtr task = NewTask();
  ASSERT_TRUE(task->Start());
  constexpr int kProducers = 4;
  constexpr int kPosts = 10000;
  std::vector<int> last(kProducers, -1);
  std::atomic<int> out_of_order{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) {
        // Only the worker touches `last`, one item at a time.
        uint32_t id = PushTask(task.get(), MakeClosure([&, p, i] {
                                 if (last[p] != i - 1) out_of_order++;
                                 last[p] = i;
                                 ran++;
                                 return 0;
                               }),
                               2);
        ASSERT_NE(id, 0u);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == kProducers * kPosts; }, 60000));
  // out_of_order counts items that ran when the item before them from the same producer was not
  // the last one seen.
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_TRUE(task->Stop());
}

// Everything is queued before Start. Each pass runs one immediate item, preferring priority 2,
// then one due delayed item. Pass 1 runs 1 then 10 and pass 2 runs 2 then 11. Pass 3 runs the
// priority-1 item 20, since the priority-2 list is now empty.
TEST(TaskOrder, OnePassRunsOneImmediateThenOneDueDelayed) {
  ScopedManualClock clock;
  TaskPtr task = NewTask();
  Trace trace;
  // Queued before the start, so that the first passes see all of them.
  PushDelayTask(task.get(), trace.Closure(10), 0, false);
  PushDelayTask(task.get(), trace.Closure(11), 0, false);  // same due tick: push order
  PushTask(task.get(), trace.Closure(20), 1);              // low priority
  PushTask(task.get(), trace.Closure(1), 2);
  PushTask(task.get(), trace.Closure(2), 2);
  // This item falls due at 50 ms on the test clock. It stays out of the first five and runs only
  // after Advance(50).
  PushDelayTask(task.get(), trace.Closure(30), 50, false);  // not due yet
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(WaitUntil([&] { return trace.Size() == 5; }));
  EXPECT_EQ(trace.Get(), (std::vector<int>{1, 10, 2, 11, 20}));
  clock.Advance(50);
  ASSERT_TRUE(WaitUntil([&] { return trace.Size() == 6; }));
  EXPECT_EQ(trace.Get().back(), 30);
  task->Stop();
}

// A periodic item with a 300000 ms delay fires once per 300000 ms of test clock, never a tick
// early, over three rounds.
TEST(TaskDelayed, LongDelaysFireOnEachAdvanceOfTheTestClock) {
  ScopedManualClock clock;
  TaskPtr task = NewTask();
  ASSERT_TRUE(task->Start());
  Trace trace;
  ASSERT_NE(PushDelayTask(task.get(), trace.Closure(1), 300000, true), 0u);
  for (int round = 1; round <= 3; ++round) {
    clock.Advance(299999);
    // Nothing ran at 299999 ms, so the count is still the one from the previous round.
    ASSERT_TRUE(DrainDue(task.get()));
    EXPECT_EQ(trace.Size(), static_cast<size_t>(round - 1));
    clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return trace.Size() == static_cast<size_t>(round); }));
    ASSERT_TRUE(DrainDue(task.get()));  // the item has re-armed
  }
  task->Stop();
}

// A periodic item's next due time counts from the end of its run. A run that takes 50 ms therefore
// pushes each later start back by 50.
TEST(TaskDelayed, PeriodicItemReArmsFromTheEndOfItsRun) {
  ScopedManualClock clock;
  TaskPtr task = NewTask();
  ASSERT_TRUE(task->Start());
  std::atomic<int> runs{0};
  std::vector<uint64_t> starts;
  // Interval 100 ms; each run takes 50 ms of clock time.
  PushDelayTask(task.get(), MakeClosure([&] {
                  starts.push_back(GetMonotonicMs());
                  clock.Advance(50);
                  runs++;
                  return 0;
                }),
                100, true);
  const uint64_t t0 = clock.NowMs();
  clock.Advance(100);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  ASSERT_TRUE(DrainDue(task.get()));  // the item has re-armed
  // Now t0 + 150; the next run is due at t0 + 250, not t0 + 200.
  clock.Advance(99);
  ASSERT_TRUE(DrainDue(task.get()));
  EXPECT_EQ(runs.load(), 1);
  clock.Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
  task->Stop();
  // The first run starts at t0 + 100 and ends at t0 + 150, so the second starts at 150 + 100.
  EXPECT_EQ(starts, (std::vector<uint64_t>{t0 + 100, t0 + 250}));
}

// Pushes and cancels made inside one running item are settled before the next pass. Cancelled
// items never run; only item 3 does.
TEST(TaskCancel, TakesEffectAtTheNextPass) {
  ScopedManualClock clock;
  TaskPtr task = NewTask();
  ASSERT_TRUE(task->Start());
  Trace trace;
  std::atomic<uint32_t> periodic_id{0};
  std::atomic<bool> done{false};
  // Everything below happens inside one item, i.e. before the next pass.
  PushTask(task.get(), MakeClosure([&] {
             uint32_t immediate = PushTask(task.get(), trace.Closure(1), 2);
             uint32_t delayed = PushDelayTask(task.get(), trace.Closure(2), 5, false);
             EXPECT_TRUE(CancelTask(task.get(), immediate));
             EXPECT_TRUE(CancelTask(task.get(), delayed));
             EXPECT_TRUE(CancelTask(task.get(), 999999));  // never issued
             PushTask(task.get(), trace.Closure(3), 2);
             done = true;
             return 0;
           }),
           2);
  ASSERT_TRUE(WaitUntil([&] { return trace.Size() == 1; }));
  // Moves past the 5 ms due time of the cancelled delayed item to show that it is gone.
  clock.Advance(5);
  ASSERT_TRUE(DrainDue(task.get()));
  EXPECT_EQ(trace.Get(), std::vector<int>{3});

  // A periodic item that cancels itself runs once.
  periodic_id = PushDelayTask(task.get(), MakeClosure([&] {
                                trace.Add(4);
                                CancelTask(task.get(), periodic_id.load());
                                return 0;
                              }),
                              10, true);
  // Three 10 ms periods pass, yet trace gains only one 4.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(10);
    ASSERT_TRUE(DrainDue(task.get()));
  }
  EXPECT_EQ(trace.Get(), (std::vector<int>{3, 4}));
  EXPECT_TRUE(CancelTask(task.get(), periodic_id.load()));  // already gone: no effect
  task->Stop();
}

// These closures are bound to a target that is invalidated before the task starts. The immediate
// and one-shot delayed items are dropped without a report. The periodic item is dropped with one
// error report when it falls due.
TEST(TaskOwnerGone, QueuedItemsVanishAndPeriodicOnesAreReported) {
  ScopedManualClock clock;
  ReportCapture reports;
  TaskPtr task = NewTask();
  auto* owner = new SwitchableTarget;
  Trace trace;
  auto closure = [&](int v) {
    return MakeClosure(
        [&trace, v] {
          trace.Add(v);
          return 0;
        },
        owner);
  };
  PushTask(task.get(), closure(1), 2);
  PushDelayTask(task.get(), closure(2), 0, false);
  uint32_t periodic = PushDelayTask(task.get(), closure(3), 20, true);
  owner->Invalidate();
  owner->Release();  // the queued closures keep the target alive
  ASSERT_TRUE(task->Start());
  // Draining handles the due items 1 and 2; neither calls its function nor reports.
  ASSERT_TRUE(DrainDue(task.get()));
  EXPECT_EQ(trace.Size(), 0u);
  EXPECT_EQ(reports.Count("object is not valid anymore"), 0);
  // At 20 ms the periodic item falls due, finds its target invalid, and is reported and removed.
  clock.Advance(20);
  ASSERT_TRUE(WaitUntil([&] {
    return reports.Contains("[error ] task(") &&
           reports.Contains("object is not valid anymore for task[" + std::to_string(periodic) +
                            "], just remove it! please call CancelTask when object "
                            "destroyed....");
  }));
  // A further period brings no second report, so the item was not re-armed.
  clock.Advance(20);
  ASSERT_TRUE(DrainDue(task.get()));
  EXPECT_EQ(reports.Count("object is not valid anymore"), 1);
  EXPECT_EQ(trace.Size(), 0u);
  task->Stop();
}

// Counts its calls through the untyped pointer and returns 7, so a test can tell a real call from
// a skipped one.
int32_t ReturnSeven(void* calls, CRefCount*) {
  ++*static_cast<int*>(calls);
  return 7;
}

// Run calls the function and stores its return value through the result pointer. Once the target
// is invalidated, Run returns 9 and neither calls nor stores.
TEST(TaskClosureRun, StoresTheResultAndSkipsAVanishedTarget) {
  auto* target = new SwitchableTarget;
  int calls = 0;
  int32_t result = -1;
  TaskClosure closure(target, &calls, &ReturnSeven, nullptr, &result);
  EXPECT_EQ(closure.Run(), 7);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(calls, 1);

  result = -1;
  target->Invalidate();
  EXPECT_EQ(closure.Run(), 9);
  EXPECT_EQ(calls, 1);    // not called
  EXPECT_EQ(result, -1);  // nor stored
  target->Release();      // the closure still holds its own reference
}

// A periodic item whose function returns 9 is treated like one whose target vanished. It runs
// once, is reported once and is never re-armed over three periods.
TEST(TaskOwnerGone, PeriodicItemWhoseFunctionReturnsNineIsDroppedAndReported) {
  ScopedManualClock clock;
  ReportCapture reports;
  TaskPtr task = NewTask();
  ASSERT_TRUE(task->Start());
  std::atomic<int> runs{0};
  uint32_t id = PushDelayTask(task.get(), MakeClosure([&] {
                                runs++;
                                return 9;
                              }),
                              10, true);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(10);
    ASSERT_TRUE(DrainDue(task.get()));
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(reports.Count("object is not valid anymore for task[" + std::to_string(id) + "]"), 1);
  task->Stop();
}

// Stop from another thread lets the running item finish. It then runs the immediate items queued
// before it and only then returns. The 60000 ms delayed item does not run.
TEST(TaskStop, FromAnotherThreadRunsQueuedImmediateItemsButNoDelayedOnes) {
  TaskPtr task = NewTask();
  ASSERT_TRUE(task->Start());
  Gate gate;
  Trace trace;
  PushTask(task.get(), gate.Closure(), 2);
  ASSERT_TRUE(gate.WaitEntered());
  for (int i = 1; i <= 3; ++i) PushTask(task.get(), trace.Closure(i), 2);
  PushDelayTask(task.get(), trace.Closure(99), 60000, false);

  std::atomic<bool> stop_returned{false};
  size_t ran_when_stop_returned = 0;
  std::thread stopper([&] {
    EXPECT_TRUE(task->Stop());
    ran_when_stop_returned = trace.Size();
    stop_returned = true;
  });
  // Stop waits for the items queued before it.
  EXPECT_TRUE(WaitUntil([&] { return !task->IsRunning(); }));
  EXPECT_FALSE(stop_returned.load());
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran_when_stop_returned, 3u);
  EXPECT_EQ(trace.Get(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(task->IsRunning());
  // The thread id reads 0 once the worker has ended.
  EXPECT_EQ(task->GetThreadId(), 0u);

  // A stopped task starts again with its queue as it was.
  ReportCapture reports;
  // Start works again on a stopped task. A second Start and a second Stop each return false with a
  // warning.
  ASSERT_TRUE(task->Start());
  EXPECT_FALSE(task->Start());
  EXPECT_TRUE(reports.Contains("[warn  ] task("));
  EXPECT_TRUE(reports.Contains("aready started!"));
  EXPECT_TRUE(task->Stop());
  EXPECT_FALSE(task->Stop());
  EXPECT_TRUE(reports.Contains("has not started yet!"));
}

// Stop called from an item on the worker returns true at once. The worker finishes that item, then
// its queued immediate items (here the priority-1 item 2), and then ends.
TEST(TaskStop, OnTheWorkerItselfFinishesTheImmediateListsAndEnds) {
  ReportCapture reports;
  TaskPtr task = NewTask("selfstop");
  ASSERT_TRUE(task->Start());
  Trace trace;
  std::atomic<bool> stop_result{false};
  PushTask(task.get(), MakeClosure([&] {
             PushTask(task.get(), trace.Closure(2), 1);
             stop_result = task->Stop();  // returns at once
             trace.Add(1);
             return 0;
           }),
           2);
  ASSERT_TRUE(WaitUntil([&] { return reports.Contains("thread selfstop stop"); }));
  EXPECT_TRUE(stop_result.load());
  EXPECT_EQ(trace.Get(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(task->IsRunning());
  EXPECT_TRUE(reports.Contains("thread selfstop will stop"));
  // The thread record stays until the task is destroyed.
  EXPECT_FALSE(task->Start());
  EXPECT_TRUE(reports.Contains("aready started!"));
}

// The item waits until Stop, on the test thread, has cleared IsRunning and is joining this worker.
// Start from the item must then fail rather than wait for that Stop.
TEST(TaskStop, StartFromAnItemWhileAnotherThreadStopsTheTaskIsRefused) {
  ReportCapture reports;
  TaskPtr task = NewTask("restart");
  ASSERT_TRUE(task->Start());
  std::atomic<int> start_result{-1};
  PushTask(task.get(), MakeClosure([&] {
             // Stop raises the stop flag once it holds the start/stop lock,
             // just before it joins this worker.
             while (task->IsRunning()) std::this_thread::yield();
             start_result = task->Start() ? 1 : 0;
             return 0;
           }),
           2);
  EXPECT_TRUE(task->Stop());  // would wait for ever if Start waited for Stop
  EXPECT_EQ(start_result.load(), 0);
  EXPECT_TRUE(reports.Contains("aready started!"));
}

// WatchStop refuses a task that is not running. Registered events are set when the task stops,
// unless UnwatchStop took them off. EventWait gives 9 when the event is not set in time and 0 when
// it is.
TEST(TaskStop, ReleasesTheWatchersOfItsEnd) {
  TaskPtr task = NewTask();
  EventHandle early = EventCreate(true, false);
  EXPECT_FALSE(task->WatchStop(early));  // not running: nothing to wait for
  ASSERT_TRUE(task->Start());
  EventHandle watcher = EventCreate(true, false);
  EventHandle unwatched = EventCreate(true, false);
  ASSERT_TRUE(task->WatchStop(watcher));
  ASSERT_TRUE(task->WatchStop(unwatched));
  task->UnwatchStop(unwatched);
  EXPECT_EQ(EventWait(watcher, 0), 9);
  task->Stop();
  EXPECT_EQ(EventWait(watcher, 0), 0);
  EXPECT_EQ(EventWait(unwatched, 0), 9);
  for (EventHandle e : {early, watcher, unwatched}) EventDestroy(e);
}

// A task that tells how and where it was destroyed.
class ReleasedTask : public CVEXOTaskBase {
 public:
  // Written by the destructor, so the test can see whether and on which thread the task was
  // destroyed.
  struct Fate {
    std::atomic<bool> destroyed{false};
    std::atomic<uint32_t> destroyed_on{0};
  };
  explicit ReleasedTask(Fate* fate) : CVEXOTaskBase("released", 10, 1), fate_(fate) {}
  ~ReleasedTask() override {
    JoinWorker();
    // Records the thread that runs the destructor; the test checks that it is not the worker.
    fate_->destroyed_on = CurrentThreadId();
    fate_->destroyed = true;
  }

 private:
  Fate* fate_;
};

// An item drops the only reference to its own task. The task is destroyed off the worker. The
// worker still finishes the item and then runs item 2, which was queued before the release.
TEST(TaskRelease, LastReferenceDroppedOnTheWorkerDestroysTheTaskOffIt) {
  ReleasedTask::Fate fate;
  auto* task = new ReleasedTask(&fate);
  ASSERT_TRUE(task->Start());
  const uint32_t worker = task->GetThreadId();
  Trace trace;
  PushTask(task, MakeClosure([&] {
             PushTask(task, trace.Closure(2), 2);  // queued before the release: still runs
             task->Release();                      // the only reference
             trace.Add(1);
             return 0;
           }),
           2);
  ASSERT_TRUE(WaitUntil([&] { return fate.destroyed.load(); }));
  EXPECT_NE(fate.destroyed_on.load(), 0u);
  EXPECT_NE(fate.destroyed_on.load(), worker);
  // The worker went on with the pass and the queued item on a live task
  // (AddressSanitizer reports any touch of the freed one).
  EXPECT_EQ(trace.Get(), (std::vector<int>{1, 2}));
}

// Creation and deletion are reported with the task name. Inside an item, GetCurrentTaskBase gives
// the task, the thread carries the task's name and its id matches GetThreadId. A null name reads
// as "" and is reported as "unname".
TEST(TaskThread, NamesItsWorkerAndKnowsItsTask) {
  ReportCapture reports;
  TaskPtr task = NewTask("named-task");
  EXPECT_TRUE(reports.Contains("[notice] task("));
  EXPECT_TRUE(reports.Contains("create a Task[named-task]"));
  // The test thread is not a task thread, so it has no current task.
  EXPECT_EQ(GetCurrentTaskBase(), nullptr);
  EXPECT_FALSE(task->IsRunning());
  ASSERT_TRUE(task->Start());
  EXPECT_TRUE(task->IsRunning());
  std::atomic<bool> done{false};
  CVEXOTaskBase* current = nullptr;
  const char* name = nullptr;
  uint32_t tid = 0;
  PushTask(task.get(), MakeClosure([&] {
             current = GetCurrentTaskBase();
             name = GetThreadName();
             tid = CurrentThreadId();
             done = true;
             return 0;
           }),
           2);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(current, task.get());
  EXPECT_STREQ(name, "named-task");
  EXPECT_EQ(tid, task->GetThreadId());
  task->Stop();
  task.reset();
  EXPECT_TRUE(reports.Contains("delete a Task[named-task][" + std::to_string(tid) + "]"));
  TaskPtr unnamed(new CVEXOTaskBase(nullptr, 10, 1));
  EXPECT_STREQ(unnamed->GetName(), "");
  EXPECT_TRUE(reports.Contains("create a Task[unname]"));
}

// The observer is a plain function that receives only the task and the record, so the list is
// reached through this global, guarded by g_observed_mutex.
std::vector<TaskObserveInfo>* g_observed = nullptr;
std::mutex g_observed_mutex;

void RecordObservation(CVEXOTaskBase*, TaskObserveInfo* info) {
  std::lock_guard<std::mutex> guard(g_observed_mutex);
  g_observed->push_back(*info);
}

// Phase 1 is heard at push, 2 when the item starts and 3 when it ends. The type is 1 for PushTask
// and 2 for PushDelayTask. Both pushes come before Start, so both queued records come first, then
// each item's start and end in run order.
TEST(TaskObserver, SeesQueuedStartedAndFinishedPhases) {
  ScopedManualClock clock;
  std::vector<TaskObserveInfo> observed;
  g_observed = &observed;
  TaskPtr task = NewTask();
  task->SetTaskObserver(&RecordObservation);
  uint32_t a = PushTask(task.get(), MakeClosure([] { return 0; }), 2);
  uint32_t b = PushDelayTask(task.get(), MakeClosure([] { return 0; }), 0, false);
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(g_observed_mutex);
    return observed.size() == 6;
  }));
  task->Stop();
  task->SetTaskObserver(nullptr);
  std::lock_guard<std::mutex> guard(g_observed_mutex);
  const uint64_t wall = GetSystemTimeMs();
  struct Expect {
    uint32_t id, type, phase;
  };
  std::vector<Expect> expected = {{a, 1, 1}, {b, 2, 1}, {a, 1, 2}, {a, 1, 3}, {b, 2, 2}, {b, 2, 3}};
  ASSERT_GE(observed.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(observed[i].task_id, expected[i].id);
    EXPECT_EQ(observed[i].type, expected[i].type);
    EXPECT_EQ(observed[i].phase, expected[i].phase);
    EXPECT_EQ(observed[i].queued_time, wall);  // the test clock did not move
    // start_time stays 0 in the queued record, and end_time stays 0 until phase 3.
    EXPECT_EQ(observed[i].start_time, expected[i].phase >= 2 ? wall : 0u);
    EXPECT_EQ(observed[i].end_time, expected[i].phase == 3 ? wall : 0u);
  }
  g_observed = nullptr;
}

// Phase 1 of the first push waits for another thread that pushes to the
// same task, as an observer that hands its records to a busy thread would.
std::atomic<bool> g_other_push_done{false};

// Only on the first queued record, pushes to the same task from another thread and waits up to
// 5000 ms for that push to return.
void WaitForAnotherPusher(CVEXOTaskBase* task, TaskObserveInfo* info) {
  static std::atomic<bool> first{true};
  // The exchange lets only the first call act, so the other thread's own queued record passes
  // straight through.
  if (info->phase != 1 || !first.exchange(false)) return;
  std::thread other([task] {
    PushTask(task, MakeClosure([] { return 0; }), 2);
    g_other_push_done = true;
  });
  // Bounded, so that a push held at the task's lock fails the test instead
  // of hanging it; that thread then finishes once the lock is left.
  if (WaitUntil([] { return g_other_push_done.load(); }, 5000)) {
    other.join();
  } else {
    other.detach();
  }
}

// The first PushTask returns only after the observer saw the second push complete. That could not
// happen if the push held the task's lock while it called the observer.
TEST(TaskObserver, QueuedPhaseIsHeardWithNoLockOfTheTaskHeld) {
  TaskPtr task = NewTask();
  task->SetTaskObserver(&WaitForAnotherPusher);
  ASSERT_TRUE(task->Start());
  EXPECT_NE(PushTask(task.get(), MakeClosure([] { return 0; }), 2), 0u);
  EXPECT_TRUE(g_other_push_done.load());  // before the first push returned
  ASSERT_TRUE(WaitUntil([] { return g_other_push_done.load(); }));
  task->Stop();
  task->SetTaskObserver(nullptr);
}

// A task thread whose idle hook asks to be called again after 1000 ms of
// idleness, as a pool thread's auto-exit does.
class IdleTask : public CVEXOTaskBase {
 public:
  IdleTask() : CVEXOTaskBase("idle", 10, 1) {}
  ~IdleTask() override { JoinWorker(); }

  std::atomic<int> idle_calls{0};
  std::atomic<int> expiries{0};

  // Starts the idle clock at the first call and counts one expiry per full 1000 ms of idleness,
  // restarting the count there. It then asks to be woken at the next 1000 ms mark. Idle from t: a
  // call at t + 999 counts nothing, while one at t + 1000 counts expiry 1 and asks for t + 2000.
  void OnIdle() override {
    uint64_t now = GetMonotonicMs();
    if (idle_since_ == 0) idle_since_ = now;
    if (now - idle_since_ >= 1000) {
      expiries++;
      idle_since_ = now;
    }
    RequestIdleWakeup(idle_since_ + 1000);
    idle_calls++;  // last: the test moves the clock once it sees the call
  }

 private:
  uint64_t idle_since_ = 0;
};

// A task with a pending delayed item is not idle, and its hook does not run. Once the item is
// cancelled the hook runs, and each move of the clock calls it again, with an expiry only at the
// full 1000 ms.
TEST(TaskIdle, IdleHookRunsOnlyWhileNothingIsQueuedAndWakesOnTheClock) {
  ScopedManualClock clock;
  TaskPtr task(new IdleTask);
  auto* idle = static_cast<IdleTask*>(task.get());
  // A pending delayed item keeps the task from being idle.
  uint32_t pending = PushDelayTask(task.get(), MakeClosure([] { return 0; }), 60000, false);
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(DrainDue(task.get()));
  EXPECT_FALSE(task->IsIdle());
  EXPECT_EQ(idle->idle_calls.load(), 0);

  // Cancelling the only queued item leaves the task idle.
  CancelTask(task.get(), pending);
  ASSERT_TRUE(WaitUntil([&] { return idle->idle_calls.load() >= 1; }));
  EXPECT_TRUE(task->IsIdle());
  int calls = idle->idle_calls.load();
  // 999 ms wakes the hook again but is one short of an expiry.
  clock.Advance(999);
  ASSERT_TRUE(WaitUntil([&] { return idle->idle_calls.load() > calls; }));
  EXPECT_EQ(idle->expiries.load(), 0);
  clock.Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return idle->expiries.load() == 1; }));
  task->Stop();
}

}  // namespace
