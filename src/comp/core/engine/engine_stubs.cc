// The operations that do nothing in this audio build, generated from the
// slot table: video operations, reserved slots, and the engine operations
// this build does not carry yet.
#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine_log.h"

namespace AVE {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

#define VEXO_ENGINE_DEFINE_SLOT(slot, ret, name, params, kind, value) \
  VEXO_ENGINE_DEFINE_##kind(ret, name, params, value)
#define VEXO_ENGINE_DEFINE_Work(ret, name, params, value)
#define VEXO_ENGINE_DEFINE_Later(ret, name, params, value) \
  ret CEngineImpl::name params { return value; }
#define VEXO_ENGINE_DEFINE_Ret(ret, name, params, value) \
  ret CEngineImpl::name params { return value; }
#define VEXO_ENGINE_DEFINE_Void(ret, name, params, value) \
  ret CEngineImpl::name params {}
#define VEXO_ENGINE_DEFINE_Pub(ret, name, params, value) \
  ret CEngineImpl::name params { return CheckPublishIndex(value); }
#define VEXO_ENGINE_DEFINE_Play(ret, name, params, value) \
  ret CEngineImpl::name params { return CheckPlayIndex(value); }

VEXO_ENGINE_SLOTS(VEXO_ENGINE_DEFINE_SLOT)

#pragma GCC diagnostic pop

int CEngineImpl::SetPreviewCropRect(int left, int top, int right, int bottom, int a, int b,
                                    int index) {
  if (!IsPublishIndex(index)) return -1;
  LogPrint("[Info] engine -- SetPreviewCropRect: %d, %d, %d, %d, %d, %d, chn: %d\n", left, top,
           right, bottom, a, b, index);
  return 0;
}

}  // namespace AVE
