// CEventTracer: the engine's event tracer, the service "EventTrace" of the
// engine context. Modules and the media transport look it up and pass it
// their trace events; it reports them through its two report callbacks
// (kind, type, value).
//
// This build's tracer keeps its report callbacks and does nothing else; the
// pipeline's tracer replaces it in place.
//
// Thread rule: the callbacks are set while the graph is built, before any
// event; reports come from module and transport threads.
#ifndef VEXO_COMP_AUDIO_EVENT_TRACER_H_
#define VEXO_COMP_AUDIO_EVENT_TRACER_H_

#include "comp/core/engine_callback.h"
#include "comp/core/engine_context.h"

namespace AVE {

class CEventTracer : public IService {
 public:
  // (context, kind, type, value).
  using ReportCallback = CallbackOf<int, int, int, int64_t>;

  const char* GetName() override { return "EventTrace"; }

  void SetReportCallbacks(ReportCallback first, ReportCallback second) {
    reports_[0] = first;
    reports_[1] = second;
  }
  ReportCallback report_callback(int which) const { return reports_[which]; }

 private:
  ReportCallback reports_[2];
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_EVENT_TRACER_H_
