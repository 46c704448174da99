// The event tracer: which processor sees which event, and how each channel's
// events become break notifications, as tables of event sequences and the
// notifications they must give.
#include "comp/audio/event_tracer.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/engine_config.h"

namespace AVE {
namespace {

using Note = std::tuple<int, int, int>;  // kind, code, channel

class EventTracerTest : public testing::Test {
 protected:
  void TearDown() override {
    // Back to the defaults for the next tracer.
    SetConfig("max_channels=7");
    SetConfig("jitter_break_version=1");
    SetConfig("net_first_frame_version=0");
  }

  // Matches the report callback signature; context is the notes_ vector, and each notification is
  // appended as (kind, code, channel) with the channel narrowed to int.
  static int Collect(void* context, int kind, int code, int64_t channel) {
    static_cast<std::vector<Note>*>(context)->emplace_back(kind, code, static_cast<int>(channel));
    return 0;
  }

  // A tracer made with the given switches whose notifications land in notes_.
  CEventTracer* MakeTracer(int break_version, int first_frame_version) {
    // The switches are written before the tracer is built, and each call replaces the previous
    // tracer, so every case starts from fresh records under its own switches.
    SetConfig(("jitter_break_version=" + std::to_string(break_version)).c_str());
    SetConfig(("net_first_frame_version=" + std::to_string(first_frame_version)).c_str());
    tracer_.Reset(new CEventTracer());
    // Only the first callback slot is filled; the second is left empty.
    tracer_->SetReportCallbacks({&notes_, &Collect}, {});
    return tracer_.Get();
  }

