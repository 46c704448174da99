/*
 * Keeps one lazily made CHardwareAbilityImpl behind a file-scope lock and maps the hardware codec
 * switch to two configuration entries.
 */
#include "comp/audio/hardware_ability.h"

#include <mutex>

#include "comp/core/engine_config.h"

namespace AVE {

namespace {

std::mutex g_lock;
CHardwareAbilityImpl* g_instance = nullptr;

}  // namespace

CHardwareAbilityImpl* CHardwareAbilityImpl::Instance() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Instance after Release builds a fresh object; the lock keeps two first calls from making two.
  if (g_instance == nullptr) g_instance = new CHardwareAbilityImpl();
  return g_instance;
}

void CHardwareAbilityImpl::Release() {
  std::lock_guard<std::mutex> lock(g_lock);
  delete g_instance;
  g_instance = nullptr;
}

void CHardwareAbilityImpl::EnableHardwareCodec(bool enable) {
  CEngineConfig* config = CEngineConfig::Instance();
  config->SetConfig(enable ? "video_hw_encoder=true" : "video_hw_encoder=false");
  config->SetConfig(enable ? "video_hw_decoder=true" : "video_hw_decoder=false");
}

}  // namespace AVE
