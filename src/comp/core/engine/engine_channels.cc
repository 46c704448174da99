// Channel transports (StartPlay, StopPlay, StartPublish, StopPublish), the
// transports' begin and end events, the activity lists and the jitters'
// delay mode.
#include <algorithm>

#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {

namespace {

// Substitutes keep the log line printable when a caller passes null: OrNull for the url and
// stream, OrEmpty for params.
const char* OrNull(const char* text) { return text != nullptr ? text : "null"; }
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Linear scan by channel index; the activity lists stay short because each channel index is kept
// at most once.
bool Contains(const std::vector<CEngineImpl::Activity>& list, int index) {
  return std::any_of(list.begin(), list.end(),
                     [index](const CEngineImpl::Activity& a) { return a.index == index; });
}

// Erase-remove drops every entry with this index, so a repeated end event for the same channel
// does nothing.
void Remove(std::vector<CEngineImpl::Activity>* list, int index) {
  list->erase(std::remove_if(list->begin(), list->end(),
                             [index](const CEngineImpl::Activity& a) { return a.index == index; }),
              list->end());
}

// Publish errors the receiver knows keep their code; any other becomes -1.
int PublishErrorCode(int error) {
  // Worked example: 4 and 105 pass through unchanged, while 7, 99 and 0 all become -1. Callers
  // never pass 0 here, because OnPublishEnd returns earlier on a clean end.
  if ((error >= 1 && error <= 6) || (error >= 100 && error <= 111)) return error;
  return -1;
}

}  // namespace

// Sets up one play channel and then starts its network source; the return value is the source's
// own Start result. The begin and end events arrive later through OnPlayBegin and OnPlayEnd.
int CEngineImpl::StartPlay(const char* url, int index, const char* stream, uint32_t sequence,
                           const char* name, const unsigned char* key, int key_bits,
                           bool source_flag, int min_buffer_ms, int max_buffer_ms,
                           const char* params) {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- start play[%d][%s][%s] buffer[%d-%d], params: %s\n", index,
           OrNull(url), OrNull(stream), min_buffer_ms, max_buffer_ms, OrEmpty(params));
  // The argument checks run before the started check, so a bad url or index returns -1 without the
  // warning. The log above has already run either way.
  if (url == nullptr || !IsPlayIndex(index)) return -1;
  if (!started_.load()) {
    LogPrint("[WARNING] engine -- not started\n");
    return -1;
  }
  PlayChannel& channel = play_channels_[index];
  // playing has to be true before ReevaluateDeviceMode, which presumably reads the channel flags.
  channel.playing = true;
  ReevaluateDeviceMode();
  {
    // engine_lock_ is the lock that OnPlayBegin and OnPlayEnd hold while EvaluateDelayMode changes
    // the jitters, so this buffer change cannot interleave with a delay-mode change.
    CAutoLock lock(&engine_lock_);
    channel.jitter.SetPlayBufferLimit(min_buffer_ms, max_buffer_ms, true);
  }
  PlaceSpatialStream(index);
  // key and key_bits go to the source; StopPlay later clears the key with SetDecryptKey(nullptr,
  // 0).
  return channel.source.Start(url, stream, sequence, name, key, key_bits, source_flag, params);
}

int CEngineImpl::StopPlay(unsigned int index) {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- chdIdx:%d stop receiving from server\n", static_cast<int>(index));
  // index is unsigned, so a negative value passed by a caller wraps to a large number and fails
  // this bound.
  if (index >= play_count_) return -1;
  if (!started_.load()) {
    LogPrint("[WARNING] engine -- not started\n");
    return -1;
  }
  PlayChannel& channel = play_channels_[index];
  channel.playing = false;
  channel.receiving = false;
  // The source is stopped before its decrypt key is cleared, and the device mode is re-evaluated
  // last, once both flags are false.
  const int result = channel.source.Stop();
  channel.source.SetDecryptKey(nullptr, 0);
  ReevaluateDeviceMode();
  return result;
}

int CEngineImpl::StartPublish(const char* url, const char* stream, void* first, void* second,
                              int value, bool flag, unsigned int index, const char* params) {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- start publish[%d][%s][%s], params: %s\n", static_cast<int>(index),
           OrNull(url), OrNull(stream), OrEmpty(params));
  if (url == nullptr || index >= publish_count_) return -1;
  if (!started_.load()) {
    LogPrint("[WARNING] engine -- not started\n");
    return -1;
  }
  PublishChannel& channel = publish_channels_[index];
  // start_requested records the caller's intent; sending only turns true when OnPublishBegin
  // fires.
  channel.start_requested = true;
  // publishing_ is set before the sink starts, so OnPublishingQuery already answers 1 while the
  // connection is still being made.
  publishing_ = true;
  // Only channel 0 drives the device mode, because it is the channel that uses the main device
  // proxy.
  if (index == 0) ReevaluateDeviceMode();
  return channel.sink.Start(url, stream, first, second, value, flag, params);
}

