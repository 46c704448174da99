// The jitter buffer's target level and speed decision: the estimator fed
// with exact arrival patterns (no jitter, recurring spikes, an improving
// network), and seeded traces replayed through ring, estimator and speed
// control on a simulated tick, checked for the target they settle on and
// for underflow, late loss and resets.
#include "comp/dsp/jitter_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/engine_config.h"
#include "comp/dsp/jitter_replay.h"
#include "support/jitter_trace.h"

namespace AVE {
namespace {

using vexo::test::jitter::MakeTrace;
using vexo::test::jitter::RelativeDelays;
using vexo::test::jitter::Replay;
using vexo::test::jitter::ReplayOptions;
using vexo::test::jitter::ReplayStats;
using vexo::test::jitter::TracePacket;
using vexo::test::jitter::TraceSpec;

// Feeds the estimator a packet every 20 ms of sender time, arriving
// `extra(i)` ms late, on the 10 ms tick.
template <typename Extra>
void FeedLevel(CJitterLevelEstimator* est, int packets, Extra extra) {
  std::vector<std::pair<int64_t, int64_t>> arrivals;  // (arrival, packet ms)
  for (int i = 0; i < packets; ++i) arrivals.emplace_back(i * 20 + extra(i), 1000 + i * 20);
  std::stable_sort(arrivals.begin(), arrivals.end());
  size_t next = 0;
  for (int64_t now = 0; next < arrivals.size(); now += 10) {
    while (next < arrivals.size() && arrivals[next].first <= now) {
      est->Update(arrivals[next].second);
      ++next;
    }
    est->Tick();
  }
}

TEST(JitterLevelTest, StartsAtThreeBinsAndWaitsForItsFirstPacket) {
  CJitterLevelEstimator est;
  EXPECT_EQ(est.TargetLevelMs(), 80);
  EXPECT_EQ(est.total(), uint64_t{1} << 28);
  EXPECT_EQ(est.histogram()[0], 223696214u);
  EXPECT_EQ(est.histogram()[13], 2u);
  EXPECT_TRUE(est.waiting());
  est.Update(1000);
  EXPECT_FALSE(est.waiting());
  EXPECT_EQ(est.target_bins(), 3);  // the first packet only starts measuring
  // A jump of more than 4 s between packet times restarts the measurement.
  est.Update(5001);
  EXPECT_TRUE(est.waiting());
}

TEST(JitterLevelTest, JitterFreeArrivalsGiveOnePacketThenTheLimits) {
  struct Case {
    int lower, upper, want;
  } cases[] = {{0, 4000, 20}, {60, 4000, 60}, {200, 150, 150}, {0, 10, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lower << "-" << c.upper);
    CJitterLevelEstimator est;
    est.SetDelayMode(0);
    est.SetLevelLimits(c.lower, c.upper);
    FeedLevel(&est, 300, [](int) { return 40; });
    EXPECT_EQ(est.target_bins(), 0);
    EXPECT_EQ(est.TargetLevelMs(), c.want);
  }
}

TEST(JitterLevelTest, HistogramKeepsItsTotalAndForgetsOldDelays) {
  CJitterLevelEstimator est;
  est.SetDelayMode(0);
  // Five seconds of 200 ms jitter, then calm.
  FeedLevel(&est, 250, [](int i) { return i % 2 == 0 ? 0 : 200; });
  const int jittery = est.target_bins();
  EXPECT_GE(jittery, 8);
  uint64_t sum = 0;
  for (int k = 0; k < kJitterBins; ++k) sum += est.histogram()[k];
  EXPECT_EQ(sum, est.total());
  EXPECT_LE(est.total(), 536870911u);
  FeedLevel(&est, 3000, [](int) { return 0; });
  EXPECT_EQ(est.target_bins(), 0);
}

// Peaks at the given tick counts, heights 10 over a quantile bin of 0.
struct PeakRun {
  CJitterPeakDetector detector;
  int64_t tick = 0;
  bool At(int64_t when, int h = 10, int u = 0) {
    while (tick < when) {
      detector.Tick();
      ++tick;
    }
    return detector.Update(h, u);
  }
};

TEST(JitterPeakTest, RecurringPeaksAreFoundUntilTheyStopRecurring) {
  PeakRun run;
  run.detector.SetPacketMs(20);
  ASSERT_EQ(run.detector.threshold(), 4);
  EXPECT_FALSE(run.At(100));   // the first peak only starts the clock
  EXPECT_FALSE(run.At(300));   // one period (400 units) stored
  EXPECT_TRUE(run.At(500));    // two periods: found
  EXPECT_EQ(run.detector.peak_count(), 2);
  EXPECT_EQ(run.detector.HighestPeak(), 10);
  // Ordinary packets keep it found while the gap stays within twice the
  // longest period (800 units = 400 ticks).
  EXPECT_TRUE(run.At(900, 2, 0));
  EXPECT_FALSE(run.At(901, 2, 0));
  // What counts as a peak: above u + threshold and above 1.5 u.
  PeakRun small;
  small.detector.SetPacketMs(20);
  small.At(0);
  small.At(100, 4, 0);  // not above 0 + 4
  small.At(200, 9, 6);  // not above 1.5 x 6
  EXPECT_EQ(small.detector.peak_count(), 0);
}

TEST(JitterPeakTest, LongGapsRenewTheClockOrClearTheHistory) {
  // The detector's clock runs 20 units per tick: 10000 units are 500 ticks.
  PeakRun run;
  run.detector.SetPacketMs(20);
  run.At(0);
  run.At(300);    // 6000 units: stored
  run.At(900);    // 12000 units: clock renewed, not stored
  EXPECT_EQ(run.detector.peak_count(), 1);
  EXPECT_EQ(run.detector.time_since_last_peak(), 0);
  run.At(2000);   // 22000 units: history cleared
  EXPECT_EQ(run.detector.peak_count(), 0);
  EXPECT_EQ(run.detector.time_since_last_peak(), -1);
  // At most eight periods, the oldest dropped.
  for (int i = 1; i <= 12; ++i) run.At(2000 + i * 100, 10 + i);
  EXPECT_EQ(run.detector.peak_count(), CJitterPeakDetector::kMaxPeaks);
  EXPECT_EQ(run.detector.HighestPeak(), 22);
}

TEST(JitterLevelTest, NetworkThatGetsBetterIsReportedWithTheNewTarget) {
  vexo::test::EngineLogCapture log;
  CJitterLevelEstimator est;
  est.SetDelayMode(0);
  struct Seen {
    CJitterLevelEstimator* est;
    std::vector<int> reported;
    std::vector<int> computed;
  } seen{&est, {}, {}};
  est.SetChangeCallback({&seen, [](void* context, int target_ms) {
                           auto* s = static_cast<Seen*>(context);
                           s->reported.push_back(target_ms);
                           s->computed.push_back(s->est->packet_ms() + 20 * s->est->target_bins());
                         }});
  // 12 s of 600 ms stalls (30 packets arrive together), then 12 s of calm.
  FeedLevel(&est, 1200, [](int i) {
    if (i >= 600) return 0;
    return 580 - (i % 30) * 20;
  });
  ASSERT_EQ(seen.reported.size(), 1u);
  EXPECT_EQ(log.Count("Network status change."), 1);
  // The new target, unclamped by the limits, as computed with this packet.
  EXPECT_EQ(seen.reported, seen.computed);
  EXPECT_LE(est.TargetLevelMs(), 40);

  // Getting worse is no change to report.
  CJitterLevelEstimator worse;
  int calls = 0;
  worse.SetChangeCallback({&calls, [](void* context, int) { ++*static_cast<int*>(context); }});
  FeedLevel(&worse, 1200, [](int i) {
    if (i < 600) return 0;
    return 580 - (i % 30) * 20;
  });
  EXPECT_EQ(calls, 0);

}

TEST(JitterLevelTest, ResetRestoresTheInitialStateButKeepsTheMode) {
  CJitterLevelEstimator est;
  est.SetDelayMode(0);
  est.SetLevelLimits(0, 4000);
  FeedLevel(&est, 200, [](int i) { return i % 2 == 0 ? 0 : 300; });
  ASSERT_NE(est.target_bins(), 3);
  est.Reset();
  EXPECT_EQ(est.target_bins(), 3);
  EXPECT_TRUE(est.waiting());
  EXPECT_EQ(est.accumulator(), 0);
  EXPECT_EQ(est.total(), uint64_t{1} << 28);
  EXPECT_EQ(est.quantile(), 16056);
}

// ---- Speed control ----------------------------------------------------------

TEST(JitterSpeedTest, SteadyHighLevelSpeedsUpOnlyOnceTheSmoothedLevelCrosses) {
  CJitterSpeedControl speed;
  speed.SetUltraLowLatency(false);
  speed.SetTarget(60);
  EXPECT_EQ(speed.high_threshold(), 100 * 256);
  EXPECT_EQ(speed.low_threshold(), 60 * 217);
  int first_speed_up = -1;
  for (int tick = 0; tick < 1000 && first_speed_up < 0; ++tick) {
    const int d = speed.Decide(120);
    if (d != 0) {
      EXPECT_EQ(d, CJitterSpeedControl::kSpeedUp);
      EXPECT_GT(speed.smoothed(), speed.high_threshold());
      first_speed_up = tick;
    }
  }
  EXPECT_GT(first_speed_up, 150);
  EXPECT_LT(first_speed_up, 300);

  CJitterSpeedControl low;
  low.SetUltraLowLatency(false);
  low.SetTarget(60);
  EXPECT_EQ(low.Decide(30), CJitterSpeedControl::kSlowDown);
}

TEST(JitterSpeedTest, DecisionTable) {
  struct Case {
    const char* name;
    bool ultra;
    int target;
    std::vector<int> levels;  // one Decide per level
    int want;                 // the last decision
  };
  const Case cases[] = {
      {"at target", false, 100, {100, 100, 100}, 0},
      {"below 40 ms", false, 30, {35}, -1},
      {"ultra low latency: 35 ms is fine", true, 30, {35}, 0},
      {"ultra low latency: below 10 ms", true, 30, {9}, -1},
      {"sudden burst above 150 ms target", false, 200, {200, 200, 450}, 2},
      {"burst latch holds while above", false, 200, {200, 200, 450, 300}, 2},
      {"burst latch drops below target", false, 200, {200, 200, 450, 190}, -1},
      {"no burst rule below 150 ms", false, 100, {100, 100, 450}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CJitterSpeedControl speed;
    speed.SetUltraLowLatency(c.ultra);
    speed.SetTarget(c.target);
    int last = 99;
    for (int level : c.levels) last = speed.Decide(level);
    EXPECT_EQ(last, c.want);
  }
  // Far above the target for long: speed up fast.
  CJitterSpeedControl speed;
  speed.SetUltraLowLatency(false);
  speed.SetTarget(100);
  int last = 0;
  for (int i = 0; i < 2000; ++i) last = speed.Decide(1000);
  EXPECT_EQ(last, CJitterSpeedControl::kSpeedUpFast);
}

TEST(JitterSpeedTest, ResetReadsTheEngineSettingAndRestartsSmoothing) {
  SetConfig("ultra_low_latency=true");
  CJitterSpeedControl speed;
  speed.Reset();
  speed.SetTarget(30);
  EXPECT_EQ(speed.high_threshold(), 50 * 256);
  EXPECT_EQ(speed.Decide(35), 0);
  for (int i = 0; i < 100; ++i) speed.Decide(300);
  SetConfig("ultra_low_latency=false");
  speed.Reset();
  speed.SetTarget(30);
  EXPECT_EQ(speed.high_threshold(), 70 * 256);
  EXPECT_EQ(speed.Decide(35), -1);
  // Smoothing started over from 20 ms: 254/256 of 5120 plus 2 x 35.
  EXPECT_EQ(speed.smoothed(), 5080 + 70);
}

// ---- Seeded traces ----------------------------------------------------------

struct TraceCase {
  const char* name;
  TraceSpec spec;
  int target_lo, target_hi;   // the target at the end
  double max_underflow;       // ticks without audio after the start, share
  double max_late_loss;
  int max_resets;
};

TEST(JitterTraceTest, TargetsAndPlayoutOnSeededTraces) {
  auto spec = [](auto change) {
    TraceSpec s;
    s.packets = 3000;
    change(s);
    return s;
  };
  const TraceCase cases[] = {
      {"no jitter", spec([](TraceSpec&) {}), 20, 20, 0.0, 0.0, 0},
      {"gaussian 10 ms", spec([](TraceSpec& s) { s.jitter_ms = 10; }), 40, 100, 0.0, 0.01, 0},
      {"gaussian 30 ms", spec([](TraceSpec& s) {
         s.base_delay_ms = 200;
         s.jitter_ms = 30;
       }),
       120, 200, 0.005, 0.01, 0},
      {"10 % loss", spec([](TraceSpec& s) { s.loss = 0.1; }), 20, 20, 0.005, 0.0, 0},
      {"5 % reorder", spec([](TraceSpec& s) { s.reorder = 0.05; }), 20, 60, 0.01, 0.01, 0},
      {"300 ms stall every 4 s",
       spec([](TraceSpec& s) {
         s.burst_every = 200;
         s.burst_ms = 300;
       }),
       120, 260, 0.05, 0.0, 0},
      {"delay step +400 ms", spec([](TraceSpec& s) {
         s.step_at = 1500;
         s.step_ms = 400;
       }),
       20, 40, 0.02, 0.0, 0},
      {"delay step -400 ms", spec([](TraceSpec& s) {
         s.base_delay_ms = 500;
         s.step_at = 1500;
         s.step_ms = -400;
       }),
       20, 40, 0.0, 0.0, 0},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TracePacket> trace = MakeTrace(c.spec);
    const ReplayStats stats = Replay(trace, ReplayOptions{});
    const double ticks = static_cast<double>(stats.target_ms.size());
    EXPECT_GE(stats.target_ms.back(), c.target_lo);
    EXPECT_LE(stats.target_ms.back(), c.target_hi);
    EXPECT_LE(stats.underflows / ticks, c.max_underflow);
    EXPECT_LE(stats.LateLoss(), c.max_late_loss);
    EXPECT_LE(stats.resets, c.max_resets);
  }
}

}  // namespace
}  // namespace AVE

namespace AVE {
namespace {

// The smoothed delay measures each packet against a floor that forgets in
// about 100 packets, so the reference is the 98th percentile of the delay
// above the least delay of the 100 packets before it.
TEST(JitterTraceTest, GaussianJitterSettlesNearTheLowModeQuantile) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    TraceSpec spec;
    spec.seed = seed;
    spec.packets = 3000;
    spec.base_delay_ms = 200;
    spec.jitter_ms = 30;
    const std::vector<TracePacket> trace = MakeTrace(spec);
    const std::vector<int64_t> delays = RelativeDelays(trace, spec.first_timestamp_ms);
    std::vector<int64_t> above_floor;
    for (size_t i = 100; i < delays.size(); ++i) {
      const int64_t floor = *std::min_element(delays.begin() + static_cast<long>(i) - 100,
                                              delays.begin() + static_cast<long>(i));
      above_floor.push_back(std::max<int64_t>(0, delays[i] - floor));
    }
    std::sort(above_floor.begin(), above_floor.end());
    const int64_t reference = 20 + above_floor[above_floor.size() * 98 / 100];
    const ReplayStats stats = Replay(trace, ReplayOptions{});
    EXPECT_NEAR(stats.target_ms.back(), reference, 20);
    // High mode (99.8 %) on the same trace sits at least as high.
    ReplayOptions high;
    high.delay_mode = 1;
    EXPECT_GE(Replay(trace, high).target_ms.back(), stats.target_ms.back());
  }
}

}  // namespace
}  // namespace AVE

