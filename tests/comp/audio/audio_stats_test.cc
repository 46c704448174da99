// The figures behind the channel checks: the play quality score of the last
// three seconds, the histogram's distribution score, and the once-a-second
// rate snapshots of the encoder and the jitter module.
#include "comp/audio/audio_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace AVE {
namespace {

constexpr uint32_t kQualityNow = 100000;

// A stall as (start, end) in ms before now; end 0 = still running.
struct QualityStallSpec {
  uint32_t start_ago;
  uint32_t end_ago;
  bool running;
};

int QualityScoreOf(const std::vector<uint32_t>& events_ago, const std::vector<QualityStallSpec>& stalls,
            int delay, int level, int out[4] = nullptr) {
  CPlayQualityScore q;
  q.SetFigures(delay, level);
  for (const QualityStallSpec& s : stalls) {
    q.BeginStall(kQualityNow - s.start_ago);
    if (!s.running) q.EndStall(kQualityNow - s.end_ago);
  }
  for (uint32_t ago : events_ago) q.AddEvent(kQualityNow - ago);
  return q.Score(kQualityNow, out);
}

std::vector<uint32_t> QualityEvents(int n) { return std::vector<uint32_t>(n, 500); }

TEST(PlayQualityScoreTest, Table) {
  struct Case {
    const char* name;
    std::vector<uint32_t> events;
    std::vector<QualityStallSpec> stalls;
    int delay;
    int level;
    int expected;
  };
  const Case cases[] = {
      {"clean, level 0, delay 50", {}, {}, 50, 0, 500},
      {"clean, delay 200", {}, {}, 200, 0, 475},
      {"clean, level 1", {}, {}, 0, 1, 490},
      {"clean, level 2", {}, {}, 0, 2, 480},
      {"5 events", QualityEvents(5), {}, 0, 0, 433},
      {"20 events", QualityEvents(20), {}, 0, 0, 390},
      {"40 events", QualityEvents(40), {}, 0, 0, 360},
      {"100 events", QualityEvents(100), {}, 0, 0, 312},
      {"running stall of 100 ms, 3 events", QualityEvents(3), {{100, 0, true}}, 0, 0, 431},
      {"stall of 100 ms, 10 events", QualityEvents(10), {{300, 200, false}}, 0, 0, 394},
      {"two stalls of 400 ms, 5 events", QualityEvents(5), {{1000, 800, false}, {500, 300, false}}, 0, 0,
       361},
      {"three stalls of 800 ms, 10 events", QualityEvents(10),
       {{2000, 1700, false}, {1500, 1200, false}, {1000, 800, false}}, 0, 0, 358},
      {"a stall over the whole window", {}, {{5000, 0, true}}, 0, 0, 100},
      {"2500 ms stalled, 10 events", QualityEvents(10), {{2600, 100, false}}, 0, 0, 156},
      {"1000 ms stalled, 5 events", QualityEvents(5), {{1100, 100, false}}, 0, 0, 342},
      {"1800 ms stalled, 25 events", QualityEvents(25), {{1900, 100, false}}, 0, 0, 278},
      {"events older than the window drop", {3500, 3200, 100}, {}, 0, 0, 446},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QualityScoreOf(c.events, c.stalls, c.delay, c.level), c.expected) << c.name;
  }
}

TEST(PlayQualityScoreTest, OutputsAreScoreEventsStallsAndStalledTime) {
  int out[4] = {0, 0, 0, 0};
  QualityScoreOf(QualityEvents(3), {{100, 0, true}}, 0, 0, out);
  EXPECT_EQ(out[0], 431);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], 100);
}

TEST(PlayQualityScoreTest, StallsLeaveTheWindow) {
  CPlayQualityScore q;
  // Ended 3500 ms ago: the next score empties the ring.
  q.BeginStall(kQualityNow - 4000);
  q.EndStall(kQualityNow - 3500);
  EXPECT_EQ(q.stalls(), 1);
  EXPECT_EQ(q.Score(kQualityNow, nullptr), 500);
  EXPECT_EQ(q.stalls(), 0);
  // A stall running since before the window counts from the window's start.
  q.BeginStall(kQualityNow - 3400);
  int out[4];
  q.Score(kQualityNow, out);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], 3000);
  // Once it ends inside the window, its cut duration counts.
  q.EndStall(kQualityNow + 500);
  q.Score(kQualityNow + 1000, out);
  EXPECT_EQ(out[3], 2500);
}

