// The little of the AV kit's settings that the base library reads: the
// application's app id and app sign (the key inputs of the cache cipher) and
// the SDK data folder (where the cache files live).
//
// The AV kit installs its settings object here at start-up; tests install
// their own. Until one is installed the getters answer app id 0, an empty sign
// and an empty folder, so the cache store refuses to read or write.
// Any thread may call these functions; the source's getters then run on the
// calling thread and must be safe for that.
#ifndef VEXO_BASE_FILE_APP_SETTINGS_H_
#define VEXO_BASE_FILE_APP_SETTINGS_H_

#include <cstdint>
#include <memory>

#include "base/strings/stream.h"
#include "base/strings/strutf8.h"

namespace VEXO::BASE {

class AppSettingsSource {
 public:
  virtual ~AppSettingsSource() = default;
  // The application's app id as passed at initialisation; 0 when none is set.
  virtual uint32_t GetAppID() = 0;
  // A copy of the application's app sign bytes.
  virtual vexo::stream GetAppSign() = 0;
  // The SDK data folder (UTF-8), existing; empty when there is none.
  virtual vexo::strutf8 GetDataFolder() = 0;
};

// Installs `source` (null removes it) and returns the one it replaces.
std::shared_ptr<AppSettingsSource> SetAppSettingsSource(std::shared_ptr<AppSettingsSource> source);

// Read through the installed source.
uint32_t GetSettingAppID();
vexo::stream GetSettingAppSign();
vexo::strutf8 GetSettingDataFolder();

}  // namespace VEXO::BASE

#endif  // VEXO_BASE_FILE_APP_SETTINGS_H_
