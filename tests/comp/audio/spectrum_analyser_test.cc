// The spectrum analyser: where a tone lands, how fast bins decay after it,
// and the room the caller must give.
#include "comp/audio/spectrum_analyser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/audio_measures.h"

namespace AVE {
namespace {

// A sine of amplitude 16000 from the shared audio measures, converted to int16 PCM.
std::vector<int16_t> SpectrumSine(int rate, double hz, int samples) {
  return vexo::test::audio::ToPcm16(vexo::test::audio::Tone(rate, hz, samples, 16000));
}

// 64 positions come from a 128-sample window, so each bin is 16000 / 128 = 125 Hz wide and
// position i holds bin i + 1; 1000 Hz is therefore bin 8, at index 7.
TEST(SpectrumAnalyserTest, AKilohertzToneAtSixteenKilohertzPeaksAtBinEight) {
  CSpectrumAnalyser analyser;
  const std::vector<int16_t> tone = SpectrumSine(16000, 1000, 160);
  analyser.Push(tone.data(), static_cast<int>(tone.size()));
  std::vector<float> out(64, -1.0f);
  int count = 0;
  ASSERT_EQ(analyser.Analyse(out.data(), 64, &count), 0);
  EXPECT_EQ(count, 64);
  const auto peak = std::max_element(out.begin(), out.end());
  EXPECT_EQ(peak - out.begin(), 7);
  // The tone's power stands far above every bin away from it.
  for (int i = 0; i < 64; ++i) {
    // Indices 5..9 (bins 6..10) around the peak may hold leakage and are not checked; every other
    // bin must stay below a thousandth of the peak.
    if (i < 5 || i > 9) {
      EXPECT_LT(out[i], *peak * 1e-3f) << "bin " << i + 1;
    }
  }
}

TEST(SpectrumAnalyserTest, AfterSilenceEachBinDecaysToSixTenthsPerCall) {
  CSpectrumAnalyser analyser;
  const std::vector<int16_t> noise =
      vexo::test::audio::ToPcm16(vexo::test::audio::WhiteNoise(128, 4000, 3));
  analyser.Push(noise.data(), 128);
  std::vector<float> first(64);
  int count = 0;
  ASSERT_EQ(analyser.Analyse(first.data(), 64, &count), 0);
  const std::vector<int16_t> silence(128, 0);
  // Silence replaces the whole window, so each following Analyse gives every position's previous
  // value times 0.6: 0.6, then 0.36, then 0.216 of the first result.
  analyser.Push(silence.data(), 128);
  std::vector<float> expected = first;
  for (int call = 0; call < 3; ++call) {
    std::vector<float> out(64);
    ASSERT_EQ(analyser.Analyse(out.data(), 64, &count), 0);
    for (int i = 0; i < 64; ++i) {
      expected[i] *= 0.6f;
      EXPECT_FLOAT_EQ(out[i], expected[i]) << "call " << call << " position " << i;
    }
  }
  // The Nyquist position takes part too.
  EXPECT_GT(first[63], 0.0f);
}

TEST(SpectrumAnalyserTest, TheLatestSamplesAreAnalysedWhateverTheirPushes) {
  // 1000 samples pushed in odd pieces leave the same window as the last 128.
  const std::vector<int16_t> tone = SpectrumSine(16000, 2500, 1000);
  CSpectrumAnalyser pieces;
  // The pieces are 37 samples each: 27 of them make 999, and a last piece of 1 follows, since n
  // never passes what is left.
  for (size_t at = 0; at < tone.size();) {
    const int n = std::min<int>(37, static_cast<int>(tone.size() - at));
    pieces.Push(tone.data() + at, n);
    at += n;
  }
  CSpectrumAnalyser whole;
  whole.Push(tone.data() + tone.size() - 128, 128);
  std::vector<float> a(64);
  std::vector<float> b(64);
  int count = 0;
  ASSERT_EQ(pieces.Analyse(a.data(), 64, &count), 0);
  ASSERT_EQ(whole.Analyse(b.data(), 64, &count), 0);
  // The results are exactly equal, because only the latest 128 samples count, however they were
  // pushed.
  EXPECT_EQ(a, b);
}

TEST(SpectrumAnalyserTest, TooLittleRoomGivesMinusTwoAndTheCountNeeded) {
  CSpectrumAnalyser analyser;
  std::vector<float> out(63, -1.0f);
  int count = 0;
  // With room for only 63 values, the call gives -2, sets count to the 64 needed, and leaves out
  // untouched.
  EXPECT_EQ(analyser.Analyse(out.data(), 63, &count), -2);
  EXPECT_EQ(count, 64);
  EXPECT_EQ(out[0], -1.0f);
}

}  // namespace
}  // namespace AVE
