// Application hooks and external audio paths: the play audio data path with
// its target format, the external processing setters' refusals, media side
// information in its two forms, publish channel 1 fed by the main channel,
// the external inputs the engine hands out, the record mask and the
// device-trace counters.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "comp/core/data_buffer.h"
#include "comp/core/engine/engine_ops_fixture.h"
#include "support/runtime_test_util.h"

namespace AVE {
namespace {

using engine_test::EngineOpsTest;
using engine_test::LinesWith;

using HooksTest = EngineOpsTest;

// What the plain-function callbacks received.
struct HookRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<AudioFrame> frames;
  const void* last_buffer = nullptr;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    frames.clear();
  }
};

HookRecord& Hooks() {
  static HookRecord* record = new HookRecord();
  return *record;
}

void OnAudioData(void* user, int index, const AudioFrame* frame) {
  std::lock_guard<std::mutex> lock(Hooks().mutex);
  Hooks().frames.push_back(*frame);
  Hooks().last_buffer = frame->buffer;
  Hooks().calls.push_back("data " + std::to_string(index) + " " +
                          std::to_string(reinterpret_cast<uintptr_t>(user)));
}

void OnSide1(int index, const unsigned char* data, int length) {
  Hooks().Add("side1 " + std::to_string(index) + " " + std::to_string(length) + " " +
              std::to_string(data[0]));
}

void OnSide2(int index, const unsigned char* payload, int length, uint32_t header) {
  char text[64];
  std::snprintf(text, sizeof(text), "side2 %d %d %08x %d", index, length, header,
                length > 0 ? payload[0] : -1);
  Hooks().Add(text);
}

void OnProcess(const AudioFrame*, AudioFrame*) { Hooks().Add("process"); }
void OnPostProcess(const char* stream, const AudioFrame*, AudioFrame*) {
  Hooks().Add(std::string("postp ") + (stream != nullptr ? stream : "null"));
}

// Output 0 of a device: the 16-bit samples of every data buffer.
struct CapturedAudio {
  std::mutex mutex;
  std::vector<int16_t> samples;
  int buffers = 0;

  ModulePort Port() {
    ModulePort port;
    port.data = {this, &CapturedAudio::OnData};
    return port;
  }
  static int OnData(void* self, CDataBufferImpl* buffer) {
    auto* c = static_cast<CapturedAudio*>(self);
    const auto* s = reinterpret_cast<const int16_t*>(buffer->data[0]);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->samples.insert(c->samples.end(), s, s + buffer->length[0] / 2);
    ++c->buffers;
    return 0;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
};

std::vector<int16_t> Ramp(int samples, int start) {
  std::vector<int16_t> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) out[i] = static_cast<int16_t>(start + i);
  return out;
}

// Each case gives the rate and channel count the application asks for, then the rate and channel
// count the frame arrives with. A 0 rate, or 0 channels, falls back to the stream's 48000 Hz or 2
// channels. Some requests are moved to another value: 22050 arrives as 44100, 3 channels as 1 and
// -1 channels as 1.
TEST_F(HooksTest, PlayAudioDataArrivesInTheFormatTheApplicationAsked) {
  Hooks().Clear();
  struct Case {
    int rate;
    int channels;
    int frame_rate;
    int frame_channels;
  };
  // Input: 10 ms of 48 kHz stereo.
  const Case cases[] = {
      {0, 0, 48000, 2},       {48000, 2, 48000, 2}, {16000, 1, 16000, 1}, {22050, 2, 44100, 2},
      {8000, 3, 44100, 1},    {32000, -1, 32000, 1}, {44100, 0, 44100, 2},
  };
  // 960 interleaved samples are 480 stereo frames, which is 10 ms at 48 kHz and 1920 bytes,
  // matching the length passed to the hook below.
  const std::vector<int16_t> block = Ramp(960, 0);
  // The hook is fetched once and kept across cases while the callback is replaced, so replacing
  // the callback changes what this same hook delivers.
  CMix::PlayAudioDataHook hook = e()->mixer().play_audio_data_hook();
  ASSERT_TRUE(hook.IsSet());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    Hooks().Clear();
    // The user pointer holds the plain integer 42 so that it shows up in the recorded call text as
    // "data 3 42".
    void* user = reinterpret_cast<void*>(uintptr_t{42});
    ASSERT_EQ(e()->SetAudioDataCallback(&OnAudioData, user, c.rate, c.channels), 0);
    hook.Call(3, block.data(), 1920, 48000, 2);
    // The lock is held while reading the frame, the call text and last_buffer, the same lock
    // OnAudioData writes them under.
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    ASSERT_EQ(Hooks().frames.size(), 1u);
    const AudioFrame& f = Hooks().frames[0];
    EXPECT_EQ(Hooks().calls[0], "data 3 42");
    EXPECT_EQ(f.frameType, 0x1001);
    EXPECT_EQ(f.sampleRate, c.frame_rate);
    EXPECT_EQ(f.channels, c.frame_channels);
    EXPECT_EQ(f.bytesPerSample, c.frame_channels * 2);
    // The expected length is 10 ms of the frame's format. For 16000 mono that is 160 * 1 * 2 = 320
    // bytes; for 44100 stereo it is 441 * 2 * 2 = 1764 bytes.
    EXPECT_EQ(f.bufferLength, c.frame_rate / 100 * c.frame_channels * 2);
    // The stream's own format passes its samples unchanged.
    EXPECT_EQ(Hooks().last_buffer == static_cast<const void*>(block.data()),
              c.frame_rate == 48000 && c.frame_channels == 2);
  }
  // The PCM hook counter went up once per Call, so 7 entries and 7 returns. Equal counts mean no
  // call was left inside the callback.
  const auto& count = e()->hook_count(CEngineImpl::kPcmHook);
  EXPECT_EQ(count.entered.load(), 7u);
  EXPECT_EQ(count.returned.load(), 7u);
  // Each SetAudioDataCallback call logs one info line, one per case.
  EXPECT_EQ(LinesWith(log_, "[Info] engine -- SetAudioDataCallback:").size(), 7u);
}

