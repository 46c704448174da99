// CEnc (module "enc"): the audio encoder of one publish channel. Input 0 the
// processed capture; output 0 the encoded stream (to the channel's network
// sink), output 1 the capture it encoded (to the recorder).
//
// This build's encoder keeps the settings the engine makes, logs its stream
// switches and encodes nothing. The pipeline's encoder replaces it in place.
//
// Thread rule: settings from the engine's threads; stream activation from
// the transport threads under the publish channel's lock. Encode runs on the
// capture thread; the peak, the detector state and the rate counters are
// single words read by the engine's callers, and the spectrum analyser is
// guarded by the encoder's spectrum lock.
#ifndef VEXO_COMP_AUDIO_ENC_H_
#define VEXO_COMP_AUDIO_ENC_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "comp/audio/audio_stats.h"
#include "comp/audio/spectrum_analyser.h"
#include "comp/core/engine_callback.h"
#include "comp/core/engine_log.h"
#include "comp/core/module_base.h"
#include "comp/core/ref_obj.h"

namespace AVE {

class CAux;
class CAudioLoopbackQueue;

class CEnc : public CModuleBase {
 public:
  // (context, five values of a codec error).
  using CodecErrorHook = CallbackOf<int, int, int, int, int, int>;
  // (context, six values of a block to encrypt).
  using CryptHook = CallbackOf<int, int, const void*, int, void*, int*, int>;
  // (context, 16-bit samples, length in bytes, sample rate, channels): the
  // copy of each block it encodes, for publish channel 1.
  using CopyHook = CallbackOf<int, const void*, int, int, int>;
  // (context, input frame, output frame): the external processing stage.
  using ExternalHook = CallbackOf<int, const void*, void*>;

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
    bool external = false;
    // Sample rate, channels, samples per call of the external stage.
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

  // A processed capture block reaches the encoder (its audio thread): the
  // input peak, the spectrum's samples, the rate counters and the copy hook
  // see it. The pipeline's encoder encodes it too.
  void Encode(const int16_t* samples, int bytes, int sample_rate, int channels) {
    const int count = bytes / 2;
    float peak = 0;
    for (int i = 0; i < count; ++i) {
      const float v = samples[i] < 0 ? -static_cast<float>(samples[i]) : samples[i];
      if (v > peak) peak = v;
    }
    float old = input_peak_.load();
    while (peak > old && !input_peak_.compare_exchange_weak(old, peak)) {
    }
    {
      CAutoLock lock(&spectrum_lock_);
      if (spectrum_) spectrum_->Push(samples, count);
    }
    rates_.Count(bytes);
    copy_hook_.Call(samples, bytes, sample_rate, channels);
  }

  // Input peak of the last period, raw 16-bit magnitude.
  float input_peak() const { return input_peak_.load(); }
  float TakeInputPeak() { return input_peak_.exchange(0); }
  void SetInputPeak(float peak) { input_peak_ = peak; }

  // Voice detector: mode 3 once switched on; its state (0 or 1).
  // Switches the detector to mode 3; true when it already was.
  bool EnableVadMode3() { return vad_mode3_.exchange(true); }
  bool vad_mode3() const { return vad_mode3_.load(); }
  int vad_state() const { return vad_state_.load(); }
  void SetVadState(int state) { vad_state_ = state; }

  // The capture spectrum, its analyser made on first use.
  int GetFreqSpectrum(float* out, int room, int* count) {
    CAutoLock lock(&spectrum_lock_);
    if (!spectrum_) {
      spectrum_ = std::make_unique<CSpectrumAnalyser>();
      LogPrint("[INFO] prep -- enable GetFreqSpectrum!\n");
    }
    return spectrum_->Analyse(out, room, count);
  }

  CEncoderRates& rates() { return rates_; }
  // The bit-rate range of the codec in use (bit/s).
  void GetBitrateRange(int* min, int* max) const {
    *min = bitrate_range_[0];
    *max = bitrate_range_[1];
  }
  void SetBitrateRange(int min, int max) {
    bitrate_range_[0] = min;
    bitrate_range_[1] = max;
  }

  void SetCopyHook(CopyHook hook) { copy_hook_ = hook; }
  CopyHook copy_hook() const { return copy_hook_; }
  void SetLoopbackQueue(CAudioLoopbackQueue* queue) { loopback_queue_ = queue; }
  CAudioLoopbackQueue* loopback_queue() const { return loopback_queue_; }
  // The external stage after loopback: on with a hook, off without.
  void SetExternalProcess(bool on, ExternalHook hook, int rate, int channels, int samples) {
    settings_.external = on;
    external_hook_ = hook;
    settings_.external_format[0] = rate;
    settings_.external_format[1] = channels;
    settings_.external_format[2] = samples;
  }
  ExternalHook external_hook() const { return external_hook_; }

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
  std::atomic<float> input_peak_{0};
  std::atomic<bool> vad_mode3_{false};
  std::atomic<int> vad_state_{0};
  CCritSec spectrum_lock_;
  std::unique_ptr<CSpectrumAnalyser> spectrum_;
  CEncoderRates rates_;
  int bitrate_range_[2] = {6000, 256000};
  CopyHook copy_hook_;
  CAudioLoopbackQueue* loopback_queue_ = nullptr;
  ExternalHook external_hook_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_ENC_H_
