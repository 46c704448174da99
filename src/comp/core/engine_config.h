// The engine configuration store: one process-wide table of text keys and
// text values, created and seeded at library load ("video_encoder_rc=ABR",
// "video_encoder_crf=23", "audio_device_mode=3",
// "lower_audio_cap_sample_rate=0", each logged as SetConfig logs), filled
// through AVE::SetConfig and read by engine components when they are
// constructed, initialised or started, each with its own default. Nothing is
// validated when stored; a value of the wrong form reads as the getter's rule
// gives. Keys are compared byte by byte (case-sensitive, not trimmed).
//
// Two settings also have an override that the engine object sets directly
// and that wins over the stored key: the audio device mode (0 = none) and
// the ultra-low-latency switch (negative = none).
//
// Threads: any thread. Every operation takes the store's lock (SetConfig logs
// before taking it); getters return copies. Reads copy strings and lock, so
// components read their keys once, never per frame.
#ifndef VEXO_COMP_CORE_ENGINE_CONFIG_H_
#define VEXO_COMP_CORE_ENGINE_CONFIG_H_

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "comp/core/ref_obj.h"

namespace AVE {

class CEngineConfig {
 public:
  // The single store; lives until the process ends.
  static CEngineConfig* Instance();

  // Stores one "key=value" text, logging "[INFO] engine -- SetConfig  %s"
  // with the whole text first. The key is the text before the first "=" (may
  // be empty), the value everything after it (may be empty, may hold more
  // "="); a text without "=" is both key and value. A key already present
  // gets the new value. A null text does nothing.
  void SetConfig(const char* text);

  // Absent: `def`; present: false exactly for the value "false", true for
  // anything else ("0", "False" and the empty value included).
  bool GetBool(const char* key, bool def);
  // Absent: `def`; present: the value read as atoi reads it (leading blanks,
  // optional sign, digits up to the first other character; none gives 0).
  int GetInt(const char* key, int def);
  // Absent: a copy of `def` (null reads as empty); present: a copy of the value.
  std::string GetString(const char* key, const char* def);

  // The override when it is not 0, else GetInt("audio_device_mode", 3).
  int GetAudioDeviceMode();
  // Stores the audio device mode override; 0 hands control back to the key.
  void SetAudioDeviceModeOverride(int mode);

  // With no override (negative) GetBool("ultra_low_latency", false);
  // otherwise whether the override is above 0.
  bool IsUltraLowLatency();
  // Sets the override to 1 for a non-zero flag, else 0; returns the new setting.
  bool SetUltraLowLatency(int flag);

 private:
  CEngineConfig();

  CCritSec lock_;
  std::map<std::string, std::string, std::less<>> values_;
  std::atomic<int> device_mode_override_{0};
  std::atomic<int> ultra_low_latency_override_{-1};
};

// The engine's entry for the AV kit: CEngineConfig::Instance()->SetConfig(text).
void SetConfig(const char* text);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_CONFIG_H_
