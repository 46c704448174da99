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

  CPrep() : CModuleBase("prep") {}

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

 private:
  static int Drop(void*, CDataBufferImpl*) { return 0; }

  ModulePort output_;
  bool aec_detail_log_ = false;
  int capture_source_kind_ = 0;
  bool publish_time_offset_set_ = false;
  int64_t publish_time_offset_ = 0;
  std::atomic<bool> agc_{true};
  std::atomic<int> capture_level_{0};
  RecordHook record_hook_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_PREP_H_
