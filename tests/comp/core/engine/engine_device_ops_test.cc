// Device, level, spectrum, recording, player and investigator operations of
// the engine: what reaches the device through the proxy, the level scale,
// the first-use switches of the voice detectors and spectrum analysers, the
// muxer status, and the limit of five network-quality investigators.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "comp/core/engine/engine_ops_fixture.h"

namespace AVE {
namespace {

using engine_test::EngineHolder;
using engine_test::EngineOpsTest;
using engine_test::LinesWith;
using engine_test::OpsDevice;

using DeviceOpsTest = EngineOpsTest;

std::vector<int16_t> FullScale(int samples) {
  std::vector<int16_t> out(static_cast<size_t>(samples), 0);
  out[samples / 2] = -32767;
  return out;
}

// FullScale returns a block that is silent except for one sample of magnitude 32767, so the level
// reflects the peak alone; the length arguments of Encode and Decode are twice the sample count
// (480 samples, 960), the byte size of the int16 block.
TEST_F(DeviceOpsTest, LevelsScaleTheRawPeakToAHundred) {
  Start();
  const std::vector<int16_t> block = FullScale(480);
  e()->encoder().Encode(block.data(), 960, 48000, 1);
  e()->play_channel(2)->jitter.Decode(block.data(), 960);
  EXPECT_NEAR(e()->GetCaptureSoundLevel(), 99.94f, 0.01f);
  EXPECT_NEAR(e()->GetRndSoundLevel(2), 99.94f, 0.01f);
  // Play channel 0 never received samples, so its level stays zero, which separates an idle
  // channel from a bad index.
  EXPECT_EQ(e()->GetRndSoundLevel(0), 0.0f);
  // Each bad index makes two calls and so logs two lines, both under the GetRndSoundLevel name;
  // the WithVAD call writes nothing, and the -5 sentinels prove both outputs are untouched.
  for (int bad : {-1, 7}) {
    EXPECT_EQ(e()->GetRndSoundLevel(bad), 0.0f);
    float level = -5;
    int state = -5;
    e()->GetRndSoundLevelWithVAD(bad, &level, &state);
    EXPECT_EQ(level, -5);
    EXPECT_EQ(state, -5);
  }
  EXPECT_EQ(log_.Count("[ERROR] engine -- GetRndSoundLevel index[-1] out of range"), 2);
  EXPECT_EQ(log_.Count("[ERROR] engine -- GetRndSoundLevel index[7] out of range"), 2);
}

// The first WithVAD call on a detector switches it to vad_mode3 and reports voice (1); the next
// call reads the real state set to 0 beforehand.
TEST_F(DeviceOpsTest, TheFirstLevelWithVadCallSwitchesTheDetectorAndReadsVoice) {
  e()->encoder().SetVadState(0);
  e()->play_channel(1)->jitter.SetVadState(0);
  float level = -1;
  int state = -1;
  e()->GetCaptureSoundLevelWithVAD(&level, &state);
  EXPECT_EQ(state, 1);
  EXPECT_TRUE(e()->encoder().vad_mode3());
  e()->GetCaptureSoundLevelWithVAD(&level, &state);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(level, 0.0f);
  // Play channel 1's detector switches on its own first call; channel 0 was never asked, so it
  // stays off, and each enable line is logged once.
  e()->GetRndSoundLevelWithVAD(1, &level, &state);
  EXPECT_EQ(state, 1);
  e()->GetRndSoundLevelWithVAD(1, &level, &state);
  EXPECT_EQ(state, 0);
  EXPECT_TRUE(e()->play_channel(1)->jitter.vad_mode3());
  EXPECT_FALSE(e()->play_channel(0)->jitter.vad_mode3());
  EXPECT_EQ(log_.Count("[INFO] enc -- enable GetCapSoundLevelwithVAD!"), 1);
  EXPECT_EQ(log_.Count("[INFO] jitter -- enable GetRndSoundLevelwithVAD!"), 1);
}

// The states sit in the prep settings, but a getter returns -1 until its monitor is enabled; after
// enabling, the stored 1 and 0 come through.
TEST_F(DeviceOpsTest, MicrophoneVadStatesReadMinusOneWhileTheirMonitorIsOff) {
  e()->prep().settings().mic_vad_state = 1;
  e()->prep().settings().external_vad_state = 0;
  int mic = 5;
  int external = 5;
  e()->GetMicVADState(&mic);
  e()->GetExternalAudioVADState(&external);
  EXPECT_EQ(mic, -1);
  EXPECT_EQ(external, -1);
  e()->EnableMicVADStateMonitor(true, 100);
  e()->EnableExternalAudioVADStateMonitor(true, 200);
  e()->GetMicVADState(&mic);
  e()->GetExternalAudioVADState(&external);
  EXPECT_EQ(mic, 1);
  EXPECT_EQ(external, 0);
}

// The tone is 1000 Hz at 16000 Hz with amplitude 12000; 160 samples is 10 ms, passed as 320 bytes.
TEST_F(DeviceOpsTest, SpectraComeFromTheEncoderAndTheChannelsJitter) {
  std::vector<int16_t> tone(160);
  for (int i = 0; i < 160; ++i) {
    tone[i] = static_cast<int16_t>(12000 * std::sin(2 * 3.14159265358979 * 1000 * i / 16000));
  }
  std::vector<float> out(64, 0.0f);
  int count = 0;
  // The analysers are made on first use and see the samples after that.
  ASSERT_EQ(e()->GetCaptureFreqSpectrum(out.data(), 64, &count), 0);
  ASSERT_EQ(e()->GetFreqSpectrum(3, out.data(), 64, &count), 0);
  e()->encoder().Encode(tone.data(), 320, 16000, 1);
  e()->play_channel(3)->jitter.Decode(tone.data(), 320);
  // Both analysers were made by the calls above, so this block is the first they see; the encoder
  // and channel 3 get the same samples and must peak at the same bin.
  ASSERT_EQ(e()->GetCaptureFreqSpectrum(out.data(), 64, &count), 0);
  EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), 7);
  ASSERT_EQ(e()->GetFreqSpectrum(3, out.data(), 64, &count), 0);
  EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), 7);
  EXPECT_EQ(log_.Count("[INFO] prep -- enable GetFreqSpectrum!"), 1);
  EXPECT_EQ(log_.Count("[INFO] Jitter -- enable GetFreqSpectrum!"), 1);
  // A 63-entry buffer is refused with -2, and count reports the 64 entries needed.
  count = 0;
  EXPECT_EQ(e()->GetFreqSpectrum(3, out.data(), 63, &count), -2);
  EXPECT_EQ(count, 64);
  EXPECT_EQ(e()->GetFreqSpectrum(7, out.data(), 64, &count), -1);
  EXPECT_EQ(log_.Count("[ERROR] engine -- GetFreqSpectrum index[7] out of range"), 1);
}

