/*
 * Keeps one process-wide key/value store behind a lock. SetConfig splits the text and inserts or
 * replaces, and the getters look up under the lock and convert by their own rule. Two atomic
 * overrides take precedence over their keys without locking. A namespace-scope initialiser creates
 * the instance during library load, which also runs the constructor's four default settings.
 */
#include "comp/core/engine_config.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "comp/core/engine_log.h"

namespace AVE {

CEngineConfig* CEngineConfig::Instance() {
  // Never destroyed: engine threads may still read it while the process exits.
  static CEngineConfig* const instance = new CEngineConfig();
  return instance;
}

CEngineConfig::CEngineConfig() {
  SetConfig("video_encoder_rc=ABR");
  SetConfig("video_encoder_crf=23");
  SetConfig("audio_device_mode=3");
  SetConfig("lower_audio_cap_sample_rate=0");
}

void CEngineConfig::SetConfig(const char* text) {
  if (text == nullptr) return;
  LogPrint("[INFO] engine -- SetConfig  %s\n", text);
  const char* eq = std::strchr(text, '=');
  std::string key = eq != nullptr ? std::string(text, eq - text) : std::string(text);
  std::string value = eq != nullptr ? std::string(eq + 1) : key;
  // Key and value strings are built before locking, so the lock covers only the map update.
  CAutoLock lock(&lock_);
  // A repeated key replaces the earlier value rather than adding a second entry.
  values_.insert_or_assign(std::move(key), std::move(value));
}

bool CEngineConfig::GetBool(const char* key, bool def) {
  if (key == nullptr) return def;
  CAutoLock lock(&lock_);
  // The transparent comparator lets find take the const char* key directly, without building a
  // std::string.
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  return it->second != "false";
}

int CEngineConfig::GetInt(const char* key, int def) {
  if (key == nullptr) return def;
  CAutoLock lock(&lock_);
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  // atoi's reading, with values beyond int clamped instead of undefined.
  const long value = std::strtol(it->second.c_str(), nullptr, 10);
  // For example, "3000000000" reads as 2147483647 and "-5x" as -5.
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

std::string CEngineConfig::GetString(const char* key, const char* def) {
  if (key != nullptr) {
    CAutoLock lock(&lock_);
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
  }
  return def != nullptr ? std::string(def) : std::string();
}

int CEngineConfig::GetAudioDeviceMode() {
  const int mode = device_mode_override_.load(std::memory_order_relaxed);
  // Because 0 means "no override", the override can never force mode 0, though a stored
  // "audio_device_mode=0" still reads as 0.
  return mode != 0 ? mode : GetInt("audio_device_mode", 3);
}

void CEngineConfig::SetAudioDeviceModeOverride(int mode) {
  device_mode_override_.store(mode, std::memory_order_relaxed);
}

bool CEngineConfig::IsUltraLowLatency() {
  const int value = ultra_low_latency_override_.load(std::memory_order_relaxed);
  // The override starts at -1, so the key decides only until SetUltraLowLatency is first called.
  // From then on the override can only be 0 or 1, and the key is ignored.
  return value < 0 ? GetBool("ultra_low_latency", false) : value > 0;
}

bool CEngineConfig::SetUltraLowLatency(int flag) {
  const int value = flag != 0 ? 1 : 0;
  ultra_low_latency_override_.store(value, std::memory_order_relaxed);
  return value != 0;
}

void SetConfig(const char* text) { CEngineConfig::Instance()->SetConfig(text); }

namespace {
// Seeds the store when the library is loaded, before any engine exists.
[[maybe_unused]] CEngineConfig* const g_seeded_at_load = CEngineConfig::Instance();
}  // namespace

}  // namespace AVE
