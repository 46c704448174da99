// The stream loops of the sound-card device on the in-memory backend, stepped
// period by period: the render loop ticking the engine, the dummy loops on the
// manual clock, the capture loop's chunks, channel choice and clock check,
// and system playout carried from the loopback into the capture frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "comp/core/engine_context.h"
#include "comp/core/media_format.h"
#include "comp/device/device_impl.h"
#include "comp/device/device_test_util.h"
#include "platform/audio/pulse_audio_backend.h"
#include "servers/pulse/pulse_daemon_process.h"
#include "support/runtime_test_util.h"

namespace AVE {
namespace {

using device_test::EngineLogCapture;
using device_test::InstalledMemoryBackend;
using device_test::Spec;
using vexo::platform::audio::AudioFormat;
using vexo::platform::audio::Flow;
using vexo::platform::audio::MemoryAudioBackend;
using vexo::test::WaitUntil;

// The engine's side of the tick: each tick hands the device the next 10 ms
// of a 16 kHz mono tone through its render input port.
struct Mixer {
  ModulePort port;
  std::atomic<int> ticks{0};
  int64_t sample = 0;

  static int Tick(void* self) {
    auto* mixer = static_cast<Mixer*>(self);
    int16_t samples[160];
    for (int i = 0; i < 160; ++i) {
      samples[i] =
          static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 *
                                                static_cast<double>(mixer->sample++) / 16000));
    }
    CDataFrame frame;
    frame.Assign(reinterpret_cast<const uint8_t*>(samples), sizeof(samples));
    mixer->port.data.Call(&frame);
    ++mixer->ticks;
    return 0;
  }
};

// What the device sends on outputs 0 (capture) and 1 (echo reference).
struct Sink {
  struct Frame {
    int64_t time;
    uint32_t flags;
    int bytes;
    int sys_bytes;
    int active;
    int sys_peak;
  };
  std::mutex mutex;
  std::vector<Frame> frames;
  std::atomic<int> count{0};
  std::atomic<int> references{0};
  std::atomic<int> formats{0};

  static int Data(void* self, CDataBufferImpl* buffer) {
    auto* sink = static_cast<Sink*>(self);
    std::lock_guard<std::mutex> lock(sink->mutex);
    int peak = 0;
    const auto* sys = reinterpret_cast<const int16_t*>(buffer->data[1]);
    for (int i = 0; sys != nullptr && i < buffer->length[1] / 2; ++i) {
      peak = std::max(peak, std::abs(static_cast<int>(sys[i])));
    }
    sink->frames.push_back(
        {buffer->dts, buffer->flags, buffer->length[0], buffer->length[1], buffer->active, peak});
    ++sink->count;
    return 0;
  }
  static int Reference(void* self, CDataBufferImpl*) {
    ++static_cast<Sink*>(self)->references;
    return 0;
  }
  static int Format(void* self, const MediaFormat*) {
    ++static_cast<Sink*>(self)->formats;
    return 0;
  }
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
};

class DeviceLoopsTest : public ::testing::Test {
 protected:
  DeviceLoopsTest() { context_.AddTickSink({&mixer_, &Mixer::Tick}); }
  void SetUp() override { log_.Clear(); }
  void AddSpeakers() { backend_->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false); }
  void AddMic(int rate, std::vector<float> amplitudes, int64_t period_100ns = 100'000) {
    auto spec = Spec("mic", "Microphone", Flow::kCapture);
    spec.mix_format = AudioFormat{rate, 2, 32, true, true, 0x3};
    spec.channel_amplitude = std::move(amplitudes);
    spec.period_100ns = period_100ns;
    backend_->AddEndpoint(spec, false);
  }

  // A device attached to the context, its outputs on the sink.
  std::unique_ptr<CDeviceImpl> Make() {
    auto device = std::make_unique<CDeviceImpl>();
    mixer_.ticks = 0;
    device->AttachContext(&context_);
    mixer_.port = device->GetInputPort(0);
    MediaFormat format;
    format.SetAudio(kCodecPcm16, 16000, 1, 160, nullptr, 0);
    mixer_.port.format.Call(&format);
    ModulePort capture;
    capture.data = {&sink_, &Sink::Data};
    capture.format = {&sink_, &Sink::Format};
    ModulePort reference;
    reference.data = {&sink_, &Sink::Reference};
    device->Connect(0, &capture);
    device->Connect(1, &reference);
    EXPECT_EQ(device->Initialize(), 0);
    return device;
  }

  void Stop(CDeviceImpl* device) {
    device->Stop();
    device->Uninit();
  }

  // Steps the backend 10 ms at a time, each time until the capture loop has
  // sent `per_step` more frames.
  void StepCapture(int steps, int per_step = 1) {
    for (int i = 0; i < steps; ++i) {
      const int want = sink_.count + per_step;
      backend_->Step(10);
      ASSERT_TRUE(WaitUntil([&] { return sink_.count >= want; })) << "step " << i;
    }
  }

  EngineLogCapture log_;
  InstalledMemoryBackend backend_;
  CEngineContext context_;
  Mixer mixer_;
  Sink sink_;
};

