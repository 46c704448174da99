// The in-memory device: stepped periods, scripted tone, faults and
// notifications.
#include "platform/audio/memory_audio_backend.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/audio/audio_listeners.h"

namespace vexo::platform::audio {
namespace {

using audio_test::EndpointRecorder;
using audio_test::SessionRecorder;
using audio_test::VolumeRecorder;

// The fields hold rate, channels and bits first; the remaining fields are left false and 0 here.
constexpr AudioFormat kPcm16Mono48k{48000, 1, 16, false, false, 0};
constexpr AudioFormat kPcm16Stereo48k{48000, 2, 16, false, false, 0};

// Endpoints are named after their id; each test picks the flow and may add amplitude or mix
// format.
MemoryAudioBackend::EndpointSpec Spec(const std::string& id, Flow flow) {
  MemoryAudioBackend::EndpointSpec spec;
  spec.id = id;
  spec.name = id + " name";
  spec.flow = flow;
  return spec;
}

class MemoryBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second argument is false in SetUp, and the endpoint test's expected lines start with
    // spk2, so these two additions send no listener lines.
    backend_.AddEndpoint(Spec("spk", Flow::kRender), false);
    backend_.AddEndpoint(Spec("mic", Flow::kCapture), false);
  }

  // Activates, initializes and attaches the fixture's event in one go. The default duration of
  // 400'000 units of 100 ns is 40 ms of buffer.
  std::unique_ptr<AudioStream> Open(const std::string& id, const AudioFormat& format,
                                    std::uint32_t flags = kStreamEventCallback,
                                    std::int64_t duration_100ns = 400'000) {
    std::unique_ptr<AudioStream> stream;
    EXPECT_EQ(backend_.ActivateStream(id, &stream), AudioResult::kOk);
    if (!stream) return nullptr;
    EXPECT_EQ(stream->Initialize(format, flags, duration_100ns), AudioResult::kOk);
    EXPECT_EQ(stream->SetEventHandle(&event_), AudioResult::kOk);
    return stream;
  }

  MemoryAudioBackend backend_;
  Event event_{false, false};
};

TEST_F(MemoryBackendTest, RenderConsumesOnePeriodPerStepAndCountsUnderruns) {
  auto stream = Open("spk", kPcm16Mono48k);
  std::uint32_t buffer = 0;
  ASSERT_EQ(stream->GetBufferSize(&buffer), AudioResult::kOk);
  // 40 ms at 48000 frames per second gives 48000 × 0.04 = 1920 frames.
  EXPECT_EQ(buffer, 1920u);  // 40 ms at 48 kHz
  ASSERT_EQ(stream->Start(), AudioResult::kOk);

  std::uint8_t* data = nullptr;
  // One frame over the 1920-frame buffer is refused outright.
  EXPECT_EQ(stream->GetRenderBuffer(1921, &data), AudioResult::kBufferTooLarge);
  ASSERT_EQ(stream->GetRenderBuffer(960, &data), AudioResult::kOk);
  for (int i = 0; i < 960; ++i)
    reinterpret_cast<std::int16_t*>(data)[i] = static_cast<std::int16_t>(i);
  // A second GetRenderBuffer while the first has not been released is an error, not a second
  // region.
  EXPECT_EQ(stream->GetRenderBuffer(1, &data), AudioResult::kBufferError);
  ASSERT_EQ(stream->ReleaseRenderBuffer(960, 0), AudioResult::kOk);

  EXPECT_FALSE(event_.Wait(0));
  // Step counts milliseconds. After 9 ms no period has ended, so no frames are consumed and the
  // event stays unset.
  backend_.Step(9);
  EXPECT_FALSE(event_.Wait(0));
  std::uint32_t padding = 0;
  ASSERT_EQ(stream->GetCurrentPadding(&padding), AudioResult::kOk);
  EXPECT_EQ(padding, 960u);
  // The 10th millisecond ends a period of 480 frames (48000 / 100). The padding drops from 960 to
  // 480 and the event is signaled.
  backend_.Step(1);
  EXPECT_TRUE(event_.Wait(0));
  ASSERT_EQ(stream->GetCurrentPadding(&padding), AudioResult::kOk);
  EXPECT_EQ(padding, 480u);
  // The 480 played frames are 960 bytes of 16-bit mono; frame 479 holds the value 479 written
  // above.
  std::vector<std::uint8_t> played = backend_.TakeRendered("spk");
  ASSERT_EQ(played.size(), 960u);
  EXPECT_EQ(reinterpret_cast<std::int16_t*>(played.data())[479], 479);

  // The first 10 ms plays the remaining 480 frames; the second finds nothing queued and counts one
  // underrun. The position still advances through that empty period: 3 × 480 = 1440 frames.
  backend_.Step(20);  // one full period, then one with nothing left
  EXPECT_EQ(backend_.Underruns("spk"), 1u);
  std::uint64_t position = 0;
  std::int64_t at = 0;
  ASSERT_EQ(stream->GetClockPosition(&position, &at), AudioResult::kOk);
  EXPECT_EQ(position, 1440u);
  EXPECT_EQ(at, backend_.Now100ns());
}

