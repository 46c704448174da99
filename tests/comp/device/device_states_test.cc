// States, events, error reports and recovery of the sound-card device on the
// in-memory backend: restarts, the first-error rule, endpoint mute events,
// session losses and removed endpoints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "comp/device/device_impl.h"
#include "comp/device/device_test_util.h"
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

struct Reports {
  std::mutex mutex;
  std::vector<std::string> errors;
  std::vector<std::string> events;
  static int Error(void* self, const char* text, int code, int) {
    auto* r = static_cast<Reports*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->errors.push_back(std::string(text) + " " + std::to_string(code));
    return 0;
  }
  static int Event(void* self, const ModuleControl* control) {
    auto* r = static_cast<Reports*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->events.push_back(std::to_string(control->code) + "/" + std::to_string(control->value));
    return 0;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

class DeviceStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.Clear();
    backend_->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
    backend_->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
    backend_->AddEndpoint(Spec("mic2", "USB Microphone", Flow::kCapture), false);
  }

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

  void Finish(CDeviceImpl* device) {
    device->Stop();
    device->Uninit();
  }

  EngineLogCapture log_;
  InstalledMemoryBackend backend_;
  Reports reports_;
};

TEST_F(DeviceStatesTest, RestartLeavesAHealthySideAloneAndReopensAFailedOne) {
  auto device = Started();
  backend_->Step(10);
  ASSERT_TRUE(WaitUntil([&] { return device->capture_device_state() == 1; }));
  EXPECT_EQ(device->RestartDevice(kDeviceCapture), 0);
  EXPECT_EQ(log_.Count("[ERROR] device -- ignore restart cap:1|1"), 1);
  EXPECT_EQ(device->RestartDevice(kDeviceRender), 0);
  EXPECT_EQ(log_.Count("[ERROR] device -- ignore restart rnd:1|"), 1);
  // No capture frames in a window: status -4, the side fails; a restart
  // brings it back.
  device->OnEvent(0, 0, 0);
  EXPECT_EQ(device->capture_status(), -4);
  EXPECT_EQ(device->capture_device_state(), -1);
  EXPECT_EQ(log_.Count("[ERROR] device -- microphone zero fps"), 1);
  EXPECT_EQ(device->RestartDevice(kDeviceCapture), 0);
  EXPECT_EQ(device->capture_status(), 0);
  backend_->Step(10);
  ASSERT_TRUE(WaitUntil([&] { return device->capture_device_state() == 1; }));
  Finish(device.get());
}

TEST_F(DeviceStatesTest, TheFirstOrdinaryErrorGoesOutAsZeroAndAccessDeniedAtOnce) {
  auto device = Started();
  device->OnEvent(0, 0, 0);  // -4, the first ordinary error: 0
  backend_->DisconnectSession("mic", DisconnectReason::kServerShutdown, false);
  backend_->Flush();  // -1: reported with its status
  EXPECT_EQ(reports_.Errors(), (std::vector<std::string>{"microphone###mic###Microphone 0",
                                                         "microphone###mic###Microphone -1"}));
  Finish(device.get());

  MemoryAudioBackend::Faults denied;
  denied.access_denied = true;
  backend_->SetFaults("mic", denied);
  reports_.errors.clear();
  auto second = Started();
  EXPECT_EQ(second->capture_status(), -3);
  EXPECT_EQ(reports_.Errors(), (std::vector<std::string>{"microphone###mic###Microphone -3"}));
  Finish(second.get());
}

TEST_F(DeviceStatesTest, EndpointMuteTurnsTheCaptureEventInactiveOnce) {
  auto device = Started();
  backend_->Step(10);
  ASSERT_TRUE(WaitUntil([&] { return device->capture_device_state() == 1; }));
  backend_->Flush();
  backend_->SetEndpointVolumeExternally("mic", 0.8f, true);
  backend_->SetEndpointVolumeExternally("mic", 0.7f, true);  // same code: not sent again
  backend_->Flush();
  backend_->SetEndpointVolumeExternally("mic", 0.7f, false);
  backend_->Flush();
  const std::vector<std::string> events = reports_.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"9/0", "10/3", "9/0"}));
  Finish(device.get());
}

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

}  // namespace
}  // namespace AVE