// The callback asks for 48 kHz stereo, so every 16 kHz mono block is scaled up by three in rate
// and two in channels before it is delivered.
TEST_F(HooksTest, PlayAudioDataThatWouldNotFitTheBufferIsRefused) {
  Hooks().Clear();
  ASSERT_EQ(e()->SetAudioDataCallback(&OnAudioData, nullptr, 48000, 2), 0);
  CMix::PlayAudioDataHook hook = e()->mixer().play_audio_data_hook();
  // The 480-sample ramp is enough for both calls: 960 bytes covers all of it and 640 bytes covers
  // the first 320 samples.
  const std::vector<int16_t> block = Ramp(480, 0);
  // 30 ms of 16 kHz mono would become 5760 bytes of 48 kHz stereo.
  hook.Call(0, block.data(), 960, 16000, 1);
  // 20 ms become 3840 bytes: they fit.
  hook.Call(0, block.data(), 640, 16000, 1);
  // Only the 20 ms call reached the application. The 30 ms call was dropped without invoking the
  // callback.
  ASSERT_EQ(Hooks().Calls().size(), 1u);
  EXPECT_EQ(Hooks().frames[0].bufferLength, 3840);
  // A cleared callback hears nothing.
  ASSERT_EQ(e()->SetAudioDataCallback(nullptr, nullptr, 0, 0), 0);
  // The same hook is called after clearing, and the count stays at the single earlier call.
  hook.Call(0, block.data(), 640, 16000, 1);
  EXPECT_EQ(Hooks().Calls().size(), 1u);
}