TEST_F(MemoryBackendTest, CapturePacketsCarryTheToneAtThePeriodStart) {
  auto spec = Spec("stereo", Flow::kCapture);
  spec.channel_amplitude = {0.5f, 0.0f};  // a silent right channel
  backend_.AddEndpoint(spec, false);
  // 10'000'000 units of 100 ns is a 1 s buffer, so nothing captured in 30 ms is dropped.
  auto stream = Open("stereo", kPcm16Stereo48k, kStreamEventCallback, 10'000'000);
  const std::int64_t start = backend_.Now100ns();
  ASSERT_EQ(stream->Start(), AudioResult::kOk);
  // 30 ms yields three 10 ms packets of 480 stereo frames.
  backend_.Step(30);

  std::uint64_t position = 0;
  for (int n = 0; n < 3; ++n) {
    std::uint32_t next = 0;
    ASSERT_EQ(stream->GetNextPacketSize(&next), AudioResult::kOk);
    ASSERT_EQ(next, 480u);
    CapturePacket packet;
    ASSERT_EQ(stream->GetCaptureBuffer(&packet), AudioResult::kOk);
    EXPECT_EQ(packet.device_position, position);
    // Each packet is stamped with the start of its period: 100'000 units of 100 ns is 10 ms.
    EXPECT_EQ(packet.time_100ns, start + n * 100'000);
    const auto* samples = reinterpret_cast<const std::int16_t*>(packet.data);
    int left_peak = 0;
    int right_peak = 0;
    for (std::uint32_t i = 0; i < packet.frames; ++i) {
      left_peak = std::max(left_peak, std::abs(static_cast<int>(samples[2 * i])));
      right_peak = std::max(right_peak, std::abs(static_cast<int>(samples[2 * i + 1])));
    }
    // Amplitude 0.5 of 16-bit full scale gives a peak near 0.5 × 32768 = 16384.
    EXPECT_NEAR(left_peak, 16384, 200);
    EXPECT_EQ(right_peak, 0);
    ASSERT_EQ(stream->ReleaseCaptureBuffer(packet.frames), AudioResult::kOk);
    position += packet.frames;
  }
  std::uint32_t next = 1;
  ASSERT_EQ(stream->GetNextPacketSize(&next), AudioResult::kOk);
  EXPECT_EQ(next, 0u);
}

TEST_F(MemoryBackendTest, OddRatesKeepTheirExactSampleCountPerSecond) {
  struct Case {
    std::int32_t rate;
    std::vector<std::uint32_t> first_packets;
  };
  // These sizes match the frames due by the end of each 10 ms minus those already given, rounded
  // down. At 11025: 110.25 → 110, 220.5 → 220, 330.75 → 330, 441 → 441, giving 110, 110, 110, 111.
  // Nothing is lost to rounding.
  const Case cases[] = {
      {11025, {110, 110, 110, 111}},
      {22050, {220, 221, 220, 221}},
      {44100, {441, 441, 441, 441}},
  };
  for (const Case& c : cases) {
    auto spec = Spec("odd" + std::to_string(c.rate), Flow::kCapture);
    spec.mix_format = AudioFormat{c.rate, 1, 16, false, false, 0};
    backend_.AddEndpoint(spec, false);
    auto stream = Open(spec.id, spec.mix_format, kStreamEventCallback, 10'000'000);
    ASSERT_EQ(stream->Start(), AudioResult::kOk);
    // One second of steps gives 100 packets whose sizes add up to exactly the rate.
    backend_.Step(1000);
    std::vector<std::uint32_t> sizes;
    std::uint32_t total = 0;
    std::uint32_t next = 0;
    while (stream->GetNextPacketSize(&next) == AudioResult::kOk && next != 0) {
      sizes.push_back(next);
      total += next;
      ASSERT_EQ(stream->ReleaseCaptureBuffer(next), AudioResult::kOk);
    }
    ASSERT_EQ(sizes.size(), 100u) << c.rate;
    EXPECT_EQ(std::vector<std::uint32_t>(sizes.begin(), sizes.begin() + 4), c.first_packets)
        << c.rate;
    EXPECT_EQ(total, static_cast<std::uint32_t>(c.rate)) << c.rate;
  }
}

TEST_F(MemoryBackendTest, CaptureBufferKeepsTheNewestAndFlagsTheLoss) {
  // 200'000 units of 100 ns is 20 ms, room for two 480-frame periods (960 frames).
  auto stream = Open("mic", kPcm16Mono48k, kStreamEventCallback, 200'000);  // 2 periods
  ASSERT_EQ(stream->Start(), AudioResult::kOk);
  // 30 ms produce 1440 frames into a 960-frame buffer. The oldest 480 are dropped, so the first
  // packet starts at device position 480 and carries the discontinuity flag.
  backend_.Step(30);
  std::uint32_t padding = 0;
  ASSERT_EQ(stream->GetCurrentPadding(&padding), AudioResult::kOk);
  EXPECT_EQ(padding, 960u);
  CapturePacket packet;
  ASSERT_EQ(stream->GetCaptureBuffer(&packet), AudioResult::kOk);
  EXPECT_EQ(packet.device_position, 480u);
  EXPECT_NE(packet.flags & kPacketDiscontinuity, 0u);
}

TEST_F(MemoryBackendTest, LoopbackHearsWhatTheEndpointPlayed) {
  auto render = Open("spk", kPcm16Mono48k);
  // A loopback stream is opened on the render endpoint with no buffer duration given.
  auto loopback = Open("spk", kPcm16Mono48k, kStreamLoopback, 0);
  std::unique_ptr<AudioStream> wrong;
  ASSERT_EQ(backend_.ActivateStream("mic", &wrong), AudioResult::kOk);
  // Loopback on a capture endpoint is refused at Initialize, not at activation.
  EXPECT_EQ(wrong->Initialize(kPcm16Mono48k, kStreamLoopback, 0), AudioResult::kWrongEndpointType);

  ASSERT_EQ(render->Start(), AudioResult::kOk);
  ASSERT_EQ(loopback->Start(), AudioResult::kOk);
  std::uint8_t* data = nullptr;
  ASSERT_EQ(render->GetRenderBuffer(480, &data), AudioResult::kOk);
  for (int i = 0; i < 480; ++i) reinterpret_cast<std::int16_t*>(data)[i] = 1000;
  ASSERT_EQ(render->ReleaseRenderBuffer(480, 0), AudioResult::kOk);
  // The first 10 ms plays the 480 frames of 1000 and the second plays nothing. Loopback therefore
  // gets a packet of 1000s followed by a packet of zeros.
  backend_.Step(20);

  CapturePacket packet;
  ASSERT_EQ(loopback->GetCaptureBuffer(&packet), AudioResult::kOk);
  ASSERT_EQ(packet.frames, 480u);
  EXPECT_EQ(reinterpret_cast<const std::int16_t*>(packet.data)[0], 1000);
  EXPECT_EQ(reinterpret_cast<const std::int16_t*>(packet.data)[479], 1000);
  ASSERT_EQ(loopback->ReleaseCaptureBuffer(480), AudioResult::kOk);
  ASSERT_EQ(loopback->GetCaptureBuffer(&packet), AudioResult::kOk);
  EXPECT_EQ(reinterpret_cast<const std::int16_t*>(packet.data)[0], 0);  // nothing played
}

TEST_F(MemoryBackendTest, ScriptedFaultsRefuseAsTold) {
  MemoryAudioBackend::Faults faults;
  faults.refused_rates = {44100};
  // The first two Initialize calls fail with CPU usage exceeded whatever the format. After that,
  // the refused rate 44100 is reported as unsupported.
  faults.cpu_exceeded = 2;
  faults.format_support = AudioResult::kClosestMatch;
  // Shifts capture timestamps by -200'000'000 units of 100 ns, that is 20 s back.
  faults.packet_time_offset_100ns = -200'000'000;
  backend_.SetFaults("mic", faults);

  std::unique_ptr<AudioStream> stream;
  ASSERT_EQ(backend_.ActivateStream("mic", &stream), AudioResult::kOk);
  AudioFormat closest;
  EXPECT_EQ(stream->IsFormatSupported(kPcm16Mono48k, &closest), AudioResult::kClosestMatch);
  // IsFormatSupported answers kClosestMatch with this fixed format, not one derived from the
  // format asked for.
  EXPECT_EQ(closest, (AudioFormat{48000, 2, 32, true, true, 0x3}));
  AudioFormat at44k = kPcm16Mono48k;
  at44k.sample_rate = 44100;
  EXPECT_EQ(stream->Initialize(at44k, 0, 0), AudioResult::kCpuUsageExceeded);
  EXPECT_EQ(stream->Initialize(at44k, 0, 0), AudioResult::kCpuUsageExceeded);
  EXPECT_EQ(stream->Initialize(at44k, 0, 0), AudioResult::kUnsupportedFormat);
  ASSERT_EQ(stream->Initialize(kPcm16Mono48k, 0, 0), AudioResult::kOk);
  // Every Initialize call is recorded, failed ones included: three refusals and one success make
  // 4.
  EXPECT_EQ(backend_.InitializeAttempts("mic").size(), 4u);
  ASSERT_EQ(stream->Start(), AudioResult::kOk);
  backend_.Step(10);
  CapturePacket packet;
  ASSERT_EQ(stream->GetCaptureBuffer(&packet), AudioResult::kOk);
  // A packet is stamped at its period start, 10 ms (100'000) before now, plus the scripted offset.
  EXPECT_EQ(packet.time_100ns, backend_.Now100ns() - 100'000 - 200'000'000);

  struct Refusal {
    const char* what;
    void (*set)(MemoryAudioBackend::Faults*);
    AudioResult expected;
  };
  // Each case sets one fault on a fresh Faults and expects the given Initialize result. The
  // unsupported format_support case expects kOk, so that fault does not stop Initialize.
  const Refusal refusals[] = {
      {"access", [](MemoryAudioBackend::Faults* f) { f->access_denied = true; },
       AudioResult::kAccessDenied},
      {"other", [](MemoryAudioBackend::Faults* f) { f->initialize_error = AudioResult::kFailed; },
       AudioResult::kFailed},
      {"unsupported",
       [](MemoryAudioBackend::Faults* f) { f->format_support = AudioResult::kUnsupportedFormat; },
       AudioResult::kOk},
  };
  for (const Refusal& refusal : refusals) {
    MemoryAudioBackend::Faults f;
    refusal.set(&f);
    backend_.SetFaults("spk", f);
    std::unique_ptr<AudioStream> render;
    ASSERT_EQ(backend_.ActivateStream("spk", &render), AudioResult::kOk);
    EXPECT_EQ(render->Initialize(kPcm16Mono48k, 0, 0), refusal.expected) << refusal.what;
  }
  MemoryAudioBackend::Faults activate;
  // An activation error fails ActivateStream itself, before any stream exists.
  activate.activate_error = AudioResult::kAccessDenied;
  backend_.SetFaults("spk", activate);
  std::unique_ptr<AudioStream> refused;
  EXPECT_EQ(backend_.ActivateStream("spk", &refused), AudioResult::kAccessDenied);
}

TEST_F(MemoryBackendTest, WaitMsStepsTheClock) {
  const std::int64_t before = backend_.Now100ns();
  // WaitMs moves the backend's clock instead of sleeping: 1200 ms is 12'000'000 units of 100 ns.
  backend_.WaitMs(200);
  backend_.WaitMs(1000);
  EXPECT_EQ(backend_.waited_ms(), 1200);
  EXPECT_EQ(backend_.Now100ns() - before, 12'000'000);
}

TEST_F(MemoryBackendTest, EndpointChangesAreNotifiedAndRemovalEndsStreams) {
  EndpointRecorder endpoints;
  backend_.RegisterEndpointListener(&endpoints);
  auto stream = Open("spk", kPcm16Mono48k);
  std::unique_ptr<AudioSession> session;
  ASSERT_EQ(backend_.ActivateSession("spk", &session), AudioResult::kOk);
  SessionRecorder sessions;
  ASSERT_EQ(session->RegisterListener(&sessions), AudioResult::kOk);

  // Added without the false argument, so the addition is notified: an added line followed by a
  // state line.
  backend_.AddEndpoint(Spec("spk2", Flow::kRender));
  backend_.SetDefaultEndpoint(Flow::kRender, "spk2");
  backend_.RemoveEndpoint("spk");
  // Removing the default moves the render default to spk2; removing spk2 leaves none, reported
  // with an empty id.
  backend_.RemoveEndpoint("spk2");  // the default moves, then there is none
  // Disabling the only capture endpoint clears the capture default. The capture enumeration below
  // then comes back empty.
  backend_.SetEndpointState("mic", EndpointState::kDisabled);
  backend_.Flush();
  EXPECT_EQ(endpoints.Lines(), (std::vector<std::string>{
                                   "added spk2",
                                   "state spk2 1",
                                   "default render 0 spk2",
                                   "removed spk",
                                   "state spk 4",
                                   "removed spk2",
                                   "state spk2 4",
                                   "default render 0 ",
                                   "state mic 2",
                                   "default capture 0 ",
                               }));
  // The session on the removed endpoint is told it was disconnected. Its stream then fails every
  // call with kDeviceInvalidated.
  EXPECT_EQ(sessions.Lines(), (std::vector<std::string>{"disconnected 0"}));
  std::uint32_t padding = 0;
  EXPECT_EQ(stream->GetCurrentPadding(&padding), AudioResult::kDeviceInvalidated);
  std::vector<Endpoint> list;
  ASSERT_EQ(backend_.EnumerateEndpoints(Flow::kCapture, &list), AudioResult::kOk);
  EXPECT_TRUE(list.empty());
  Endpoint endpoint;
  EXPECT_EQ(backend_.GetEndpoint("spk", &endpoint), AudioResult::kNotFound);
  EXPECT_EQ(backend_.GetDefaultEndpoint(Flow::kRender, Role::kConsole, &endpoint),
            AudioResult::kNotFound);
  session->UnregisterListener(&sessions);
  backend_.UnregisterEndpointListener(&endpoints);
}

TEST_F(MemoryBackendTest, VolumesAndSessionsNotifyOwnAndOutsideChanges) {
  std::unique_ptr<EndpointVolume> volume;
  ASSERT_EQ(backend_.ActivateEndpointVolume("spk", &volume), AudioResult::kOk);
  VolumeRecorder volumes;
  ASSERT_EQ(volume->RegisterListener(&volumes), AudioResult::kOk);
  std::unique_ptr<AudioSession> session;
  ASSERT_EQ(backend_.ActivateSession("spk", &session), AudioResult::kOk);
  SessionRecorder sessions;
  ASSERT_EQ(session->RegisterListener(&sessions), AudioResult::kOk);

  // 2.0 is clamped to 1.0 and notified as 100 percent.
  ASSERT_EQ(volume->SetMasterVolume(2.0f), AudioResult::kOk);
  float scalar = 0;
  ASSERT_EQ(volume->GetMasterVolume(&scalar), AudioResult::kOk);
  EXPECT_EQ(scalar, 1.0f);
  // External changes are notified like own ones: (0.289 + 0.005) × 100 = 29.4, truncated to 29.
  backend_.SetEndpointVolumeExternally("spk", 0.289f, true);
  ASSERT_EQ(session->SetVolume(0.5f), AudioResult::kOk);
  // (0.25 + 0.005) × 100 = 25.5, truncated to 25. The external mute also shows in GetMute below.
  backend_.SetSessionVolumeExternally("spk", 0.25f, true);
  backend_.DisconnectSession("spk", DisconnectReason::kSessionLoggedOff, false);
  backend_.Flush();
  EXPECT_EQ(volumes.Lines(), (std::vector<std::string>{"volume 100", "volume 29 muted"}));
  EXPECT_EQ(
      sessions.Lines(),
      (std::vector<std::string>{"session volume 50", "session volume 25 muted", "disconnected 3"}));
  bool muted = false;
  ASSERT_EQ(session->GetMute(&muted), AudioResult::kOk);
  EXPECT_TRUE(muted);

  MemoryAudioBackend::Faults faults;
  faults.volume_read_error = AudioResult::kFailed;
  // The scripted read error applies to reads through a volume object already activated.
  backend_.SetFaults("spk", faults);
  EXPECT_EQ(volume->GetMasterVolume(&scalar), AudioResult::kFailed);
  backend_.RemoveEndpoint("spk");
  // After removal the volume object fails with kDeviceInvalidated rather than the scripted read
  // error.
  EXPECT_EQ(volume->GetMute(&muted), AudioResult::kDeviceInvalidated);
  volume->UnregisterListener(&volumes);
  session->UnregisterListener(&sessions);
}

TEST_F(MemoryBackendTest, DefaultLookupErrorsAreScriptedPerRole) {
  backend_.AddEndpoint(Spec("spk2", Flow::kRender), false);
  backend_.SetDefaultEndpoint(Flow::kRender, "spk2");
  // The error is scripted for one flow and role only: the communications role still resolves to
  // spk2.
  backend_.SetDefaultEndpointError(Flow::kRender, Role::kConsole, AudioResult::kNotFound);
  Endpoint endpoint;
  EXPECT_EQ(backend_.GetDefaultEndpoint(Flow::kRender, Role::kConsole, &endpoint),
            AudioResult::kNotFound);
  ASSERT_EQ(backend_.GetDefaultEndpoint(Flow::kRender, Role::kCommunications, &endpoint),
            AudioResult::kOk);
  EXPECT_EQ(endpoint.id, "spk2");
  backend_.SetEnumerateError(Flow::kCapture, AudioResult::kFailed);
  std::vector<Endpoint> list;
  EXPECT_EQ(backend_.EnumerateEndpoints(Flow::kCapture, &list), AudioResult::kFailed);
}

}  // namespace
}  // namespace vexo::platform::audio
