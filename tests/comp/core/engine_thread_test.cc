/*
 * Tests the command thread and the plain thread wrapper. Commands posted to a started CCmdThread
 * run one at a time in posting order from a ring of 16 slots, and a slot stays taken until its
 * command finishes, so a seventeenth Post blocks. Send waits and returns the command's result,
 * while Post can release a semaphore and store the result. Calls are refused with -1 when the
 * thread is not running or argument or routine is null, blocking calls from the thread itself are
 * refused and logged, and Stop runs the queued commands before returning and allows a new Start.
 */
#include "comp/core/engine_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "comp/core/core_test_util.h"
#include "support/runtime_test_util.h"

namespace {

using AVE::CCmdThread;
using AVE::Semaphore;
using vexo::test::WaitUntil;

// A command that blocks until released and counts its runs.
struct Gate {
  // Starts closed, so Run blocks the command thread until the test releases it.
  Semaphore open{0};
  std::atomic<int> runs{0};
  static int Run(void* self) {
    auto* g = static_cast<Gate*>(self);
    g->open.acquire();
    // Returns the run count, so the result shows how often the gate was passed.
    return ++g->runs;
  }
};

struct ThreadRecorder {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> count{0};
};

struct ThreadStep {
  ThreadRecorder* recorder;
  int id;
  static int Run(void* self) {
    auto* s = static_cast<ThreadStep*>(self);
    std::lock_guard<std::mutex> lock(s->recorder->mutex);
    s->recorder->order.push_back(s->id);
    s->recorder->count++;
    // The result is ten times the id, for example 40 for step 4, so a returned result can be
    // matched to its step.
    return s->id * 10;
  }
};

// A started command thread, a gate and 16 numbered steps.
class CmdThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(thread.Start("cmd_test", AVE::kPriorityNormal), 0);
    for (int i = 0; i < 16; ++i) steps.push_back(ThreadStep{&recorder, i});
  }

  Gate gate;
  ThreadRecorder recorder;
  std::vector<ThreadStep> steps;
  CCmdThread thread;  // destroyed first: its Stop ends the commands that use the above
};

TEST_F(CmdThreadTest, SeventeenthPostWaitsForTheFirstCommand) {
  // The gate takes the first slot, runs at once and blocks the thread while still holding that
  // slot.
  ASSERT_EQ(thread.Post(&gate, &Gate::Run, nullptr, nullptr), 0);
  // The gate runs and blocks, its slot is still taken: 15 more fill the ring.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(thread.Post(&steps[i], &ThreadStep::Run, nullptr, nullptr), 0);
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    // Blocks until the gate's command finishes and frees a slot.
    thread.Post(&steps[15], &ThreadStep::Run, nullptr, nullptr);
    posted = true;
  });
  // For 100 ms the seventeenth Post must not return.
  EXPECT_FALSE(WaitUntil([&] { return posted.load(); }, 100));
  gate.open.release();
  poster.join();
  EXPECT_TRUE(posted);
  ASSERT_TRUE(WaitUntil([&] { return recorder.count.load() == 16; }));
  std::vector<int> expected(16);
  for (int i = 0; i < 16; ++i) expected[i] = i;
  EXPECT_EQ(recorder.order, expected);  // posting order
}

TEST_F(CmdThreadTest, SendReturnsTheResultAndDoneIsReleased) {
  // Send blocks until step 4 ran and returns its 40.
  EXPECT_EQ(thread.Send(&steps[4], &ThreadStep::Run), 40);
  Semaphore done{0};
  int result = 0;
  ASSERT_EQ(thread.Post(&steps[5], &ThreadStep::Run, &done, &result), 0);
  // The result is stored before done is released, so reading it after acquire sees 50.
  done.acquire();
  EXPECT_EQ(result, 50);
}

