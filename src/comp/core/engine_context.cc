/*
 * Implements the context's fixed tables: arrays filled by appending under a count, the tick entry
 * that walks them, and service slots that hold references. TickAll is static and takes the context
 * as its pointer, so the Callback from GetTicker is a plain function-and-context pair.
 */
#include "comp/core/engine_context.h"

#include <cstring>

#include "comp/core/engine_log.h"

namespace AVE {

CEngineContext::CEngineContext()
    : extra_tick1_{this, &CEngineContext::DoNothing},
      extra_tick2_{this, &CEngineContext::DoNothing} {}

CEngineContext::~CEngineContext() {
  for (auto& service : services_) service.Reset();
}

int CEngineContext::DoNothing(void*) { return 0; }

int CEngineContext::AddTickSink(Callback sink) {
  if (tick_sink_count_ >= kMaxTickSinks) {
    LogPrint("[ERROR] context -- add tick sink failed\n");
    return -1;
  }
  // The count only grows; sinks are never removed, so the 102 entries are a lifetime limit.
  tick_sinks_[tick_sink_count_++] = sink;
  return 0;
}

int CEngineContext::GetTicker(Callback* out) {
  *out = Callback{this, &CEngineContext::TickAll};
  return 0;
}

int CEngineContext::TickAll(void* context) {
  auto* self = static_cast<CEngineContext*>(context);
  // Sink results are ignored, and a sink with a null function is skipped by Call.
  for (int i = 0; i < self->tick_sink_count_; ++i) self->tick_sinks_[i].Call();
  self->extra_tick1_.Call();
  self->extra_tick2_.Call();
  return 0;
}

int CEngineContext::SetExtraTick1(Callback callback) {
  extra_tick1_ = callback;
  return 0;
}

int CEngineContext::SetExtraTick2(Callback callback) {
  extra_tick2_ = callback;
  return 0;
}

void CEngineContext::AddService(IService* service) {
  if (service == nullptr) return;
  for (auto& slot : services_) {
    // Slots are not checked for duplicates, so the same service added twice takes two slots.
    if (!slot) {
      slot.Reset(service);
      return;
    }
  }
}

IService* CEngineContext::GetService(const char* name) {
  if (name == nullptr) return nullptr;
  for (auto& slot : services_) {
    if (!slot) continue;
    const char* own = slot->GetName();
    // Services with a null name are never matched, and the first matching slot wins.
    if (own != nullptr && std::strcmp(own, name) == 0) return slot.Get();
  }
  return nullptr;
}

int CEngineContext::AddVideoClockSink(VideoClockSink sink) {
  if (video_sink_count_ >= kMaxVideoClockSinks) return -1;
  video_sinks_[video_sink_count_++] = sink;
  return 0;
}

void CEngineContext::RunVideoClockSinks(double seconds) {
  // The second argument is always 0.0, and sink results are ignored.
  for (int i = 0; i < video_sink_count_; ++i) video_sinks_[i].Call(seconds, 0.0);
}

}  // namespace AVE
