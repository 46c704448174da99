// Engine events on the way to the stream notification: device errors and
// the delayed restart they ask for, audio routes, the pre-processing
// suggestion, device and play trace events, the transports' and codecs'
// entries, and the free-throughput figure with its ageing on the manual
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/engine/engine_test_util.h"
#include "comp/core/engine_clock.h"
#include "support/runtime_test_util.h"

namespace AVE {
namespace {

using device_test::InstalledMemoryBackend;
using engine_test::EngineHolder;
using engine_test::EngineLogCapture;
using engine_test::LinesWith;
using engine_test::RecordingNotify;

// Records the whole invoke task record and the records passed by pointer.
class NotifyEventsRecorder : public RecordingNotify {
 public:
  // The copy is taken under mutex_ because Task() may read it from another thread while a device
  // callback is still writing it; the base recorder is called after the copy so a waiting test
  // sees the record once the call is listed.
  void OnInvokeTask(const InvokeTask* task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_task = *task;
    }
    RecordingNotify::OnInvokeTask(task);
  }
  // Play and publish grades share last_grade, so it holds whichever arrived last; the index is not
  // kept here.
  void OnPlayQualityGradeUpdate(const QualityGrade* grade, int index) override {
    last_grade = *grade;
    RecordingNotify::OnPlayQualityGradeUpdate(grade, index);
  }
  void OnPublishQualityGradeUpdate(const QualityGrade* grade, int index) override {
    last_grade = *grade;
    RecordingNotify::OnPublishQualityGradeUpdate(grade, index);
  }
  void OnCodecError(const CodecError* error, int value) override {
    last_codec_error = *error;
    RecordingNotify::OnCodecError(error, value);
  }
  // Only the pointers are stored, not what they point to; the test compares them with the caller's
  // variable and with the play channel object.
  void OnPlayChannelNotice(int index, int64_t* value, void* channel) override {
    notice_value = value;
    notice_channel = channel;
    RecordingNotify::OnPlayChannelNotice(index, value, channel);
  }
  // Returns a copy taken under the lock, so callers get a whole record even while another thread
  // stores a new one.
  InvokeTask Task() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_task;
  }

  QualityGrade last_grade{};
  CodecError last_codec_error{};
  int64_t* notice_value = nullptr;
  void* notice_channel = nullptr;

 private:
  std::mutex mutex_;
  InvokeTask last_task{};
};

// A device that does nothing by itself: the test raises its callbacks, and
// it records the restarts the proxy runs on its queue.
class NotifyTestDevice : public CDevice {
 public:
  // Records the restart kind and reports success; the tests expect kind 1 for a capture restart
  // and 0 for a render restart.
  int RestartDevice(int kind) override {
    std::lock_guard<std::mutex> lock(mutex);
    restarts.push_back(kind);
    return 0;
  }
  // Each Raise method calls the callback the engine installed on this device, on the caller's
  // thread, as if the device itself had reported.
  void RaiseError(const char* name, int code, int channel) {
    error_callback_.Call(name, code, channel);
  }
  void RaiseRoute(int route) { route_callback_.Call(route); }
  void RaisePrep(int agc) { prep_callback_.Call(agc); }
  void RaiseStarted(int event, int state, int value) {
    started_callback_.Call(event, state, value);
  }

  // Returns null for any class name but the one it accepts, so only that device class becomes a
  // NotifyTestDevice; the last one made is kept in made for the fixture to pick up.
  static CDevice* Make(const char* class_name) {
    if (std::string(class_name) != "") return nullptr;
    auto* device = new NotifyTestDevice();
    std::lock_guard<std::mutex> lock(mutex);
    made = device;
    return device;
  }
  static std::vector<int> Restarts() {
    std::lock_guard<std::mutex> lock(mutex);
    return restarts;
  }

  // Static so that the factory, which has no test object, and the proxy's queue thread can reach
  // the same record; all three are guarded by mutex.
  static std::mutex mutex;
  static std::vector<int> restarts;
  static NotifyTestDevice* made;
};
std::mutex NotifyTestDevice::mutex;
std::vector<int> NotifyTestDevice::restarts;
NotifyTestDevice* NotifyTestDevice::made = nullptr;