TEST(CmdThreadRefusalTest, RefusedPostsReleaseTheirWaiters) {
  CCmdThread thread;
  ThreadRecorder recorder;
  ThreadStep step{&recorder, 1};
  Semaphore done{0};
  int result = 0;
  // Not running (never started, or its thread could not be created).
  EXPECT_EQ(thread.Post(&step, &ThreadStep::Run, &done, &result), -1);
  // Even a refused Post releases done and writes -1 to result, so a waiter does not hang.
  EXPECT_TRUE(done.try_acquire());
  EXPECT_EQ(result, -1);
  EXPECT_EQ(thread.Send(&step, &ThreadStep::Run), -1);

  ASSERT_EQ(thread.Start("cmd_test", AVE::kPriorityNormal), 0);
  const struct {
    void* argument;
    CCmdThread::Command routine;
  } bad[] = {{nullptr, &ThreadStep::Run}, {&step, nullptr}};
  for (const auto& c : bad) {
    EXPECT_EQ(thread.Send(c.argument, c.routine), -1);
    EXPECT_EQ(thread.Post(c.argument, c.routine, &done, nullptr), -1);
    // Each refusal releases done even with no result pointer.
    EXPECT_TRUE(done.try_acquire());
  }
  // None of the refused commands ran.
  EXPECT_EQ(recorder.count.load(), 0);
}

struct SelfCall {
  CCmdThread* thread;
  int send_result = 0;
  int stop_result = 0;
  static int Run(void* self) {
    auto* s = static_cast<SelfCall*>(self);
    // Called from inside a command on the same thread, where waiting on itself could never end, so
    // both calls are refused with -1.
    s->send_result = s->thread->Send(s, &SelfCall::Nop);
    s->stop_result = s->thread->Stop();
    return 0;
  }
  static int Nop(void*) { return 7; }
};

TEST(CmdThreadRefusalTest, BlockingCallsOnItsOwnThreadAreRefused) {
  vexo::test::EngineLogCapture capture;
  CCmdThread thread;
  ASSERT_EQ(thread.Start("cmd_self", AVE::kPriorityNormal), 0);
  SelfCall call{&thread};
  // The outer Send still returns the command's own 0.
  EXPECT_EQ(thread.Send(&call, &SelfCall::Run), 0);
  EXPECT_EQ(call.send_result, -1);
  EXPECT_EQ(call.stop_result, -1);
  EXPECT_EQ(capture.Count("send on own thread refused"), 1);
  EXPECT_EQ(capture.Count("stop on own thread refused"), 1);
}

TEST_F(CmdThreadTest, StopRunsQueuedCommandsAndAllowsARestart) {
  thread.Post(&gate, &Gate::Run, nullptr, nullptr);
  for (int i = 0; i < 5; ++i) thread.Post(&steps[i], &ThreadStep::Run, nullptr, nullptr);
  std::thread stopper([&] { EXPECT_EQ(thread.Stop(), 0); });
  // Stop cannot finish while the gate blocks, so after 50 ms the thread still runs.
  EXPECT_FALSE(WaitUntil([&] { return !thread.IsRunning(); }, 50));
  gate.open.release();
  stopper.join();
  // All five queued steps ran before Stop returned.
  EXPECT_EQ(recorder.count.load(), 5);
  EXPECT_FALSE(thread.IsRunning());
  // Stop on a stopped thread returns 0.
  EXPECT_EQ(thread.Stop(), 0);
  ASSERT_EQ(thread.Start("cmd_again", AVE::kPriorityNormal), 0);
  EXPECT_EQ(thread.Send(&steps[0], &ThreadStep::Run), 0);
}

struct NameProbe {
  char name[32] = {};
  bool current = false;
  AVE::CThread* thread = nullptr;
  static uint32_t Run(void* self) {
    auto* p = static_cast<NameProbe*>(self);
    // Reads the system name of the thread running the probe, which is the started thread.
    pthread_getname_np(pthread_self(), p->name, sizeof(p->name));
    p->current = p->thread->IsCurrent();
    return 9;
  }
};

TEST(ThreadTest, NamesTheThreadAndKeepsTheFullName) {
  AVE::CThread thread;
  EXPECT_STREQ(thread.Name(), "no_name_thread");
  NameProbe probe;
  probe.thread = &thread;
  ASSERT_EQ(thread.Start(&probe, &NameProbe::Run, "audio_device_proxy_long"), 0);
  // Refused while the first thread has not been joined.
  EXPECT_EQ(thread.Start(&probe, &NameProbe::Run, "again"), -1);  // one still exists
  ASSERT_EQ(thread.Join(), 0);
  EXPECT_EQ(thread.ExitCode(), 9u);
  EXPECT_STREQ(probe.name, "audio_device_pr");  // the system keeps 15 bytes
  // Name() keeps the full string given to Start.
  EXPECT_STREQ(thread.Name(), "audio_device_proxy_long");
  EXPECT_TRUE(probe.current);
  EXPECT_FALSE(thread.IsCurrent());
}

}  // namespace
