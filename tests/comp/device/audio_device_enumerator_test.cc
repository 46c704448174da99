// The device enumerator on the in-memory device (lists, filters, caches,
// notifications) and on a private PulseAudio daemon (what pactl changes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "comp/device/audio_device_enumerator_impl.h"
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
using vexo::platform::audio::AudioBackend;
using vexo::platform::audio::EndpointState;
using vexo::platform::audio::Flow;
using vexo::platform::audio::Role;

// The enumerator's callbacks carry no context: one log for the process.
audio_test::CallLog& Calls() {
  // One log is made on first use and is shared by every test. Each memory test's SetUp clears it.
  static audio_test::CallLog log;
  return log;
}

// Writes "state <flow> <id> <name> active|removed". id and name are joined directly, so they must
// not be null.
void OnState(int flow, const char* id, const char* name, bool removed) {
  Calls().Add("state " + std::to_string(flow) + " " + id + " " + name + " " +
              (removed ? "removed" : "active"));
}

// A null id is written as "null", for example "default 1 null 0" once no capture default remains.
void OnDefault(int flow, const char* id, int role) {
  Calls().Add("default " + std::to_string(flow) + " " + (id ? id : "null") + " " +
              std::to_string(role));
}

// context is the CallLog given to SetAudioVolumeNotify. A line reads like "volume 0 spk 1 50",
// with " muted" appended when mute is set.
void OnVolume(int flow, const char* id, int source, int volume, bool mute, void* context) {
  static_cast<audio_test::CallLog*>(context)->Add("volume " + std::to_string(flow) + " " + id +
                                                  " " + std::to_string(source) + " " +
                                                  std::to_string(volume) + (mute ? " muted" : ""));
}

// The enumerator is handed back through ReleaseAudioDeviceEnumerator, never deleted directly.
struct EnumeratorDeleter {
  void operator()(CAudioDeviceEnumerator* e) const { ReleaseAudioDeviceEnumerator(e); }
};
using EnumeratorPtr = std::unique_ptr<CAudioDeviceEnumerator, EnumeratorDeleter>;

// Returns "id=name" entries in list order. After a failed GetDeviceList the count is 0, so the
// result is empty.
std::vector<std::string> Entries(CAudioDeviceEnumerator* enumerator, int flow) {
  AudioDeviceInfo* list = nullptr;
  int count = -1;
  EXPECT_EQ(enumerator->GetDeviceList(flow, &list, &count), 0);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(list[i].id) + "=" + list[i].name);
  return out;
}

class EnumeratorMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Calls().Clear();
    log_.Clear();
  }

  InstalledMemoryBackend backend_;
  EngineLogCapture log_;
};

