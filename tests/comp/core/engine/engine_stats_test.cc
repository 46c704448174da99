// The channel checks: what CheckPublishState and CheckPlayState gather from
// the device, the modules and the transports, the bit-rate ratio the sink is
// given, the grade notification of CDN streams, and their log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comp/core/engine/engine_ops_fixture.h"

namespace AVE {
namespace {

using engine_test::EngineOpsTest;
using engine_test::LinesWith;
using engine_test::OpsDevice;

using ChannelCheckTest = EngineOpsTest;

// Both records are filled with a byte pattern, so any field written by a rejected call shows in
// the byte comparison. Index 3 and -1 lie outside the 3 publish channels; 7 lies outside the 7
// play channels.
TEST_F(ChannelCheckTest, ABadIndexTouchesNothing) {
  PublishStatistics publish;
  PlayStatistics play;
  std::memset(&publish, 0xab, sizeof(publish));
  std::memset(&play, 0xab, sizeof(play));
  const PublishStatistics publish_before = publish;
  const PlayStatistics play_before = play;
  EXPECT_EQ(e()->CheckPublishState(&publish, 3), -1);
  EXPECT_EQ(e()->CheckPublishState(&publish, -1), -1);
  EXPECT_EQ(e()->CheckPlayState(&play, 7), -1);
  EXPECT_EQ(std::memcmp(&publish, &publish_before, sizeof(publish)), 0);
  EXPECT_EQ(std::memcmp(&play, &play_before, sizeof(play)), 0);
}

TEST_F(ChannelCheckTest, AnIdlePublishChannelReportsItsLevelsOnly) {
  // The engine must be started before the checks gather device and module figures.
  Start();
  e()->prep().SetCapturePeak(0, 16384);
  e()->prep().SetCapturePeak(1, 32767);
  e()->encoder().SetInputPeak(3278);
  // With both the microphone and the audio publish muted, the check reports mute as 3.
  e()->MuteMic(true);
  e()->MuteAudioPublish(true, 0, 0);
  PublishStatistics s;
  std::memset(&s, 0x55, sizeof(s));
  // The record starts filled with 0x55, so every expected field below must have been written by
  // the check.
  ASSERT_EQ(e()->CheckPublishState(&s, 0), 0);
  EXPECT_DOUBLE_EQ(s.af[0], 50.0);
  EXPECT_EQ(s.capture_frames, 480u);
  EXPECT_NEAR(s.asnd[0], 99.94, 0.01);
  EXPECT_NEAR(s.asnd[1], 10.0, 0.01);
  EXPECT_EQ(s.mute, 3);
  // An idle channel's quality block reads -1, -1, 0, and its send figures (ab, frames) read zero.
  EXPECT_EQ(s.quality.a, -1);
  EXPECT_EQ(s.quality.b, -1);
  EXPECT_EQ(s.quality.c, 0);
  EXPECT_EQ(s.ab, 0.0);
  EXPECT_EQ(s.frames, 0);
  // The device got the first peak as a level; the peaks were reset.
  EXPECT_EQ(OpsDevice::Calls(), (std::vector<std::string>{"Level(4997)"}));
  // Run again with nothing fed in between, so both levels must read 0.
  ASSERT_EQ(e()->CheckPublishState(&s, 0), 0);
  EXPECT_EQ(s.asnd[0], 0.0);
  EXPECT_EQ(s.asnd[1], 0.0);
  // Channels 1 and up show their encoder's peak twice and its mute flag;
  // their devices are external ones.
  e()->publish_channel(2)->encoder->SetInputPeak(32767);
  // On channel 2 both level figures come from its own encoder, and the mute field shows none of
  // the engine-wide mutes set above.
  ASSERT_EQ(e()->CheckPublishState(&s, 2), 0);
  EXPECT_NEAR(s.asnd[0], 99.94, 0.01);
  EXPECT_NEAR(s.asnd[1], 99.94, 0.01);
  EXPECT_EQ(s.mute, 0);
  // Not sending: no log line.
  EXPECT_TRUE(LinesWith(log_, "CheckPublishState").empty());
}

// The sink is given the encoder's bit rate over the channel's. The cases pin what happens around
// that ratio: it is capped at 1.0 and floored at 0.5 (128000/512000 gives 0.5, not 0.25). It is
// 1.0 when capture runs at 5 fps, and 1.0 when the encoder reports 0.
TEST_F(ChannelCheckTest, ASendingChannelGivesItsSinkTheRatioOfItsBitRate) {
  Start();
  ASSERT_EQ(StartPublish(0), 0);
  PublishBegin(0);
  CNetSinkProxy::PublishFigures figures;
  figures.rtt_ms = 40;
  figures.loss = 64;
  figures.heartbeats[0] = 9;
  figures.heartbeats[1] = 10;
  figures.bandwidth = 800;
  figures.grade[0] = 1;
  figures.grade[1] = 0;
  figures.grade[2] = 77;
  // These figures come back unchanged in the record: rtt, plr as the raw loss, hb, bw and the
  // quality block.
  e()->publish_channel(0)->sink.SetFigures(figures);
  // 50 frames of 160 bytes, giving frames 50 and bytes 50 × 160 = 8000 in the record.
  for (int i = 0; i < 50; ++i) e()->encoder().rates().Count(160);
  struct Case {
    double capture_fps;
    int channel_bitrate;
    int encoder_bitrate;
    double ratio;
  };
  const Case cases[] = {
      {50, 48000, 48000, 1.0},   {50, 48000, 24000, 0.5},  {50, 512000, 128000, 0.5},
      {50, 48000, 64000, 1.0},   {5, 48000, 24000, 1.0},   {50, 48000, 0, 1.0},
  };
  PublishStatistics s;
  // The same channel is checked once per case, so each CheckPublishState both logs and updates the
  // sink's last ratio.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capture_fps) + " " + std::to_string(c.channel_bitrate) + " " +
                 std::to_string(c.encoder_bitrate));
    OpsDevice::Shared().capture_fps = c.capture_fps;
    e()->publish_channel(0)->bitrate = c.channel_bitrate;
    e()->encoder().SetBitrate(c.encoder_bitrate);
    ASSERT_EQ(e()->CheckPublishState(&s, 0), 0);
    EXPECT_DOUBLE_EQ(e()->publish_channel(0)->sink.last_ratio(), c.ratio);
  }
  EXPECT_EQ(s.frames, 50);
  EXPECT_EQ(s.bytes, 8000);
  // The sink's frame rate is the sum of the two audio frame rates the record reports.
  EXPECT_FLOAT_EQ(e()->publish_channel(0)->sink.last_frame_rate(),
                  static_cast<float>(s.af[0] + s.af[1]));
  EXPECT_EQ(s.rtt, 40);
  EXPECT_EQ(s.plr, 64);
  EXPECT_EQ(s.hb[1], 10);
  EXPECT_EQ(s.bw, 800);
  EXPECT_EQ(s.quality.a, 1);
  EXPECT_EQ(s.quality.c, 77);
  const std::vector<std::string> lines = LinesWith(log_, "CheckPublishState");
  // One line per loop iteration, because the channel is sending for all six checks.
  ASSERT_EQ(lines.size(), 6u);
  // Only af[1] and ab vary with timing, so they are taken from the last record; loss 64 prints as
  // plr 0.25, which is 64/256.
  char expected[512];
  std::snprintf(expected, sizeof(expected),
                "[INFO] CheckPublishState -- idx:0 af:50.00|%.2f| ab:%.2f asnd:0.00/0.00 mute:0 "
                "vf:0.00|0.00|0.00|0.00| vb:0.00|0.00| rtt:40 plr:0.25 hb:9/10 bw:800 q:1(0)|77\n",
                s.af[1], s.ab);
  EXPECT_EQ(lines[0], expected);
}

