/*
 * Checks that the engine's millisecond and 100 ns tick counts follow a manually driven base clock,
 * and that a test offset can push the 32-bit millisecond count across its wrap while TickDiff
 * still gives the signed distance.
 */
#include "comp/core/engine_clock.h"

#include <gtest/gtest.h>

#include "support/runtime_test_util.h"

namespace {

TEST(EngineClockTest, FollowsTheBaseClock) {
  vexo::test::ScopedManualClock clock;
  const uint32_t t0 = AVE::TickCountMs();
  EXPECT_EQ(t0, static_cast<uint32_t>(clock.NowMs()));
  // The 100 ns count is the millisecond count times 10000, so both move with the base clock.
  EXPECT_EQ(AVE::TickCount100ns(), static_cast<int64_t>(t0) * 10000);
  clock.Advance(1234);
  EXPECT_EQ(AVE::TickCountMs() - t0, 1234u);
  EXPECT_EQ(AVE::TickCount100ns(), static_cast<int64_t>(t0 + 1234) * 10000);
}

TEST(EngineClockTest, WrapsAt32BitsAndDifferencesStaySigned) {
  vexo::test::ScopedManualClock clock;
  const uint32_t base = static_cast<uint32_t>(clock.NowMs());
  // The offset makes TickCountMs read 0xFFFFFFF0; 0x20 ms later it wraps to 0x10.
  AVE::SetTickCountOffsetForTesting(0xFFFFFFF0u - base);
  const uint32_t before = AVE::TickCountMs();
  EXPECT_EQ(before, 0xFFFFFFF0u);
  clock.Advance(0x20);
  const uint32_t after = AVE::TickCountMs();
  EXPECT_EQ(after, 0x10u);
  EXPECT_EQ(AVE::TickDiff(after, before), 0x20);
  EXPECT_EQ(AVE::TickDiff(before, after), -0x20);
  // Resetting the offset keeps the shifted clock out of later tests.
  AVE::SetTickCountOffsetForTesting(0);
}

}  // namespace
