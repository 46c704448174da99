// CEnc (module "enc"): the audio encoder of one publish channel. Input 0 the
// processed capture; output 0 the encoded stream (to the channel's network
// sink), output 1 the capture it encoded (to the recorder).
//
// This build's encoder keeps the settings the engine makes, logs its stream
// switches and encodes nothing. The pipeline's encoder replaces it in place.
//
// Thread rule: settings from the engine's threads; stream activation from
// the transport threads under the publish channel's lock.
#ifndef VEXO_COMP_AUDIO_ENC_H_
#define VEXO_COMP_AUDIO_ENC_H_

#include <atomic>
#include <cstdint>

#include "comp/core/engine_callback.h"
#include "comp/core/engine_log.h"
#include "comp/core/module_base.h"

namespace AVE {

class CAux;

class CEnc : public CModuleBase {
 public:
  // (context, five values of a codec error).
  using CodecErrorHook = CallbackOf<int, int, int, int, int, int>;
  // (context, six values of a block to encrypt).
  using CryptHook = CallbackOf<int, int, const void*, int, void*, int*, int>;

  // The playout loopback state the engine re-synchronises.
  struct PlayoutLoopback {
    bool active = false;
    int queued_frames = 0;
    int64_t counter = 0;
    int64_t stats[3] = {0, 0, 0};
    int64_t last_timestamp = -1;
    int64_t last_sequence = -1;
  };

  // The settings the engine makes, as set.
  struct Settings {
    int codec = 0;
    int channels = 1;
    bool dtx = false;
    bool mute = false;
    bool engine_playout = false;
    int engine_playout_gain = 8191;
    int input_peak = 0;
    bool vad_mode3 = false;
    int vad_state = 0;
    void* copy_hook = nullptr;
    void* loopback_data = nullptr;
    void* external_hook = nullptr;
    int external_format[3] = {0, 0, 0};
  };

  CEnc() : CModuleBase("enc") {}

  Settings& settings() { return settings_; }
  // Counts a change only when codec or channels differ. 0.
  int SetCodec(int codec, int channels) {
    if (codec != settings_.codec || channels != settings_.channels) {
      settings_.codec = codec;
      settings_.channels = channels;
      ++codec_changes_;
    }
    return 0;
  }
  int codec_changes() const { return codec_changes_; }
  void SetMute(bool mute) {
    settings_.mute = mute;
    LogPrint("[INFO] aenc -- mute stream %d channel index:%d.\n", mute ? 1 : 0, channel_index_);
  }

  ModulePort GetInputPort(int input) override {
    ModulePort port;
    if (input == 0) port.data = {this, &CEnc::Drop};
    return port;
  }
  int Connect(int output, const ModulePort* peer) override {
    if (output < 0 || output > 1 || peer == nullptr) return -1;
    outputs_[output] = *peer;
    return 0;
  }

  void SetChannelIndex(int index) { channel_index_ = index; }
  int channel_index() const { return channel_index_; }
  void SetAux(CAux* aux) { aux_ = aux; }
  CAux* aux() const { return aux_; }
  void SetCodecErrorHook(CodecErrorHook hook) { codec_error_hook_ = hook; }
  CodecErrorHook codec_error_hook() const { return codec_error_hook_; }
  void SetCryptHook(CryptHook hook) { crypt_hook_ = hook; }
  CryptHook crypt_hook() const { return crypt_hook_; }

  // Counts a change only when the rate differs. 0.
  int SetBitrate(int bitrate) {
    if (bitrate != bitrate_) {
      bitrate_ = bitrate;
      ++bitrate_changes_;
    }
    return 0;
  }
  int bitrate() const { return bitrate_; }
  int bitrate_changes() const { return bitrate_changes_; }

  void ActivateStream() { SetActive(true); }
  void DeactivateStream() { SetActive(false); }
  bool active() const { return active_.load(); }

  PlayoutLoopback& playout_loopback() { return loopback_; }

 private:
  static int Drop(void*, CDataBufferImpl*) { return 0; }
  void SetActive(bool on) {
    const bool was = active_.exchange(on);
    LogPrint("[INFO] aenc -- ActiveStream:%d--->%d channel index:%d.\n", was ? 1 : 0, on ? 1 : 0,
             channel_index_);
  }

  ModulePort outputs_[2];
  Settings settings_;
  int codec_changes_ = 0;
  int channel_index_ = 0;
  CAux* aux_ = nullptr;
  CodecErrorHook codec_error_hook_;
  CryptHook crypt_hook_;
  int bitrate_ = 0;
  int bitrate_changes_ = 0;
  std::atomic<bool> active_{false};
  PlayoutLoopback loopback_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_ENC_H_
