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
#include <mutex>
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
  // (context, play input or -1 for the mixed output, input frame, output
  // frame): the external post-processing.
  using PostpHook = CallbackOf<int, int, const void*, void*>;

  struct Input {
    int volume = 100;
    int gain_q13 = 8191;
    bool virtual_stereo = false;
    int angle = 0;
    bool postp = false;
    // Sample rate, channels, samples per call of its post-processing.
    int postp_format[3] = {0, 0, 0};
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

  // Per play input; -1 for an input the mixer does not have.
  int SetInputVolume(int index, int volume) { return Store(index, &Input::volume, volume); }
  int SetInputGainQ13(int index, int gain) { return Store(index, &Input::gain_q13, gain); }
  int SetInputVirtualStereo(int index, bool on, int angle) {
    if (input(index) == nullptr) return -1;
    inputs_[index].virtual_stereo = on;
    inputs_[index].angle = angle;
    return 0;
  }
  int SetInputPostp(int index, bool on) { return Store(index, &Input::postp, on); }
  // The post-processing hook with the formats (sample rate, channels,
  // samples) of the mixed output and of every play input.
  void SetPostpHook(PostpHook hook, const int output_format[3], const int input_format[3]) {
    postp_hook_ = hook;
    for (int i = 0; i < 3; ++i) postp_format_[i] = output_format[i];
    for (Input& in : inputs_) {
      for (int i = 0; i < 3; ++i) in.postp_format[i] = input_format[i];
    }
  }
  PostpHook postp_hook() const { return postp_hook_; }
  const int* postp_format() const { return postp_format_; }
  void SetOutputPostp(bool on) { output_postp_ = on; }
  bool output_postp() const { return output_postp_; }

  // Focus mixing: up to 4 input numbers; a change sets the changed mark.
  void SetFocus(bool on, const int* inputs, int count) {
    std::lock_guard<std::mutex> lock(focus_lock_);
    focus_ = on;
    focus_count_ = count < 0 ? 0 : count > 4 ? 4 : count;
    for (int i = 0; i < focus_count_; ++i) focus_inputs_[i] = inputs[i];
    focus_changed_ = true;
  }
  std::vector<int> focus_inputs() {
    std::lock_guard<std::mutex> lock(focus_lock_);
    return std::vector<int>(focus_inputs_, focus_inputs_ + focus_count_);
  }
  bool focus() {
    std::lock_guard<std::mutex> lock(focus_lock_);
    return focus_;
  }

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
  template <typename T, typename V>
  int Store(int index, T Input::*field, V value) {
    if (input(index) == nullptr) return -1;
    inputs_[index].*field = value;
    return 0;
  }

  std::vector<Input> inputs_;
  PostpHook postp_hook_;
  int postp_format_[3] = {0, 0, 0};
  bool output_postp_ = false;
  std::mutex focus_lock_;
  bool focus_ = false;
  int focus_inputs_[4] = {0, 0, 0, 0};
  int focus_count_ = 0;
  bool focus_changed_ = false;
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
