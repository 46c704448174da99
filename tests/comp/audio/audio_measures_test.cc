// The shared audio measures, each checked against a reading that does not
// come from the measure itself: sox's own statistics of the same file, a
// known shift, tones of known pitch, noise and harmonics added at known
// levels, and a known gain.
#include "support/audio_measures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace vexo::test::audio {
namespace {

// The sample rate of every case that does not set its own; at 48 kHz, kRate / 2 samples is half a
// second and kRate / 4 a quarter.
constexpr int kRate = 48000;

// Every measure reads 16-bit samples, so each synthetic signal is rounded through ToPcm16 first
// and the measures see the same rounding a real stream would carry.
std::vector<int16_t> Pcm(const std::vector<double>& x) { return ToPcm16(x); }

TEST(AudioMeasuresTest, ToneSnrReadsTheSnrOfTheAddedNoise) {
  struct Case {
    int rate;
    double hz, tone_dbfs, snr_db;
    uint32_t seed;
  };
  const Case cases[] = {
      {48000, 1000, -6, 40, 1}, {48000, 1000, -6, 20, 2}, {48000, 1000, -20, 10, 3},
      {16000, 1000, -6, 30, 4}, {44100, 997, -12, 50, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.hz << " Hz tone, SNR " << c.snr_db);
    const double amplitude = SineAmplitudeForDbfs(c.tone_dbfs);
    auto x = Tone(c.rate, c.hz, c.rate, amplitude, 0.3);
    // A sine of amplitude A has an RMS of A/√2; dividing that by 10^(snr/20) puts the noise snr dB
    // below the tone, e.g. for 40 dB the tone's RMS is divided by 100.
    const double noise_rms = amplitude / std::sqrt(2.0) / std::pow(10.0, c.snr_db / 20);
    Add(x, WhiteNoise(c.rate, noise_rms, c.seed));
    EXPECT_NEAR(ToneSnrDb(Pcm(x), c.rate, c.hz), c.snr_db, 0.5);
  }
}

TEST(AudioMeasuresTest, ThdPlusNReadsHarmonicsAddedAtKnownLevelsWhileSnrIgnoresThem) {
  struct Case {
    double second_db, third_db;  // relative to the fundamental
  };
  const Case cases[] = {{-40, -50}, {-30, -80}, {-60, -45}, {-20, -20}};
  const double amplitude = SineAmplitudeForDbfs(-6);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "2nd " << c.second_db << " dB, 3rd " << c.third_db << " dB");
    auto x = Tone(kRate, 1000, kRate, amplitude, 0.1);
    Add(x, Tone(kRate, 2000, kRate, amplitude * std::pow(10.0, c.second_db / 20), 1.0));
    Add(x, Tone(kRate, 3000, kRate, amplitude * std::pow(10.0, c.third_db / 20), 2.0));
    const auto pcm = Pcm(x);
    // The two harmonics are separate tones, so their powers add: for {-40, -50} that is 10^-4 +
    // 10^-5 = 1.1e-4, or about -39.6 dB; for {-20, -20} it is 0.02, or about -17.0 dB.
    const double expected =
        10 * std::log10(std::pow(10.0, c.second_db / 10) + std::pow(10.0, c.third_db / 10));
    EXPECT_NEAR(ThdPlusNDb(pcm, kRate, 1000), expected, 0.1);
    // Only rounding to 16 bits is left once the harmonics are fitted too.
    EXPECT_GT(ToneSnrDb(pcm, kRate, 1000), 85);
  }
}

TEST(AudioMeasuresTest, CrossCorrelationFindsAKnownShift) {
  struct Case {
    int shift;
    double noise_db;  // noise added to the shifted copy, relative to the signal; 0 = none
  };
  const Case cases[] = {{37, 0}, {-37, 0}, {0, 0}, {37, -10}, {480, -20}, {-1, -30}};
  const auto reference = Pcm(WhiteNoise(kRate / 2, 3000, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift << ", noise " << c.noise_db);
    auto shifted = Shifted(reference, c.shift);
    if (c.noise_db != 0) {
      std::vector<double> y(shifted.begin(), shifted.end());
      // Seed 11 makes this noise independent of the reference (seed 7); its RMS is 3000 scaled by
      // 10^(noise_db/20), about 949 at -10 dB.
      Add(y, WhiteNoise(static_cast<int>(y.size()), 3000 * std::pow(10.0, c.noise_db / 20), 11));
      shifted = Pcm(y);
    }
    // A search range of 1000 samples either side covers every shift in the table, the largest
    // being 480.
    const DelayPeak r = CrossCorrelate(reference, shifted, 1000);
    EXPECT_EQ(r.delay, c.shift);
    if (c.noise_db == 0) {
      EXPECT_NEAR(r.peak, 1.0, 1e-9);
    } else {
      // Correlation of a signal with itself plus independent noise.
      EXPECT_NEAR(r.peak, 1 / std::sqrt(1 + std::pow(10.0, c.noise_db / 10)), 0.01);
    }
  }
}

TEST(AudioMeasuresTest, CrossCorrelationOfUnrelatedNoiseHasALowPeak) {
  const auto a = Pcm(WhiteNoise(kRate / 2, 3000, 21));
  const auto b = Pcm(WhiteNoise(kRate / 2, 3000, 22));
  // Two seeds give independent noise, so no lag within ±200 samples should line them up.
  EXPECT_LT(CrossCorrelate(a, b, 200).peak, 0.05);
}

