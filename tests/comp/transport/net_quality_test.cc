#include "comp/transport/net_quality.h"

#include <gtest/gtest.h>

namespace {

using namespace AVE::NetQuality;

TEST(NetQualityTest, Scores) {
  struct Case {
    int value;
    int score;
  };
  for (const Case& c : {Case{0, 100},
                        {100, 97},
                        {250, 88},
                        {500, 60},
                        {799, 30},
                        {1500, 30},
                        {2500, 11},
                        {-20, 100}}) {
    EXPECT_EQ(RttScore(c.value), c.score) << "rtt " << c.value;
  }
  for (const Case& c : {Case{0, 100}, {38, 95}, {154, 49}, {255, 1}, {180, 37}}) {
    EXPECT_EQ(LossScore(c.value), c.score) << "loss " << c.value;
  }
  for (const Case& c :
       {Case{85, 0}, {84, 1}, {60, 1}, {59, 2}, {30, 2}, {29, 3}, {1, 3}, {0, 4}, {-3, 4}}) {
    EXPECT_EQ(Grade(c.value), c.score) << "score " << c.value;
  }
}

TEST(NetQualityTest, CombinedScore) {
  struct Case {
    int rtt;
    int loss;
    int score;
    int grade;
  } cases[] = {
      {100, 0, 97, 0},
      // RTT 100 (97), loss 38 (95): 97 - (1.4 - 0.912673)*5 = 94.56.
      {100, 38, 94, 0},
      // Loss above 179 leaves the line at 179 faster: 500 ms and all lost.
      {500, 255, 1, 3},
      {3000, 0, 4, 3},
  };
  for (const Case& c : cases) {
    int score = -1;
    EXPECT_EQ(CombinedScore(c.rtt, c.loss, &score), c.grade) << c.rtt << "/" << c.loss;
    EXPECT_EQ(score, c.score) << c.rtt << "/" << c.loss;
  }
}

TEST(RttLossTrackerTest, SmoothsAndGrades) {
  AVE::CRttLossTracker t;
  EXPECT_EQ(t.last_score(), 100);
  int score = 0;
  // The first sample fills the filter.
  EXPECT_EQ(t.Grade(1000, 100, 0, &score), 0);
  EXPECT_EQ(score, 97);
  EXPECT_FLOAT_EQ(t.filtered_rtt(), 100);
  // Early on, a jump within three deviations moves 0.4 of the way.
  t.Grade(2000, 300, 0, nullptr);
  // average 200; variance 0.4 * 100^2 = 4000; band 3 * 63.2: within.
  EXPECT_NEAR(t.filtered_rtt(), 0.4f * 200 + 0.6f * 100, 0.01);
  // After 10 s the new weight is 0.1.
  AVE::CRttLossTracker late;
  late.Grade(0, 100, 0, nullptr);
  late.Grade(11000, 120, 0, nullptr);
  // average 110; variance 0.1 * 100 = 10; band 30: within.
  EXPECT_NEAR(late.filtered_rtt(), 0.1f * 110 + 0.9f * 100, 0.01);
  // A value far outside the band replaces the filtered one.
  late.Grade(12000, 2000, 0, nullptr);
  EXPECT_NEAR(late.filtered_rtt(), 0.5f * 110 + 0.5f * 2000, 0.01);
  EXPECT_EQ(late.Grade(13000, 2000, 255, &score), 3);
  EXPECT_GE(score, 1);
  late.Reset();
  EXPECT_EQ(late.last_score(), 100);
  EXPECT_LT(late.filtered_rtt(), 0);
}

}  // namespace
