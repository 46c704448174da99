#include "comp/dsp/voice/rate_transposer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/dsp/voice/voice_test_util.h"
#include "support/audio_measures.h"

namespace {

namespace measure = vexo::test::audio;
using vexo::test::EngineLogCapture;
using vexo::test::voice::Channel;
using vexo::test::voice::Feed;
using vexo::test::voice::ToFloat;
using vexo::test::voice::ToPcm;

constexpr int kTransposerRate = 32000;
const int kTenMs[] = {320};

void FormatTransposer(AVE::RateTransposer& t, int channels, double rate, bool dyn = false) {
  t.SetFormat(kTransposerRate, channels);
  t.RequestInit(true);
  t.SetRate(rate);
  t.SetDynShift(dyn);
}

// Measured from the output: the length is the input's divided by the rate,
// the tone's pitch is multiplied by it, and the cutoff follows the rate
// (0.5 / rate above 1, 0.5 x rate below).
TEST(RateTransposerTest, RateTableScalesLengthAndPitch) {
  struct Case {
    double rate;
    double cutoff;
  } const cases[] = {{0.5, 0.25}, {0.8, 0.4}, {1.0, 0.5}, {1.25, 0.4}, {2.0, 0.25}};
  const auto tone = ToFloat(measure::Tone(kTransposerRate, 400, kTransposerRate, 12000));
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    AVE::RateTransposer t;
    FormatTransposer(t, 1, c.rate);
    const auto out = Feed(t, tone, 1, kTenMs);
    EXPECT_DOUBLE_EQ(t.anti_alias().cutoff(), c.cutoff);
    EXPECT_TRUE(t.uses_anti_alias());
    // Only the frames waiting in the filter and the kernel are missing.
    EXPECT_NEAR(out.size() * c.rate, tone.size(), 24);
    const auto pcm = ToPcm(out);
    const std::span<const int16_t> middle(pcm.data() + pcm.size() / 4, pcm.size() / 2);
    EXPECT_NEAR(measure::YinPitchHz(middle, kTransposerRate), 400 * c.rate, 400 * c.rate * 0.005);
  }
}

// At rate 1 the filter's cutoff of half the rate leaves one centre tap: the
// output is the input itself, 9 frames on (8 for the filter's centre, 1 for
// the kernel's), with 16 frames waiting inside the filter and 4 before the
// kernel.
TEST(RateTransposerTest, RateOneIsTheInputThroughTheFilter) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    AVE::RateTransposer t;
    FormatTransposer(t, channels, 1.0);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pcm(-32768, 32767);
    std::vector<float> in(1000 * channels);
    for (float& v : in) v = static_cast<float>(pcm(rng));
    const auto& taps = t.anti_alias().fir().coefficients();
    ASSERT_EQ(taps.size(), 16u);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(taps[j], j == 8 ? 1.0f : 0.0f) << j;

    const auto out = Feed(t, in, channels, kTenMs);
    EXPECT_EQ(t.pending_frames(), 20);
    ASSERT_EQ(out.size(), in.size() - 20 * channels);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i + 9 * channels]) << i;
  }
}

TEST(RateTransposerTest, SineKeepsItsSnrThroughRateOneAndAQuarter) {
  const auto tone = ToFloat(measure::Tone(kTransposerRate, 1000, kTransposerRate, 12000));
  AVE::RateTransposer t;
  FormatTransposer(t, 1, 1.25);
  const auto pcm = ToPcm(Feed(t, tone, 1, kTenMs));
  const std::span<const int16_t> steady(pcm.data() + 100, pcm.size() - 200);
  const double snr = measure::ToneSnrDb(steady, kTransposerRate, 1250, 1);
  std::cout << "rate 1.25: 1000 Hz tone in, 1250 Hz out, SNR " << snr << " dB\n";
  RecordProperty("snr_db_rate_1_25", std::to_string(snr));
  EXPECT_GT(snr, 50);
}

