// CGenericVideoClock (module "vclk-generic"): on each of its periods it calls
// every video clock sink of the engine context with the time in seconds.
//
// This build plays no video: the clock keeps its context and runs no period
// of its own. The video receive path replaces it in place.
//
// Thread rule: lifecycle from the engine's thread.
#ifndef VEXO_COMP_MEDIA_GENERIC_VIDEO_CLOCK_H_
#define VEXO_COMP_MEDIA_GENERIC_VIDEO_CLOCK_H_

#include "comp/core/module_base.h"

namespace AVE {

class CGenericVideoClock : public CModuleBase {
 public:
  CGenericVideoClock() : CModuleBase("vclk-generic") {}

  int AttachContext(CEngineContext* context) override {
    context_ = context;
    return 0;
  }
  CEngineContext* context() const { return context_; }

 private:
  CEngineContext* context_ = nullptr;
};

}  // namespace AVE

#endif  // VEXO_COMP_MEDIA_GENERIC_VIDEO_CLOCK_H_
