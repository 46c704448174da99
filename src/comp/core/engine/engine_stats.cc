// The channel checks: CheckPublishState and CheckPlayState gather the
// figures of a channel's device, encoder or jitter and network sink or
// source into the channel layer's record, grade play streams and raise the
// play grade notification.
#include <algorithm>
#include <cstring>

#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"

namespace AVE {

namespace {

// Every peak reading (capture, encoder input and jitter check peak) is multiplied by this factor
// before it is stored as a level.
constexpr float kLevelScale = 0.00305f;
// The source kind of RTMP and HTTP-FLV streams (CDN streams).
constexpr int kCdnSourceKind = 1;

}  // namespace

// Returns -1 for a null record or an index that is not a publish index, else 0. The zeroing below
// means any figure not gathered reads 0. Quality a and b are set to -1, so "no grade" differs from
// grade 0, while quality c stays 0.
int CEngineImpl::CheckPublishState(PublishStatistics* out, int index) {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  if (out == nullptr || !IsPublishIndex(index)) return -1;
  std::memset(out, 0, sizeof(*out));
  out->quality.a = -1;
  out->quality.b = -1;
  PublishChannel& channel = publish_channels_[index];
  if (channel.proxy != nullptr) {
    // The slot-0 capture peak is read whenever the channel has a proxy, even without a device. It
    // is handed on as the capture level only when a device is attached.
    const float level = prep_.TakeCapturePeak(0) * kLevelScale;
    if (channel.proxy->device() != nullptr) {
      channel.proxy->SetCaptureLevel(level);
      DeviceFps fps{0, 0.0};
      channel.proxy->GetCaptureFps(&fps);
      out->af[0] = fps.fps;
      out->capture_frames = fps.frames;
    }
  }
  // Channel 0 reports the shared preprocessor and encoder peaks. Its mute value adds 2 for encoder
  // mute and 1 for mic mute, so both give 3. Other channels use their own encoder. Without one,
  // both levels are -1 and mute stays 0.
  if (index == 0) {
    out->asnd[0] = prep_.TakeCapturePeak(1) * kLevelScale;
    out->asnd[1] = enc_.TakeInputPeak() * kLevelScale;
    out->mute = (enc_.settings().mute ? 2 : 0) + (prep_.settings().mic_muted ? 1 : 0);
  } else if (channel.encoder != nullptr) {
    const double level = channel.encoder->TakeInputPeak() * kLevelScale;
    out->asnd[0] = level;
    out->asnd[1] = level;
    out->mute = channel.encoder->settings().mute ? 1 : 0;
  } else {
    out->asnd[0] = -1;
    out->asnd[1] = -1;
  }
  // A channel that is not sending stops here: rates, rtt and loss stay 0, and quality a and b stay
  // -1.
  if (!channel.sending.load()) return 0;
  int target = 0;
  int current = 0;
  if (CEnc* encoder = channel.encoder) {
    const CEncoderRates::Figures rates = encoder->rates().Snapshot(TickCountMs());
    out->frames = rates.frames;
    out->af[1] = rates.fps;
    out->bytes = rates.bytes;
    out->ab = rates.kbps;
    out->encoder_value = rates.value;
    int min_rate = 0;
    int max_rate = 0;
    encoder->GetBitrateRange(&min_rate, &max_rate);
    // Target and current are filled only while capture runs above 5 fps. Otherwise both stay 0 and
    // the ratio below is 1.0.
    if (out->af[0] > 5) {
      // For example, channel bitrate 800, encoder max 600 and encoder bitrate 450 give target 600,
      // current 450 and a ratio of 0.75.
      target = std::min(channel.bitrate, max_rate);
      current = std::min(target, encoder->bitrate());
    }
  }
  const double ratio =
      target <= 0 || current <= 0 || current >= target ? 1.0 : static_cast<double>(current) / target;
  if (channel.sink.running()) {
    CNetSinkProxy::PublishFigures figures;
    // The sink gets the sum of capture and encoder fps together with the bitrate ratio, and
    // returns rtt, loss, heartbeats, bandwidth and the three grades.
    channel.sink.ComputeFigures(static_cast<float>(out->af[0] + out->af[1]), ratio, &figures);
    out->rtt = figures.rtt_ms;
    out->plr = figures.loss;
    out->hb[0] = figures.heartbeats[0];
    out->hb[1] = figures.heartbeats[1];
    out->bw = figures.bandwidth;
    out->quality.a = figures.grade[0];
    out->quality.b = figures.grade[1];
    out->quality.c = figures.grade[2];
  }
  LogPrint(
      "[INFO] CheckPublishState -- idx:%d af:%.2f|%.2f| ab:%.2f asnd:%.2f/%.2f mute:%d "
      "vf:%.2f|%.2f|%.2f|%.2f| vb:%.2f|%.2f| rtt:%d plr:%.2f hb:%d/%d bw:%d q:%d(%d)|%d\n",
      index, out->af[0], out->af[1], out->ab, out->asnd[0], out->asnd[1], out->mute, out->vf[0],
      out->vf[1], out->vf[2], out->vf[3], out->vb[0], out->vb[1], out->rtt, out->plr / 256.0,
      out->hb[0], out->hb[1], out->bw, out->quality.a, out->quality.b, out->quality.c);
  return 0;
}

// Returns -1 for a null record or an index that is not a play index, else 0. Grade and grade_time
// start at -1 and everything else at 0.
int CEngineImpl::CheckPlayState(PlayStatistics* out, int index) {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  if (out == nullptr || !IsPlayIndex(index)) return -1;
  std::memset(out, 0, sizeof(*out));
  out->grade_time = -1;
  out->grade = -1;
  PlayChannel& channel = play_channels_[index];
  // Render fps and volume come from the engine-wide device proxy, so every play channel reports
  // the same af[0] and avol.
  if (device_proxy_.device() != nullptr) {
    DeviceFps fps{0, 0.0};
    device_proxy_.GetRenderFps(&fps);
    out->af[0] = fps.fps;
    out->render_frames = fps.frames;
  }
  // -2 without a device.
  out->avol = std::min(device_proxy_.GetRenderVolume(), 100.0f);
  // A channel that is not receiving returns with the device figures only. Its grade stays -1, and
  // last_grade and last_score are left unchanged.
  if (!channel.receiving.load()) return 0;
  CNetSrcProxy& source = channel.source;
  // With the source stopped, rtt and buffered_ms stay 0. The jitter figures below are still
  // gathered.
  if (source.running()) {
    const CNetSrcProxy::PlayFigures& figures = source.figures();
    out->af[2] = figures.frame_rates[0];
    out->af[3] = figures.frame_rates[1];
    out->ab[0] = figures.audio_bitrates[0];
    out->ab[1] = figures.audio_bitrates[1];
    for (int i = 0; i < 4; ++i) out->vf[i] = figures.video_frame_rates[i];
    out->vb[0] = figures.video_bitrates[0];
    out->vb[1] = figures.video_bitrates[1];
    out->vbc = figures.video_break_count;
    out->rtt = figures.rtt_ms;
    out->buffered_ms = figures.buffered_ms;
    out->plr = figures.loss;
    out->hb[0] = figures.heartbeats[0];
    out->hb[1] = figures.heartbeats[1];
  }
  CJitter& jitter = channel.jitter;
  const CJitterRates::Figures rates = jitter.rates().Snapshot(TickCountMs());
  out->decoded_frames = rates.counter_a;
  out->af[1] = rates.rate_a;
  out->distribution_score = rates.distribution_score;
  out->quality_score = rates.quality_score;
  out->quality_events = rates.quality_events;
  out->quality_stalls = rates.quality_stalls;
  out->quality_stall_ms = rates.quality_stall_ms;
  out->counter_b = rates.counter_b;
  out->rate_b = rates.rate_b;
  out->abc = jitter.abc();
  out->amos = jitter.amos();
  // For example, rtt 120 and 300 ms buffered give td 360. CDN sources reset td to 0 further down.
  out->td = out->rtt / 2 + out->buffered_ms;
  // A stopped source gives kind -1, so the CDN rules below apply only to a running CDN source.
  const int kind = source.running() ? source.source_kind() : -1;
  // For CDN streams, amos is kept only when it is exactly 100; any other value reports -1.
  if (kind == kCdnSourceKind && out->amos != 100) out->amos = -1;
  int score = 0;
  // The grade is saved before the update at the end, so the log can show the previous grade next
  // to the new one.
  const int previous_grade = channel.last_grade;
  const int grade = source.PlayScore(channel.last_score, &score);
  out->grade = grade;
  out->score = score;
  if (kind == kCdnSourceKind) {
    out->quality.a = grade;
    // last_grade still holds the previous check's grade here, because it is overwritten only after
    // this block.
    out->quality.b = channel.last_grade;
    out->quality.c = score;
    out->td = 0;
    IStreamNotify* notify = notify_.load();
    // The notification fires only when the grade changed and a notify is set. It gets a pointer to
    // a local copy of the quality triple and is called on the checking thread.
    if (grade != channel.last_grade && notify != nullptr) {
      const QualityGrade copy = out->quality;
      notify->OnPlayQualityGradeUpdate(&copy, index);
    }
  }
  // The score and grade are stored for every receiving channel, CDN or not, and feed the next
  // PlayScore call.
  channel.last_score = score;
  channel.last_grade = grade;
  out->asnd = jitter.TakeCheckPeak() * kLevelScale;
  LogPrint(
      "[INFO] CheckPlayState -- idx:%d af:%.2f|%.2f|%.2f|%.2f| ab:%.2f|%.2f asnd:%.2f avol:%.0f "
      "abc:%d amos:%d vf:%.2f|%.2f|%.2f|%.2f| vb:%.2f|%.2f vbc:%d td:%d rtt:%d plr:%.2f hb:%d/%d "
      "q:%d(%d)|%d\n",
      index, out->af[0], out->af[1], out->af[2], out->af[3], out->ab[0], out->ab[1], out->asnd,
      out->avol, out->abc, out->amos, out->vf[0], out->vf[1], out->vf[2], out->vf[3], out->vb[0],
      out->vb[1], out->vbc, out->td, out->rtt, out->plr / 256.0, out->hb[0], out->hb[1], out->grade,
      previous_grade, out->score);
  return 0;
}

}  // namespace AVE
