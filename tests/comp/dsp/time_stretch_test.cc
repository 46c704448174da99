// The time stretch: its set-up contract, pass-through cases (first block,
// speed 100), exact lags on a tone of known period, silence, the quality
// gate's hysteresis, the output length it tracks, pitch kept on speech
// (espeak-ng) and on a stereo tone pair at 48 kHz, and no allocation per
// block.
#include "comp/dsp/time_stretch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "comp/core/core_test_util.h"
#include "support/audio_measures.h"

namespace AVE {
namespace {

namespace audio = vexo::test::audio;

// A stretch set up as the jitter buffer sets it up for `rate`.
struct Stretch {
  // The search steps depend on the rate: 16 kHz uses correlation 2 and candidate 1, 32 kHz uses 4
  // and 2, and 44.1 or 48 kHz uses 6 and 2. Any other rate keeps 1 and 1. EXPECT rather than
  // ASSERT records a failed set-up without stopping construction.
  Stretch(int rate, int channels, int speed) {
    EXPECT_EQ(CTimeStretch::Create(&ts), 0);
    ts->Reset();
    EXPECT_EQ(ts->Init(rate, channels), 0);
    int correlation = 1, candidate = 1;
    if (rate == 16000) correlation = 2, candidate = 1;
    if (rate == 32000) correlation = 4, candidate = 2;
    if (rate == 44100 || rate == 48000) correlation = 6, candidate = 2;
    EXPECT_EQ(ts->SetSearchSteps(correlation, candidate), 0);
    // The threshold starts at 1.0. The tests below see it fall to 0.6 after four refusals and rise
    // to 1.2 after one accepted splice.
    ts->SetQualityThreshold(1.0f, 4, 4);
    EXPECT_EQ(ts->SetSpeed(speed), 0);
  }
  // SetUpContract shows that Free also sets the pointer to null.
  ~Stretch() { CTimeStretch::Free(&ts); }

  // Runs every whole block of `in` through; the produced counts per block
  // and the joined output.
  std::vector<int16_t> Run(const std::vector<int16_t>& in, int max_change = -1,
                           std::vector<int>* counts = nullptr) {
    const int n = ts->block();
    std::vector<int16_t> out;
    // The output buffer holds a block plus both lag limits, so a block lengthened by a slow speed
    // still fits.
    std::vector<int16_t> block(static_cast<size_t>(n + ts->max_lag() + ts->min_lag()));
    // Only whole blocks are fed, and a trailing partial block is dropped, because Process refuses
    // any other count with kBadCount.
    for (size_t at = 0; at + n <= in.size(); at += n) {
      uint16_t produced = 0;
      // A negative max_change means the limit is the whole block length.
      EXPECT_EQ(ts->Process(in.data() + at, n, max_change < 0 ? n : max_change, block.data(),
                            &produced),
                0);
      // produced can be below n when a period is cut, or above n when one is replayed.
      out.insert(out.end(), block.begin(), block.begin() + produced);
      if (counts != nullptr) counts->push_back(produced);
    }
    return out;
  }