int CEngineImpl::StopPublish(unsigned int index) {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- stop sending server, chn: %d\n", static_cast<int>(index));
  if (index >= publish_count_) return -1;
  if (!started_.load()) {
    LogPrint("[WARNING] engine -- not started\n");
    return -1;
  }
  PublishChannel& channel = publish_channels_[index];
  channel.start_requested = false;
  channel.sending = false;
  // The time-offset flag is cleared so that a later publish on this channel sets it again; for
  // channel 0 the flag in prep_ is cleared as well, below.
  channel.sink.settings().publish_time_offset_set = false;
  LogPrint("[INFO] engine -- StopSend Disconnect1\n");
  const int result = channel.sink.Stop();
  LogPrint("[INFO] engine -- StopSend Disconnect2\n");
  if (index == 0) {
    ReevaluateDeviceMode();
    prep_.ClearPublishTimeOffsetFlag();
  }
  channel.sink.SetEncryptKey(nullptr, 0);
  // publishing_ becomes the OR of every channel's start_requested. Example: stopping channel 1
  // while channel 0 is still requested leaves publishing_ true.
  bool any = false;
  for (unsigned k = 0; k < publish_count_; ++k) {
    any = any || publish_channels_[k].start_requested.load();
  }
  publishing_ = any;
  LogPrint("[INFO] engine -- finish stop sending server\n");
  return result;
}

void CEngineImpl::EvaluateDelayMode() {
  // The mode is high only when nothing is publishing, at least one play is active and every active
  // play has kind 1. Example: two plays of kind 1 and no publish gives high; starting any publish
  // switches to low.
  const bool high = publish_activity_.empty() && !play_activity_.empty() &&
                    std::all_of(play_activity_.begin(), play_activity_.end(),
                                [](const Activity& a) { return a.kind == 1; });
  if (high) {
    // The level comes from the config key, with 0 as the default when the key is missing; in low
    // mode every jitter gets 0.
    const int level = CEngineConfig::Instance()->GetInt("play_buffer_level_ms_for_cdn_stream", 0);
    for (const Activity& a : play_activity_) {
      play_channels_[a.index].jitter.SetDelayMode(CJitter::kHighDelay, level);
    }
    LogPrint("[Info] engine -- delay mode high[%d]\n", level);
  } else {
    for (const Activity& a : play_activity_) {
      play_channels_[a.index].jitter.SetDelayMode(CJitter::kLowDelay, 0);
    }
    LogPrint("[Info] engine -- delay mode low\n");
  }
}

int CEngineImpl::OnPlayBegin(void* context, const char* url, int value1, int value2, int kind) {
  // context is the PlayChannel registered in WirePlayChannel; the engine is reached through its
  // back pointer.
  auto* channel = static_cast<PlayChannel*>(context);
  CEngineImpl* engine = channel->engine;
  channel->receiving = true;
  // Resetting grade and score to -1 marks them as not graded for the new session.
  channel->last_grade = -1;
  channel->last_score = -1;
  {
    CAutoLock lock(&engine->engine_lock_);
    // The Contains check keeps a repeated begin event from adding a second entry, which would
    // inflate the size test below.
    if (!Contains(engine->play_activity_, channel->index)) {
      engine->play_activity_.push_back({channel->index, kind});
    }
    engine->EvaluateDelayMode();
    // The mixer goes to single-stream mode only when exactly one play is active; a second play
    // turns it off. OnPlayEnd turns it back on once fewer than two remain.
    if (engine->play_activity_.size() == 1) {
      engine->mix_.SetSingleStream(true);
      engine->mix_.SetSingleStreamReset(true);
    } else {
      engine->mix_.SetSingleStream(false);
    }
  }
  LogPrint("[Info] engine -- play begin[%d] %s\n", channel->index, OrEmpty(url));
  if (IStreamNotify* notify = engine->notify_.load()) {
    notify->OnPlaySuccess(channel->index, url, value1, value2);
  }
  return 0;
}

