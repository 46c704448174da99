/*
 * Tests DelayEstimator2 through its C interface: argument and rate checks, the delay it reports
 * for white noise echoed at known lags, and its step limit before and after the first estimate and
 * after a history shift. It also checks the device delay that DelayEstimator publishes when speech
 * has an echo step from 120 ms to 180 ms. RunMatched drives the estimator on sub-blocks of
 * rate/250 samples (4 ms), calling MoveFar, FeedFar and Process in that order on each one.
 */
#include "comp/dsp/delay_estimator2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comp/dsp/delay_estimator.h"
#include "dsp_test_util.h"

namespace AVE {
namespace {

using vexo::test::dsp::DspLogCapture;

// Lets unique_ptr release the estimator through DelayEstimator2_Free.
struct MatchedDeleter2 {
  void operator()(DelayEstimator2* e) const { DelayEstimator2_Free(e); }
};
using MatchedPtr = std::unique_ptr<DelayEstimator2, MatchedDeleter2>;

// Results of one RunMatched pass; first_estimate_call stays -1 and last stays -2 when no call
// returns a delay.
struct MatchedRun {
  int first_estimate_call = -1;
  int last = -2;
  float step_before = 0;
  float step_after = 0;
};

// The device's way: per sub-block MoveFar(1), FeedFar, Process.
MatchedRun RunMatched(DelayEstimator2* e, int rate, const std::vector<int16_t>& far,
                      const std::vector<int16_t>& near, size_t calls) {
  MatchedRun run;
  // For example, 16000/250 = 64 samples, 8000 gives 32 and 32000 gives 128.
  const int sub = rate / 250;
  // Far is read at the same offsets as near, so it must be at least as long as near.
  for (size_t i = 0; i < calls && (i + 1) * static_cast<size_t>(sub) <= near.size(); ++i) {
    EXPECT_EQ(DelayEstimator2_MoveFar(e, 1), 1);
    EXPECT_EQ(DelayEstimator2_FeedFar(e, far.data() + i * sub, sub), 0);
    // The limit is read before Process so that the change made by the call that first yields a
    // delay shows up.
    const float step = DelayEstimator2_StepLimit(e);
    run.last = DelayEstimator2_Process(e, near.data() + i * sub, sub);
    // Only the first call that returns a non-negative delay is recorded.
    if (run.last >= 0 && run.first_estimate_call < 0) {
      run.first_estimate_call = static_cast<int>(i);
      run.step_before = step;
      run.step_after = DelayEstimator2_StepLimit(e);
    }
  }
  return run;
}

TEST(MatchedFilterTest, ArgumentsAndRates) {
  EXPECT_EQ(DelayEstimator2_Init(nullptr, 16000), -1);
  EXPECT_EQ(DelayEstimator2_MoveFar(nullptr, 1), -1);
  MatchedPtr e(DelayEstimator2_Create(0));
  int16_t block[64] = {};
  EXPECT_EQ(DelayEstimator2_FeedFar(e.get(), block, 64), -1);  // before Init
  EXPECT_EQ(DelayEstimator2_Init(e.get(), 44100), -1);
  EXPECT_EQ(DelayEstimator2_Init(e.get(), 16000), 0);
  EXPECT_EQ(DelayEstimator2_FeedFar(e.get(), block, 32), -1);  // not a sub-block
  EXPECT_EQ(DelayEstimator2_Process(e.get(), nullptr, 64), -1);
  // After a successful Init with no estimate yet, Process returns -2, which is distinct from -1
  // for bad arguments.
  EXPECT_EQ(DelayEstimator2_Process(e.get(), block, 64), -2);
}

// Lags in ms; the delay is lag / 4 ms minus 2 sub-blocks, 0 up to 2.
TEST(MatchedFilterTest, DelayFromTheWinningLagAfterSixEqualChoices) {
  struct Case {
    int rate;
    double lag_ms;
    int expected;
  };
  // Worked: 40 ms is 10 sub-blocks, minus 2 gives 8; 100 ms gives 25 - 2 = 23; 60 ms gives 15 - 2
  // = 13; 8 ms gives 2 - 2 = 0.
  for (const Case c : {Case{16000, 8, 0}, Case{16000, 40, 8}, Case{8000, 100, 23},
                       Case{32000, 60, 13}}) {
    const auto far =
        vexo::test::audio::ToPcm16(vexo::test::audio::WhiteNoise(c.rate * 4, 4000, 11));
    const auto near = vexo::test::dsp::Echo(far, c.lag_ms * c.rate / 1000.0, 0.5, 0);
    MatchedPtr e(DelayEstimator2_Create(0));
    ASSERT_EQ(DelayEstimator2_Init(e.get(), c.rate), 0);
    const MatchedRun run = RunMatched(e.get(), c.rate, far, near, 900);
    const std::string what = std::to_string(c.rate) + " Hz " + std::to_string(c.lag_ms) + " ms";
    EXPECT_EQ(run.last, c.expected) << what;
    // Six identical choices at least before the first delay.
    EXPECT_GE(run.first_estimate_call, 5) << what;
    EXPECT_FLOAT_EQ(run.step_before, 1e-5f) << what;
    EXPECT_FLOAT_EQ(run.step_after, 5e-8f) << what;
    // Shifting the history by 3 blocks brings the step limit back to its pre-estimate value.
    int blocks = 3;
    DelayEstimator2_ShiftHistory(e.get(), &blocks);
    EXPECT_FLOAT_EQ(DelayEstimator2_StepLimit(e.get()), 1e-5f) << what;
  }
}

TEST(MatchedFilterTest, SpeechDelayAndStepInTheCanceller) {
  const auto far = vexo::test::dsp::Speech(16000, 12.0);
  ASSERT_FALSE(far.empty()) << "espeak-ng and sox are needed";
  // The echo delay switches from 120 ms to 180 ms at 6 s.
  const size_t half = 6 * 16000;
  auto near = vexo::test::dsp::Echo(far, 0.120 * 16000, 0.5, 0);
  const auto later = vexo::test::dsp::Echo(far, 0.180 * 16000, 0.5, 0);
  std::copy(later.begin() + static_cast<long>(half), later.end(), near.begin() + static_cast<long>(half));
  DelayEstimator* d = nullptr;
  ASSERT_EQ(DelayEstimator_Create(&d, 0, 2), 0);
  ASSERT_EQ(DelayEstimator_Init(d, 16000), 0);
  int16_t scratch[64];
  int at_5s = -1;
  int at_end = -1;
  for (size_t i = 0; (i + 1) * 64 <= far.size(); ++i) {
    DelayEstimator_FeedFar(d, far.data() + i * 64, 64);
    ASSERT_NE(DelayEstimator_Align(d, near.data() + i * 64, 64, scratch), nullptr);
    // 1250 calls of 64 samples is 5 s at 16 kHz, one second before the step.
    if (i + 1 == 5 * 250) at_5s = DelayEstimator_DeviceDelayMs(d);
    at_end = DelayEstimator_DeviceDelayMs(d);
  }
  DelayEstimator_Free(d);
  // The published device delay keeps the estimator's margins: the delay is
  // the lag minus 2 sub-blocks, the report subtracts 2 more and adds the
  // render offset (1 in step): 12 ms under the acoustic delay.
  EXPECT_NEAR(at_5s, 120 - 12, 4);
  EXPECT_NEAR(at_end, 180 - 12, 4);
}

}  // namespace
}  // namespace AVE