// A started engine whose publish channel 0 has a NotifyTestDevice.
class DeviceEventsTest : public ::testing::Test {
 protected:
  // The factory is installed before the engine is built so that its device comes from Make; the
  // shared record is cleared because it outlives each test.
  void SetUp() override {
    previous_ = SetAudioDeviceFactory(&NotifyTestDevice::Make);
    {
      std::lock_guard<std::mutex> lock(NotifyTestDevice::mutex);
      NotifyTestDevice::restarts.clear();
      NotifyTestDevice::made = nullptr;
    }
    engine_ = std::make_unique<EngineHolder>();
    engine()->SetStreamNotify(&notify_);
    // Start(0) is what makes the publish channel 0 device; after it, made must be set or every
    // test would use a null device.
    ASSERT_EQ(engine()->Init(), 0);
    ASSERT_EQ(engine()->Start(0), 0);
    device_ = NotifyTestDevice::made;
    ASSERT_NE(device_, nullptr);
  }
  // The engine is destroyed before the previous factory is restored, so nothing it tears down asks
  // the test factory for a new device.
  void TearDown() override {
    engine_.reset();
    SetAudioDeviceFactory(previous_);
  }
  CEngineImpl* engine() { return engine_->get(); }

  NotifyEventsRecorder notify_;
  std::unique_ptr<EngineHolder> engine_;
  NotifyTestDevice* device_ = nullptr;
  AudioDeviceFactory previous_ = nullptr;
};

