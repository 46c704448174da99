// States, events, error reports and recovery of the sound-card device on the
// in-memory backend: restarts, the first-error rule, endpoint mute events,
// session losses and removed endpoints; and on a private PulseAudio daemon:
// a sink unloaded while it plays, and the microphone muted with pactl.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comp/core/engine_context.h"
#include "comp/device/audio_device_enumerator.h"
#include "comp/device/audio_device_proxy.h"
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
using vexo::platform::audio::DisconnectReason;
using vexo::platform::audio::Flow;
using vexo::platform::audio::MemoryAudioBackend;
using vexo::test::WaitUntil;

// Collects what the device reports through its error callback and its output-0 control port. The
// mutex guards both lists because the callbacks can run on the device's threads while the test
// reads them.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> errors;
  std::vector<std::string> events;
  // Each error becomes "text code", with the last argument dropped. For example, the text
  // "microphone###mic###Microphone" with code -6 is stored as "microphone###mic###Microphone -6".
  static int Error(void* self, const char* text, int code, int) {
    auto* r = static_cast<Reports*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->errors.push_back(std::string(text) + " " + std::to_string(code));
    return 0;
  }
  // Each control becomes "code/value". For example, code 10 with value 3 is stored as "10/3",
  // which is the form the tests compare against.
  static int Event(void* self, const ModuleControl* control) {
    auto* r = static_cast<Reports*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->events.push_back(std::to_string(control->code) + "/" + std::to_string(control->value));
    return 0;
  }
  // Returns a copy taken under the lock, so a test can compare it while callbacks keep appending.
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// Runs the device on the in-memory backend with one render endpoint and two capture endpoints. The
// second microphone, "mic2", lets a removed endpoint that is not selected be told apart from the
// selected "mic".
class DeviceStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.Clear();
    backend_->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
    backend_->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
    backend_->AddEndpoint(Spec("mic2", "USB Microphone", Flow::kCapture), false);
  }

  // The error callback and the control port are connected before Initialize and Start. This way a
  // failure inside them, such as access denied, already reaches reports_. EXPECT is used instead
  // of ASSERT because the helper returns a value.
  std::unique_ptr<CDeviceImpl> Started() {
    auto device = std::make_unique<CDeviceImpl>();
    device->SetDeviceErrorCallback({&reports_, &Reports::Error});
    ModulePort capture;
    capture.control = {&reports_, &Reports::Event};
    device->Connect(0, &capture);
    EXPECT_EQ(device->Initialize(), 0);
    EXPECT_EQ(device->Start(), 0);
    device->OnPublishBegin();
    return device;
  }

  // Stops the loops before uninitialising the device.
  void Finish(CDeviceImpl* device) {
    device->Stop();
    device->Uninit();
  }

  EngineLogCapture log_;
  InstalledMemoryBackend backend_;
  Reports reports_;
};

// A restart of a side in state 1 returns 0, but it is only logged as ignored. A side that failed
// is reopened with its status back at 0.
TEST_F(DeviceStatesTest, RestartLeavesAHealthySideAloneAndReopensAFailedOne) {
  auto device = Started();
  backend_->Step(10);
  ASSERT_TRUE(WaitUntil([&] { return device->capture_device_state() == 1; }));
  // The capture side is running (state 1), so the restart request is refused, and the log shows
  // both states as 1.
  EXPECT_EQ(device->RestartDevice(kDeviceCapture), 0);
  EXPECT_EQ(log_.Count("[ERROR] device -- ignore restart cap:1|1"), 1);
  EXPECT_EQ(device->RestartDevice(kDeviceRender), 0);
  EXPECT_EQ(log_.Count("[ERROR] device -- ignore restart rnd:1|"), 1);
  // No capture frames in a window: status -4, the side fails; a restart
  // brings it back.
  device->OnEvent(0, 0, 0);
  // The zero-frame check fails the side: its status becomes -4 and its state -1.
  EXPECT_EQ(device->capture_status(), -4);
  EXPECT_EQ(device->capture_device_state(), -1);
  EXPECT_EQ(log_.Count("[ERROR] device -- microphone zero fps"), 1);
  // This time the side has failed, so the restart reopens it and resets the status to 0. One
  // backend step then brings the state back to 1.
  EXPECT_EQ(device->RestartDevice(kDeviceCapture), 0);
  EXPECT_EQ(device->capture_status(), 0);
  backend_->Step(10);
  ASSERT_TRUE(WaitUntil([&] { return device->capture_device_state() == 1; }));
  Finish(device.get());
}

