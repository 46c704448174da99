// The device delay estimator over the default delay-estimation kernel (the
// matched-filter estimator): played speech that comes back 120 ms later in
// the capture is measured, and a disagreeing time-stamp gap is corrected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "comp/core/data_buffer.h"
#include "comp/device/device_delay_estimator.h"
#include "comp/dsp/dsp_test_util.h"

namespace AVE {
namespace {

TEST(DeviceDelayKernelTest, MeasuresSpeechComingBackAndCorrectsTheGap) {
  const int rate = 16000;
  const auto far = vexo::test::dsp::Speech(rate, 6.0);
  ASSERT_FALSE(far.empty()) << "espeak-ng and sox are needed";
  const auto near = vexo::test::dsp::Echo(far, 0.120 * rate, 0.5, 0);
  DeviceDelayEsitmator estimator;
  ASSERT_EQ(estimator.Init(rate), 0);
  const int frame_samples = rate / 100;
  for (size_t i = 0; (i + 1) * frame_samples <= far.size(); ++i) {
    CDataFrame reference;
    reference.Assign(reinterpret_cast<const uint8_t*>(far.data() + i * frame_samples),
                     frame_samples * 2);
    CDataFrame capture;
    capture.Assign(reinterpret_cast<const uint8_t*>(near.data() + i * frame_samples),
                   frame_samples * 2);
    estimator.FeedReference(reference);
    estimator.FeedCapture(capture, rate, 1);
  }
  // The kernel reports the lag less its 2-block (8 ms) margin.
  EXPECT_NEAR(static_cast<double>(estimator.EstimatedDelay()), 1'120'000.0, 80'000.0);
  // Time stamps that claim 10 ms: the measurement wins, less 20 ms.
  bool active = false;
  const int64_t correction = estimator.Update(100'000, &active);
  EXPECT_TRUE(active);
  EXPECT_EQ(correction, estimator.EstimatedDelay() - 200'000);
}

}  // namespace
}  // namespace AVE
