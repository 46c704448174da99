// A started engine whose channel 0 device records the calls the engine
// makes through its device proxy (the sound-card device on the in-memory
// backend underneath), while the other publish channels get the external
// device as usual.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "comp/core/engine/engine_process.h"
#include "comp/core/engine/engine_test_util.h"
#include "comp/device/audio_device_ext.h"
#include "comp/device/device_impl.h"

namespace engine_test {

// Records each call from the engine as text in one shared list, so tests can compare the order of
// device calls across devices.
class OpsDevice : public AVE::CDeviceImpl {
 public:
  int Pause() override {
    Add("Pause");
    return 0;
  }
  int Resume() override {
    Add("Resume");
    return 0;
  }
  // Kind is recorded as given; the return value of 0 reports success back to the engine.
  int OnAudioDefaultDevStateChanged(int kind) override {
    Add("Default(" + std::to_string(kind) + ")");
    return 0;
  }
  // The device takes id over and releases it with std::free, so a caller must pass memory from
  // malloc or null; null is recorded as the text null.
  int OnAudioDevStateChanged(int kind, char* id, int reason) override {
    Add("State(" + std::to_string(kind) + "," + (id != nullptr ? id : "null") + "," +
        std::to_string(reason) + ")");
    std::free(id);
    return 0;
  }
  void SetCaptureLevel(float level) override {
    // The level is recorded as a rounded percentage: 0.456 becomes 46.
    Add("Level(" + std::to_string(static_cast<int>(level * 100 + 0.5f)) + ")");
  }
  // The first field is fixed and the second comes from the shared state, so a test can change the
  // figure the engine reads.
  int GetCaptureFps(AVE::DeviceFps* out) override {
    *out = {480, Shared().capture_fps};
    return 0;
  }
  int GetRenderFps(AVE::DeviceFps* out) override {
    *out = {960, Shared().render_fps};
    return 0;
  }
  float GetRenderVolume() override { return Shared().render_volume; }

  // The class name CAudioDeviceExtxxx gets the external device; every other name gets an
  // OpsDevice.
  static AVE::CDevice* Make(const char* class_name) {
    if (std::string(class_name) == "CAudioDeviceExtxxx") return new AVE::CAudioDeviceExtxxx();
    return new OpsDevice();
  }

  struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    double capture_fps = 50;
    double render_fps = 100;
    float render_volume = 70;
  };
  // Built once and never deleted, so it can still be reached from any device destroyed late during
  // shutdown.
  static State& Shared() {
    static State* state = new State();
    return *state;
  }
  static std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    return Shared().calls;
  }
  // Restores the defaults 50, 100 and 70 and empties the list, so each test starts from the same
  // shared state.
  static void Reset() {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    Shared().calls.clear();
    Shared().capture_fps = 50;
    Shared().render_fps = 100;
    Shared().render_volume = 70;
  }

 private:
  static void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    Shared().calls.push_back(call);
  }
};

class EngineOpsTest : public ::testing::Test {
 protected:
  // The factory is swapped before the engine is built, so the engine's devices come from Make;
  // Init runs here but Start is left to each test.
  void SetUp() override {
    previous_ = AVE::SetAudioDeviceFactory(&OpsDevice::Make);
    OpsDevice::Reset();
    engine_ = std::make_unique<EngineHolder>();
    ASSERT_NE(engine()->get(), nullptr);
    (*engine())->SetStreamNotify(&notify_);
    ASSERT_EQ((*engine())->Init(), 0);
  }
  // The engine goes first, then the factory and the process capture settings are put back, so the
  // next test starts with neither.
  void TearDown() override {
    engine_.reset();
    AVE::SetAudioDeviceFactory(previous_);
    AVE::ResetProcessCaptureSettings();
  }

  EngineHolder* engine() { return engine_.get(); }
  AVE::CEngineImpl* e() { return engine_->get(); }
  void Start() { ASSERT_EQ(e()->Start(0), 0); }
  int StartPlay(int index, const char* url = "avertp://host/app/s") {
    return e()->StartPlay(url, index, "s", 1, "name", nullptr, 0, false, 100, 800, "p");
  }
  int StartPublish(unsigned index) {
    return e()->StartPublish("avertp://host/app/s", "s", nullptr, nullptr, 0, false, index,
                             nullptr);
  }
  // Raises the play begin entry on the channel's source events as if the transport had reported
  // it; kind is passed through.
  void PlayBegin(unsigned index, int kind) {
    e()->play_channel(index)->source.events().play_begin.Call("u", 1, 2, kind);
  }
  void PublishBegin(unsigned index) {
    e()->publish_channel(index)->sink.events().publish_begin.Call(static_cast<int>(index), "u", 1,
                                                                  2);
  }

  // Declared first, the in-memory backend is destroyed last, after the engine and the device that
  // use it.
  device_test::InstalledMemoryBackend backend_;
  AVE::AudioDeviceFactory previous_ = nullptr;
  EngineLogCapture log_;
  RecordingNotify notify_;
  std::unique_ptr<EngineHolder> engine_;
};

}  // namespace engine_test
