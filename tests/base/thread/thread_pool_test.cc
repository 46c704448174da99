/*
 * Tests QCThreadP on several fronts: handing out named task threads, taking them back through
 * DetachTaskBase, reusing idle ones, refusing when full, stopping idle threads after the auto-exit
 * time, and spreading posted work in the default kind. Also tests the QCThreadPool facade and
 * QCNetTaskHolder's per-user start and stop. LogCapture hooks the conn log capture so a test can
 * count exact log lines. OwnerTask supplies a started worker thread, so Init can be called from a
 * task thread. Each test builds its own pool.
 */
#include "base/thread/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/conn_log.h"
#include "base/thread/net_task_holder.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::ReportCapture;
using vexo::test::TaskPtr;
using vexo::test::WaitUntil;

// Collects every conn log line while it lives. The capture is a single global hook, so two live
// LogCaptures would replace each other.
class LogCapture {
 public:
  LogCapture() {
    SetConnLogCaptureForTest([this](const ConnLogLine& l) {
      // Pool threads may log while the test thread counts, so lines_ is guarded.
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(l.text);
    });
  }
  ~LogCapture() { SetConnLogCaptureForTest(nullptr); }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    // Counts exact matches only. A line with extra text after the expected words is not counted.
    for (const auto& l : lines_) n += l == text;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// A task thread that plays the owner which calls Init.
class OwnerTask {
 public:
  // Starts its worker at construction. The destructor stops the worker before releasing the
  // reference the constructor made.
  OwnerTask() : task_(new CVEXOTaskBase("owner", 10, 1)) { task_->Start(); }
  ~OwnerTask() {
    task_->Stop();
    task_->Release();
  }
  void Run(std::function<void()> fn) {
    std::atomic<bool> done{false};
    // The closure captures fn and done by reference, so Run must wait for done before its locals
    // go out of scope.
    PushTask(task_, vexo::test::MakeClosure([&] {
               fn();
               done = true;
               return 0;
             }),
             0);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }

