// The JSON header that opens every SDK log file: its values, where they come
// from, and its text.
#ifndef VEXO_BASE_LOG_LOG_HEADER_H_
#define VEXO_BASE_LOG_LOG_HEADER_H_

#include <cstdint>
#include <functional>
#include <string>

// The header values, in the order of the JSON keys.
struct LogHeaderValues {
  std::string sdk;        // SDK version text
  std::string ve;         // build tag text
  std::string vexoconn;   // connection library's version text
  uint32_t netagent = 0;  // net-agent protocol version number
  int32_t log = 0;        // 1 once collected
  std::string deviceid;
  std::string brand;
  std::string model;
  std::string os;
  std::string framework;  // the application's framework description
  std::string timezone;   // FormatTimeZone(tz_minuteswest)
  int32_t tz_minuteswest = 0;
  int32_t tz_dsttime = 0;
  std::string year;  // local year, four digits
};

// Values owned by subsystems above the base library. The AV kit installs
// them at start-up (before it sets up the logs); a missing source gives an
// empty text. Any thread; the sources run on the thread that collects.
struct LogHeaderSources {
  std::function<std::string()> sdk_version;     // VEXO::AV::GetSDKVersion
  std::function<std::string()> build_tag;       // VEXO::AV::GetSDKVersion2
  std::function<std::string()> device_id;       // VEXO::AV::DevInfo::GetDeviceID
  std::function<std::string()> framework_info;  // the AV settings' framework text
};
void SetLogHeaderSources(LogHeaderSources sources);

// Collects every value from its source (sources above, the connection
// library's versions, the platform texts and the base clock's time zone).
LogHeaderValues CollectLogHeaderValues();

// Compact JSON without spaces, keys in this order: sdk, ve, vexoconn,
// netagent, log, deviceid, brand, model, os, framework, timezone,
// tz_minuteswest, tz_dsttime, year.
std::string MakeLogHeaderJson(const LogHeaderValues& values);

// "UTC +08:00" for m = -480 minutes west of UTC: "+" when m <= 0, then hours
// and minutes of |m|; empty outside -900..900.
std::string FormatTimeZone(int minutes_west);

#endif  // VEXO_BASE_LOG_LOG_HEADER_H_
