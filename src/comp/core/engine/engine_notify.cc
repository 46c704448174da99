// Stream notifications and engine events: the handlers the device proxies,
// the transports, the encoders, the jitters and the event tracer call, what
// each raises on the registered notification interface, the delayed device
// restart (OnInvokeTask -> TraceInterruptionInvokeTask) and the
// free-throughput figure.
//
// Every handler runs on the thread of the module that saw the event, takes
// no engine lock except where it reads an activity list, and raises its
// notification after the engine's own bookkeeping; without a registered
// interface the event stops there.
#include <cstring>

#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"

namespace AVE {

namespace {

// The invoke task types of a device back in service.
constexpr int kRestartMicrophone = 2;
constexpr int kRestartSpeaker = 3;
constexpr int kCamera = 4;
constexpr int kRestartDelayMs = 1000;

bool HasPrefix(const char* name, const char* prefix) {
  return name != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The invoke task type for a device name, or 0 for a name of no known kind.
int InvokeTypeOf(const char* name) {
  // Prefix tests run in order, and a null name fails them all and yields 0. Names starting with
  // "audio_device" share the speaker restart type.
  if (HasPrefix(name, "microphone")) return kRestartMicrophone;
  if (HasPrefix(name, "speaker") || HasPrefix(name, "audio_device")) return kRestartSpeaker;
  if (HasPrefix(name, "camera")) return kCamera;
  return 0;
}

// Maps a route index to its log name, with 0 as "Speaker". Any index outside 0..7 prints "Unknown"
// instead of reading past the table.
const char* RouteName(int route) {
  static const char* const kNames[] = {"Speaker",  "HeadSet", "Bluetooth",      "Receiver",
                                       "UsbAudio", "AirPlay", "Bluetooth_A2DP", "UsbHeadSet"};
  if (route < 0 || route >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return "Unknown";
  }
  return kNames[route];
}

// A device trace event (event, state) as the receiver's (trace event, code).
struct DeviceTraceRow {
  int event;
  int state;
  int trace_event;
  int code;
};
// Rows are matched on the (event, state) pair. DeviceTraceEvent uses the first matching row and
// drops a pair that has no row.
constexpr DeviceTraceRow kDeviceTraceRows[] = {
    {0, 0, 3, 5},
    {0, 1, 6, 10},
    {5, 0, 7, 1},
    {5, 1, 7, 2},
};

// A play trace notification of kind 4, by type, as (event, code).
struct PlayTraceRow {
  int event;
  int code;
};
// Indexed directly by the notification's type, so type 0 gives (1, 1) and type 4 gives (100,
// 1001). TraceEvent rejects types outside 0..4.
constexpr PlayTraceRow kPlayTraceRows[] = {{1, 1}, {4, 6}, {4, 7}, {4, 12}, {100, 1001}};
constexpr int kReportedTraceKind = 4;

// The figure as the receiver sees it: -1000 for 100 or more (no limit
// known), else the figure x 1000 truncated.
int FigureForReceiver(float figure) {
  // Examples: 100.0 and 250.0 both give -1000, 2.5 gives 2500, and 0.0004 gives 0.
  if (figure >= 100.0f) return -1000;
  return static_cast<int>(figure * 1000.0f);
}

// first and fourth are narrowed to uint8_t and keep only their low 8 bits, so 300 becomes 44.
// second and third pass unchanged.
CodecError MakeCodecError(int first, int second, bool is_publish, int third, int fourth) {
  CodecError error{};
  error.first = static_cast<uint8_t>(first);
  error.second = second;
  error.is_publish = is_publish ? 1 : 0;
  error.third = third;
  error.fourth = static_cast<uint8_t>(fourth);
  return error;
}

}  // namespace

// The handlers, one per event entry. Contexts: the engine for device and
// trace events, the publish or play channel record for transport and codec
// events.
struct EngineEvents {
  using Publish = CEngineImpl::PublishChannel;
  using Play = CEngineImpl::PlayChannel;

  // Loaded fresh for each event, so a handler sees whatever interface is registered at that
  // moment, or null.
  static CEngine::IStreamNotify* NotifyOf(CEngineImpl* engine) { return engine->notify_.load(); }

  // Device proxies.
  static int DeviceError(void* context, const char* name, int error, int channel) {
    auto* engine = static_cast<CEngineImpl*>(context);
    CEngine::IStreamNotify* notify = NotifyOf(engine);
    // A nonzero error is passed through as it is, and no restart is scheduled.
    if (error != 0) {
      if (notify != nullptr) notify->OnDeviceError(channel, name, error);
      return 0;
    }
    // Error 0 with a name of known kind gets a restart task. An unknown name is reported as device
    // error 0 instead.
    const int type = InvokeTypeOf(name);
    if (type == 0) {
      if (notify != nullptr) notify->OnDeviceError(channel, name, 0);
      return 0;
    }
    // The task lives only for this call, so the receiver's pointer is valid until OnInvokeTask
    // returns. It asks for a call back after 1000 ms, which reaches TraceInterruptionInvokeTask.
    // Only a camera task carries the channel as its parameter.
    InvokeTask task{};
    task.type = type;
    task.delay_ms = kRestartDelayMs;
    task.engine = engine;
    task.parameter = type == kCamera ? channel : 0;
    if (notify != nullptr) notify->OnInvokeTask(&task);
    return 0;
  }

