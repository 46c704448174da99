/*
 * Keeps one replaceable settings source behind a mutex. Each getter copies the pointer under the
 * lock and calls the source outside it, so the source stays alive for that call even if it is
 * replaced meanwhile. An empty slot yields 0 or empty values.
 */
#include "base/file/app_settings.h"

#include <mutex>
#include <utility>

namespace VEXO::BASE {
namespace {

std::mutex g_lock;
std::shared_ptr<AppSettingsSource> g_source;

std::shared_ptr<AppSettingsSource> Current() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_source;
}

}  // namespace

std::shared_ptr<AppSettingsSource> SetAppSettingsSource(std::shared_ptr<AppSettingsSource> source) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::swap(g_source, source);
  return source;
}

uint32_t GetSettingAppID() {
  auto source = Current();
  return source ? source->GetAppID() : 0;
}

vexo::stream GetSettingAppSign() {
  auto source = Current();
  return source ? source->GetAppSign() : vexo::stream();
}

vexo::strutf8 GetSettingDataFolder() {
  auto source = Current();
  return source ? source->GetDataFolder() : vexo::strutf8();
}

}  // namespace VEXO::BASE
