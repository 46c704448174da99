// The worker's building blocks: the log line format and level filter, the
// bounded command queue, the wake-up pipe, the event loop thread, timers and
// waits on the manual clock, and the named alarm.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "libquic_cli/common/clock_timer.h"
#include "libquic_cli/common/event_loop.h"
#include "libquic_cli/common/pipe_wrapper.h"
#include "libquic_cli/common/queue.h"
#include "libquic_cli/common/quic_clock.h"
#include "libquic_cli/common/quic_log.h"
#include "libquic_cli/common/quic_vexo_alarm.h"
#include "libquic_cli/libquic.h"
#include "platform/thread_check.h"
#include "quic_test_util.h"

namespace quic {
namespace {

using quic_test::LogCapture;

TEST(QuicLogFormatTest, Lines) {
  std::tm t{};
  t.tm_mon = 0;  // January
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  struct Row {
    int level;
    uint32_t items;
    const char* expected;
  };
  const Row rows[] = {
      {QUIC_LOG_WARNING, 0, "[WARNING] hello\n"},
      {QUIC_LOG_WARNING, 7, "[123:456:0102/030405.006:WARNING] hello\n"},
      {QUIC_LOG_INFO, 2, "[456:INFO] hello\n"},
      {QUIC_LOG_ERROR, 1, "[123:ERROR] hello\n"},
      {QUIC_LOG_FATAL, 4, "[0102/030405.006:FATAL] hello\n"},
      {-1, 0, "[VERBOSE1] hello\n"},
      {-3, 0, "[VERBOSE3] hello\n"},
      {4, 0, "[UNKNOWN] hello\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FormatQuicLogLine(row.level, "hello", row.items, 123, 456, t, 6), row.expected);
  }
}

TEST(QuicLogFilterTest, LevelAboveFatalKeepsOnlyFatal) {
  LogCapture::Install();
  quic_set_log_level(9);
  QLOG(INFO) << "info";
  QLOG(WARNING) << "warning";
  QLOG(ERROR) << "error";
  QLOG_CHECK(1 + 1 == 3) << "arithmetic";
  const auto lines = LogCapture::Get().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[FATAL] Check failed: 1 + 1 == 3. arithmetic\n");

  LogCapture::Install(-1);
  QLOG(VERBOSE1) << "verbose";
  EXPECT_GE(LogCapture::Get().Find("[VERBOSE1] verbose"), 0);
  quic_set_log_level(0);
}

TEST(QuicLogFilterTest, RealLineWithEveryItem) {
  LogCapture::Install();
  quic_set_log_items(7);
  QLOG(WARNING) << "items";
  quic_set_log_items(0);
  const auto lines = LogCapture::Get().Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[" + std::to_string(getpid()) + ":";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(":WARNING] items\n"), std::string::npos) << lines[0];
}

TEST(QueueTest, CapacityAndOrder) {
  LogCapture::Install();
  Queue queue;
  queue.SetCapacity(2);
  auto cmd = [](uint32_t stream_id) {
    ClientCmd c;
    c.type = CMD_SEND;
    c.stream_id = stream_id;
    return c;
  };
  EXPECT_TRUE(queue.Push(cmd(1)));
  EXPECT_TRUE(queue.Push(cmd(2)));
  EXPECT_FALSE(queue.Push(cmd(3)));
  EXPECT_GE(LogCapture::Get().Find("[WARNING] queue -- push overflow: 2, 2"), 0);
  EXPECT_TRUE(queue.PushFront(cmd(0)));  // never refused
  EXPECT_GE(LogCapture::Get().Find("[WARNING] queue -- push front overflow: 2, 2"), 0);
  std::vector<ClientCmd> out;
  EXPECT_TRUE(queue.PopN(10, &out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].stream_id, 0u);
  EXPECT_EQ(out[1].stream_id, 1u);
  EXPECT_EQ(out[2].stream_id, 2u);
  ClientCmd none;
  EXPECT_FALSE(queue.Pop(&none));
  EXPECT_FALSE(queue.PopN(1, &out));
}

TEST(QueueTest, ReleaseWakesEveryWaiter) {
  Semaphore semaphore;
  ClientCmd c;
  c.semaphore = &semaphore;
  c.create = std::make_shared<CreateStreamRequest>();
  auto request = c.create;
  c.Release();
  EXPECT_TRUE(semaphore.TryAcquireFor(0));
  EXPECT_TRUE(request->done.TryAcquireFor(0));
  EXPECT_EQ(request->result, 1);  // not answered: "not connected"
}

TEST(PipeWrapperTest, BytesWakeTheLoopAndAreCounted) {
  EnsureLibeventSetUp();
  event_base* base = event_base_new();
  PipeWrapper pipe;
  int handled = 0;
  ASSERT_EQ(pipe.Create(base,
                        [&] {
                          char buffer[8];
                          handled += pipe.Read(buffer, sizeof(buffer));
                        }),
            0);
  EXPECT_EQ(pipe.Write("abc", 3), 3);
  EXPECT_EQ(pipe.byte_count(), 3);
  event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(pipe.byte_count(), 0);
  LogCapture::Install();
  char buffer[1];
  EXPECT_EQ(pipe.Read(buffer, 1), 0);  // nothing to read
  EXPECT_GE(LogCapture::Get().Find("[ERROR] PipeWrapper -  read failed: -1errno:"), 0);
  pipe.Close();
  event_base_free(base);
}

// The pipe logs its failures with its lock released: a log callback that
// uses the same pipe (or blocks on a thread that does) cannot hang it.
PipeWrapper* g_pipe_in_log = nullptr;

TEST(PipeWrapperTest, FailureLogsLeaveThePipeUsable) {
  EnsureLibeventSetUp();
  event_base* base = event_base_new();
  auto pipe = std::make_unique<PipeWrapper>();
  ASSERT_EQ(pipe->Create(base, [] {}), 0);
  g_pipe_in_log = pipe.get();
  quic_set_log_level(0);
  quic_set_log_callback([](int32_t, const char* line) {
    if (std::string(line).find("PipeWrapper") != std::string::npos) {
      g_pipe_in_log->byte_count();
    }
  });
  std::promise<int> result;
  std::thread reader([&] {
    char buffer[1];
    result.set_value(pipe->Read(buffer, 1));  // nothing to read: logs
  });
  auto future = result.get_future();
  const bool done = future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  quic_set_log_callback(nullptr);
  if (!done) {
    // The reader is stuck on the pipe's lock: leave both behind.
    reader.detach();
    pipe.release();
    FAIL() << "a log line written under the pipe's lock hung its callback";
  }
  reader.join();
  EXPECT_EQ(future.get(), 0);
  pipe->Close();
  event_base_free(base);
}

TEST(EventLoopTest, RunsHooksOnTheNamedWorker) {
  LogCapture::Install();
  EventLoop loop;
  std::promise<std::string> name;
  std::atomic<bool> on_loop_in_hook{false};
  std::atomic<bool> stop_hook_ran{false};
  loop.SetStartHook([&] {
    char buffer[32] = "";
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    on_loop_in_hook.store(loop.IsOnLoopThread());
    name.set_value(buffer);
  });
  loop.SetStopHook([&] { stop_hook_ran.store(true); });
  EXPECT_TRUE(loop.stopped());
  ASSERT_EQ(loop.Start(), 0);
  EXPECT_EQ(loop.Start(), 0);  // already running
  EXPECT_EQ(name.get_future().get(), "quic main");
  EXPECT_TRUE(on_loop_in_hook.load());
  EXPECT_FALSE(loop.IsOnLoopThread());
  EXPECT_TRUE(loop.running());
  loop.Stop();
  EXPECT_FALSE(loop.running());
  EXPECT_TRUE(loop.stopped());
  EXPECT_TRUE(stop_hook_ran.load());
  EXPECT_GE(LogCapture::Get().Find("looper -- exit: "), 0);
  EXPECT_GE(LogCapture::Get().Find("looper -- stop, ctx: "), 0);
}

TEST(EventLoopTest, BreakFromTheStartHookKeepsTheLoopFromRunning) {
  EventLoop loop;
  loop.SetStartHook([&] { loop.Break(); });
  std::promise<void> stopped;
  loop.SetStopHook([&] { stopped.set_value(); });
  ASSERT_EQ(loop.Start(), 0);
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(loop.stopped());
  loop.Stop();
}

class AlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install();
    EnsureLibeventSetUp();
    base_ = event_base_new();
    clock_.SetMicros(1000000);
  }
  void TearDown() override { event_base_free(base_); }