// Read from the table: a zero code from a name starting with the word microphone asks for task
// type 2, speaker or audio_device for type 3, camera for type 4 carrying the channel as parameter;
// any other name, a shortened one like micro, or a nonzero code is passed on as
// OnDeviceError(channel,name,code).
TEST_F(DeviceEventsTest, DeviceErrorsBecomeErrorsOrRestartRequests) {
  struct Case {
    const char* name;
    int code;
    int channel;
    const char* raised;
    int parameter;  // of the invoke task
  };
  const std::vector<Case> cases = {
      {"microphone_0", 0, 0, "OnInvokeTask(2,1000)", 0},
      {"microphone", 0, 1, "OnInvokeTask(2,1000)", 0},
      {"speaker_1", 0, 0, "OnInvokeTask(3,1000)", 0},
      {"audio_device", 0, 0, "OnInvokeTask(3,1000)", 0},
      {"camera", 0, 2, "OnInvokeTask(4,1000)", 2},
      {"keyboard", 0, 1, "OnDeviceError(1,keyboard,0)", 0},
      {"micro", 0, 0, "OnDeviceError(0,micro,0)", 0},
      {"microphone_0", -3, 0, "OnDeviceError(0,microphone_0,-3)", 0},
      {"speaker", 7, 2, "OnDeviceError(2,speaker,7)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.code));
    // Clearing first makes each case's expected list hold exactly the one call that this error
    // raised.
    notify_.Clear();
    device_->RaiseError(c.name, c.code, c.channel);
    ASSERT_EQ(notify_.Calls(), std::vector<std::string>{c.raised});
    // An rfind at position 0 is a prefix test: only restart requests carry a task record to check.
    if (std::string(c.raised).rfind("OnInvokeTask", 0) == 0) {
      const InvokeTask task = notify_.Task();
      EXPECT_EQ(task.engine, engine());
      EXPECT_EQ(task.parameter, c.parameter);
    }
  }
  // Without a receiver nothing is raised and nothing breaks.
  engine()->SetStreamNotify(nullptr);
  // With the receiver gone, neither the restart request nor the plain error is raised, and the
  // engine must not reach for a null receiver.
  notify_.Clear();
  device_->RaiseError("microphone_0", 0, 0);
  device_->RaiseError("keyboard", 4, 0);
  EXPECT_TRUE(notify_.Calls().empty());
}

// Each RaiseError fills the recorder's last task, so reading it right after each call collects
// three separate records.
TEST_F(DeviceEventsTest, InvokeTaskRestartsTheDeviceOnTheProxyQueue) {
  device_->RaiseError("microphone_0", 0, 0);
  const InvokeTask microphone = notify_.Task();
  device_->RaiseError("speaker", 0, 0);
  const InvokeTask speaker = notify_.Task();
  device_->RaiseError("camera_front", 0, 1);
  const InvokeTask camera = notify_.Task();

  // Only lines logged from here on are compared, leaving out the lines from the three raised
  // errors.
  EngineLogCapture log;
  EXPECT_EQ(engine()->TraceInterruptionInvokeTask(&microphone), 0);
  EXPECT_EQ(engine()->TraceInterruptionInvokeTask(&speaker), 0);
  EXPECT_EQ(engine()->TraceInterruptionInvokeTask(&camera), 0);
  // Capture (1), then render (0); the camera restarts nothing.
  ASSERT_TRUE(vexo::test::WaitUntil([] { return NotifyTestDevice::Restarts().size() >= 2; }));
  // A no-op call sent through the same queue as the restarts is meant to finish after any restart
  // queued earlier, so the exact list below sees every restart the three tasks asked for, and no
  // late third one.
  engine()->device_proxy().queue().SendCall(
      engine()->device_proxy().device(), +[](CDevice*) { return 0; });
  EXPECT_EQ(NotifyTestDevice::Restarts(), (std::vector<int>{1, 0}));
  const std::vector<std::string> expected = {
      "[Info] engine -- trace interruption invoke task type: 2\n",
      "[Info] engine -- restart microphone.\n",
      "[Info] engine -- trace interruption invoke task type: 3\n",
      "[Info] engine -- restart speaker.\n",
      "[Info] engine -- trace interruption invoke task type: 4\n"};
  EXPECT_EQ(LinesWith(log, "[Info] engine -- "), expected);

  // A record of another engine, or none, is refused without a word.
  log.Clear();
  // The copy keeps the microphone type but points at an address that is no engine, so the engine
  // must refuse it without logging or restarting; the restart count stays at 2.
  InvokeTask foreign = microphone;
  foreign.engine = reinterpret_cast<CEngine*>(&foreign);
  EXPECT_EQ(engine()->TraceInterruptionInvokeTask(&foreign), -1);
  EXPECT_EQ(engine()->TraceInterruptionInvokeTask(nullptr), -1);
  EXPECT_TRUE(LinesWith(log, "trace interruption").empty());
  EXPECT_EQ(NotifyTestDevice::Restarts().size(), 2u);
}

// Route 0 is the only loudspeaker route; 0 to 8 each have a name and anything outside, including 9
// and -1, is logged as Unknown.
TEST_F(DeviceEventsTest, AudioRouteChangeFlushesResyncsAndNamesTheRoute) {
  const std::vector<std::pair<int, const char*>> routes = {
      {0, "Speaker"},  {1, "HeadSet"}, {2, "Bluetooth"},      {3, "Receiver"},
      {4, "UsbAudio"}, {5, "AirPlay"}, {6, "Bluetooth_A2DP"}, {7, "UsbHeadSet"},
      {8, "Unknown"},  {9, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [route, name] : routes) {
    SCOPED_TRACE(route);
    // The loopback is set busy before each route so the test can see that every route change stops
    // it and drops its queued frames, here 5, back to 0.
    engine()->encoder().playout_loopback().active = true;
    engine()->encoder().playout_loopback().queued_frames = 5;
    notify_.Clear();
    // A fresh capture per route keeps the check to exactly one route line.
    EngineLogCapture log;
    device_->RaiseRoute(route);
    EXPECT_EQ(engine()->prep().settings().loudspeaker_route, route == 0);
    EXPECT_FALSE(engine()->encoder().playout_loopback().active);
    EXPECT_EQ(engine()->encoder().playout_loopback().queued_frames, 0);
    EXPECT_EQ(LinesWith(log, "audio route changed"),
              std::vector<std::string>{
                  std::string("[Info] engine -- device audio route changed: ") + name + "\n"});
    EXPECT_EQ(notify_.Calls(),
              std::vector<std::string>{"OnAudioRouteChanged(" + std::to_string(route) + ")"});
  }
  // Without a receiver the engine's own steps still run; no line, no call.
  engine()->SetStreamNotify(nullptr);
  // Only active is reset to true here; the check is that the flush runs even with no receiver,
  // while the route line is logged only when there is one.
  engine()->encoder().playout_loopback().active = true;
  EngineLogCapture log;
  device_->RaiseRoute(0);
  EXPECT_TRUE(engine()->prep().settings().loudspeaker_route);
  EXPECT_FALSE(engine()->encoder().playout_loopback().active);
  EXPECT_TRUE(LinesWith(log, "audio route changed").empty());
}

// Both the off and the on suggestions are applied and logged while the application has not chosen;
// once EnableAGC has been called the device's suggestion is ignored and not logged.
TEST_F(DeviceEventsTest, PrepSuggestionAppliesOnlyUntilTheApplicationChoosesAgc) {
  EngineLogCapture log;
  device_->RaisePrep(0);
  EXPECT_FALSE(engine()->prep().agc());
  device_->RaisePrep(1);
  EXPECT_TRUE(engine()->prep().agc());
  EXPECT_EQ(LinesWith(log, "OnEnablePrep"),
            (std::vector<std::string>{"[Info] engine -- OnEnablePrep enable agc: 0\n",
                                      "[Info] engine -- OnEnablePrep enable agc: 1\n"}));
  // EnableAGC(false) marks the choice as the application's; the later suggestion of 1 must leave
  // agc off.
  ASSERT_EQ(engine()->EnableAGC(false), 0);
  log.Clear();
  device_->RaisePrep(1);
  EXPECT_FALSE(engine()->prep().agc());
  EXPECT_TRUE(LinesWith(log, "OnEnablePrep").empty());
}

// From the table: device event 0 maps state 0 to (3,5) and state 1 to (6,10) with value 0, event 5
// maps states 0 and 1 to (7,1) and (7,2) and passes the value through; other states and event 1
// are dropped.
TEST_F(DeviceEventsTest, DeviceTraceEventsAreMappedOrDropped) {
  struct Case {
    int event, state, value;
    const char* raised;  // null: dropped
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "OnPublishTraceEvent(3,5,0)"},
      {0, 1, 0, "OnPublishTraceEvent(6,10,0)"},
      {5, 0, 9, "OnPublishTraceEvent(7,1,9)"},
      {5, 1, -2, "OnPublishTraceEvent(7,2,-2)"},
      {0, 2, 0, nullptr},
      {1, 0, 0, nullptr},
      {5, 5, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.event) + "/" + std::to_string(c.state));
    notify_.Clear();
    device_->RaiseStarted(c.event, c.state, c.value);
    if (c.raised == nullptr) {
      EXPECT_TRUE(notify_.Calls().empty());
    } else {
      EXPECT_EQ(notify_.Calls(), std::vector<std::string>{c.raised});
    }
  }
}

