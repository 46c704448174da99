/*
 * Registers the de-jitter as a video clock sink and drops whatever reaches input 0. Connect copies
 * the peer port given for output 0 into output_. Any other output, or a null peer, gives -1, and
 * the tick does nothing.
 */
#include "comp/media/video_dejitter.h"

#include "comp/core/engine_context.h"
#include "comp/core/engine_log.h"

namespace AVE {

int CVideoDeJitter::AttachContext(CEngineContext* context) {
  if (context == nullptr) return 0;
  if (context->AddVideoClockSink({this, &CVideoDeJitter::OnClock}) != 0) {
    LogPrint("[INFO] vdj -- idx:%d add tick failed\n", index_);
  }
  return 0;
}

ModulePort CVideoDeJitter::GetInputPort(int input) {
  ModulePort port;
  if (input == 0) port.data = {this, &CVideoDeJitter::Drop};
  return port;
}

int CVideoDeJitter::Connect(int output, const ModulePort* peer) {
  if (output != 0 || peer == nullptr) return -1;
  output_ = *peer;
  return 0;
}

int CVideoDeJitter::OnClock(void*, double, double) { return 0; }

}  // namespace AVE