TEST_F(EnumeratorMemoryTest, ModeThreeLeavesOutNamePrefixesAndPutsTheDefaultFirst) {
  // Mode 3 turns on the name-prefix exclusion that these cases check.
  ScopedConfig mode({"device_mgr_mode=3"}, {"device_mgr_mode=1"});
  struct Case {
    const char* what;
    Flow flow;
    std::vector<std::pair<std::string, std::string>> endpoints;  // id, name; first is added first
    std::string default_id;
    std::vector<std::string> expected;
    const char* log_line;
  };
  // When only excluded devices exist, they are kept, as in stereo mix alone. When the default is
  // excluded, the first remaining device takes its place. In mode 3, the devices that are not the
  // default follow in the reverse of the order they were added, for example r3, r2, r1.
  const Case cases[] = {
      {"stereo mix beside a microphone",
       Flow::kCapture,
       {{"mix", "Stereo Mix (Realtek)"}, {"usb", "Microphone (USB)"}},
       "mix",
       {"usb=Microphone (USB)"},
       "[INFO] AudioDeviceEnum -- default device is blacklisted."},
      {"stereo mix alone",
       Flow::kCapture,
       {{"mix", "Stereo Mix"}},
       "mix",
       {"mix=Stereo Mix"},
       "[INFO] AudioDeviceEnum -- add device in black list:1."},
      {"wide-character prefix",
       Flow::kCapture,
       {{"cn", "立体声混音 (Realtek)"}, {"mic", "麦克风"}},
       "mic",
       {"mic=麦克风"},
       "[INFO] AudioDeviceEnum -- remove device |cn|立体声混音 (Realtek)|"},
      {"a name shorter than the prefix is kept",
       Flow::kCapture,
       {{"short", "Stereo"}},
       "short",
       {"short=Stereo"},
       "[Info] AudioDeviceEnum -- |cap|short|Stereo|"},
      {"default third of three",
       Flow::kRender,
       {{"r1", "First"}, {"r2", "Second"}, {"r3", "Third"}},
       "r3",
       {"r3=Third", "r2=Second", "r1=First"},
       "[Info] AudioDeviceEnum -- |rnd|r1|First|"},
      {"render exclusion",
       Flow::kRender,
       {{"spdif", "Realtek Digital Output"}, {"spk", "Speakers"}},
       "spk",
       {"spk=Speakers"},
       "[INFO] AudioDeviceEnum -- remove device |spdif|Realtek Digital Output|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case installs its own backend for the body of the loop, in place of the fixture's.
    InstalledMemoryBackend backend;
    for (const auto& [id, name] : c.endpoints) backend->AddEndpoint(Spec(id, name, c.flow), false);
    backend->SetDefaultEndpoint(c.flow, c.default_id);
    // The log is cleared after the endpoints are added, so only the enumerator's lines are
    // checked.
    log_.Clear();
    EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
    const int flow = static_cast<int>(c.flow);
    EXPECT_EQ(Entries(enumerator.get(), flow), c.expected);
    EXPECT_TRUE(Logged(log_, c.log_line));
    char* id = nullptr;
    ASSERT_EQ(enumerator->GetDefaultDeviceId(flow, &id), 0);
    // The reported default must be the first listed id. In the first case that is usb, although
    // the backend's default was mix.
    EXPECT_EQ(std::string(id), c.expected.front().substr(0, c.expected.front().find('=')));
    // The id comes back allocated, and the caller frees it.
    std::free(id);
  }
}

TEST_F(EnumeratorMemoryTest, OtherModesKeepEveryNamedDevice) {
  backend_->AddEndpoint(Spec("mix", "Stereo Mix", Flow::kCapture), false);
  backend_->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
  // With an empty name, the id is listed in place of the name.
  backend_->AddEndpoint(Spec("noname", "", Flow::kCapture), false);
  backend_->SetDefaultEndpoint(Flow::kCapture, "mic");
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  // A device without a name is left out; the default moves to the front.
  EXPECT_EQ(Entries(enumerator.get(), 1),
            (std::vector<std::string>{"mic=Microphone", "mix=Stereo Mix", "noname=noname"}));
}

TEST_F(EnumeratorMemoryTest, BadFlowsAndFailedLookupsGiveMinusOne) {
  backend_->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  // list and count start with junk, to show that a failed call resets both.
  AudioDeviceInfo* list = reinterpret_cast<AudioDeviceInfo*>(1);
  int count = 5;
  // Only 0 (render) and 1 (capture) are flows, so 2 fails.
  EXPECT_EQ(enumerator->GetDeviceList(2, &list, &count), -1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  char* id = nullptr;
  EXPECT_EQ(enumerator->GetDefaultDeviceId(2, &id), -1);
  EXPECT_EQ(enumerator->SetAudioVolumeNotify(2, nullptr, &OnVolume, nullptr), -1);

  // No capture endpoint at all: an empty list, and no default.
  EXPECT_EQ(enumerator->GetDeviceList(1, &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(enumerator->GetDefaultDeviceId(1, &id), -1);
  int volume = 77;
  // A null id means the default capture device. None exists, so the call fails and leaves volume
  // at 77.
  EXPECT_EQ(enumerator->GetMicrophoneVolume(nullptr, &volume), -1);
  EXPECT_EQ(volume, 77);
  EXPECT_EQ(enumerator->GetSpeakerVolume("gone", &volume), -1);
  EXPECT_TRUE(Logged(log_, "[ERROR] AudioDeviceEnum -- GetDevice failed: 0 0x"));

  // Enumeration that fails, and a default that cannot be had in any role.
  backend_->SetEnumerateError(Flow::kRender, vexo::platform::audio::AudioResult::kFailed);
  // A failing enumeration fails the list and logs that the collection could not be had.
  EXPECT_EQ(enumerator->GetDeviceList(0, &list, &count), -1);
  EXPECT_TRUE(Logged(log_, "[ERROR] AudioDeviceEnum -- cannot get DeviceCollection"));
  backend_->SetEnumerateError(Flow::kRender, vexo::platform::audio::AudioResult::kOk);
  for (Role role : {Role::kConsole, Role::kCommunications}) {
    backend_->SetDefaultEndpointError(Flow::kRender, role,
                                      vexo::platform::audio::AudioResult::kNotFound);
  }
  // The default is asked for in the console role and then in the communications role. With both
  // failing, the list fails and two error lines are logged.
  EXPECT_EQ(enumerator->GetDeviceList(0, &list, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(log_.Count("[ERROR] AudioDeviceEnum -- GetDefaultDevice error"), 2);
  // Console alone failing falls back to the communications default.
  backend_->SetDefaultEndpointError(Flow::kRender, Role::kCommunications,
                                    vexo::platform::audio::AudioResult::kOk);
  EXPECT_EQ(Entries(enumerator.get(), 0), (std::vector<std::string>{"spk=Speakers"}));
}

// Percent values above 100 are clamped. The 150 passed here reads back as 100.
TEST_F(EnumeratorMemoryTest, VolumesScaleToPercent) {
  backend_->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
  backend_->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  int volume = 0;
  ASSERT_EQ(enumerator->SetSpeakerVolume("spk", 150), 0);
  ASSERT_EQ(enumerator->GetSpeakerVolume("spk", &volume), 0);
  EXPECT_EQ(volume, 100);
  // -5 cast to unsigned is a very large value, so it too clamps to 100.
  ASSERT_EQ(enumerator->SetMicrophoneVolume("mic", static_cast<unsigned>(-5)), 0);
  ASSERT_EQ(enumerator->GetMicrophoneVolume("mic", &volume), 0);
  EXPECT_EQ(volume, 100);
  backend_->SetEndpointVolumeExternally("spk", 0.999f, false);
  ASSERT_EQ(enumerator->GetSpeakerVolume("spk", &volume), 0);
  // A scalar of 0.999 reads back as 99, so the conversion to percent truncates rather than rounds.
  EXPECT_EQ(volume, 99);
  // A null id sets the default render device, which is read back through spk.
  ASSERT_EQ(enumerator->SetSpeakerSimpleVolume(nullptr, 30), 0);
  ASSERT_EQ(enumerator->GetSpeakerSimpleVolume("spk", &volume), 0);
  EXPECT_EQ(volume, 30);

  bool mute = false;
  ASSERT_EQ(enumerator->SetSpeakerMute("spk", true), 0);
  ASSERT_EQ(enumerator->GetSpeakerMute("spk", &mute), 0);
  EXPECT_TRUE(mute);
  EXPECT_TRUE(Logged(log_, "[Info] AudioDeviceEnum -- GetSpeakerMute state:1."));
  ASSERT_EQ(enumerator->SetSpeakerSimpleMute("spk", true), 0);
  ASSERT_EQ(enumerator->GetSpeakerSimpleMute("spk", &mute), 0);
  EXPECT_TRUE(mute);
  ASSERT_EQ(enumerator->SetMicrophoneMute(nullptr, true), 0);
  ASSERT_EQ(enumerator->GetMicrophoneMute("mic", &mute), 0);
  EXPECT_TRUE(mute);
  EXPECT_TRUE(Logged(log_, "[Info] AudioDeviceEnum -- GetMicrphoneMute state:1."));

  vexo::platform::audio::MemoryAudioBackend::Faults faults;
  faults.volume_read_error = vexo::platform::audio::AudioResult::kFailed;
  backend_->SetFaults("spk", faults);
  volume = 12;
  // A failed read returns -1 and leaves volume untouched.
  EXPECT_EQ(enumerator->GetSpeakerVolume("spk", &volume), -1);
  EXPECT_EQ(volume, 12);
  EXPECT_TRUE(Logged(log_, "[Error] AudioDeviceEnum -- GetSpeakerVolume failed: 0x"));
}

TEST_F(EnumeratorMemoryTest, DefaultIsCachedUnderItsRealId) {
  backend_->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  int volume = 0;
  // The first call with a null id caches the default's volume object under its real id, mic.
  ASSERT_EQ(enumerator->GetMicrophoneVolume(nullptr, &volume), 0);
  // From now on a new endpoint-volume object cannot be had: only the cache
  // can answer.
  vexo::platform::audio::MemoryAudioBackend::Faults faults;
  faults.volume_error = vexo::platform::audio::AudioResult::kFailed;
  backend_->SetFaults("mic", faults);
  // spk and mic each need a volume object, so only the cached one answers for mic.
  EXPECT_EQ(enumerator->GetMicrophoneVolume("mic", &volume), 0);
  EXPECT_EQ(enumerator->GetMicrophoneVolume(nullptr, &volume), -1);  // a null id looks up anew
  EXPECT_TRUE(Logged(log_, "[ERROR] AudioDeviceEnum -- GetCapEndpointVolume init failed"));
}

TEST_F(EnumeratorMemoryTest, NotificationStaysOnItsDeviceWhileOthersAreRead) {
  backend_->AddEndpoint(Spec("a", "Mic A", Flow::kCapture), false);
  backend_->AddEndpoint(Spec("b", "Mic B", Flow::kCapture), false);
  backend_->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  audio_test::CallLog capture_calls;
  audio_test::CallLog render_calls;
  // Capture notifications are bound to device a. Render uses a null id, which means the default
  // render device, spk.
  ASSERT_EQ(enumerator->SetAudioVolumeNotify(1, "a", &OnVolume, &capture_calls), 0);
  ASSERT_EQ(enumerator->SetAudioVolumeNotify(0, nullptr, &OnVolume, &render_calls), 0);

  // Changes on b reach no callback, and reading b does not move the notification away from a.
  backend_->SetEndpointVolumeExternally("b", 0.4f, false);
  int volume = 0;
  ASSERT_EQ(enumerator->GetMicrophoneVolume("b", &volume), 0);
  EXPECT_EQ(volume, 40);
  // This reports 29 for 0.289. The notification path rounds, unlike GetSpeakerVolume, which
  // truncated 0.999 to 99.
  backend_->SetEndpointVolumeExternally("a", 0.289f, true);
  // Session changes report source 1 and endpoint changes report source 0, in the order they
  // happen.
  backend_->SetSessionVolumeExternally("spk", 0.5f, false);
  backend_->SetEndpointVolumeExternally("spk", 0.75f, false);
  // Flush delivers the queued notifications before it returns, so the logs can be checked right
  // after.
  backend_->Flush();
  EXPECT_EQ(capture_calls.Lines(), (std::vector<std::string>{"volume 1 a 0 29 muted"}));
  EXPECT_EQ(render_calls.Lines(),
            (std::vector<std::string>{"volume 0 spk 1 50", "volume 0 spk 0 75"}));

  // A null callback stops; later changes are not reported.
  EXPECT_EQ(enumerator->SetAudioVolumeNotify(0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(enumerator->SetAudioVolumeNotify(1, nullptr, nullptr, nullptr), 0);
  backend_->SetEndpointVolumeExternally("spk", 0.1f, false);
  backend_->SetEndpointVolumeExternally("a", 0.1f, false);
  backend_->Flush();
  EXPECT_EQ(render_calls.Lines().size(), 2u);
  EXPECT_EQ(capture_calls.Lines().size(), 1u);

  // A session that cannot be had fails the render start.
  vexo::platform::audio::MemoryAudioBackend::Faults faults;
  faults.session_error = vexo::platform::audio::AudioResult::kFailed;
  backend_->SetFaults("spk", faults);
  // When the session cannot be had, the render notification fails with -1.
  EXPECT_EQ(enumerator->SetAudioVolumeNotify(0, "spk", &OnVolume, &render_calls), -1);
}

TEST_F(EnumeratorMemoryTest, DeviceChangesReachTheCallbacks) {
  backend_->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  enumerator->SetDeviceCallbacks(&OnState, &OnDefault);
  // This endpoint is added without the false argument and after the callbacks are set, so its
  // arrival is reported, as the first expected line shows.
  backend_->AddEndpoint(Spec("usb", "USB Headset", Flow::kCapture));
  backend_->SetEndpointState("usb", EndpointState::kDisabled);
  backend_->SetEndpointState("usb", EndpointState::kActive);
  backend_->SetDefaultEndpoint(Flow::kRender, "", Role::kMultimedia);
  backend_->RemoveEndpoint("spk");
  backend_->Flush();
  // Any state other than active is reported as removed. When the only capture device goes or comes
  // back, a capture default change follows with role 0. The default set with the multimedia role
  // is reported as role 1.
  EXPECT_EQ(Calls().Lines(), (std::vector<std::string>{
                                 "state 1 usb USB Headset active",
                                 "state 1 usb USB Headset removed",
                                 "default 1 null 0",
                                 "state 1 usb USB Headset active",
                                 "default 1 usb 0",
                                 "default 0 null 1",
                                 "state 0 spk Speakers removed",
                                 "default 0 null 0",
                             }));
  EXPECT_TRUE(
      Logged(log_, "[Info] device -- New device state is DEVICE_STATE_DISABLED (0x00000002)"));
  EXPECT_TRUE(Logged(log_, "Device name: [null device] Endpoint ID string: [null ID]"));
  EXPECT_TRUE(
      Logged(log_, "[Info] device -- New default device: flow = eRender, role = eMultimedia"));
  EXPECT_TRUE(Logged(log_, "[Info] device -- Added device"));
  EXPECT_TRUE(Logged(log_, "[Info] device -- Removed device"));
  // Once the enumerator is released, no callback fires, so the count stays at 8.
  enumerator.reset();
  backend_->AddEndpoint(Spec("late", "Late", Flow::kRender));
  backend_->Flush();
  EXPECT_EQ(Calls().Lines().size(), 8u);
}

// Two threads read the list and the default at the same time in mode 3. None of these names is
// excluded, so each read gives all four.
TEST_F(EnumeratorMemoryTest, ListsCanBeReadFromTwoThreadsAtOnce) {
  ScopedConfig mode({"device_mgr_mode=3"}, {"device_mgr_mode=1"});
  for (int i = 0; i < 4; ++i) {
    backend_->AddEndpoint(Spec("m" + std::to_string(i), "Mic " + std::to_string(i), Flow::kCapture),
                          false);
  }
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  auto reader = [&] {
    for (int n = 0; n < 200; ++n) {
      AudioDeviceInfo* list = nullptr;
      int count = 0;
      EXPECT_EQ(enumerator->GetDeviceList(1, &list, &count), 0);
      EXPECT_EQ(count, 4);
      char* id = nullptr;
      EXPECT_EQ(enumerator->GetDefaultDeviceId(1, &id), 0);
      std::free(id);
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  first.join();
  second.join();
}

// On the PulseAudio daemon, through pactl.
class EnumeratorPulseTest : public ::testing::Test {
 protected:
  // Skips when pulseaudio is missing. A private daemon is started, and a backend for it is
  // installed for the whole process. SetAudioBackend returns the backend it replaced.
  void SetUp() override {
    if (!pulse_test::PulseDaemonProcess::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon_.Start());
    backend_ = vexo::platform::audio::CreatePulseAudioBackend(daemon_.server());
    previous_ = vexo::platform::audio::SetAudioBackend(backend_.get());
    Calls().Clear();
  }
  // The previous backend is restored before the pulse backend is destroyed, and the daemon is
  // stopped last.
  void TearDown() override {
    vexo::platform::audio::SetAudioBackend(previous_);
    backend_.reset();
    daemon_.Stop();
  }

  pulse_test::PulseDaemonProcess daemon_;
  std::unique_ptr<AudioBackend> backend_;
  AudioBackend* previous_ = nullptr;
};

TEST_F(EnumeratorPulseTest, ListsFollowTheServer) {
  ASSERT_EQ(daemon_.Pactl({"set-default-sink", "b"}), 0);
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  // The default sink b comes first, then a.
  EXPECT_EQ(Entries(enumerator.get(), 0), (std::vector<std::string>{"b=SinkB", "a=SinkA"}));
  EXPECT_EQ(Entries(enumerator.get(), 1), (std::vector<std::string>{"mic=Null Input"}));
  char* id = nullptr;
  ASSERT_EQ(enumerator->GetDefaultDeviceId(0, &id), 0);
  EXPECT_STREQ(id, "b");
  std::free(id);
}

TEST_F(EnumeratorPulseTest, DeviceChangesFromPactlReachTheCallbacks) {
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  enumerator->SetDeviceCallbacks(&OnState, &OnDefault);
  std::string module;
  ASSERT_EQ(daemon_.Pactl({"load-module", "module-null-sink", "sink_name=c",
                           "sink_properties=device.description=SinkC"},
                          &module),
            0);
  // pactl prints the new module's index. Trailing newlines and spaces are trimmed before the index
  // is passed to unload-module.
  module.erase(module.find_last_not_of("\n ") + 1);
  // Events from the daemon arrive on their own thread, so each check waits up to 1000 ms.
  EXPECT_TRUE(Calls().WaitFor("state 0 c SinkC active", 1000));
  ASSERT_EQ(daemon_.Pactl({"unload-module", module}), 0);
  EXPECT_TRUE(Calls().WaitFor("state 0 c SinkC removed", 1000));
  ASSERT_EQ(daemon_.Pactl({"set-default-sink", "b"}), 0);
  EXPECT_TRUE(Calls().WaitFor("default 0 b 0", 1000));
  ASSERT_EQ(daemon_.Pactl({"set-default-sink", "a"}), 0);
  EXPECT_TRUE(Calls().WaitFor("default 0 a 0", 1000));
}

TEST_F(EnumeratorPulseTest, VolumeAndMuteFollowPactl) {
  EnumeratorPtr enumerator(CreateAudioDeviceEnumerator());
  int volume = 0;
  // 150 is clamped to 100, and pactl confirms that the sink shows 100%.
  ASSERT_EQ(enumerator->SetSpeakerVolume("b", 150), 0);
  ASSERT_EQ(enumerator->GetSpeakerVolume("b", &volume), 0);
  EXPECT_EQ(volume, 100);
  std::string sinks;
  ASSERT_EQ(daemon_.Pactl({"get-sink-volume", "b"}, &sinks), 0);
  EXPECT_NE(sinks.find("100%"), std::string::npos) << sinks;

  audio_test::CallLog calls;
  ASSERT_EQ(enumerator->SetAudioVolumeNotify(0, "b", &OnVolume, &calls), 0);
  ASSERT_EQ(daemon_.Pactl({"set-sink-volume", "b", "29%"}), 0);
  // A change made by pactl arrives as an endpoint change, source 0, of 29.
  EXPECT_TRUE(calls.WaitFor("volume 0 b 0 29", 1000));

  // mute starts as true, so the read must overwrite it.
  bool mute = true;
  ASSERT_EQ(enumerator->GetSpeakerMute("b", &mute), 0);
  EXPECT_FALSE(mute);
  ASSERT_EQ(daemon_.Pactl({"set-sink-mute", "b", "1"}), 0);
  ASSERT_EQ(enumerator->GetSpeakerMute("b", &mute), 0);
  EXPECT_TRUE(mute);
  ASSERT_EQ(daemon_.Pactl({"set-source-mute", "mic", "1"}), 0);
  ASSERT_EQ(enumerator->GetMicrophoneMute("mic", &mute), 0);
  EXPECT_TRUE(mute);
  // Notifications are stopped before the enumerator is released.
  EXPECT_EQ(enumerator->SetAudioVolumeNotify(0, nullptr, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace AVE
