// The device working mode: the value that reaches the sound-card device for
// every audio device mode, feature value and microphone setting, at Start
// and when channels start and stop.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "comp/core/engine/engine_test_util.h"
#include "comp/device/device_impl.h"

namespace AVE {
namespace {

using device_test::InstalledMemoryBackend;
using engine_test::EngineHolder;

// The sound-card device, recording the working modes it is given.
class ModeRecordingDevice : public CDeviceImpl {
 public:
  int SetDeviceMode(int value) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      modes.push_back(value);
    }
    return CDeviceImpl::SetDeviceMode(value);
  }

  static CDevice* Make(const char* class_name) {
    if (std::string(class_name) != "") return nullptr;
    return new ModeRecordingDevice();
  }
  static std::vector<int> Modes() {
    std::lock_guard<std::mutex> lock(mutex);
    return modes;
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    modes.clear();
  }

  static std::mutex mutex;
  static std::vector<int> modes;
};
std::mutex ModeRecordingDevice::mutex;
std::vector<int> ModeRecordingDevice::modes;

class DeviceModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetAudioDeviceFactory(&ModeRecordingDevice::Make);
    ModeRecordingDevice::Reset();
  }
  void TearDown() override {
    SetAudioDeviceFactory(previous_);
    // Hand the mode back to the configuration key.
    CEngineConfig::Instance()->SetAudioDeviceModeOverride(0);
  }

  InstalledMemoryBackend backend_;
  AudioDeviceFactory previous_ = nullptr;
};

// The working mode at Start, by audio device mode 1-8.
constexpr int kStartFeature0[8] = {0, 2, 2, 0, 0, 2, 2, 0};
constexpr int kStartFeature1[8] = {1, 1, 1, 0, 1, 1, 2, 3};
// On re-evaluation, by audio device mode 1-8, with publish channel 0
// requested (mode 3 gives 0 only while a channel plays) and without.
constexpr int kWithPublish[8] = {0, 2, 2, 0, 0, 2, 2, 0};
constexpr int kWithoutPublish[8] = {1, 1, 1, 0, 1, 1, 2, 3};

int Reevaluated(int a, int current, bool publish, bool play, bool mic) {
  if (!mic) return 1;
  // Modes 1 and 6 keep a low-latency working mode once they have one.
  if (a == 1 && (current == 0 || current == 2)) return 0;
  if (a == 6 && (current == 0 || current == 2)) return 2;
  if (publish) return a == 3 && play ? 0 : kWithPublish[a - 1];
  return kWithoutPublish[a - 1];
}

TEST_F(DeviceModeTest, StartAndReevaluationTable) {
  EngineHolder engine;
  ASSERT_NE(engine.get(), nullptr);
  ASSERT_EQ(engine->Init(), 0);
  for (int a = 1; a <= 8; ++a) {
    for (int f : {0, 1}) {
      for (bool mic : {true, false}) {
        SCOPED_TRACE("a=" + std::to_string(a) + " f=" + std::to_string(f) +
                     " mic=" + std::to_string(mic));
        ASSERT_EQ(engine->SetAudioDeviceMode(a), 0);
        ASSERT_EQ(engine->EnableMicDevice(mic), 0);
        ModeRecordingDevice::Reset();
        ASSERT_EQ(engine->Start(f), 0);
        int mode = !mic ? 1 : f == 0 ? kStartFeature0[a - 1] : kStartFeature1[a - 1];
        EXPECT_EQ(engine->device_working_mode(), mode);
        ASSERT_EQ(ModeRecordingDevice::Modes(), std::vector<int>{mode});

        // Each channel change re-evaluates; the device hears of a change only.
        struct Change {
          const char* name;
          std::function<int()> call;
          bool publish;
          bool play;
        };
        const Change changes[] = {
            {"start play",
             [&] {
               return engine->StartPlay("rtmp://h/a/s", 0, "s", 0, "n", nullptr, 0, false, 0, 0,
                                        "");
             },
             false, true},
            {"start publish",
             [&] {
               return engine->StartPublish("avertp://h/a/s", "s", nullptr, nullptr, 0, false, 0,
                                           "");
             },
             true, true},
            {"stop publish", [&] { return engine->StopPublish(0); }, false, true},
            {"stop play", [&] { return engine->StopPlay(0); }, false, false},
        };
        std::vector<int> reached = {mode};
        for (const Change& change : changes) {
          SCOPED_TRACE(change.name);
          ASSERT_EQ(change.call(), 0);
          const int next = Reevaluated(a, mode, change.publish, change.play, mic);
          if (next != mode) reached.push_back(next);
          mode = next;
          EXPECT_EQ(engine->device_working_mode(), mode);
          EXPECT_EQ(ModeRecordingDevice::Modes(), reached);
        }
        ASSERT_EQ(engine->Stop(), 0);
      }
    }
  }
}

TEST_F(DeviceModeTest, MicrophoneAndModeChangesWhileStarted) {
  EngineHolder engine;
  ASSERT_EQ(engine->Init(), 0);
  ASSERT_EQ(engine->SetAudioDeviceMode(3), 0);
  ASSERT_EQ(engine->Start(0), 0);
  EXPECT_EQ(engine->device_working_mode(), 2);
  ASSERT_EQ(engine->EnableMicDevice(false), 0);
  EXPECT_EQ(engine->device_working_mode(), 1);
  ASSERT_EQ(engine->EnableMicDevice(true), 0);
  // Mode 3 without a publish re-evaluates to 1: nothing changes.
  EXPECT_EQ(engine->device_working_mode(), 1);
  ASSERT_EQ(engine->SetAudioDeviceMode(7), 0);
  EXPECT_EQ(engine->device_working_mode(), 2);
  EXPECT_EQ(ModeRecordingDevice::Modes(), (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(engine->SetAudioDeviceMode(9), -1);
  EXPECT_EQ(engine->SetAudioDeviceMode(0), -1);
  EXPECT_EQ(CEngineConfig::Instance()->GetAudioDeviceMode(), 7);
  ASSERT_EQ(engine->Stop(), 0);
}

}  // namespace
}  // namespace AVE
