/*
 * Tests the task queue. It has one worker thread and lets at most 16 posted tasks wait; PostTask
 * blocks beyond that, while SendTask and data tasks always get in. SendTask and SendCall wait for
 * their task and return its result. Stop lets every pending task run, refuses new work and
 * releases posters that are still waiting. Blocked holds the worker in a task so that tests can
 * fill the queue at a known point. Counter records how many of its tasks have run, so results and
 * counts show the order in which tasks ran.
 */
#include "comp/core/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/core_test_util.h"
#include "support/runtime_test_util.h"

namespace {

using AVE::Callback;
using AVE::CRefDataBuffer;
using AVE::CRefPtr;
using AVE::CTaskQueue;
using AVE::Semaphore;
using vexo::test::WaitUntil;

// A worker that the test holds in its first task until it opens the gate.
struct Blocked {
  Semaphore entered{0};
  Semaphore open{0};
  static int Run(void* self) {
    auto* b = static_cast<Blocked*>(self);
    // Tells the test the worker is now inside this task; open keeps it there.
    b->entered.release();
    b->open.acquire();
    return 0;
  }
  Callback task() { return Callback{this, &Blocked::Run}; }
};

struct Counter {
  std::mutex mutex;
  std::vector<int> order;
  static int Run(void* self) {
    auto* c = static_cast<Counter*>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    // The value returned is the count after this task, so the first Counter task returns 1.
    c->order.push_back(static_cast<int>(c->order.size()));
    return static_cast<int>(c->order.size());
  }
  Callback task() { return Callback{this, &Counter::Run}; }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size();
  }
};

class TaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(queue_.Start("tq_test"), 0); }
  // Holds the worker in a task and queues `n` more behind it.
  void Hold(int n) {
    ASSERT_EQ(queue_.PostTask(blocked_.task()), 0);
    // Once the worker is inside the blocked task, all n tasks posted next are pending, and the
    // blocked task is not among them.
    blocked_.entered.acquire();
    for (int i = 0; i < n; ++i) ASSERT_EQ(queue_.PostTask(counter_.task()), 0);
  }

  Blocked blocked_;
  Counter counter_;
  CTaskQueue queue_;  // destroyed first: its Stop ends the tasks that use the above
};

TEST_F(TaskQueueTest, PostTaskWaitsAtSixteenPendingButSendAndDataTasksDoNot) {
  Hold(16);
  EXPECT_EQ(queue_.PendingCount(), 16);
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    queue_.PostTask(counter_.task());
    posted = true;
  });
  // After 100 ms the 17th post is still blocked, which shows the limit of 16.
  EXPECT_FALSE(WaitUntil([&] { return posted.load(); }, 100));

  // A data task goes in at once with its reference.
  AVE::CRefDataBufferPool pool;
  CRefPtr<CRefDataBuffer> buffer;
  ASSERT_EQ(pool.Allocate(&buffer), 0);
  CRefDataBuffer* raw = buffer.Get();
  CRefPtr<CRefDataBuffer> taken_over;  // where the task keeps the reference
  auto data_fn = [](void* ctx, CRefPtr<CRefDataBuffer>* holder) {
    *static_cast<CRefPtr<CRefDataBuffer>*>(ctx) = std::move(*holder);
    return 0;
  };
  ASSERT_EQ(queue_.PostDataTask(CTaskQueue::DataTask{&taken_over, data_fn}, &buffer), 0);
  // The queue took the buffer's reference away from the caller.
  EXPECT_FALSE(buffer);
  EXPECT_EQ(queue_.PendingCount(), 17);

  // SendTask goes in at once too, and returns the task's result.
  std::atomic<int> sent{-2};
  std::thread sender([&] { sent = queue_.SendTask(counter_.task()); });
  // SendTask was let in beyond the limit while the poster still waits.
  ASSERT_TRUE(WaitUntil([&] { return queue_.PendingCount() == 18; }));
  EXPECT_FALSE(posted.load());

  blocked_.open.release();
  sender.join();
  poster.join();
  // The send went in before the blocked poster's task, so it ran 17th.
  EXPECT_EQ(sent.load(), 17);  // 16 counted before it
  ASSERT_TRUE(WaitUntil([&] { return counter_.Size() == 18; }));
  EXPECT_EQ(taken_over.Get(), raw);
  EXPECT_EQ(raw->RefCount(), 1);  // the reference moved, none added or lost
  // The buffer is still held by taken_over, so none is back in the pool until the reset after
  // this.
  EXPECT_EQ(pool.GetBufferAllocator()->FreeCount(), 0);
  taken_over.Reset();
  EXPECT_EQ(pool.GetBufferAllocator()->FreeCount(), 1);
}