namespace AVE {
namespace {

TEST(JitterTraceFormatTest, TextRoundTripsSeedsRepeatAndMalformedLinesFail) {
  TraceSpec spec;
  spec.packets = 200;
  spec.jitter_ms = 20;
  spec.loss = 0.1;
  spec.reorder = 0.1;
  const std::vector<TracePacket> trace = MakeTrace(spec);
  ASSERT_LT(trace.size(), 200u);  // some were lost
  for (size_t i = 1; i < trace.size(); ++i) ASSERT_LE(trace[i - 1].arrival_ms, trace[i].arrival_ms);
  const auto back = vexo::test::jitter::ReadTrace(vexo::test::jitter::WriteTrace(trace));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), trace.size());
  for (size_t i = 0; i < trace.size(); ++i) {
    EXPECT_EQ((*back)[i].arrival_ms, trace[i].arrival_ms);
    EXPECT_EQ((*back)[i].timestamp_ms, trace[i].timestamp_ms);
    EXPECT_EQ((*back)[i].size, trace[i].size);
  }
  const std::vector<TracePacket> again = MakeTrace(spec);
  EXPECT_EQ(vexo::test::jitter::WriteTrace(again), vexo::test::jitter::WriteTrace(trace));
  spec.seed = 2;
  EXPECT_NE(vexo::test::jitter::WriteTrace(MakeTrace(spec)), vexo::test::jitter::WriteTrace(trace));
  for (const char* bad : {"10 20", "10 20 30 40", "x 20 30", "10 4294967296 30", "10 20 -1"}) {
    EXPECT_FALSE(vexo::test::jitter::ReadTrace(bad).has_value()) << bad;
  }
  EXPECT_EQ(vexo::test::jitter::ReadTrace("# only a comment\n\n  \n")->size(), 0u);
}

}  // namespace
}  // namespace AVE