  CTimeStretch* ts = nullptr;
};

std::vector<int16_t> TonePcm(int rate, double hz, int samples, double amplitude = 8000) {
  return audio::ToPcm16(audio::Tone(rate, hz, samples, amplitude));
}

// Pairs samples by index into L R L R order; the output length follows `left`.
std::vector<int16_t> Interleave(const std::vector<int16_t>& left,
                                const std::vector<int16_t>& right) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

std::vector<int16_t> Channel(const std::vector<int16_t>& stereo, int c) {
  std::vector<int16_t> out;
  // Takes every second sample from offset c, so c is 0 or 1 for interleaved stereo.
  for (size_t i = static_cast<size_t>(c); i < stereo.size(); i += 2) out.push_back(stereo[i]);
  return out;
}

// Median YIN pitch over 1024-sample windows (hop 512) that have one.
double MedianPitch(const std::vector<int16_t>& pcm, int rate) {
  std::vector<double> pitches;
  // Windows start at 0, 512, 1024 and so on. Windows with no pitch (hz <= 0) are left out.
  for (size_t at = 0; at + 1024 <= pcm.size(); at += 512) {
    const double hz = audio::YinPitchHz(std::span<const int16_t>(pcm.data() + at, 1024), rate,
                                        70, 400, 0.1);
    if (hz > 0) pitches.push_back(hz);
  }
  if (pitches.empty()) return 0;
  std::sort(pitches.begin(), pitches.end());
  // For an even count this takes the upper middle value: with 4 pitches it returns index 2.
  return pitches[pitches.size() / 2];
}

TEST(TimeStretchTest, SetUpContract) {
  // Create rejects a null out-pointer. Process before any Init gives kNotInitialised, even on a
  // fresh object at speed 100.
  EXPECT_EQ(CTimeStretch::Create(nullptr), CTimeStretch::kNullObject);
  CTimeStretch* ts = nullptr;
  ASSERT_EQ(CTimeStretch::Create(&ts), 0);
  EXPECT_EQ(ts->speed(), 100);
  int16_t pcm[1920] = {};
  uint16_t produced = 0;
  EXPECT_EQ(ts->Process(pcm, 320, 0, pcm, &produced), CTimeStretch::kNotInitialised);

  struct Case {
    int rate, channels, fails;
  } inits[] = {{500, 1, 1}, {999, 1, 1}, {96000, 1, 1}, {16000, 3, 1}, {16000, 0, 1},
               {1000, 1, 0}, {48000, 2, 0}, {44100, 1, 0}};
  // Rates 500, 999 and 96000 fail, as do 3 or 0 channels. 1000 Hz mono, 48 kHz stereo and 44.1 kHz
  // mono succeed. The last success (44100 mono) sets the sizes checked below.
  for (const Case& c : inits) EXPECT_EQ(ts->Init(c.rate, c.channels), c.fails) << c.rate;
  // Sizes from 44100 Hz truncate.
  EXPECT_EQ(ts->segment(), 441);
  EXPECT_EQ(ts->block(), 882);
  EXPECT_EQ(ts->min_lag(), 110);
  EXPECT_EQ(ts->max_lag(), 551);

  // Speeds from 50 to 150 inclusive are accepted. A refused value leaves the previous speed (150)
  // in place.
  EXPECT_EQ(ts->SetSpeed(150), 0);
  EXPECT_EQ(ts->SetSpeed(151), 1);
  EXPECT_EQ(ts->SetSpeed(49), 1);
  EXPECT_EQ(ts->speed(), 150);
  EXPECT_EQ(ts->SetSpeed(50), 0);
  // Each search step must be between 1 and 1000.
  EXPECT_EQ(ts->SetSearchSteps(0, 1), 1);
  EXPECT_EQ(ts->SetSearchSteps(1, 1001), 1);
  EXPECT_EQ(ts->SetSearchSteps(1000, 1000), 0);

  // Reset restores speed 100 and drops the Init, so Process is refused again.
  ts->Reset();
  EXPECT_EQ(ts->speed(), 100);
  EXPECT_EQ(ts->Process(pcm, 882, 0, pcm, &produced), CTimeStretch::kNotInitialised);
  CTimeStretch::Free(&ts);
  EXPECT_EQ(ts, nullptr);
}

TEST(TimeStretchTest, WrongCountProducesNothing) {
  Stretch s(16000, 1, 80);
  int16_t in[640] = {};
  int16_t out[640];
  // Only the block length (320 at 16 kHz) is accepted. produced is set to 0 even when it held 99,
  // and nothing enters the history.
  for (int count : {0, 160, 319, 321, 640}) {
    uint16_t produced = 99;
    EXPECT_EQ(s.ts->Process(in, count, 0, out, &produced), CTimeStretch::kBadCount) << count;
    EXPECT_EQ(produced, 0);
  }
  EXPECT_EQ(s.ts->history_fill(), 0);
}

TEST(TimeStretchTest, FirstBlockAndSpeed100PassThroughBitExact) {
  const std::vector<int16_t> noise = audio::ToPcm16(audio::WhiteNoise(320 * 40, 6000, 7));
  {
    // The first block has no history to splice against, so it comes out unchanged even at speed
    // 80.
    Stretch s(16000, 1, 80);
    std::vector<int> counts;
    const std::vector<int16_t> out = s.Run({noise.begin(), noise.begin() + 320}, -1, &counts);
    EXPECT_EQ(out, std::vector<int16_t>(noise.begin(), noise.begin() + 320));
  }
  for (int rate : {16000, 48000}) {
    Stretch s(rate, rate == 48000 ? 2 : 1, 100);
    // The input is trimmed to whole blocks so that Run's output can cover all of it. At 48 kHz
    // stereo a block counts the interleaved samples of both channels.
    const std::vector<int16_t> in(noise.begin(),
                                  noise.begin() + (noise.size() / s.ts->block()) * s.ts->block());
    EXPECT_EQ(s.Run(in), in) << rate;
  }
}

TEST(TimeStretchTest, FivemsToneLosesOnePeriodPerAcceptedBlock) {
  // 200 Hz at 16 kHz: an 80-sample period.
  Stretch s(16000, 1, 80);
  const std::vector<int16_t> tone = TonePcm(16000, 200, 320 * 30);
  std::vector<int> counts;
  const int16_t* first = tone.data();
  int16_t out[640];
  uint16_t produced = 0;
  ASSERT_EQ(s.ts->Process(first, 320, 320, out, &produced), 0);
  EXPECT_EQ(produced, 320);  // no history yet
  // The second block loses 16000 / 200 = 80 samples, one period, giving 320 - 80 = 240.
  ASSERT_EQ(s.ts->Process(first + 320, 320, 320, out, &produced), 0);
  EXPECT_EQ(produced, 240);
  EXPECT_EQ(s.ts->last_lag(), 80);
  // One accepted splice raises the threshold from 1.0 to 1.2.
  EXPECT_FLOAT_EQ(s.ts->EffectiveThreshold(), 1.2f);
  const std::vector<int16_t> rest = s.Run({tone.begin() + 640, tone.end()}, -1, &counts);
  // A perfect tone passes even the hardest threshold (1.8); blocks are kept
  // whole only where the output would run ahead of the wanted length.
  for (int c : counts) EXPECT_TRUE(c == 240 || c == 320) << c;
  // At least half of the later blocks must be shortened.
  EXPECT_GE(std::count(counts.begin(), counts.end(), 240), static_cast<long>(counts.size()) / 2);
  // The splices are pitch-synchronous: the output is still a clean tone.
  EXPECT_GT(audio::ToneSnrDb(rest, 16000, 200), 40);

  // A change limit below the period keeps the block whole.
  Stretch limited(16000, 1, 80);
  std::vector<int> limited_counts;
  // A limit of 40 is below the 80-sample period, so no lag fits and every block passes whole.
  limited.Run(tone, 40, &limited_counts);
  for (int c : limited_counts) EXPECT_EQ(c, 320);
}

TEST(TimeStretchTest, SilenceIsStretchedByTheLargestLag) {
  const std::vector<int16_t> silence(320 * 4, 0);
  struct Case {
    int max_change, want;
  } cases[] = {{320, 320 - 159}, {0, 320 - 159}, {159, 320 - 159}, {158, 320 - 158}, {50, 270}};
  for (const Case& c : cases) {
    Stretch s(16000, 1, 80);
    std::vector<int> counts;
    s.Run(silence, c.max_change, &counts);
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts[0], 320);
    EXPECT_EQ(counts[1], c.want) << c.max_change;
  }
  // Slower: one 15 ms lag less one frame is replayed.
  Stretch slow(16000, 1, 150);
  std::vector<int> counts;
  slow.Run(silence, 0, &counts);
  // At speed 150 the second block grows by 239 to 559.
  EXPECT_EQ(counts[1], 320 + 240 - 1);
}

TEST(TimeStretchTest, NoiseIsRefusedAndTheGateRelaxesAfterRefusals) {
  Stretch s(16000, 1, 80);
  const std::vector<int16_t> noise = audio::ToPcm16(audio::WhiteNoise(320 * 40, 6000, 3));
  std::vector<int> counts;
  // White noise rarely matches itself at a lag, so at least 35 of the 40 blocks must stay whole.
  s.Run(noise, -1, &counts);
  const long kept = std::count(counts.begin(), counts.end(), 320);
  EXPECT_GE(kept, 35);
  // Refusals lower the threshold to its floor: 1.0 - 4 x 0.1.
  EXPECT_EQ(s.ts->rejects(), 4);
  EXPECT_FLOAT_EQ(s.ts->EffectiveThreshold(), 0.6f);
}

TEST(TimeStretchTest, OutputLengthFollowsTheSpeed) {
  const std::vector<int16_t> tone = TonePcm(16000, 200, 320 * 200);
  for (int speed : {80, 120, 150}) {
    Stretch s(16000, 1, speed);
    // The output must be within 0.03 of the speed ratio and keep the tone above 40 dB SNR.
    const std::vector<int16_t> out = s.Run(tone);
    const double ratio = static_cast<double>(out.size()) / static_cast<double>(tone.size());
    // Whole periods are cut or replayed; the length error keeps the total
    // near the speed.
    EXPECT_NEAR(ratio, speed / 100.0, 0.03) << speed;
    EXPECT_GT(audio::ToneSnrDb(out, 16000, 200), 40) << speed;
  }
  // Changing from 120 to 80 crosses 100: the length error starts over.
  Stretch s(16000, 1, 120);
  s.Run(TonePcm(16000, 200, 320 * 3));
  // Three blocks at 120 leave a nonzero error, and SetSpeed(80) must then clear it.
  ASSERT_NE(s.ts->length_error(), 0);
  ASSERT_EQ(s.ts->SetSpeed(80), 0);
  EXPECT_EQ(s.ts->length_error(), 0);
}

TEST(TimeStretchTest, StereoAt48kKeepsEachChannelsPitch) {
  // n is one second of interleaved samples: 48000 frames x 2 channels.
  const int n = 48000 * 2;
  const std::vector<int16_t> stereo =
      Interleave(TonePcm(48000, 220, n / 2, 6000), TonePcm(48000, 330, n / 2, 6000));
  for (int speed : {70, 130}) {
    Stretch s(48000, 2, speed);
    const std::vector<int16_t> out = s.Run(stereo);
    EXPECT_NE(out.size(), stereo.size()) << speed;
    // Each channel's median pitch must stay within 2% of its own tone (220 Hz left, 330 Hz right),
    // so splices must not mix the channels.
    EXPECT_NEAR(MedianPitch(Channel(out, 0), 48000), 220, 220 * 0.02) << speed;
    EXPECT_NEAR(MedianPitch(Channel(out, 1), 48000), 330, 330 * 0.02) << speed;
  }
}

class TimeStretchSpeechTest : public testing::Test {
 protected:
  // Two sentences from espeak-ng at 16 kHz mono, read with a narrow pitch
  // range so that the median pitch is a stable figure.
  static std::vector<int16_t> Speech() {
    // mkdtemp fills in the X's with a fresh private directory. On failure the function returns
    // empty, and the test then fails its length check.
    char dir[] = "/tmp/vexo_stretch_XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string wav = std::string(dir) + "/speech.wav";
    const std::string raw = std::string(dir) + "/speech.raw";
    // espeak-ng writes the WAV, and sox converts it to headerless 16 kHz mono signed 16-bit PCM.
    // The && skips sox when espeak-ng fails.
    const std::string command =
        "espeak-ng -m -v en -s 150 -w " + wav +
        " '<speak><prosody range=\"x-low\">The quick brown fox jumps over the lazy dog while"
        " the jitter buffer keeps time. A steady voice reads the same words again, and"
        " again, so that every vowel is long enough to hear.</prosody></speak>'"
        " && sox " + wav + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw;
    std::vector<int16_t> pcm;
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(raw, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      // The bytes are read in native byte order. An odd trailing byte is dropped by the integer
      // division.
      pcm.resize(bytes.size() / 2);
      std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    }
    // The files and directory are removed whether or not the command succeeded.
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    rmdir(dir);
    return pcm;
  }
};

TEST_F(TimeStretchSpeechTest, StretchedSpeechKeepsItsPitch) {
  const std::vector<int16_t> speech = Speech();
  // Less than one second of speech means the tools are missing.
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng and sox (scripts/install-deps.sh)";
  const double pitch = MedianPitch(speech, 16000);
  ASSERT_GT(pitch, 70);
  for (int speed : {80, 120}) {
    Stretch s(16000, 1, speed);
    const std::vector<int16_t> out = s.Run(speech);
    const double ratio = static_cast<double>(out.size()) / static_cast<double>(speech.size());
    EXPECT_NEAR(MedianPitch(out, 16000), pitch, pitch * 0.02) << speed;
    // Speed 80 must shorten the speech by more than 3% and speed 120 must lengthen it by more than
    // 3%, while the pitch stays within 2%.
    if (speed < 100) {
      EXPECT_LT(ratio, 0.97) << speed;
    } else {
      EXPECT_GT(ratio, 1.03) << speed;
    }
  }
}

TEST(TimeStretchTest, ProcessAllocatesNothing) {
  if (!vexo::test::AllocationCounter::Works()) GTEST_SKIP() << "no allocation hook here";
  Stretch s(48000, 2, 80);
  const std::vector<int16_t> in = audio::ToPcm16(audio::WhiteNoise(1920 * 10, 3000, 5));
  std::vector<int16_t> out(1920 + 1440);
  uint16_t produced = 0;
  // The counter starts after set-up, so only the SetSpeed and Process calls are counted, across
  // both speeds and a speed change between them.
  vexo::test::AllocationCounter counter;
  for (int speed : {80, 130}) {
    s.ts->SetSpeed(speed);
    // Each call passes 1920 interleaved samples, one 48 kHz stereo block (960 frames x 2).
    for (size_t at = 0; at + 1920 <= in.size(); at += 1920) {
      s.ts->Process(in.data() + at, 1920, 1920, out.data(), &produced);
    }
  }
  EXPECT_EQ(counter.Allocations(), 0);
}

}  // namespace
}  // namespace AVE