TEST_F(DeviceOpsTest, DeviceCallsReachTheDeviceThroughTheProxy) {
  Start();
  // Bits 2 and 3 address the device; without them nothing is paused.
  EXPECT_EQ(e()->PauseModule(1), -1);
  // The refused calls still log, which is why the PauseModule:1 line appears once and two
  // ResumeModule lines appear.
  EXPECT_EQ(e()->ResumeModule(2), -1);
  EXPECT_EQ(e()->PauseModule(4), 0);
  EXPECT_EQ(e()->ResumeModule(8), 0);
  // States 0 and 1 stay, others 3; device kinds 0 and 1 stay, others 2.
  e()->OnAudioDevStateChanged(1, "mic-1", 1);
  // Traced: state 7 becomes 3 and kind 5 becomes 2, giving State(3,spk-2,2); for the defaults, 0
  // stays and 4 becomes 3.
  e()->OnAudioDevStateChanged(7, "spk-2", 5);
  e()->OnAudioDefaultDevStateChanged(0, "x", 2);
  e()->OnAudioDefaultDevStateChanged(4, "x", 9);
  // A wait on the proxy's queue lets the posted calls run.
  char* id = nullptr;
  e()->GetCurrentAudioDevice(0, &id);
  // The device id comes back in memory the caller owns and releases with free.
  std::free(id);
  EXPECT_EQ(OpsDevice::Calls(), (std::vector<std::string>{"Pause", "Resume", "State(1,mic-1,1)",
                                                          "State(3,spk-2,2)", "Default(0)",
                                                          "Default(3)"}));
  EXPECT_EQ(log_.Count("[Info] engine -- PauseModule:1."), 1);
  EXPECT_EQ(log_.Count("[Info] engine -- ResumeModule"), 2);
}

