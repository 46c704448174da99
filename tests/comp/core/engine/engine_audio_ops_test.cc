// The audio setters: what reaches the pre-processing module, the encoders,
// the publish sinks, the play sources, the jitters and the mixer, with the
// engine's own translations (codec ids, equaliser bands, focus inputs, key
// lengths, echo taps) and spatial audio's gains and angles.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comp/core/engine/engine_test_util.h"
#include "comp/core/engine_config.h"

namespace AVE {
namespace {

using device_test::InstalledMemoryBackend;
using engine_test::EngineHolder;
using engine_test::EngineLogCapture;
using engine_test::LinesWith;

// A created engine (7 play channels, 3 publish channels, 8 mixer inputs).
class AudioOpsTest : public ::testing::Test {
 protected:
  // Every test relies on the holder having built an engine; the assertion stops here instead of
  // dereferencing a null engine in a test body.
  void SetUp() override { ASSERT_NE(engine_.get(), nullptr); }
  // Init must come before Start. Tests that need started publish or play channels call this first,
  // while the others exercise the setters on a created but unstarted engine.
  void StartEngine() {
    ASSERT_EQ(engine_->Init(), 0);
    ASSERT_EQ(engine_->Start(0), 0);
  }
  // Starts play channel index with a fixed URL and stream name and returns the engine's code, so
  // callers can assert 0. A valid index is below the 7 play channels.
  int StartPlay(int index) {
    return engine_->StartPlay("rtmp://host/app/s", index, "s", 1, "n", nullptr, 0, false, 0, 0, "");
  }
  // Starts publish channel index (0 to 2), making its sink the running one that the setters
  // notify; the other publish channels keep only their settings.
  int StartPublish(unsigned index) {
    return engine_->StartPublish("avertp://host/app/s", "s", nullptr, nullptr, 0, false, index,
                                 nullptr);
  }
  // These return references into live engine objects, so a read after a call sees exactly what
  // that call stored.
  CPrep::Settings& Prep() { return engine_->prep().settings(); }
  CNetSinkProxy& Sink(unsigned index) { return engine_->publish_channel(index)->sink; }
  CNetSrcProxy& Source(unsigned index) { return engine_->play_channel(index)->source; }
  CMix::Input& MixInput(int index) { return *engine_->mixer().input(index); }

