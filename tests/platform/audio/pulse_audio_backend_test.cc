// The PulseAudio backend against a private daemon with null sinks "a" and
// "b" and the null source "mic"; device changes are made with pactl.
#include "platform/audio/pulse_audio_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/audio/audio_listeners.h"
#include "servers/pulse/pulse_daemon_process.h"

namespace vexo::platform::audio {
namespace {

using audio_test::EndpointRecorder;
using audio_test::SessionRecorder;
using audio_test::VolumeRecorder;
using pulse_test::PulseDaemonProcess;

// 44.1 kHz, 2 channels, 16 bits per sample, so one frame is 2 × 2 = 4 bytes. The render loops
// below rely on this when they clear room * 4 bytes or write (buffer - padding) * 2 samples.
constexpr AudioFormat kPcm16Stereo44k{44100, 2, 16, false, false, 0};

// Each test gets its own freshly started daemon and a backend connected to that daemon's server,
// so device and volume changes made in one test cannot leak into the next.
class PulseBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without pulseaudio skips the whole test instead of failing it.
    if (!PulseDaemonProcess::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon_.Start());
    // The backend is created only after the daemon is running, on the server address the daemon
    // reports.
    backend_ = CreatePulseAudioBackend(daemon_.server());
  }

  void TearDown() override {
    // The backend is destroyed before the daemon is stopped, so its connection goes away while the
    // server is still there.
    backend_.reset();
    daemon_.Stop();
  }

  // Returns "id=name" strings in enumeration order, so comparing vectors also checks the order.
  // EXPECT is used because gtest's ASSERT macros only work in functions returning void.
  std::vector<std::string> Ids(Flow flow) {
    std::vector<Endpoint> endpoints;
    EXPECT_EQ(backend_->EnumerateEndpoints(flow, &endpoints), AudioResult::kOk);
    std::vector<std::string> ids;
    for (const Endpoint& endpoint : endpoints) ids.push_back(endpoint.id + "=" + endpoint.name);
    return ids;
  }

