// Set-up of the sound-card device: which endpoints it opens with which
// formats, the retries and fall-backs, and device changes while started; on
// the in-memory device and on a private PulseAudio daemon.
#include "comp/device/device_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "comp/device/device_test_util.h"
#include "platform/audio/audio_listeners.h"
#include "platform/audio/pulse_audio_backend.h"
#include "servers/pulse/pulse_daemon_process.h"

namespace AVE {
namespace {

using device_test::EngineLogCapture;
using device_test::InstalledMemoryBackend;
using device_test::Logged;
using device_test::ScopedConfig;
using device_test::Spec;
using vexo::platform::audio::AudioFormat;
using vexo::platform::audio::AudioResult;
using vexo::platform::audio::DisconnectReason;
using vexo::platform::audio::Flow;
using vexo::platform::audio::MemoryAudioBackend;

// Gives the device setters a heap copy, as they expect. Null passes through so tests can clear a
// selection.
char* Copy(const char* text) { return text == nullptr ? nullptr : strdup(text); }

std::string DeviceId(CDeviceImpl* device, int kind) {
  char* id = nullptr;
  if (device->GetDeviceId(kind, &id) != 0) return "<none>";
  std::string out = id;
  std::free(id);
  return out;
}

// Collects error-callback reports as "text code" lines. The context pointer is the ErrorLog
// itself.
struct ErrorLog {
  audio_test::CallLog calls;
  static int Record(void* context, const char* text, int code, int) {
    static_cast<ErrorLog*>(context)->calls.Add(std::string(text) + " " + std::to_string(code));
    return 0;
  }
};

// Each test starts with two render and two capture endpoints, and spk and mic are expected to act
// as the defaults.
class DeviceMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.Clear();
    backend_->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
    backend_->AddEndpoint(Spec("spk2", "Headphones", Flow::kRender), false);
    backend_->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
    backend_->AddEndpoint(Spec("mic2", "USB Microphone", Flow::kCapture), false);
  }

  // Wires the error callback, then initializes and starts the device. Failures are non-fatal
  // EXPECTs, so looping cases keep running.
  std::unique_ptr<CDeviceImpl> Started() {
    auto device = std::make_unique<CDeviceImpl>();
    device->SetDeviceErrorCallback({&errors_, &ErrorLog::Record});
    EXPECT_EQ(device->Initialize(), 0);
    EXPECT_EQ(device->Start(), 0);
    return device;
  }

  // Registers mic again with a 32-bit float stereo mix format at the given rate, then applies the
  // faults to it.
  void SetMicFormat(int rate, MemoryAudioBackend::Faults faults = {}) {
    auto spec = Spec("mic", "Microphone", Flow::kCapture);
    spec.mix_format = AudioFormat{rate, 2, 32, true, true, 0x3};
    backend_->AddEndpoint(spec, false);
    backend_->SetFaults("mic", faults);
  }

  EngineLogCapture log_;
  InstalledMemoryBackend backend_;
  ErrorLog errors_;
};

// With no faults, both default endpoints open as PCM-16 stereo at their own 48000 rate.
TEST_F(DeviceMemoryTest, StartOpensTheDefaultsAsPcm16AtTheirOwnRate) {
  auto device = Started();
  EXPECT_EQ(device->capture_status(), 0);
  EXPECT_EQ(device->render_status(), 0);
  EXPECT_EQ(DeviceId(device.get(), kDeviceCapture), "mic");
  EXPECT_EQ(DeviceId(device.get(), kDeviceRender), "spk");
  EXPECT_EQ(DeviceId(device.get(), kDeviceLoopback), "<none>");
  EXPECT_EQ(device->capture_name(), "Microphone");
  EXPECT_EQ(device->render_format(), (AudioFormat{48000, 2, 16, false, false, 0}));
  EXPECT_EQ(device->capture_sample_type(), kSampleS16);
  EXPECT_EQ(device->capture_device_state(), 0);
  EXPECT_EQ(device->render_device_state(), 0);
  EXPECT_EQ(backend_->StreamCount("spk"), 1);
  EXPECT_EQ(backend_->StreamCount("mic"), 1);
  EXPECT_EQ(device->mix_rate(), 32000);
  EXPECT_TRUE(Logged(log_, "[Info] device -- Set PCM-16BIT 2 Channels is S_OK."));
  EXPECT_TRUE(Logged(log_,
                     "[Info] device -- InitCap use format, channels: 2  samplesPerSec: 48000  "
                     "bits:16  pcmType:1"));
  EXPECT_TRUE(Logged(log_, "[Info] device -- get the selected device done: [0][spk]"));
  // Periods pass on the stepped clock while the loops keep the streams going.
  backend_->Step(100);
  EXPECT_EQ(device->Stop(), 0);
  // After Stop, the capture device state reads 3.
  EXPECT_EQ(device->capture_device_state(), 3);
  EXPECT_EQ(backend_->StreamCount("spk"), 0);
  EXPECT_EQ(backend_->StreamCount("mic"), 0);
  EXPECT_EQ(device->Uninit(), 0);
  EXPECT_TRUE(errors_.calls.Lines().empty());
}

