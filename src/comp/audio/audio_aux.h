// CAux (module "aux"): the auxiliary input that the engine mixes into the
// capture (application audio and media players), feeding the mixer's
// auxiliary input (output 0).
//
// This build's module keeps the settings and hooks the engine gives it and
// produces nothing. The pipeline's auxiliary input replaces it in place.
//
// Thread rule: settings from the engine's threads; Flush from any thread.
#ifndef VEXO_COMP_AUDIO_AUDIO_AUX_H_
#define VEXO_COMP_AUDIO_AUDIO_AUX_H_

#include <atomic>

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"

namespace AVE {

class CAux : public CModuleBase {
 public:
  // (context, buffer, in/out length, in/out rate, in/out channels): pull
  // hooks for application and media-player audio.
  using PullHook = CallbackOf<int, void*, int*, int*, int*>;
  // (context, data, length, flag): the side-information sender of publish
  // channel 0's sink.
  using SideInfoSender = CallbackOf<int, const void*, int, int>;

  // The settings the engine makes, as set.
  struct Settings {
    bool enabled = false;
    int local_volume = 100;
    int publish_volume = 100;
    // Capture delay in ms, kept within +-500.
    int capture_delay_ms = 0;
    bool mute_local_background = false;
    bool media_player_audio = false;
    void* media_player_copy_hook = nullptr;
  };

  CAux() : CModuleBase("aux") {}

  Settings& settings() { return settings_; }
  void SetCaptureDelay(int ms) {
    settings_.capture_delay_ms = ms < -500 ? -500 : ms > 500 ? 500 : ms;
  }

  int Connect(int output, const ModulePort* peer) override {
    if (output != 0 || peer == nullptr) return -1;
    output_ = *peer;
    return 0;
  }

  void SetAppPullHook(PullHook hook) { app_pull_ = hook; }
  void SetMediaPlayerPullHook(PullHook hook) { player_pull_ = hook; }
  void SetSideInfoSender(SideInfoSender sender) { side_info_sender_ = sender; }
  PullHook app_pull_hook() const { return app_pull_; }
  PullHook media_player_pull_hook() const { return player_pull_; }
  SideInfoSender side_info_sender() const { return side_info_sender_; }

  // Drops the frames of both queues. Counts its calls.
  void Flush() { flushes_.fetch_add(1); }
  int flushes() const { return flushes_.load(); }

 private:
  ModulePort output_;
  Settings settings_;
  PullHook app_pull_;
  PullHook player_pull_;
  SideInfoSender side_info_sender_;
  std::atomic<int> flushes_{0};
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_AUDIO_AUX_H_