  vexo::test::EngineLogCapture log_;
  CRefPtr<CEventTracer> tracer_;
  std::vector<Note> notes_;
};

// One table row: the switches, the events traced in order as (type, channel), and the exact
// notifications expected, in order.
struct Case {
  const char* name;
  int break_version;
  int first_frame_version;
  std::vector<TraceEvent> events;
  std::vector<Note> notes;
};

TEST_F(EventTracerTest, EventSequencesGiveTheirNotifications) {
  // As the case names show, audio notes have kind 4 and video notes kind 3; audio codes 1, 2 and 3
  // are break begin, end and cancel, video codes 2, 4 and 16 the same, and audio codes 0 and 4 are
  // the first frame and the first frame after the flag.
  const Case cases[] = {
      // Audio breaks.
      {"audio break begins and ends", 1, 0, {{10, 0}, {11, 0}}, {{4, 1, 0}, {4, 2, 0}}},
      {"break while the microphone is off reports nothing, nor its end",
       1,
       0,
       {{7, 0}, {10, 0}, {11, 0}},
       {}},
      {"microphone off cancels an open break",
       1,
       0,
       {{10, 0}, {7, 0}, {11, 0}},
       {{4, 1, 0}, {4, 3, 0}}},
      {"audio play off cancels an open break", 1, 0, {{10, 0}, {15, 0}}, {{4, 1, 0}, {4, 3, 0}}},
      {"stream end cancels an open break", 1, 0, {{10, 0}, {3, 0}, {1, 0}}, {{4, 1, 0}, {4, 3, 0}}},
      {"break version 0: stream end leaves the break open, source close ends it",
       0,
       0,
       {{10, 0}, {3, 0}, {1, 0}},
       {{4, 1, 0}, {4, 2, 0}}},
      {"break version 0: microphone off leaves it open, break end ends it",
       0,
       0,
       {{10, 0}, {7, 0}, {11, 0}},
       {{4, 1, 0}, {4, 2, 0}}},
      {"stream begin brings back the playing state",
       1,
       0,
       {{3, 0}, {10, 0}, {2, 0}, {10, 0}},
       {{4, 1, 0}}},
      {"source connected resets the record without a notification",
       1,
       0,
       {{7, 0}, {0, 0}, {10, 0}, {0, 0}, {11, 0}},
       {{4, 1, 0}}},
      // First frame.
      {"first frame reported once, source connected re-arms it",
       1,
       0,
       {{16, 0}, {16, 0}, {0, 0}, {16, 0}},
       {{4, 0, 0}, {4, 0, 0}}},
      {"first frame after the flag reported every time",
       1,
       0,
       {{17, 0}, {17, 0}},
       {{4, 4, 0}, {4, 4, 0}}},
      {"first frame does not wait for the playing state by default",
       1,
       0,
       {{7, 0}, {16, 0}, {6, 0}},
       {{4, 0, 0}}},
      {"first frame waits for the playing state when configured",
       1,
       1,
       {{7, 0}, {16, 0}, {6, 0}, {6, 0}},
       {{4, 0, 0}}},
      {"audio play on re-arms the first frame when configured",
       1,
       1,
       {{16, 0}, {14, 0}, {16, 0}},
       {{4, 0, 0}, {4, 0, 0}}},
      {"audio play on does not re-arm it by default",
       1,
       0,
       {{16, 0}, {14, 0}, {16, 0}},
       {{4, 0, 0}}},
      // Video breaks.
      {"video break begins and ends", 1, 0, {{8, 0}, {9, 0}}, {{3, 2, 0}, {3, 4, 0}}},
      {"video break while the camera is off reports nothing", 1, 0, {{5, 0}, {8, 0}, {9, 0}}, {}},
      {"camera off cancels a video break", 1, 0, {{8, 0}, {5, 0}, {9, 0}}, {{3, 2, 0}, {3, 16, 0}}},
      {"video play off cancels a video break", 1, 0, {{8, 0}, {13, 0}}, {{3, 2, 0}, {3, 16, 0}}},
      {"break version 0: camera off leaves the video break open",
       0,
       0,
       {{8, 0}, {5, 0}, {9, 0}},
       {{3, 2, 0}, {3, 4, 0}}},
      {"the microphone is not the camera",
       1,
       0,
       {{7, 0}, {8, 0}, {4, 0}, {5, 0}},
       {{3, 2, 0}, {3, 16, 0}}},
      // Both processors, in registration order: video first.
      {"source close ends both breaks, video first",
       1,
       0,
       {{10, 0}, {8, 0}, {1, 0}},
       {{4, 1, 0}, {3, 2, 0}, {3, 4, 0}, {4, 2, 0}}},
      // Channels keep their own records.
      {"channels are independent",
       1,
       0,
       {{7, 1}, {10, 0}, {10, 1}, {16, 2}, {16, 6}},
       {{4, 1, 0}, {4, 0, 2}, {4, 0, 6}}},
  };
  // Each case builds its own tracer, so no record carries over from one row to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notes_.clear();
    CEventTracer* tracer = MakeTracer(c.break_version, c.first_frame_version);
    for (const TraceEvent& e : c.events) tracer->Trace(&e);
    EXPECT_EQ(notes_, c.notes);
  }
}

TEST_F(EventTracerTest, ProcessorsAreRegisteredPerTypeVideoFirst) {
  CEventTracer* tracer = MakeTracer(1, 0);
  ITraceProcessor* audio = tracer->audio_processor();
  ITraceProcessor* video = tracer->video_processor();
  // One row per event type 0 to 17: types 0 to 3 go to both processors, video first; types 4 to 13
  // go in pairs to video, then audio; types 14 to 17 go to audio only.
  const std::vector<std::vector<ITraceProcessor*>> expected = {
      {video, audio}, {video, audio}, {video, audio}, {video, audio},                    // 0-3
      {video},        {video},        {audio},        {audio},                           // 4-7
      {video},        {video},        {audio},        {audio},                           // 8-11
      {video},        {video},        {audio},        {audio},        {audio}, {audio},  // 12-17
  };
  for (int type = 0; type < kTraceEventTypes; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(tracer->processors(type), expected[type]);
  }
  // Types outside 0 to 17 have no processors.
  EXPECT_TRUE(tracer->processors(18).empty());
  EXPECT_TRUE(tracer->processors(-1).empty());
  EXPECT_STREQ(tracer->GetName(), "EventTrace");
}

TEST_F(EventTracerTest, EventsOutsideTheRecordsChangeNothingAndLogOnce) {
  struct Bad {
    int max_channels;
    TraceEvent event;
    const char* line;
  };
  // A channel at or above max_channels, a negative channel, or a type outside 0 to 17 must be
  // ignored with exactly one log line.
  const Bad cases[] = {
      {7, {7, 7}, "event 7 for channel 7 ignored"},
      {7, {10, 100}, "event 10 for channel 100 ignored"},
      {7, {0, -1}, "event 0 for channel -1 ignored"},
      {2, {7, 2}, "event 7 for channel 2 ignored"},
      {7, {18, 0}, "unknown event type 18 ignored"},
      {7, {-3, 0}, "unknown event type -3 ignored"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.line);
    // max_channels is set before the tracer is made, and both processors' channel counts must
    // follow it.
    SetConfig(("max_channels=" + std::to_string(c.max_channels)).c_str());
    notes_.clear();
    CEventTracer* tracer = MakeTracer(1, 0);
    ASSERT_EQ(tracer->audio_processor()->channel_count(), c.max_channels);
    ASSERT_EQ(tracer->video_processor()->channel_count(), c.max_channels);
    log_.Clear();
    tracer->Trace(&c.event);
    EXPECT_EQ(log_.Count(c.line), 1);
    // Only one line mentions the tracer, so the event is logged once and nothing else is.
    EXPECT_EQ(log_.Count("event tracer"), 1);
    // Every record still plays: a break on each channel is reported.
    for (int ch = 0; ch < c.max_channels; ++ch) {
      const TraceEvent brk{10, ch}, video_brk{8, ch};
      tracer->Trace(&brk);
      tracer->Trace(&video_brk);
      EXPECT_EQ(notes_.size(), 2u * (ch + 1)) << "channel " << ch;
    }
  }
  // Processors used on their own skip such events too.
  SetConfig("max_channels=7");
  // With max_channels back at 7, channel 7 lies outside the records; that event and a null one
  // leave record 0 out of any break.
  CAudioBreakTraceProcessor audio;
  const TraceEvent far{10, 7};
  audio.HandleEvent(&far);
  audio.HandleEvent(nullptr);
  EXPECT_FALSE(audio.record(0).in_break);
}

TEST_F(EventTracerTest, BothReportCallbacksHearEveryNotificationAndMayTraceAgain) {
  struct Reentry {
    CEventTracer* tracer;
    std::vector<Note> notes;
  };
  Reentry first, second;
  tracer_.Reset(new CEventTracer());
  first.tracer = tracer_.Get();
  // The second callback never traces, so its context needs no tracer.
  second.tracer = nullptr;
  // The first callback ends each break from inside the notification of its
  // beginning: the processor must not hold its lock while notifying.
  auto on_first = [](void* context, int kind, int code, int64_t channel) {
    auto* r = static_cast<Reentry*>(context);
    r->notes.emplace_back(kind, code, static_cast<int>(channel));
    // The beginning of an audio break, kind 4 code 1, triggers a nested end event for the same
    // channel from inside the callback.
    if (kind == 4 && code == 1) {
      const TraceEvent end{11, static_cast<int>(channel)};
      r->tracer->Trace(&end);
    }
    return 0;
  };
  auto on_second = [](void* context, int kind, int code, int64_t channel) {
    static_cast<Reentry*>(context)->notes.emplace_back(kind, code, static_cast<int>(channel));
    return 0;
  };
  // Both slots are filled, and each must hear every notification.
  tracer_->SetReportCallbacks({&first, on_first}, {&second, on_second});
  const TraceEvent begin{10, 3};
  tracer_->Trace(&begin);
  EXPECT_EQ(first.notes, (std::vector<Note>{{4, 1, 3}, {4, 2, 3}}));
  // The second callback hears the end first: it was given during the first
  // callback's handling of the beginning.
  EXPECT_EQ(second.notes, (std::vector<Note>{{4, 2, 3}, {4, 1, 3}}));
  // The nested end closed the break, so record 3 is no longer in a break.
  EXPECT_FALSE(tracer_->audio_processor()->record(3).in_break);
}

TEST_F(EventTracerTest, ItIsTheEngineContextsEventTraceService) {
  CEngineContext context;
  CEventTracer* tracer = MakeTracer(1, 0);
  // The context finds the tracer under the name its GetName returns.
  context.AddService(tracer);
  EXPECT_EQ(context.GetService("EventTrace"), tracer);
}

}  // namespace
}  // namespace AVE
