// The device proxy: settings kept without a device and replayed onto a new
// one, device operations in order on the "ADeviceProxy" worker, synchronous
// calls, the bounded queue, and the sound-card device behind it on the
// in-memory backend.
#include "comp/device/audio_device_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "comp/device/device_impl.h"
#include "comp/device/device_test_util.h"
#include "support/runtime_test_util.h"

namespace AVE {
namespace {

using device_test::EngineLogCapture;
using device_test::InstalledMemoryBackend;
using device_test::Spec;
using vexo::platform::audio::Flow;
using vexo::test::WaitUntil;

// A device that records the operations it receives, with the thread each
// ran on; an operation may be made to block until the test lets it go.
class RecordingDevice : public CDevice {
 public:
  // The record is static and shared by every RecordingDevice because the factory builds the device
  // inside the proxy, where the test cannot reach it. The mutex guards calls and threads, which
  // the worker appends to while the test thread reads them.
  static std::mutex mutex;
  static std::vector<std::string> calls;
  static std::vector<std::thread::id> threads;
  // Holds the class name the proxy last passed to the factory. Reset does not clear it, so it
  // keeps the value from the most recent Make.
  static std::string last_class;
  // When true, SetDeviceMode waits on release and holds the worker inside that call. entered_mode
  // counts entries, so the test knows the worker is parked there before it fills the queue.
  static std::atomic<bool> block_mode;
  // Starts at zero, so an acquire blocks until the test calls release. Each release lets exactly
  // one waiting SetDeviceMode through.
  static std::counting_semaphore<64> release;
  static std::atomic<int> entered_mode;

  // Clears the history and turns blocking off, but leaves last_class and the semaphore count as
  // they are. It runs in SetUp and again mid-test, so later expectations see only new calls.
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    threads.clear();
    block_mode = false;
    entered_mode = 0;
  }
  // Returns a copy taken under the lock, so callers can iterate while the worker keeps appending.
  static std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Returns true if any recorded call matches the string exactly, at any position.
  static bool Called(const std::string& call) {
    for (const std::string& c : Calls()) {
      if (c == call) return true;
    }
    return false;
  }
  // Whatever class name is asked for, the factory returns a RecordingDevice; the name is only
  // remembered for the test to inspect.
  static CDevice* Make(const char* class_name) {
    last_class = class_name;
    return new RecordingDevice;
  }

  // Each operation records its name and returns 0 through Record, so the proxy always sees
  // success.
  int Initialize() override { return Record("Initialize"); }
  int Start() override { return Record("Start"); }
  int Stop() override { return Record("Stop"); }
  int Uninit() override { return Record("Uninit"); }
  int Pause() override { return Record("Pause"); }
  int Resume() override { return Record("Resume"); }
  // Frees the heap id it is handed, so the caller must not free it again. A null id is recorded as
  // the text "null".
  int SetCaptureDevice(char* id) override {
    const std::string text = id != nullptr ? id : "null";
    std::free(id);
    return Record("SetCaptureDevice " + text);
  }
  int SetRenderDevice(char* id) override {
    const std::string text = id != nullptr ? id : "null";
    std::free(id);
    return Record("SetRenderDevice " + text);
  }
  // The entry is counted before the wait, but the call is recorded only after release, so a
  // blocked call is absent from calls. Returning 7 instead of 0 lets the test see that the proxy
  // hands back the device's own result.
  int SetDeviceMode(int value) override {
    ++entered_mode;
    if (block_mode) release.acquire();
    Record("SetDeviceMode " + std::to_string(value));
    return 7;
  }
  int SetCaptureMute(bool mute) override {
    return Record("SetCaptureMute " + std::to_string(mute));
  }
  // Frees whatever *out held before storing a strdup copy, so callers pass null or a malloc'd
  // pointer and later free the result. Capture gets "cap-id"; every other kind gets "rnd-id".
  int GetDeviceId(int kind, char** out) override {
    std::free(*out);
    *out = strdup(kind == kDeviceCapture ? "cap-id" : "rnd-id");
    return Record("GetDeviceId");
  }
  int RestartDevice(int kind) override { return Record("RestartDevice " + std::to_string(kind)); }
  int RecordSysPlayout(int mode) override {
    return Record("RecordSysPlayout " + std::to_string(mode));
  }

 private:
  // Stores the calling thread alongside the call, so tests can check that device operations ran
  // off the test thread.
  int Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
    return 0;
  }
};
std::mutex RecordingDevice::mutex;
std::vector<std::string> RecordingDevice::calls;
std::vector<std::thread::id> RecordingDevice::threads;
std::string RecordingDevice::last_class;
std::atomic<bool> RecordingDevice::block_mode{false};
// Zero initial permits: the first acquire in a blocking SetDeviceMode waits for a release.
std::counting_semaphore<64> RecordingDevice::release{0};
std::atomic<int> RecordingDevice::entered_mode{0};