  static int AudioRouteChanged(void* context, int route) {
    auto* engine = static_cast<CEngineImpl*>(context);
    // Route 0 (Speaker) marks the loudspeaker route in the prep settings. Aux data is flushed and
    // playout loopback resynced even with no receiver registered, and the log line is written only
    // when a receiver exists.
    engine->prep_.settings().loudspeaker_route = route == 0;
    engine->aux_.Flush();
    engine->ResyncPlayoutLoopback();
    if (CEngine::IStreamNotify* notify = NotifyOf(engine)) {
      LogPrint("[Info] engine -- device audio route changed: %s\n", RouteName(route));
      notify->OnAudioRouteChanged(route);
    }
    return 0;
  }

  static int PrepSuggestion(void* context, int agc) {
    auto* engine = static_cast<CEngineImpl*>(context);
    // The device's AGC suggestion applies only while agc_request_ holds -1. Any other value leaves
    // AGC as it is.
    if (engine->agc_request_.load() != -1) return 0;
    LogPrint("[Info] engine -- OnEnablePrep enable agc: %d\n", agc);
    engine->prep_.EnableAgc(agc != 0);
    return 0;
  }

  static int DeviceTraceEvent(void* context, int event, int state, int value) {
    auto* engine = static_cast<CEngineImpl*>(context);
    // Example: event 5 with state 1 raises OnPublishTraceEvent(7, 2, value), while event 0 with
    // state 2 matches no row and is dropped.
    for (const DeviceTraceRow& row : kDeviceTraceRows) {
      if (row.event != event || row.state != state) continue;
      if (CEngine::IStreamNotify* notify = NotifyOf(engine)) {
        notify->OnPublishTraceEvent(row.trace_event, row.code, value);
      }
      return 0;
    }
    return 0;
  }

  // The event tracer, the video de-jitters and the video decoder proxies.
  static int TraceEvent(void* context, int kind, int type, int64_t value) {
    // Shared by the event tracer and by every play channel's video de-jitter and decoder. Only
    // kind 4 is reported, e.g. kind 4 with type 2 raises OnPlayTraceEvent(4, 7, value).
    auto* engine = static_cast<CEngineImpl*>(context);
    if (kind != kReportedTraceKind || type < 0 ||
        type >= static_cast<int>(sizeof(kPlayTraceRows) / sizeof(kPlayTraceRows[0]))) {
      return 0;
    }
    if (CEngine::IStreamNotify* notify = NotifyOf(engine)) {
      notify->OnPlayTraceEvent(kPlayTraceRows[type].event, kPlayTraceRows[type].code, value);
    }
    return 0;
  }

  // Publish sinks and encoders.
  static int PublishGrade(void* context, int a, int b, int c, int d) {
    auto* channel = static_cast<Publish*>(context);
    // The last field is narrowed to uint8_t, keeping only its low 8 bits.
    const QualityGrade grade{a, b, c, static_cast<uint8_t>(d)};
    if (CEngine::IStreamNotify* notify = NotifyOf(channel->engine)) {
      notify->OnPublishQualityGradeUpdate(&grade, channel->index);
    }
    return 0;
  }

  static int PublishElectionEnd(void* context, int value1, int value2) {
    CEngineImpl* engine = static_cast<Publish*>(context)->engine;
    // The investigator count drops before the notification, even when no receiver is registered.
    // PlayElectionEnd does the same on the play side.
    engine->active_investigators_.fetch_sub(1);
    if (CEngine::IStreamNotify* notify = NotifyOf(engine)) {
      notify->OnPublishQualityElectionEnd(value1, value2);
    }
    return 0;
  }

  static int PublishCodecError(void* context, int v1, int v2, int v3, int v4, int v5) {
    CEngineImpl* engine = static_cast<Publish*>(context)->engine;
    // is_publish is set so the receiver can tell this error came from a publish encoder. v5
    // travels beside the record.
    const CodecError error = MakeCodecError(v1, v2, true, v3, v4);
    if (CEngine::IStreamNotify* notify = NotifyOf(engine)) notify->OnCodecError(&error, v5);
    return 0;
  }