int CEngineImpl::OnPlayEnd(void* context, const char* url, int error, int value1, int value2,
                           int value3) {
  auto* channel = static_cast<PlayChannel*>(context);
  CEngineImpl* engine = channel->engine;
  // The activity entry is removed and the delay mode re-evaluated under the same lock as in
  // OnPlayBegin.
  channel->receiving = false;
  {
    CAutoLock lock(&engine->engine_lock_);
    Remove(&engine->play_activity_, channel->index);
    engine->EvaluateDelayMode();
    if (engine->play_activity_.size() < 2) {
      engine->mix_.SetSingleStream(true);
      engine->mix_.SetSingleStreamReset(true);
    }
  }
  LogPrint("[Info] engine -- play end[%d][err=%d] %s\n", channel->index, error, OrEmpty(url));
  // A clean end (error 0) is only logged; the notify interface hears about ends that carry an
  // error.
  if (error == 0) return 0;
  if (IStreamNotify* notify = engine->notify_.load()) {
    notify->OnPlayError(channel->index, url, error, value1, value2, value3);
  }
  return 0;
}

int CEngineImpl::OnPublishingQuery(void* context) {
  // Network sources call this to ask whether the engine is publishing: 1 if any publish is
  // requested, else 0.
  return static_cast<PlayChannel*>(context)->engine->publishing_.load() ? 1 : 0;
}

int CEngineImpl::OnPublishBegin(void* context, int index, const char* url, int value1, int value2) {
  auto* channel = static_cast<PublishChannel*>(context);
  CEngineImpl* engine = channel->engine;
  {
    // Publish entries carry kind 0; their presence alone forces low delay in EvaluateDelayMode.
    CAutoLock lock(&engine->engine_lock_);
    if (!Contains(engine->publish_activity_, channel->index)) {
      engine->publish_activity_.push_back({channel->index, 0});
    }
    engine->EvaluateDelayMode();
  }
  // engine_lock_ has already been released here, so the engine lock and the channel lock are never
  // held together in this handler.
  CAutoLock lock(&channel->lock);
  channel->sending = true;
  // Secondary channels drive the auxiliary capture source and their own encoder; channel 0 drives
  // the main device proxy, the main encoder and flushes aux_.
  if (channel->index >= 1) {
    if (IAudioDataInOutput* source = engine->aux_capture_source_.load()) {
      source->StartCapture();
      engine->aux_capture_running_ = true;
    }
    if (channel->encoder != nullptr) channel->encoder->ActivateStream();
  } else {
    // Posted without waiting: the device learns it on the proxy's worker.
    if (engine->device_proxy_.device() != nullptr) engine->device_proxy_.OnPublishBegin();
    engine->enc_.ActivateStream();
    engine->aux_.Flush();
  }
  if (IStreamNotify* notify = engine->notify_.load()) {
    notify->OnPublishSuccess(url, value1, value2, index);
  }
  LogPrint("[Info] engine -- publish begin[%d] %s\n", index, OrEmpty(url));
  return 0;
}

int CEngineImpl::OnPublishEnd(void* context, int index, const char* url, int error, int value1,
                              int value2, int value3) {
  auto* channel = static_cast<PublishChannel*>(context);
  CEngineImpl* engine = channel->engine;
  {
    CAutoLock lock(&engine->engine_lock_);
    Remove(&engine->publish_activity_, channel->index);
    engine->EvaluateDelayMode();
  }
  CAutoLock lock(&channel->lock);
  channel->sending = false;
  if (channel->index >= 1) {
    if (IAudioDataInOutput* source = engine->aux_capture_source_.load()) {
      source->StopCapture();
      engine->aux_capture_running_ = false;
    }
    if (channel->encoder != nullptr) channel->encoder->DeactivateStream();
  } else {
    if (engine->device_proxy_.device() != nullptr) engine->device_proxy_.OnPublishEnd();
    engine->enc_.DeactivateStream();
  }
  IStreamNotify* notify = engine->notify_.load();
  // With no notify interface set, the handler returns without logging, even when there is an
  // error.
  if (notify == nullptr) return 0;
  if (error == 0) {
    LogPrint("[Info] engine -- publish end[%d][err=%d] %s\n", index, error, OrEmpty(url));
    return 0;
  }
  // Codes the receiver does not know are reported as -1, and the log shows the mapped code, not
  // the raw one.
  const int code = PublishErrorCode(error);
  notify->OnPublishError(url, code, value1, index, value2, value3);
  LogPrint("[Info] engine -- publish end[%d][err=%d] %s\n", index, code, OrEmpty(url));
  return 0;
}

}  // namespace AVE