// Across these cases the sample count is accepted at 0 and from 80 to 3200, and rejected at 79 and
// 3201. A rate of 0 or 8000 passes, 22050 fails, and 3 channels fail.
TEST_F(HooksTest, ExternalProcessingFormatsAreCheckedBeforeStart) {
  struct Case {
    ProcessFormat format;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {{0, 48000, 2, 0}, 0, nullptr},
      {{0, 0, 0, 80}, 0, nullptr},
      {{0, 8000, 1, 3200}, 0, nullptr},
      {{0, 48000, 1, 79}, -1, "[ERROR] engine -- ExtAudioProcSet samples 79."},
      {{0, 48000, 1, 3201}, -1, "[ERROR] engine -- ExtAudioProcSet samples 3201."},
      {{0, 22050, 1, 0}, -1, "[ERROR] engine -- ExtAudioProcSet sample rate 22050"},
      {{0, 16000, 3, 0}, -1, "[ERROR] engine -- ExtAudioProcSet channel 3."},
  };
  for (const Case& c : cases) {
    log_.Clear();
    // All three setters apply the same check, which is why each rejected format's log line is
    // counted 3 times below.
    EXPECT_EQ(e()->SetAudioPrepCallback(&OnProcess, &c.format), c.result);
    EXPECT_EQ(e()->SetAudioPrepAfterLoopbackCallback(&OnProcess, &c.format), c.result);
    EXPECT_EQ(e()->SetAudioPostpCallback(&OnPostProcess, &c.format, nullptr), c.result);
    if (c.line != nullptr) {
      EXPECT_EQ(log_.Count(c.line), 3) << c.line;
      // The post-processing setter also logs its own failure line, once per rejected case.
      EXPECT_EQ(log_.Count("[ERROR] engine -- CPostpExternal set callback set error."), 1);
    }
  }
  // The second post-processing format is checked on its own.
  const ProcessFormat good{0, 48000, 2, 480};
  // 10 samples is below the 80 minimum, so the second format alone makes the call fail even though
  // the first one is valid.
  const ProcessFormat bad{0, 48000, 2, 10};
  EXPECT_EQ(e()->SetAudioPostpCallback(&OnPostProcess, &good, &bad), -1);
  EXPECT_EQ(log_.Count("[ERROR] engine -- CPostpExternal set callback set2 error."), 1);
  // The encoder-side stage takes 0 rates as 48000 and 0 channels as 1.
  const ProcessFormat zeros{0, 0, 0, 160};
  ASSERT_EQ(e()->SetAudioPrepAfterLoopbackCallback(&OnProcess, &zeros), 0);
  // The encoder settings store the format after the zero values have been replaced: 48000, 1 and
  // the given 160 samples.
  const CEnc::Settings& enc = e()->encoder().settings();
  EXPECT_TRUE(enc.external);
  EXPECT_EQ(enc.external_format[0], 48000);
  EXPECT_EQ(enc.external_format[1], 1);
  EXPECT_EQ(enc.external_format[2], 160);
  // Passing a null callback with a valid format still succeeds, and it turns the external stage
  // off.
  ASSERT_EQ(e()->SetAudioPrepAfterLoopbackCallback(nullptr, &zeros), 0);
  EXPECT_FALSE(e()->encoder().settings().external);
  // Once the engine has started, each setter returns -1 whatever the format and logs its own
  // refusal. The latency setter is refused too, even with a null callback.
  Start();
  log_.Clear();
  EXPECT_EQ(e()->SetAudioPrepCallback(&OnProcess, &good), -1);
  EXPECT_EQ(e()->SetAudioPrepAfterLoopbackCallback(&OnProcess, &good), -1);
  EXPECT_EQ(e()->SetAudioPostpCallback(&OnPostProcess, &good, nullptr), -1);
  EXPECT_EQ(e()->SetAudioDeviceLatencyCallback(nullptr), -1);
  EXPECT_EQ(log_.Count("[ERROR] engine -- CPrepExternal set callback after engine start."), 1);
  EXPECT_EQ(log_.Count("[ERROR] engine -- CEncpExternal set callback after engine start."), 1);
  EXPECT_EQ(log_.Count("[ERROR] engine -- CPostpExternal set callback after engine start"), 1);
  EXPECT_EQ(log_.Count("[ERROR] engine -- CAudioDeviceLatencyCallback set callback after engine "
                       "start."),
            1);
}

