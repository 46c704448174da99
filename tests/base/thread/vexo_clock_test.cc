// The base clock: wall-clock functions, the local time zone, and the
// exchange of the clock under running task threads.
#include "base/thread/vexo_clock.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "base/thread/task_base.h"
#include "gtest/gtest.h"
#include "platform/manual_clock.h"
#include "support/runtime_test_util.h"

namespace {

TEST(BaseClock, WallClockFunctionsAgreeForOneInstant) {
  struct Case {
    int64_t wall_us;
    int32_t sec;
    int32_t usec;
  };
  for (const Case& c : {Case{1704067200000000, 1704067200, 0},
                        Case{1704067200999999, 1704067200, 999999}, Case{1000001, 1, 1}}) {
    SCOPED_TRACE(c.wall_us);
    vexo::platform::ManualClock clock(5000, c.wall_us);
    vexo::platform::Clock* previous = SetBaseClock(&clock);
    EXPECT_EQ(previous, nullptr);  // the system clock was in use
    VexoTimeVal tv{-1, -1};
    EXPECT_EQ(GetTimeOfDay(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.usec);
    EXPECT_EQ(GetSystemTimeUs(), c.wall_us);
    EXPECT_EQ(GetSystemTimeMs(), static_cast<uint64_t>(c.wall_us / 1000));
    EXPECT_EQ(GetUnixTime(), c.sec);
    EXPECT_EQ(GetMonotonicMs(), 5000u);
    EXPECT_EQ(GetTimeOfDay(nullptr, nullptr), 0);
    EXPECT_EQ(SetBaseClock(nullptr), &clock);
  }
  // Back on the system clock: wall time is today's, not the test's.
  EXPECT_GT(GetUnixTime(), 1700000000);
}

TEST(BaseClock, TimeZoneIsMinutesWestWithDaylightSaving) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz != nullptr ? old_tz : "";
  struct Case {
    const char* tz;
    int64_t unix_seconds;
    int32_t minutes_west;
    int32_t dst;
  };
  // 2024-01-15 and 2024-07-15, both at noon UTC.
  for (const Case& c :
       {Case{"UTC0", 1705320000, 0, 0}, Case{"EST5EDT,M3.2.0,M11.1.0", 1705320000, 300, 0},
        Case{"EST5EDT,M3.2.0,M11.1.0", 1721044800, 240, 1},
        Case{"CET-1CEST,M3.5.0,M10.5.0/3", 1721044800, -120, 1}}) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    vexo::platform::ManualClock clock(1, c.unix_seconds * 1000000);
    SetBaseClock(&clock);
    VexoTimeZone tz{-1, -1};
    GetTimeOfDay(nullptr, &tz);
    SetBaseClock(nullptr);
    EXPECT_EQ(tz.tz_minuteswest, c.minutes_west);
    EXPECT_EQ(tz.tz_dsttime, c.dst);
  }
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(BaseClock, InstallingAClockWakesWaitingTaskThreads) {
  // A task waits for an item due in a minute on the system clock; a manual
  // clock already past that point is installed and the item runs at once.
  struct Releaser {
    void operator()(CVEXOTaskBase* t) const { t->Release(); }
  };
  std::unique_ptr<CVEXOTaskBase, Releaser> task(new CVEXOTaskBase("swap", 10, 1));
  ASSERT_TRUE(task->Start());
  std::atomic<bool> ran{false};
  PushDelayTask(task.get(), vexo::test::MakeClosure([&] {
                  ran = true;
                  return 0;
                }),
                60000, false);
  ASSERT_TRUE(vexo::test::DrainDue(task.get()));
  EXPECT_FALSE(ran.load());
  vexo::platform::ManualClock clock(vexo::platform::SystemClock().MonotonicMs() + 60000);
  SetBaseClock(&clock);
  EXPECT_TRUE(vexo::test::WaitUntil([&] { return ran.load(); }));
  task->Stop();
  SetBaseClock(nullptr);
}

}  // namespace