TEST_F(DeviceLoopsTest, RenderLoopTicksOncePerTenMillisecondsTheDeviceHasRoomFor) {
  AddSpeakers();
  auto device = Make();
  ASSERT_EQ(device->Start(), 0);
  // The 40 ms buffer is empty at start: four ticks fill it, then nothing
  // until the device plays.
  ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks == 4; }));
  backend_->Flush();
  EXPECT_EQ(mixer_.ticks, 4);
  for (int i = 1; i <= 10; ++i) {
    backend_->Step(10);
    ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks == 4 + i; }));
  }
  EXPECT_EQ(device->render_device_state(), 1);
  // What was played is the tone, resampled to 48 kHz stereo: 480 frames per
  // period and the tone's level on both channels.
  const std::vector<uint8_t> played = backend_->TakeRendered("spk");
  ASSERT_EQ(played.size(), 10u * 480 * 4);
  const auto* samples = reinterpret_cast<const int16_t*>(played.data());
  int peak_left = 0, peak_right = 0;
  for (size_t i = 480 * 2; i < played.size() / 2; i += 2) {
    peak_left = std::max(peak_left, std::abs(static_cast<int>(samples[i])));
    peak_right = std::max(peak_right, std::abs(static_cast<int>(samples[i + 1])));
  }
  EXPECT_NEAR(peak_left, 12000, 600);
  EXPECT_EQ(peak_left, peak_right);
  EXPECT_EQ(backend_->Underruns("spk"), 0u);
  EXPECT_EQ(log_.Count("[Info] device -- enter rndloop, bufsize:[1920|1920], lowDelay:0"), 1);
  Stop(device.get());
}

TEST_F(DeviceLoopsTest, WithoutARenderEndpointTheDummyLoopTicksOnTheEngineClock) {
  vexo::test::ScopedManualClock clock;
  auto device = Make();
  device->Start();
  ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks == 1; }));
  clock.Advance(10);
  ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks == 2; }));
  // Late by 30 ms: the loop catches up, one tick per 10 ms.
  clock.Advance(30);
  ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks == 5; }));
  clock.Advance(5);
  ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks >= 5; }));
  EXPECT_EQ(mixer_.ticks, 5);
  EXPECT_EQ(device->render_status(), -1);
  Stop(device.get());
}

