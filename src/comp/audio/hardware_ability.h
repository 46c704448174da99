// CHardwareAbilityImpl: the process-wide record of the hardware codec
// abilities (get-or-create, destroy). It takes the hardware codec flags and
// holds the video codec capability tables.
//
// This build's object keeps the flags it is given and does nothing else; the
// pipeline's object replaces it in place.
//
// Thread rule: GetOrCreate and Destroy are serialised by a process-wide
// lock; the object's fields are single words.
#ifndef VEXO_COMP_AUDIO_HARDWARE_ABILITY_H_
#define VEXO_COMP_AUDIO_HARDWARE_ABILITY_H_

#include <atomic>

namespace AVE {

class CHardwareAbilityImpl {
 public:
  // The process's object, made on first use.
  static CHardwareAbilityImpl* GetOrCreate();
  // Releases the process's object; the next GetOrCreate makes a new one.
  static void Destroy();
  // The process's object, or null when none exists.
  static CHardwareAbilityImpl* Get();

  void SetFlags(int flags) { flags_ = flags; }
  int flags() const { return flags_.load(); }

 private:
  std::atomic<int> flags_{0};
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_HARDWARE_ABILITY_H_