// Types 0 and 1 are accepted and type 2 is refused, yet all three are logged; an empty id is
// logged as NULL.
TEST_F(DeviceOpsTest, SetAudioDeviceTakesCaptureAndRenderOnly) {
  EXPECT_EQ(e()->SetAudioDevice(1, "mic-9"), 0);
  EXPECT_EQ(e()->SetAudioDevice(0, ""), 0);
  EXPECT_EQ(e()->SetAudioDevice(2, "x"), -1);
  EXPECT_EQ(log_.Count("[Info] engine -- set audio device:1 id:mic-9."), 1);
  EXPECT_EQ(log_.Count("[Info] engine -- set audio device:0 id:NULL."), 1);
  EXPECT_EQ(log_.Count("[Info] engine -- set audio device:2 id:x."), 1);
}

TEST_F(DeviceOpsTest, VolumesAndMutesReachTheirModules) {
  EXPECT_EQ(e()->SetPlayVolume(150, 2), 0);
  EXPECT_EQ(e()->mixer().input(2)->volume, 150);
  // Index 99 names no mixer input, so the volume is refused.
  EXPECT_EQ(e()->SetPlayVolume(50, 99), -1);
  // A shift of 900 comes out as 500 in the aux settings, so larger values are capped there.
  e()->SetAudioCaptureShiftOnMix(900);
  EXPECT_EQ(e()->aux().settings().capture_delay_ms, 500);
  e()->SetSystemPlayoutVolume(200);
  EXPECT_EQ(e()->recorder().sys_playout_gain(), 32608);
  e()->SetMixEnginePlayoutVolume(0);
  EXPECT_EQ(e()->encoder().settings().engine_playout_gain, 0);
  // EnableSpk(false) turns off the mixer's speaker flag, and EnableMic(false) sets mic_muted and
  // logs MuteMic 1: the argument is inverted.
  e()->EnableSpk(false);
  EXPECT_FALSE(e()->mixer().speaker());
  e()->EnableMic(false);
  EXPECT_TRUE(e()->prep().settings().mic_muted);
  EXPECT_EQ(log_.Count("[INFO] engine -- MuteMic 1."), 1);
  // Muting publish channel 1 reaches both its encoder and its sink; index 3 is past the default
  // three publish channels and fails.
  EXPECT_EQ(e()->MuteAudioPublish(true, 1, 0), 0);
  EXPECT_TRUE(e()->publish_channel(1)->encoder->settings().mute);
  EXPECT_TRUE(e()->publish_channel(1)->sink.settings().mute);
  EXPECT_EQ(log_.Count("[INFO] aenc -- mute stream 1 channel index:1."), 1);
  EXPECT_EQ(e()->MuteAudioPublish(true, 3, 0), -1);
  e()->MixSysPlayoutWithProperty(true, 7);
  EXPECT_EQ(log_.Count("[Info] engine -- MixSysPlayoutWithProperty:1 prop:1"), 1);
}

// The status struct starts with sentinel values so a failed GetMuxerStatus can be seen to leave it
// untouched.
TEST_F(DeviceOpsTest, RecordingRunsOnTheChannelsSinkWhileStarted) {
  MuxerStatus status{"untouched", 1, 2};
  EXPECT_EQ(e()->StartMuxer(1, 2, "/tmp/a.flv", 0, 0, nullptr), -1);
  EXPECT_EQ(log_.Count("[WARNING] engine -- not started"), 1);
  Start();
  // Publish index 3 is out of range, and channel 1 has no muxer yet, so both calls fail.
  EXPECT_EQ(e()->StartMuxer(1, 2, "/tmp/a.flv", 3, 0, nullptr), -1);
  EXPECT_EQ(e()->GetMuxerStatus(&status, 1), -1);
  EXPECT_STREQ(status.path, "untouched");
  ASSERT_EQ(e()->StartMuxer(1, 2, "/tmp/a.flv", 1, 0, nullptr), 0);
  // The progress set on the sink is what GetMuxerStatus reads back and logs; the second StopMuxer
  // finds nothing running and fails.
  e()->publish_channel(1)->sink.SetMuxerProgress(1500, 4096);
  ASSERT_EQ(e()->GetMuxerStatus(&status, 1), 0);
  EXPECT_STREQ(status.path, "/tmp/a.flv");
  EXPECT_EQ(status.time_ms, 1500);
  EXPECT_EQ(status.file_size, 4096);
  EXPECT_EQ(e()->StopMuxer(1), 0);
  EXPECT_EQ(e()->StopMuxer(1), -1);
  EXPECT_EQ(log_.Count("[Info] engine -- StartMuxer, stream:1, type:2, publish index:1, "
                       "path:/tmp/a.flv."),
            1);
  EXPECT_EQ(log_.Count("[Info] engine -- muxer stat.Time:1500ms, FileSize:4096, path:/tmp/a.flv."),
            1);
}