// The engine without a started device: transport entries and trace events.
class EngineEntriesTest : public ::testing::Test {
 protected:
  // The engine is not started here, so its channels exist but have no devices; the events are
  // raised straight on the channels' source and sink entries.
  void SetUp() override {
    ASSERT_NE(engine_.get(), nullptr);
    engine_->SetStreamNotify(&notify_);
  }
  // Source gives the play channel's source events and Sink the publish channel's sink events, both
  // by index.
  const NetSrcEvents& Source(unsigned index) {
    return engine_->play_channel(index)->source.events();
  }
  NetSinkEvents& Sink(unsigned index) { return engine_->publish_channel(index)->sink.events(); }

  NotifyEventsRecorder notify_;
  EngineHolder engine_;
};

// From the table: only kind 4 is passed on, types 0 to 4 map to the listed pairs and keep the
// value 3; type 5, -1 and any kind 3 event are dropped.
TEST_F(EngineEntriesTest, PlayTraceEventsOfKindFourOnly) {
  struct Case {
    int kind, type;
    const char* raised;
  };
  const std::vector<Case> cases = {
      {4, 0, "OnPlayTraceEvent(1,1,3)"},
      {4, 1, "OnPlayTraceEvent(4,6,3)"},
      {4, 2, "OnPlayTraceEvent(4,7,3)"},
      {4, 3, "OnPlayTraceEvent(4,12,3)"},
      {4, 4, "OnPlayTraceEvent(100,1001,3)"},
      {4, 5, nullptr},
      {4, -1, nullptr},
      {3, 0, nullptr},
      {3, 4, nullptr},
  };
  // The tracer's report callback and the video modules' handlers are one.
  const CEventTracer::ReportCallback report = engine_->event_tracer()->report_callback(0);
  // The video jitter and decoder handlers of a play channel carry the same function as the
  // tracer's report callback, so one table covers all three.
  EXPECT_EQ(engine_->play_channel(2)->vdj.trace_handler().function, report.function);
  EXPECT_EQ(engine_->play_channel(2)->vdec.trace_handler().function, report.function);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.type));
    notify_.Clear();
    report.Call(c.kind, c.type, 3);
    if (c.raised == nullptr) {
      EXPECT_TRUE(notify_.Calls().empty());
    } else {
      EXPECT_EQ(notify_.Calls(), std::vector<std::string>{c.raised});
    }
  }
}

