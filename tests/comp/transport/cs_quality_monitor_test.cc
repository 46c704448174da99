/*
 * Tests the control-channel quality monitor through its grade callback and its grade() and score()
 * getters. The fixture drives simulated time in now_ and records every callback as a Report, so
 * each test can check when a level was told as well as its values. A grade is expected to be told
 * only after it has held for 2500 ms. A second path starts from heartbeat sends that keep failing:
 * it drops the grade to kGradeNoSend and reports grade 4 once, but only if a level was already
 * told.
 */
#include "comp/transport/cs_quality_monitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Report {
  uint32_t at;
  int key;
  int grade;
  int score;
};

class CsQualityMonitorTest : public ::testing::Test {
 protected:
  // The callback gets this as its context and stamps each report with the fixture's now_, so a
  // report's time is the time of the call that triggered it. Reset(1000) starts the monitor at the
  // same time as now_.
  CsQualityMonitorTest() {
    monitor_.SetChannelKey(3);
    monitor_.SetGradeCallback({this, [](void* t, int key, int grade, int score, int, int) {
                                 auto* self = static_cast<CsQualityMonitorTest*>(t);
                                 self->reports_.push_back({self->now_, key, grade, score});
                               }});
    monitor_.Reset(1000);
  }
  // Heartbeat replies every `step` ms from now_ until `until` (exclusive).
  void Replies(uint32_t until, uint32_t step, int rtt, int loss) {
    for (; now_ < until; now_ += step) monitor_.OnHeartbeatReply(rtt, loss, now_);
  }

  AVE::CCSQualityMonitor monitor_;
  std::vector<Report> reports_;
  uint32_t now_ = 1000;
};

TEST_F(CsQualityMonitorTest, LevelIsReportedOnlyAfterHolding) {
  // Good replies from 1000: the level is told at 3500, once.
  Replies(3500, 500, 20, 0);
  EXPECT_TRUE(reports_.empty());
  Replies(6000, 500, 20, 0);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].at, 3500u);
  EXPECT_EQ(reports_[0].key, 3);
  EXPECT_LE(reports_[0].grade, 1);

  // A bad link: told 2.5 s after the first reply graded poor.
  uint32_t poor_since = 0;
  // The loop stops as soon as the second report arrives, and poor_since records the first reply
  // after which grade() reads 2 or worse.
  for (; now_ < 20000 && reports_.size() == 1; now_ += 500) {
    monitor_.OnHeartbeatReply(900, 200, now_);
    if (poor_since == 0 && monitor_.grade() >= 2) poor_since = now_;
  }
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_GE(reports_[1].grade, 2);
  EXPECT_EQ(reports_[1].at, poor_since + 2500);

  // A short good spell that does not hold is never told.
  Replies(now_ + 1500, 500, 20, 0);
  // Only three good replies, spanning 1000 ms, come before Reset, so the good level never holds
  // 2500 ms and no third report appears.
  monitor_.Reset(now_);
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(CsQualityMonitorTest, FailingSendsDropTheLevelAndReportGradeFour) {
  Replies(4001, 500, 20, 0);  // told at 3500; last update 4000
  ASSERT_EQ(reports_.size(), 1u);
  // The send at 4000 succeeds. Failing sends then switch the grade to kGradeNoSend only when more
  // than 5000 ms have passed since then: not at 9000, but at 9001.
  monitor_.OnHeartbeatSent(true, 4000);
  for (now_ = 5000; now_ <= 9000; now_ += 1000) monitor_.OnHeartbeatSent(false, now_);
  EXPECT_NE(monitor_.grade(), AVE::CCSQualityMonitor::kGradeNoSend);  // not yet 5 s
  now_ = 9001;
  monitor_.OnHeartbeatSent(false, now_);
  EXPECT_EQ(monitor_.grade(), AVE::CCSQualityMonitor::kGradeNoSend);
  EXPECT_EQ(monitor_.score(), 0);
  // The no-send grade is told when it has held 2500 ms after 9001: nothing at 11500, a report at
  // 11501.
  now_ = 11500;
  monitor_.OnHeartbeatSent(false, now_);
  EXPECT_EQ(reports_.size(), 1u);
  now_ = 11501;
  monitor_.OnHeartbeatSent(false, now_);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].grade, 4);
  EXPECT_EQ(reports_[1].score, 0);
  // Told once.
  now_ = 15000;
  monitor_.OnHeartbeatSent(false, now_);
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(CsQualityMonitorTest, FailingSendsWithoutAToldLevelStaySilent) {
  // With no prior report the grade still drops to kGradeNoSend, but the callback never fires.
  for (now_ = 2000; now_ <= 20000; now_ += 1000) monitor_.OnHeartbeatSent(false, now_);
  EXPECT_EQ(monitor_.grade(), AVE::CCSQualityMonitor::kGradeNoSend);
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
