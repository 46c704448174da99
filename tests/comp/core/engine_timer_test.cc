#include "comp/core/engine_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/runtime_test_util.h"

namespace {

using AVE::TimerSchedule;

TEST(EngineTimerScheduleTest, DeadlinesStayOnTheGrid) {
  // Each row: the clock when a call returned, and the wait that follows.
  const struct {
    const char* name;
    uint32_t start;
    std::vector<uint32_t> call_ends;
    std::vector<int32_t> waits;
  } cases[] = {
      {"on time", 1000, {1001, 1011, 1021}, {9, 9, 9}},
      {"one call takes 35 ms: three at once, then the grid",
       1000,
       {1035, 1035, 1035, 1035},
       {0, 0, 0, 5}},
      {"deadline exactly 3 ms away is not waited for", 1000, {1007, 1014}, {0, 6}},
      {"4 ms away is", 1000, {1006}, {4}},
      {"across the 32-bit wrap", 0xFFFFFFF0u, {0xFFFFFFF1u, 0xFFFFFFFBu, 5u, 15u}, {9, 9, 9, 9}},
      {"late across the wrap", 0xFFFFFFFAu, {20u, 20u, 17u}, {0, 0, 7}},
  };
  for (const auto& c : cases) {
    TimerSchedule schedule(c.start, 10);
    for (size_t i = 0; i < c.call_ends.size(); ++i) {
      EXPECT_EQ(schedule.Advance(c.call_ends[i]), c.waits[i]) << c.name << ", call " << i;
    }
    EXPECT_EQ(schedule.next(), c.start + 10 * static_cast<uint32_t>(c.call_ends.size())) << c.name;
  }
}

// Records the engine clock at each call; the first call takes `slow_ms`.
struct TimerRecorder {
  std::mutex mutex;
  std::vector<uint32_t> times;
  int slow_ms = 0;
  static int Tick(void* self) {
    auto* r = static_cast<TimerRecorder*>(self);
    size_t n;
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      r->times.push_back(AVE::TickCountMs());
      n = r->times.size();
    }
    if (n == 1 && r->slow_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(r->slow_ms));
    return 0;
  }
  std::vector<uint32_t> Times() {
    std::lock_guard<std::mutex> lock(mutex);
    return times;
  }
};

// Runs a 10 ms timer in real time until it made `calls` calls.
std::vector<uint32_t> RunTimer(TimerRecorder* recorder, size_t calls) {
  AVE::CTimer timer("timer_test");
  timer.SetPeriod(10);
  timer.SetCallback(AVE::Callback{recorder, &TimerRecorder::Tick});
  EXPECT_EQ(timer.Start(), 0);
  EXPECT_EQ(timer.Start("ignored"), 0);  // already running
  EXPECT_TRUE(vexo::test::WaitUntil([&] { return recorder->Times().size() >= calls; }));
  EXPECT_EQ(timer.Stop(), 0);
  const size_t after_stop = recorder->Times().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(recorder->Times().size(), after_stop);
  return recorder->Times();
}

// How late each call came against the grid the timer keeps, in ms. The grid
// origin is taken as the earliest t[i] - 10 i (a call is never early), so a
// first call that was itself a little late does not count against the rest.
std::vector<int32_t> GridOffsets(const std::vector<uint32_t>& t) {
  std::vector<int32_t> rel;
  for (size_t i = 0; i < t.size(); ++i) {
    rel.push_back(AVE::TickDiff(t[i], t[0]) - 10 * static_cast<int32_t>(i));
  }
  const int32_t origin = *std::min_element(rel.begin(), rel.end());
  for (int32_t& r : rel) r -= origin;
  return rel;
}

int32_t Median(std::vector<int32_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// These run in real time, so calls may come late on a loaded machine; what
// must hold is that lateness does not build up. A timer that counted each
// period from the end of the last call would, after the 35 ms call, run
// 25 ms or more behind its first grid; this one returns to it (the median
// stays within kLateMs even under load). The grid logic itself is checked
// exactly above, and engine_runtime_bench measures the jitter.
constexpr int32_t kLateMs = 8;
TEST(EngineTimerTest, LateCallCatchesUpThenReturnsToItsGrid) {
  TimerRecorder recorder;
  recorder.slow_ms = 35;
  const std::vector<uint32_t> t = RunTimer(&recorder, 20);
  // Calls 1-3 (due at 10, 20, 30) come back to back once the slow call ends.
  for (int i = 1; i <= 3; ++i) EXPECT_GE(AVE::TickDiff(t[i], t[0]), 35) << i;
  EXPECT_LE(AVE::TickDiff(t[3], t[1]), 5);
  std::vector<int32_t> offsets = GridOffsets(t);
  offsets.erase(offsets.begin(), offsets.begin() + 4);
  EXPECT_LE(Median(offsets), kLateMs);
}

TEST(EngineTimerTest, ScheduleCrossingTheClockWrapStaysOnItsGrid) {
  AVE::SetTickCountOffsetForTesting(0);
  const uint32_t now = AVE::TickCountMs();
  AVE::SetTickCountOffsetForTesting(0xFFFFFFFFu - 300 - now);  // wraps after ~300 ms
  TimerRecorder recorder;
  const std::vector<uint32_t> t = RunTimer(&recorder, 50);
  AVE::SetTickCountOffsetForTesting(0);
  bool crossed = false;
  for (size_t i = 1; i < t.size(); ++i) crossed |= t[i - 1] > 0x80000000u && t[i] < 0x80000000u;
  EXPECT_TRUE(crossed);
  const std::vector<int32_t> offsets = GridOffsets(t);
  EXPECT_LE(Median(offsets), kLateMs);
  // Neither stalled nor spinning at the wrap: never ahead of the grid.
  EXPECT_GE(AVE::TickDiff(t.back(), t.front()), 10 * 49 - 1);
}

TEST(EngineTimerTest, StartNeedsACallbackAndStopWaitsForTheCallback) {
  AVE::CTimer timer;
  EXPECT_EQ(timer.Start(), -1);
  EXPECT_EQ(timer.Stop(), 0);

  struct Slow {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    static int Tick(void* self) {
      auto* s = static_cast<Slow*>(self);
      s->entered++;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s->finished++;
      return 0;
    }
  } slow;
  timer.SetPeriod(10);
  timer.SetCallback(AVE::Callback{&slow, &Slow::Tick});
  ASSERT_EQ(timer.Start("slow_timer"), 0);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return slow.entered.load() > 0; }));
  EXPECT_EQ(timer.Stop(), 0);
  EXPECT_EQ(slow.entered.load(), slow.finished.load());
  // It can run again.
  ASSERT_EQ(timer.Start(), 0);
  const int before = slow.finished.load();
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return slow.finished.load() > before; }));
  timer.Stop();
}

}  // namespace