// When PCM-16 is not accepted as is, capture falls back to the endpoint's float mix format,
// whether the backend offers a closest match or refuses outright.
TEST_F(DeviceMemoryTest, FormatChoiceFollowsWhatTheEndpointSupports) {
  struct Case {
    const char* what;
    AudioResult support;
    AudioFormat expected;
    int sample_type;
    const char* log_line;
  };
  const AudioFormat mix{48000, 2, 32, true, true, 0x3};
  const Case cases[] = {
      {"closest match", AudioResult::kClosestMatch, mix, kSampleFloat32,
       "Set PCM-16BIT is S_FALSE, use colsest format."},
      {"refused", AudioResult::kUnsupportedFormat, mix, kSampleFloat32,
       "Set PCM-16BIT is unsupport format, use mix format."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryAudioBackend::Faults faults;
    faults.format_support = c.support;
    backend_->SetFaults("mic", faults);
    log_.Clear();
    auto device = Started();
    EXPECT_EQ(device->capture_status(), 0);
    EXPECT_EQ(device->capture_format(), c.expected);
    EXPECT_EQ(device->capture_sample_type(), c.sample_type);
    EXPECT_TRUE(Logged(log_, c.log_line));
    device->Stop();
    device->Uninit();
  }
}

// A refused capture rate costs one 200 ms wait and one retry. The retry rate is 48000 after 44100,
// and 44100 after 48000 or any other rate. If the retry is refused too, capture status becomes -1.
TEST_F(DeviceMemoryTest, RefusedCaptureRateIsTriedOnceMoreAtTheOtherRate) {
  struct Case {
    int mix_rate;
    std::set<int32_t> refused;
    int status;
    std::vector<int> tried;
  };
  const Case cases[] = {
      {44100, {44100}, 0, {44100, 48000}},
      {48000, {48000}, 0, {48000, 44100}},
      {22050, {22050}, 0, {22050, 44100}},
      {44100, {44100, 48000}, -1, {44100, 48000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mix_rate);
    MemoryAudioBackend::Faults faults;
    faults.refused_rates = c.refused;
    SetMicFormat(c.mix_rate, faults);
    // Attempts and waited time accumulate on the shared backend across cases, so only what happens
    // after these marks is counted.
    const std::size_t before = backend_->InitializeAttempts("mic").size();
    const std::int64_t waited = backend_->waited_ms();
    log_.Clear();
    auto device = Started();
    EXPECT_EQ(device->capture_status(), c.status);
    std::vector<int> tried;
    const auto attempts = backend_->InitializeAttempts("mic");
    for (std::size_t i = before; i < attempts.size(); ++i) tried.push_back(attempts[i].sample_rate);
    EXPECT_EQ(tried, c.tried);
    // Exactly one 200 ms wait occurs in every case, including the one where both rates fail.
    EXPECT_EQ(backend_->waited_ms() - waited, 200);
    EXPECT_EQ(log_.Count("[Warning] device -- IAudioClient initialize for capture try again: 0x"),
              1);
    if (c.status == 0) {
      EXPECT_EQ(device->capture_format().sample_rate, c.tried.back());
    }
    device->Stop();
    device->Uninit();
  }
}

// A CPU-exceeded render open is retried twice, each after a 1000 ms wait. busy=2 succeeds on the
// third attempt; busy=3 fails all three and render falls back to its dummy loop.
TEST_F(DeviceMemoryTest, CpuExceededIsRetriedTwiceAfterASecond) {
  for (int busy : {2, 3}) {
    SCOPED_TRACE(busy);
    MemoryAudioBackend::Faults faults;
    faults.cpu_exceeded = busy;
    backend_->SetFaults("spk", faults);
    const std::int64_t waited = backend_->waited_ms();
    log_.Clear();
    auto device = Started();
    EXPECT_EQ(backend_->waited_ms() - waited, 2000);
    EXPECT_EQ(log_.Count("[Warning] device -- IAudioClient initialize for render try again"), 2);
    if (busy == 2) {
      EXPECT_EQ(device->render_status(), 0);
      EXPECT_EQ(device->render_device_state(), 0);
    } else {
      // Render then runs its dummy loop and reports the failure.
      EXPECT_TRUE(Logged(log_, "[Error] device -- IAudioClient initialize for render failed: 0x"));
      EXPECT_TRUE(Logged(log_, "[Info] device -- start dummy render."));
      EXPECT_EQ(device->render_status(), -1);
      EXPECT_EQ(device->render_device_state(), -1);
      // The report carries the render endpoint's id and name with code 0. The timeout of 0 means
      // it must already be present.
      EXPECT_TRUE(errors_.calls.WaitFor("speaker###spk###Speakers 0", 0));
    }
    device->Stop();
    device->Uninit();
    errors_.calls.Clear();
  }
}

// Each capture failure leaves capture state -1, starts the dummy capture and sends exactly one
// report, while render still opens. Access denied gives -3, another refusal -1, and a missing
// endpoint -2.
TEST_F(DeviceMemoryTest, CaptureOpenFailuresSetTheirStatus) {
  struct Case {
    const char* what;
    MemoryAudioBackend::Faults faults;
    bool remove_all;
    int status;
    const char* error;
  };
  MemoryAudioBackend::Faults denied;
  denied.access_denied = true;
  MemoryAudioBackend::Faults broken;
  broken.initialize_error = AudioResult::kFailed;
  const Case cases[] = {
      {"access denied", denied, false, -3, "microphone###mic###Microphone -3"},
      {"other refusal", broken, false, -1, "microphone###mic###Microphone 0"},
      {"no endpoint", {}, true, -2, "microphone###"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A backend scoped to each case supplies its own endpoints, so the no-endpoint case can leave
    // mic out.
    InstalledMemoryBackend backend;
    backend->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
    if (!c.remove_all) backend->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
    backend->SetFaults("mic", c.faults);
    errors_.calls.Clear();
    log_.Clear();
    auto device = Started();
    EXPECT_EQ(device->capture_status(), c.status);
    EXPECT_EQ(device->capture_device_state(), -1);
    EXPECT_EQ(device->render_status(), 0);
    EXPECT_TRUE(Logged(log_, "[info] device -- start dummy captrue."));
    ASSERT_EQ(errors_.calls.Lines().size(), 1u);
    // rfind with position 0 is a prefix test; the no-endpoint case has no id or name to match,
    // only the leading "microphone###".
    EXPECT_EQ(errors_.calls.Lines()[0].rfind(c.error, 0), 0u) << errors_.calls.Lines()[0];
    device->Stop();
    device->Uninit();
  }
}

// An unknown selected id does not fail Start: capture opens the default mic and logs a warning.
TEST_F(DeviceMemoryTest, VanishedSelectionFallsBackToTheDefault) {
  auto device = std::make_unique<CDeviceImpl>();
  ASSERT_EQ(device->Initialize(), 0);
  ASSERT_EQ(device->SetCaptureDevice(Copy("gone")), 0);
  ASSERT_EQ(device->Start(), 0);
  EXPECT_EQ(device->capture_status(), 0);
  EXPECT_EQ(DeviceId(device.get(), kDeviceCapture), "mic");
  EXPECT_TRUE(
      Logged(log_,
             "[Warning] device -- the selected audio device perhaps has been removed, now take the "
             "default one[1]."));
  device->Stop();
  device->Uninit();
}

TEST_F(DeviceMemoryTest, SelectedDeviceThatIsNotTheDefaultOpensWhenItWorks) {
  for (const char* mode : {"device_mgr_mode=1", "device_mgr_mode=3"}) {
    SCOPED_TRACE(mode);
    // Applies the given device_mgr_mode for this iteration; both 1 and 3 must open the selected
    // non-default mic2.
    ScopedConfig config({mode}, {"device_mgr_mode=1"});
    auto device = std::make_unique<CDeviceImpl>();
    ASSERT_EQ(device->Initialize(), 0);
    ASSERT_EQ(device->SetCaptureDevice(Copy("mic2")), 0);
    ASSERT_EQ(device->Start(), 0);
    EXPECT_EQ(device->capture_status(), 0);
    EXPECT_EQ(DeviceId(device.get(), kDeviceCapture), "mic2");
    EXPECT_EQ(backend_->StreamCount("mic2"), 1);
    device->Stop();
    device->Uninit();
  }
}

// Selecting the id already in use opens nothing new and logs nothing. Another id moves capture to
// it, and null returns capture to the default.
TEST_F(DeviceMemoryTest, SettingTheCaptureDeviceInUseKeepsCaptureRunning) {
  auto device = Started();
  const std::size_t opened = backend_->InitializeAttempts("mic").size();
  ASSERT_EQ(device->SetCaptureDevice(Copy("mic")), 0);
  EXPECT_EQ(backend_->InitializeAttempts("mic").size(), opened);
  EXPECT_FALSE(Logged(log_, "Set capture device:"));

  // Another id restarts capture on it.
  ASSERT_EQ(device->SetCaptureDevice(Copy("mic2")), 0);
  EXPECT_TRUE(Logged(log_, "[Info] device -- Set capture device:[mic2]"));
  EXPECT_EQ(backend_->StreamCount("mic"), 0);
  EXPECT_EQ(backend_->StreamCount("mic2"), 1);
  EXPECT_EQ(device->capture_name(), "USB Microphone");
  ASSERT_EQ(device->SetCaptureDevice(nullptr), 0);
  EXPECT_TRUE(Logged(log_, "[Info] device -- Set capture device: null"));
  EXPECT_EQ(DeviceId(device.get(), kDeviceCapture), "mic");
  device->Stop();
  device->Uninit();
}

TEST_F(DeviceMemoryTest, RenderChangeWhileMixingSystemPlayoutMovesTheLoopback) {
  auto device = std::make_unique<CDeviceImpl>();
  ASSERT_EQ(device->Initialize(), 0);
  ASSERT_EQ(device->MixSysPlayout(true, 0), 0);
  ASSERT_EQ(device->Start(), 0);
  EXPECT_TRUE(device->loopback_running());
  // Mixing the system playout opens a loopback stream on the render endpoint, so spk carries two
  // streams.
  EXPECT_EQ(backend_->StreamCount("spk"), 2);  // render and loopback

  // Changing the render device moves both the render stream and the loopback stream to spk2.
  ASSERT_EQ(device->SetRenderDevice(Copy("spk2")), 0);
  EXPECT_TRUE(device->loopback_running());
  EXPECT_EQ(backend_->StreamCount("spk"), 0);
  EXPECT_EQ(backend_->StreamCount("spk2"), 2);
  EXPECT_EQ(device->render_name(), "Headphones");
  EXPECT_TRUE(Logged(log_, "[Info] device -- Set render device:[spk2]"));

  // Mixing off closes the loopback; recording the playout opens it again.
  ASSERT_EQ(device->MixSysPlayout(false, 0), 0);
  EXPECT_FALSE(device->loopback_running());
  EXPECT_EQ(backend_->StreamCount("spk2"), 1);
  // Recording the system playout opens the loopback again even though mixing is now off.
  ASSERT_EQ(device->RecordSysPlayout(2), 0);
  EXPECT_TRUE(device->loopback_running());
  EXPECT_TRUE(Logged(log_, "[Info] device -- RecordSysPlayout 2."));
  device->Stop();
  EXPECT_FALSE(device->loopback_running());
  EXPECT_EQ(backend_->StreamCount("spk2"), 0);
  device->Uninit();
}

TEST_F(DeviceMemoryTest, WithoutTheCaptureSideNothingCaptures) {
  auto device = std::make_unique<CDeviceImpl>();
  // Property 2, set before Initialize, keeps the capture side closed. No microphone opens and no
  // loopback starts even though mixing and a capture id were requested, while render still opens.
  device->SetProperty(2);
  ASSERT_EQ(device->Initialize(), 0);
  ASSERT_EQ(device->MixSysPlayout(true, 0), 0);
  ASSERT_EQ(device->SetCaptureDevice(Copy("mic2")), 0);
  ASSERT_EQ(device->Start(), 0);
  EXPECT_EQ(backend_->StreamCount("mic"), 0);
  EXPECT_EQ(backend_->StreamCount("mic2"), 0);
  EXPECT_EQ(backend_->StreamCount("spk"), 1);
  EXPECT_FALSE(device->loopback_running());
  EXPECT_FALSE(Logged(log_, "start captrue"));
  device->Stop();
  device->Uninit();
}

TEST_F(DeviceMemoryTest, SmallOperationsKeepTheirValues) {
  auto device = std::make_unique<CDeviceImpl>();
  // Before any render endpoint is open, the volume reads -2.0.
  EXPECT_EQ(device->GetRenderVolume(), -2.0f);
  EXPECT_EQ(device->SetSysPlayoutGain(4096), 0);
  EXPECT_EQ(device->sys_playout_gain(), 4096);
  EXPECT_TRUE(Logged(log_, "[Info] device -- set sysplay scale:4096"));
  EXPECT_EQ(device->EnableCaptureStereo(1), 0);
  EXPECT_TRUE(Logged(log_, "[Info] device -- EnableCaptureStereo 1"));
  // Returns -1 before Start and 0 once started (see below).
  EXPECT_EQ(device->OnAudioDefaultDevStateChanged(kDeviceRender), -1);  // not started
  EXPECT_EQ(device->Pause(), -1);
  EXPECT_EQ(device->Resume(), -1);
  EXPECT_EQ(device->EnableLoopback(true), -1);
  EXPECT_EQ(device->GetLoopbackQueue(), nullptr);
  EXPECT_EQ(device->QueryDevice(), -1);
  EXPECT_STREQ(device->GetName(), "dev");
  ModulePort port;
  EXPECT_EQ(device->Connect(4, &port), -1);
  // Connect accepts 3 but rejects 4.
  EXPECT_EQ(device->Connect(3, &port), 0);

  // The endpoint volume is set from outside before Start; once started, the device reports it as
  // 50.5.
  backend_->SetEndpointVolumeExternally("spk", 0.5f, false);
  ASSERT_EQ(device->Initialize(), 0);
  ASSERT_EQ(device->Start(), 0);
  EXPECT_FLOAT_EQ(device->GetRenderVolume(), 50.5f);
  EXPECT_EQ(device->OnAudioDefaultDevStateChanged(kDeviceRender), 0);
  device->Stop();
  device->Uninit();
}

// Logged-off keeps status 0 with no report. Exclusive-mode override gives -5 and reports once, and
// the same status again is not reported. Removal gives -6 and reports once.
TEST_F(DeviceMemoryTest, LostSessionSetsTheStatusAndReportsOnce) {
  auto device = Started();
  struct Case {
    DisconnectReason reason;
    int status;
    int reports;
  };
  const Case cases[] = {
      {DisconnectReason::kSessionLoggedOff, 0, 0},
      {DisconnectReason::kExclusiveModeOverride, -5, 1},
      {DisconnectReason::kExclusiveModeOverride, -5, 0},  // unchanged: not again
      {DisconnectReason::kDeviceRemoved, -6, 1},
  };
  for (const Case& c : cases) {
    errors_.calls.Clear();
    backend_->DisconnectSession("mic", c.reason, false);
    // Flush makes the backend deliver the disconnect notification before the status is read.
    backend_->Flush();
    EXPECT_EQ(device->capture_status(), c.status);
    EXPECT_EQ(errors_.calls.Lines().size(), static_cast<std::size_t>(c.reports));
  }
  EXPECT_TRUE(Logged(
      log_, "[Info] device -- Audio session disconnected (device[1]reason: user logged off)"));
  // Only the last case's report remains, because the log is cleared at the start of each
  // iteration.
  EXPECT_EQ(errors_.calls.Lines(), (std::vector<std::string>{"microphone###mic###Microphone -6"}));
  device->Stop();
  device->Uninit();
}

// On the PulseAudio daemon.
class DevicePulseTest : public ::testing::Test {
 protected:
  // Skips when pulseaudio is missing. Otherwise it starts a private daemon and installs a backend
  // bound to it, keeping the previous backend for TearDown.
  void SetUp() override {
    if (!pulse_test::PulseDaemonProcess::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon_.Start());
    backend_ = vexo::platform::audio::CreatePulseAudioBackend(daemon_.server());
    previous_ = vexo::platform::audio::SetAudioBackend(backend_.get());
    log_.Clear();
  }
  // The previous backend is reinstalled before ours is destroyed, and only then is the daemon
  // stopped.
  void TearDown() override {
    vexo::platform::audio::SetAudioBackend(previous_);
    backend_.reset();
    daemon_.Stop();
  }

  // The names of the sources that our source outputs record from.
  std::vector<std::string> RecordedSources() {
    // Maps each source index to its name from the short sources listing. It then resolves the
    // source column of each source output and sorts the names so comparisons do not depend on
    // order.
    std::string sources;
    std::string outputs;
    EXPECT_EQ(daemon_.Pactl({"list", "short", "sources"}, &sources), 0);
    EXPECT_EQ(daemon_.Pactl({"list", "short", "source-outputs"}, &outputs), 0);
    std::map<std::string, std::string> names;
    std::istringstream source_lines(sources);
    for (std::string line; std::getline(source_lines, line);) {
      std::istringstream fields(line);
      std::string index;
      std::string name;
      fields >> index >> name;
      names[index] = name;
    }
    std::vector<std::string> out;
    std::istringstream output_lines(outputs);
    for (std::string line; std::getline(output_lines, line);) {
      std::istringstream fields(line);
      std::string index;
      std::string source;
      fields >> index >> source;
      // operator[] inserts and returns an empty name for an index absent from the sources listing.
      out.push_back(names[source]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  EngineLogCapture log_;
  pulse_test::PulseDaemonProcess daemon_;
  std::unique_ptr<vexo::platform::audio::AudioBackend> backend_;
  vexo::platform::audio::AudioBackend* previous_ = nullptr;
};

TEST_F(DevicePulseTest, StartOpensTheSinkAtItsRateAndTheMicrophone) {
  auto device = std::make_unique<CDeviceImpl>();
  ErrorLog errors;
  device->SetDeviceErrorCallback({&errors, &ErrorLog::Record});
  ASSERT_EQ(device->Initialize(), 0);
  ASSERT_EQ(device->Start(), 0);
  EXPECT_EQ(device->render_status(), 0);
  EXPECT_EQ(device->capture_status(), 0);
  // The test daemon's default sink a runs at 44100, and render follows that rate.
  EXPECT_EQ(device->render_format().sample_rate, 44100);
  EXPECT_EQ(device->render_format().bits_per_sample, 16);
  EXPECT_EQ(DeviceId(device.get(), kDeviceRender), "a");
  EXPECT_EQ(DeviceId(device.get(), kDeviceCapture), "mic");
  EXPECT_EQ(device->render_name(), "SinkA");

  // Moving to sink b while the system playout is mixed brings the loopback
  // along to b's monitor.
  ASSERT_EQ(device->MixSysPlayout(true, 0), 0);
  EXPECT_TRUE(device->loopback_running());
  // The loopback records from the monitor of sink a, alongside the microphone's source output.
  EXPECT_EQ(RecordedSources(), (std::vector<std::string>{"a.monitor", "mic"}));
  ASSERT_EQ(device->SetRenderDevice(Copy("b")), 0);
  EXPECT_EQ(device->render_status(), 0);
  EXPECT_TRUE(device->loopback_running());
  EXPECT_EQ(RecordedSources(), (std::vector<std::string>{"b.monitor", "mic"}));
  device->Stop();
  device->Uninit();
  EXPECT_TRUE(errors.calls.Lines().empty());
}

TEST_F(DevicePulseTest, UnloadedSinkReportsDeviceRemoved) {
  std::string module;
  // Loads a null sink named c; pactl prints the new module index, which is kept for unloading.
  ASSERT_EQ(daemon_.Pactl({"load-module", "module-null-sink", "sink_name=c",
                           "sink_properties=device.description=SinkC"},
                          &module),
            0);
  // Trims the trailing newline and spaces so the index can be passed back to pactl.
  module.erase(module.find_last_not_of("\n ") + 1);
  auto device = std::make_unique<CDeviceImpl>();
  ErrorLog errors;
  device->SetDeviceErrorCallback({&errors, &ErrorLog::Record});
  ASSERT_EQ(device->Initialize(), 0);
  ASSERT_EQ(device->SetRenderDevice(Copy("c")), 0);
  ASSERT_EQ(device->Start(), 0);
  ASSERT_EQ(device->render_status(), 0);
  ASSERT_EQ(daemon_.Pactl({"unload-module", module}), 0);
  // Unloading the module removes sink c; the device reports -6 with the sink's id and name, and
  // the test waits up to 2000 ms for it.
  EXPECT_TRUE(errors.calls.WaitFor("speaker###c###SinkC -6", 2000));
  EXPECT_EQ(device->render_status(), -6);
  device->Stop();
  device->Uninit();
}

}  // namespace
}  // namespace AVE