TEST(AudioMeasuresTest, YinReadsKnownPitches) {
  struct Case {
    int rate;
    double hz;
    bool harmonics;  // add 2nd and 3rd harmonics at -6 dB: no octave error
  };
  const Case cases[] = {{48000, 220, false}, {48000, 440, false}, {16000, 220, false},
                        {16000, 440, false}, {44100, 220, true},  {48000, 440, true},
                        {8000, 110, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.hz << " Hz");
    auto x = Tone(c.rate, c.hz, c.rate / 4, 8000, 0.5);
    if (c.harmonics) {
      Add(x, Tone(c.rate, 2 * c.hz, c.rate / 4, 4000, 0.2));
      Add(x, Tone(c.rate, 3 * c.hz, c.rate / 4, 4000, 1.7));
    }
    // The tolerance is 0.5% of the pitch: 1.1 Hz at 220 Hz, 0.55 Hz at 110 Hz.
    EXPECT_NEAR(YinPitchHz(Pcm(x), c.rate), c.hz, c.hz * 0.005);
  }
}

TEST(AudioMeasuresTest, YinFindsNoPitchInNoiseOrSilence) {
  EXPECT_EQ(YinPitchHz(Pcm(WhiteNoise(kRate / 4, 3000, 5)), kRate), 0);
  EXPECT_EQ(YinPitchHz(std::vector<int16_t>(kRate / 4, 0), kRate), 0);
  EXPECT_EQ(YinPitchHz(std::vector<int16_t>(100, 0), kRate), 0);  // shorter than a period
}

TEST(AudioMeasuresTest, LogSpectralDistanceReadsAKnownGain) {
  const auto a = Pcm(WhiteNoise(kRate / 2, 3000, 9));
  // Identical inputs must give exactly 0, not merely a small value.
  EXPECT_EQ(LogSpectralDistanceDb(a, a), 0);
  for (double gain : {0.5, 2.0, 0.1}) {
    SCOPED_TRACE(gain);
    std::vector<double> scaled(a.begin(), a.end());
    for (auto& s : scaled) s *= gain;
    // The distance is symmetric in gain: both 0.5 and 2.0 give about 6.02 dB, and 0.1 gives 20 dB.
    EXPECT_NEAR(LogSpectralDistanceDb(a, Pcm(scaled)), std::abs(20 * std::log10(gain)), 0.1);
  }
  // Different noise of the same level is far from identical in every bin.
  EXPECT_GT(LogSpectralDistanceDb(a, Pcm(WhiteNoise(kRate / 2, 3000, 10))), 4);
}

// Makes a uniquely named directory under gtest's temporary folder for the sox files and removes it
// with everything in it on destruction; path() is empty when creation failed, which the test
// asserts on.
class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "audio_measures_XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern's own buffer, so on success pattern itself is the
    // path of the new directory.
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload of remove_all reports failure through ignored instead of throwing
    // from a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AudioMeasuresTest, LevelsAgreeWithSox) {
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
  };
  const std::vector<Case> cases = {
      {"sine -6 dBFS", Pcm(Tone(kRate, 1000, kRate, SineAmplitudeForDbfs(-6)))},
      {"sine -3 dBFS", Pcm(Tone(kRate, 440, kRate, SineAmplitudeForDbfs(-3.02)))},
      {"sine -60 dBFS", Pcm(Tone(kRate, 250, kRate, SineAmplitudeForDbfs(-60)))},
      {"noise -30 dBFS", Pcm(WhiteNoise(kRate, 32768 * std::pow(10.0, -30.0 / 20), 3))},
      {"tone and noise",
       [] {
         auto x = Tone(kRate, 3000, kRate, 12000, 0.7);
         Add(x, WhiteNoise(kRate, 2000, 4));
         return Pcm(x);
       }()},
      {"full-scale square",
       [] {
         std::vector<int16_t> x(kRate);
         // The sign flips every 24 samples, a 48-sample period, so a 1000 Hz square at 48 kHz that
         // reaches both extremes, 32767 and -32768.
         for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 24) % 2 ? -32768 : 32767;
         return x;
       }()},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file before sox reads it, so only one WAV exists at a time.
    const std::string file = dir.path() + "/level.wav";
    ASSERT_TRUE(WriteWav16(file, c.samples, kRate, 1));
    const auto sox = SoxLevel(file);
    ASSERT_TRUE(sox.has_value()) << "sox stats gave no levels";
    const Level ours = LevelDbfs(c.samples);
    EXPECT_NEAR(ours.rms_dbfs, sox->rms_dbfs, 0.1);
    EXPECT_NEAR(ours.peak_dbfs, sox->peak_dbfs, 0.1);
  }
}

TEST(AudioMeasuresTest, LevelOfSilenceIsMinusInfinity) {
  const Level l = LevelDbfs(std::vector<int16_t>(480, 0));
  // Silence has no finite level: both figures come out as negative infinity rather than a floor
  // value.
  EXPECT_TRUE(std::isinf(l.rms_dbfs) && l.rms_dbfs < 0);
  EXPECT_TRUE(std::isinf(l.peak_dbfs) && l.peak_dbfs < 0);
}

}  // namespace
}  // namespace vexo::test::audio
