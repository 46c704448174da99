// CEventTracer: the engine's event tracer, the service "EventTrace" of the
// engine context. Modules of a play channel (network sources, the jitter
// module, the video de-jitter) report stream events to it as TraceEvent
// records, and it hands each event to the trace processors registered for
// its type, in registration order. Two processors turn each channel's events
// into playback-break notifications (kind, code, channel):
// - CAudioBreakTraceProcessor, kind 4: code 0 first frame, 1 break began,
//   2 break ended, 3 break cancelled, 4 first frame after event flag 1001;
// - CVideoBreakTraceProcessor, kind 3: code 2 break began, 4 break ended,
//   16 break cancelled.
// The tracer points both processors' notification at its own handler, which
// passes each notification to its two report callbacks (the engine forwards
// the audio ones to the application).
//
// The processors read three engine configuration keys when they are made:
// "max_channels" (7; the number of channel records), "jitter_break_version"
// (1; when non-zero, leaving the playing state cancels an open break) and
// "net_first_frame_version" (0; when non-zero, the first-frame notification
// waits for the playing state). An event for a channel outside the records
// changes nothing and is logged once by the tracer.
//
// Thread rule: the tracer is built and its report callbacks set on one thread
// (the engine's control thread) before the first event; Trace may then come
// from any thread (network source threads and the engine tick). Each
// processor serialises its records with its own lock and calls the
// notification after leaving it.
#ifndef VEXO_COMP_AUDIO_EVENT_TRACER_H_
#define VEXO_COMP_AUDIO_EVENT_TRACER_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "comp/core/engine_callback.h"
#include "comp/core/engine_context.h"
#include "platform/thread_check.h"

namespace AVE {

// Event types.
enum TraceEventType : int {
  kTraceSourceConnected = 0,  // source connected / stream began at the source
  kTraceSourceClosed = 1,     // source closed / stream ended at the source
  kTraceStreamBegin = 2,      // stream begin announced
  kTraceStreamEnd = 3,        // stream end announced
  kTraceCameraOn = 4,
  kTraceCameraOff = 5,
  kTraceMicrophoneOn = 6,
  kTraceMicrophoneOff = 7,
  kTraceVideoBreakBegin = 8,
  kTraceVideoBreakEnd = 9,
  kTraceAudioBreakBegin = 10,
  kTraceAudioBreakEnd = 11,
  kTraceVideoPlayActive = 12,
  kTraceVideoPlayInactive = 13,
  kTraceAudioPlayActive = 14,
  kTraceAudioPlayInactive = 15,
  kTraceFirstAudioFrame = 16,
  kTraceFirstAudioFrameAfterFlag = 17,  // after event flag 1001 was set
  kTraceEventTypes = 18,
};

struct TraceEvent {
  int type;
  int channel;
};

class ITraceProcessor {
 public:
  virtual ~ITraceProcessor() = default;
  virtual void HandleEvent(const TraceEvent* event) = 0;
};

// The shared part of the two break processors: one record per channel, the
// configuration switches, and the notification.
class CBreakTraceProcessor : public ITraceProcessor {
 public:
  // (kind, code, channel).
  using Notification = CallbackOf<int, int, int, int>;

  // State bits of a channel record; all three set is the playing state.
  static constexpr int kStreamPresent = 1;
  static constexpr int kRemoteSourceOn = 2;  // microphone (audio) or camera (video)
  static constexpr int kPlayActive = 4;
  static constexpr int kPlaying = 7;

  struct ChannelRecord {
    bool in_break = false;
    int state = kPlaying;
    bool first_frame_seen = false;  // audio only
  };

  // Reads the three configuration keys.
  explicit CBreakTraceProcessor(int kind);

  // Set before the first event.
  void SetNotification(Notification notification) { notification_ = notification; }

  void HandleEvent(const TraceEvent* event) final;

  int channel_count() const { return static_cast<int>(records_.size()); }
  // A copy of a channel's record (an index out of range gives the initial one).
  ChannelRecord record(int channel);

 protected:
  // What one event does to one record; the code to notify, or -1.
  virtual int Apply(int type, ChannelRecord& record) = 0;

  // When in break and breaks are cancelled on leaving the playing state:
  // gives `cancel_code` and ends the break; then clears `bit`. Else -1.
  int LeaveState(ChannelRecord& record, int bit, int cancel_code) const;
  // When in break: gives `end_code`; not in break afterwards. Else -1.
  static int EndBreak(ChannelRecord& record, int end_code);

  const bool cancel_on_leave_;    // "jitter_break_version" != 0
  const bool first_frame_waits_;  // "net_first_frame_version" != 0

 private:
  const int kind_;
  Notification notification_;
  std::mutex lock_;
  std::vector<ChannelRecord> records_;  // under lock_
};

class CAudioBreakTraceProcessor : public CBreakTraceProcessor {
 public:
  CAudioBreakTraceProcessor() : CBreakTraceProcessor(4) {}

 private:
  int Apply(int type, ChannelRecord& record) override;
};

class CVideoBreakTraceProcessor : public CBreakTraceProcessor {
 public:
  CVideoBreakTraceProcessor() : CBreakTraceProcessor(3) {}

 private:
  int Apply(int type, ChannelRecord& record) override;
};

class CEventTracer : public IService {
 public:
  // (context, kind, type, value): a processor's notification (kind, code,
  // channel).
  using ReportCallback = CallbackOf<int, int, int, int64_t>;

  // Makes both processors and registers them: the video processor for types
  // 0-5, 8, 9, 12, 13, then the audio processor for 0-3, 6, 7, 10, 11, 14-17.
  CEventTracer();

  const char* GetName() override { return "EventTrace"; }

  // Passes the event to every processor registered for its type, in
  // registration order. A null event, an unknown type or a channel outside
  // 0 .. max_channels - 1 is ignored with one log line.
  void Trace(const TraceEvent* event);

  // Both callbacks receive every notification, the first one first.
  void SetReportCallbacks(ReportCallback first, ReportCallback second);
  ReportCallback report_callback(int which) const { return reports_[which]; }

  // The processors registered for `type` (empty for an unknown type).
  std::vector<ITraceProcessor*> processors(int type) const;
  CAudioBreakTraceProcessor* audio_processor() { return &audio_; }
  CVideoBreakTraceProcessor* video_processor() { return &video_; }

 private:
  static int OnNotification(void* context, int kind, int code, int channel);

  CAudioBreakTraceProcessor audio_;
  CVideoBreakTraceProcessor video_;
  std::vector<ITraceProcessor*> lists_[kTraceEventTypes];
  ReportCallback reports_[2];
  vexo::platform::ThreadChecker setup_thread_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_EVENT_TRACER_H_