  // Declared before engine_, so it is constructed before the engine is built and destroyed after
  // it.
  InstalledMemoryBackend backend_;
  EngineHolder engine_;
};

TEST_F(AudioOpsTest, PreProcessingSettersLogAndStore) {
  // One row per setter: the exact Info line it must log, the call itself, a predicate over what it
  // stored, and the expected return code.
  struct Case {
    const char* line;
    std::function<int()> call;
    std::function<bool()> stored;
    int result;
  };
  // Order matters here: the refused AEC and noise modes check that the previously accepted value
  // (2 and 1) survives, so those rows must follow the ones that accept.
  const std::vector<Case> cases = {
      {"[Info] engine -- enable AEC: 1\n", [&] { return engine_->EnableAEC(true); },
       [&] { return Prep().aec; }, 0},
      {"[Info] engine -- set Aec mode: 2\n", [&] { return engine_->SetAECMode(2); },
       [&] { return Prep().aec_mode == 2; }, 0},
      {"[Info] engine -- set Aec mode: 3\n", [&] { return engine_->SetAECMode(3); },
       [&] { return Prep().aec_mode == 2; }, -1},
      {"[Info] engine -- set Aec mode: -1\n", [&] { return engine_->SetAECMode(-1); },
       [&] { return Prep().aec_mode == 2; }, -1},
      {"[Info] engine -- enable ns: 1\n", [&] { return engine_->EnableNoiseSuppress(true); },
       [&] { return Prep().ns; }, 0},
      {"[Info] engine -- set ns mode: 1\n", [&] { return engine_->SetNoiseSuppressMode(1); },
       [&] { return Prep().ns_mode == 1; }, 0},
      {"[Info] engine -- set ns mode: 5\n", [&] { return engine_->SetNoiseSuppressMode(5); },
       [&] { return Prep().ns_mode == 1; }, -1},
      {"[Info] engine -- enable agc: 0\n", [&] { return engine_->EnableAGC(false); },
       [&] { return !engine_->prep().agc(); }, 0},
      {"[Info] engine -- enable VAD:1\n", [&] { return engine_->EnableVAD(true); },
       [&] { return Prep().vad; }, 0},
      {"[Info] engine -- enable TransientNS:1\n", [&] { return engine_->EnableTransientNS(true); },
       [&] { return Prep().transient_ns; }, 0},
      {"[Info] engine -- enable Reverb: 1, mode=3\n",
       [&] { return engine_->EnableReverb(true, 3); },
       [&] { return Prep().reverb && Prep().reverb_mode == 3; }, 0},
      {"[Info] engine -- Old Set Reverb Param: room_size=0.500000, dry_wet_ratio=0.250000\n",
       [&] { return engine_->SetReverbParam(0.5f, 0.25f); },
       [&] { return Prep().reverb_config[0] == 0.5f && Prep().reverb_config[1] == 0.25f; }, 0},
      {"[Info] engine -- Set Key Shift value:[-2.500000]\n",
       [&] { return engine_->SetKeyShift(-2.5f); }, [&] { return Prep().key_shift == -2.5f; }, 0},
      {"[Info] engine -- Set Mic Key Shift value:[3.000000], delay mode:[1] force to MODE_VOICE\n",
       [&] { return engine_->SetMicKeyShift(3.0f, 1); },
       [&] { return Prep().mic_key_shift == 3.0f && Prep().mic_key_shift_mode == 1; }, 0},
      {"[Info] engine -- Set pitch correct, enable:1, mode:[2], tonal:[7]\n",
       [&] { return engine_->SetPitchCorrect(true, 2, 7); },
       [&] { return Prep().pitch_correct && Prep().pitch_mode == 2 && Prep().pitch_tonality == 7; },
       0},
      {"[Info] engine -- enable virtual stereo All round! enable:1\n",
       [&] { return engine_->EnableVirtualStereoAllRound(true); },
       [&] { return Prep().virtual_stereo_all_round; }, 0},
      {"[Info] engine -- enable virtual stereo with hAngle[45], enable:1\n",
       [&] { return engine_->EnableVirtualStereo(true, 45); },
       [&] { return Prep().virtual_stereo && Prep().virtual_stereo_angle == 45; }, 0},
      {"[Info] engine -- enable dynamic 3D stereo frome hAngle[10] to [170], enable:1\n",
       [&] { return engine_->EnableDynamic3DStereo(true, 10, 170); },
       [&] {
         return Prep().dynamic_3d && Prep().dynamic_3d_from == 10 && Prep().dynamic_3d_to == 170;
       },
       0},
      {"[Info] engine -- enable dtx:1\n", [&] { return engine_->EnableDTX(true); },
       [&] { return engine_->encoder().settings().dtx; }, 0},
  };
  // Each row gets a fresh capture, so the line comparison sees only that call's output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EngineLogCapture log;
    // Refused rows return -1 yet still log their line, and their stored predicate then checks that
    // the old value was kept.
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(c.stored());
    // Exactly one Info line per call: a setter logs once whether it accepts or refuses.
    EXPECT_EQ(LinesWith(log, "[Info] engine -- "), std::vector<std::string>{c.line});
  }
}

TEST_F(AudioOpsTest, EqualiserBandMapping) {
  // index is the caller's combined band index; band and bands are what the engine logs and stores
  // after splitting it; result is the return code.
  struct Case {
    int index;
    int band;
    int bands;
    int result;
  };
  // The index picks both the equaliser size and the band: 0 to 9 is band index of 10, 10 to 29 is
  // band index-10 of 20, and 30 to 59 is band index-30 of 30. For example, 35 gives band 5 of 30
  // and 29 gives band 19 of 20; 60 and -1 are refused.
  const std::vector<Case> cases = {
      {35, 5, 30, 0}, {9, 9, 10, 0},   {0, 0, 10, 0},    {10, 0, 20, 0},   {29, 19, 20, 0},
      {30, 0, 30, 0}, {59, 29, 30, 0}, {60, 30, 30, -1}, {-1, -1, 10, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Reset before each call, so a refused index can be seen leaving the band count at 0 rather
    // than inheriting the previous row's value.
    Prep().equaliser_bands = 0;
    EngineLogCapture log;
    EXPECT_EQ(engine_->SetAudioEqualizerGain(1.5f, c.index), c.result);
    const std::string line = "[Info] engine -- Set band index: " + std::to_string(c.band) +
                             ", eq gain:[1.500000], bands:" + std::to_string(c.bands) + "\n";
    // Refused indices still log the line, with the band the split produced (30 for 60, -1 for -1).
    EXPECT_EQ(LinesWith(log, "Set band index"), std::vector<std::string>{line});
    if (c.result == 0) {
      EXPECT_EQ(Prep().equaliser_bands, c.bands);
      EXPECT_EQ(Prep().equaliser_gains[c.band], 1.5f);
    } else {
      EXPECT_EQ(Prep().equaliser_bands, 0);
    }
  }
}

TEST_F(AudioOpsTest, ReverbConfigurationsRoundTrip) {
  // Four floats in field order: room size, dry/wet ratio, reverberance, damping, as the logged
  // line spells out.
  const ReverbConfig config{0.1f, 0.2f, 0.3f, 0.4f};
  EngineLogCapture log;
  ASSERT_EQ(engine_->SetReverbConfig(&config), 0);
  EXPECT_EQ(LinesWith(log, "Set Reverb Config"),
            std::vector<std::string>{"[Info] engine -- Set Reverb Config: room_size=0.100000, "
                                     "dry_wet_ratio=0.200000, reverberance=0.300000, "
                                     "damping=0.400000\n"});
  ReverbConfig back{};
  ASSERT_EQ(engine_->GetReverbParam(&back), 0);
  // Byte-for-byte comparison: the getter must hand back all four fields exactly as they were set.
  EXPECT_EQ(std::memcmp(&back, &config, sizeof back), 0);

  // Nine numeric fields and the wet-only flag; only the first (room_size) and the ninth
  // (stereo_width) are read back below.
  const AdvancedReverbConfig advanced{1, 2, 3, 4, 5, 6, 7, 8, 9, true};
  ASSERT_EQ(engine_->SetAdvancedReverbConfig(true, &advanced), 0);
  EXPECT_TRUE(Prep().advanced_reverb);
  AdvancedReverbConfig advanced_back{};
  ASSERT_EQ(engine_->GetReverbConfig(&advanced_back), 0);
  EXPECT_EQ(advanced_back.room_size, 1);
  EXPECT_EQ(advanced_back.stereo_width, 9);
  EXPECT_TRUE(advanced_back.wet_only);
  // The capture has run since the start of the test, so this counts the advanced setter's lines
  // across everything logged so far.
  EXPECT_EQ(LinesWith(log, "Set advanced Reverb Config").size(), 1u);
  // The getters fail only for no output.
  EXPECT_EQ(engine_->GetReverbParam(nullptr), -1);
  EXPECT_EQ(engine_->GetReverbConfig(nullptr), -1);
}

TEST_F(AudioOpsTest, ReverbEchoCopiesItsTapsAndRefusesCountsOutsideTheRecord) {
  // On the heap, exactly one record long: a copy past its seven taps would
  // be caught.
  auto echo = std::make_unique<ReverbEchoConfig>();
  // Only the first count taps should be taken; every slot is filled, so a copy beyond the count
  // would show up as a non-zero tap below.
  echo->count = 3;
  echo->in_gain = 0.5f;
  echo->out_gain = 0.7f;
  // Tap i gets delay 100·(i+1) and decay 0.1·(i+1), so tap 2 holds 300 and tap 6 holds 700, the
  // values checked below.
  for (int i = 0; i < 7; ++i) {
    echo->delays[i] = 100 * (i + 1);
    echo->decays[i] = 0.1f * static_cast<float>(i + 1);
  }
  ASSERT_EQ(engine_->SetReverbEchoConfig(echo.get()), 0);
  EXPECT_EQ(Prep().echo_count, 3);
  EXPECT_EQ(Prep().echo_in_gain, 0.5f);
  EXPECT_EQ(Prep().echo_delays[2], 300);
  EXPECT_EQ(Prep().echo_delays[3], 0);  // beyond the count: not copied
  EXPECT_EQ(Prep().echo_decays[3], 0.0f);

  echo->count = 7;
  // Seven, the full record, is accepted, and the last tap (700) is copied.
  ASSERT_EQ(engine_->SetReverbEchoConfig(echo.get()), 0);
  EXPECT_EQ(Prep().echo_delays[6], 700);

  // Counts above seven or below zero are refused. in_gain is set to 9 first, so any partial copy
  // before the check would show up as a changed gain.
  for (int count : {8, 100, -1}) {
    SCOPED_TRACE(count);
    echo->count = count;
    echo->in_gain = 9.0f;
    EngineLogCapture log;
    EXPECT_EQ(engine_->SetReverbEchoConfig(echo.get()), -1);
    // A refused call keeps the earlier state: count 7 and gain 0.5 from the last accepted call.
    EXPECT_EQ(Prep().echo_count, 7);
    EXPECT_EQ(Prep().echo_in_gain, 0.5f);
    // The setter logs its line even when it refuses.
    EXPECT_EQ(LinesWith(log, "Set Reverb Echo Config").size(), 1u);
  }

  // A count of 0 switches the echo off.
  echo->count = 0;
  echo->in_gain = 0.5f;
  EngineLogCapture log;
  // Count 0 is accepted and empties the taps: delays[0], which held 100, reads 0 afterwards.
  ASSERT_EQ(engine_->SetReverbEchoConfig(echo.get()), 0);
  EXPECT_EQ(Prep().echo_count, 0);
  EXPECT_EQ(Prep().echo_delays[0], 0);
  EXPECT_EQ(LinesWith(log, "Set Reverb Echo Config"),
            std::vector<std::string>{"[Info] engine -- Set Reverb Echo Config: delay num:0, in "
                                     "gain:0.500000, out gain:0.700000\n"});
}

TEST_F(AudioOpsTest, KeysAreKeptUpToTheirBufferAndLongerOnesRefused) {
  // Publish channel 1 and play channel 2 are started, so each key reaches a running sink or a
  // playing source whose handover counter can be checked.
  StartEngine();
  ASSERT_EQ(StartPublish(1), 0);
  ASSERT_EQ(StartPlay(2), 0);
  // A side bundles the key setter, a reader of the key it kept, a counter of keys handed to the
  // running sink or source, and its channel count for the range check.
  struct Side {
    const char* name;
    std::function<int(const unsigned char*, int, int)> set;
    std::function<std::string()> kept;
    std::function<int()> handovers;
    int channels;
  };
  const std::vector<Side> sides = {
      {"publish encrypt key",
       [&](const unsigned char* k, int bits, int i) {
         return engine_->SetPublishEncryptKey(k, bits, i);
       },
       [&] { return Sink(1).encrypt_key(); }, [&] { return Sink(1).running_sink().key_handovers; },
       3},
      {"play decrypt key",
       [&](const unsigned char* k, int bits, int i) {
         return engine_->UpdatePlayDecryptKey(k, bits, i);
       },
       [&] { return Source(2).decrypt_key(); }, [&] { return Source(2).key_handovers(); }, 7},
  };
  // The publish side uses channel 1 and the play side channel 2, the channels started above.
  const int index_of[] = {1, 2};
  for (size_t s = 0; s < sides.size(); ++s) {
    const Side& side = sides[s];
    const int index = index_of[s];
    SCOPED_TRACE(side.name);
    // Each key on the heap, exactly as long as its bits say.
    auto key32 = std::make_unique<unsigned char[]>(32);
    for (int i = 0; i < 32; ++i) key32[i] = static_cast<unsigned char>('a' + i % 26);
    // 256 bits is 32 bytes, the whole buffer: the key is kept in full and handed over once.
    ASSERT_EQ(side.set(key32.get(), 256, index), 0);
    EXPECT_EQ(side.kept(), std::string(reinterpret_cast<char*>(key32.get()), 32));
    EXPECT_EQ(side.handovers(), 1);
    // 12 bytes of a 100-bit length.
    ASSERT_EQ(side.set(key32.get(), 100, index), 0);
    EXPECT_EQ(side.kept().size(), 12u);

    // 33 bytes do not fit: refused, nothing copied, the old key stays.
    auto key33 = std::make_unique<unsigned char[]>(33);
    std::memset(key33.get(), 'z', 33);
    // 264 bits asks for 33 bytes, one more than fits, and 0x7ffffff8 bits asks for a huge length;
    // both return -1.
    EXPECT_EQ(side.set(key33.get(), 264, index), -1);
    EXPECT_EQ(side.set(key33.get(), 0x7ffffff8, index), -1);
    EXPECT_EQ(side.kept().size(), 12u);
    // Refused keys are not handed over: the count stays at 2, from the two accepted sets.
    EXPECT_EQ(side.handovers(), 2);

    // No key or no length clears it.
    ASSERT_EQ(side.set(key32.get(), 0, index), 0);
    EXPECT_TRUE(side.kept().empty());
    ASSERT_EQ(side.set(key32.get(), 128, index), 0);
    ASSERT_EQ(side.set(nullptr, 128, index), 0);
    EXPECT_TRUE(side.kept().empty());
    // A negative length is accepted as well.
    ASSERT_EQ(side.set(key32.get(), -8, index), 0);

    // Channel index checks.
    EXPECT_EQ(side.set(key32.get(), 128, -1), -1);
    EXPECT_EQ(side.set(key32.get(), 128, side.channels), -1);
  }
}

TEST_F(AudioOpsTest, CodecIdsAndChannelsReachEncodersAndSinks) {
  StartEngine();
  // Only publish channel 2 is running, so it alone has a running sink to be told of codec changes.
  ASSERT_EQ(StartPublish(2), 0);
  EngineLogCapture log;
  // Id 9 is unknown and falls back to HE-AAC, stored as codec 0. The channel argument of 5 is
  // stored as 2 in the encoders checked below.
  ASSERT_EQ(engine_->SetAudioCodecId(9, 5), 0);
  EXPECT_EQ(LinesWith(log, "SetAudioCodecId"),
            (std::vector<std::string>{
                "[Info] engine -- SetAudioCodecId:9\n",
                "[Info] engine -- SetAudioCodecId, unknown id(9) and alert to ENC_TYPE_HE_AAC\n"}));
  // Publish channels 0 and 1 take the fallback codec and 2 channels; channel 2, the running one,
  // keeps its encoder's single channel.
  for (unsigned k : {0u, 1u}) {
    const CEnc::Settings& enc = engine_->publish_channel(k)->encoder->settings();
    EXPECT_EQ(enc.codec, 0);
    EXPECT_EQ(enc.channels, 2);
  }
  // Channel 2's encoder is left alone; every sink takes the codec, the
  // running one is told.
  EXPECT_EQ(engine_->publish_channel(2)->encoder->settings().channels, 1);
  EXPECT_EQ(Sink(2).running_sink().codec, 0);
  // -1 is what a sink reads when it was never told, and channel 0 is not publishing.
  EXPECT_EQ(Sink(0).running_sink().codec, -1);

  // A known id passes through unchanged: 4 reaches the engine's encoder and every sink's settings,
  // and a channel count of 0 is stored as 1.
  ASSERT_EQ(engine_->SetAudioCodecId(4, 0), 0);
  EXPECT_EQ(engine_->encoder().settings().codec, 4);
  EXPECT_EQ(engine_->encoder().settings().channels, 1);
  for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(Sink(k).settings().codec_id, 4);
  EXPECT_EQ(Sink(2).running_sink().codec, 4);
  // The encoder counts a change only when something differs.
  const int changes = engine_->encoder().codec_changes();
  // The same id 4 with 1 channel, which the encoder already has, so no change is counted.
  ASSERT_EQ(engine_->SetAudioCodecId(4, 1), 0);
  EXPECT_EQ(engine_->encoder().codec_changes(), changes);

  log.Clear();
  // SetAudioCodec targets a single channel: only publish channel 2 takes the fallback codec 0,
  // with 2 channels for the 3 asked, while sink 1 keeps 4.
  ASSERT_EQ(engine_->SetAudioCodec(-2, 3, 2), 0);
  EXPECT_EQ(LinesWith(log, "SetAudioCodec"),
            (std::vector<std::string>{
                "[Info] engine -- SetAudioCodec:-2 chn:3 index:2\n",
                "[Info] engine -- SetAudioCodec, unknown id(-2) and alert to ENC_TYPE_HE_AAC\n"}));
  EXPECT_EQ(engine_->publish_channel(2)->encoder->settings().codec, 0);
  EXPECT_EQ(engine_->publish_channel(2)->encoder->settings().channels, 2);
  EXPECT_EQ(Sink(2).settings().codec_id, 0);
  EXPECT_EQ(Sink(1).settings().codec_id, 4);
  log.Clear();
  // Indices 3 and -1 are outside the three publish channels, so they are refused before anything
  // is logged.
  EXPECT_EQ(engine_->SetAudioCodec(5, 1, 3), -1);
  EXPECT_EQ(engine_->SetAudioCodec(5, 1, -1), -1);
  EXPECT_TRUE(LinesWith(log, "SetAudioCodec").empty());
}

TEST_F(AudioOpsTest, BitrateAboveSixtyFourKbitForcesOneFramePerPacket) {
  StartEngine();
  ASSERT_EQ(StartPublish(0), 0);
  // A frame count set on its own reaches both the sink settings and the running sink.
  ASSERT_EQ(engine_->SetAudioFramesPerPkt(3), 0);
  EXPECT_EQ(Sink(0).settings().frames_per_packet, 3);
  EXPECT_EQ(Sink(0).running_sink().frames_per_packet, 3);

  // 32000 is not above 64 kbit/s, so the frame count of 3 set above stays.
  ASSERT_EQ(engine_->SetAudioBitrate(32000, 0), 0);
  EXPECT_EQ(Sink(0).settings().frames_per_packet, 3);
  EXPECT_EQ(Sink(0).settings().bitrate, 32000);
  EXPECT_EQ(Sink(0).running_sink().bitrate, 32000);
  EXPECT_EQ(engine_->encoder().bitrate(), 32000);

  // 96000 is above 64 kbit/s, so frames per packet drop to 1 in both the settings and the running
  // sink, and the channel records the new bitrate.
  ASSERT_EQ(engine_->SetAudioBitrate(96000, 0), 0);
  EXPECT_EQ(Sink(0).settings().frames_per_packet, 1);
  EXPECT_EQ(Sink(0).running_sink().frames_per_packet, 1);
  EXPECT_EQ(Sink(0).running_sink().bitrate, 96000);
  EXPECT_EQ(engine_->publish_channel(0)->bitrate, 96000);

  // Channel 1 is not running: its settings change, nothing is told.
  ASSERT_EQ(engine_->SetAudioBitrate(128000, 1), 0);
  EXPECT_EQ(Sink(1).settings().frames_per_packet, 1);
  EXPECT_EQ(Sink(1).running_sink().bitrate, -1);
  // Index 3 is past the three publish channels.
  EXPECT_EQ(engine_->SetAudioBitrate(128000, 3), -1);
}

TEST_F(AudioOpsTest, PublishSinkSettings) {
  StartEngine();
  ASSERT_EQ(StartPublish(1), 0);
  const unsigned char data[] = {1, 2, 3};

  ASSERT_EQ(engine_->EnableBandwidthEst(false, 1), 0);
  EXPECT_TRUE(Sink(1).settings().bandwidth_estimation);
  // A flags argument of 15 is stored as 7, and channel 2, which was never started, still takes the
  // setting.
  ASSERT_EQ(engine_->EnableTrafficControl(true, 15, 2), 0);
  EXPECT_TRUE(Sink(2).settings().traffic_control);
  EXPECT_EQ(Sink(2).settings().traffic_control_flags, 7);
  ASSERT_EQ(engine_->EnableViewerTrafficControl(true, 2), 0);
  EXPECT_TRUE(Sink(2).settings().viewer_traffic_control);

  // The time offset reaches the pre-processing module for channel 0 only.
  ASSERT_EQ(engine_->SetPublishTimeOffset(7, 1), 0);
  EXPECT_TRUE(Sink(1).settings().publish_time_offset_set);
  EXPECT_EQ(Sink(1).settings().publish_time_offset, 7);
  EXPECT_FALSE(engine_->prep().publish_time_offset_set());
  ASSERT_EQ(engine_->SetPublishTimeOffset(3, 0), 0);
  EXPECT_TRUE(engine_->prep().publish_time_offset_set());

  // Only the low byte of the alignment value is kept: 258 is 0x102, stored as 2 in both the
  // settings and the running sink.
  ASSERT_EQ(engine_->SetStreamAlignmentProperty(258, 1, 99), 0);
  EXPECT_EQ(Sink(1).settings().stream_alignment, 2);
  EXPECT_EQ(Sink(1).running_sink().stream_alignment, 2);

  // The side-information flags always say audio only.
  ASSERT_EQ(engine_->SetMediaSideFlags(true, false, 1, 4, 5), 0);
  EXPECT_EQ(Sink(1).side_info_flag(0), 1);
  EXPECT_EQ(Sink(1).side_info_flag(1), 1);
  EXPECT_EQ(Sink(1).side_info_flag(2), 4);
  EXPECT_EQ(Sink(1).side_info_flag(3), 5);
  // Both senders pass the given byte count to the sink, so the stored side information is first 3
  // bytes and then 2.
  EXPECT_EQ(engine_->SendMediaSideInfo(data, 3, true, 1), 0);
  EXPECT_EQ(Sink(1).last_side_info(), "\x01\x02\x03");
  EXPECT_EQ(engine_->SendMediaSideInfoInnerDirectly(data, 2, 1), 0);
  EXPECT_EQ(Sink(1).last_side_info(), "\x01\x02");

  // Option and user data reach a running sink only.
  ASSERT_EQ(engine_->SetPublishStreamOption(6, 1), 0);
  ASSERT_EQ(engine_->SendPublishUserData(data, 3, 1), 0);
  EXPECT_EQ(Sink(1).running_sink().option, 6);
  EXPECT_EQ(Sink(1).running_sink().user_data, "\x01\x02\x03");
  // Channel 2 is not running, so the calls succeed but its running sink keeps its untouched
  // values: option -1 and empty user data.
  ASSERT_EQ(engine_->SetPublishStreamOption(6, 2), 0);
  ASSERT_EQ(engine_->SendPublishUserData(data, 3, 2), 0);
  EXPECT_EQ(Sink(2).running_sink().option, -1);
  EXPECT_TRUE(Sink(2).running_sink().user_data.empty());
}

TEST_F(AudioOpsTest, PublishIndexChecks) {
  const unsigned char data[] = {1};
  // Each publish-channel setter, wrapped so that the channel index is the only thing that varies.
  const std::vector<std::pair<const char*, std::function<int(int)>>> ops = {
      {"EnableBandwidthEst", [&](int i) { return engine_->EnableBandwidthEst(true, i); }},
      {"EnableTrafficControl", [&](int i) { return engine_->EnableTrafficControl(true, 1, i); }},
      {"EnableViewerTrafficControl",
       [&](int i) { return engine_->EnableViewerTrafficControl(true, i); }},
      {"SetPublishTimeOffset", [&](int i) { return engine_->SetPublishTimeOffset(1, i); }},
      {"SetStreamAlignmentProperty",
       [&](int i) { return engine_->SetStreamAlignmentProperty(1, i, 0); }},
      {"SetPublishStreamOption", [&](int i) { return engine_->SetPublishStreamOption(1, i); }},
      {"SendPublishUserData", [&](int i) { return engine_->SendPublishUserData(data, 1, i); }},
      {"SetMediaSideFlags", [&](int i) { return engine_->SetMediaSideFlags(true, true, i, 1, 1); }},
      {"SendMediaSideInfo", [&](int i) { return engine_->SendMediaSideInfo(data, 1, false, i); }},
      {"SendMediaSideInfoInnerDirectly",
       [&](int i) { return engine_->SendMediaSideInfoInnerDirectly(data, 1, i); }},
      {"SetAudioBitrate", [&](int i) { return engine_->SetAudioBitrate(1000, i); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EngineLogCapture log;
    // -1 and 3 lie outside the three publish channels: each is refused with -1 and logs no Info
    // line.
    EXPECT_EQ(op(-1), -1);
    EXPECT_EQ(op(3), -1);
    EXPECT_TRUE(LinesWith(log, "[Info] engine -- ").empty());
    // Channel 2 is valid even on an engine that has not been started.
    EXPECT_EQ(op(2), 0);
  }
}

TEST_F(AudioOpsTest, PlayChannelSwitches) {
  EngineLogCapture log;
  // Buffer limits go to the jitter clamped, keeping its delay-mode floor.
  engine_->play_channel(3)->jitter.SetDelayMode(CJitter::kHighDelay, 600);
  // -5 is clamped to 0 and 9000 to 4000 in the jitter, but the log keeps the numbers as they were
  // given.
  ASSERT_EQ(engine_->SetPlayBufferLimit(-5, 9000, 3), 0);
  EXPECT_EQ(engine_->play_channel(3)->jitter.min_ms(), 0);
  EXPECT_EQ(engine_->play_channel(3)->jitter.max_ms(), 4000);
  EXPECT_EQ(engine_->play_channel(3)->jitter.delay_floor(), 600);
  EXPECT_EQ(LinesWith(log, "play buffer limit"),
            std::vector<std::string>{"[Info] engine -- play buffer limit[-5-9000]\n"});
  // Channel 7 is past the seven play channels 0 to 6.
  EXPECT_EQ(engine_->SetPlayBufferLimit(0, 100, 7), -1);

  ASSERT_EQ(engine_->ActivateAudioPlayStream(6, false), 0);
  EXPECT_FALSE(Source(6).audio_receive());
  struct Layer {
    int given;
    int kept;
  };
  // Layers 0 and 1 are kept as given; anything else, here 2 or -1, is stored as 255.
  for (const Layer& l : std::vector<Layer>{{0, 0}, {1, 1}, {2, 255}, {-1, 255}}) {
    ASSERT_EQ(engine_->ActivateVideoPlayStream(1, true, l.given), 0);
    EXPECT_EQ(Source(1).video_layer(), l.kept);
  }
  log.Clear();
  EXPECT_EQ(engine_->ActivateAudioPlayStream(7, true), -1);
  EXPECT_EQ(engine_->ActivateVideoPlayStream(-1, true, 0), -1);
  // Each error line logs the index that was passed (7 and -1) in the place of the channel count.
  EXPECT_EQ(LinesWith(log, "engine -- Activate"),
            (std::vector<std::string>{
                "[Error] engine -- ActivateAudioPlayStream, play channels >= maxchannels(7).\n",
                "[Error] engine -- ActivateVideoPlayStream, play channels >= maxchannels(-1).\n"}));

  // One call sets the poster request on all seven play sources.
  ASSERT_EQ(engine_->EnableRequestPoster(true), 0);
  for (unsigned w = 0; w < 7; ++w) EXPECT_TRUE(Source(w).request_poster());

  // The event flag: only event 1001 sets the jitter's flag; disabling is a
  // no-op whatever the index.
  EXPECT_EQ(engine_->SetEventFlag(1001, 99, false), 0);
  // Any event other than 1001 is accepted but leaves the flag unset.
  EXPECT_EQ(engine_->SetEventFlag(1000, 2, true), 0);
  EXPECT_FALSE(engine_->play_channel(2)->jitter.event_flag());
  EXPECT_EQ(engine_->SetEventFlag(1001, 2, true), 0);
  EXPECT_TRUE(engine_->play_channel(2)->jitter.event_flag());
  log.Clear();
  // Enabling with index 7 is refused and logged as an error.
  EXPECT_EQ(engine_->SetEventFlag(1001, 7, true), -1);
  EXPECT_EQ(
      LinesWith(log, "set event flag"),
      std::vector<std::string>{"[ERROR] engine -- set event flag channel index is invalid.\n"});
}

TEST_F(AudioOpsTest, PlayVirtualStereoReachesEveryMixerInputIncludingTheAuxiliary) {
  // Index 7 is the eighth mixer input, beyond the seven play channels; it still takes the angle.
  ASSERT_EQ(engine_->EnablePlayVirtualStereo(true, 30, 7), 0);
  EXPECT_TRUE(MixInput(7).virtual_stereo);
  EXPECT_EQ(MixInput(7).angle, 30);
  EngineLogCapture log;
  // The eight mixer inputs run from 0 to 7, so 8 is refused. The engine logs its Info line before
  // the mixer logs the error.
  EXPECT_EQ(engine_->EnablePlayVirtualStereo(true, 30, 8), -1);
  // The filter "irtual" matches both the engine's "virtual" line and the mixer's "VirtualStereo"
  // line.
  EXPECT_EQ(LinesWith(log, "irtual"),
            (std::vector<std::string>{
                "[Info] engine -- enable Play virtual stereo[8] with hAngle[30], enable:1\n",
                "[ERROR] Mix set VirtualStereo error index:8 in [0, 7]\n"}));
}

TEST_F(AudioOpsTest, MixModeKeepsTheFocusInputsTheMixerHas) {
  struct Case {
    // mode and inputs are the call's arguments; focus and kept are the mixer's state afterwards;
    // line is the logged line, listing every given input.
    int mode;
    std::vector<int> inputs;
    int result;
    bool focus;
    std::vector<int> kept;
    const char* line;
  };
  // Rows run in order, each starting from the state the previous one left. Mode 1 keeps, in the
  // given order, only inputs the mixer has (0 to 7), so {7,-1,8,3} keeps {7,3}. Five inputs, or
  // mode 2, are refused and leave {7,3}. Mode 0 clears the focus and the list, and mode 1 with no
  // inputs focuses on none.
  const std::vector<Case> cases = {
      {1, {0, 9, 2}, 0, true, {0, 2}, "[Info] engine -- audio mix mode:1[0,9,2,]\n"},
      {1, {7, -1, 8, 3}, 0, true, {7, 3}, "[Info] engine -- audio mix mode:1[7,-1,8,3,]\n"},
      {1, {0, 1, 2, 3, 4}, -1, true, {7, 3}, "[Info] engine -- audio mix mode:1[0,1,2,3,4,]\n"},
      {2, {0}, -1, true, {7, 3}, "[Info] engine -- audio mix mode:2[0,]\n"},
      {0, {0, 1, 2, 3, 4, 5}, 0, false, {}, "[Info] engine -- audio mix mode:0[0,1,2,3,4,5,]\n"},
      {1, {}, 0, true, {}, "[Info] engine -- audio mix mode:1[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EngineLogCapture log;
    EXPECT_EQ(engine_->SetAudioMixMode(c.mode, c.inputs.data(), static_cast<int>(c.inputs.size())),
              c.result);
    EXPECT_EQ(LinesWith(log, "audio mix mode"), std::vector<std::string>{c.line});
    EXPECT_EQ(engine_->mixer().focus(), c.focus);
    EXPECT_EQ(engine_->mixer().focus_inputs(), c.kept);
  }
  // A null list with a non-zero count is accepted and leaves the focus list empty.
  EXPECT_EQ(engine_->SetAudioMixMode(1, nullptr, 3), 0);
  EXPECT_TRUE(engine_->mixer().focus_inputs().empty());
}

TEST_F(AudioOpsTest, PlayStreamAlignmentRunsOnTheTickWhileEnabled) {
  // TickAll drives the engine context once; alignment work happens only on these ticks.
  auto tick = [&] { CEngineContext::TickAll(&engine_->context()); };
  // A tick before alignment is enabled performs none.
  tick();
  EXPECT_EQ(engine_->play_channel(0)->jitter.alignments(), 0);
  EngineLogCapture log;
  ASSERT_EQ(engine_->SetPlayStreamsAlignmentProperty(true), 0);
  tick();
  tick();
  // Two ticks while enabled give each of the seven play jitters two contributions and two
  // alignments.
  for (unsigned w = 0; w < 7; ++w) {
    EXPECT_EQ(engine_->play_channel(w)->jitter.alignment_contributions(), 2);
    EXPECT_EQ(engine_->play_channel(w)->jitter.alignments(), 2);
  }
  ASSERT_EQ(engine_->SetPlayStreamsAlignmentProperty(false), 0);
  tick();
  // After disabling, a further tick adds nothing: the count stays at 2.
  EXPECT_EQ(engine_->play_channel(0)->jitter.alignments(), 2);
  EXPECT_EQ(LinesWith(log, "play streams alignment"),
            (std::vector<std::string>{"[Info] engine -- Enable play streams alignment.\n",
                                      "[Info] engine -- Disable play streams alignment.\n"}));
}

TEST_F(AudioOpsTest, UltraLowLatencyAndHardwareCodecSwitches) {
  // The config is a process-wide instance, so this test puts back what it changes.
  CEngineConfig* config = CEngineConfig::Instance();
  ASSERT_EQ(engine_->EnableUltraLowLatency(true), 0);
  EXPECT_TRUE(config->IsUltraLowLatency());
  // Not initialised: the jitters are left for Start.
  EXPECT_FALSE(engine_->play_channel(0)->jitter.ultra_low_latency());
  ASSERT_EQ(engine_->Init(), 0);
  // After Init, the same call reaches every play channel's jitter.
  ASSERT_EQ(engine_->EnableUltraLowLatency(true), 0);
  for (unsigned w = 0; w < 7; ++w)
    EXPECT_TRUE(engine_->play_channel(w)->jitter.ultra_low_latency());
  ASSERT_EQ(engine_->EnableUltraLowLatency(false), 0);
  EXPECT_FALSE(config->IsUltraLowLatency());
  EXPECT_FALSE(engine_->play_channel(6)->jitter.ultra_low_latency());
  // Resets the shared config, so later tests start with ultra-low latency off.
  config->SetUltraLowLatency(0);

  // Only the low byte of the flags counts.
  struct Case {
    int flags;
    const char* value;
  };
  for (const Case& c :
       std::vector<Case>{{1, "true"}, {0x100, "false"}, {0x180, "true"}, {0, "false"}}) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(engine_->EnableHardwareCodec(c.flags), 0);
    EXPECT_EQ(config->GetString("video_hw_encoder", ""), c.value);
    EXPECT_EQ(config->GetString("video_hw_decoder", ""), c.value);
  }
}

// Spatial audio: gains (Q13 in the mixer) and angles of playing channels.
class SpatialAudioTest : public AudioOpsTest {
 protected:
  // Every spatial test needs a started engine, so the base setup is followed by StartEngine.
  void SetUp() override {
    AudioOpsTest::SetUp();
    StartEngine();
  }
  // Sets the position of play channel index from x, y and z, asserting that the engine accepts it.
  void Place(int index, float x, float y, float z) {
    const float position[3] = {x, y, z};
    ASSERT_EQ(engine_->UpdatePosition(index, position), 0);
  }
};

TEST_F(SpatialAudioTest, DistanceAttenuationWithinTheRange) {
  // Flags 1 turn on distance attenuation without placing streams by angle.
  ASSERT_EQ(engine_->EnableSpatializer(1), 0);
  ASSERT_EQ(engine_->UpdateAudioRange(100.0f), 0);
  struct Case {
    float distance;
    int gain_q13;
  };
  // The expected gains fit 8191 × min(1, range/(10·d)), truncated: with range 100, distance 50
  // gives 1638, 20 gives 4095, and anything up to 10 gives full scale. At or beyond the range
  // (100, 150) the gain is 0. Each case uses its own channel, 0 to 5.
  const std::vector<Case> cases = {{5, 8191},  {9.9f, 8191}, {50, 1638},
                                   {20, 4095}, {100, 0},     {150, 0}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const int index = static_cast<int>(i);
    SCOPED_TRACE(cases[i].distance);
    // The channel must be playing for its position to reach the mixer input.
    ASSERT_EQ(StartPlay(index), 0);
    Place(index, 0, cases[i].distance, 0);
    EXPECT_EQ(MixInput(index).gain_q13, cases[i].gain_q13);
    // Attenuation alone places no stream by angle.
    EXPECT_FALSE(MixInput(index).virtual_stereo);
  }
}

TEST_F(SpatialAudioTest, AnglesAroundTheListener) {
  // Flags 2 place streams by angle without attenuation, so every gain stays at full scale, 8191.
  ASSERT_EQ(engine_->EnableSpatializer(2), 0);
  struct Case {
    float x, y, z;
    int angle;
  };
  // Angles turn from straight ahead on +y towards +x: +x is 90, -y 180, -x 270, and (1,1) 45. A
  // point on +z alone is expected at 90.
  const std::vector<Case> cases = {{1, 0, 0, 90},   {0, 1, 0, 0},  {-1, 0, 0, 270},
                                   {0, -1, 0, 180}, {1, 1, 0, 45}, {0, 0, 5, 90}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const int index = static_cast<int>(i);
    SCOPED_TRACE(index);
    ASSERT_EQ(StartPlay(index), 0);
    Place(index, cases[i].x, cases[i].y, cases[i].z);
    EXPECT_TRUE(MixInput(index).virtual_stereo);
    EXPECT_EQ(MixInput(index).angle, cases[i].angle);
    EXPECT_EQ(MixInput(index).gain_q13, 8191);
  }
  // The listener turns a quarter (its axes map x to y): the stream ahead
  // of it is now on its left.
  const float origin[3] = {0, 0, 0};
  // Nine floats of listener axes, three per row; every playing stream's angle is recomputed from
  // them.
  const float turned[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  ASSERT_EQ(engine_->UpdateSelfPosition(origin, turned), 0);
  // The stream at (0,1,0), straight ahead before the turn, now reads 270, and the one at (1,0,0)
  // reads 0.
  EXPECT_EQ(MixInput(1).angle, 270);
  EXPECT_EQ(MixInput(0).angle, 0);
}

TEST_F(SpatialAudioTest, OnlyPlayingChannelsAreMovedAndStartPlayPlacesTheStream) {
  // Flags 3 enable attenuation and angles together. By the fit above, range 10 keeps full gain
  // only up to distance 1.
  ASSERT_EQ(engine_->EnableSpatializer(3), 0);
  ASSERT_EQ(engine_->UpdateAudioRange(10.0f), 0);
  // Channel 4 is not playing yet, so its position is only stored.
  Place(4, 5, 0, 0);
  // Not playing: stored, not applied.
  EXPECT_FALSE(MixInput(4).virtual_stereo);
  EXPECT_EQ(MixInput(4).gain_q13, 8191);
  ASSERT_EQ(StartPlay(4), 0);
  EXPECT_TRUE(MixInput(4).virtual_stereo);
  EXPECT_EQ(MixInput(4).angle, 90);
  // StartPlay applies the stored position: 5 units along +x give angle 90 and a gain of 8191 ×
  // 10/(10·5), truncated to 1638.
  EXPECT_EQ(MixInput(4).gain_q13, 1638);
  // The listener walks up to the speaker.
  const float near[3] = {4.5f, 0, 0};
  // A null axes pointer moves the listener without turning it. At distance 0.5 the gain is back to
  // full and the angle is unchanged.
  ASSERT_EQ(engine_->UpdateSelfPosition(near, nullptr), 0);
  EXPECT_EQ(MixInput(4).gain_q13, 8191);
  EXPECT_EQ(MixInput(4).angle, 90);
}

TEST_F(SpatialAudioTest, SwitchingOffRestoresThePlainMixAndUpdatesNeedAState) {
  const float position[3] = {1, 2, 3};
  // With the spatializer off, every update is refused, and switching it off again still returns 0.
  EXPECT_EQ(engine_->UpdatePosition(0, position), -1);
  EXPECT_EQ(engine_->UpdateSelfPosition(position, nullptr), -1);
  EXPECT_EQ(engine_->UpdateAudioRange(5.0f), -1);
  EXPECT_EQ(engine_->EnableSpatializer(0), 0);
  EXPECT_FALSE(engine_->spatial_enabled());

  ASSERT_EQ(engine_->EnableSpatializer(3), 0);
  ASSERT_EQ(StartPlay(2), 0);
  ASSERT_EQ(engine_->UpdateAudioRange(1.0f), 0);
  // Range 1 and distance 50 put the stream beyond the range, so its gain is 0 while angle
  // placement stays on.
  Place(2, 0, 50, 0);
  EXPECT_EQ(MixInput(2).gain_q13, 0);
  EXPECT_TRUE(MixInput(2).virtual_stereo);
  // 7 and -1 lie outside the seven play channels.
  EXPECT_EQ(engine_->UpdatePosition(7, position), -1);
  EXPECT_EQ(engine_->UpdatePosition(-1, position), -1);

  // Flags without bit 1: streams go back to plain at once, state kept.
  ASSERT_EQ(engine_->EnableSpatializer(1), 0);
  EXPECT_TRUE(engine_->spatial_enabled());
  EXPECT_FALSE(MixInput(2).virtual_stereo);
  EXPECT_EQ(MixInput(2).angle, 90);
  EXPECT_EQ(MixInput(2).gain_q13, 8191);

  // Under flags 1 a position still applies attenuation: at 50, beyond range 1, the gain drops to 0
  // again.
  Place(2, 0, 50, 0);
  EXPECT_EQ(MixInput(2).gain_q13, 0);
  EngineLogCapture log;
  // Switching off restores full gain on the playing stream and logs a single line.
  ASSERT_EQ(engine_->EnableSpatializer(0), 0);
  EXPECT_FALSE(engine_->spatial_enabled());
  EXPECT_EQ(MixInput(2).gain_q13, 8191);
  EXPECT_EQ(LinesWith(log, "EnableSpatializer"),
            std::vector<std::string>{"[Info] engine -- EnableSpatializer:0\n"});
  // The auxiliary input is no play channel: left alone.
  EXPECT_EQ(MixInput(7).gain_q13, 8191);
}

}  // namespace
}  // namespace AVE
