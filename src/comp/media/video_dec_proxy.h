// CVideoDecProxy (module "vdec"): the video decoder proxy of one play
// channel. Input 0 from the channel's video de-jitter. It runs as a video
// clock sink of the engine context.
//
// This build plays no video: the module keeps the handlers the engine gives
// it, registers its clock sink and drops what it receives. The video receive
// path replaces it in place.
//
// Thread rule: set-up from the engine's thread while the graph is built.
#ifndef VEXO_COMP_MEDIA_VIDEO_DEC_PROXY_H_
#define VEXO_COMP_MEDIA_VIDEO_DEC_PROXY_H_

#include <cstdint>

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"

namespace AVE {

class CVideoDecProxy : public CModuleBase {
 public:
  // (context, kind, type, value).
  using TraceHandler = CallbackOf<int, int, int, int64_t>;
  // (context, play index, data, length): media side information.
  using SideInfoHandler = CallbackOf<int, int, const void*, int>;
  // (context, three values): mixed-play-stream volumes.
  using VolumesHandler = CallbackOf<int, int, const void*, int>;

  CVideoDecProxy() : CModuleBase("vdec") {}

  // Registers the clock sink; logs "[INFO] vdec -- idx:%d add tick failed"
  // and runs without it when the context's table is full.
  int AttachContext(CEngineContext* context) override;
  ModulePort GetInputPort(int input) override;

  void SetIndex(int index) { index_ = index; }
  int index() const { return index_; }
  void SetSideInfoHandler(SideInfoHandler handler) { side_info_ = handler; }
  SideInfoHandler side_info_handler() const { return side_info_; }
  void SetTraceHandler(TraceHandler handler) { trace_ = handler; }
  TraceHandler trace_handler() const { return trace_; }
  void SetVolumesHandler(VolumesHandler handler) { volumes_ = handler; }
  VolumesHandler volumes_handler() const { return volumes_; }
  void SetDecodedFrameHook(void* hook) { decoded_frame_hook_ = hook; }
  void* decoded_frame_hook() const { return decoded_frame_hook_; }

 private:
  static int OnClock(void* self, double seconds, double);
  static int Drop(void*, CDataBufferImpl*) { return 0; }

  int index_ = 0;
  SideInfoHandler side_info_;
  TraceHandler trace_;
  VolumesHandler volumes_;
  void* decoded_frame_hook_ = nullptr;
};

}  // namespace AVE

#endif  // VEXO_COMP_MEDIA_VIDEO_DEC_PROXY_H_