  // Loads a null sink and returns its module index ("" on failure).
  std::string LoadNullSink(const std::string& name) {
    std::string out;
    // pactl prints the new module's index on success. A nonzero exit status yields the empty
    // string that callers test with empty().
    if (daemon_.Pactl({"load-module", "module-null-sink", "sink_name=" + name}, &out) != 0) {
      return "";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // duration_100ns is in 100 ns units, so 400'000 is 40 ms. Only a failed activation returns
  // nullptr. Failures of Initialize or SetEventHandle are recorded as test failures, but the
  // stream is still returned.
  std::unique_ptr<AudioStream> OpenStream(const std::string& id, std::uint32_t flags,
                                          std::int64_t duration_100ns, Event* event) {
    std::unique_ptr<AudioStream> stream;
    EXPECT_EQ(backend_->ActivateStream(id, &stream), AudioResult::kOk);
    if (!stream) return nullptr;
    EXPECT_EQ(stream->Initialize(kPcm16Stereo44k, flags, duration_100ns), AudioResult::kOk);
    EXPECT_EQ(stream->SetEventHandle(event), AudioResult::kOk);
    return stream;
  }

  PulseDaemonProcess daemon_;
  std::unique_ptr<AudioBackend> backend_;
};

TEST_F(PulseBackendTest, SinksRenderSourcesCaptureAndMonitorsAreNoEndpoints) {
  // b is made the default first, so the default-endpoint check below can tell the default apart
  // from enumeration order.
  ASSERT_EQ(daemon_.Pactl({"set-default-sink", "b"}), 0);
  // Only the sinks themselves are listed. Their monitor sources appear in neither list, and
  // capture shows only mic.
  EXPECT_EQ(Ids(Flow::kRender), (std::vector<std::string>{"a=SinkA", "b=SinkB"}));
  EXPECT_EQ(Ids(Flow::kCapture), (std::vector<std::string>{"mic=Null Input"}));

  Endpoint endpoint;
  ASSERT_EQ(backend_->GetDefaultEndpoint(Flow::kRender, Role::kConsole, &endpoint),
            AudioResult::kOk);
  EXPECT_EQ(endpoint.id, "b");
  EXPECT_EQ(endpoint.name, "SinkB");
  ASSERT_EQ(backend_->GetDefaultEndpoint(Flow::kCapture, Role::kCommunications, &endpoint),
            AudioResult::kOk);
  EXPECT_EQ(endpoint.id, "mic");

  EXPECT_EQ(backend_->GetEndpoint("a", &endpoint), AudioResult::kOk);
  EXPECT_EQ(endpoint.flow, Flow::kRender);
  EXPECT_EQ(backend_->GetEndpoint("a.monitor", &endpoint), AudioResult::kNotFound);
  EXPECT_EQ(backend_->GetEndpoint("nothing", &endpoint), AudioResult::kNotFound);
  std::unique_ptr<AudioStream> stream;
  EXPECT_EQ(backend_->ActivateStream("b.monitor", &stream), AudioResult::kNotFound);
}

TEST_F(PulseBackendTest, AddedRemovedAndDefaultChangesAreNotified) {
  EndpointRecorder recorder;
  backend_->RegisterEndpointListener(&recorder);

  const std::string module = LoadNullSink("c");
  ASSERT_FALSE(module.empty());
  // Loading a sink is reported as an "added" event and then as a state event for the same id.
  // Unloading mirrors this with "removed" and a different state value.
  EXPECT_TRUE(recorder.WaitFor("added c"));
  EXPECT_TRUE(recorder.WaitFor("state c 1"));

  ASSERT_EQ(daemon_.Pactl({"unload-module", module}), 0);
  EXPECT_TRUE(recorder.WaitFor("removed c"));
  EXPECT_TRUE(recorder.WaitFor("state c 4"));

  // Switching to b and then to a makes at least the second switch a real change, whatever the
  // daemon's starting default was.
  ASSERT_EQ(daemon_.Pactl({"set-default-sink", "b"}), 0);
  EXPECT_TRUE(recorder.WaitFor("default render 0 b"));
  ASSERT_EQ(daemon_.Pactl({"set-default-sink", "a"}), 0);
  EXPECT_TRUE(recorder.WaitFor("default render 0 a"));
  backend_->UnregisterEndpointListener(&recorder);
}

TEST_F(PulseBackendTest, EndpointVolumeAndMuteFollowTheServer) {
  std::unique_ptr<EndpointVolume> volume;
  ASSERT_EQ(backend_->ActivateEndpointVolume("b", &volume), AudioResult::kOk);
  VolumeRecorder recorder;
  ASSERT_EQ(volume->RegisterListener(&recorder), AudioResult::kOk);

  // Set and read back: a percent survives the server's volume steps.
  float scalar = 0;
  // The cast truncates, so the value read back must not fall even slightly below the percent. For
  // example, 0.2899 would give 28 and fail.
  for (float percent : {29.0f, 50.0f, 99.0f, 100.0f}) {
    ASSERT_EQ(volume->SetMasterVolume(percent / 100.0f), AudioResult::kOk);
    ASSERT_EQ(volume->GetMasterVolume(&scalar), AudioResult::kOk);
    EXPECT_EQ(static_cast<int>(scalar * 100.0f), static_cast<int>(percent)) << percent;
  }
  // An out-of-range scalar is accepted with kOk and clamped, so it reads back as exactly 1.0.
  ASSERT_EQ(volume->SetMasterVolume(1.5f), AudioResult::kOk);
  ASSERT_EQ(volume->GetMasterVolume(&scalar), AudioResult::kOk);
  EXPECT_FLOAT_EQ(scalar, 1.0f);

  // Clearing drops the notifications caused by the set calls above, so the wait below can only be
  // satisfied by the outside change.
  recorder.Clear();
  ASSERT_EQ(daemon_.Pactl({"set-sink-volume", "b", "29%"}), 0);
  EXPECT_TRUE(recorder.WaitFor("volume 29"));

  bool muted = true;
  ASSERT_EQ(volume->GetMute(&muted), AudioResult::kOk);
  EXPECT_FALSE(muted);
  ASSERT_EQ(daemon_.Pactl({"set-sink-mute", "b", "1"}), 0);
  // The mute change is reported together with the unchanged volume of 29.
  EXPECT_TRUE(recorder.WaitFor("volume 29 muted"));
  ASSERT_EQ(volume->GetMute(&muted), AudioResult::kOk);
  EXPECT_TRUE(muted);
  // The backend's own SetMute is visible to GetMute immediately, without waiting for a
  // notification.
  ASSERT_EQ(volume->SetMute(false), AudioResult::kOk);
  ASSERT_EQ(volume->GetMute(&muted), AudioResult::kOk);
  EXPECT_FALSE(muted);

  // A source's mute, changed from outside.
  std::unique_ptr<EndpointVolume> mic;
  ASSERT_EQ(backend_->ActivateEndpointVolume("mic", &mic), AudioResult::kOk);
  // GetMute is called right after pactl returns, with no wait, and must already see the source's
  // new mute state.
  ASSERT_EQ(daemon_.Pactl({"set-source-mute", "mic", "1"}), 0);
  ASSERT_EQ(mic->GetMute(&muted), AudioResult::kOk);
  EXPECT_TRUE(muted);
  EXPECT_EQ(volume->UnregisterListener(&recorder), AudioResult::kOk);
}

TEST_F(PulseBackendTest, RenderStreamRunsOnItsPeriodAndItsClockAdvances) {
  Event event(false, false);
  std::unique_ptr<AudioStream> stream;
  ASSERT_EQ(backend_->ActivateStream("a", &stream), AudioResult::kOk);

  AudioFormat mix;
  ASSERT_EQ(stream->GetMixFormat(&mix), AudioResult::kOk);
  EXPECT_EQ(mix.sample_rate, 44100);
  EXPECT_EQ(mix.channels, 2);
  // The mix format is float even though the stream is then initialized with 16-bit PCM.
  EXPECT_TRUE(mix.is_float);
  EXPECT_EQ(stream->IsFormatSupported(kPcm16Stereo44k, nullptr), AudioResult::kOk);
  AudioFormat closest;
  AudioFormat odd = kPcm16Stereo44k;
  odd.bits_per_sample = 12;
  // 12 bits per sample is not accepted as is; the closest supported format offered uses 16 bits.
  EXPECT_EQ(stream->IsFormatSupported(odd, &closest), AudioResult::kClosestMatch);
  EXPECT_EQ(closest.bits_per_sample, 16);

  // 400'000 × 100 ns requests a 40 ms buffer. kStreamEventCallback makes the stream signal the
  // event once per period.
  ASSERT_EQ(stream->Initialize(kPcm16Stereo44k, kStreamEventCallback | kStreamNoPersist, 400'000),
            AudioResult::kOk);
  // A stream can be initialized only once; the second call fails whatever flags it passes.
  EXPECT_EQ(stream->Initialize(kPcm16Stereo44k, 0, 400'000), AudioResult::kAlreadyInitialized);
  ASSERT_EQ(stream->SetEventHandle(&event), AudioResult::kOk);
  std::uint32_t buffer = 0;
  ASSERT_EQ(stream->GetBufferSize(&buffer), AudioResult::kOk);
  // 441 frames is 10 ms at 44100 Hz, so the buffer must hold between 20 and 80 ms. The requested
  // 40 ms would be 1764 frames.
  EXPECT_GE(buffer, 441u * 2);
  EXPECT_LE(buffer, 441u * 8);

  ASSERT_EQ(stream->Start(), AudioResult::kOk);
  // The start time, in the backend's 100 ns clock, bounds how far the clock position may have
  // advanced.
  const std::int64_t begin = backend_->Now100ns();
  std::uint64_t frames_written = 0;
  // Keep the buffer full for a while: every wake-up brings room.
  for (int wake = 0; wake < 30; ++wake) {
    // Each period wake-up must arrive within 2 s, otherwise the stream is taken to have stalled.
    ASSERT_TRUE(event.Wait(2000)) << "no period wake-up";
    std::uint32_t padding = 0;
    ASSERT_EQ(stream->GetCurrentPadding(&padding), AudioResult::kOk);
    // Padding is the number of frames queued but not yet played, so it can never exceed the
    // buffer. buffer - padding is the free room.
    ASSERT_LE(padding, buffer);
    const std::uint32_t room = buffer - padding;
    std::uint8_t* data = nullptr;
    // Asking for one frame more than the free room is refused with kBufferTooLarge, and the exact
    // room is then granted.
    EXPECT_EQ(stream->GetRenderBuffer(room + 1, &data), AudioResult::kBufferTooLarge);
    ASSERT_EQ(stream->GetRenderBuffer(room, &data), AudioResult::kOk);
    std::memset(data, 0, room * 4u);
    ASSERT_EQ(stream->ReleaseRenderBuffer(room, kBufferSilent), AudioResult::kOk);
    frames_written += room;
  }
  std::uint64_t frequency = 0;
  std::uint64_t position = 0;
  std::int64_t at = 0;
  ASSERT_EQ(stream->GetClockFrequency(&frequency), AudioResult::kOk);
  // The clock frequency equals the sample rate, so the position counts frames.
  EXPECT_EQ(frequency, 44100u);
  ASSERT_EQ(stream->GetClockPosition(&position, &at), AudioResult::kOk);
  // The position runs with the sink's time, not with what was written.
  EXPECT_GT(position, 0u);
  EXPECT_GE(frames_written, buffer);
  // The position converts to 100 ns units as position × 10^7 / 44100, e.g. 4410 frames is
  // 1'000'000, i.e. 100 ms. It may not exceed the elapsed time since begin plus 100 ms of slack.
  EXPECT_LE(static_cast<std::int64_t>(position) * 10'000'000 / 44100, at - begin + 1'000'000);
  ASSERT_EQ(stream->Stop(), AudioResult::kOk);
  // Reset is accepted once the stream has been stopped.
  EXPECT_EQ(stream->Reset(), AudioResult::kOk);
}

TEST_F(PulseBackendTest, CapturePacketsCarryPositionsAndTimesBeforeNow) {
  Event event(false, false);
  // A capture stream asks for 10'000'000 × 100 ns, i.e. a 1 s buffer.
  auto stream = OpenStream("mic", kStreamEventCallback, 10'000'000, &event);
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->Start(), AudioResult::kOk);
  std::uint64_t expected_position = 0;
  std::int64_t last_time = 0;
  int packets = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (packets < 10 && std::chrono::steady_clock::now() < deadline) {
    // The result of Wait is ignored, so packets are also polled after a 500 ms timeout. Only the 5
    // s deadline ends the loop.
    event.Wait(500);
    std::uint32_t next = 0;
    ASSERT_EQ(stream->GetNextPacketSize(&next), AudioResult::kOk);
    // Every queued packet is drained before waiting again. GetNextPacketSize returns 0 when
    // nothing is left.
    while (next != 0) {
      CapturePacket packet;
      ASSERT_EQ(stream->GetCaptureBuffer(&packet), AudioResult::kOk);
      ASSERT_EQ(packet.frames, next);
      ASSERT_NE(packet.data, nullptr);
      // Positions are contiguous. A packet starts where the previous one ended, e.g. 0, then 441,
      // then 882 for packets of 441 frames.
      EXPECT_EQ(packet.device_position, expected_position);
      // Packet times are never in the future and never decrease from one packet to the next.
      EXPECT_LE(packet.time_100ns, backend_->Now100ns());
      EXPECT_GE(packet.time_100ns, last_time);
      last_time = packet.time_100ns;
      // Releasing more frames than the packet holds fails with kInvalidArgument and leaves the
      // packet held, so the correct release just after still succeeds.
      EXPECT_EQ(stream->ReleaseCaptureBuffer(next + 1), AudioResult::kInvalidArgument);
      ASSERT_EQ(stream->ReleaseCaptureBuffer(next), AudioResult::kOk);
      expected_position += next;
      ++packets;
      ASSERT_EQ(stream->GetNextPacketSize(&next), AudioResult::kOk);
    }
  }
  EXPECT_GE(packets, 10);
  std::uint8_t* data = nullptr;
  // A capture stream refuses render buffers.
  EXPECT_EQ(stream->GetRenderBuffer(1, &data), AudioResult::kWrongEndpointType);
}

TEST_F(PulseBackendTest, LoopbackRecordsWhatTheSinkPlays) {
  Event render_event(false, false);
  Event loop_event(false, false);
  auto render = OpenStream("a", kStreamEventCallback, 400'000, &render_event);
  // A loopback stream is opened on the sink id itself and records what that sink plays.
  auto loopback = OpenStream("a", kStreamLoopback, 0, &loop_event);
  ASSERT_TRUE(render && loopback);
  std::unique_ptr<AudioStream> wrong;
  ASSERT_EQ(backend_->ActivateStream("mic", &wrong), AudioResult::kOk);
  // Loopback on a capture endpoint is rejected at Initialize, not at activation, which succeeded
  // just above.
  EXPECT_EQ(wrong->Initialize(kPcm16Stereo44k, kStreamLoopback, 0),
            AudioResult::kWrongEndpointType);

  ASSERT_EQ(loopback->Start(), AudioResult::kOk);
  ASSERT_EQ(render->Start(), AudioResult::kOk);
  bool heard = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    if (render_event.Wait(50)) {
      std::uint32_t buffer = 0;
      std::uint32_t padding = 0;
      ASSERT_EQ(render->GetBufferSize(&buffer), AudioResult::kOk);
      ASSERT_EQ(render->GetCurrentPadding(&padding), AudioResult::kOk);
      std::uint8_t* data = nullptr;
      ASSERT_EQ(render->GetRenderBuffer(buffer - padding, &data), AudioResult::kOk);
      auto* samples = reinterpret_cast<std::int16_t*>(data);
      // Every sample of both channels is set to 8000, and the release passes flag 0 so the data is
      // not marked silent.
      for (std::uint32_t i = 0; i < (buffer - padding) * 2; ++i) samples[i] = 8000;
      ASSERT_EQ(render->ReleaseRenderBuffer(buffer - padding, 0), AudioResult::kOk);
    }
    std::uint32_t next = 0;
    ASSERT_EQ(loopback->GetNextPacketSize(&next), AudioResult::kOk);
    while (next != 0) {
      CapturePacket packet;
      ASSERT_EQ(loopback->GetCaptureBuffer(&packet), AudioResult::kOk);
      const auto* samples = reinterpret_cast<const std::int16_t*>(packet.data);
      for (std::uint32_t i = 0; i < packet.frames * 2; ++i) {
        // The threshold is half the written amplitude, so the tone still counts if it is recorded
        // at a lower level.
        if (samples[i] > 4000) heard = true;
      }
      ASSERT_EQ(loopback->ReleaseCaptureBuffer(next), AudioResult::kOk);
      ASSERT_EQ(loopback->GetNextPacketSize(&next), AudioResult::kOk);
    }
  }
  EXPECT_TRUE(heard);
}

// A stream stays on its sink: when the sink goes, the stream ends and its
// session hears "device removed" instead of the stream moving elsewhere.
TEST_F(PulseBackendTest, StreamWhoseSinkIsUnloadedEndsWithDeviceRemoved) {
  const std::string module = LoadNullSink("c");
  ASSERT_FALSE(module.empty());
  Event event(false, false);
  auto stream = OpenStream("c", kStreamEventCallback, 400'000, &event);
  // The loopback shares the render stream's event, so its end is signalled through that same
  // event.
  auto loopback = OpenStream("c", kStreamLoopback, 0, &event);
  ASSERT_TRUE(stream && loopback);
  std::unique_ptr<AudioSession> session;
  ASSERT_EQ(backend_->ActivateSession("c", &session), AudioResult::kOk);
  SessionRecorder recorder;
  ASSERT_EQ(session->RegisterListener(&recorder), AudioResult::kOk);
  ASSERT_EQ(stream->Start(), AudioResult::kOk);
  // Starting the stream is reported to the session listener as a state change.
  EXPECT_TRUE(recorder.WaitFor("state 1"));

  ASSERT_EQ(daemon_.Pactl({"unload-module", module}), 0);
  EXPECT_TRUE(recorder.WaitFor("disconnected 0"));
  std::uint32_t padding = 0;
  // Once its sink is gone, the render stream's calls fail with kDeviceInvalidated.
  EXPECT_EQ(stream->GetCurrentPadding(&padding), AudioResult::kDeviceInvalidated);
  // The server ends the monitor's recording on its own, a moment after the
  // sink input; it is signalled through the stream's event.
  std::uint32_t next = 0;
  AudioResult loopback_result = loopback->GetNextPacketSize(&next);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polling continues while the result is still kOk, waking at most every 100 ms, for up to 5 s.
  while (loopback_result == AudioResult::kOk && std::chrono::steady_clock::now() < deadline) {
    event.Wait(100);
    loopback_result = loopback->GetNextPacketSize(&next);
  }
  EXPECT_EQ(loopback_result, AudioResult::kDeviceInvalidated);
  // The sink inputs did not move to another sink.
  std::string inputs;
  ASSERT_EQ(daemon_.Pactl({"list", "short", "sink-inputs"}, &inputs), 0);
  // An empty listing shows that no sink input was moved to sink a or b.
  EXPECT_EQ(inputs, "");
  session->UnregisterListener(&recorder);
}

TEST_F(PulseBackendTest, CaptureStreamOfAnUnloadedSourceEndsWithDeviceRemoved) {
  std::string module;
  ASSERT_EQ(daemon_.Pactl({"load-module", "module-null-source", "source_name=mic2"}, &module), 0);
  // Trailing newline and spaces are trimmed in place. If the output held only such characters,
  // npos + 1 wraps to 0 and the whole string is erased.
  module.erase(module.find_last_not_of("\n ") + 1);
  Event event(false, false);
  auto stream = OpenStream("mic2", kStreamEventCallback, 10'000'000, &event);
  ASSERT_TRUE(stream);
  std::unique_ptr<AudioSession> session;
  ASSERT_EQ(backend_->ActivateSession("mic2", &session), AudioResult::kOk);
  SessionRecorder recorder;
  ASSERT_EQ(session->RegisterListener(&recorder), AudioResult::kOk);
  ASSERT_EQ(stream->Start(), AudioResult::kOk);
  ASSERT_EQ(daemon_.Pactl({"unload-module", module}), 0);
  // Removing a source ends its capture stream's session with the same "disconnected 0" report as
  // removing a sink.
  EXPECT_TRUE(recorder.WaitFor("disconnected 0"));
  session->UnregisterListener(&recorder);
}

TEST_F(PulseBackendTest, SessionVolumeAppliesToOurStreamAndReportsOutsideChanges) {
  Event event(false, false);
  auto stream = OpenStream("b", kStreamEventCallback, 400'000, &event);
  ASSERT_TRUE(stream);
  std::unique_ptr<AudioSession> session;
  ASSERT_EQ(backend_->ActivateSession("b", &session), AudioResult::kOk);
  SessionRecorder recorder;
  ASSERT_EQ(session->RegisterListener(&recorder), AudioResult::kOk);

  ASSERT_EQ(session->SetVolume(0.5f), AudioResult::kOk);
  // The session's own volume change reaches its listener as a percent, and pactl shows 50% on the
  // stream's sink input.
  EXPECT_TRUE(recorder.WaitFor("session volume 50"));
  std::string inputs;
  ASSERT_EQ(daemon_.Pactl({"list", "sink-inputs"}, &inputs), 0);
  EXPECT_NE(inputs.find("50%"), std::string::npos) << inputs;

  std::string index;
  ASSERT_EQ(daemon_.Pactl({"list", "short", "sink-inputs"}, &index), 0);
  // The first tab-separated field of the short listing is the sink input index. This relies on
  // this test's stream being the only sink input.
  index = index.substr(0, index.find('\t'));
  // Volume and mute changes made to the sink input from outside reach the session listener, and
  // GetMute reflects them.
  ASSERT_EQ(daemon_.Pactl({"set-sink-input-volume", index, "29%"}), 0);
  EXPECT_TRUE(recorder.WaitFor("session volume 29"));
  ASSERT_EQ(daemon_.Pactl({"set-sink-input-mute", index, "1"}), 0);
  EXPECT_TRUE(recorder.WaitFor("session volume 29 muted"));
  bool muted = false;
  ASSERT_EQ(session->GetMute(&muted), AudioResult::kOk);
  EXPECT_TRUE(muted);
  session->UnregisterListener(&recorder);
}

TEST_F(PulseBackendTest, ServerThatGoesAwayEndsStreamsAndLaterCallsFail) {
  Event event(false, false);
  auto stream = OpenStream("a", kStreamEventCallback, 400'000, &event);
  ASSERT_TRUE(stream);
  std::unique_ptr<AudioSession> session;
  ASSERT_EQ(backend_->ActivateSession("a", &session), AudioResult::kOk);
  SessionRecorder recorder;
  ASSERT_EQ(session->RegisterListener(&recorder), AudioResult::kOk);
  ASSERT_EQ(stream->Start(), AudioResult::kOk);

  // The daemon is stopped under a live backend and a running stream.
  daemon_.Stop();
  // Losing the server is reported with a different disconnect value than the device removals
  // above.
  EXPECT_TRUE(recorder.WaitFor("disconnected 1"));
  std::vector<Endpoint> endpoints;
  EXPECT_EQ(backend_->EnumerateEndpoints(Flow::kRender, &endpoints),
            AudioResult::kServiceUnavailable);
  // After the loss, both backend calls and stream calls fail with kServiceUnavailable.
  EXPECT_EQ(stream->Start(), AudioResult::kServiceUnavailable);
  session->UnregisterListener(&recorder);
}

TEST(PulseBackendOffline, UnreachableServerGivesServiceUnavailable) {
  // No daemon is started for this test. The socket path does not exist, so every call below fails
  // with kServiceUnavailable, including stream activation.
  auto backend = CreatePulseAudioBackend("unix:/nonexistent/vexo/pa.sock");
  std::vector<Endpoint> endpoints;
  EXPECT_EQ(backend->EnumerateEndpoints(Flow::kRender, &endpoints),
            AudioResult::kServiceUnavailable);
  Endpoint endpoint;
  EXPECT_EQ(backend->GetDefaultEndpoint(Flow::kCapture, Role::kConsole, &endpoint),
            AudioResult::kServiceUnavailable);
  std::unique_ptr<AudioStream> stream;
  EXPECT_EQ(backend->ActivateStream("a", &stream), AudioResult::kServiceUnavailable);
}

}  // namespace
}  // namespace vexo::platform::audio