// On an idle play channel only the render device's figures are filled. The device volume of 150
// reads back as avol 100, and the grade fields stay -1.
TEST_F(ChannelCheckTest, AnIdlePlayChannelReportsTheRenderDeviceOnly) {
  Start();
  OpsDevice::Shared().render_volume = 150;
  PlayStatistics s;
  std::memset(&s, 0x55, sizeof(s));
  // Play channel 1 was never started; the 0x55 fill shows which fields the check writes.
  ASSERT_EQ(e()->CheckPlayState(&s, 1), 0);
  EXPECT_DOUBLE_EQ(s.af[0], 100.0);
  EXPECT_EQ(s.render_frames, 960u);
  EXPECT_EQ(s.avol, 100.0);
  EXPECT_EQ(s.grade, -1);
  EXPECT_EQ(s.grade_time, -1);
  EXPECT_EQ(s.td, 0);
  EXPECT_EQ(s.quality.a, 0);
  EXPECT_TRUE(LinesWith(log_, "CheckPlayState").empty());
}

// An avertp stream: the source gives the frame rates, bit rates, rtt, buffer and loss. The jitter
// gives abc, amos and the decoded peak. The delay td is rtt/2 plus the buffer, so 81 / 2 + 200 =
// 40 + 200 = 240.
TEST_F(ChannelCheckTest, PlayFiguresComeFromTheSourceAndTheJitter) {
  Start();
  ASSERT_EQ(StartPlay(2, "avertp://host/app/s"), 0);
  PlayBegin(2, 2);
  // Cleared after PlayBegin so the empty check below sees only what CheckPlayState notifies.
  notify_.Clear();
  CNetSrcProxy::PlayFigures figures;
  figures.frame_rates[0] = 50;
  figures.frame_rates[1] = 25;
  figures.audio_bitrates[0] = 64;
  figures.rtt_ms = 81;
  figures.buffered_ms = 200;
  figures.loss = 128;
  figures.heartbeats[0] = 3;
  figures.heartbeats[1] = 4;
  e()->play_channel(2)->source.SetFigures(figures);
  CJitter& jitter = e()->play_channel(2)->jitter;
  jitter.SetAudioFigures(12, 80);
  const std::vector<int16_t> block(480, 16384);
  // One decoded block of constant 16384 sets the play peak read as asnd.
  jitter.Decode(block.data(), 960);
  PlayStatistics s;
  ASSERT_EQ(e()->CheckPlayState(&s, 2), 0);
  EXPECT_DOUBLE_EQ(s.af[2], 50.0);
  EXPECT_DOUBLE_EQ(s.af[3], 25.0);
  EXPECT_EQ(s.decoded_frames, 1);
  EXPECT_EQ(s.quality_score, 500);
  EXPECT_EQ(s.distribution_score, 10);
  EXPECT_EQ(s.abc, 12);
  // Not a CDN stream: the figure stays, the grade block is not filled.
  EXPECT_EQ(s.amos, 80);
  EXPECT_EQ(s.td, 81 / 2 + 200);
  EXPECT_EQ(s.grade, 0);
  EXPECT_EQ(s.score, 100);
  EXPECT_EQ(s.quality.a, 0);
  EXPECT_NEAR(s.asnd, 49.97, 0.01);
  EXPECT_TRUE(notify_.Calls().empty());
  // Saved before the second check because the decoded rate is timing-dependent and the expected
  // log line needs the first check's value.
  const double decoded_rate = s.af[1];
  ASSERT_EQ(e()->CheckPlayState(&s, 2), 0);
  // The first check reset the peak, and nothing was decoded since.
  EXPECT_EQ(s.asnd, 0.0);
  const std::vector<std::string> lines = LinesWith(log_, "CheckPlayState");
  // Two checks while playing give two lines; only the first is matched in full.
  ASSERT_EQ(lines.size(), 2u);
  char expected[512];
  std::snprintf(expected, sizeof(expected),
                "[INFO] CheckPlayState -- idx:2 af:100.00|%.2f|50.00|25.00| ab:64.00|0.00 "
                "asnd:49.97 avol:70 abc:12 amos:80 vf:0.00|0.00|0.00|0.00| vb:0.00|0.00 vbc:0 "
                "td:240 rtt:81 plr:0.50 hb:3/4 q:0(-1)|100\n",
                decoded_rate);
  EXPECT_EQ(lines[0], expected);
}

