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
#include <cstdint>

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"

namespace AVE {

class CAux : public CModuleBase {
 public:
  // What the auxiliary input asks the application for: the buffer and four
  // fields the answer fills (length, sample rate, channels, a fourth), and
  // the side data that may come with it (buffer, length, a third field).
  struct PullRequest {
    unsigned char* data = nullptr;
    int32_t length = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t extra = 0;
  };
  struct SideData {
    unsigned char* buffer = nullptr;
    int32_t length = 0;
    int32_t extra = 0;
  };
  // A media-player frame the play mixer fills.
  struct PlayerFrame {
    void* data = nullptr;
    int32_t length = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t extra = 0;
  };
  // (context, request, side data): the application pull.
  using PullHook = CallbackOf<int, PullRequest*, SideData*>;
  // (context, three frames): the media-player pull.
  using PlayerPullHook = CallbackOf<int, PlayerFrame*, PlayerFrame*, PlayerFrame*>;
  // (context, data, length, bits per sample, channels, sample rate): each
  // media-player block, copied to publish channel 1.
  using PlayerCopyHook = CallbackOf<int, const void*, int, int, int, int>;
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
  void SetMediaPlayerPullHook(PlayerPullHook hook) { player_pull_ = hook; }
  void SetMediaPlayerCopyHook(PlayerCopyHook hook) { player_copy_ = hook; }
  void SetSideInfoSender(SideInfoSender sender) { side_info_sender_ = sender; }
  PullHook app_pull_hook() const { return app_pull_; }
  PlayerPullHook media_player_pull_hook() const { return player_pull_; }
  PlayerCopyHook media_player_copy_hook() const { return player_copy_; }
  SideInfoSender side_info_sender() const { return side_info_sender_; }

  // Drops the frames of both queues. Counts its calls.
  void Flush() { flushes_.fetch_add(1); }
  int flushes() const { return flushes_.load(); }

 private:
  ModulePort output_;
  Settings settings_;
  PullHook app_pull_;
  PlayerPullHook player_pull_;
  PlayerCopyHook player_copy_;
  SideInfoSender side_info_sender_;
  std::atomic<int> flushes_{0};
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_AUDIO_AUX_H_