TEST_F(TaskQueueTest, StopRunsPendingTasksAndRefusesWaitingPosters) {
  Hold(16);
  Semaphore waiter_done{0};
  std::atomic<int> status{-2};
  std::thread poster([&] {
    int s = -3;
    // The poster passes a semaphore and a status; both are set even when the post is refused.
    queue_.PostTask(counter_.task(), &waiter_done, &s);
    status = s;
  });
  std::atomic<int> stopped{-2};
  std::thread stopper([&] { stopped = queue_.Stop(); });
  // Stop blocks while the worker is held, so the queue stays in the stopping state until the gate
  // opens.
  ASSERT_TRUE(WaitUntil([&] { return queue_.GetState() == CTaskQueue::kStopping; }));
  // New posts fail at once while stopping; they do not wait for room.
  EXPECT_EQ(queue_.PostTask(counter_.task()), -1);  // refused while stopping
  blocked_.open.release();
  stopper.join();
  poster.join();
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_EQ(counter_.Size(), 16u);  // every pending task ran
  EXPECT_EQ(status.load(), -1);
  EXPECT_TRUE(waiter_done.try_acquire());  // released, so no waiter hangs
  EXPECT_EQ(queue_.GetState(), CTaskQueue::kStopped);
  // Stop on a queue that is already stopped returns 1.
  EXPECT_EQ(queue_.Stop(), 1);

  // Refused while stopped; the data task's reference stays with the caller.
  EXPECT_EQ(queue_.SendTask(counter_.task()), -1);
  AVE::CRefDataBufferPool pool;
  CRefPtr<CRefDataBuffer> buffer;
  pool.Allocate(&buffer);
  // A refused data task leaves the buffer and its single reference with the caller.
  EXPECT_EQ(queue_.PostDataTask(CTaskQueue::DataTask{}, &buffer), -1);
  EXPECT_TRUE(buffer);
  EXPECT_EQ(buffer->RefCount(), 1);

  ASSERT_EQ(queue_.Start("tq_again"), 0);
  // Start on a queue that is already running returns 1.
  EXPECT_EQ(queue_.Start("tq_twice"), 1);
  // Counter kept its 16 runs across the restart, so this send runs 17th.
  EXPECT_EQ(queue_.SendTask(counter_.task()), 17);
}

TEST_F(TaskQueueTest, StopWithFivePendingRunsAllFive) {
  Hold(5);
  // The check is made on the stopper thread; Stop returns 0 only after the five pending tasks have
  // run.
  std::thread stopper([&] { EXPECT_EQ(queue_.Stop(), 0); });
  ASSERT_TRUE(WaitUntil([&] { return queue_.GetState() == CTaskQueue::kStopping; }));
  blocked_.open.release();
  stopper.join();
  EXPECT_EQ(counter_.Size(), 5u);
}