// Post-processing is on with a 480-sample 48 kHz mono format, so every frame below is 10 ms, or
// 960 bytes.
TEST_F(HooksTest, PostProcessingNamesTheStreamOrPlaysSilence) {
  Hooks().Clear();
  const ProcessFormat format{0, 48000, 1, 480};
  ASSERT_EQ(e()->SetAudioPostpCallback(&OnPostProcess, &format, nullptr), 0);
  CMix::PostpHook hook = e()->mixer().postp_hook();
  ASSERT_TRUE(hook.IsSet());
  std::vector<int16_t> in = Ramp(480, 1);
  // The output is filled with 7 so that the later all-zero check proves the hook wrote silence
  // over it.
  std::vector<int16_t> out(480, 7);
  AudioFrame in_frame{kFrameTypePcm, 480, 2, 1, 48000, 0.0, 0, 960,
                      reinterpret_cast<uint8_t*>(in.data())};
  AudioFrame out_frame{0, 0, 0, 0, 0, 0.0, 0, 0, reinterpret_cast<uint8_t*>(out.data())};
  // Index -1 has no channel, so the application gets a null stream name, which the hook records as
  // "null".
  hook.Call(-1, &in_frame, &out_frame);
  // Naming channel 2's stream is what lets the call with index 2 reach the application with "s2".
  e()->play_channel(2)->source.SetStreamName("s2");
  hook.Call(2, &in_frame, &out_frame);
  EXPECT_EQ(Hooks().Calls(), (std::vector<std::string>{"postp null", "postp s2"}));
  // No stream name: silence of the input's length, the application not called.
  hook.Call(1, &in_frame, &out_frame);
  EXPECT_EQ(Hooks().Calls().size(), 2u);
  // The silence matches the input: 960 bytes at 48000 Hz.
  EXPECT_EQ(out_frame.bufferLength, 960);
  EXPECT_EQ(out_frame.sampleRate, 48000);
  EXPECT_EQ(out, std::vector<int16_t>(480, 0));
  // A null callback also switches post-processing off everywhere.
  ASSERT_EQ(e()->EnableAudioPostp(true, -1), 0);
  ASSERT_EQ(e()->EnableAudioPostp(true, 2), 0);
  EXPECT_EQ(e()->EnableAudioPostp(true, 7), -1);
  EXPECT_EQ(log_.Count("[ERROR] engine -- CPostpExternal, index:7 > max playchannel(7)."), 1);
  // Clearing the callback switches off both the output stage and channel 2's input stage, which
  // were just turned on.
  ASSERT_EQ(e()->SetAudioPostpCallback(nullptr, &format, nullptr), 0);
  EXPECT_FALSE(e()->mixer().output_postp());
  EXPECT_FALSE(e()->mixer().input(2)->postp);
}

TEST_F(HooksTest, SideInformationTakesTheFirstFormOrSplitsOffTheHeader) {
  // The first four bytes act as the header in the second form. The bytes after them are the
  // payload, starting with 9.
  const unsigned char ten[10] = {0x01, 0x02, 0x03, 0x04, 9, 8, 7, 6, 5, 4};
  CVideoDecProxy::SideInfoHandler side = e()->play_channel(4)->vdec.side_info_handler();
  ASSERT_TRUE(side.IsSet());
  Hooks().Clear();
  side.Call(4, ten, 10);  // no callback: nothing
  e()->SetMediaSideCallback2(&OnSide2);
  // The 10 bytes split into a 6-byte payload and the header 0x01020304, so the four header bytes
  // are read most significant first.
  side.Call(4, ten, 10);
  // Exactly four bytes leave an empty payload. OnSide2 then records -1 instead of reading a
  // payload byte.
  side.Call(4, ten, 4);
  side.Call(4, ten, 3);  // shorter than the header: refused
  // Once the first form is set it is the one called, and it gets the whole buffer. Even the 3-byte
  // buffer that the second form refused reaches it.
  e()->SetMediaSideCallback(&OnSide1);
  side.Call(4, ten, 10);
  side.Call(4, ten, 3);
  EXPECT_EQ(Hooks().Calls(), (std::vector<std::string>{"side2 4 6 01020304 9",
                                                        "side2 4 0 01020304 -1", "side1 4 10 1",
                                                        "side1 4 3 1"}));
}

TEST_F(HooksTest, ChannelOneCopiesTheMainChannel) {
  // Aux source 0 makes publish channel 1's device copy the main channel instead of capturing its
  // own input.
  SetAudioSrcForAuxiliaryPublishChannel(0);
  CapturedAudio captured;
  const ModulePort port = captured.Port();
  // The capture port is attached to output 0 of channel 1's device before Start, so it sees every
  // copied buffer.
  e()->publish_channel(1)->proxy->Connect(0, &port);
  Start();
  EXPECT_EQ(log_.Count("[Info] engine -- device[1] be used for copying MIAN_PUBLISH_CHANNEL"), 1);
  EXPECT_EQ(log_.Count("[Info] engine -- device[0] be used for INNER_DEVICE"), 1);
  // Channel 1's input is taken by the copy.
  EXPECT_EQ(e()->GetIAudioDataInOutput(1), nullptr);
  // The auxiliary capture is not handed out either, and the engine logs why, once.
  EXPECT_EQ(e()->GetAudioCaptureForAuxiliaryPublishChannel(), nullptr);
  EXPECT_EQ(log_.Count("[INFO] engine -- GetAudioCaptureForAuxiliaryPublishChannel is NULL(1)."),
            1);
  // The publish is started and begun so the channel's device is running when the encoder feeds it.
  ASSERT_EQ(StartPublish(1), 0);
  PublishBegin(1);
  // A call that waits on channel 1's device queue: the device has started.
  DeviceFps fps{};
  e()->publish_channel(1)->proxy->GetCaptureFps(&fps);
  // Three 10 ms blocks of 16 kHz mono from the main encoder.
  std::vector<int16_t> all;
  // Each block is 160 samples, or 10 ms, of 16 kHz mono in 320 bytes. The ramps start at 0, 1000
  // and 2000, so every block is distinct.
  for (int b = 0; b < 3; ++b) {
    const std::vector<int16_t> block = Ramp(160, 1000 * b);
    all.insert(all.end(), block.begin(), block.end());
    e()->encoder().Encode(block.data(), 320, 16000, 1);
  }
  // Copies arrive on the device's thread, so the test polls under CapturedAudio's lock until all
  // 480 samples are in.
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return captured.Size() >= all.size(); }));
  std::lock_guard<std::mutex> lock(captured.mutex);
  // The samples match exactly and in order, with one buffer per encoded block, so the copy passes
  // the main channel's audio through unchanged.
  EXPECT_EQ(captured.samples, all);
  EXPECT_EQ(captured.buffers, 3);
}