  static int FreeThroughput(void* context, float reported) {
    auto* channel = static_cast<Publish*>(context);
    CEngineImpl* engine = channel->engine;
    // This channel's own figure is stored first, so later reports from the other channels include
    // it in their sums.
    channel->sink.settings().last_free_throughput = reported;
    size_t active = 0;
    {
      CAutoLock lock(&engine->engine_lock_);
      active = engine->publish_activity_.size();
    }
    float figure = reported;
    // With more than one publish activity, the figure is the sum over all publish channels, each
    // truncated to int, skipping any channel whose last figure is below zero. Example: reported
    // 3.7 with others at 2.5 and -1 gives 3 + 2 = 5.0. With one activity the raw figure stays,
    // fraction kept.
    if (active > 1) {
      int sum = static_cast<int>(reported);
      for (unsigned k = 0; k < engine->publish_count_; ++k) {
        if (static_cast<int>(k) == channel->index) continue;
        const float last = engine->publish_channels_[k].sink.settings().last_free_throughput;
        if (last >= 0.0f) sum += static_cast<int>(last);
      }
      figure = static_cast<float>(sum);
    }
    // Marks the figure fresh and stamps the time; GetFreeThroughput ages it from this moment.
    engine->free_throughput_ = figure;
    engine->free_throughput_stale_ = false;
    engine->free_throughput_time_ = TickCountMs();
    if (CEngine::IStreamNotify* notify = NotifyOf(engine)) {
      notify->OnFreeThroughput(FigureForReceiver(figure));
    }
    return 0;
  }

  // Play sources and jitters: the source's event table entries.
  static int PlayGrade(void* context, int a, int b, int c, int d) {
    auto* channel = static_cast<Play*>(context);
    const QualityGrade grade{a, b, c, static_cast<uint8_t>(d)};
    if (CEngine::IStreamNotify* notify = NotifyOf(channel->engine)) {
      notify->OnPlayQualityGradeUpdate(&grade, channel->index);
    }
    return 0;
  }

  static int RemoteMic(void* context, int value1, int value2) {
    auto* channel = static_cast<Play*>(context);
    if (CEngine::IStreamNotify* notify = NotifyOf(channel->engine)) {
      notify->OnRemoteMicOperation(channel->index, value1, value2);
    }
    return 0;
  }

  static int RemoteSpeaker(void* context, int value1, int value2) {
    auto* channel = static_cast<Play*>(context);
    if (CEngine::IStreamNotify* notify = NotifyOf(channel->engine)) {
      notify->OnRemoteSpeakerOperation(channel->index, value1, value2);
    }
    return 0;
  }

  static int ChannelNotice(void* context, int64_t* value) {
    auto* channel = static_cast<Play*>(context);
    if (CEngine::IStreamNotify* notify = NotifyOf(channel->engine)) {
      // The channel record itself is handed over as the last argument, beside its index.
      notify->OnPlayChannelNotice(channel->index, value, channel);
    }
    return 0;
  }

  static int Notice11(void* context, int value1, int value2) {
    auto* channel = static_cast<Play*>(context);
    if (CEngine::IStreamNotify* notify = NotifyOf(channel->engine)) {
      notify->OnPlayReserved11(channel->index, value1, value2);
    }
    return 0;
  }

  static int Notice12(void* context, int value1, int value2) {
    auto* channel = static_cast<Play*>(context);
    if (CEngine::IStreamNotify* notify = NotifyOf(channel->engine)) {
      notify->OnPlayReserved12(channel->index, value1, value2);
    }
    return 0;
  }

  static int Redirect(void* context, int value1, int value2, int value3) {
    auto* channel = static_cast<Play*>(context);
    if (CEngine::IStreamNotify* notify = NotifyOf(channel->engine)) {
      notify->OnHTTPRedirect(channel->index, value1, value2, value3);
    }
    return 0;
  }

  static int PlayElectionEnd(void* context, int value1, int value2) {
    CEngineImpl* engine = static_cast<Play*>(context)->engine;
    engine->active_investigators_.fetch_sub(1);
    if (CEngine::IStreamNotify* notify = NotifyOf(engine)) {
      notify->OnPlayQualityElectionEnd(value1, value2);
    }
    return 0;
  }