// Releasing a player does not create the play mixer; only GetMediaPlayer does, even when it
// returns null.
TEST_F(DeviceOpsTest, PlayersComeFromThePlayMixerMadeOnFirstUse) {
  EXPECT_EQ(e()->play_mixer(), nullptr);
  e()->ReleaseMediaPlayer(0);
  EXPECT_EQ(e()->play_mixer(), nullptr);
  // This build's play mixer has no player: null stays null.
  EXPECT_EQ(e()->GetMediaPlayer(1, 0), nullptr);
  ASSERT_NE(e()->play_mixer(), nullptr);
  EXPECT_FALSE(e()->aux().settings().media_player_audio);
  // GetAudioEffectPlayer turns on media_player_audio in the aux settings.
  e()->GetAudioEffectPlayer();
  EXPECT_TRUE(e()->aux().settings().media_player_audio);
  const void* list = nullptr;
  int count = -1;
  // The codec list pointer is filled even though it holds no entries.
  EXPECT_EQ(e()->GetVideoCodecCapabilityList(&list, &count, true), 0);
  EXPECT_NE(list, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(DeviceOpsTest, AtMostFiveInvestigatorsRun) {
  Start();
  // No running sink or source: refused without taking a place.
  EXPECT_EQ(e()->StartPublishNetQualityInvestigator(1, 2, 3, 0), -1);
  EXPECT_EQ(e()->StartPlayNetQualityInvestigator(1, 2, 3, 0), -1);
  EXPECT_EQ(e()->active_investigators(), 0);
  ASSERT_EQ(StartPublish(0), 0);
  ASSERT_EQ(StartPlay(0), 0);
  // Stopping a play investigator when none runs fails.
  EXPECT_EQ(e()->StopPlayNetQualityInvestigator(0, 0, 0), -1);
  // Publish and play investigators share one limit: three plus two fill the five places, and a
  // sixth of either kind fails and logs the limit line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e()->StartPublishNetQualityInvestigator(1, 2, 3, 0), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(e()->StartPlayNetQualityInvestigator(1, 2, 3, 0), 0);
  EXPECT_EQ(e()->StartPublishNetQualityInvestigator(1, 2, 3, 0), -1);
  EXPECT_EQ(e()->StartPlayNetQualityInvestigator(1, 2, 3, 0), -1);
  EXPECT_EQ(log_.Count("[Error] engine -- reach max net quality investigator cnt, active cnt:5"), 2);
  // Stopping does not give a place back: the election-end events do.
  EXPECT_EQ(e()->StopPublishNetQualityInvestigator(0, 0, 0), 0);
  EXPECT_EQ(e()->active_investigators(), 5);
  // A start with a last argument of 9 is also refused while five places are held.
  EXPECT_EQ(e()->StartPublishNetQualityInvestigator(1, 2, 3, 9), -1);
}

// Eight threads spin until go is set so their starts overlap; exactly five must succeed, and five
// rounds on fresh engines make an overshoot more likely to show.
TEST(InvestigatorRaceTest, RacingStartsNeverPassTheLimit) {
  device_test::InstalledMemoryBackend backend;
  for (int round = 0; round < 5; ++round) {
    EngineHolder engine;
    ASSERT_EQ(engine->Init(), 0);
    ASSERT_EQ(engine->Start(0), 0);
    ASSERT_EQ(engine->StartPublish("avertp://h/a/s", "s", nullptr, nullptr, 0, false, 0, nullptr),
              0);
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (engine->StartPublishNetQualityInvestigator(1, 2, 3, 0) == 0) started.fetch_add(1);
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(started.load(), 5);
    EXPECT_EQ(engine->active_investigators(), 5);
  }
}

}  // namespace
}  // namespace AVE