// Installs RecordingDevice::Make as the device factory for each test and restores the previous
// factory afterwards. log_ captures engine log lines.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingDevice::Reset();
    // SetAudioDeviceFactory returns the factory it replaces; it is kept so TearDown can put it
    // back.
    previous_ = SetAudioDeviceFactory(&RecordingDevice::Make);
  }
  void TearDown() override { SetAudioDeviceFactory(previous_); }

  AudioDeviceFactory previous_ = nullptr;
  EngineLogCapture log_;
};

TEST_F(ProxyTest, SettingsMadeBeforeInitializeAreReplayedThenForwarded) {
  CAudioDeviceProxy proxy;
  proxy.SetAudioDevice(kDeviceCapture, "mic2");
  // An empty id is logged as NULL and is not replayed later (see the check below).
  proxy.SetAudioDevice(kDeviceRender, "");
  proxy.PauseModule();
  proxy.MuteMic(true);
  // After the replay, EnableAudioRecord(16) appears on the device as RecordSysPlayout 1 followed
  // by SetDeviceMode 1.
  proxy.EnableAudioRecord(16);
  EXPECT_EQ(log_.Count("[Info] device -- DeviceProxy set cap id:mic2."), 1);
  EXPECT_EQ(log_.Count("[Info] device -- DeviceProxy set rnd id:NULL."), 1);
  // Kind 0 makes Initialize create a device through the factory with an empty class name. With the
  // default kind of -1, nothing is created.
  proxy.SetDeviceKind(0);
  ASSERT_EQ(proxy.Initialize(), 0);
  EXPECT_EQ(RecordingDevice::last_class, "");
  // Initialize returns before the worker has replayed the settings, so the test polls until the
  // device's Initialize has been recorded.
  ASSERT_TRUE(WaitUntil([] { return RecordingDevice::Called("Initialize"); }));
  const std::vector<std::string> replayed = RecordingDevice::Calls();
  for (const char* call : {"SetCaptureDevice mic2", "Pause", "SetCaptureMute 1",
                           "RecordSysPlayout 1", "SetDeviceMode 1"}) {
    EXPECT_TRUE(RecordingDevice::Called(call)) << call;
  }
  EXPECT_FALSE(RecordingDevice::Called("SetRenderDevice null"));  // no render id to replay
  // Initialize comes last, so every stored setting reaches the device before it initializes.
  EXPECT_EQ(replayed.back(), "Initialize");

  // Later changes go through the queue, in order, on the worker.
  RecordingDevice::Reset();
  // Once a device exists, calls are queued to the worker. Stop waits until earlier tasks have run,
  // so the history can be compared as soon as it returns.
  proxy.SetAudioDevice(kDeviceCapture, "mic3");
  proxy.Start();
  // Argument 2 reaches the device as RestartDevice 1, and 3 reaches it as RestartDevice 0.
  proxy.TraceInterruptionInvokeTask(2);
  proxy.TraceInterruptionInvokeTask(3);
  proxy.Stop();  // waits
  EXPECT_EQ(RecordingDevice::Calls(),
            (std::vector<std::string>{"SetCaptureDevice mic3", "Start", "RestartDevice 1",
                                      "RestartDevice 0", "Stop"}));
  {
    // The vector is read directly here rather than through Calls(), so the shared mutex must be
    // held.
    std::lock_guard<std::mutex> lock(RecordingDevice::mutex);
    for (std::thread::id id : RecordingDevice::threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_EQ(proxy.SetAudioDeviceMode(4), 7);  // synchronous: the device's result
  char* id = nullptr;
  EXPECT_EQ(proxy.GetCurrentAudioDevice(kDeviceCapture, &id), 0);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "cap-id");
  std::free(id);
  // Uninit drops the device and stops the queue, as the next two checks show.
  ASSERT_EQ(proxy.Uninit(), 0);
  EXPECT_EQ(proxy.device(), nullptr);
  EXPECT_EQ(proxy.queue().GetState(), CTaskQueue::kStopped);
  EXPECT_TRUE(RecordingDevice::Called("Uninit"));
}

// With the kind left at -1, Initialize creates no device and starts no worker, and each call only
// stores its setting and returns 0.
TEST_F(ProxyTest, WithoutADeviceNothingIsCreatedAndCallsOnlyStore) {
  CAudioDeviceProxy proxy;
  ASSERT_EQ(proxy.Initialize(), 0);  // kind -1
  EXPECT_EQ(proxy.device(), nullptr);
  EXPECT_EQ(proxy.queue().GetState(), CTaskQueue::kStopped);
  EXPECT_EQ(proxy.Start(), 0);
  EXPECT_TRUE(proxy.started());
  EXPECT_EQ(proxy.PauseModule(), 0);
  EXPECT_EQ(proxy.SetAudioDeviceMode(3), 0);
  // A non-null sentinel that is never dereferenced; it must come back unchanged, which shows
  // nothing wrote an id.
  char* id = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(proxy.GetCurrentAudioDevice(kDeviceRender, &id), 0);
  EXPECT_EQ(id, reinterpret_cast<char*>(0x1));  // untouched
  EXPECT_EQ(proxy.Stop(), 0);
  EXPECT_FALSE(proxy.started());
  EXPECT_EQ(proxy.Uninit(), 0);
  EXPECT_TRUE(RecordingDevice::Calls().empty());
  ModulePort bad;
  EXPECT_EQ(proxy.Connect(4, &bad), -1);
  // The external kinds name the application-fed device.
  CAudioDeviceProxy external;
  // External kind 4 makes Initialize ask the factory for the class "CAudioDeviceExtxxx".
  external.SetDeviceKind(4);
  external.Initialize();
  EXPECT_EQ(RecordingDevice::last_class, "CAudioDeviceExtxxx");
  external.Uninit();
}

TEST_F(ProxyTest, TheSeventeenthCallWaitsForTheWorker) {
  CAudioDeviceProxy proxy;
  proxy.SetDeviceKind(0);
  proxy.Initialize();
  ASSERT_TRUE(WaitUntil([] { return RecordingDevice::Called("Initialize"); }));
  // The replay during Initialize already entered SetDeviceMode once, so the counter is cleared
  // before blocking is enabled.
  RecordingDevice::entered_mode = 0;  // the replay's call does not count
  RecordingDevice::block_mode = true;
  // The worker blocks in the first call; 16 more fill the queue.
  std::thread blocked_sync([&] { proxy.SetAudioDeviceMode(1); });
  // The test waits until the worker is inside the call, so nothing drains the queue while it is
  // filled.
  ASSERT_TRUE(WaitUntil([] { return RecordingDevice::entered_mode == 1; }));
  // kMaxPending asynchronous calls fill the queue without blocking the test thread.
  for (int i = 0; i < CTaskQueue::kMaxPending; ++i) proxy.MuteMic(i % 2 == 0);
  std::atomic<bool> returned{false};
  std::thread seventeenth([&] {
    proxy.MuteMic(true);
    returned = true;
  });
  // It stays blocked while the worker is.
  EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, 200));
  // Blocking is switched off before the release so later SetDeviceMode calls pass straight
  // through. One release frees the single waiting call, and the worker then drains the queue.
  RecordingDevice::block_mode = false;
  RecordingDevice::release.release();
  seventeenth.join();
  blocked_sync.join();
  EXPECT_TRUE(returned);
  proxy.Stop();
  // Stop is queued behind every mute call, so it is the last call recorded.
  EXPECT_EQ(RecordingDevice::Calls().back(), "Stop");
  proxy.Uninit();
}