TEST_F(DeviceLoopsTest, CaptureFramesAreTenMillisecondsOfTheMixAtAnyDeviceRate) {
  struct Case {
    int rate;
  };
  for (const Case& c : {Case{48000}, Case{44100}, Case{11025}, Case{22050}}) {
    SCOPED_TRACE(c.rate);
    sink_.count = 0;
    sink_.formats = 0;
    sink_.references = 0;
    sink_.frames.clear();
    AddSpeakers();
    AddMic(c.rate, {0.5f, 0.5f});
    auto device = Make();
    ASSERT_EQ(device->Start(), 0);
    device->OnPublishBegin();
    // The render loop has filled the speakers' buffer before time moves.
    ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks == 4; }));
    StepCapture(40);
    const std::vector<Sink::Frame> frames = sink_.Frames();
    ASSERT_GE(frames.size(), 40u);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].bytes, 640) << i;
      EXPECT_EQ(frames[i].flags, 0x401u);
      EXPECT_EQ(frames[i].active, 1);
      EXPECT_EQ(frames[i].time, static_cast<int64_t>(i + 1) * 100'000) << i;
    }
    EXPECT_EQ(sink_.formats, 1);
    EXPECT_EQ(log_.Count("[INFO] device -- Capture format SR:32000 Chnl:1 Duration:320"), 1);
    EXPECT_EQ(device->capture_device_state(), 1);
    // The render loop runs too, so the echo reference goes along.
    EXPECT_GT(sink_.references, 0);
    Stop(device.get());
    log_.Clear();
    backend_->RemoveEndpoint("mic");
    backend_->RemoveEndpoint("spk");
    // Their "device removed" notices must not reach the next case's device.
    backend_->Flush();
  }
}

TEST_F(DeviceLoopsTest, AStereoMicWithOneSilentChannelIsReducedToTheLiveOne) {
  struct Case {
    const char* what;
    std::vector<float> amplitudes;
    const char* decision;
  };
  const Case cases[] = {
      {"right silent", {0.5f, 0.0f}, "[Info] device -- channel select: 0, [D:"},
      {"both live", {0.5f, 0.5f}, "[Info] device -- channel select: -1, [D:"},
      {"only right", {0.0f, 0.5f}, "[Info] device -- channel select: -1, [D:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddSpeakers();
    AddMic(48000, c.amplitudes);
    auto device = Make();
    ASSERT_EQ(device->Start(), 0);
    StepCapture(99);
    EXPECT_EQ(log_.Count("channel select"), 0);
    StepCapture(301);
    EXPECT_EQ(log_.Count(c.decision), 1);
    Stop(device.get());
    log_.Clear();
    backend_->RemoveEndpoint("mic");
    backend_->RemoveEndpoint("spk");
    // Their "device removed" notices must not reach the next case's device.
    backend_->Flush();
  }
}

TEST_F(DeviceLoopsTest, UnbelievablePacketTimesSwitchToTheOwnClock) {
  AddSpeakers();
  AddMic(48000, {0.5f, 0.5f});
  MemoryAudioBackend::Faults faults;
  faults.packet_time_offset_100ns = 200'000'000;
  backend_->SetFaults("mic", faults);
  auto device = Make();
  ASSERT_EQ(device->Start(), 0);
  StepCapture(3);
  EXPECT_EQ(log_.Count("[Warning] device -- captrue qpc is unbelievable"), 1);
  EXPECT_EQ(sink_.Frames().size(), 3u);
  Stop(device.get());
}

TEST_F(DeviceLoopsTest, SystemPlayoutRidesInBlockOneAndOnlyTheNewestOfABacklog) {
  AddSpeakers();
  // The microphone delivers 70 ms at once while the loopback, started 5 ms
  // later, runs every 10 ms in between: six or seven loopback frames wait for
  // each capture packet.
  AddMic(48000, {0.5f, 0.5f}, 700'000);
  auto device = Make();
  ASSERT_EQ(device->Start(), 0);
  // Both loops run (the capture loop empties the loopback queue as it
  // begins) before time moves.
  ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks == 4 && log_.Count("enter caploop") == 1; }));
  backend_->Step100ns(50'000);
  ASSERT_EQ(device->MixSysPlayout(true, 0), 0);
  ASSERT_TRUE(device->loopback_running());
  int queued = 0;
  for (int ms = 10; ms <= 210; ms += 5) {
    backend_->Step100ns(50'000);
    // The render loop keeps the speakers fed, so the loopback hears the tone.
    if (ms % 10 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks >= 4 + ms / 10; })) << ms;
    }
    if (ms % 70 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return sink_.count >= 7 * (ms / 70); })) << ms;
      ASSERT_EQ(device->loopback_queue_count(), 0) << ms;
      queued = 0;
    } else if (ms % 10 == 5) {
      ++queued;
      ASSERT_TRUE(WaitUntil([&] { return device->loopback_queue_count() >= queued; })) << ms;
    }
  }
  const std::vector<Sink::Frame> frames = sink_.Frames();
  ASSERT_EQ(frames.size(), 21u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 7 == 0) {
      EXPECT_EQ(frames[i].flags, 0x800401u);
      EXPECT_EQ(frames[i].sys_bytes, 640);
    } else {
      EXPECT_EQ(frames[i].flags, 0x401u);
      EXPECT_EQ(frames[i].sys_bytes, 0);
    }
  }
  // What came back is the engine's own tone (the loopback's canceller has no
  // filter here), at its level: 12000 of the 16 kHz tone.
  EXPECT_NEAR(frames[14].sys_peak, 12000, 1200);
  Stop(device.get());
}

