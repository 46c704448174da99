// CJitter (module "jitter"): the audio jitter buffer and decoder of one play
// channel. Input 0 the network source's audio; output 0 the decoded audio to
// the channel's mixer input.
//
// This build's module keeps the settings and links the engine gives it and
// decodes nothing. The pipeline's jitter buffer replaces it in place.
//
// Thread rule: the engine sets the buffer limits and delay mode under its
// engine lock (from "mt" and from the transport threads); the other
// settings come from the engine's threads while the graph is built. Decode
// runs on the render tick; the peaks, the detector state and the counters
// are single words read by the engine's callers, and the spectrum analyser
// is guarded by the jitter's spectrum lock.
#ifndef VEXO_COMP_AUDIO_JITTER_H_
#define VEXO_COMP_AUDIO_JITTER_H_

#include <algorithm>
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

class CJitter : public CModuleBase {
 public:
  enum DelayMode : int { kLowDelay = 0, kHighDelay = 1 };

  // (context, delay in seconds): the audio delay hint for the video side.
  using DelayHint = CallbackOf<int, double>;
  // (context, five values of a codec error).
  using CodecErrorHook = CallbackOf<int, int, int, int, int, int>;
  // (context, six values of a block to decrypt).
  using CryptHook = CallbackOf<int, int, const void*, int, void*, int*, int>;
  // (context, flag value): sets a flag of the channel's video de-jitter.
  using FlagSetter = CallbackOf<int, int>;

  CJitter() : CModuleBase("jitter") {}

  ModulePort GetInputPort(int input) override {
    ModulePort port;
    if (input == 0) port.data = {this, &CJitter::Drop};
    return port;
  }
  int Connect(int output, const ModulePort* peer) override {
    if (output != 0 || peer == nullptr) return -1;
    output_ = *peer;
    return 0;
  }

  // Limits clamped to 0-4000 and 10-4000 ms; `clear_floor` drops the
  // delay-mode floor first. 0.
  int SetPlayBufferLimit(int min_ms, int max_ms, bool clear_floor) {
    if (clear_floor) delay_floor_ = 0;
    min_ms_ = std::clamp(min_ms, 0, 4000);
    max_ms_ = std::clamp(max_ms, 10, 4000);
    return 0;
  }
  int min_ms() const { return min_ms_; }
  int max_ms() const { return max_ms_; }

  // The delay mode and its floor value.
  void SetDelayMode(int mode, int floor) {
    delay_mode_ = mode;
    delay_floor_ = floor;
  }
  int delay_mode() const { return delay_mode_; }
  int delay_floor() const { return delay_floor_; }

  void SetMaxCacheInterval(int ms) { max_cache_interval_ms_ = ms; }
  int max_cache_interval() const { return max_cache_interval_ms_; }
  void SetChannelIndex(int index) { channel_index_ = index; }
  int channel_index() const { return channel_index_; }

  void SetUltraLowLatency(bool on) { ultra_low_latency_ = on; }
  bool ultra_low_latency() const { return ultra_low_latency_; }
  // The flag of event 1001.
  void SetEventFlag(bool on) { event_flag_ = on; }
  bool event_flag() const { return event_flag_; }

  // The process-wide figures of the play-stream alignment step: the engine
  // resets them, lets every jitter contribute, then has every jitter align
  // to the result. This build counts the calls.
  struct AlignmentFigures {
    int64_t first = 0;
    int64_t second = 0;
    int64_t third = -1;
  };
  void ContributeAlignment(AlignmentFigures* figures) {
    (void)figures;
    alignment_contributions_.fetch_add(1);
  }
  void Align(const AlignmentFigures& figures) {
    (void)figures;
    alignments_.fetch_add(1);
  }
  int alignment_contributions() const { return alignment_contributions_.load(); }
  int alignments() const { return alignments_.load(); }