// The sound-card device behind the proxy, on the in-memory backend.
TEST(ProxyDeviceTest, TheSoundCardDeviceRunsBehindTheQueue) {
  EngineLogCapture log;
  InstalledMemoryBackend backend;
  backend->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
  backend->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
  backend->AddEndpoint(Spec("mic2", "USB Microphone", Flow::kCapture), false);
  CAudioDeviceProxy proxy;
  // This selection is stored before a device exists and is replayed onto it during Initialize.
  proxy.SetAudioDevice(kDeviceCapture, "mic2");
  proxy.SetDeviceKind(0);
  ASSERT_EQ(proxy.Initialize(), 0);
  // Outside the fixture, the default factory is in place, and kind 0 yields the sound-card
  // CDeviceImpl.
  ASSERT_NE(dynamic_cast<CDeviceImpl*>(proxy.device()), nullptr);
  proxy.Start();
  char* id = nullptr;
  // The synchronous query returns mic2, so the replayed selection reached the device before Start
  // opened capture.
  proxy.GetCurrentAudioDevice(kDeviceCapture, &id);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "mic2");
  std::free(id);
  // The change is queued; the synchronous query that follows waits behind it.
  proxy.SetAudioDevice(kDeviceCapture, "mic");
  id = nullptr;
  proxy.GetCurrentAudioDevice(kDeviceCapture, &id);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "mic");
  std::free(id);
  // Only the newly selected endpoint holds a capture stream; the stream on mic2 was closed.
  EXPECT_EQ(backend->StreamCount("mic"), 1);
  EXPECT_EQ(backend->StreamCount("mic2"), 0);
  proxy.Stop();
  proxy.Uninit();
  EXPECT_EQ(backend->StreamCount("mic"), 0);
}

}  // namespace
}  // namespace AVE