 private:
  CVEXOTaskBase* task_;
};

TEST(ThreadPoolTest, IoThreadsAreNamedPerPoolAndHandedOutAgainAfterDetach) {
  LogCapture log;
  auto pool = std::make_shared<QCThreadP>(QCThreadP::kObjectThread);
  pool->Init();
  // Kind 2 in a thread pool gets threads named io_N, numbered from 1 in order of creation.
  TaskPtr t1(pool->GetTaskBase(2));
  TaskPtr t2(pool->GetTaskBase(2));
  TaskPtr t3(pool->GetTaskBase(2));
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_STREQ(t1->GetName(), "io_1");
  EXPECT_STREQ(t2->GetName(), "io_2");
  EXPECT_STREQ(t3->GetName(), "io_3");
  EXPECT_TRUE(t1->IsRunning());
  EXPECT_EQ(log.Count("create new task"), 3);

  // A pool thread can be handed back. A task the pool never made is refused.
  EXPECT_TRUE(pool->DetachTaskBase(t1.get()));
  auto* stranger = new CVEXOTaskBase("stranger", 10, 1);
  EXPECT_FALSE(pool->DetachTaskBase(stranger));
  stranger->Release();
  // The detached thread reaches the idle list only after one pass on its own thread, so the test
  // waits for that.
  ASSERT_TRUE(WaitUntil([&] { return pool->idle_count() == 1; }));  // one idle pass
  TaskPtr again(pool->GetTaskBase(2));
  // The idle thread is handed out again instead of a fourth being created, as the single "get task
  // in idle" line confirms.
  EXPECT_EQ(again.get(), t1.get());
  EXPECT_EQ(log.Count("get task in idle"), 1);
  pool->UnInit();
  EXPECT_EQ(pool->working_count() + pool->idle_count(), 0u);
}

TEST(ThreadPoolTest, OwnerThatOutlivesTheShutdownHasItsPostsAndHandBackRefused) {
  LogCapture log;
  ReportCapture reports;
  auto pool = std::make_shared<QCThreadP>(QCThreadP::kObjectThread);
  pool->Init();
  for (uint32_t kind : {1u, 2u}) {
    SCOPED_TRACE(kind);
    TaskPtr t(pool->GetTaskBase(kind));
    ASSERT_NE(t, nullptr);
    // UnInit runs inside the loop, and Init at its end restores the pool, so the same steps repeat
    // for kind 1 and kind 2.
    pool->UnInit();  // stops every thread, handed out or not
    // The owner's reference keeps the stopped thread; what it posts is
    // refused, and the pool no longer holds it.
    std::atomic<bool> ran{false};
    // A return of 0 means the post was refused.
    EXPECT_EQ(QCNetTaskHolder::GetInstance()->AsyncRun([&] { ran = true; }, t.get(), 2), 0u);
    EXPECT_EQ(PushTask(t.get(), vexo::test::MakeClosure([] { return 0; }), 2), 0u);
    EXPECT_EQ(reports.Count("push to a shut down task[" + std::string(t->GetName()) + "]!"), 2);
    EXPECT_FALSE(t->IsRunning());
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(pool->DetachTaskBase(t.get()));
    char line[64];
    std::snprintf(line, sizeof(line), "DetachTaskBase. task:%p, name:", static_cast<void*>(t.get()));
    // DetachTaskBase writes a line starting with this prefix twice: once as information and once
    // for the refusal.
    EXPECT_EQ(log.Count(line), 2);  // the info line, then the refusal
    pool->Init();
  }
}

// A log writer that waits for another thread using the pool, as one blocked
// on a full queue waits for a log worker that posts to the pool would: the
// pool writes its lines with its lock released.
TEST(ThreadPoolTest, LogLinesAreWrittenWithThePoolLockReleased) {
  auto pool = std::make_shared<QCThreadP>(QCThreadP::kObjectThread);
  pool->Init();
  std::atomic<int> lines{0};
  std::atomic<int> blocked{0};
  // For each pool line, the hook starts a thread that takes the pool's lock through working_count
  // and waits up to five seconds for it. If the pool were still holding its lock while writing,
  // that thread would stall and blocked would count it.
  SetConnLogCaptureForTest([&](const ConnLogLine& l) {
    if (l.module != "QCThreadP") return;
    lines++;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread other([pool, done] {
      pool->working_count();
      *done = true;
    });
    if (WaitUntil([&] { return done->load(); }, 5000)) {
      other.join();
    } else {
      blocked++;
      // The hook must return so the pool can go on, so a stalled thread is left to finish by
      // itself.
      other.detach();  // it finishes once the lock is left
    }
  });
  TaskPtr t(pool->GetTaskBase(1));
  ASSERT_NE(t, nullptr);
  pool->DetachTaskBase(t.get());
  ASSERT_TRUE(WaitUntil([&] { return pool->idle_count() == 1; }));
  SetConnLogCaptureForTest(nullptr);
  // GetTaskBase, DetachTaskBase and the idle pass together write at least five pool lines.
  EXPECT_GE(lines.load(), 5);
  EXPECT_EQ(blocked.load(), 0);
  pool->UnInit();
}

TEST(ThreadPoolTest, FullPoolRefuses) {
  LogCapture log;
  auto pool = std::make_shared<QCThreadP>(QCThreadP::kObjectThread);
  // The maximum must be set before Init.
  pool->SetMaxThreadCount(2);
  pool->Init();
  TaskPtr a(pool->GetTaskBase(1));
  TaskPtr b(pool->GetTaskBase(1));
  ASSERT_TRUE(a && b);
  // The third request is refused and logs two lines: that the pool is full and that getting a task
  // failed.
  EXPECT_EQ(pool->GetTaskBase(1), nullptr);
  EXPECT_EQ(log.Count("thread pool is full"), 1);
  EXPECT_EQ(log.Count("get task failed"), 1);
}

TEST(ThreadPoolTest, IdleThreadStopsAfterAutoExitAndIsReleasedOnOwner) {
  // The manual clock decides when an idle thread has been idle long enough.
  vexo::test::ScopedManualClock clock;
  LogCapture log;
  OwnerTask owner;
  auto pool = std::make_shared<QCThreadP>(QCThreadP::kObjectThread);
  // Init runs on the owner's worker, which is where the stopped thread is released
  // (AutoReleasePoolTask).
  owner.Run([&] { pool->Init(); });
  TaskPtr t(pool->GetTaskBase(1));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->GetName(), "base_1");
  pool->DetachTaskBase(t.get());
  ASSERT_TRUE(WaitUntil([&] { return pool->idle_count() == 1; }));