TEST_F(EngineEntriesTest, ATracedBreakIsReportedOnce) {
  // An audio first frame on channel 1: the audio processor notifies kind 4,
  // code 0, and the receiver hears it once.
  const TraceEvent first{kTraceFirstAudioFrame, 1};
  // A first audio frame on channel 1 comes out like kind 4 type 0 in the table, with the channel
  // as the value.
  engine_->event_tracer()->Trace(&first);
  EXPECT_EQ(notify_.Calls(), std::vector<std::string>{"OnPlayTraceEvent(1,1,1)"});
}

TEST_F(EngineEntriesTest, TransportAndCodecEntriesReachTheReceiver) {
  // The channel notice passes a pointer to this variable, which the test later compares with the
  // stored pointer.
  int64_t source_value = 77;
  const std::vector<std::pair<std::function<void()>, const char*>> cases = {
      {[&] { Source(3).remote_mic.Call(1, 2); }, "OnRemoteMicOperation(3,1,2)"},
      {[&] { Source(3).remote_speaker.Call(0, 5); }, "OnRemoteSpeakerOperation(3,0,5)"},
      {[&] { Source(2).notice11.Call(8, 9); }, "OnPlayReserved11(2,8,9)"},
      {[&] { Source(2).notice12.Call(8, 9); }, "OnPlayReserved12(2,8,9)"},
      {[&] { Source(6).redirect.Call(1, 2, 3); }, "OnHTTPRedirect(6,1,2,3)"},
      {[&] { Source(5).channel_notice.Call(&source_value); }, "OnPlayChannelNotice(5)"},
      {[&] { Source(4).quality_grade.Call(1, 2, 3, 260); }, "OnPlayQualityGradeUpdate(4)"},
      {[&] { Sink(2).quality_grade.Call(5, 6, 7, 8); }, "OnPublishQualityGradeUpdate(2)"},
      {[&] { Source(1).election_end.Call(11, 12); }, "OnPlayQualityElectionEnd(11,12)"},
      {[&] { Sink(1).election_end.Call(13, 14); }, "OnPublishQualityElectionEnd(13,14)"},
  };
  for (const auto& [raise, raised] : cases) {
    SCOPED_TRACE(raised);
    notify_.Clear();
    raise();
    EXPECT_EQ(notify_.Calls(), std::vector<std::string>{raised});
  }
  // The notice arrives with the value pointer unchanged and the play channel object of index 5 as
  // the channel.
  EXPECT_EQ(notify_.notice_value, &source_value);
  EXPECT_EQ(notify_.notice_channel, static_cast<void*>(engine_->play_channel(5)));
  // The last grade was the sink's; its fourth value travels as one byte.
  EXPECT_EQ(notify_.last_grade.a, 5);
  EXPECT_EQ(notify_.last_grade.d, 8);
  // 260 does not fit one byte and arrives as 260 mod 256, that is 4.
  Source(4).quality_grade.Call(1, 2, 3, 260);
  EXPECT_EQ(notify_.last_grade.d, 4);
}

