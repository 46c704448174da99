/*
 * Turns per-channel stream events into break notifications. CEventTracer checks each event and
 * passes it to the processors listed for its type. Each CBreakTraceProcessor updates that
 * channel's record under its lock through its subclass's Apply, then sends any resulting code
 * through its notification, which the tracer routes to both report callbacks. Records start in the
 * playing state with no break open, so a break can begin before any stream event arrives.
 */
#include "comp/audio/event_tracer.h"

#include <algorithm>

#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {

// A negative max_channels gives zero records, and then every event is ignored.
CBreakTraceProcessor::CBreakTraceProcessor(int kind)
    : cancel_on_leave_(CEngineConfig::Instance()->GetInt("jitter_break_version", 1) != 0),
      first_frame_waits_(CEngineConfig::Instance()->GetInt("net_first_frame_version", 0) != 0),
      kind_(kind),
      records_(std::max(0, CEngineConfig::Instance()->GetInt("max_channels", 7))) {}

CBreakTraceProcessor::ChannelRecord CBreakTraceProcessor::record(int channel) {
  std::lock_guard<std::mutex> lock(lock_);
  // An index out of range gives a default record: state 7 (playing), no break, no first frame
  // seen.
  if (channel < 0 || channel >= static_cast<int>(records_.size())) return {};
  return records_[channel];
}

void CBreakTraceProcessor::HandleEvent(const TraceEvent* event) {
  if (event == nullptr) return;
  int code;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The tracer logs indices out of range; a processor only skips them.
    if (event->channel < 0 || event->channel >= static_cast<int>(records_.size())) return;
    // Apply returns -1 when nothing is to be reported; any other value is the code to send.
    code = Apply(event->type, records_[event->channel]);
  }
  // Outside the lock, so that the receiver may trace again.
  if (code >= 0) notification_.Call(kind_, code, event->channel);
}

// Example: an audio record in break at state 7 with cancel_on_leave_ set, given bit 1 (stream
// end), returns code 3, ends the break and leaves state 6. With the switch clear the state still
// drops to 6 but the break stays open, so a later break-end event still reports code 2.
int CBreakTraceProcessor::LeaveState(ChannelRecord& record, int bit, int cancel_code) const {
  int code = -1;
  if (record.in_break && cancel_on_leave_) {
    code = cancel_code;
    record.in_break = false;
  }
  record.state &= ~bit;
  return code;
}

int CBreakTraceProcessor::EndBreak(ChannelRecord& record, int end_code) {
  const int code = record.in_break ? end_code : -1;
  record.in_break = false;
  return code;
}

int CAudioBreakTraceProcessor::Apply(int type, ChannelRecord& r) {
  constexpr int kFirstFrame = 0, kBreakBegan = 1, kBreakEnded = 2, kCancelled = 3,
                kFirstFrameAfterFlag = 4;
  switch (type) {
    case kTraceSourceConnected:
      // Resets the whole record, including first_frame_seen, so a reconnected source can report
      // its first frame again.
      r = ChannelRecord{};
      return -1;
    case kTraceSourceClosed:
    case kTraceAudioBreakEnd:
      return EndBreak(r, kBreakEnded);
    case kTraceStreamBegin:
      r.state |= kStreamPresent;
      return -1;
    case kTraceStreamEnd:
      return LeaveState(r, kStreamPresent, kCancelled);
    case kTraceMicrophoneOn: {
      // Example with first_frame_waits_: a first frame arriving at state 5 is marked seen but not
      // reported; when the microphone turns on, the state goes from 5 to 7, reached is true and
      // code 0 is sent then.
      const bool was_playing = r.state == kPlaying;
      r.state |= kRemoteSourceOn;
      const bool reached = !was_playing && r.state == kPlaying;
      return first_frame_waits_ && r.first_frame_seen && reached ? kFirstFrame : -1;
    }
    case kTraceMicrophoneOff:
      return LeaveState(r, kRemoteSourceOn, kCancelled);
    case kTraceAudioBreakBegin:
      if (r.state != kPlaying) return -1;
      r.in_break = true;
      return kBreakBegan;
    case kTraceAudioPlayActive:
      r.state |= kPlayActive;
      // Clearing the mark lets the next first frame be reported again.
      if (first_frame_waits_) r.first_frame_seen = false;
      return -1;
    case kTraceAudioPlayInactive:
      return LeaveState(r, kPlayActive, kCancelled);
    case kTraceFirstAudioFrame:
      if (r.first_frame_seen) return -1;
      r.first_frame_seen = true;
      return first_frame_waits_ && r.state != kPlaying ? -1 : kFirstFrame;
    case kTraceFirstAudioFrameAfterFlag:
      return kFirstFrameAfterFlag;
    default:
      return -1;
  }
}

