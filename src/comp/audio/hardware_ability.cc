#include "comp/audio/hardware_ability.h"

#include <mutex>

namespace AVE {

namespace {

std::mutex g_lock;
CHardwareAbilityImpl* g_object = nullptr;

}  // namespace

CHardwareAbilityImpl* CHardwareAbilityImpl::GetOrCreate() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_object == nullptr) g_object = new CHardwareAbilityImpl();
  return g_object;
}

void CHardwareAbilityImpl::Destroy() {
  std::lock_guard<std::mutex> lock(g_lock);
  delete g_object;
  g_object = nullptr;
}

CHardwareAbilityImpl* CHardwareAbilityImpl::Get() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_object;
}

}  // namespace AVE
