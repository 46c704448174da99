// CEngineContext: the one object every module and device of an engine
// instance is attached to (CModuleBase::AttachContext). It gives them:
// - the tick: the render device fetches the tick function (GetTicker) and
//   calls it once per render period; it calls every tick sink in
//   registration order, then extra tick 1 (the mixer), then extra tick 2
//   (the engine's own step);
// - named services (the engine's event tracer, "EventTrace"), three slots;
// - the video clock's sink table, which the generic video clock runs.
// The engine object creates one context per engine, before any module, and
// destroys it after them.
//
// Thread rules: sinks, extra ticks and services are registered while the
// graph is being built, before the first tick; afterwards the tables do not
// change, so lookups may come from any thread. The tick runs on the render
// device's thread. The context holds no lock, and ticking neither locks nor
// allocates.
#ifndef VEXO_COMP_CORE_ENGINE_CONTEXT_H_
#define VEXO_COMP_CORE_ENGINE_CONTEXT_H_

#include "comp/core/engine_callback.h"
#include "comp/core/ref_obj.h"

namespace AVE {

// A named, reference-counted object that modules look up in the context.
class IService : public CRefObj {
 public:
  virtual const char* GetName() = 0;
};

class CEngineContext {
 public:
  static constexpr int kMaxTickSinks = 102;
  static constexpr int kMaxVideoClockSinks = 204;
  static constexpr int kServiceSlots = 3;

  // A video clock sink: function(context, time in seconds, 0).
  using VideoClockSink = CallbackOf<int, double, double>;

  // No sinks, no services; both extra ticks do nothing.
  CEngineContext();
  // Releases the services.
  ~CEngineContext();
  CEngineContext(const CEngineContext&) = delete;
  CEngineContext& operator=(const CEngineContext&) = delete;

  // Appends a tick sink (its result is ignored). 0; -1 with "[ERROR] context
  // -- add tick sink failed" when 102 are registered.
  int AddTickSink(Callback sink);

  // Writes the tick function {this context, TickAll} to *out. Always 0.
  int GetTicker(Callback* out);

  // One tick: every sink in order, then extra tick 1, then extra tick 2.
  // `context` is the CEngineContext. Always 0.
  static int TickAll(void* context);

  // Replace extra tick 1 or 2 by a copy of `callback`. Always 0.
  int SetExtraTick1(Callback callback);
  int SetExtraTick2(Callback callback);

  // Stores the service (taking a reference) in the first empty slot; when
  // all three are taken the service is dropped and no reference kept.
  void AddService(IService* service);

  // The service whose GetName equals `name` (byte by byte, case-sensitive),
  // or null. No reference is taken for the caller: the context keeps it
  // alive while the context lives.
  IService* GetService(const char* name);

  // Appends a video clock sink. 0; -1 when 204 are registered (the module
  // logs its own line).
  int AddVideoClockSink(VideoClockSink sink);
  int VideoClockSinkCount() const { return video_sink_count_; }
  // Calls every video clock sink with (seconds, 0), in registration order;
  // on the video clock's thread.
  void RunVideoClockSinks(double seconds);

 private:
  static int DoNothing(void* context);

  Callback tick_sinks_[kMaxTickSinks];
  int tick_sink_count_ = 0;
  Callback extra_tick1_;
  Callback extra_tick2_;
  VideoClockSink video_sinks_[kMaxVideoClockSinks];
  int video_sink_count_ = 0;
  CRefPtr<IService> services_[kServiceSlots];
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_CONTEXT_H_
