// CHardwareAbility: the engine's interface for hardware codec abilities, and
// CHardwareAbilityImpl, its one implementation, held as a process-wide single
// instance. In this audio engine its only work is to turn the engine's
// hardware codec switch into two entries of the engine configuration store
// that the video side reads: "video_hw_encoder" and "video_hw_decoder".
//
// The engine creates the instance at the end of its creation (Instance) and
// deletes it when it is destroyed (Release); Instance after Release makes a
// new one.
//
// Thread rule: Instance and Release take a process-wide lock and may be
// called from any thread; EnableHardwareCodec may be called from any thread
// (the configuration store takes its own lock). Nobody may use an instance
// after Release.
#ifndef VEXO_COMP_AUDIO_HARDWARE_ABILITY_H_
#define VEXO_COMP_AUDIO_HARDWARE_ABILITY_H_

namespace AVE {

class CHardwareAbility {
 public:
  virtual ~CHardwareAbility() = default;
  // The three ability queries. This engine makes none of them; the answers
  // are fixed: no hardware encoder, no hardware decoder, software coding.
  virtual bool HasHardwareEncoder() { return false; }
  virtual bool HasHardwareDecoder() { return false; }
  virtual bool HasSoftwareCodec() { return true; }
};

class CHardwareAbilityImpl : public CHardwareAbility {
 public:
  // The process's instance, created on first use.
  static CHardwareAbilityImpl* Instance();
  // Deletes the instance and empties the pointer; nothing when none exists.
  static void Release();

  // Stores "video_hw_encoder=true" then "video_hw_decoder=true" in the engine
  // configuration store, or both "=false".
  void EnableHardwareCodec(bool enable);

 private:
  CHardwareAbilityImpl() = default;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_HARDWARE_ABILITY_H_
