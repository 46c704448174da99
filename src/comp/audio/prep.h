// CPrep (module "prep"): capture pre-processing between publish channel 0's
// device (input 0 the microphone, input 1 the echo reference) and the main
// encoder (output 2).
//
// This build's module keeps the switches and values the engine forwards and
// processes nothing. The pipeline's pre-processing replaces it in place.
//
// Thread rule: the engine's threads write the settings; the capture level
// setter and query run on the capture device's thread. Single words only.
#ifndef VEXO_COMP_AUDIO_PREP_H_
#define VEXO_COMP_AUDIO_PREP_H_

#include <atomic>
#include <cmath>

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"

namespace AVE {

class CPrep : public CModuleBase {
 public:
  // (context, six values of a recorded block).
  using RecordHook = CallbackOf<int, int, const void*, int, int, int, int>;
  // (context, input frame, output frame): the external pre-processing.
  using ExternalHook = CallbackOf<int, const void*, void*>;
  // (context, three values): the device latency the module measures.
  using LatencyHook = CallbackOf<int, int, int, int>;

  // The switches and values the engine forwards unchanged, as set.
  struct Settings {
    bool aec = false;
    int aec_mode = 0;
    bool ns = false;
    int ns_mode = 0;
    bool vad = false;
    bool transient_ns = false;
    bool reverb = false;
    int reverb_mode = 0;
    float reverb_config[4] = {0, 0, 0, 0};
    bool advanced_reverb = false;
    float advanced_reverb_config[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool reverb_wet_only = false;
    int echo_count = 0;
    float echo_in_gain = 0;
    float echo_out_gain = 0;
    int echo_delays[7] = {0, 0, 0, 0, 0, 0, 0};
    float echo_decays[7] = {0, 0, 0, 0, 0, 0, 0};
    float key_shift = 0;
    float mic_key_shift = 0;
    int mic_key_shift_mode = 0;
    bool pitch_correct = false;
    int pitch_mode = 0;
    int pitch_tonality = 0;
    bool virtual_stereo_all_round = false;
    bool virtual_stereo = false;
    int virtual_stereo_angle = 0;
    bool dynamic_3d = false;
    int dynamic_3d_from = 0;
    int dynamic_3d_to = 0;
    int equaliser_bands = 10;
    float equaliser_gains[30] = {};
    int capture_volume = 100;
    bool mic_muted = false;
    bool mic_vad_monitor = false;
    int mic_vad_interval_ms = 0;
    int mic_vad_state = -1;
    bool external_vad_monitor = false;
    int external_vad_interval_ms = 0;
    int external_vad_state = -1;
    // Sample rate, channels, samples per call of the external stage.
    int external_format[3] = {0, 0, 0};
    bool record = false;
    bool loudspeaker_route = false;
  };

  CPrep() : CModuleBase("prep") {}

  Settings& settings() { return settings_; }

  ModulePort GetInputPort(int input) override {
    ModulePort port;
    if (input == 0 || input == 1) port.data = {this, &CPrep::Drop};
    return port;
  }
  int Connect(int output, const ModulePort* peer) override {
    if (output != 2 || peer == nullptr) return -1;
    output_ = *peer;
    return 0;
  }

  // One band's gain of the 10-, 20- or 30-band equaliser: -1 for another
  // band count or a band outside it, else 0 and the count becomes current.
  int SetEqualizerGain(float gain, int band, int bands) {
    if ((bands != 10 && bands != 20 && bands != 30) || band < 0 || band >= bands) return -1;
    settings_.equaliser_bands = bands;
    settings_.equaliser_gains[band] = gain;
    return 0;
  }

  // Switches the echo canceller's detailed log lines.
  void SetAecDetailLog(bool on) { aec_detail_log_ = on; }
  bool aec_detail_log() const { return aec_detail_log_; }
  // The capture-source kind the echo canceller is made for: 0 the device or
  // a media factory, 2 external capture.
  void SetCaptureSourceKind(int kind) { capture_source_kind_ = kind; }
  int capture_source_kind() const { return capture_source_kind_; }
  void SetPublishTimeOffset(bool set, int64_t value) {
    publish_time_offset_set_ = set;
    publish_time_offset_ = value;
  }
  void ClearPublishTimeOffsetFlag() { publish_time_offset_set_ = false; }
  bool publish_time_offset_set() const { return publish_time_offset_set_; }
  void EnableAgc(bool on) { agc_ = on; }
  bool agc() const { return agc_; }
  void SetRecordHook(RecordHook hook) { record_hook_ = hook; }
  RecordHook record_hook() const { return record_hook_; }

  // The capture level handlers bound to this module (context = the module).
  // The setter stores level x 255, rounded.
  static int SetCaptureLevel(void* self, float level) {
    static_cast<CPrep*>(self)->capture_level_ = static_cast<int>(std::lround(level * 255.0f));
    return 0;
  }
  // Writes the stored level / 255 and returns 0; -1 without writing while
  // gain control is off.
  static int QueryCaptureLevel(void* self, float* out) {
    auto* prep = static_cast<CPrep*>(self);
    if (!prep->agc_) return -1;
    *out = static_cast<float>(prep->capture_level_.load()) / 255.0f;
    return 0;
  }
  int capture_level() const { return capture_level_.load(); }

  // The capture peaks (raw 16-bit magnitude): 0 the one handed to the
  // device, 1 the channel check's first level. Read and reset by the engine.
  void SetCapturePeak(int which, float peak) { capture_peak_[which & 1] = peak; }
  float TakeCapturePeak(int which) { return capture_peak_[which & 1].exchange(0); }

  void SetExternalHook(ExternalHook hook, int rate, int channels, int samples) {
    external_hook_ = hook;
    settings_.external_format[0] = rate;
    settings_.external_format[1] = channels;
    settings_.external_format[2] = samples;
  }
  ExternalHook external_hook() const { return external_hook_; }
  void SetLatencyHook(LatencyHook hook) { latency_hook_ = hook; }
  LatencyHook latency_hook() const { return latency_hook_; }

 private:
  static int Drop(void*, CDataBufferImpl*) { return 0; }

  ModulePort output_;
  Settings settings_;
  bool aec_detail_log_ = false;
  int capture_source_kind_ = 0;
  bool publish_time_offset_set_ = false;
  int64_t publish_time_offset_ = 0;
  std::atomic<bool> agc_{true};
  std::atomic<int> capture_level_{0};
  RecordHook record_hook_;
  std::atomic<float> capture_peak_[2] = {0, 0};
  ExternalHook external_hook_;
  LatencyHook latency_hook_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_PREP_H_