// The target of bound calls.
struct Device {
  std::mutex mutex;
  std::vector<std::string> calls;
  void Note(std::string s) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(s));
  }
  static int SetVolume(Device* d, int volume) {
    d->Note("volume " + std::to_string(volume));
    return volume;
  }
  static int SetMute(Device* d, uint8_t mute) {
    d->Note("mute " + std::to_string(mute));
    return 0;
  }
  static int SetGain(Device* d, float gain) {
    d->Note("gain " + std::to_string(static_cast<int>(gain * 10)));
    return 0;
  }
  static int GetLevels(Device* d, int* out) {
    out[0] = 3;
    out[1] = 4;
    d->Note("levels");
    return 0;
  }
  static int SetRange(Device* d, int a, int b) {
    d->Note("range " + std::to_string(a) + "-" + std::to_string(b));
    return a + b;
  }
  static int SetMode(Device* d, int a, void* p, int b) {
    d->Note("mode " + std::to_string(a) + (p != nullptr ? " p " : " null ") + std::to_string(b));
    return 0;
  }
  static int SetId(Device* d, std::string id) {
    d->Note("id " + id);
    return static_cast<int>(id.size());
  }
};

TEST_F(TaskQueueTest, BoundCallsRunInOrderWithCopiedArguments) {
  Device device;
  int levels[2] = {0, 0};
  {
    std::string id = "{0.0.1.00000000}.{speaker}";
    ASSERT_EQ(queue_.PostCall(&device, &Device::SetVolume, 80), 0);
    ASSERT_EQ(queue_.PostCall(&device, &Device::SetMute, uint8_t{1}), 0);
    ASSERT_EQ(queue_.PostCall(&device, &Device::SetGain, 1.5f), 0);
    // Three arguments of different kinds, one of them a pointer, go through a bound call.
    ASSERT_EQ(queue_.PostCall(&device, &Device::SetMode, 2, static_cast<void*>(levels), 9), 0);
    ASSERT_EQ(queue_.PostCall(&device, &Device::SetId, id), 0);
    // The string was copied when posted, so this change and the end of the scope do not affect the
    // call.
    id.assign("changed after posting");
  }
  // The send waits for the call, so the values it wrote are visible once it returns.
  EXPECT_EQ(queue_.SendCall(&device, &Device::GetLevels, levels), 0);
  EXPECT_EQ(levels[1], 4);
  // SendCall returns the bound function's result, here 2 + 5.
  EXPECT_EQ(queue_.SendCall(&device, &Device::SetRange, 2, 5), 7);
  const std::vector<std::string> expected = {
      "volume 80", "mute 1",   "gain 15", "mode 2 p 9", "id {0.0.1.00000000}.{speaker}",
      "levels",    "range 2-5"};
  // The posted calls and the sent calls ran in the order they were issued.
  EXPECT_EQ(device.calls, expected);
  queue_.Stop();
  // Both kinds of bound call fail once the queue is stopped.
  EXPECT_EQ(queue_.PostCall(&device, &Device::SetVolume, 1), -1);
  EXPECT_EQ(queue_.SendCall(&device, &Device::SetVolume, 1), -1);
}

struct OwnWorker {
  CTaskQueue* queue;
  int send = 0, stop = 0, post_full = 0;
  static int Run(void* self) {
    auto* o = static_cast<OwnWorker*>(self);
    // Each waiting call made from the worker thread itself fails with -1 instead of waiting for
    // the worker.
    o->send = o->queue->SendTask(Callback{o, &OwnWorker::Nop});
    o->stop = o->queue->Stop();
    // 16 posts fill the queue behind this task; the 17th would wait for itself.
    for (int i = 0; i < 16; ++i) o->queue->PostTask(Callback{o, &OwnWorker::Nop});
    o->post_full = o->queue->PostTask(Callback{o, &OwnWorker::Nop});
    return 0;
  }
  static int Nop(void*) { return 1; }
};

