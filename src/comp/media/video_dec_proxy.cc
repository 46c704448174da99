/*
 * Registers the decoder proxy as a video clock sink of the context. Input 0 accepts buffers only
 * to drop them, any other input gets an empty port, and the tick does nothing.
 */
#include "comp/media/video_dec_proxy.h"

#include "comp/core/engine_context.h"
#include "comp/core/engine_log.h"

namespace AVE {

int CVideoDecProxy::AttachContext(CEngineContext* context) {
  if (context == nullptr) return 0;
  if (context->AddVideoClockSink({this, &CVideoDecProxy::OnClock}) != 0) {
    LogPrint("[INFO] vdec -- idx:%d add tick failed\n", index_);
  }
  return 0;
}

ModulePort CVideoDecProxy::GetInputPort(int input) {
  ModulePort port;
  if (input == 0) port.data = {this, &CVideoDecProxy::Drop};
  return port;
}

int CVideoDecProxy::OnClock(void*, double, double) { return 0; }

}  // namespace AVE