// Four sources build the same record: encoder hooks set is_publish to 1, the play side's source
// and jitter set 0; the fifth value is passed beside the record.
TEST_F(EngineEntriesTest, CodecErrorsBuildTheRecord) {
  struct Case {
    const char* from;
    std::function<void()> raise;
    uint8_t is_publish;
  };
  const std::vector<Case> cases = {
      {"main encoder", [&] { engine_->encoder().codec_error_hook().Call(1, 2, 3, 4, 5); }, 1},
      {"encoder of channel 2",
       [&] { engine_->publish_channel(2)->encoder->codec_error_hook().Call(1, 2, 3, 4, 5); }, 1},
      {"source of channel 3", [&] { Source(3).codec_error.Call(1, 2, 3, 4, 5); }, 0},
      {"jitter of channel 3",
       [&] { engine_->play_channel(3)->jitter.codec_error_hook().Call(1, 2, 3, 4, 5); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    notify_.Clear();
    c.raise();
    EXPECT_EQ(notify_.Calls(), std::vector<std::string>{"OnCodecError(5)"});
    const CodecError& e = notify_.last_codec_error;
    EXPECT_EQ(e.first, 1);
    EXPECT_EQ(e.second, 2);
    EXPECT_EQ(e.is_publish, c.is_publish);
    EXPECT_EQ(e.third, 3);
    EXPECT_EQ(e.fourth, 4);
  }
  // The first and fourth values are bytes.
  Source(0).codec_error.Call(257, -1, 258, 259, 0);
  EXPECT_EQ(notify_.last_codec_error.first, 1);
  EXPECT_EQ(notify_.last_codec_error.second, -1);
  EXPECT_EQ(notify_.last_codec_error.fourth, 3);
}

// Threads 0 and 2 raise on Source(0) and Source(2), threads 1 and 3 on Sink(1) and Sink(0), since
// 3 % 3 is 0; four threads times 100 calls take the count from 0 to -400 only if every decrement
// survives the races.
TEST_F(EngineEntriesTest, ElectionEndsCountInvestigatorsDownEvenWithoutReceiver) {
  engine_->SetStreamNotify(nullptr);
  // Each election end takes one investigator off the count, atomically.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (t % 2 == 0) {
          Source(static_cast<unsigned>(t)).election_end.Call(0, 0);
        } else {
          Sink(static_cast<unsigned>(t % 3)).election_end.Call(0, 0);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(engine_->active_investigators(), -400);
  EXPECT_TRUE(notify_.Calls().empty());
}

// The free-throughput figure on the manual clock.
class FreeThroughputTest : public ::testing::Test {
 protected:
  // The manual clock member, built before the engine, lets the test move time by hand; reports go
  // through the publish channels' sink entries.
  void SetUp() override {
    ASSERT_NE(engine_.get(), nullptr);
    engine_->SetStreamNotify(&notify_);
  }
  // The tick offset set by the clock test is put back to 0 so later tests read an unshifted clock.
  void TearDown() override { SetTickCountOffsetForTesting(0); }
  void Report(unsigned channel, float figure) {
    engine_->publish_channel(channel)->sink.events().free_throughput.Call(figure);
  }
  // A publish begin marks the channel as publishing, which changes how reports are summed.
  void PublishBegin(unsigned index) {
    engine_->publish_channel(index)->sink.events().publish_begin.Call(static_cast<int>(index),
                                                                      "avertp://h/a/s", 0, 0);
  }

  vexo::test::ScopedManualClock clock_;
  RecordingNotify notify_;
  EngineHolder engine_;
};

// -1000 stands for unlimited and is what the engine gives while nothing has been reported, however
// much time passes.
TEST_F(FreeThroughputTest, AReportAgesToUnlimitedAfterTenSeconds) {
  EXPECT_EQ(engine_->GetFreeThroughput(), -1000);
  clock_.Advance(60000);
  EXPECT_EQ(engine_->GetFreeThroughput(), -1000);

  // Figures are reported and read in thousandths: 30.5 becomes 30500.
  Report(0, 30.5f);
  EXPECT_EQ(notify_.Calls(), std::vector<std::string>{"OnFreeThroughput(30500)"});
  clock_.Advance(5000);
  EXPECT_EQ(engine_->GetFreeThroughput(), 30500);
  clock_.Advance(20000);
  // 30.5 + 15000 / 20000 x 100 passes 100: unlimited.
  EXPECT_EQ(engine_->GetFreeThroughput(), -1000);

  // Each reading after the first ten seconds adds 5 points a second.
  Report(0, 50.0f);
  clock_.Advance(10000);
  EXPECT_EQ(engine_->GetFreeThroughput(), 50000);
  clock_.Advance(2000);
  EXPECT_EQ(engine_->GetFreeThroughput(), 60000);
  clock_.Advance(2000);
  EXPECT_EQ(engine_->GetFreeThroughput(), 70000);
  EXPECT_EQ(engine_->GetFreeThroughput(), 70000);
}

// 0 and -3 stay 0 and -3000 even 200 s later, whereas a positive figure would have aged.
TEST_F(FreeThroughputTest, FiguresOfZeroOrBelowNeverAge) {
  for (float figure : {0.0f, -3.0f}) {
    SCOPED_TRACE(figure);
    Report(0, figure);
    clock_.Advance(100000);
    EXPECT_EQ(engine_->GetFreeThroughput(), static_cast<int>(figure * 1000));
    clock_.Advance(100000);
    EXPECT_EQ(engine_->GetFreeThroughput(), static_cast<int>(figure * 1000));
  }
}

// 99.9 still counts as a figure, 99900; 100 and anything above are reported as -1000 right away.
TEST_F(FreeThroughputTest, ReportsOfOneHundredOrMoreMeanUnlimited) {
  Report(0, 99.9f);
  Report(0, 100.0f);
  Report(0, 250.0f);
  EXPECT_EQ(notify_.Calls(),
            (std::vector<std::string>{"OnFreeThroughput(99900)", "OnFreeThroughput(-1000)",
                                      "OnFreeThroughput(-1000)"}));
  EXPECT_EQ(engine_->GetFreeThroughput(), -1000);
}

TEST_F(FreeThroughputTest, SeveralPublishingChannelsSumTheirWholeFigures) {
  // One publishing channel: the report stands alone, fraction kept.
  Report(1, 20.7f);
  PublishBegin(0);
  Report(0, 30.5f);
  // Two: this report and the other channels' last non-negative figures,
  // each truncated (channel 2 has none yet: -1).
  PublishBegin(1);
  // With two channels publishing: 30 from this report plus 20 from channel 1's 20.7 gives 50000;
  // channel 2 has nothing yet and adds nothing.
  Report(0, 30.5f);
  // 5 from 5.9, plus 30 from channel 0 and 20 from channel 1, gives 55000.
  Report(2, 5.9f);
  EXPECT_EQ(
      notify_.Calls(),
      (std::vector<std::string>{"OnFreeThroughput(20700)", "OnPublishSuccess(avertp://h/a/s,0,0,0)",
                                "OnFreeThroughput(30500)", "OnPublishSuccess(avertp://h/a/s,0,0,1)",
                                "OnFreeThroughput(50000)", "OnFreeThroughput(55000)"}));
  EXPECT_EQ(engine_->GetFreeThroughput(), 55000);
}

TEST_F(FreeThroughputTest, ClockGoingBackRestartsTheAgeing) {
  Report(0, 50.0f);
  clock_.Advance(3000);
  // The clock steps back 5 s: the figure turns stale and ages from now on.
  SetTickCountOffsetForTesting(static_cast<uint32_t>(-5000));
  // Right after the step back the figure still reads 50000, but it now ages from this moment
  // without a 10 s wait: 2 s later it is 60000.
  EXPECT_EQ(engine_->GetFreeThroughput(), 50000);
  clock_.Advance(2000);
  EXPECT_EQ(engine_->GetFreeThroughput(), 60000);
}

TEST_F(FreeThroughputTest, ReportsAndReadingsOnManyThreads) {
  // The estimate is written by the sinks and read by callers at once; the
  // readings stay within what was reported.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const int figure = engine_->GetFreeThroughput();
      EXPECT_TRUE(figure == -1000 || (figure >= 10000 && figure <= 40000)) << figure;
    }
  });
  std::vector<std::thread> writers;
  for (unsigned k = 0; k < 3; ++k) {
    writers.emplace_back([&, k] {
      // No channel is publishing, so each report stands alone and sets the figure to its own
      // value.
      for (int i = 0; i < 2000; ++i) Report(k, 10.0f + 10.0f * static_cast<float>(k));
    });
  }
  for (std::thread& writer : writers) writer.join();
  // The reader is stopped only after all writers are done, so it also reads the final figures.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace AVE