  // After exactly 60000 ms the thread stays idle. The stop needs strictly more time than that.
  clock.Advance(60000);                    // idle exactly the auto-exit time: not past it
  ASSERT_TRUE(vexo::test::SettleTask(t.get()));  // idle turns after the move
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(log.Count("auto stop pool task"), 0);

  clock.Advance(1);
  // One more millisecond makes 60001. The idle thread stops and is released, leaving all three
  // counts at zero.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("AutoReleasePoolTask ok") == 1; }));
  EXPECT_EQ(log.Count("auto stop pool task"), 1);
  EXPECT_EQ(pool->idle_count() + pool->released_count() + pool->working_count(), 0u);
  // The thread that exited refuses what its former owner still posts.
  EXPECT_EQ(PushTask(t.get(), vexo::test::MakeClosure([] { return 0; }), 2), 0u);

  TaskPtr next(pool->GetTaskBase(1));
  ASSERT_NE(next, nullptr);
  // Numbering goes on from the released thread: the new thread is base_2, not base_1 again.
  EXPECT_STREQ(next->GetName(), "base_2");
  pool->UnInit();
}

TEST(ThreadPoolTest, DefaultPoolSpreadsOverFiveThreadsThenTheOldestAssigned) {
  auto pool = std::make_shared<QCThreadP>(QCThreadP::kObjectDefault);
  pool->SetMaxThreadCount(5);
  pool->Init();
  std::atomic<bool> release{false};
  std::mutex m;
  std::vector<std::string> names;
  // Each job records its worker's name and then holds that worker until release, so five posts
  // occupy five distinct threads.
  auto job = [&] {
    {
      std::lock_guard<std::mutex> g(m);
      names.push_back(GetCurrentTaskBase()->GetName());
    }
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(pool->PostTask(job), 0u);
    // Later posts are assigned later (the clock moves on).
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return names.size() == 5;
  }));
  std::string sixth;
  std::atomic<bool> sixth_ran{false};
  // With all five threads busy and the maximum at five, the sixth post is queued on the thread
  // assigned longest ago, which is base_1.
  EXPECT_NE(pool->PostTask([&] {
    sixth = GetCurrentTaskBase()->GetName();
    sixth_ran = true;
  }),
            0u);
  // No sixth thread was created for the extra post.
  EXPECT_EQ(pool->working_count(), 5u);
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 5u);
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return sixth_ran.load(); }));
  EXPECT_EQ(sixth, "base_1");
  pool->UnInit();
}

TEST(ThreadPoolTest, FacadePostBeforeInitRunsNothing) {
  QCThreadPool facade;
  std::atomic<bool> ran{false};
  // Before Init the facade refuses posts, returning 0, and has no task to give.
  EXPECT_EQ(facade.Post([&] { ran = true; }), 0u);
  EXPECT_EQ(facade.GetTaskBase(1), nullptr);
  EXPECT_EQ(facade.Init(15, 60000), 0);
  EXPECT_NE(facade.Post([&] { ran = true; }), 0u);
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  facade.UnInit();
}

TEST(NetTaskHolderTest, NetStopsWhenTheLastUserLeavesAndRestarts) {
  QCNetTaskHolder holder;
  holder.AddUser(QCNetTaskHolder::kNetDetect);
  CVEXOTaskIO* net = holder.GetNetTask();
  ASSERT_NE(net, nullptr);
  EXPECT_STREQ(net->GetName(), "net");
  EXPECT_TRUE(net->IsRunning());
  holder.AddUser(QCNetTaskHolder::kNtp);
  // Removing a user that was never added leaves the users that were added in place.
  holder.RemoveUser(QCNetTaskHolder::kNetTrace);  // never added: others stay
  holder.RemoveUser(QCNetTaskHolder::kNetDetect);
  EXPECT_TRUE(net->IsRunning());
  holder.RemoveUser(QCNetTaskHolder::kNtp);
  // The net task stops only once its last added user is removed.
  EXPECT_FALSE(net->IsRunning());
  // Asking again restarts the same task object, not a new one.
  EXPECT_EQ(holder.GetNetTask(), net);  // the same task object restarts
  EXPECT_TRUE(net->IsRunning());
  std::atomic<bool> ran{false};
  EXPECT_NE(holder.AsyncRun([&] { ran = true; }, net, 2), 0u);
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  // A post with no target task is refused and returns 0.
  EXPECT_EQ(holder.AsyncRun([] {}, nullptr, 2), 0u);
}

}  // namespace