  void SetStatistics(void* statistics) { statistics_ = statistics; }
  void* statistics() const { return statistics_; }
  void SetVideoDeJitterLink(Callback link) { vdj_link_ = link; }
  void SetDelayHint(DelayHint hint) { delay_hint_ = hint; }
  DelayHint delay_hint() const { return delay_hint_; }
  void SetVideoFlagSetters(FlagSetter first, FlagSetter second) {
    flag_setters_[0] = first;
    flag_setters_[1] = second;
  }
  void SetCodecErrorHook(CodecErrorHook hook) { codec_error_hook_ = hook; }
  CodecErrorHook codec_error_hook() const { return codec_error_hook_; }

  // A decoded block leaves the jitter (render tick): both play peaks, the
  // spectrum's samples and the decoded-frame counter see it.
  void Decode(const int16_t* samples, int bytes) {
    const int count = bytes / 2;
    float peak = 0;
    for (int i = 0; i < count; ++i) {
      const float v = samples[i] < 0 ? -static_cast<float>(samples[i]) : samples[i];
      if (v > peak) peak = v;
    }
    play_peak_ = peak;
    float old = check_peak_.load();
    while (peak > old && !check_peak_.compare_exchange_weak(old, peak)) {
    }
    {
      CAutoLock lock(&spectrum_lock_);
      if (spectrum_) spectrum_->Push(samples, count);
    }
    rates_.CountA();
  }
  // The play peak for the level monitor (raw 16-bit magnitude), and the
  // one the channel check reads and resets.
  float play_peak() const { return play_peak_.load(); }
  float TakeCheckPeak() { return check_peak_.exchange(0); }

  // Switches the detector to mode 3; true when it already was.
  bool EnableVadMode3() { return vad_mode3_.exchange(true); }
  bool vad_mode3() const { return vad_mode3_.load(); }
  int vad_state() const { return vad_state_.load(); }
  void SetVadState(int state) { vad_state_ = state; }

  // The play spectrum, its analyser made on first use.
  int GetFreqSpectrum(float* out, int room, int* count) {
    CAutoLock lock(&spectrum_lock_);
    if (!spectrum_) {
      spectrum_ = std::make_unique<CSpectrumAnalyser>();
      LogPrint("[INFO] Jitter -- enable GetFreqSpectrum!\n");
    }
    return spectrum_->Analyse(out, room, count);
  }

  void SetCryptHook(CryptHook hook) { crypt_hook_ = hook; }
  CryptHook crypt_hook() const { return crypt_hook_; }

  CJitterRates& rates() { return rates_; }
  // The two audio figures the play record shows as `abc` and `amos`.
  void SetAudioFigures(int abc, int amos) {
    abc_ = abc;
    amos_ = amos;
  }
  int abc() const { return abc_.load(); }
  int amos() const { return amos_.load(); }

 private:
  static int Drop(void*, CDataBufferImpl*) { return 0; }

  ModulePort output_;
  int min_ms_ = 0;
  int max_ms_ = 4000;
  int delay_mode_ = kLowDelay;
  int delay_floor_ = 0;
  int max_cache_interval_ms_ = 5000;
  int channel_index_ = 0;
  bool ultra_low_latency_ = false;
  bool event_flag_ = false;
  void* statistics_ = nullptr;
  Callback vdj_link_;
  DelayHint delay_hint_;
  FlagSetter flag_setters_[2];
  CodecErrorHook codec_error_hook_;
  std::atomic<float> play_peak_{0};
  std::atomic<float> check_peak_{0};
  std::atomic<bool> vad_mode3_{false};
  std::atomic<int> vad_state_{0};
  CCritSec spectrum_lock_;
  std::unique_ptr<CSpectrumAnalyser> spectrum_;
  CJitterRates rates_;
  std::atomic<int> abc_{0};
  std::atomic<int> amos_{100};
  CryptHook crypt_hook_;
  std::atomic<int> alignment_contributions_{0};
  std::atomic<int> alignments_{0};
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_JITTER_H_