// An rtmp stream counts as CDN: amos, td and the grade block follow the CDN rules. A notification
// is sent only on a check whose grade differs from the last one.
TEST_F(ChannelCheckTest, ACdnStreamsGradeChangeIsNotifiedOnce) {
  Start();
  ASSERT_EQ(StartPlay(0, "rtmp://host/app/s"), 0);
  PlayBegin(0, 1);
  notify_.Clear();
  CJitter& jitter = e()->play_channel(0)->jitter;
  jitter.SetAudioFigures(0, 80);
  CNetSrcProxy::PlayFigures figures;
  figures.rtt_ms = 100;
  e()->play_channel(0)->source.SetFigures(figures);
  PlayStatistics s;
  ASSERT_EQ(e()->CheckPlayState(&s, 0), 0);
  // The first check gives amos -1 and td 0 even though the jitter reports 80 and rtt is 100.
  EXPECT_EQ(s.amos, -1);
  EXPECT_EQ(s.td, 0);
  EXPECT_EQ(s.quality.a, 0);
  EXPECT_EQ(s.quality.b, -1);
  EXPECT_EQ(s.quality.c, 100);
  // The previous grade becomes 0 after one check, so quality.b moves from -1 to 0.
  ASSERT_EQ(e()->CheckPlayState(&s, 0), 0);
  EXPECT_EQ(s.quality.b, 0);
  // A score of 45 with an amos of 100 moves the grade to 2, a change, so this check notifies.
  e()->play_channel(0)->source.SetPlayScore(45);
  jitter.SetAudioFigures(0, 100);
  ASSERT_EQ(e()->CheckPlayState(&s, 0), 0);
  EXPECT_EQ(s.amos, 100);
  EXPECT_EQ(s.quality.a, 2);
  EXPECT_EQ(s.quality.c, 45);
  ASSERT_EQ(e()->CheckPlayState(&s, 0), 0);
  // Of four checks, only the first (from no grade to 0) and the third (0 to 2) notify. The
  // argument is the channel index, not the grade.
  EXPECT_EQ(notify_.Calls(), (std::vector<std::string>{"OnPlayQualityGradeUpdate(0)",
                                                       "OnPlayQualityGradeUpdate(0)"}));
  // A new play begins with no grade: the next check notifies again.
  PlayBegin(0, 1);
  notify_.Clear();
  ASSERT_EQ(e()->CheckPlayState(&s, 0), 0);
  EXPECT_EQ(notify_.Calls(), (std::vector<std::string>{"OnPlayQualityGradeUpdate(0)"}));
}

}  // namespace
}  // namespace AVE