// The first ordinary error is reported with code 0 rather than its status. A later error carries
// its own status, and access denied is reported at once with -3.
TEST_F(DeviceStatesTest, TheFirstOrdinaryErrorGoesOutAsZeroAndAccessDeniedAtOnce) {
  auto device = Started();
  device->OnEvent(0, 0, 0);  // -4, the first ordinary error: 0
  backend_->DisconnectSession("mic", DisconnectReason::kServerShutdown, false);
  backend_->Flush();  // -1: reported with its status
  EXPECT_EQ(reports_.Errors(), (std::vector<std::string>{"microphone###mic###Microphone 0",
                                                         "microphone###mic###Microphone -1"}));
  Finish(device.get());

  // The fault stays on "mic" for the second device, so its Initialize and Start meet access
  // denied.
  MemoryAudioBackend::Faults denied;
  denied.access_denied = true;
  backend_->SetFaults("mic", denied);
  // Cleared so that only the second device's reports are compared.
  reports_.errors.clear();
  auto second = Started();
  EXPECT_EQ(second->capture_status(), -3);
  EXPECT_EQ(reports_.Errors(), (std::vector<std::string>{"microphone###mic###Microphone -3"}));
  Finish(second.get());
}

// Muting the endpoint sends code 10 with value 3, and unmuting sends code 9 with value 0. A second
// mute that keeps the same code sends nothing.
TEST_F(DeviceStatesTest, EndpointMuteTurnsTheCaptureEventInactiveOnce) {
  auto device = Started();
  backend_->Step(10);
  ASSERT_TRUE(WaitUntil([&] { return device->capture_device_state() == 1; }));
  // Delivers the notices of the start before the volume changes. This makes the last three events
  // the ones caused by the mute.
  backend_->Flush();
  backend_->SetEndpointVolumeExternally("mic", 0.8f, true);
  backend_->SetEndpointVolumeExternally("mic", 0.7f, true);  // same code: not sent again
  backend_->Flush();
  backend_->SetEndpointVolumeExternally("mic", 0.7f, false);
  backend_->Flush();
  const std::vector<std::string> events = reports_.Events();
  // Only the last three events are compared, because the events from the start come first.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"9/0", "10/3", "9/0"}));
  Finish(device.get());
}

// A session lost because the user logged off is only logged. Removing an endpoint that is not
// selected only refreshes the list. Removing the selected endpoint closes its stream and switches
// capture to the dummy loop.
TEST_F(DeviceStatesTest, SessionLossesAndEndpointRemovals) {
  auto device = Started();
  // A logged-off user: logged, nothing else.
  backend_->DisconnectSession("mic", DisconnectReason::kSessionLoggedOff, false);
  backend_->Flush();
  EXPECT_EQ(log_.Count("Audio session disconnected (device[1]reason: user logged off)"), 1);
  EXPECT_EQ(device->capture_status(), 0);
  EXPECT_TRUE(reports_.Errors().empty());
  // A removed endpoint that is not the selected one: the list is refreshed.
  device->OnAudioDevStateChanged(kDeviceCapture, strdup("mic2"), 1);
  EXPECT_EQ(log_.Count("[Info] device -- OnAudioDevStateChanged,type:1,reason:1"), 1);
  EXPECT_EQ(device->capture_status(), 0);
  EXPECT_EQ(backend_->StreamCount("mic"), 1);
  // The selected one: dummy capture, status -6, reported with -6.
  device->OnAudioDevStateChanged(kDeviceCapture, strdup("mic"), 1);
  EXPECT_EQ(device->capture_status(), -6);
  EXPECT_EQ(backend_->StreamCount("mic"), 0);
  EXPECT_EQ(reports_.Errors(), (std::vector<std::string>{"microphone###mic###Microphone -6"}));
  EXPECT_EQ(log_.Count("[info] device -- start dummy captrue."), 1);
  Finish(device.get());
}