  event_base* base_ = nullptr;
  QuicManualClock clock_;
};

TEST_F(AlarmTest, DeadlineInThePastFiresOnTheNextPass) {
  int fired = 0;
  QuicVexoAlarm alarm(&clock_, base_, "test", [&] { ++fired; });
  alarm.Set(clock_.NowMicros() - 5000);
  EXPECT_TRUE(alarm.listening());
  event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(alarm.listening());
  EXPECT_EQ(alarm.deadline(), 0);
}

// A clock whose timers all come due at once in real time, whatever it reads:
// the only way to see an alarm's timer fire before its deadline.
class EagerClock : public QuicClock {
 public:
  int64_t NowNanos() const override { return now_.load(); }
  int64_t RealWaitNanos(int64_t /*deadline_ns*/) const override { return 0; }
  void AdvanceMicros(int64_t micros) { now_.fetch_add(micros * 1000); }

 private:
  std::atomic<int64_t> now_{int64_t{1000000} * 1000};
};

TEST_F(AlarmTest, EarlyFireLogsTheDeltaAndStillFires) {
  EagerClock clock;
  int fired = 0;
  QuicVexoAlarm alarm(&clock, base_, "expiry", [&] { ++fired; });
  alarm.Set(clock.NowMicros() + 10000);
  clock.AdvanceMicros(5000);  // 5 ms short of the deadline when it fires
  event_base_loop(base_, EVLOOP_ONCE);
  EXPECT_EQ(fired, 1);
  EXPECT_GE(LogCapture::Get().Find(
                "[WARNING] alarm -- may have been re-set to a later time, delta: 5000, last "
                "update:5000, name: expiry"),
            0);
}

TEST_F(AlarmTest, SetWhileListeningKeepsTheTimerAndCancelWhenIdleWarns) {
  int fired = 0;
  QuicVexoAlarm alarm(&clock_, base_, "expiry", [&] { ++fired; });
  alarm.Cancel();
  EXPECT_GE(LogCapture::Get().Find("[WARNING] alarm -- cancel failed, not listen, name: expiry"),
            0);
  alarm.Set(clock_.NowMicros() + 1000);
  alarm.Set(clock_.NowMicros() + 60000000);
  EXPECT_GE(LogCapture::Get().Find("[WARNING] alarm -- cancel listenning, name: expiry"), 0);
  EXPECT_EQ(alarm.deadline(), clock_.NowMicros() + 1000);
  // Update moves it; a deadline of 0 only cancels.
  alarm.Update(clock_.NowMicros() + 2000);
  EXPECT_EQ(alarm.deadline(), clock_.NowMicros() + 2000);
  alarm.Update(0);
  EXPECT_FALSE(alarm.listening());
  event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_EQ(fired, 0);
}

// Timers on the manual clock fire when the clock reaches their deadline,
// whatever real time passes, and a deadline already reached fires on the
// loop's next pass.
TEST_F(AlarmTest, ClockTimerFollowsTheManualClock) {
  int fired = 0;
  ClockTimer timer(&clock_, base_, [&] { ++fired; });
  auto run = [&] {
    event_base_loop(base_, EVLOOP_NONBLOCK);
    event_base_loop(base_, EVLOOP_NONBLOCK);
  };
  ASSERT_TRUE(timer.Start(clock_.NowNanos() + 100 * 1000000));
  usleep(20000);  // real time does not move it
  run();
  EXPECT_EQ(fired, 0);
  clock_.AdvanceMicros(99 * 1000);
  run();
  EXPECT_EQ(fired, 0);
  clock_.AdvanceMicros(1000);
  run();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.armed());
  // Started again for a deadline already reached: not from inside Start.
  ASSERT_TRUE(timer.Start(clock_.NowNanos()));
  EXPECT_EQ(fired, 1);
  run();
  EXPECT_EQ(fired, 2);
  // A stopped timer stays quiet when its deadline passes.
  ASSERT_TRUE(timer.Start(clock_.NowNanos() + 1000));
  timer.Stop();
  clock_.AdvanceMicros(10);
  run();
  EXPECT_EQ(fired, 2);
}

