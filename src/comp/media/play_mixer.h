// CPlayMixer: the media player's play mixer, made inside the engine on first
// use. It owns the media players and the effect player and mixes them into
// the engine's audio.
//
// This build's mixer keeps no players; it counts the requests to stop them.
// The media player replaces it in place.
//
// Thread rule: called from the engine's threads.
#ifndef VEXO_COMP_MEDIA_PLAY_MIXER_H_
#define VEXO_COMP_MEDIA_PLAY_MIXER_H_

#include <atomic>

namespace MediaPlay {

class CPlayMixer {
 public:
  // Stops every media player and the effect player.
  void StopAllPlayers() { stops_.fetch_add(1); }
  int stop_requests() const { return stops_.load(); }

 private:
  std::atomic<int> stops_{0};
};

}  // namespace MediaPlay

#endif  // VEXO_COMP_MEDIA_PLAY_MIXER_H_
