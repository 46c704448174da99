// Channel transports and their events on a started engine: argument checks,
// the activity lists with the jitters' delay mode, the publish error codes
// the receiver sees, and the `publishing` flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/engine/engine_test_util.h"

namespace AVE {
namespace {

using device_test::InstalledMemoryBackend;
using engine_test::EngineHolder;
using engine_test::EngineLogCapture;
using engine_test::LinesWith;
using engine_test::RecordingNotify;
using engine_test::ScopedConfig;

// A started engine with a recording notification; no endpoints, so the
// sound-card device finds nothing to open.
class ChannelTest : public ::testing::Test {
 protected:
  // The notification is installed before Init and Start, so it receives every event from the start
  // of the test.
  void SetUp() override {
    ASSERT_NE(engine_.get(), nullptr);
    engine_->SetStreamNotify(&notify_);
    ASSERT_EQ(engine_->Init(), 0);
    ASSERT_EQ(engine_->Start(0), 0);
  }

  // The defaults set the jitter limits to 100 and 800 ms and pass "p" as params. The start log
  // line echoes them as "buffer[100-800], params: p".
  int StartPlay(int index, const char* url = "rtmp://host/app/s") {
    return engine_->StartPlay(url, index, "s", 1, "name", nullptr, 0, false, 100, 800, "p");
  }
  int StartPublish(unsigned index, const char* url = "avertp://host/app/s") {
    return engine_->StartPublish(url, "s", nullptr, nullptr, 0, false, index, nullptr);
  }
  // The transports' events, as the source and sink raise them.
  void PlayBegin(unsigned index, int kind) {
    // These helpers call the source's and sink's event callbacks directly, standing in for a
    // transport. In PlayBegin, a `kind` of 1 marks a CDN stream and 0 a real-time one, as the
    // delay-mode cases show.
    engine_->play_channel(index)->source.events().play_begin.Call("rtmp://host/app/s", 1, 2, kind);
  }
  void PlayEnd(unsigned index, int error) {
    engine_->play_channel(index)->source.events().play_end.Call("rtmp://host/app/s", error, 1, 2,
                                                                3);
  }
  void PublishBegin(unsigned index) {
    engine_->publish_channel(index)->sink.events().publish_begin.Call(static_cast<int>(index),
                                                                      "avertp://host/app/s", 1, 2);
  }
  void PublishEnd(unsigned index, int error) {
    engine_->publish_channel(index)->sink.events().publish_end.Call(
        static_cast<int>(index), "avertp://host/app/s", error, 1, 2, 3);
  }

