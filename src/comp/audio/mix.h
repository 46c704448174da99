// CMix (module "mix"): the mixer of every play stream and the auxiliary
// input, whose output feeds the render side of publish channel 0's device.
// Inputs: one per play channel, then one auxiliary input (input count = play
// channel count + 1).
//
// This build's mixer keeps the settings the engine makes and mixes nothing:
// its ports accept and drop what they are given. The pipeline's mixer
// replaces it in place.
//
// Thread rule: settings come from the engine's threads (the single-stream
// flags from the transport threads under the engine lock); the tick step
// runs on the ticking thread and reads nothing.
#ifndef VEXO_COMP_AUDIO_MIX_H_
#define VEXO_COMP_AUDIO_MIX_H_

#include <atomic>
#include <vector>

#include "comp/core/engine_callback.h"
#include "comp/core/engine_context.h"
#include "comp/core/module_base.h"

namespace AVE {

class CEnc;

class CMix : public CModuleBase {
 public:
  // (context, play index, samples, length in bytes, sample rate, channels).
  using PlayAudioDataHook = CallbackOf<int, int, const void*, int, int, int>;

  struct Input {
    int volume = 100;
    int gain_q13 = 8191;
    bool virtual_stereo = false;
    int angle = 0;
    bool postp = false;
  };

  CMix() : CModuleBase("mix") {}

  // Sizes the inputs: one per play channel plus the auxiliary one.
  void SetPlayChannelCount(int count) { inputs_.assign(count + 1, Input()); }
  int InputCount() const { return static_cast<int>(inputs_.size()); }
  Input* input(int index) {
    if (index < 0 || index >= InputCount()) return nullptr;
    return &inputs_[index];
  }

  // Sets extra tick 1 of the context to the mixing step.
  int AttachContext(CEngineContext* context) override {
    if (context != nullptr) context->SetExtraTick1({this, &CMix::Tick});
    return 0;
  }
  int Connect(int output, const ModulePort* peer) override {
    if (output != 0 || peer == nullptr) return -1;
    output_ = *peer;
    return 0;
  }
  ModulePort GetInputPort(int input) override {
    ModulePort port;
    if (input < 0 || input >= InputCount()) return port;
    port.data = {this, &CMix::Drop};
    return port;
  }

  void SetPlayAudioDataHook(PlayAudioDataHook hook) { play_audio_data_hook_ = hook; }
  PlayAudioDataHook play_audio_data_hook() const { return play_audio_data_hook_; }
  void SetMainEncoder(CEnc* encoder) { main_encoder_ = encoder; }
  CEnc* main_encoder() const { return main_encoder_; }

  void SetSingleStream(bool single) { single_stream_ = single; }
  void SetSingleStreamReset(bool reset) { single_stream_reset_ = reset; }
  bool single_stream() const { return single_stream_; }
  bool single_stream_reset() const { return single_stream_reset_; }

  void SetSpeaker(bool on) { speaker_ = on; }
  bool speaker() const { return speaker_; }
  void SetEnginePlayout(bool on) { engine_playout_ = on; }
  bool engine_playout() const { return engine_playout_; }

  // The mixing step (extra tick 1). Counts its calls.
  static int Tick(void* self) {
    static_cast<CMix*>(self)->ticks_.fetch_add(1);
    return 0;
  }
  int ticks() const { return ticks_.load(); }

 private:
  static int Drop(void*, CDataBufferImpl*) { return 0; }

  std::vector<Input> inputs_;
  ModulePort output_;
  PlayAudioDataHook play_audio_data_hook_;
  CEnc* main_encoder_ = nullptr;
  std::atomic<bool> single_stream_{false};
  std::atomic<bool> single_stream_reset_{false};
  bool speaker_ = true;
  bool engine_playout_ = false;
  std::atomic<int> ticks_{0};
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_MIX_H_