// Index 0 is handed out only with the external device flag. Index 1 is handed out when its aux
// source is -1 or 5, and withheld for 0 or 2. Index 2 is handed out; 3 and -1 never are.
TEST_F(HooksTest, ExternalInputsFollowTheSourcesOfTheChannels) {
  struct Case {
    bool external;
    int aux_source;
    int index;
    bool given;
  };
  const Case cases[] = {
      {false, -1, 0, false}, {true, -1, 0, true},  {false, -1, 1, true}, {false, 0, 1, false},
      {false, 2, 1, false},  {false, 5, 1, true},  {false, -1, 2, true}, {false, -1, 3, false},
      {false, -1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + (c.external ? " external" : "") + " aux " +
                 std::to_string(c.aux_source));
    SetExternalDeviceFlag(c.external);
    SetAudioSrcForAuxiliaryPublishChannel(c.aux_source);
    // Each case restarts the engine with its flags and stops it at the end, so no case inherits
    // the previous one's devices.
    Start();
    IAudioDataInOutput* input = e()->GetIAudioDataInOutput(c.index);
    EXPECT_EQ(input != nullptr, c.given);
    if (c.given && c.index >= 0) {
      // The handed-out input is the channel's own device object, not a wrapper.
      EXPECT_EQ(input, e()->publish_channel(c.index)->proxy->GetAudioDataInOutput());
    }
    ASSERT_EQ(e()->Stop(), 0);
  }
  // Only the first case (flag 0, index 0) logs a null result in this form.
  EXPECT_EQ(log_.Count("[Info] engine -- GetIAudioDataInOutput,flag:0 index:0 0x0"), 1);
}

// The applied mask equals the requested one except in two cases. With 0x1b, the 0x10 bit is
// dropped. With 0x25, only the low five bits stay. The record flag is set in the three cases whose
// applied mask has 0x08 or 0x10.
TEST_F(HooksTest, TheRecordMaskSelectsTheDeviceSourceMode) {
  struct Case {
    unsigned mask;
    int applied;
    bool record;
    const char* line;
  };
  const Case cases[] = {
      {0x0f, 0x0f, true, "mask:15/15 SR:48000 CH:2."},
      {0x1b, 0x0b, true, "mask:27/11 SR:48000 CH:2."},
      {0x15, 0x15, true, "mask:21/21 SR:48000 CH:2."},
      {0x07, 0x07, false, "mask:7/7 SR:48000 CH:2."},
      {0x25, 0x25 & 0x1f, false, "mask:5/37 SR:48000 CH:2."},
  };
  for (const Case& c : cases) {
    // The log line repeats the mask values along with the requested rate and channel count of
    // 48000 and 2.
    ASSERT_EQ(e()->EnableAudioRecord(c.mask, 48000, 2), 0);
    EXPECT_EQ(e()->recorder().mask(), c.applied) << c.mask;
    EXPECT_EQ(e()->prep().settings().record, c.record) << c.mask;
    EXPECT_EQ(log_.Count(std::string("[INFO] engine -- AudioRecorder ") + c.line), 1) << c.line;
  }
}

// The first form fills only the audio fields: 960 bytes of 48 kHz mono with extra value 5. It has
// no side-data parameters.
void OnAuxFirst(unsigned char* data, int* length, int* rate, int* channels, int* extra) {
  data[0] = 1;
  *length = 960;
  *rate = 48000;
  *channels = 1;
  *extra = 5;
  Hooks().Add("aux1");
}