  // Members are destroyed in reverse order: the engine first, then the notification, and the
  // memory backend last.
  InstalledMemoryBackend backend_;
  // The notification outlives the engine: the device may report until the
  // engine is gone.
  RecordingNotify notify_;
  EngineHolder engine_;
};

TEST_F(ChannelTest, ArgumentAndStateChecks) {
  EngineLogCapture log;
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  };
  // The refusals show 7 play channels (indices 0 to 6) and 3 publish channels (indices 0 to 2).
  // Both starts also refuse a null URL.
  const std::vector<Case> cases = {
      {"play index 7 of 7", [&] { return StartPlay(7); }, -1},
      {"play index -1", [&] { return StartPlay(-1); }, -1},
      {"play without url", [&] { return StartPlay(0, nullptr); }, -1},
      {"stop play index 7", [&] { return engine_->StopPlay(7); }, -1},
      {"publish index 3 of 3", [&] { return StartPublish(3); }, -1},
      {"publish without url", [&] { return StartPublish(0, nullptr); }, -1},
      {"stop publish index 3", [&] { return engine_->StopPublish(3); }, -1},
      {"play index 6", [&] { return StartPlay(6); }, 0},
      {"publish index 2", [&] { return StartPublish(2); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
  // The engine is started, so none of these refusals is a not-started warning.
  EXPECT_TRUE(LinesWith(log, "not started").empty());
  // The start lines print absent texts as "null" and absent params as "".
  EXPECT_EQ(
      LinesWith(log, "[INFO] engine -- start play[0][null][s] buffer[100-800], params: p").size(),
      1u);
  EXPECT_EQ(LinesWith(log, "[INFO] engine -- start publish[0][null][s], params: \n").size(), 1u);

  // After Stop, even valid indices are refused. Each of the four calls logs one not-started
  // warning.
  ASSERT_EQ(engine_->Stop(), 0);
  log.Clear();
  EXPECT_EQ(StartPlay(0), -1);
  EXPECT_EQ(engine_->StopPlay(0), -1);
  EXPECT_EQ(StartPublish(0), -1);
  EXPECT_EQ(engine_->StopPublish(0), -1);
  EXPECT_EQ(LinesWith(log, "[WARNING] engine -- not started").size(), 4u);
}

TEST_F(ChannelTest, PlayTransportStartsAndStops) {
  // A minimum of -5 and a maximum of 9000 ms are passed so the clamping below is visible.
  ASSERT_EQ(
      engine_->StartPlay("rtmp://host/app/s", 2, "s", 1, "n", nullptr, 0, false, -5, 9000, ""), 0);
  CEngineImpl::PlayChannel* channel = engine_->play_channel(2);
  EXPECT_TRUE(channel->playing);
  EXPECT_TRUE(channel->source.running());
  EXPECT_EQ(channel->source.url(), "rtmp://host/app/s");
  // The jitter clamps the limits.
  EXPECT_EQ(channel->jitter.min_ms(), 0);
  EXPECT_EQ(channel->jitter.max_ms(), 4000);
  // The begin event, not StartPlay, is what sets `receiving`.
  PlayBegin(2, 0);
  EXPECT_TRUE(channel->receiving);
  EXPECT_EQ(engine_->StopPlay(2), 0);
  EXPECT_FALSE(channel->playing);
  EXPECT_FALSE(channel->receiving);
  EXPECT_FALSE(channel->source.running());
  // After StopPlay the source holds no decryption key.
  EXPECT_TRUE(channel->source.decrypt_key().empty());
}

// A sequence of transport events and the delay mode that follows.
TEST_F(ChannelTest, DelayModeFollowsTheActivityLists) {
  // The first list applies while the test runs and the second restores the setting when it ends.
  // The CDN floor here is 300 ms.
  ScopedConfig config({"play_buffer_level_ms_for_cdn_stream=300"},
                      {"play_buffer_level_ms_for_cdn_stream=0"});
  enum Event {
    kPlayBegin0Kind1,
    kPlayBegin0Kind0,
    kPlayBegin1Kind1,
    kPlayBegin1Kind0,
    kPlayEnd1,
    kPublishBegin0,
    kPublishEnd0
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    const char* last_line;
    std::vector<int> modes;  // delay mode of play channels 0 and 1
    size_t play_entries;
  };
  // High delay holds only while every active play stream is CDN and nothing is publishing. One
  // real-time stream or a publish begin switches all jitters to low.
  const std::vector<Case> cases = {
      {"one cdn stream", {kPlayBegin0Kind1}, "[Info] engine -- delay mode high[300]", {1, 0}, 1},
      {"one real-time stream", {kPlayBegin0Kind0}, "[Info] engine -- delay mode low", {0, 0}, 1},
      {"a begin twice adds one entry",
       {kPlayBegin0Kind1, kPlayBegin0Kind1},
       "[Info] engine -- delay mode high[300]",
       {1, 0},
       1},
      {"two cdn streams",
       {kPlayBegin0Kind1, kPlayBegin1Kind1},
       "[Info] engine -- delay mode high[300]",
       {1, 1},
       2},
      {"a real-time stream joins",
       {kPlayBegin0Kind1, kPlayBegin1Kind0},
       "[Info] engine -- delay mode low",
       {0, 0},
       2},
      {"it leaves again",
       {kPlayBegin0Kind1, kPlayBegin1Kind0, kPlayEnd1},
       "[Info] engine -- delay mode high[300]",
       {1, 0},
       1},
      {"publishing switches to low",
       {kPlayBegin0Kind1, kPlayBegin1Kind1, kPublishBegin0},
       "[Info] engine -- delay mode low",
       {0, 0},
       2},
      {"publish end switches back",
       {kPlayBegin0Kind1, kPublishBegin0, kPublishEnd0},
       "[Info] engine -- delay mode high[300]",
       {1, 0},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLogCapture log;
    for (Event e : c.events) {
      switch (e) {
        case kPlayBegin0Kind1:
          PlayBegin(0, 1);
          break;
        case kPlayBegin0Kind0:
          PlayBegin(0, 0);
          break;
        case kPlayBegin1Kind1:
          PlayBegin(1, 1);
          break;
        case kPlayBegin1Kind0:
          PlayBegin(1, 0);
          break;
        case kPlayEnd1:
          PlayEnd(1, 0);
          break;
        case kPublishBegin0:
          PublishBegin(0);
          break;
        case kPublishEnd0:
          PublishEnd(0, 0);
          break;
      }
    }
    const std::vector<std::string> lines = LinesWith(log, "delay mode");
    // Every event, a repeated begin included, logs exactly one delay-mode line. The last line
    // shows the final mode.
    ASSERT_EQ(lines.size(), c.events.size());
    EXPECT_EQ(lines.back(), std::string(c.last_line) + "\n");
    EXPECT_EQ(engine_->play_channel(0)->jitter.delay_mode(), c.modes[0]);
    EXPECT_EQ(engine_->play_channel(1)->jitter.delay_mode(), c.modes[1]);
    if (c.modes[0] == 1) {
      EXPECT_EQ(engine_->play_channel(0)->jitter.delay_floor(), 300);
    }
    // A repeated begin on the same channel leaves one entry. An ended channel drops out of the
    // list.
    EXPECT_EQ(engine_->PlayActivities().size(), c.play_entries);
    // Back to no activity for the next case.
    PlayEnd(0, 0);
    PlayEnd(1, 0);
    PublishEnd(0, 0);
  }
}

TEST_F(ChannelTest, StartPublishThenBeginSwitchesEveryActiveJitterToLow) {
  ScopedConfig config({"play_buffer_level_ms_for_cdn_stream=250"},
                      {"play_buffer_level_ms_for_cdn_stream=0"});
  // Channels 0 and 3 both start as CDN streams and so go to high delay with the 250 ms floor.
  for (unsigned w : {0u, 3u}) {
    ASSERT_EQ(StartPlay(static_cast<int>(w)), 0);
    PlayBegin(w, 1);
  }
  EXPECT_EQ(engine_->play_channel(3)->jitter.delay_mode(), CJitter::kHighDelay);
  EXPECT_EQ(engine_->play_channel(3)->jitter.delay_floor(), 250);
  ASSERT_EQ(StartPublish(0), 0);
  // The publish begin switches both jitters to low and drops their floor to 0.
  PublishBegin(0);
  for (unsigned w : {0u, 3u}) {
    EXPECT_EQ(engine_->play_channel(w)->jitter.delay_mode(), CJitter::kLowDelay) << w;
    EXPECT_EQ(engine_->play_channel(w)->jitter.delay_floor(), 0) << w;
  }
}

// `single_stream` is true while exactly one play stream is active.
TEST_F(ChannelTest, SingleStreamFlagsOfTheMixer) {
  PlayBegin(0, 0);
  EXPECT_TRUE(engine_->mixer().single_stream());
  EXPECT_TRUE(engine_->mixer().single_stream_reset());
  // The reset flag is cleared by hand so the test can see it set again when the mixer returns to a
  // single stream.
  engine_->mixer().SetSingleStreamReset(false);
  PlayBegin(1, 0);
  EXPECT_FALSE(engine_->mixer().single_stream());
  PlayEnd(1, 0);
  EXPECT_TRUE(engine_->mixer().single_stream());
  EXPECT_TRUE(engine_->mixer().single_stream_reset());
}

TEST_F(ChannelTest, PublishEndErrorsAsTheReceiverSeesThem) {
  struct Case {
    int error;
    const char* raised;  // null: nothing raised
  };
  // Error 0 raises nothing. Codes 1 to 6 and 100 to 111 pass through unchanged. Codes 7 to 99, 112
  // and negative values arrive as -1.
  const Case cases[] = {
      {0, nullptr},
      {1, "OnPublishError(avertp://host/app/s,1,1,0,2,3)"},
      {6, "OnPublishError(avertp://host/app/s,6,1,0,2,3)"},
      {7, "OnPublishError(avertp://host/app/s,-1,1,0,2,3)"},
      {99, "OnPublishError(avertp://host/app/s,-1,1,0,2,3)"},
      {100, "OnPublishError(avertp://host/app/s,100,1,0,2,3)"},
      {105, "OnPublishError(avertp://host/app/s,105,1,0,2,3)"},
      {111, "OnPublishError(avertp://host/app/s,111,1,0,2,3)"},
      {112, "OnPublishError(avertp://host/app/s,-1,1,0,2,3)"},
      {-5, "OnPublishError(avertp://host/app/s,-1,1,0,2,3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts and begins a fresh publish, then stops it at the end, so `sending` goes
    // from true to false every time.
    ASSERT_EQ(StartPublish(0), 0);
    PublishBegin(0);
    EXPECT_TRUE(engine_->publish_channel(0)->sending);
    notify_.Clear();
    EngineLogCapture log;
    PublishEnd(0, c.error);
    EXPECT_FALSE(engine_->publish_channel(0)->sending);
    const std::vector<std::string> calls = notify_.ChannelCalls();
    if (c.raised == nullptr) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], c.raised);
    }
    // The publish-end line is logged for every code, error 0 included.
    EXPECT_EQ(LinesWith(log, "[Info] engine -- publish end[0][err=").size(), 1u);
    ASSERT_EQ(engine_->StopPublish(0), 0);
  }
  // Without a receiver nothing is raised or logged.
  engine_->SetStreamNotify(nullptr);
  PublishBegin(0);
  EngineLogCapture log;
  PublishEnd(0, 105);
  EXPECT_TRUE(LinesWith(log, "publish end").empty());
}

TEST_F(ChannelTest, PublishBeginAndEndDriveTheEncoders) {
  EngineLogCapture log;
  // Begin events alone, without StartPublish, activate channel 0's engine encoder and channel 1's
  // own encoder. They also flush the aux path once.
  PublishBegin(0);
  PublishBegin(1);
  EXPECT_TRUE(engine_->encoder().active());
  EXPECT_TRUE(engine_->publish_channel(1)->encoder->active());
  EXPECT_EQ(engine_->aux().flushes(), 1);
  EXPECT_EQ(LinesWith(log, "[INFO] aenc -- ActiveStream:0--->1 channel index:0.").size(), 1u);
  EXPECT_EQ(LinesWith(log, "[INFO] aenc -- ActiveStream:0--->1 channel index:1.").size(), 1u);
  EXPECT_EQ(LinesWith(log, "[Info] engine -- publish begin[1] avertp://host/app/s").size(), 1u);
  const std::vector<std::string> expected = {"OnPublishSuccess(avertp://host/app/s,1,2,0)",
                                             "OnPublishSuccess(avertp://host/app/s,1,2,1)"};
  // Each success notification ends with the channel index, in the order the channels began.
  EXPECT_EQ(notify_.ChannelCalls(), expected);
  EXPECT_EQ(engine_->PublishActivities().size(), 2u);
  // Ending channel 1 stops only its encoder. The main encoder stays active for channel 0.
  PublishEnd(1, 0);
  EXPECT_FALSE(engine_->publish_channel(1)->encoder->active());
  EXPECT_TRUE(engine_->encoder().active());
  EXPECT_EQ(engine_->PublishActivities().size(), 1u);
}

TEST_F(ChannelTest, PlayBeginAndEndNotifications) {
  PlayBegin(4, 0);
  PlayEnd(4, 0);
  PlayBegin(4, 0);
  PlayEnd(4, 3);
  // Each begin raises a success. An end raises an error only when its code is nonzero, here 3.
  const std::vector<std::string> expected = {"OnPlaySuccess(4,rtmp://host/app/s,1,2)",
                                             "OnPlaySuccess(4,rtmp://host/app/s,1,2)",
                                             "OnPlayError(4,rtmp://host/app/s,3,1,2,3)"};
  EXPECT_EQ(notify_.ChannelCalls(), expected);
  // After the end, the channel's last grade is reset to -1 and it is no longer receiving.
  EXPECT_EQ(engine_->play_channel(4)->last_grade, -1);
  EXPECT_FALSE(engine_->play_channel(4)->receiving);
}

TEST_F(ChannelTest, PublishingStaysTrueUntilTheLastChannelStops) {
  // The sources use this query to read the publishing state: 1 while `publishing()` is true, 0
  // otherwise.
  const Callback query = engine_->play_channel(0)->source.events().publishing_query;
  EXPECT_FALSE(engine_->publishing());
  EXPECT_EQ(query.Call(), 0);
  ASSERT_EQ(StartPublish(0), 0);
  ASSERT_EQ(StartPublish(1), 0);
  EXPECT_TRUE(engine_->publishing());
  EXPECT_EQ(query.Call(), 1);
  EngineLogCapture log;
  // Stopping channel 0 leaves channel 1 started, so `publishing` stays true.
  ASSERT_EQ(engine_->StopPublish(0), 0);
  EXPECT_TRUE(engine_->publishing());
  // A publish stop logs these four lines in this order.
  const std::vector<std::string> expected = {
      "[INFO] engine -- stop sending server, chn: 0\n", "[INFO] engine -- StopSend Disconnect1\n",
      "[INFO] engine -- StopSend Disconnect2\n", "[INFO] engine -- finish stop sending server\n"};
  std::vector<std::string> stop_lines;
  for (const std::string& line : LinesWith(log, "engine -- ")) {
    if (line.find("stop") != std::string::npos || line.find("StopSend") != std::string::npos) {
      stop_lines.push_back(line);
    }
  }
  EXPECT_EQ(stop_lines, expected);
  ASSERT_EQ(engine_->StopPublish(1), 0);
  EXPECT_FALSE(engine_->publishing());
  EXPECT_EQ(query.Call(), 0);
  // Stop clears the lists and the flag.
  ASSERT_EQ(StartPublish(2), 0);
  PublishBegin(2);
  PlayBegin(0, 1);
  // Stop clears both activity lists and the publishing flag, even with a publish and a play still
  // active.
  ASSERT_EQ(engine_->Stop(), 0);
  EXPECT_FALSE(engine_->publishing());
  EXPECT_TRUE(engine_->PlayActivities().empty());
  EXPECT_TRUE(engine_->PublishActivities().empty());
}

// The transports raise their events on their own threads while "mt" starts
// and stops channels; the lists stay sets of the channels that began.
TEST_F(ChannelTest, EventsFromTransportThreadsWhileChannelsStartAndStop) {
  std::atomic<bool> done{false};
  // The transport thread uses play channels 0 to 3 and all three publish channels. Some ends carry
  // error 3 or 105.
  std::thread transport([&] {
    for (int round = 0; round < 200; ++round) {
      PlayBegin(round % 4, round % 2);
      PublishBegin(round % 3);
      PlayEnd((round + 1) % 4, round % 5 == 0 ? 3 : 0);
      PublishEnd((round + 2) % 3, round % 7 == 0 ? 105 : 0);
    }
    done = true;
  });
  // The main thread starts and stops play channels 4 to 6 and publish channels 0 to 2 until the
  // transport thread finishes its 200 rounds.
  int round = 0;
  while (!done.load()) {
    const unsigned index = static_cast<unsigned>(round++ % 3);
    ASSERT_EQ(StartPlay(static_cast<int>(4 + index)), 0);
    ASSERT_EQ(StartPublish(index), 0);
    ASSERT_EQ(engine_->StopPublish(index), 0);
    ASSERT_EQ(engine_->StopPlay(4 + index), 0);
  }
  transport.join();
  // Each list may hold an index at most once, however the begins and ends interleaved.
  for (const auto& list : {engine_->PlayActivities(), engine_->PublishActivities()}) {
    std::vector<int> seen;
    for (const CEngineImpl::Activity& a : list) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), a.index), 0) << a.index;
      seen.push_back(a.index);
    }
  }
  // Every StartPublish was matched by a StopPublish, so nothing is left publishing.
  EXPECT_FALSE(engine_->publishing());
}

TEST_F(ChannelTest, AudioDelayHintMovesTheVideoDeJitter) {
  EngineLogCapture log;
  CEngineImpl::PlayChannel* channel = engine_->play_channel(5);
  // A 120 ms hint sets the coefficient to 0.995 and puts 1200000 into both delay estimates, 10000
  // times the hint. One debug line is logged.
  channel->jitter.delay_hint().Call(120.0);
  EXPECT_DOUBLE_EQ(channel->vdj.coefficient(), 0.995);
  EXPECT_DOUBLE_EQ(channel->vdj.delay_estimate(0), 1200000.0);
  EXPECT_DOUBLE_EQ(channel->vdj.delay_estimate(1), 1200000.0);
  EXPECT_EQ(LinesWith(log, "jitter -- [DEBUG] vdj-delay: 120").size(), 1u);
}

}  // namespace
}  // namespace AVE
