// CVideoDeJitter (module "vdj"): the video de-jitter of one play channel.
// Input 0 the network source's video; output 0 to the channel's video
// decoder proxy. It runs as a video clock sink of the engine context.
//
// This build plays no video: the module keeps what the engine gives it,
// registers its clock sink and drops what it receives. The video receive
// path replaces it in place.
//
// Thread rule: set-up from the engine's thread while the graph is built;
// the delay figures are written by the jitter's thread through the engine.
#ifndef VEXO_COMP_MEDIA_VIDEO_DEJITTER_H_
#define VEXO_COMP_MEDIA_VIDEO_DEJITTER_H_

#include <atomic>

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"

namespace AVE {

class CVideoDeJitter : public CModuleBase {
 public:
  // (context, kind, type, value): the engine's trace handler.
  using TraceHandler = CallbackOf<int, int, int, int64_t>;

  CVideoDeJitter() : CModuleBase("vdj") {}

  // Registers the clock sink; logs "[INFO] vdj -- idx:%d add tick failed"
  // and runs without it when the context's table is full.
  int AttachContext(CEngineContext* context) override;
  ModulePort GetInputPort(int input) override;
  int Connect(int output, const ModulePort* peer) override;

  void SetIndex(int index) { index_ = index; }
  int index() const { return index_; }
  void SetStatistics(void* statistics) { statistics_ = statistics; }
  void* statistics() const { return statistics_; }
  void SetAudioJitterLink(Callback link) { jitter_link_ = link; }
  void SetTraceHandler(TraceHandler handler) { trace_ = handler; }
  TraceHandler trace_handler() const { return trace_; }

  // The audio delay figures the engine sets from the jitter's hint.
  void SetDelayFigures(double coefficient, double delay_100ns) {
    coefficient_ = coefficient;
    delay_estimates_[0] = delay_100ns;
    delay_estimates_[1] = delay_100ns;
  }
  double coefficient() const { return coefficient_; }
  double delay_estimate(int which) const { return delay_estimates_[which]; }
  // A flag the jitter sets through the engine's link.
  static int SetFlag(void* self, int value) {
    static_cast<CVideoDeJitter*>(self)->flag_ = value;
    return 0;
  }
  int flag() const { return flag_.load(); }

 private:
  static int OnClock(void* self, double seconds, double);
  static int Drop(void*, CDataBufferImpl*) { return 0; }

  ModulePort output_;
  int index_ = 0;
  void* statistics_ = nullptr;
  Callback jitter_link_;
  TraceHandler trace_;
  double coefficient_ = 0.0;
  double delay_estimates_[2] = {0.0, 0.0};
  std::atomic<int> flag_{0};
};

}  // namespace AVE

#endif  // VEXO_COMP_MEDIA_VIDEO_DEJITTER_H_
