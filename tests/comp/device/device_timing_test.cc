// Reference alignment, delay and drift estimation, and the converter's chunk
// rule and rates, as the capture loop drives them.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "comp/device/audio_converter.h"
#include "comp/device/device_delay_estimator.h"
#include "comp/device/device_test_util.h"
#include "comp/device/drift_estimator.h"
#include "comp/device/ref_frame_fifo.h"

namespace AVE {
namespace {

using device_test::EngineLogCapture;

// A 10 ms mono frame at 32 kHz whose samples count on from `first`.
void CountingFrame(CDataFrame* frame, int64_t time, int first) {
  std::vector<int16_t> samples(320);
  for (int i = 0; i < 320; ++i) samples[i] = static_cast<int16_t>(first + i);
  frame->Assign(reinterpret_cast<const uint8_t*>(samples.data()), 640);
  frame->dts = time;
}

int16_t FirstSample(const CDataFrame& frame) {
  return reinterpret_cast<const int16_t*>(frame.data[0])[0];
}

class RefFrameFifoTest : public ::testing::Test {
 protected:
  // Frames at 0, 10, 20 ... ms (render sample clock), samples numbered on.
  void PushFrames(int count, int skip = -1) {
    for (int i = 0; i < count; ++i) {
      if (i == skip) continue;
      CDataFrame frame;
      CountingFrame(&frame, int64_t{i} * 100'000, i * 320);
      fifo_.Push(frame);
    }
  }

  EngineLogCapture log_;
  CRefFrameFifo fifo_{0};
  CDataFrame out_;
};

TEST_F(RefFrameFifoTest, ContiguousReadsDoNotJumpAndASkippedReadJumpsOneFrame) {
  PushFrames(20);
  // Reads at 10 ms steps hand out the 10 ms starting 5 ms later.
  for (int k = 1; k <= 5; ++k) {
    fifo_.GetRef(int64_t{k} * 100'000, &out_);
    ASSERT_EQ(out_.length[0], 640);
    EXPECT_EQ(FirstSample(out_), k * 320 + 160);
  }
  EXPECT_EQ(fifo_.jump_total(), 0);
  // A capture frame lost: the next read comes 20 ms later and re-anchors.
  fifo_.GetRef(700'000, &out_);
  EXPECT_EQ(FirstSample(out_), 7 * 320 + 160);
  EXPECT_EQ(fifo_.jump_total(), 320);
  EXPECT_EQ(log_.Count("[Info] device2 -- get ref move to newer[0]: 10.000000."), 1);
  EXPECT_EQ(log_.Count("get ref jump samples[0]: 320["), 1);
}

TEST_F(RefFrameFifoTest, ReanchorsOnlyOutsideTheWindow) {
  struct Case {
    const char* what;
    int64_t offset;  // of the request from the FIFO's expected time
    const char* log;
  };
  const Case cases[] = {
      {"in step", 0, nullptr},
      {"6 ms after", 60'000, "move to newer[0]: 11.000000"},
      {"44 ms before", -440'000, nullptr},
      {"45 ms before", -450'000, "move to older[0]: 40.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fifo_.Reset();
    log_.Clear();
    PushFrames(40);
    fifo_.GetRef(1'000'000, &out_);  // anchors: expected 1,050,000
    // The next read's expected time is 1,150,000; a request there in step
    // is 1,100,000 (5 ms ahead).
    const int64_t request = 1'150'000 + c.offset - (c.offset == 0 ? 50'000 : 0);
    fifo_.GetRef(request, &out_);
    EXPECT_EQ(log_.Count("move to"), c.log != nullptr ? 1 : 0);
    if (c.log != nullptr) {
      EXPECT_EQ(log_.Count(c.log), 1);
    }
    EXPECT_GT(out_.length[0], 0);
  }
}

TEST_F(RefFrameFifoTest, NothingAfterTheExpectedTimeGivesNothing) {
  fifo_.GetRef(100'000, &out_);  // empty: stays waiting for frames
  EXPECT_EQ(out_.length[0], 0);
  PushFrames(3);
  fifo_.GetRef(100'000, &out_);
  EXPECT_EQ(out_.length[0], 640);
  fifo_.GetRef(300'000, &out_);  // beyond the newest frame
  EXPECT_EQ(out_.length[0], 0);
  EXPECT_EQ(log_.Count("get no ref[0] [350000|350000], [200000]"), 1);
}

// A kernel whose estimate the test sets.
class ScriptedKernel final : public DelayKernel {
 public:
  static int estimate;
  int Init(int) override { return 0; }
  void SetBufferedFarBlocks(int) override {}
  void AddFarBlock(const int16_t*, int) override {}
  int ProcessNearBlock(const int16_t*, int) override { return estimate; }
};
int ScriptedKernel::estimate = -1;

std::unique_ptr<DelayKernel> MakeScripted() { return std::make_unique<ScriptedKernel>(); }

class DelayEstimatorTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetDelayKernelFactory(&MakeScripted); }
  void TearDown() override { SetDelayKernelFactory(previous_); }

  void Feed(DeviceDelayEsitmator* estimator) {
    CDataFrame frame;
    CountingFrame(&frame, 0, 0);
    estimator->FeedReference(frame);
    estimator->FeedCapture(frame, 32000, 1);
  }

  EngineLogCapture log_;
  DelayKernelFactory previous_ = nullptr;
};

TEST_F(DelayEstimatorTest, OnlyTheVoiceRatesInitialise) {
  struct Case {
    int rate;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {8000, 0, "DelayEsitmator Init Success, sampleRate:8000!"},
      {32000, 0, "DelayEsitmator Init Success, sampleRate:32000!"},
      {48000, -1, "DelayEsitmator Init Failed ! unsupport samplerate:48000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    DeviceDelayEsitmator estimator;
    EXPECT_EQ(estimator.Init(c.rate), c.result);
    EXPECT_EQ(estimator.initialised(), c.result == 0);
    EXPECT_EQ(log_.Count(c.log), 1);
  }
}

TEST_F(DelayEstimatorTest, ADisagreeingGapActivatesACorrection) {
  DeviceDelayEsitmator estimator;
  ASSERT_EQ(estimator.Init(32000), 0);
  bool active = false;
  // No estimate yet: nothing to correct.
  ScriptedKernel::estimate = -1;
  Feed(&estimator);
  EXPECT_EQ(estimator.Update(0, &active), 0);
  EXPECT_FALSE(active);
  // 120 ms measured (30 blocks of 4 ms) while the time stamps say 0.
  ScriptedKernel::estimate = 30;
  Feed(&estimator);
  EXPECT_EQ(estimator.EstimatedDelay(), 1'200'000);
  EXPECT_EQ(estimator.Update(0, &active), 1'000'000);
  EXPECT_TRUE(active);
  EXPECT_EQ(log_.Count("update_cap_ts changed 0->1 ! [0,1200000,1200000]"), 1);
  // A gap that agrees with the measurement ends the correction.
  for (int i = 0; i < 30 && active; ++i) estimator.Update(1'200'000, &active);
  EXPECT_FALSE(active);
  EXPECT_EQ(estimator.Update(1'200'000, &active), 0);
  EXPECT_EQ(log_.Count("update_cap_ts changed 1->0"), 1);
  // Without a kernel estimate, a 48 kHz estimator ignores its inputs.
  DeviceDelayEsitmator unsupported;
  unsupported.Init(48000);
  Feed(&unsupported);
  EXPECT_EQ(unsupported.Update(0, &active), 0);
  EXPECT_FALSE(active);
}

TEST(DriftEstimatorTest, FitsTheSkewOfTheTimeStamps) {
  struct Case {
    const char* what;
    int64_t step;  // time stamp step per 10 ms frame
    int frames;
    double expected;
    const char* log;
  };
  const Case cases[] = {
      {"+100 ppm", 100'010, 1100, 1e-4, "[Info] device -- drift: 0.000100"},
      {"-50 ppm", 99'995, 1100, -5e-5, "[Info] device -- drift: -0.000050"},
      {"+6000 ppm is not believed", 100'600, 501, 0.0, "[Info] device -- drift: 0.006000"},
      {"still collecting", 100'010, 500, 0.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineLogCapture log;
    CDriftEstimator drift;
    int64_t clock = 5'000'000;
    int64_t stamp = 123'456'789;
    for (int i = 0; i < c.frames; ++i) {
      // Now and then a late stamp that the bounds leave out.
      const int64_t jitter = i % 97 == 50 ? 30'000 : 0;
      drift.Update(clock, stamp + jitter);
      clock += 100'000;
      stamp += c.step;
    }
    EXPECT_NEAR(drift.drift(), c.expected, 2e-5);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
  }
}

TEST(ConverterTest, ChunksOfTheAwkwardRates) {
  struct Case {
    int rate;
    std::vector<int> chunks;
  };
  const Case cases[] = {
      {11025, {110, 110, 110, 111, 110, 110, 110, 111}},
      {22050, {220, 221, 220, 221}},
      {44100, {441, 441}},
      {48000, {480, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    CAudioConverterWrapper converter;
    converter.ResetPeriod(c.rate);
    converter.SetOutputSamples(320);
    std::vector<int> chunks;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      int samples = 0;
      const int bytes = converter.NextChunk(10, c.rate, 2, 16, 100000, &samples);
      ASSERT_EQ(bytes, samples * 4);
      chunks.push_back(samples);
      // Each chunk gives exactly one 32 kHz mono frame.
      std::vector<int16_t> in(static_cast<size_t>(samples) * 2, 1000);
      std::vector<int16_t> out(7680);
      int out_bytes = 15360;
      ASSERT_EQ(converter.Process(in.data(), bytes, c.rate, 2, out.data(), &out_bytes, 32000, 1),
                0);
      EXPECT_EQ(out_bytes, 640);
    }
    EXPECT_EQ(chunks, c.chunks);
    int samples = 0;
    EXPECT_EQ(converter.NextChunk(10, c.rate, 2, 16, 10, &samples), -1);
  }
}

TEST(ConverterTest, ArbitraryRatesKeepTheLongRunRatioAndTheSignal) {
  // 11025 Hz chunks into 32 kHz frames: one second in gives one second out,
  // and a tone comes through at its level.
  CAudioConverterWrapper converter;
  converter.ResetPeriod(11025);
  converter.SetOutputSamples(320);
  int64_t in_total = 0;
  std::vector<int16_t> out_all;
  for (int frame = 0; frame < 200; ++frame) {
    int samples = 0;
    const int bytes = converter.NextChunk(10, 11025, 1, 16, 100000, &samples);
    std::vector<int16_t> in(samples);
    for (int i = 0; i < samples; ++i) {
      in[i] = static_cast<int16_t>(8000 *
                                   std::sin(2 * std::numbers::pi * 300 * (in_total + i) / 11025.0));
    }
    in_total += samples;
    std::vector<int16_t> out(320);
    int out_bytes = 640;
    ASSERT_EQ(converter.Process(in.data(), bytes, 11025, 1, out.data(), &out_bytes, 32000, 1), 0);
    ASSERT_EQ(out_bytes, 640);
    out_all.insert(out_all.end(), out.begin(), out.end());
  }
  EXPECT_EQ(in_total, 22050);
  double peak = 0;
  for (size_t i = 32000; i < out_all.size(); ++i)
    peak = std::max(peak, std::fabs(out_all[i] * 1.0));
  EXPECT_NEAR(peak, 8000, 400);
  // A too small output buffer: -1 and nothing written.
  std::vector<int16_t> in(110, 1);
  int16_t small[10];
  int small_bytes = 20;
  EXPECT_EQ(converter.Process(in.data(), 220, 11025, 1, small, &small_bytes, 32000, 1), -1);
  EXPECT_EQ(small_bytes, 0);
}

}  // namespace
}  // namespace AVE