// On a private PulseAudio daemon: its null sink "a" and source "mic" run on
// the daemon's own clock.
class DeviceLoopsPulseTest : public DeviceLoopsTest {
 protected:
  void SetUp() override {
    log_.Clear();
    if (!pulse_test::PulseDaemonProcess::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon_.Start());
    pulse_ = vexo::platform::audio::CreatePulseAudioBackend(daemon_.server());
    previous_ = vexo::platform::audio::SetAudioBackend(pulse_.get());
  }
  void TearDown() override {
    if (pulse_ == nullptr) return;
    vexo::platform::audio::SetAudioBackend(previous_);
    pulse_.reset();
    daemon_.Stop();
  }

  pulse_test::PulseDaemonProcess daemon_;
  std::unique_ptr<vexo::platform::audio::AudioBackend> pulse_;
  vexo::platform::audio::AudioBackend* previous_ = nullptr;
};

TEST_F(DeviceLoopsPulseTest, TenSecondsAreAThousandTicksAndFramesWithThePlayoutLoopedBack) {
  auto device = Make();
  device->MixSysPlayout(true, 0);
  ASSERT_EQ(device->Start(), 0);
  device->OnPublishBegin();
  ASSERT_EQ(device->render_status(), 0);
  ASSERT_EQ(device->capture_status(), 0);
  ASSERT_TRUE(device->loopback_running());
  // Once both sides run steadily (the daemon takes a moment to start a
  // stream), a thousand capture frames and the ticks beside them take ten
  // seconds of the daemon's own pace.
  ASSERT_TRUE(WaitUntil([&] { return mixer_.ticks >= 100 && sink_.count >= 100; }));
  const auto start = std::chrono::steady_clock::now();
  const int ticks_at_start = mixer_.ticks;
  const int frames_at_start = sink_.count;
  ASSERT_TRUE(WaitUntil([&] { return sink_.count >= frames_at_start + 1000; }, 60000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int ticks = mixer_.ticks - ticks_at_start;
  const int frames = sink_.count - frames_at_start;
  device->Stop();
  device->Uninit();
  // On an idle machine both are within 1% of 100 per second (see the
  // device bench). A loaded machine (or a sanitizer) lets the daemon, and
  // the capture loop's processing, fall behind, so only what no load can
  // cause is checked: neither loop runs ahead of real time, and the render
  // loop does not tick slower than the capture loop delivers (on a loaded
  // machine capture lags render, never the other way round).
  EXPECT_GE(seconds, 9.0);
  EXPECT_LE(ticks, seconds * 100.0 * 1.1 + 50);
  EXPECT_GE(ticks, frames * 8 / 10);
  // The tone played through the tick came back from the sink's monitor and
  // rode along in block 1.
  // The loopback and the microphone deliver in bursts of their own, so only
  // part of the frames find a loopback frame waiting.
  int carried = 0;
  int looped = 0;
  for (const Sink::Frame& frame : sink_.Frames()) {
    if ((frame.flags & 0x800000) == 0) continue;
    ++carried;
    EXPECT_EQ(frame.sys_bytes, 640);
    if (frame.sys_peak > 6000) ++looped;
  }
  EXPECT_GT(carried, 50);
  EXPECT_GT(looped, 20);
}

}  // namespace
}  // namespace AVE