  static int PlayCodecError(void* context, int v1, int v2, int v3, int v4, int v5) {
    CEngineImpl* engine = static_cast<Play*>(context)->engine;
    const CodecError error = MakeCodecError(v1, v2, false, v3, v4);
    if (CEngine::IStreamNotify* notify = NotifyOf(engine)) notify->OnCodecError(&error, v5);
    return 0;
  }
};

void CEngineImpl::WireEngineEvents() {
  const CEventTracer::ReportCallback trace{this, &EngineEvents::TraceEvent};
  // One callback only: the tracer hands every notification to both, and the
  // receiver must hear each event once.
  event_tracer_->SetReportCallbacks(trace, CEventTracer::ReportCallback());
  for (unsigned k = 0; k < publish_count_; ++k) {
    PublishChannel& channel = publish_channels_[k];
    CAudioDeviceProxy* proxy = channel.proxy;
    // Every publish channel's device proxy gets the engine as context, so device events from any
    // of them land in the same engine-level handlers.
    proxy->SetDeviceErrorCallback({this, &EngineEvents::DeviceError});
    proxy->SetAudioRouteCallback({this, &EngineEvents::AudioRouteChanged});
    proxy->SetPrepCallback({this, &EngineEvents::PrepSuggestion});
    proxy->SetDeviceStartedCallback({this, &EngineEvents::DeviceTraceEvent});
    // Publish sink events are edited in place through the returned reference, and no separate
    // apply step follows.
    NetSinkEvents& events = channel.sink.events();
    events.quality_grade = {&channel, &EngineEvents::PublishGrade};
    events.election_end = {&channel, &EngineEvents::PublishElectionEnd};
    events.free_throughput = {&channel, &EngineEvents::FreeThroughput};
    channel.encoder->SetCodecErrorHook({&channel, &EngineEvents::PublishCodecError});
  }
  for (unsigned w = 0; w < play_count_; ++w) {
    PlayChannel& channel = play_channels_[w];
    channel.vdj.SetTraceHandler({this, &EngineEvents::TraceEvent});
    channel.vdec.SetTraceHandler({this, &EngineEvents::TraceEvent});
    // The play source's event table is copied, filled and written back with SetEvents. Edits to
    // the copy take no effect until that call.
    NetSrcEvents events = channel.source.events();
    events.quality_grade = {&channel, &EngineEvents::PlayGrade};
    events.remote_mic = {&channel, &EngineEvents::RemoteMic};
    events.remote_speaker = {&channel, &EngineEvents::RemoteSpeaker};
    events.channel_notice = {&channel, &EngineEvents::ChannelNotice};
    events.notice11 = {&channel, &EngineEvents::Notice11};
    events.notice12 = {&channel, &EngineEvents::Notice12};
    events.redirect = {&channel, &EngineEvents::Redirect};
    events.election_end = {&channel, &EngineEvents::PlayElectionEnd};
    events.codec_error = {&channel, &EngineEvents::PlayCodecError};
    channel.source.SetEvents(events);
    // The jitter shares the source's codec error entry, so its errors also reach PlayCodecError as
    // play-side errors.
    channel.jitter.SetCodecErrorHook(events.codec_error);
  }
}

int CEngineImpl::TraceInterruptionInvokeTask(const InvokeTask* task) {
  // Rejects a null task, or one built for another engine, with -1.
  if (task == nullptr || task->engine != this) return -1;
  LogPrint("[Info] engine -- trace interruption invoke task type: %d\n", task->type);
  // Only the microphone and speaker types reach the device proxy. A camera task or any other type
  // is only logged and returns 0.
  if (task->type == kRestartMicrophone) {
    LogPrint("[Info] engine -- restart microphone.\n");
    device_proxy_.TraceInterruptionInvokeTask(kRestartMicrophone);
  } else if (task->type == kRestartSpeaker) {
    LogPrint("[Info] engine -- restart speaker.\n");
    device_proxy_.TraceInterruptionInvokeTask(kRestartSpeaker);
  }
  return 0;
}

int CEngineImpl::GetFreeThroughput() {
  // Reports the last figure while it is fresh and ages it afterwards toward 100, which the
  // receiver reads as -1000.
  const uint32_t now = TickCountMs();
  float figure = free_throughput_.load();
  const int32_t since = TickDiff(now, free_throughput_time_.load());
  // A TickDiff below -1000 means the stored time lies more than a second ahead of now.
  if (since < -1000) {
    // The clock went back: age from now on.
    free_throughput_stale_ = true;
    free_throughput_time_ = now;
    return FigureForReceiver(figure);
  }
  int32_t elapsed = since;
  if (!free_throughput_stale_.load()) {
    // A figure stays fresh for 10000 ms. The first call past that marks it stale and ages it only
    // by the time beyond those 10 s.
    if (since <= 10000) return FigureForReceiver(figure);
    free_throughput_stale_ = true;
    elapsed = since - 10000;
  }
  if (figure > 0.0f) {
    // Growth is 100 per 20000 ms, capped at 100. Example: figure 5 read 14000 ms after its report
    // ages by 4000 ms, gaining 20 to reach 25 (25000 for the receiver). The stamp then moves to
    // now, so the next call ages from here. A figure of 0 or below never ages.
    figure += static_cast<float>(elapsed) / 20000.0f * 100.0f;
    if (figure > 100.0f) figure = 100.0f;
    free_throughput_ = figure;
    free_throughput_time_ = now;
  }
  return FigureForReceiver(figure);
}

}  // namespace AVE