TEST(PlayQualityScoreTest, RingsKeepTheNewestOnes) {
  CPlayQualityScore q;
  for (int i = 0; i < 200; ++i) q.AddEvent(kQualityNow - 1000 + i);
  EXPECT_EQ(q.events(), CPlayQualityScore::kEvents);
  for (int i = 0; i < 30; ++i) {
    q.BeginStall(kQualityNow - 2000 + 10 * i);
    q.EndStall(kQualityNow - 2000 + 10 * i + 5);
  }
  int out[4];
  q.Score(kQualityNow, out);
  EXPECT_EQ(out[1], 150);
  EXPECT_EQ(out[2], 20);
  EXPECT_EQ(out[3], 100);
}

TEST(DistributionScoreTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> counts;  // bucket, count
    int expected;
  };
  const Case cases[] = {
      {"no counts", {}, 10},
      {"bucket 0 only", {{0, 7}}, 10},
      {"bucket 19 only", {{19, 3}}, -10},
      {"buckets 10-11 only", {{10, 1}, {11, 1}}, -5},
      {"half early, half in 5-9", {{0, 5}, {7, 5}}, 7},
      {"one in each band", {{0, 1}, {5, 1}, {10, 1}, {12, 1}}, -1},
  };
  for (const Case& c : cases) {
    int counts[20] = {};
    for (const auto& [bucket, n] : c.counts) counts[bucket] = n;
    EXPECT_EQ(DistributionScore(counts), c.expected) << c.name;
  }
}

TEST(JitterRatesTest, RatesAndTheDistributionRenewAtMostOnceASecond) {
  CJitterRates rates;
  rates.Snapshot(10000);
  for (int i = 0; i < 50; ++i) rates.CountA();
  for (int i = 0; i < 25; ++i) rates.CountB();
  rates.CountBucket(19);
  CJitterRates::Figures f = rates.Snapshot(11000);
  EXPECT_EQ(f.counter_a, 50);
  EXPECT_DOUBLE_EQ(f.rate_a, 50.0);
  EXPECT_DOUBLE_EQ(f.rate_b, 25.0);
  EXPECT_EQ(f.distribution_score, -10);
  EXPECT_EQ(f.quality_score, 500);
  // Half a second later: counters move, rates and distribution stay.
  for (int i = 0; i < 10; ++i) rates.CountA();
  rates.quality().AddEvent(11400);
  f = rates.Snapshot(11500);
  EXPECT_EQ(f.counter_a, 60);
  EXPECT_DOUBLE_EQ(f.rate_a, 50.0);
  EXPECT_EQ(f.distribution_score, -10);
  // The quality score is taken at every snapshot.
  EXPECT_EQ(f.quality_score, 446);
  EXPECT_EQ(f.quality_events, 1);
  // A second with no histogram counts scores 10 again.
  f = rates.Snapshot(12500);
  EXPECT_EQ(f.distribution_score, 10);
  EXPECT_DOUBLE_EQ(f.rate_a, 10.0 / 1.5);
  rates.SetQualityScoreOff(true);
  EXPECT_EQ(rates.Snapshot(12600).quality_score, -1);
}

TEST(EncoderRatesTest, FramesAndBitRateOverTheLastSecond) {
  CEncoderRates rates;
  rates.Snapshot(10000);
  for (int i = 0; i < 50; ++i) rates.Count(160);
  rates.SetValue(7);
  CEncoderRates::Figures f = rates.Snapshot(11000);
  EXPECT_EQ(f.frames, 50);
  EXPECT_EQ(f.bytes, 8000);
  EXPECT_DOUBLE_EQ(f.fps, 50.0);
  EXPECT_DOUBLE_EQ(f.kbps, 64.0);
  EXPECT_EQ(f.value, 7);
  // Within the second the rates stay; a clock going back renews the
  // counters without a rate.
  rates.Count(160);
  f = rates.Snapshot(11500);
  EXPECT_EQ(f.frames, 51);
  EXPECT_DOUBLE_EQ(f.fps, 50.0);
  f = rates.Snapshot(10500);
  EXPECT_DOUBLE_EQ(f.fps, 50.0);
  // No byte moved over a second: the bit rate reads 0.
  f = rates.Snapshot(11600);
  EXPECT_DOUBLE_EQ(f.kbps, 0.0);
  EXPECT_DOUBLE_EQ(f.fps, 0.0);
}

}  // namespace
}  // namespace AVE