// The dynamic contour works in chunks of 5.5 ms (176 frames at 32 kHz);
// what is left of a block below one chunk waits, and so do the last frames
// the kernel could not use. After 72 chunks the contour starts again with the
// fractional position reset, so the next cycle repeats the first.
TEST(RateTransposerTest, DynamicContourRunsInChunksAndRepeatsEvery72) {
  AVE::RateTransposer t;
  FormatTransposer(t, 1, 1.0, /*dyn=*/true);
  const auto noise = ToFloat(measure::WhiteNoise(kTransposerRate * 2, 3000, 3));
  t.Push(noise.data(), 320);
  EXPECT_FALSE(t.uses_anti_alias());
  EXPECT_EQ(t.kernel().contour_counter(), 1);
  EXPECT_EQ(t.Count(), 172);  // step 0 runs at rate 1: chunk - 4 frames out
  // 144 frames beyond the chunk wait, with the kernel's 4-frame tail: 28
  // more make the next chunk.
  t.Push(noise.data() + 320, 27);
  EXPECT_EQ(t.kernel().contour_counter(), 1);
  t.Push(noise.data() + 347, 1);
  EXPECT_EQ(t.kernel().contour_counter(), 2);

  // Feed frame by frame and note each chunk's output.
  std::vector<int> produced;
  int at = 348;
  while (t.kernel().contour_counter() < 2 * 72) {
    ASSERT_LT(at, static_cast<int>(noise.size()));
    const int before = t.Count();
    const int counter = t.kernel().contour_counter();
    t.Push(noise.data() + at++, 1);
    if (t.kernel().contour_counter() == counter) continue;
    ASSERT_EQ(t.kernel().contour_counter(), counter + 1);
    produced.push_back(t.Count() - before);
    if (t.kernel().contour_counter() == 72) {
      EXPECT_EQ(t.kernel().fract(), 0.0);
    }
  }
  // produced[k] is chunk k + 2; chunks 72 .. 143 repeat chunks 0 .. 71.
  for (int k = 2; k < 72; ++k) EXPECT_EQ(produced[k - 2], produced[k + 70]) << "step " << k;
  // The pitch moves between -2.79 and +3.198 semitones: as many more or
  // fewer frames come out of a chunk.
  const auto [lo, hi] = std::minmax_element(produced.begin(), produced.end());
  EXPECT_NEAR(*hi, 172 / std::pow(2.0, -2.79 / 12), 2);
  EXPECT_NEAR(*lo, 172 / std::pow(2.0, 3.198 / 12), 2);
}

// Settings wait for the next Push; a rate change keeps the frames in
// flight, an init request clears them, and every step is logged.
TEST(RateTransposerTest, SettingsApplyAtTheNextPushAndAreLogged) {
  EngineLogCapture log;
  log.Clear();
  AVE::RateTransposer t;
  t.SetFormat(kTransposerRate, 2);
  t.RequestInit(true);
  EXPECT_EQ(log.Count("[Info] VoiceChanger -- RateTransposer set SR:32000, ch:2!\n"), 1);
  EXPECT_EQ(log.Count("[Info] VoiceChanger -- RateTransposer set Init:1!\n"), 1);
  const auto noise = ToFloat(measure::WhiteNoise(2 * 640, 3000, 4));
  t.Push(noise.data(), 320);
  EXPECT_EQ(log.Count("[Info] VoiceChanger: RateTransposer set channel:2, SR:32000\n"), 1);
  EXPECT_EQ(t.pending_frames(), 20);

  t.SetRate(2.0);
  EXPECT_EQ(t.kernel().rate(), 1.0);  // not before the next Push
  t.Push(noise.data() + 640, 320);
  EXPECT_EQ(log.Count("[Info] VoiceChanger: RateTransposer set rate:2.000000\n"), 1);
  EXPECT_EQ(t.kernel().rate(), 2.0);
  EXPECT_GT(t.Count(), 300 + 150);  // the first block's frames stayed

  t.SetDynShift(true);
  EXPECT_EQ(log.Count("[Info] VoiceChanger -- Transposer set dyn Pitch Shift:1!\n"), 1);
  t.RequestInit(true);
  t.Push(noise.data(), 0);
  EXPECT_EQ(log.Count("[Info] VoiceChanger: RateTransposer set dynShift_:1\n"), 1);
  EXPECT_EQ(log.Count("[Info] VoiceChanger: RateTransposer set channel:2, SR:32000\n"), 2);
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.pending_frames(), 0);
}