int CVideoBreakTraceProcessor::Apply(int type, ChannelRecord& r) {
  constexpr int kBreakBegan = 2, kBreakEnded = 4, kCancelled = 16;
  switch (type) {
    case kTraceSourceConnected:
      // The video record has no first-frame mark to reset, so only the state and the break are
      // touched.
      r.state = kPlaying;
      r.in_break = false;
      return -1;
    case kTraceSourceClosed:
    case kTraceVideoBreakEnd:
      return EndBreak(r, kBreakEnded);
    case kTraceStreamBegin:
      r.state |= kStreamPresent;
      return -1;
    case kTraceStreamEnd:
      return LeaveState(r, kStreamPresent, kCancelled);
    case kTraceCameraOn:
      r.state |= kRemoteSourceOn;
      return -1;
    case kTraceCameraOff:
      return LeaveState(r, kRemoteSourceOn, kCancelled);
    case kTraceVideoBreakBegin:
      if (r.state != kPlaying) return -1;
      r.in_break = true;
      return kBreakBegan;
    case kTraceVideoPlayActive:
      r.state |= kPlayActive;
      return -1;
    case kTraceVideoPlayInactive:
      return LeaveState(r, kPlayActive, kCancelled);
    default:
      return -1;
  }
}

CEventTracer::CEventTracer() {
  audio_.SetNotification({this, &CEventTracer::OnNotification});
  video_.SetNotification({this, &CEventTracer::OnNotification});
  // Video is registered before audio, so for the shared types 0-3 the video processor sees each
  // event first.
  for (int type : {0, 1, 2, 3, 4, 5, 8, 9, 12, 13}) lists_[type].push_back(&video_);
  for (int type : {0, 1, 2, 3, 6, 7, 10, 11, 14, 15, 16, 17}) lists_[type].push_back(&audio_);
}

void CEventTracer::Trace(const TraceEvent* event) {
  if (event == nullptr) return;
  if (event->type < 0 || event->type >= kTraceEventTypes) {
    LogPrint("[WARNING] event tracer -- unknown event type %d ignored\n", event->type);
    return;
  }
  // Channels are checked against the audio processor's record count.
  if (event->channel < 0 || event->channel >= audio_.channel_count()) {
    LogPrint("[WARNING] event tracer -- event %d for channel %d ignored, max channels %d\n",
             event->type, event->channel, audio_.channel_count());
    return;
  }
  for (ITraceProcessor* processor : lists_[event->type]) processor->HandleEvent(event);
}

void CEventTracer::SetReportCallbacks(ReportCallback first, ReportCallback second) {
  VEXO_DCHECK_RUN_ON(&setup_thread_);
  reports_[0] = first;
  reports_[1] = second;
}

std::vector<ITraceProcessor*> CEventTracer::processors(int type) const {
  if (type < 0 || type >= kTraceEventTypes) return {};
  return lists_[type];
}

int CEventTracer::OnNotification(void* context, int kind, int code, int channel) {
  auto* self = static_cast<CEventTracer*>(context);
  // The channel widens to the callbacks' 64-bit last argument; the return value is always 0.
  for (const ReportCallback& report : self->reports_) report.Call(kind, code, channel);
  return 0;
}

}  // namespace AVE