// Timers and alarms keep to the thread that first uses them (the worker);
// the debug thread check stops another thread that reaches for one.
TEST_F(AlarmTest, UseFromAnotherThreadIsCaught) {
#if !VEXO_DCHECK_IS_ON()
  GTEST_SKIP() << "thread checks are compiled out of this build";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QuicVexoAlarm alarm(&clock_, base_, "expiry", [] {});
  alarm.Set(clock_.NowMicros() + 1000);
  EXPECT_DEATH(std::thread([&] { alarm.Cancel(); }).join(), "thread check failed");
  alarm.Cancel();
}

// A wait bounded on the manual clock ends when the clock reaches the
// deadline, and only then; a release ends it earlier.
TEST(SemaphoreTest, WaitOnTheManualClock) {
  QuicManualClock clock;
  Semaphore semaphore;
  const size_t idle = clock.ObserverCount();
  auto wait = std::async(std::launch::async, [&] {
    return semaphore.TryAcquireUntil(clock, clock.NowNanos() + 1000 * 1000000);
  });
  ASSERT_TRUE(
      quic_test::QuicTestServer::WaitFor([&] { return clock.ObserverCount() == idle + 1; }, 5000));
  clock.AdvanceMicros(999 * 1000);
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.AdvanceMicros(1000);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(wait.get());
  EXPECT_EQ(clock.ObserverCount(), idle);

  auto released = std::async(std::launch::async, [&] {
    return semaphore.TryAcquireUntil(clock, clock.NowNanos() + 1000 * 1000000);
  });
  semaphore.Release();
  ASSERT_EQ(released.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(released.get());
}

}  // namespace
}  // namespace quic