TEST_F(HooksTest, AuxiliaryPullsAskTheSecondFormFirst) {
  // The second form writes values that differ from OnAuxFirst in every field, so each check shows
  // which form ran. It also fills one byte of side data.
  struct Second : CEngine::CAuxCallback2 {
    void OnAuxCallback(unsigned char* data, int* length, int* rate, int* channels, int* extra,
                       unsigned char* side, int* side_length, int* side_extra) override {
      data[0] = 2;
      *length = 640;
      *rate = 32000;
      *channels = 2;
      *extra = 6;
      side[0] = 9;
      *side_length = 1;
      *side_extra = 3;
      Hooks().Add("aux2");
    }
  } second;
  Hooks().Clear();
  CAux::PullHook pull = e()->aux().app_pull_hook();
  ASSERT_TRUE(pull.IsSet());
  unsigned char data[4] = {0, 0, 0, 0};
  unsigned char side_data[4] = {0, 0, 0, 0};
  CAux::PullRequest request;
  request.data = data;
  CAux::SideData side;
  side.buffer = side_data;
  // The side length starts at 77 so the test can tell whether a pull touched it.
  side.length = 77;
  pull.Call(&request, &side);  // neither form: nothing changes
  EXPECT_EQ(side.length, 77);
  EXPECT_EQ(request.length, 0);
  e()->SetAuxCallback(&OnAuxFirst);
  // With only the first form set, its audio fields land in the request and the side length is
  // reset to 0.
  pull.Call(&request, &side);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(request.length, 960);
  EXPECT_EQ(request.extra, 5);
  EXPECT_EQ(side.length, 0);  // the first form brings no side data
  // The second form is set while the first is still set. The call log shows only "aux2" for this
  // pull, so the second form takes priority over the first.
  e()->SetAuxCallback2(&second);
  pull.Call(&request, &side);
  EXPECT_EQ(data[0], 2);
  EXPECT_EQ(request.sample_rate, 32000);
  EXPECT_EQ(request.channels, 2);
  EXPECT_EQ(side_data[0], 9);
  EXPECT_EQ(side.length, 1);
  EXPECT_EQ(side.extra, 3);
  EXPECT_EQ(Hooks().Calls(), (std::vector<std::string>{"aux1", "aux2"}));
  // Media-player audio: without a play mixer every frame is empty.
  CAux::PlayerFrame frames[3];
  // Every frame starts at length 100 so the zero lengths afterwards show the pull cleared them.
  for (CAux::PlayerFrame& f : frames) f.length = 100;
  e()->aux().media_player_pull_hook().Call(&frames[0], &frames[1], &frames[2]);
  for (const CAux::PlayerFrame& f : frames) EXPECT_EQ(f.length, 0);
  // Both forms are cleared because `second` lives on this test's stack.
  e()->SetAuxCallback2(nullptr);
  e()->SetAuxCallback(nullptr);
}

TEST_F(HooksTest, TheDeviceTraceLineShowsACallbackThatHasNotReturned) {
  // The callback prints a trace while it is still running, which gives a snapshot of the counters
  // between entry and return.
  struct StuckRecord : CEngine::CAudioRecordCallback {
    void OnRecordAudioData(int, const void*, int, int, int, int) override {
      CEngineImpl::OnDeviceTrace(engine, 1);
    }
    CEngineImpl* engine = nullptr;
  } record;
  record.engine = e();
  e()->SetAudioRecordCallback(&record);
  // Calling the record hook with no data and zero length is enough to run the callback and move
  // the counters.
  e()->recorder().record_hook().Call(1, nullptr, 0, 48000, 1, 0);
  // The first line, printed with 1 from inside the callback, shows record 1:1 2:0. This line,
  // printed with 0 after the return, shows 1:1 2:1. So the first number counts entries, the second
  // counts returns, and a gap between them marks a callback that has not returned.
  CEngineImpl::OnDeviceTrace(e(), 0);
  EXPECT_EQ(LinesWith(log_, "DeviceTrace"),
            (std::vector<std::string>{
                "[Warning] DeviceTrace -- cap,record1:1 2:0 pcm1:0 2:0 prep1:0 2:0 postp1:0 2:0 "
                "denc1:0 2:0\n",
                "[Warning] DeviceTrace -- rnd,record1:1 2:1 pcm1:0 2:0 prep1:0 2:0 postp1:0 2:0 "
                "denc1:0 2:0\n"}));
}

}  // namespace
}  // namespace AVE
