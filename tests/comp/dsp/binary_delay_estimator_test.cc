#include "comp/dsp/binary_delay_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "comp/dsp/spl.h"
#include "dsp_test_util.h"

namespace AVE {
namespace {

constexpr int kH = BinaryDelayEstimator::kHistory;

std::unique_ptr<BinaryDelayEstimator> MakeBinary(int rate) {
  auto e = BinaryDelayEstimator::Create(65, kH, 0, 0);
  EXPECT_NE(e, nullptr);
  if (e != nullptr) e->Init(rate);
  return e;
}

// Spectra of consecutive 64-sample blocks of a signal (128-sample windows).
struct BinarySpectra {
  std::vector<std::array<uint16_t, 65>> spectra;
  std::vector<int> q;
};

BinarySpectra SpectraOf(const std::vector<int16_t>& pcm) {
  BinarySpectra out;
  int16_t window[128] = {};
  for (size_t start = 0; start + 64 <= pcm.size(); start += 64) {
    std::memmove(window, window + 64, 64 * sizeof(int16_t));
    std::memcpy(window + 64, pcm.data() + start, 64 * sizeof(int16_t));
    std::array<uint16_t, 65> s{};
    int q = 0;
    DelayEstimator_Spectrum(window, s.data(), &q);
    out.spectra.push_back(s);
    out.q.push_back(q);
  }
  return out;
}

TEST(BinaryDelayEstimatorSpectrumTest, ToneLandsInItsBinAndSmallSignalsAreNormalised) {
  ASSERT_TRUE(spl::SplKernelsAgree());
  struct Case {
    double amplitude;
    int expected_q;
  };
  // The largest sample is brought to the top of 16 bits: 20000 needs no
  // shift, 300 needs 6 (300 << 6 = 19200), 0 gives 0.
  for (const Case c : {Case{20000, 0}, Case{300, 6}, Case{0, 0}}) {
    int16_t window[128];
    for (int i = 0; i < 128; ++i) {
      window[i] = static_cast<int16_t>(std::lround(c.amplitude * std::cos(2 * M_PI * 10 * i / 128.0)));
    }
    uint16_t spectrum[65];
    int q = -1;
    DelayEstimator_Spectrum(window, spectrum, &q);
    EXPECT_EQ(q, c.expected_q) << c.amplitude;
    int peak = 0;
    for (int k = 1; k < 65; ++k) {
      if (spectrum[k] > spectrum[peak]) peak = k;
    }
    if (c.amplitude == 0) {
      for (uint16_t v : spectrum) EXPECT_EQ(v, 0);
    } else {
      EXPECT_EQ(peak, 10) << c.amplitude;
      // Windowed tone: |X| ~ A * 2^q * 64 * mean(window) / 128, far above
      // the bins two away.
      EXPECT_GT(spectrum[10], 8 * spectrum[13] + 1) << c.amplitude;
    }
  }
}

TEST(BinaryDelayEstimatorTest, SilentFarEndSetsNoBitsAndLeavesItsMeanDistance) {
  auto e = MakeBinary(16000);
  const uint16_t silent[65] = {};
  uint16_t near[65];
  for (int k = 0; k < 65; ++k) near[k] = static_cast<uint16_t>(100 + 37 * k % 900);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(e->MoveFar(1), 1);
    ASSERT_GE(e->AddFarSpectrum(silent, 65, 0), 0);
    EXPECT_EQ(e->Process(near, 65, 3), BinaryDelayEstimator::kNoEstimate);
  }
  for (int j = 0; j < kH; ++j) {
    EXPECT_EQ(e->far_bits(j), 0u);
    EXPECT_EQ(e->mean_distance(j), 10240) << j;
  }
}

TEST(BinaryDelayEstimatorTest, ArgumentsAreChecked) {
  EXPECT_EQ(BinaryDelayEstimator::Create(64, kH, 0, 0), nullptr);
  EXPECT_EQ(BinaryDelayEstimator::Create(65, 100, 0, 0), nullptr);
  auto e = MakeBinary(16000);
  const uint16_t s[65] = {};
  EXPECT_EQ(e->AddFarSpectrum(s, 64, 0), -1);
  EXPECT_EQ(e->Process(s, 66, 0), -1);
  EXPECT_EQ(e->Process(s, 65, 16), -1);
  EXPECT_EQ(e->Process(nullptr, 65, 0), -1);
}

// Fills the history with far blocks whose band bits are distinct, then checks
// the slots; the fixture shows where each block lands.
TEST(BinaryDelayEstimatorTest, HistoryFillsOldestFirstAndReportsFull) {
  vexo::test::dsp::DspLogCapture log;
  auto e = MakeBinary(16000);
  e->set_verbose(true);
  // A far end that stops: after 150 moves no slot holds far data, the
  // history stops moving and says so.
  for (int i = 0; i < kH; ++i) ASSERT_EQ(e->MoveFar(0), 1);
  EXPECT_EQ(e->valid_count(), 0);
  EXPECT_EQ(log.Count("[AEC0] NoMoveFar."), 0);
  EXPECT_EQ(e->MoveFar(0), 0);
  EXPECT_EQ(log.Count("[AEC0] NoMoveFar."), 1);
  // With validCount 0 nothing is searched: the previous estimate (-2) stays.
  uint16_t loud[65] = {};
  for (int k = 0; k < 65; ++k) loud[k] = 1000;
  EXPECT_EQ(e->Process(loud, 65, 0), BinaryDelayEstimator::kNoEstimate);

  // Far blocks alternate between two band patterns, so the slot order shows.
  uint16_t even[65] = {};
  uint16_t odd[65] = {};
  for (int k = 0; k < 65; ++k) (k % 2 ? odd : even)[k] = 5000;
  for (int i = 0; i < kH; ++i) {
    const int r = e->AddFarSpectrum(i % 2 ? odd : even, 65, 0);
    ASSERT_EQ(r, i < kH - 1 ? 1 : 0) << i;
  }
  EXPECT_EQ(e->valid_count(), kH);
  EXPECT_EQ(e->AddFarSpectrum(even, 65, 0), 0);  // full: stored nowhere
  // The first far block went to the oldest slot.
  EXPECT_NE(e->far_bits(kH - 1), 0u);
  EXPECT_EQ(e->far_bits(kH - 1), e->far_bits(kH - 3));
  EXPECT_NE(e->far_bits(kH - 1), e->far_bits(kH - 2));

  // ShiftHistory(+4) opens 4 empty slots at the newest end; the next 4 far
  // blocks fill them oldest first (slot 3, then 2, 1, 0).
  const uint32_t newest = e->far_bits(0);
  e->ShiftHistory(4);
  EXPECT_EQ(e->valid_count(), kH - 4);
  EXPECT_EQ(e->far_bits(4), newest);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(e->far_bit_total(j), 0);
  uint16_t all[65];
  for (int k = 0; k < 65; ++k) all[k] = static_cast<uint16_t>(k < 20 ? 9000 : 10);
  EXPECT_EQ(e->AddFarSpectrum(all, 65, 0), 1);
  EXPECT_NE(e->far_bit_total(3), 0);
  EXPECT_EQ(e->far_bit_total(2), 0);
  EXPECT_EQ(e->AddFarSpectrum(all, 65, 0), 1);
  EXPECT_EQ(e->AddFarSpectrum(all, 65, 0), 1);
  EXPECT_EQ(e->AddFarSpectrum(all, 65, 0), 0);
  EXPECT_NE(e->far_bit_total(0), 0);
}

TEST(BinaryDelayEstimatorTest, ShiftWithoutEstimateInventsNoDelay) {
  auto e = MakeBinary(16000);
  e->ShiftHistory(30);
  EXPECT_EQ(e->estimate(), BinaryDelayEstimator::kNoEstimate);
  e->ShiftHistory(-10);
  EXPECT_EQ(e->estimate(), BinaryDelayEstimator::kNoEstimate);
  const uint16_t s[65] = {};
  EXPECT_EQ(e->Process(s, 65, 0), BinaryDelayEstimator::kNoEstimate);
}

// Drives an estimator over far/near spectra one block at a time; returns the
// estimate after each block.
std::vector<int> Track(BinaryDelayEstimator& e, const BinarySpectra& far,
                       const BinarySpectra& near) {
  std::vector<int> out;
  for (size_t i = 0; i < far.spectra.size() && i < near.spectra.size(); ++i) {
    e.MoveFar(1);
    e.AddFarSpectrum(far.spectra[i].data(), 65, far.q[i]);
    out.push_back(e.Process(near.spectra[i].data(), 65, near.q[i]));
  }
  return out;
}

std::vector<int> TrackOracle(const BinarySpectra& far, const BinarySpectra& near) {
  void* farend = WebRtc_CreateDelayEstimatorFarend(65, kH);
  void* est = WebRtc_CreateDelayEstimator(farend, 0);
  WebRtc_InitDelayEstimatorFarend(farend);
  WebRtc_InitDelayEstimator(est);
  std::vector<int> out;
  for (size_t i = 0; i < far.spectra.size() && i < near.spectra.size(); ++i) {
    WebRtc_AddFarSpectrumFix(farend, far.spectra[i].data(), 65, far.q[i]);
    out.push_back(WebRtc_DelayEstimatorProcessFix(est, near.spectra[i].data(), 65, near.q[i]));
  }
  WebRtc_FreeDelayEstimator(est);
  WebRtc_FreeDelayEstimatorFarend(farend);
  return out;
}

// The value held over the last `blocks` estimates, or -100 when it moved.
int SettledOn(const std::vector<int>& estimates, size_t from, size_t to) {
  const int v = estimates[from];
  for (size_t i = from; i < to; ++i) {
    if (estimates[i] != v) return -100;
  }
  return v;
}

TEST(BinaryDelayEstimatorTest, SettlesOnTheSpeechDelayLikeDebiansEstimator) {
  const auto far = vexo::test::dsp::Speech(16000, 12.0);
  ASSERT_FALSE(far.empty()) << "espeak-ng and sox are needed";
  struct Case {
    const char* name;
    double delay_samples;
    double gain;
    double noise;
  };
  // 30 blocks = 120 ms at 16 kHz; a fractional delay; a quiet, noisy echo.
  for (const Case c : {Case{"whole", 30 * 64, 0.5, 0}, Case{"fractional", 1500.5, 0.8, 0},
                       Case{"gain and noise", 20 * 64 + 17, 0.1, 30}}) {
    const auto near = vexo::test::dsp::Echo(far, c.delay_samples, c.gain, c.noise);
    const BinarySpectra fs = SpectraOf(far);
    const BinarySpectra ns = SpectraOf(near);
    auto ours = MakeBinary(16000);
    const auto mine = Track(*ours, fs, ns);
    const auto oracle = TrackOracle(fs, ns);
    const int expected = static_cast<int>(std::lround(c.delay_samples / 64.0));
    const size_t n = mine.size();
    const int settled = SettledOn(mine, n - 500, n);
    EXPECT_NEAR(settled, expected, 1) << c.name;
    EXPECT_EQ(settled, SettledOn(oracle, n - 500, n)) << c.name;
  }
}

TEST(BinaryDelayEstimatorTest, FollowsADelayStep) {
  const auto far = vexo::test::dsp::Speech(16000, 24.0);
  ASSERT_FALSE(far.empty());
  // 120 ms for the first half, 180 ms for the second.
  const size_t half = far.size() / 2 / 64 * 64;
  auto near = vexo::test::dsp::Echo(far, 30 * 64, 0.5, 0);
  const auto later = vexo::test::dsp::Echo(far, 45 * 64, 0.5, 0);
  std::copy(later.begin() + static_cast<long>(half), later.end(), near.begin() + static_cast<long>(half));
  auto ours = MakeBinary(16000);
  const auto mine = Track(*ours, SpectraOf(far), SpectraOf(near));
  const size_t h = half / 64;
  EXPECT_EQ(SettledOn(mine, h - 300, h), 30);
  EXPECT_EQ(SettledOn(mine, mine.size() - 300, mine.size()), 45);
}

TEST(BinaryDelayEstimatorTest, HandlesAtEightAndSixteenKilohertzKeepTheirOwnBands) {
  const auto far = vexo::test::dsp::Speech(16000, 10.0);
  ASSERT_FALSE(far.empty());
  const auto near = vexo::test::dsp::Echo(far, 25 * 64, 0.5, 0);
  const BinarySpectra fs = SpectraOf(far);
  const BinarySpectra ns = SpectraOf(near);
  auto alone = MakeBinary(16000);
  const auto expected = Track(*alone, fs, ns);
  auto wide = MakeBinary(16000);
  auto narrow = MakeBinary(8000);  // initialised after the 16 kHz handle
  EXPECT_EQ(wide->first_band(), 9);
  EXPECT_EQ(narrow->first_band(), 12);
  std::vector<int> got;
  for (size_t i = 0; i < expected.size(); ++i) {
    wide->MoveFar(1);
    narrow->MoveFar(1);
    wide->AddFarSpectrum(fs.spectra[i].data(), 65, fs.q[i]);
    narrow->AddFarSpectrum(fs.spectra[i].data(), 65, fs.q[i]);
    got.push_back(wide->Process(ns.spectra[i].data(), 65, ns.q[i]));
    narrow->Process(ns.spectra[i].data(), 65, ns.q[i]);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(expected.back(), 25);
}

}  // namespace
}  // namespace AVE