// On the PulseAudio daemon: its null sinks "a" and "b" and null source
// "mic" run on the server's clock.
class DeviceStatesPulseTest : public ::testing::Test {
 protected:
  // Skips the test when pulseaudio is absent. In that case, or when the daemon fails to start,
  // backend_ stays null and TearDown returns early.
  void SetUp() override {
    if (!pulse_test::PulseDaemonProcess::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon_.Start());
    backend_ = vexo::platform::audio::CreatePulseAudioBackend(daemon_.server());
    previous_ = vexo::platform::audio::SetAudioBackend(backend_.get());
    log_.Clear();
  }
  void TearDown() override {
    if (backend_ == nullptr) return;
    // Puts the previous backend back before the PulseAudio backend is destroyed.
    vexo::platform::audio::SetAudioBackend(previous_);
    backend_.reset();
    daemon_.Stop();
  }

  EngineLogCapture log_;
  pulse_test::PulseDaemonProcess daemon_;
  std::unique_ptr<vexo::platform::audio::AudioBackend> backend_;
  vexo::platform::audio::AudioBackend* previous_ = nullptr;
  Reports reports_;
};

// The enumerator's notices, forwarded to the proxy as the SDK's device
// management does.
CAudioDeviceProxy* g_forward_to = nullptr;
// Forwards only removal notices, always with reason 1, to the proxy in g_forward_to. While
// g_forward_to is null, every notice is dropped.
void ForwardState(int flow, const char* id, const char*, bool removed) {
  if (g_forward_to != nullptr && removed) g_forward_to->OnAudioDevStateChanged(flow, id, 1);
}
// Changes of the default device are ignored.
void IgnoreDefault(int, const char*, int) {}

// Counts the engine's ticks from any of the device's loops.
struct TickCount {
  std::atomic<int> ticks{0};
  static int Tick(void* self) {
    ++static_cast<TickCount*>(self)->ticks;
    return 0;
  }
};

