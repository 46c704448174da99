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

  // Sources (mask bits 0-4), sample rate and channels.
  void SetSources(int mask, int sample_rate, int channels) {
    mask_ = mask & 0x1f;
    sample_rate_ = sample_rate;
    channels_ = channels;
  }
  int mask() const { return mask_; }
  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  void SetSysPlayoutGain(int q13) { sys_playout_gain_ = q13; }
  int sys_playout_gain() const { return sys_playout_gain_; }

  void SetRecordHook(RecordHook hook) { record_hook_ = hook; }
  RecordHook record_hook() const { return record_hook_; }

 private:
  static int Drop(void*, CDataBufferImpl*) { return 0; }

  RecordHook record_hook_;
  int mask_ = 0;
  int sample_rate_ = 0;
  int channels_ = 0;
  int sys_playout_gain_ = 8191;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_AUDIO_RECORDER_H_