// The latest request wins: a rate asked for and then withdrawn before the
// next Push must not be applied (nor a format).
TEST(RateTransposerTest, LatestRequestWinsBeforeThePush) {
  AVE::RateTransposer t;
  FormatTransposer(t, 1, 1.0);
  t.SetRate(2.0);
  t.SetRate(1.0);
  t.SetFormat(16000, 2);
  t.SetFormat(kTransposerRate, 1);
  const auto noise = ToFloat(measure::WhiteNoise(640, 3000, 5));
  t.Push(noise.data(), 640);
  EXPECT_EQ(t.kernel().rate(), 1.0);
  EXPECT_EQ(t.kernel().channels(), 1);
  EXPECT_EQ(t.kernel().sample_rate(), kTransposerRate);
  EXPECT_EQ(t.Count(), 620);
}

// However the input is cut into blocks, the output is the same, bit for bit:
// the kernel's position, the filter's waiting frames and the contour's
// chunks carry over block boundaries.
TEST(RateTransposerTest, BlockBoundariesDoNotChangeTheOutput) {
  struct Case {
    int channels;
    double rate;
    bool dyn;
  } const cases[] = {{1, 1.0, false}, {1, 0.7, false}, {2, 1.3, false},
                     {2, 2.0, false}, {1, 1.0, true},  {2, 1.0, true}};
  const std::vector<std::vector<int>> patterns = {{1}, {7, 320, 13}, {441}, {5, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, rate " << c.rate << ", dyn " << c.dyn);
    const auto in = ToFloat(measure::WhiteNoise(8000 * c.channels, 5000, 6));
    const int whole[] = {8000};
    AVE::RateTransposer reference;
    FormatTransposer(reference, c.channels, c.rate, c.dyn);
    const auto expect = Feed(reference, in, c.channels, whole);
    ASSERT_GT(expect.size(), 5000u);
    for (const auto& pattern : patterns) {
      AVE::RateTransposer t;
      FormatTransposer(t, c.channels, c.rate, c.dyn);
      ASSERT_EQ(Feed(t, in, c.channels, pattern), expect) << "first block " << pattern[0];
    }
  }
}

TEST(RateTransposerTest, SteadyUseAllocatesNothing) {
  if (!vexo::test::AllocationCounter::Works()) GTEST_SKIP() << "no allocation hook in this build";
  for (bool dyn : {false, true}) {
    AVE::RateTransposer t;
    FormatTransposer(t, 2, 1.25, dyn);
    const auto in = ToFloat(measure::WhiteNoise(2 * 320, 3000, 7));
    std::vector<float> out(2 * 1000);
    for (int i = 0; i < 10; ++i) {  // warm-up: the FIFOs reach their size
      t.Push(in.data(), 320);
      t.Pull(out.data(), 1000);
    }
    vexo::test::AllocationCounter counter;
    for (int i = 0; i < 200; ++i) {
      t.Push(in.data(), 320);
      t.Pull(out.data(), 1000);
    }
    EXPECT_EQ(counter.Allocations(), 0) << "dyn " << dyn;
  }
}

// The SSE filter gives the plain filter's bits, for both channel counts,
// every cutoff the transposer uses and lengths that leave remainders.
TEST(RateTransposerTest, SseFilterMatchesThePlainFilterBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-32768, 32767);
  std::vector<float> in(2 * 300);
  for (float& v : in) v = value(rng);
  for (double cutoff : {0.5, 0.4, 0.3125, 0.25, 0.1}) {
    AVE::AntiAliasFilter design(16);
    design.SetCutoff(cutoff);
    std::vector<double> taps(16);
    for (int j = 0; j < 16; ++j) taps[j] = std::round(design.fir().coefficients()[j] * 16384.0);
    AVE::VC_FIRFilter plain;
    AVE::FIRFilterSSE sse;
    plain.SetCoefficients(taps.data(), 16, 14);
    sse.SetCoefficients(taps.data(), 16, 14);
    for (int channels : {1, 2}) {
      for (int frames : {16, 17, 19, 20, 23, 151, 300}) {
        std::vector<float> a(2 * 300, 0), b(2 * 300, 0);
        const int na = plain.Evaluate(a.data(), in.data(), frames, channels);
        const int nb = sse.Evaluate(b.data(), in.data(), frames, channels);
        ASSERT_EQ(na, frames - 16);
        ASSERT_EQ(na, nb);
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * a.size()))
            << "cutoff " << cutoff << ", " << channels << " ch, " << frames << " frames";
      }
    }
  }
}

}  // namespace
