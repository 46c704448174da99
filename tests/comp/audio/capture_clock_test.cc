// The capture clock on the manual clock: frames advance it by their
// duration, and only the first frame after Start or Reset fills a pause.
#include "comp/audio/capture_clock.h"

#include <gtest/gtest.h>

#include "comp/core/core_test_util.h"
#include "support/runtime_test_util.h"

namespace AVE {
namespace {

TEST(CaptureClockTest, GapsOnlyAfterStartOrReset) {
  struct Step {
    const char* what;
    int advance_ms;
    bool reset;
    int64_t expected;
  };
  const Step steps[] = {
      {"first frame within 10 ms", 10, false, 100'000},
      {"no gap without a reset", 500, false, 200'000},
      {"500 ms after a reset", 500, true, 5'200'000},
      {"continuous", 10, false, 5'300'000},
      {"a reset with less time than a frame", 3, true, 5'400'000},
  };
  vexo::test::ScopedManualClock clock;
  vexo::test::EngineLogCapture log;
  CCaptureClock capture;
  EXPECT_EQ(capture.Start(), 0);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock.Advance(step.advance_ms);
    if (step.reset) capture.Reset();
    EXPECT_EQ(capture.Adjust(100'000), step.expected);
  }
  EXPECT_EQ(log.Count("[Info] CaptureClock -- Adjust the clock[A]: 4900000"), 1);
  EXPECT_EQ(log.Count("Adjust the clock"), 1);
  // Start begins again at 0 from now.
  capture.Start();
  clock.Advance(30);
  EXPECT_EQ(capture.Adjust(100'000), 300'000);
}

}  // namespace
}  // namespace AVE
