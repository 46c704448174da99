#include "comp/dsp/delay_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "comp/core/engine_log.h"
#include "dsp_test_util.h"

namespace AVE {
namespace {

using vexo::test::dsp::DspLogCapture;

struct EstimatorDeleter {
  void operator()(DelayEstimator* d) const { DelayEstimator_Free(d); }
};
using EstimatorPtr = std::unique_ptr<DelayEstimator, EstimatorDeleter>;

EstimatorPtr MakeAligner(int kind, int rate) {
  DelayEstimator* d = nullptr;
  EXPECT_EQ(DelayEstimator_Create(&d, 0, kind), 0);
  EXPECT_EQ(DelayEstimator_Init(d, rate), 0);
  return EstimatorPtr(d);
}

int BlockLen(int kind, int rate) { return rate == 32000 ? 128 : (rate == 8000 && kind == 2 ? 32 : 64); }

// Feeds `far_blocks_per_call(call)` far blocks and aligns one near block per
// call; `check` sees the call index and the returned far block.
void Drive(DelayEstimator* d, int block, const std::vector<int16_t>& far,
           const std::vector<int16_t>& near, size_t calls,
           const std::function<int(size_t)>& far_blocks_per_call,
           const std::function<void(size_t, const int16_t*)>& check) {
  size_t far_pos = 0;
  std::vector<int16_t> scratch(static_cast<size_t>(block));
  for (size_t i = 0; i < calls && (i + 1) * block <= near.size(); ++i) {
    for (int k = far_blocks_per_call(i); k > 0 && far_pos + block <= far.size(); --k) {
      DelayEstimator_FeedFar(d, far.data() + far_pos, static_cast<int16_t>(block));
      far_pos += static_cast<size_t>(block);
    }
    const int16_t* out = DelayEstimator_Align(d, near.data() + i * block, static_cast<int16_t>(block),
                                              scratch.data());
    check(i, out);
  }
}

TEST(DelayEstimatorTest, RefusesOtherRatesAndNullArguments) {
  DelayEstimator* d = nullptr;
  ASSERT_EQ(DelayEstimator_Create(&d, 3, 1), 0);
  EstimatorPtr owner(d);
  EXPECT_EQ(DelayEstimator_Init(d, 44100), -1);
  EXPECT_EQ(DelayEstimator_Init(d, 16000), 0);
  EXPECT_EQ(DelayEstimator_FeedFar(nullptr, nullptr, 0), -1);
  EXPECT_EQ(DelayEstimator_FeedFar(d, nullptr, 64), -1);
  int16_t near[64] = {};
  int16_t scratch[64];
  EXPECT_EQ(DelayEstimator_Align(d, near, 32, scratch), nullptr);  // not a block
  EXPECT_EQ(DelayEstimator_Free(nullptr), -1);
  EXPECT_EQ(DelayEstimator_DeviceDelayMs(d), -1);
}

// The near end is silent, so no estimate comes: kind 1 reads the far end 48
// blocks back (silence before the 48th far block), kind 0 (and an unknown
// kind) the block just fed.
TEST(DelayEstimatorTest, WithoutEstimateKindOneReadsFortyEightBlocksBack) {
  const auto far = vexo::test::audio::ToPcm16(vexo::test::audio::WhiteNoise(64 * 120, 3000, 9));
  const std::vector<int16_t> near(far.size(), 0);
  for (int kind : {0, 1, 7}) {
    auto d = MakeAligner(kind, 16000);
    const int back = kind == 1 ? 48 : 0;
    Drive(d.get(), 64, far, near, 120, [](size_t) { return 1; },
          [&](size_t i, const int16_t* out) {
            ASSERT_NE(out, nullptr);
            std::vector<int16_t> expected(64, 0);
            if (static_cast<int>(i) >= back) {
              const auto from = far.begin() + static_cast<long>((i - static_cast<size_t>(back)) * 64);
              expected.assign(from, from + 64);
            }
            ASSERT_EQ(std::vector<int16_t>(out, out + 64), expected) << "kind " << kind << " call " << i;
          });
    EXPECT_EQ(DelayEstimator_State(d.get()).first_flag, 1) << kind;
    EXPECT_EQ(DelayEstimator_DeviceDelayMs(d.get()), -1) << kind;
  }
}

// Far blocks ahead of the near end: the first call whose offset exceeds 25
// re-synchronises; behind by more than 50 re-synchronises on the 33rd call.
TEST(DelayEstimatorTest, ResynchronisesAheadAtOnceAndBehindAfterThirtyThreeCalls) {
  DspLogCapture log;
  auto d = MakeAligner(1, 16000);
  DelayEstimator_SetVerbose(d.get(), true);
  const auto far = vexo::test::audio::ToPcm16(vexo::test::audio::WhiteNoise(64 * 3000, 3000, 6));
  const std::vector<int16_t> near(64 * 3000, 0);
  // Phase 1 (calls 0-299): two far blocks per call, the far end runs ahead.
  // Phase 2 (from 300): no far at all, so after call 500 it falls behind.
  int last_offset = 0;
  int ahead_resyncs = 0;
  int behind_run = 0;
  int behind_resync_at_run = -1;
  Drive(d.get(), 64, far, near, 1200, [](size_t i) { return i < 300 ? 2 : 0; },
        [&](size_t i, const int16_t*) {
          const int resyncs = log.Count("nOffset:");
          const DelayEstimatorState s = DelayEstimator_State(d.get());
          if (resyncs > ahead_resyncs + (behind_resync_at_run >= 0 ? 1 : 0)) {
            if (i < 300) {
              // Fired in the first call whose offset passed 25.
              EXPECT_LE(last_offset, 25) << i;
              ++ahead_resyncs;
            } else if (behind_resync_at_run < 0) {
              behind_resync_at_run = behind_run + 1;
            }
          }
          if (i >= 300 && behind_resync_at_run < 0) behind_run = s.offset < -50 ? behind_run + 1 : 0;
          last_offset = s.offset;
        });
  EXPECT_GT(ahead_resyncs, 0);
  EXPECT_EQ(behind_resync_at_run, 33);
}

// One speech run per case; the device delay must appear in time, within
// tolerance, and only after the raw estimate has held long enough.
TEST(DelayEstimatorTest, SpeechDelayIsFoundAndPublishedAfterTheHoldCount) {
  struct Case {
    int kind;
    int rate;
    double far_gain;
    double near_gain;
    bool published;
    int hold;
  };
  const Case cases[] = {
      {1, 16000, 1.0, 0.5, true, 200}, {1, 8000, 1.0, 0.5, true, 100},
      {1, 32000, 1.0, 0.5, true, 200}, {1, 16000, 1.0, 0.001, false, 0},
      {1, 16000, 0.001, 0.5, false, 0}, {0, 16000, 1.0, 0.5, false, 0},
  };
  for (const Case& c : cases) {
    const auto speech = vexo::test::dsp::Speech(c.rate, 6.0);
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
    const auto far = vexo::test::dsp::Echo(speech, 0, c.far_gain, 0);
    // 120 ms render to capture; near = the echo of what was fed as far.
    const auto near = vexo::test::dsp::Echo(far, 0.120 * c.rate, c.near_gain / c.far_gain, 0);
    auto d = MakeAligner(c.kind, c.rate);
    const int block = BlockLen(c.kind, c.rate);
    const size_t calls = static_cast<size_t>(5 * c.rate / block);
    std::vector<int> raw;
    int published_at = -1;
    int ms = -1;
    Drive(d.get(), block, far, near, calls, [](size_t) { return 1; },
          [&](size_t i, const int16_t*) {
            const DelayEstimatorState s = DelayEstimator_State(d.get());
            raw.push_back(s.last_delay);
            if (published_at < 0 && s.device_delay >= 0) published_at = static_cast<int>(i);
            ms = DelayEstimator_DeviceDelayMs(d.get());
          });
    const std::string what = "kind " + std::to_string(c.kind) + " rate " + std::to_string(c.rate);
    if (!c.published) {
      EXPECT_EQ(published_at, -1) << what;
      EXPECT_EQ(ms, -1) << what;
      continue;
    }
    ASSERT_GE(published_at, c.hold) << what;
    EXPECT_NEAR(ms, 120, 8) << what;
    // The same raw value over the hold count plus the call that published.
    for (int k = published_at - c.hold; k <= published_at; ++k) {
      EXPECT_EQ(raw[static_cast<size_t>(k)], raw[static_cast<size_t>(published_at)]) << what << " " << k;
    }
  }
}

TEST(DelayEstimatorTest, FollowsASixtyMillisecondStep) {
  const auto far = vexo::test::dsp::Speech(16000, 16.0);
  ASSERT_FALSE(far.empty());
  const size_t half = 8 * 16000;
  auto near = vexo::test::dsp::Echo(far, 0.120 * 16000, 0.5, 0);
  const auto later = vexo::test::dsp::Echo(far, 0.180 * 16000, 0.5, 0);
  std::copy(later.begin() + static_cast<long>(half), later.end(), near.begin() + static_cast<long>(half));
  auto d = MakeAligner(1, 16000);
  int before = -1;
  int after = -1;
  Drive(d.get(), 64, far, near, far.size() / 64, [](size_t) { return 1; },
        [&](size_t i, const int16_t*) {
          if (i + 1 == half / 64) before = DelayEstimator_DeviceDelayMs(d.get());
          after = DelayEstimator_DeviceDelayMs(d.get());
        });
  EXPECT_NEAR(before, 120, 8);
  EXPECT_NEAR(after, 180, 8);
}

// The far block handed back is the full block fed that many blocks earlier,
// also at 32 kHz where only the low band is analysed.
TEST(DelayEstimatorTest, ReturnedFarBlockIsTheFullBlockAtTheUsedDelay) {
  for (int rate : {16000, 32000}) {
    const auto far = vexo::test::dsp::Speech(rate, 8.0);
    ASSERT_FALSE(far.empty());
    const auto near = vexo::test::dsp::Echo(far, 0.120 * rate, 0.5, 0);
    auto d = MakeAligner(1, rate);
    const int block = BlockLen(1, rate);
    int checked = 0;
    Drive(d.get(), block, far, near, static_cast<size_t>(7 * rate / block), [](size_t) { return 1; },
          [&](size_t i, const int16_t* out) {
            const DelayEstimatorState s = DelayEstimator_State(d.get());
            if (s.first_flag || static_cast<int>(i) < s.used_delay) return;
            const size_t from = (i - static_cast<size_t>(s.used_delay)) * static_cast<size_t>(block);
            ASSERT_EQ(std::vector<int16_t>(out, out + block),
                      std::vector<int16_t>(far.begin() + static_cast<long>(from),
                                           far.begin() + static_cast<long>(from) + block))
                << rate << " call " << i;
            ++checked;
          });
    EXPECT_GT(checked, 1000) << rate;
    // 120 ms = 30 blocks (4 ms each at both rates); used = estimate - 2.
    EXPECT_NEAR(DelayEstimator_State(d.get()).used_delay, 28, 1) << rate;
  }
}

}  // namespace
}  // namespace AVE