// A sink loaded for this test is unloaded while it plays. The removal travels from the enumerator
// through ForwardState to the proxy, which fails the render side with -6 and falls back to the
// dummy loop on the manual clock.
TEST_F(DeviceStatesPulseTest, AnUnloadedSinkFailsWithMinusSixAndTheDummyLoopKeepsTicking) {
  vexo::test::ScopedManualClock clock;
  std::string module;
  ASSERT_EQ(daemon_.Pactl({"load-module", "module-null-sink", "sink_name=c",
                           "sink_properties=device.description=SinkC"},
                          &module),
            0);
  // pactl prints the module index followed by a newline, for example "25\n". The trailing newline
  // and spaces are trimmed so that "25" can be passed back to unload-module.
  module.erase(module.find_last_not_of("\n ") + 1);
  CEngineContext context;
  TickCount ticks;
  ASSERT_EQ(context.AddTickSink({&ticks, &TickCount::Tick}), 0);
  CAudioDeviceProxy proxy;
  proxy.AttachContext(&context);
  proxy.SetDeviceKind(0);
  proxy.SetDeviceErrorCallback({&reports_, &Reports::Error});
  proxy.SetAudioDevice(kDeviceRender, "c");
  ASSERT_EQ(proxy.Initialize(), 0);
  ASSERT_EQ(proxy.Start(), 0);
  // The cast exposes CDeviceImpl's status accessors; if the proxy's device is not a CDeviceImpl,
  // the cast gives null and the ASSERT_NE stops the test.
  auto* device = dynamic_cast<CDeviceImpl*>(proxy.device());
  ASSERT_NE(device, nullptr);
  // Playing on c: the sink's clock drives the ticks.
  ASSERT_TRUE(WaitUntil([&] { return ticks.ticks.load() > 10; }));
  ASSERT_EQ(device->render_status(), 0);

  // g_forward_to is set before the callbacks are installed, so the removal notice finds the proxy.
  g_forward_to = &proxy;
  CAudioDeviceEnumerator* enumerator = CreateAudioDeviceEnumerator();
  ASSERT_NE(enumerator, nullptr);
  enumerator->SetDeviceCallbacks(&ForwardState, &IgnoreDefault);
  ASSERT_EQ(daemon_.Pactl({"unload-module", module}), 0);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("[Info] device -- start dummy render.") == 1; }));
  EXPECT_EQ(log_.Count("[Info] device -- OnAudioDevStateChanged,type:0,reason:1"), 1);
  EXPECT_EQ(device->render_status(), -6);
  EXPECT_EQ(reports_.Errors(), (std::vector<std::string>{"speaker###c###SinkC -6"}));
  // The dummy loop ticks every 10 ms of the engine clock.
  for (int i = 0; i < 5; ++i) {
    const int before = ticks.ticks.load();
    // Each 10 ms advance of the manual clock must bring at least one more tick from the dummy
    // loop.
    clock.Advance(10);
    ASSERT_TRUE(WaitUntil([&] { return ticks.ticks.load() > before; })) << "step " << i;
  }
  // The enumerator's callbacks are detached and g_forward_to is cleared before the proxy stops.
  // Any notice that comes later is dropped by ForwardState.
  enumerator->SetDeviceCallbacks(nullptr, nullptr);
  ReleaseAudioDeviceEnumerator(enumerator);
  g_forward_to = nullptr;
  proxy.Stop();
  proxy.Uninit();
}

// The PulseAudio counterpart of the mute test: the source "mic" is muted and unmuted with pactl.
TEST_F(DeviceStatesPulseTest, PactlMicrophoneMuteTurnsTheCaptureEventInactiveOnce) {
  auto device = std::make_unique<CDeviceImpl>();
  device->SetDeviceErrorCallback({&reports_, &Reports::Error});
  ModulePort capture;
  capture.control = {&reports_, &Reports::Event};
  device->Connect(0, &capture);
  ASSERT_EQ(device->Initialize(), 0);
  ASSERT_EQ(device->Start(), 0);
  device->OnPublishBegin();
  ASSERT_TRUE(WaitUntil([&] { return device->capture_device_state() == 1; }));
  // Output 0 carries the render side's events too; these are the capture's.
  auto capture_events = [&] {
    std::vector<std::string> out;
    for (const std::string& e : reports_.Events()) {
      // rfind(prefix, 0) == 0 tests for a prefix, keeping only the capture codes 9 and 10.
      if (e.rfind("9/", 0) == 0 || e.rfind("10/", 0) == 0) out.push_back(e);
    }
    return out;
  };
  // Waits until the start has sent its single "9/0" before muting.
  ASSERT_TRUE(WaitUntil([&] { return capture_events() == std::vector<std::string>{"9/0"}; }));
  ASSERT_EQ(daemon_.Pactl({"set-source-mute", "mic", "1"}), 0);
  // The mute adds "10/3".
  ASSERT_TRUE(WaitUntil([&] { return capture_events().size() == 2; }));
  // Another change while muted keeps the code: nothing is sent.
  ASSERT_EQ(daemon_.Pactl({"set-source-volume", "mic", "50%"}), 0);
  ASSERT_EQ(daemon_.Pactl({"set-source-mute", "mic", "0"}), 0);
  // The unmute adds "9/0", and the volume change in between added nothing.
  ASSERT_TRUE(WaitUntil([&] { return capture_events().size() == 3; }));
  EXPECT_EQ(capture_events(), (std::vector<std::string>{"9/0", "10/3", "9/0"}));
  EXPECT_TRUE(reports_.Errors().empty());
  device->Stop();
  device->Uninit();
}

}  // namespace
}  // namespace AVE
