// AudioRecorder (module "audio_recorder"): hands recorded audio to the
// application. Input 0 the main encoder's capture, input 1 the render audio
// of publish channel 0's device.
//
// This build's recorder keeps the settings and hook the engine gives it and
// records nothing. The pipeline's recorder replaces it in place.
//
// Thread rule: settings from the engine's threads.
#ifndef VEXO_COMP_AUDIO_AUDIO_RECORDER_H_
#define VEXO_COMP_AUDIO_AUDIO_RECORDER_H_

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"

namespace AVE {

class AudioRecorder : public CModuleBase {
 public:
  // (context, six values of a recorded block).
  using RecordHook = CallbackOf<int, int, const void*, int, int, int, int>;

  AudioRecorder() : CModuleBase("audio_recorder") {}

  ModulePort GetInputPort(int input) override {
    ModulePort port;
    if (input == 0 || input == 1) port.data = {this, &AudioRecorder::Drop};
    return port;
  }

  void SetRecordHook(RecordHook hook) { record_hook_ = hook; }
  RecordHook record_hook() const { return record_hook_; }

 private:
  static int Drop(void*, CDataBufferImpl*) { return 0; }

  RecordHook record_hook_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_AUDIO_RECORDER_H_