TEST_F(TaskQueueTest, WaitingCallsOnTheWorkerAreRefused) {
  vexo::test::EngineLogCapture capture;
  OwnWorker own{&queue_};
  // Run returns 0 even though each call it made was refused.
  EXPECT_EQ(queue_.SendTask(Callback{&own, &OwnWorker::Run}), 0);
  EXPECT_EQ(own.send, -1);
  EXPECT_EQ(own.stop, -1);
  EXPECT_EQ(own.post_full, -1);
  // The refused send is logged as an error naming the queue.
  EXPECT_EQ(capture.Count("[ERROR] task-queue -- tq_test: send on own worker refused\n"), 1);
  EXPECT_EQ(capture.Count("post to a full queue on own worker refused"), 1);
  // The 16 tasks Run posted are still pending; this Stop runs them and then returns 0.
  EXPECT_EQ(queue_.Stop(), 0);
}

TEST(TaskQueueStateTest, NewQueueIsStoppedAndRefusesPosts) {
  CTaskQueue queue;
  EXPECT_EQ(queue.GetState(), CTaskQueue::kStopped);
  EXPECT_STREQ(queue.Name(), "no_name_thread");
  Semaphore done{0};
  int status = 0;
  Counter counter;
  // A queue that was never started refuses the post, sets the status and releases the semaphore.
  EXPECT_EQ(queue.PostTask(counter.task(), &done, &status), -1);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(done.try_acquire());
  EXPECT_EQ(queue.Stop(), 1);
}

TEST(TaskQueueStateTest, SteadyPostingAllocatesNothing) {
  CTaskQueue queue;
  ASSERT_EQ(queue.Start("tq_alloc"), 0);
  Counter counter;
  // Space is reserved so that Counter's vector does not allocate during the counted loop.
  counter.order.reserve(20000);
  // Warm-up at the peak: 16 tasks and a sent one wait behind a held task.
  Blocked blocked;
  queue.PostTask(blocked.task());
  blocked.entered.acquire();
  for (int i = 0; i < 16; ++i) queue.PostTask(counter.task());
  std::thread sender([&] { queue.SendTask(counter.task()); });
  ASSERT_TRUE(WaitUntil([&] { return queue.PendingCount() == 17; }));
  blocked.open.release();
  sender.join();

  // Confirms allocations are actually being counted, so a zero below means something.
  ASSERT_TRUE(vexo::test::AllocationCounter::Works());
  vexo::test::AllocationCounter allocations;
  for (int i = 0; i < 10000; ++i) queue.PostTask(counter.task());
  const int last = queue.SendTask(counter.task());
  EXPECT_EQ(allocations.Allocations(), 0);
  // The warm-up ran 16 + 1 Counter tasks and the loop 10000 more, so this send runs 10018th.
  EXPECT_EQ(last, 10018);
}

}  // namespace

namespace {

#if VEXO_DCHECK_IS_ON()
struct RunOnCheck {
  CTaskQueue* queue;
  AVE::CCmdThread* thread;
  static int OnQueue(void* self) {
    VEXO_DCHECK_RUN_ON(static_cast<RunOnCheck*>(self)->queue);
    return 1;
  }
  static int OnThread(void* self) {
    VEXO_DCHECK_RUN_ON(static_cast<RunOnCheck*>(self)->thread);
    return 2;
  }
};

TEST(TaskQueueThreadCheckTest, RunOnHoldsOnTheWorkerAndStopsElsewhere) {
  // The queue and the command thread have running threads, so the death tests use the threadsafe
  // style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CTaskQueue queue;
  AVE::CCmdThread thread;
  ASSERT_EQ(queue.Start("tq_check"), 0);
  ASSERT_EQ(thread.Start("cmd_check", AVE::kPriorityNormal), 0);
  RunOnCheck check{&queue, &thread};
  EXPECT_EQ(queue.SendTask(Callback{&check, &RunOnCheck::OnQueue}), 1);
  EXPECT_EQ(thread.Send(&check, &RunOnCheck::OnThread), 2);
  // Run directly on the test thread, each check aborts the process with this message.
  EXPECT_DEATH(RunOnCheck::OnQueue(&check), "thread check failed: not running on");
  EXPECT_DEATH(RunOnCheck::OnThread(&check), "thread check failed: not running on");
}
#endif

}  // namespace
