// The voice detector: frames of every rate and layout are brought to 8 kHz
// mono for the library, refused lengths count as voice with a warning, and
// the media services' detector answers 1 or 0.
#include "comp/audio/audio_vad.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comp/core/core_test_util.h"
#include "support/audio_measures.h"

namespace AVE {
namespace {

// Noise loud enough for the detector at every aggressiveness mode.
std::vector<int16_t> VadLoudNoise(int samples) {
  return vexo::test::audio::ToPcm16(vexo::test::audio::WhiteNoise(samples, 8000, 7));
}

// Interleaved copies of a mono signal for `channels` channels.
std::vector<int16_t> VadInterleaved(const std::vector<int16_t>& mono, int channels) {
  std::vector<int16_t> out;
  for (int16_t s : mono) out.insert(out.end(), channels, s);
  return out;
}

TEST(AudioVadTest, FramesOfEveryLayoutAreJudgedAtEightKilohertzMono) {
  ASSERT_TRUE(CAudioVad::VadKernelsAgree());
  struct Case {
    const char* name;
    int rate;
    int channels;
    int ms;
    bool loud;
    int expected;
    bool warns;
  };
  const Case cases[] = {
      {"8k mono 10 ms silence", 8000, 1, 10, false, 0, false},
      {"16k stereo 10 ms silence", 16000, 2, 10, false, 0, false},
      {"48k stereo 20 ms silence", 48000, 2, 20, false, 0, false},
      {"44.1k mono 30 ms silence", 44100, 1, 30, false, 0, false},
      {"16k mono 10 ms noise", 16000, 1, 10, true, 100, false},
      {"8k mono 15 ms silence", 8000, 1, 15, false, 100, true},
      {"16k stereo 15 ms silence", 16000, 2, 15, false, 100, true},
      // 40 ms fit the 8 kHz scratch but are no length the detector takes.
      {"16k mono 40 ms silence", 16000, 1, 40, false, 100, true},
      // More than 40 ms do not fit the scratch: nothing reaches the detector.
      {"48k mono 50 ms silence", 48000, 1, 50, false, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexo::test::EngineLogCapture log;
    log.Clear();
    CAudioVad vad;
    const int samples = c.rate * c.ms / 1000;
    const std::vector<int16_t> mono =
        c.loud ? VadLoudNoise(samples) : std::vector<int16_t>(static_cast<size_t>(samples), 0);
    const std::vector<int16_t> frame = VadInterleaved(mono, c.channels);
    int previous = -1;
    EXPECT_EQ(vad.Process(frame.data(), static_cast<int>(frame.size() * 2), c.rate, c.channels,
                          &previous),
              c.expected);
    EXPECT_EQ(previous, 100);
    EXPECT_EQ(vad.last_result(), c.expected);
    EXPECT_EQ(log.Count("[WARN] vad -- process error: -1"), c.warns ? 1 : 0);
  }
}

TEST(AudioVadTest, ResetResultMakesTheNextPreviousValueVoice) {
  CAudioVad vad;
  const std::vector<int16_t> silence(160, 0);
  int previous = -1;
  ASSERT_EQ(vad.Process(silence.data(), 320, 16000, 1, &previous), 0);
  vad.Process(silence.data(), 320, 16000, 1, &previous);
  EXPECT_EQ(previous, 0);
  vad.ResetResult();
  vad.Process(silence.data(), 320, 16000, 1, &previous);
  EXPECT_EQ(previous, 100);
}

TEST(AudioVadTest, TheServicesDetectorAnswersOneForVoiceAndStartsAfresh) {
  std::unique_ptr<IAudioVad> vad(CreateAudioVad());
  ASSERT_NE(vad, nullptr);
  const std::vector<int16_t> silence(80, 0);
  const std::vector<int16_t> noise = VadLoudNoise(80);
  EXPECT_EQ(vad->Update(silence.data(), 160, 8000, 1), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(vad->Update(noise.data(), 160, 8000, 1), 1);
  // A refused frame counts as voice.
  EXPECT_EQ(vad->Update(silence.data(), 100, 8000, 1), 1);
  // After long speech the detector holds on to voice for a while...
  EXPECT_EQ(vad->Update(silence.data(), 160, 8000, 1), 1);
  // ...which a reset forgets.
  vad->Reset();
  EXPECT_EQ(static_cast<CAudioVad*>(vad.get())->last_result(), 100);
  EXPECT_EQ(vad->Update(silence.data(), 160, 8000, 1), 0);
}

}  // namespace
}  // namespace AVE
