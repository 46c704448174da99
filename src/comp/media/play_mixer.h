// CPlayMixer: the media player's play mixer, made inside the engine on first
// use. It owns the media players and the effect player and mixes them into
// the engine's audio.
//
// This build's mixer has no players to give out: it answers null, and it
// counts the requests to stop them. The media player replaces it in place.
//
// Thread rule: called from the engine's threads.
#ifndef VEXO_COMP_MEDIA_PLAY_MIXER_H_
#define VEXO_COMP_MEDIA_PLAY_MIXER_H_

#include <atomic>

namespace MediaPlay {

class CPlayMixer {
 public:
  // The media player of `index`, or null.
  void* GetMediaPlayer(int index) {
    (void)index;
    return nullptr;
  }
  void ReleaseMediaPlayer(int index) { (void)index; }
  // The effect player, or null.
  void* GetEffectPlayer() { return nullptr; }
  void ReleaseEffectPlayer() {}
  // Mixes the players' audio into three frames (buffers and capacities in,
  // lengths out) and gives the sample rate, the channels and a third value.
  // With no players every length is 0.
  void MixPlayers(int* lengths[3], int* sample_rate, int* channels, int* extra) {
    for (int i = 0; i < 3; ++i) *lengths[i] = 0;
    *sample_rate = 0;
    *channels = 0;
    *extra = 0;
  }
  // Stops every media player and the effect player.
  void StopAllPlayers() { stops_.fetch_add(1); }
  int stop_requests() const { return stops_.load(); }

 private:
  std::atomic<int> stops_{0};
};

}  // namespace MediaPlay

#endif  // VEXO_COMP_MEDIA_PLAY_MIXER_H_
